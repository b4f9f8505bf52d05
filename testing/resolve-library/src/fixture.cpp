/*
 * Builds throwaway libraries for tests: blob builders encode byte strings, a Writer inserts them
 * as rows, and PgServer runs a real server to hold them. The tables must exist before rows go in,
 * through make_project_db for a disk file or load_schema on a started server; both take their SQL
 * from make_library.sh. The fill functions speak only to the Writer interface with ? placeholders,
 * so one sequence of inserts serves SQLite and PostgreSQL. External tools run through run() and
 * capture(), with paths and other variable arguments passed through quote(). Most failures throw,
 * while PgServer::start mostly reports them through a null pointer or the log text.
 */
#include "resolve_library/fixture.hpp"

#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef RESOLVE_LIBRARY_DIR
#error "RESOLVE_LIBRARY_DIR names the folder of make_library.sh"
#endif

namespace resolve_library {

namespace {
// A file that cannot be opened gives an empty string, not an error, so a log that was never
// written reads as empty text.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}
std::string script() { return quote(std::string(RESOLVE_LIBRARY_DIR) + "/make_library.sh"); }
// Collects standard output only and drops the exit status; if the pipe cannot be opened the result
// is empty, just as for a command that prints nothing.
std::string capture(const std::string& command) {
  std::string out;
  FILE* f = ::popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  ::pclose(f);
  return out;
}
}  // namespace

TempDir::TempDir() : TempDir(fs::temp_directory_path()) {}
TempDir::TempDir(const fs::path& base) {
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and it creates
  // the folder with mode 0700. That mode is why PgServer::start has to change the owner when it
  // runs as root.
  std::string tmpl = (base / "resolve-lib-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path = tmpl;
}
TempDir::~TempDir() {
  // The error_code overload keeps the destructor from throwing; a folder that cannot be removed is
  // left behind silently.
  std::error_code ec;
  fs::remove_all(path, ec);
}

int run(const std::string& command) {
  int rc = std::system(command.c_str());
  // Gives -1 when the shell did not exit normally or could not be started, so a caller that
  // compares with 0 treats both as failure.
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// Not test_support::shell_quote: the fuzz build's seed writer compiles this fixture without the tests'
// support library.
std::string quote(std::string_view s) {
  // Inside single quotes the shell expands nothing, and only the quote itself needs care: close,
  // escaped quote, reopen. For example it's becomes 'it'\''s', and an empty string becomes '' and
  // so remains an argument.
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

void make_project_db(const fs::path& file) {
  if (run(script() + " project " + quote(file.string())) != 0) throw std::runtime_error("make_library.sh project failed");
}
void make_metadata_db(const fs::path& file) {
  if (run(script() + " metadata " + quote(file.string())) != 0) throw std::runtime_error("make_library.sh metadata failed");
}
std::string pg_schema() { return capture(script() + " pg-schema"); }

// ---------------------------------------------------------------------------------------------
// Blobs

std::string be32(std::uint32_t v) {
  std::string s(4, '\0');
  // The highest byte goes first: i = 0 shifts by 24 and i = 3 by 0, so 0x01020304 gives the bytes
  // 01 02 03 04 on any host.
  for (int i = 0; i < 4; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((v >> (24 - 8 * i)) & 0xFF);
  return s;
}

std::string f64_le(double v) {
  std::uint64_t bits;
  // memcpy takes the bit pattern without breaking aliasing rules, and the shifts below fix the
  // byte order whatever the host uses. 1.0 gives six zero bytes, then F0 3F.
  std::memcpy(&bits, &v, 8);
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  return s;
}

std::string qt_string(std::string_view ascii) {
  // The length counts bytes, not characters, hence the doubling: "AB" gives 00 00 00 04 00 41 00
  // 42. Putting a zero before each character is valid UTF-16BE for ASCII input only.
  std::string s = be32(static_cast<std::uint32_t>(ascii.size() * 2));
  for (char c : ascii) {
    s.push_back('\0');
    s.push_back(c);
  }
  return s;
}

// The single zero byte is the null flag, meaning that a value follows; the payload must already be
// encoded for the given type.
std::string qt_typed(std::uint32_t type, std::string payload) { return be32(type) + std::string(1, '\0') + payload; }
// "A" gives 00 00 00 0A (type), 00 (flag), 00 00 00 02 (length), 00 41.
std::string qt_typed_text(std::string_view ascii) { return qt_typed(10, qt_string(ascii)); }

std::string plain_clip(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string s = be32(1) + be32(static_cast<std::uint32_t>(entries.size()));
  // Keys are bare strings without a type or flag, while each value must come already wrapped by
  // qt_typed or qt_typed_text.
  for (const auto& [k, v] : entries) s += qt_string(k) + v;
  return s;
}

namespace {
// Seven bits per byte, lowest group first, with the top bit set while more follow: 300 gives AC
// 02. The do-while makes zero one 00 byte instead of nothing.
std::string varint(std::uint64_t v) {
  std::string s;
  do {
    unsigned char b = v & 0x7F;
    v >>= 7;
    if (v) b |= 0x80;
    s.push_back(static_cast<char>(b));
  } while (v);
  return s;
}
}  // namespace

std::string pb_bytes(std::uint32_t field, std::string_view payload) {
  // The tag is the field number shifted left by three plus wire type 2, so field 1 starts with 0A
  // and field 2 with 12. The field is widened to 64 bits first so that the shift cannot drop high
  // bits.
  return varint((std::uint64_t{field} << 3) | 2) + varint(payload.size()) + std::string(payload);
}
std::string pb_varint(std::uint32_t field, std::uint64_t v) { return varint(std::uint64_t{field} << 3) + varint(v); }

std::string zstd_blob(std::string_view content, std::size_t offset) {
  std::string frame(ZSTD_compressBound(content.size()), '\0');
  std::size_t n = ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), 3);
  if (ZSTD_isError(n)) throw std::runtime_error("zstd");
  // ZSTD_compressBound is only an upper limit; without the cut the frame would be followed by
  // leftover zero bytes.
  frame.resize(n);
  return std::string(offset, '\x01') + frame;
}

std::string zstd_clip(std::string path, std::optional<std::string> range_name, std::optional<std::string> codec,
                      std::optional<std::string> file_name, std::size_t offset) {
  // Field 3 goes in ahead of the path, so the path is not at the start of the message and a reader
  // has to step over a field to reach it. The optional fields are left out entirely when absent,
  // not written empty.
  std::string m = pb_varint(3, 7) + pb_bytes(1, path);
  if (range_name) m += pb_bytes(2, *range_name);
  if (codec) m += pb_bytes(5, *codec);
  if (file_name) m += pb_bytes(6, *file_name);
  return zstd_blob(m, offset);
}

std::string fields_blob_with_name(std::string_view name) {
  // The innermost message has a varint in field 1 and the name in field 2. The three wrappers
  // around it use field 1 as length-delimited, so the same number appears with two wire types
  // along the way.
  std::string inner = pb_varint(1, 5) + pb_bytes(2, name);
  return zstd_blob(pb_varint(4, 1) + pb_bytes(1, pb_bytes(1, pb_bytes(1, inner))), 9);
}

// Channel 1 gives 0x4001 and channel 2 gives 0x8001. Channels from 2^18 up would lose their high
// bits in the 32-bit result.
std::uint32_t channel_entry(std::uint32_t channel) { return (channel << 14) | 1; }

// The count is written as given and not compared with the entries, so a caller can build a blob
// that announces more than it holds. With the default lead of 5 the marker takes bytes 5 to 24,
// the count is byte 41 and the entries start at 42.
std::string channels_blob(std::uint8_t count, const std::vector<std::uint32_t>& entries, std::size_t lead) {
  static const char kMarker[] = "ChannelsBA";
  std::string s(lead, '\x07');
  // The marker is UTF-16BE like the text of qt_string, but has no length in front.
  for (const char* p = kMarker; *p; ++p) {
    s.push_back('\0');
    s.push_back(*p);
  }
  s += std::string(16, '\x09');
  s.push_back(static_cast<char>(count));
  for (auto e : entries) s += be32(e);
  return s;
}

std::string jpeg(const std::string& color) {
  TempDir d;
  fs::path out = d.path / "t.jpg";
  std::string cmd = "ffmpeg -hide_banner -loglevel error -y -f lavfi -i " + quote("color=" + color + ":s=16x16") +
                    " -frames:v 1 " + quote(out.string());
  if (run(cmd) != 0) throw std::runtime_error("ffmpeg failed");
  // The bytes are read into the result before d is destroyed and takes the file with it.
  return read_file(out);
}

// ---------------------------------------------------------------------------------------------
// Writers

namespace {

class SqliteWriter final : public Writer {
 public:
  explicit SqliteWriter(const fs::path& f) {
    // Without SQLITE_OPEN_CREATE a missing file is an error, so the database has to be made first,
    // for example by make_project_db.
    if (sqlite3_open_v2(f.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + f.string());
  }
  ~SqliteWriter() override { sqlite3_close_v2(db_); }
  bool postgres() const override { return false; }
  void exec(std::string_view sql, const std::vector<Value>& values) override {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
      throw std::runtime_error(sqlite3_errmsg(db_));
    for (std::size_t i = 0; i < values.size(); ++i) {
      // SQLite numbers its parameters from 1.
      int k = static_cast<int>(i + 1);
      const auto& v = values[i];
      switch (v.type) {
        case Value::Type::Null: sqlite3_bind_null(st, k); break;
        case Value::Type::Int: sqlite3_bind_int64(st, k, v.i); break;
        case Value::Type::Blob:
          // SQLITE_TRANSIENT makes SQLite copy the bytes. An empty string still has a non-null
          // data pointer, so it is stored as a zero-length blob and not as NULL.
          sqlite3_bind_blob(st, k, v.text.data(), static_cast<int>(v.text.size()), SQLITE_TRANSIENT);
          break;
        // Takes both Text and Uuid, since ids are plain text in a disk library.
        default: sqlite3_bind_text(st, k, v.text.data(), static_cast<int>(v.text.size()), SQLITE_TRANSIENT);
      }
    }
    int rc = sqlite3_step(st);
    // Finalized before the check so that the throw does not leak the statement. Only SQLITE_DONE
    // passes, so a statement that returns a row counts as a failure.
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) throw std::runtime_error(sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_ = nullptr;
};

// Returns an open connection that the caller must finish, or throws. Keyword arrays need no
// connection-string escaping, so a password with a space or an equals sign, such as the default
// one of PgServer::start, passes unchanged.
PGconn* pg_open(int port, const std::string& user, const std::string& password, const std::string& db) {
  std::string p = std::to_string(port);
  const char* keys[] = {"host", "port", "user", "password", "dbname", nullptr};
  const char* vals[] = {"127.0.0.1", p.c_str(), user.c_str(), password.c_str(), db.c_str(), nullptr};
  PGconn* c = PQconnectdbParams(keys, vals, 0);
  if (PQstatus(c) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish frees it.
    std::string m = PQerrorMessage(c);
    PQfinish(c);
    throw std::runtime_error("pg connect: " + m);
  }
  return c;
}

class PgWriter final : public Writer {
 public:
  // Takes ownership of the connection and closes it in the destructor.
  explicit PgWriter(PGconn* c) : c_(c) {}
  ~PgWriter() override { PQfinish(c_); }
  bool postgres() const override { return true; }
  void exec(std::string_view sql, const std::vector<Value>& values) override {
    std::string q;
    int n = 0;
    // Turns (?, ?) into ($1, $2). Every question mark is replaced, even inside a quoted literal,
    // so the SQL must not contain one for any other purpose.
    for (char ch : sql) q += ch == '?' ? "$" + std::to_string(++n) : std::string(1, ch);
    std::vector<Oid> types;
    std::vector<std::string> texts;
    std::vector<const char*> ptrs;
    std::vector<int> lens, formats;
    texts.reserve(values.size());
    for (const auto& v : values) {
      // The numbers are PostgreSQL's built-in type OIDs: 20 int8, 17 bytea, 2950 uuid, 25 text; 0
      // lets the server infer the type of a NULL. Only blobs use binary format 1, which carries
      // zero bytes unchanged; the rest go as text. Each case pushes to all three vectors to keep
      // them in step.
      switch (v.type) {
        case Value::Type::Null: types.push_back(0); texts.emplace_back(); formats.push_back(0); break;
        case Value::Type::Int: types.push_back(20); texts.push_back(std::to_string(v.i)); formats.push_back(0); break;
        case Value::Type::Blob: types.push_back(17); texts.push_back(v.text); formats.push_back(1); break;
        case Value::Type::Uuid: types.push_back(2950); texts.push_back(v.text); formats.push_back(0); break;
        case Value::Type::Text: types.push_back(25); texts.push_back(v.text); formats.push_back(0); break;
      }
    }
    for (std::size_t i = 0; i < values.size(); ++i) {
      // Pointers are taken in a second pass, once texts has stopped growing, because moving a
      // short string would invalidate its pointer. A null pointer is what marks SQL NULL; an empty
      // blob has a valid pointer and length 0.
      ptrs.push_back(values[i].type == Value::Type::Null ? nullptr : texts[i].data());
      lens.push_back(static_cast<int>(texts[i].size()));
    }
    PGresult* r = PQexecParams(c_, q.c_str(), static_cast<int>(values.size()), types.data(), ptrs.data(), lens.data(),
                               formats.data(), 0);
    // PGRES_COMMAND_OK means success without rows, so a SELECT would be reported as an error here.
    bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
    std::string msg = PQresultErrorMessage(r);
    PQclear(r);
    if (!ok) throw std::runtime_error("pg: " + msg + " in " + q);
  }

 private:
  PGconn* c_;
};

}  // namespace

std::unique_ptr<Writer> sqlite_writer(const fs::path& file) { return std::make_unique<SqliteWriter>(file); }

// ---------------------------------------------------------------------------------------------
// The sample project

namespace {
std::string media_id(int n) {
  char buf[40];
  // Pads the number to twelve digits to keep the UUID shape that a uuid column demands: 3 ends in
  // 000000000003.
  std::snprintf(buf, sizeof buf, "88888888-8888-4888-8888-%012d", n);
  return buf;
}
}  // namespace

// The inserts name no columns, so the order of the values must match the tables in
// make_library.sh. The ids are fixed, which lets tests refer to rows through the ids namespace.
void fill_sample_project(Writer& w, const fs::path& online_dir, const std::vector<std::string>& thumbnails) {
  using V = Value;
  using namespace ids;
  w.exec(R"(INSERT INTO "Sm2MediaPool" VALUES (?, ?))", {V::id(kPool), V::id(kProject)});
  const char* folder = R"(INSERT INTO "Sm2MpFolder" VALUES (?, ?, ?, ?, ?))";
  // The root folder names the pool in its third value and has no parent; the two sub-folders do
  // the reverse and name the root as parent.
  w.exec(folder, {V::id(kRoot), V::t("Master"), V::id(kPool), V::null(), V::id(kPool)});
  w.exec(folder, {V::id(kSeq), V::t("Seq"), V::null(), V::id(kRoot), V::id(kPool)});
  w.exec(folder, {V::id(kEmpty), V::t("Empty"), V::null(), V::id(kRoot), V::id(kPool)});
  const char* media = R"(INSERT INTO "Sm2MpMedia" VALUES (?, ?, ?, ?))";
  const char* info = R"(INSERT INTO "BtVideoInfo" VALUES (?, ?))";
  // Adds the media row and, in most cases, its BtVideoInfo row. Clip 5 passes a null record and
  // gets no info row at all, which differs from a row holding NULL.
  auto clip = [&](int n, const char* name, const char* folder_id, V fields, V record) {
    w.exec(media, {V::id(media_id(n)), V::t(name), V::id(folder_id), std::move(fields)});
    if (record.type != V::Type::Null || n != 5) w.exec(info, {V::id(media_id(n)), std::move(record)});
  };
  // A plain record with a Duration entry between the name and the path, so a reader must get past
  // a value that is not text to find the path.
  clip(1, "A001_[0001-0100].dpx", kRoot, V::null(),
       V::b(plain_clip({{"Name", qt_typed_text("A001")}, {"Duration", qt_typed(4, std::string(8, '\0'))},
                        {"Path", qt_typed_text("/Volumes/Media/Seq")}})));
  clip(2, "online.mov", kRoot, V::null(),
       V::b(zstd_clip(online_dir.string(), std::nullopt, std::string("Apple ProRes 422"), std::string("online.mov"))));
  // Eight bytes that follow neither the plain nor the compressed layout.
  clip(3, "clip.mov", kRoot, V::null(), V::b("garbage!"));
  // The custom name Interview differs from the name column, and the record holds a path but no
  // file name.
  clip(4, "C002.mov", kRoot, V::b(fields_blob_with_name("Interview")), V::b(zstd_clip("/Volumes/Media/B")));
  clip(5, "Orphan.mov", kRoot, V::null(), V::null());
  // Uses an offset of 8 instead of the default 9, so the start of the frame cannot be taken as
  // fixed. The frame range and the file name pattern are separate fields here.
  clip(6, "Z_seq.exr", kSeq, V::null(),
       V::b(zstd_clip("/Volumes/Media/EXR", std::string("A001_[00086400-00086500].dpx"), std::nullopt,
                      std::string("A001_%08d.dpx"), 8)));

  // Timelines.
  w.exec(R"(INSERT INTO "Sm2Timeline" VALUES (?, ?))", {V::id(kTimeline), V::t("Edit")});
  w.exec(R"(INSERT INTO "Sm2Timeline" VALUES (?, ?))", {V::id(kTimeline2), V::t("Alt")});
  const char* seq = "99999999-9999-4999-8999-999999999991";
  w.exec(R"(INSERT INTO "Sm2Sequence" VALUES (?, ?, ?))", {V::id(seq), V::id(kTimeline), V::b(f64_le(23.976))});
  const char* track = R"(INSERT INTO "Sm2TiTrack" VALUES (?, ?, ?))";
  const char* video_track = "77777777-7777-4777-8777-777777777773";
  w.exec(track, {V::id(kTrack1), V::id(seq), V::t("Dialog")});
  w.exec(track, {V::id(kTrack2), V::id(seq), V::t("")});
  w.exec(track, {V::id(video_track), V::id(seq), V::t("V")});
  const char* cont = R"(INSERT INTO "Sm2SequenceContainer_Sm2TiTrack" VALUES (?, ?, ?))";
  // These rows give each track its kind and a position within that kind: the audio tracks get 0
  // and 1, and the video track starts again at 0.
  w.exec(cont, {V::id(kTrack1), V::t("AudioTrackVec"), V::n(0)});
  w.exec(cont, {V::id(kTrack2), V::t("AudioTrackVec"), V::n(1)});
  w.exec(cont, {V::id(video_track), V::t("VideoTrackVec"), V::n(0)});
  const char* item = R"(INSERT INTO "Sm2TiItem" VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?))";
  // The items go in neither by track nor by their third value (100, 200, 10 for the audio clips),
  // so insertion order cannot stand in for sorting.
  w.exec(item, {V::id(kTrack2), V::t("Sm2TiAudioClip"), V::n(100), V::n(50), V::null(), V::t("/m/a.wav"), V::null(),
                V::b(channels_blob(2, {channel_entry(1), channel_entry(2)})), V::null()});
  w.exec(item, {V::id(kTrack1), V::t("Sm2TiAudioClip"), V::n(200), V::n(10), V::n(5), V::t("/m/b.wav"), V::n(1), V::null(),
                V::t("b")});
  // Announces three channels but holds two entries, unlike the consistent blob of a.wav.
  w.exec(item, {V::id(kTrack1), V::t("Sm2TiAudioClip"), V::n(10), V::n(5), V::n(0), V::t("/m/c.wav"), V::n(0),
                V::b(channels_blob(3, {channel_entry(1), channel_entry(2)})), V::t("c")});
  w.exec(item, {V::id(video_track), V::t("Sm2TiVideoClip"), V::n(0), V::n(500), V::n(0), V::t("/m/v.mov"), V::n(0),
                V::null(), V::t("v")});

  // Preview frames: two images, a NULL and an empty buffer, and a row of another property.
  const char* thumb = R"(INSERT INTO "BtThumnail" VALUES (?, ?))";
  const char* link = R"(INSERT INTO "BtThumnail_SM_Project" VALUES (?, ?, ?, ?))";
  std::vector<V> buffers;
  for (const auto& t : thumbnails) buffers.push_back(V::b(t));
  // Puts the NULL and the empty buffer after the first image, so with two images the list is
  // image, NULL, empty, image. With no images the offset must be 0, since begin() + 1 would lie
  // past the end.
  buffers.insert(buffers.begin() + (buffers.empty() ? 0 : 1), {V::null(), V::b("")});
  // The index falls as i rises: four buffers get 40, 30, 20 and 10, so ordering by it returns them
  // in reverse.
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    char id[64];
    std::snprintf(id, sizeof id, "aaaaaaaa-aaaa-4aaa-8aaa-%012zu", i);
    w.exec(thumb, {V::id(id), buffers[i]});
    // Stored out of order; the query orders by DbIndex.
    w.exec(link, {V::id(kProject), V::id(id), V::t("Thumbnails"), V::n(static_cast<std::int64_t>(buffers.size() - i) * 10)});
  }
  // Its index of 0 would sort it ahead of the others if a query did not filter by property.
  w.exec(thumb, {V::id("aaaaaaaa-aaaa-4aaa-8aaa-999999999999"), V::b("other")});
  w.exec(link, {V::id(kProject), V::id("aaaaaaaa-aaaa-4aaa-8aaa-999999999999"), V::t("Other"), V::n(0)});

  if (w.postgres()) {
    const char* project = R"(INSERT INTO "SM_Project" VALUES (?, ?, ?, ?))";
    w.exec(project, {V::id(kProject), V::t("Demo"), V::n(1700000000), V::null()});
    w.exec(project, {V::id(kProject2), V::t("Client"), V::n(1600000000), V::id(kFolder)});
    w.exec(R"(INSERT INTO "SM_ProjectFolder" VALUES (?, ?, ?, ?))",
           {V::id(kFolder), V::t("Clients"), V::t("Mar 05 2024 14:07:09"), V::null()});
    const char* pt = R"(INSERT INTO "SM_Project_Sm2Timeline" VALUES (?, ?, ?))";
    w.exec(pt, {V::id(kProject), V::id(kTimeline), V::n(0)});
    w.exec(pt, {V::id(kProject), V::id(kTimeline2), V::n(1)});
  }
}

// Expects the root folder from fill_sample_project. The ids have their own prefix and do not clash
// with the sample clips, but a second call on the same library would repeat them. Paths cycle
// through 100 folders: clip 250 is B000250_[0001-0100].dpx in /Volumes/Bench/50.
void add_many_clips(Writer& w, std::size_t n) {
  using V = Value;
  for (std::size_t i = 0; i < n; ++i) {
    char id[64], name[64];
    std::snprintf(id, sizeof id, "bbbbbbbb-bbbb-4bbb-8bbb-%012zu", i);
    std::snprintf(name, sizeof name, "B%06zu_[0001-0100].dpx", i);
    w.exec(R"(INSERT INTO "Sm2MpMedia" VALUES (?, ?, ?, ?))", {V::id(id), V::t(name), V::id(ids::kRoot), V::null()});
    w.exec(R"(INSERT INTO "BtVideoInfo" VALUES (?, ?))",
           {V::id(id), V::b(zstd_clip("/Volumes/Bench/" + std::to_string(i % 100), std::nullopt, std::string("DPX")))});
  }
}

// ---------------------------------------------------------------------------------------------
// PostgreSQL

namespace {
// Binds to port 0 so that the kernel picks a free port, reads the number back and closes the
// socket. Another process may take the port before the server does, which is why start() tries
// several times.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}
constexpr const char* kBin = "/usr/lib/postgresql/15/bin/";
}  // namespace

// Null means that a change of owner failed. A returned object may still not be running: then log()
// holds the reason and load_schema() returns false. A failed connection after startup throws, and
// the unique_ptr then stops the server and removes the folder.
std::unique_ptr<PgServer> PgServer::start(const std::string& user, const std::string& password) {
  std::unique_ptr<PgServer> s(new PgServer());
  s->user_ = user;
  s->password_ = password;
  // Stays empty for an ordinary user. As root it prefixes the PostgreSQL commands, because initdb
  // and the server refuse to run as root.
  std::string as_user;
  if (::geteuid() == 0) {
    // The server runs as nobody, who must be able to enter its folder: a private TMPDIR (mode 0700) keeps
    // nobody out, and then the folder goes to the first shared temporary folder nobody can enter.
    as_user = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
    for (const fs::path& base : {fs::temp_directory_path(), fs::path("/var/tmp"), fs::path("/tmp")}) {
      std::error_code ec;
      if (!fs::is_directory(base, ec)) continue;
      auto dir = std::make_unique<TempDir>(base);
      if (::chown(dir->path.c_str(), 65534, 65534) != 0) return nullptr;
      // Tested as the server's own user, because the folders above also decide whether it can get
      // in and the chown does not touch them. A candidate that fails is deleted when dir leaves
      // scope.
      if (run(as_user + "test -w " + quote(dir->path.string()) + " -a -x " + quote(dir->path.string())) == 0) {
        s->dir_ = std::move(dir);
        break;
      }
    }
    if (!s->dir_) {
      s->log_text_ = "no temporary folder that the user nobody can enter";
      return s;
    }
  } else {
    s->dir_ = std::make_unique<TempDir>();
  }
  const fs::path& d = s->dir_->path;
  {
    // The inner block closes the stream, so the password is on disk before initdb reads it.
    std::ofstream pw(d / "pw");
    pw << password << "\n";
  }
  if (::geteuid() == 0 && ::chown((d / "pw").c_str(), 65534, 65534) != 0) return nullptr;
  std::string data = (d / "data").string();
  // TCP clients must give the password, while the local socket trusts everyone. Skipping the sync
  // is acceptable because the data never outlives the test.
  if (run(as_user + kBin + "initdb -D " + quote(data) + " -U " + quote(user) + " --pwfile=" + quote((d / "pw").string()) +
          " --auth-host=scram-sha-256 --auth-local=trust --locale=C -E UTF8 --no-sync > " + quote((d / "initdb.log").string()) +
          " 2>&1") != 0) {
    s->log_text_ = read_file(d / "initdb.log");
    return s;
  }
  for (int attempt = 0; attempt < 5 && !s->started_; ++attempt) {
    s->port_ = free_port();
    // The socket goes into the private folder, so the server does not depend on write access to a
    // system-wide one.
    std::string opts = "-p " + std::to_string(s->port_) + " -k " + d.string() +
                       " -c listen_addresses=127.0.0.1 -c fsync=off -c max_connections=40";
    // With -w pg_ctl returns only when the server is ready or 60 seconds have passed, so success
    // means that connections can be made at once.
    s->started_ = run(as_user + kBin + "pg_ctl -D " + quote(data) + " -l " + quote((d / "server.log").string()) +
                      " -w -t 60 -o " + quote(opts) + " start > /dev/null 2>&1") == 0;
  }
  if (!s->started_) {
    s->log_text_ = read_file(d / "server.log");
    return s;
  }
  // Connects to the built-in postgres database because the library database does not exist yet.
  PGconn* c = pg_open(s->port_, user, password, "postgres");
  PGresult* r = PQexec(c, ("CREATE DATABASE " + s->db_).c_str());
  PQclear(r);
  PQfinish(c);
  return s;
}

PgServer::~PgServer() {
  if (started_) {
    std::string as_user = ::geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups " : "";
    // Must finish before dir_ is destroyed after this body: -w waits until the server is gone, so
    // nothing writes to the folder while it is being removed. Immediate mode skips the orderly
    // shutdown, as the data is thrown away.
    run(as_user + kBin + "pg_ctl -D " + quote((dir_->path / "data").string()) + " -m immediate -w stop > /dev/null 2>&1");
  }
}

bool PgServer::load_schema() {
  if (!started_) return false;
  fs::path f = dir_->path / "schema.sql";
  {
    std::ofstream out(f);
    out << pg_schema();
  }
  // Without ON_ERROR_STOP psql would go on after a failed statement and still exit with 0.
  // PGPASSWORD avoids a prompt; error messages stay visible because only standard output is
  // discarded.
  std::string cmd = "PGPASSWORD=" + quote(password_) + " psql -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p " +
                    std::to_string(port_) + " -U " + quote(user_) + " -d " + quote(db_) + " -f " + quote(f.string()) +
                    " > /dev/null";
  return run(cmd) == 0;
}

// Each call opens its own connection, which closes with the writer, and throws if the database
// cannot be reached.
std::unique_ptr<Writer> PgServer::writer() { return std::make_unique<PgWriter>(pg_open(port_, user_, password_, db_)); }

int PgServer::reader_connections() {
  PGconn* c = pg_open(port_, user_, password_, "postgres");
  // pg_stat_activity covers the whole server, so sessions on the library database are seen from
  // the postgres database too. A failed query gives -1, while a failed connection throws.
  PGresult* r = PQexec(c, "SELECT count(*) FROM pg_stat_activity WHERE application_name = 'tavrin'");
  int n = PQresultStatus(r) == PGRES_TUPLES_OK ? std::atoi(PQgetvalue(r, 0, 0)) : -1;
  PQclear(r);
  PQfinish(c);
  return n;
}

// Nothing calls accept(): the kernel completes the TCP handshake for connections waiting in the
// backlog, so a client connects and then gets no reply. Port 0 lets the kernel choose, and
// getsockname reads the choice back.
SilentListener::SilentListener() {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
}
SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace resolve_library
