#pragma once
// Resolve project libraries for tests: the blob builders, a writer that fills a disk library's
// SQLite file or a PostgreSQL library with the same rows, a sample project, and a real PostgreSQL
// server started on a temporary folder as an unprivileged user.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace resolve_library {

namespace fs = std::filesystem;

// A private temporary folder, removed with its content.
struct TempDir {
  fs::path path;
  TempDir();
  // A folder inside `base`.
  explicit TempDir(const fs::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

// Runs a shell command line; its exit status.
int run(const std::string& command);
// Single-quoted for a shell command line.
std::string quote(std::string_view s);

// ---- schema
void make_project_db(const fs::path& file);   // the tables of a Project.db (sqlite3 CLI)
void make_metadata_db(const fs::path& file);  // Metadata.db with project_metadata
std::string pg_schema();                      // the PostgreSQL form

// ---- blob builders
std::string be32(std::uint32_t v);
std::string f64_le(double v);
std::string qt_string(std::string_view ascii);             // length in bytes, then UTF-16BE
std::string qt_typed_text(std::string_view ascii);         // type 10, null flag, string
std::string qt_typed(std::uint32_t type, std::string payload);
// The plain clip record: format 1, the entry count, then (key, typed value) entries.
std::string plain_clip(const std::vector<std::pair<std::string, std::string>>& entries);
// Protocol Buffers: a length-delimited field and a varint field.
std::string pb_bytes(std::uint32_t field, std::string_view payload);
std::string pb_varint(std::uint32_t field, std::uint64_t v);
// `prefix` bytes (the frame's offset) followed by a Zstandard frame of `content`.
std::string zstd_blob(std::string_view content, std::size_t offset = 9);
// A compressed clip record with fields 1 (path), 2 (range name), 5 (codec), 6 (file name).
std::string zstd_clip(std::string path, std::optional<std::string> range_name = {}, std::optional<std::string> codec = {},
                      std::optional<std::string> file_name = {}, std::size_t offset = 9);
// A FieldsBlob holding a custom clip name at the field path 1, 1, 1, 2.
std::string fields_blob_with_name(std::string_view name);
// A VirtualAudioTrackBA blob: filler, the "ChannelsBA" marker, 16 bytes, the count, the entries.
std::string channels_blob(std::uint8_t count, const std::vector<std::uint32_t>& entries, std::size_t lead = 5);
std::uint32_t channel_entry(std::uint32_t channel);  // channel << 14 | 1
// A small JPEG made by ffmpeg.
std::string jpeg(const std::string& color);

// ---- rows
struct Value {
  enum class Type { Null, Text, Blob, Int, Uuid } type = Type::Null;
  std::string text;
  std::int64_t i = 0;
  static Value null() { return {}; }
  static Value t(std::string s) { return {Type::Text, std::move(s), 0}; }
  static Value b(std::string s) { return {Type::Blob, std::move(s), 0}; }
  static Value n(std::int64_t v) { return {Type::Int, {}, v}; }
  // A Resolve id: text in a disk library, uuid on PostgreSQL.
  static Value id(std::string s) { return {Type::Uuid, std::move(s), 0}; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // `?` placeholders in order.
  virtual void exec(std::string_view sql, const std::vector<Value>& values) = 0;
  virtual bool postgres() const = 0;
};
std::unique_ptr<Writer> sqlite_writer(const fs::path& file);

// The ids of the sample project.
namespace ids {
inline constexpr const char* kProject = "11111111-1111-4111-8111-111111111111";
inline constexpr const char* kProject2 = "22222222-2222-4222-8222-222222222222";
inline constexpr const char* kFolder = "33333333-3333-4333-8333-333333333333";
inline constexpr const char* kPool = "44444444-4444-4444-8444-444444444444";
inline constexpr const char* kRoot = "55555555-5555-4555-8555-555555555555";
inline constexpr const char* kSeq = "55555555-5555-4555-8555-555555555556";
inline constexpr const char* kEmpty = "55555555-5555-4555-8555-555555555557";
inline constexpr const char* kTimeline = "66666666-6666-4666-8666-666666666661";
inline constexpr const char* kTimeline2 = "66666666-6666-4666-8666-666666666662";
inline constexpr const char* kTrack1 = "77777777-7777-4777-8777-777777777771";
inline constexpr const char* kTrack2 = "77777777-7777-4777-8777-777777777772";
}  // namespace ids

// The sample project: media pool (root "Master" with clips, sub-folders "Seq" and "Empty"),
// timelines "Edit" (23.976, two audio tracks) and "Alt" (no sequence), and preview frames.
// `online_dir` is a folder whose "online.mov" exists. On PostgreSQL it also writes the project
// rows: "Demo" at the top level and "Client" inside the folder "Clients".
void fill_sample_project(Writer& w, const fs::path& online_dir, const std::vector<std::string>& thumbnails);
// Adds `n` clips to the root folder (benchmarks).
void add_many_clips(Writer& w, std::size_t n);

// ---- PostgreSQL
class PgServer {
 public:
  // initdb and pg_ctl on a temporary folder, as the user nobody when running as root (in a shared
  // temporary folder when TMPDIR is private to root); a free port on 127.0.0.1; password authentication
  // over TCP.
  static std::unique_ptr<PgServer> start(const std::string& user = "resolve", const std::string& password = "se cret=1");
  ~PgServer();
  int port() const { return port_; }
  const std::string& user() const { return user_; }
  const std::string& password() const { return password_; }
  const std::string& database() const { return db_; }
  // Loads the schema through psql.
  bool load_schema();
  // A writer on the library database.
  std::unique_ptr<Writer> writer();
  // Sessions of the reader (application_name "tavrin") as pg_stat_activity shows them.
  int reader_connections();
  const std::string& log() const { return log_text_; }

 private:
  PgServer() = default;
  std::unique_ptr<TempDir> dir_;
  int port_ = 0;
  std::string user_, password_, db_ = "resolve";
  std::string log_text_;
  bool started_ = false;
};

// A listener that accepts TCP connections and never answers; its port.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace resolve_library
