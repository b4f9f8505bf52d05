// The project library reader: records and paths, the clip-record and channel decoders, local
// dates, and the queries on a disk library (SQLite files made by the tests) and on a real
// PostgreSQL server.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <common/record.hpp>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>
#include <map>
#include <set>

#include "../src/database/basic_pool.hpp"
#include "../src/database/queries.hpp"
#include "resolve_client/database/blob.hpp"
#include "resolve_client/database/media_pool.hpp"
#include "resolve_client/database/project.hpp"
#include "resolve_client/database/records.hpp"
#include "resolve_client/database/timeline.hpp"
#include "resolve_library/fixture.hpp"

namespace database_test {

namespace rdb = resolve_client::database;
namespace rl = resolve_library;
namespace fs = std::filesystem;
using resolve_client::error::Kind;

namespace {

// FNV-1a over 64 bits: XOR first, then multiply, with unsigned overflow wrapping as the hash
// expects. Reading through unsigned char matters, because a signed byte from 0x80 up would be
// sign-extended and change the upper bits, so the UTF-8 parts of a text would hash differently by
// platform.
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ULL;
  return h;
}

// Changes the zone for the whole process, and nothing puts the old one back. A test that prints or
// parses local time therefore sets its own zone first instead of relying on the test before it.
// tzset makes the C library take up the new TZ value.
void set_tz(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// Maps each regular file under root to its size and write time. Comparing two such maps shows
// files that were added, removed or rewritten. The map is ordered by path, so the order in which
// the directory is walked has no effect on the comparison.
std::map<fs::path, std::pair<std::uintmax_t, fs::file_time_type>> snapshot(const fs::path& root) {
  std::map<fs::path, std::pair<std::uintmax_t, fs::file_time_type>> out;
  for (auto& e : fs::recursive_directory_iterator(root))
    if (e.is_regular_file()) out[e.path()] = {e.file_size(), e.last_write_time()};
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Records, paths and texts

TEST(ResolveDatabase, QueryTextsAreByteForByte) {
  namespace queries = rdb::queries;
  // The hash tells whether a query text changed; the byte count helps to see how, since an edit
  // that keeps the length fails on the hash alone.
  struct Pin {
    std::string_view text;
    std::uint64_t hash;
    std::size_t size;
  };
  // An intended change to a query needs a new hash and a new byte count here. White space counts
  // too, as the texts are compared byte for byte.
  const Pin pins[] = {
      {queries::kSummary, 0x8029616d50894da5ULL, 56},
      {queries::kPgFoldersIn, 0x0f7d982f968c38eeULL, 115},
      {queries::kPgFoldersTop, 0x1e2de58b30de46b1ULL, 118},
      {queries::kPgProjectsTop, 0xc16ee2c52f8d4d47ULL, 933},
      {queries::kPgProjectsIn, 0xc09c47fff6c39daaULL, 1010},
      {queries::kS1, 0x57b4bf644315e5e5ULL, 78},
      {queries::kS2, 0x0e0395dda7381abeULL, 89},
      {queries::kP1, 0xc5ee7eb83e04bc5cULL, 152},
      {queries::kP2, 0xe2bac7a245096f34ULL, 100},
      {queries::kS3, 0xdd2ac023184a8285ULL, 471},
      {queries::kP3, 0x5cb8b1192a3e5dbdULL, 472},
      {queries::kS4, 0xde7e03975bc75736ULL, 303},
      {queries::kP4, 0x43d8e4a66266f73eULL, 584},
      {queries::kTlSqlite, 0x5648f2a327a8099dULL, 276},
      {queries::kTlPg, 0x4c35db1ed45e28deULL, 407},
      {queries::kTracksSqlite, 0x8ec33657464c1f5aULL, 647},
      {queries::kTracksPg, 0xb5b6d81378548caaULL, 648},
      {queries::kClipsSqlite, 0x24869dd2381df4c2ULL, 1223},
      {queries::kClipsPg, 0x6b15805f129502c9ULL, 1221},
      {queries::kThumbsSqlite, 0x1a19f319df5e1444ULL, 246},
      {queries::kThumbsPg, 0xa8c4a7b167ac6e00ULL, 268},
  };
  // Both checks are EXPECT, so one run reports all the texts that differ and prints each of them.
  for (const auto& p : pins) {
    EXPECT_EQ(p.text.size(), p.size) << p.text;
    EXPECT_EQ(fnv1a(p.text), p.hash) << p.text;
  }
}

TEST(ResolveDatabase, PathOperationsAndComponents) {
  // A DbStr holds either the root directory of a disk library or the target of a PostgreSQL one.
  // The path methods return a value for the first and an empty optional for the second, so callers
  // must test before they dereference.
  rdb::DbStr disk(fs::path("/lib"));
  rdb::DbStr pg(rdb::PgTarget{"h", "u", "p", "d"});
  EXPECT_EQ(*disk.projects_folder_path({}), "/lib/Projects");
  EXPECT_EQ(*disk.project_db_path("Demo", {"A", "B"}), "/lib/Projects/A/B/Demo/Project.db");
  EXPECT_EQ(*disk.metadata_cache_path({"A"}), "/lib/ProjectMetadataCache/A");
  EXPECT_FALSE(pg.projects_folder_path({}));
  EXPECT_FALSE(pg.metadata_cache_path({"A"}));
  EXPECT_FALSE(pg.project_db_path("Demo", {}));
  // The explicit length 3 keeps the NUL inside the last string. Built from the bare literal it
  // would end at the NUL and become "a", which is a valid component.
  for (const std::string& bad : std::vector<std::string>{"", ".", "..", "a/b", std::string("a\0b", 3)}) EXPECT_FALSE(rdb::is_valid_path_component(bad));
  // Only "." and ".." are special among the dotted names, so "..." passes. The characters ? and #
  // are allowed as well, which obliges the code that opens a project to treat its path as a plain
  // file name.
  for (std::string good : {"x?mode=rwc", "a#b", ".hidden", "..."}) EXPECT_TRUE(rdb::is_valid_path_component(good));
}

TEST(ResolveDatabase, ProjectAndNameIdJson) {
  // Under UTC the expected offset is +00:00 wherever the test runs.
  set_tz("UTC");
  rdb::Project p;
  p.name = "Only on disk";
  p.mod_date_time = rdb::LocalDateTime::from_unix(1709647629);
  p.project_type = rdb::ProjectType::Folder;
  // Absent optionals are written as null and not left out, and the full string also pins the order
  // of the fields.
  EXPECT_EQ(common::to_json_string(p),
            R"({"name":"Only on disk","uniqueId":null,"modDateTime":"2024-03-05T14:07:09+00:00","format":null,)"
            R"("frameRate":null,"timelines":null,"projectType":"folder"})");
  p.unique_id = common::Uuid::parse("{0E8F2A44-1F65-4A7B-9C1D-2B3C4D5E6F70}");
  p.frame_rate = 29.97f;
  // The second argument is in nanoseconds: 500000000 is half a second and prints as ".5", without
  // trailing zeros.
  p.mod_date_time = rdb::LocalDateTime::from_unix(1709647629, 500000000);
  auto j = common::to_json_string(p);
  EXPECT_NE(j.find(R"("uniqueId":"0e8f2a44-1f65-4a7b-9c1d-2b3c4d5e6f70")"), std::string::npos) << j;
  EXPECT_NE(j.find(R"("modDateTime":"2024-03-05T14:07:09.5+00:00")"), std::string::npos) << j;
  // The rate must be printed from the float itself. Widened to double first, 29.97f would come out
  // as 29.969999...
  EXPECT_NE(j.find(R"("frameRate":29.97)"), std::string::npos) << j;

  auto a = common::from_json_string<rdb::NameIdParam>(R"({"name":"A"})");
  // An explicit null means the same as a missing id, and an unknown key is ignored.
  auto b = common::from_json_string<rdb::NameIdParam>(R"({"name":"A","uniqueId":null,"extra":1})");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
  // The parameter may also come as an array, with the fields by position. The id's URN prefix is
  // accepted and its capitals come back in lower case.
  auto c = common::from_json_string<rdb::NameIdParam>(R"(["A","urn:uuid:0E8F2A44-1F65-4A7B-9C1D-2B3C4D5E6F70"])");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->unique_id->to_string(), "0e8f2a44-1f65-4a7b-9c1d-2b3c4d5e6f70");
  // This id is valid even without hyphens, so the missing name is what makes the parse fail.
  auto d = common::from_json_string<rdb::NameIdParam>(R"({"uniqueId":"0e8f2a441f654a7b9c1d2b3c4d5e6f70"})");
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().find("missing field `name`"), std::string::npos);
  // An id that is present but malformed fails the whole object; it is not quietly turned into "no
  // id".
  EXPECT_FALSE(common::from_json_string<rdb::NameIdParam>(R"({"name":"A","uniqueId":"abc"})"));
}

TEST(ResolveDatabase, LocalWallClockUnderBerlinTime) {
  set_tz("Europe/Berlin");
  // An empty want means that the parser must refuse the text; iso chooses which of the two parsers
  // reads it.
  struct Case {
    const char* text;
    bool iso;
    std::optional<std::string> want;
  };
  // Berlin is at +01:00 in winter and +02:00 in summer. On 31 March 2024 the clock jumps from
  // 02:00 to 03:00, so 02:30 does not exist; on 27 October it goes back from 03:00 to 02:00, so
  // 02:30 happens twice. Neither names a single instant, and the parsers return nothing instead of
  // picking one.
  const Case cases[] = {
      {"2024-03-05T14:07:09", true, "2024-03-05T14:07:09+01:00"},
      {"2024-07-01T08:00:00", true, "2024-07-01T08:00:00+02:00"},
      {"2024-03-31T02:30:00", true, std::nullopt},  // the spring gap
      {"2024-10-27T02:30:00", true, std::nullopt},  // the autumn overlap
      {"2024-02-30T10:00:00", true, std::nullopt},
      {"2024-03-05 14:07:09", true, std::nullopt},
      {"Mar 05 2024 14:07:09", false, "2024-03-05T14:07:09+01:00"},
      {"Oct 27 2024 02:30:00", false, std::nullopt},
      {"Foo 05 2024 14:07:09", false, std::nullopt},
      {"Mar 5 2024 14:07", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto t = c.iso ? rdb::LocalDateTime::parse_iso_local(c.text) : rdb::LocalDateTime::parse_mdy_local(c.text);
    // The continue keeps an empty result from reaching the dereference below.
    if (!c.want) {
      EXPECT_FALSE(t) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(t->to_rfc3339(), *c.want) << c.text;
  }
}

TEST(ResolveDatabase, FrameRangesAndClipPaths) {
  // With two ranges in a name the first one counts. The bounds are returned as text, so leading
  // zeros are kept.
  EXPECT_EQ(rdb::find_frame_range("x[1-5]y[7-9]")->first, "1");
  // A range needs digits on both sides of the dash and inside one pair of brackets. Each name here
  // breaks that in a different place.
  for (const char* none : {"clip[12-].mov", "clip[-5].mov", "clip[a1-5].mov", "clip[1]-[5].mov", "plain.mov"})
    EXPECT_FALSE(rdb::find_frame_range(none)) << none;
  // 18446744073709551615 is the largest 64-bit unsigned value. One more gives no result instead of
  // wrapping round to 0. The start is taken even though it is larger than the end.
  EXPECT_EQ(rdb::parse_frame_range_start("a[18446744073709551615-1]"), 18446744073709551615ULL);
  EXPECT_FALSE(rdb::parse_frame_range_start("a[18446744073709551616-1]"));

  using rdb::blob::ClipInfo;
  // The ClipInfo values stand in this order: directory, frame range text, file name or pattern,
  // codec.
  struct Case {
    const char* name;
    ClipInfo info;
    const char* want;
  };
  // With a pattern, the start of the range fills the first %d or %i, padded with zeros to its
  // width: start 86400 in %08d gives 00086400, and start 7 in %4d gives 0007 even without a 0
  // flag. Other percent signs stay as they are, so 50%% keeps both. Without a pattern the clip's
  // name is used, its bracketed range cut down to the first number as written: [0001-0100] becomes
  // 0001.
  const Case cases[] = {
      {"A001_[0001-0100].dpx", {"/Volumes/Media/Seq", {}, {}, {}}, "/Volumes/Media/Seq/A001_0001.dpx"},
      {"n", {"/v", "A001_[00086400-00086500].dpx", "A001_%08d.dpx", {}}, "/v/A001_00086400.dpx"},
      {"n[7-9]", {"/v", {}, "A001_%4d.dpx", {}}, "/v/A001_0007.dpx"},
      {"n[12-20]", {"/v/", {}, "50%%_%03d.exr", {}}, "/v/50%%_012.exr"},
      {"B_[0003-0005].exr", {"/v", "no range", "B_%03d.exr", {}}, "/v/B_003.exr"},  // the name's first frame
      {"B_take.exr", {"/v", "no range", "B_%03d.exr", {}}, "/v/B_take.exr"},          // no frame: the name rule
      {"x", {"/v", {}, "plain.mov", {}}, "/v/plain.mov"},
      {"n[5-6]", {"/v", {}, "f_%70000d.dpx", {}}, "/v/f_%70000d.dpx"},  // width above 65535: no conversion
      {"n[5-6]", {"/v", {}, "f_%x_%2i.dpx", {}}, "/v/f_%x_05.dpx"},
      {"clip.mov", {"", {}, {}, {}}, "clip.mov"},
      {"n", {"/v", {}, "/abs/f.mov", {}}, "/abs/f.mov"},
      {"bad\xff.mov", {"/v", {}, {}, {}}, "/v/bad\xEF\xBF\xBD.mov"},
  };
  // An absolute file name replaces the directory, a directory's trailing slash is not doubled, and
  // an empty directory leaves the bare name. A byte that is not UTF-8 becomes U+FFFD, so the path
  // stays valid text.
  for (const auto& c : cases) EXPECT_EQ(rdb::MpMedia::make(c.name, c.info, "id").path, c.want) << c.name;
  EXPECT_EQ(rdb::MpMedia::make("n", {"/v", {}, {}, "ProRes"}, "id").codec, "ProRes");
}

TEST(ResolveDatabase, ClipRecords) {
  using namespace rl;
  using rdb::blob::read_clip_info;
  // Duration stands before Path, so the reader has to step over a value of another type by its
  // exact size to find the path.
  auto plain = plain_clip({{"Name", qt_typed_text("A")}, {"Duration", qt_typed(4, std::string(8, '\0'))},
                           {"Path", qt_typed_text("/Volumes/X")}});
  EXPECT_EQ(read_clip_info(plain)->path, "/Volumes/X");
  struct Bad {
    std::string blob;
    Kind kind;
  };
  // Keys are case-sensitive, so "path" is not found. An unknown value type stops the read even
  // with a good Path behind it. A length field cut short is an Io error, while a complete length
  // that runs past the end is unsupported data. The last record has one tag byte, two length bytes
  // and 4094 letters, which makes 4097 bytes once decompressed, and is refused for its size.
  const Bad bad[] = {
      {std::string(7, '\0'), Kind::NotSupportedData},
      {plain_clip({{"path", qt_typed_text("/x")}}), Kind::NotSupportedData},
      {be32(1) + be32(0), Kind::NotSupportedData},
      {plain_clip({{"Path", qt_typed(2, be32(5))}}), Kind::NotSupportedData},
      {plain_clip({{"Count", qt_typed(3, be32(5))}, {"Path", qt_typed_text("/x")}}), Kind::Unknown},
      {be32(1) + be32(1) + std::string("\0\0", 2), Kind::Io},
      {be32(1) + be32(1) + be32(100) + "ab", Kind::NotSupportedData},
      {be32(7) + be32(1), Kind::NotSupportedData},
      {zstd_blob(pb_bytes(2, "r")), Kind::NotFound},
      {zstd_blob(pb_bytes(1, "\xff\xfe")), Kind::NotFound},
      {zstd_blob(pb_bytes(1, std::string(4097 - 3, 'a'))), Kind::NotSupportedData},
  };
  for (const auto& b : bad) {
    auto r = read_clip_info(b.blob);
    ASSERT_FALSE(r) << b.blob.size();
    EXPECT_EQ(r.error().kind(), b.kind) << r.error().display();
  }
  // display() puts the kind's prefix, here "Not found: ", before the message.
  EXPECT_EQ(read_clip_info(zstd_blob(pb_bytes(2, "r"))).error().display(),
            "Not found: Clip path not found in decompressed data");

  auto z = read_clip_info(zstd_clip("/p", std::string("r[1-2]"), std::string("H.264"), std::string("f_%02d.mov"), 4));
  ASSERT_TRUE(z);
  // The helper above takes the codec before the file name, whereas ClipInfo holds the file name
  // before the codec. Swapping them would still compile, as both are strings.
  EXPECT_EQ(*z, (rdb::blob::ClipInfo{"/p", "r[1-2]", "f_%02d.mov", "H.264"}));
  // When the path field is repeated, the last value wins, as protobuf has it for a single field.
  EXPECT_EQ(read_clip_info(zstd_blob(pb_bytes(1, "/first") + pb_bytes(1, "/later"), 8))->path, "/later");
  // A frame at offset 9 wins over one at 4; format 1 with a frame at 8 is the compressed form.
  auto inner = zstd_blob(pb_bytes(1, "/nine"), 0);
  // Four zero bytes, the four-byte Zstandard magic and one more byte put the real frame at offset
  // 4 + 4 + 1 = 9. A reader that took the magic at 4 first would try to decompress bytes that are
  // no frame.
  auto both = std::string("\0\0\0\0", 4) + std::string("\x28\xB5\x2F\xFD", 4) + std::string(1, '\0') + inner;
  EXPECT_EQ(read_clip_info(both)->path, "/nine");
  // The first eight bytes alone look like a plain record of format 1 with one entry. The magic at
  // offset 8 has to be looked for before the format number is trusted.
  auto mixed = be32(1) + be32(1) + zstd_blob(pb_bytes(1, "/eight"), 0);
  EXPECT_EQ(read_clip_info(mixed)->path, "/eight");
  // Nine bytes and the magic make 13: the magic is at a permitted offset, but nothing follows it,
  // so no frame is reported.
  std::string thirteen = std::string(9, '\0') + "\x28\xB5\x2F\xFD";
  EXPECT_FALSE(rdb::blob::zstd_frame_offset(thirteen));

  EXPECT_EQ(rdb::blob::read_custom_clip_name(fields_blob_with_name("Interview")), "Interview");
  // An empty name counts as no custom name, the same as a blob without a frame.
  EXPECT_FALSE(rdb::blob::read_custom_clip_name(fields_blob_with_name("")));
  EXPECT_FALSE(rdb::blob::read_custom_clip_name("no frame at all"));

  // The length 5 counts bytes, not characters. They hold two big-endian UTF-16 units, A and B, and
  // one odd byte, which is dropped.
  rdb::blob::Cursor c{std::string_view("\0\0\0\x05\0A\0B\0", 9)};
  EXPECT_EQ(rdb::blob::read_string(c), "AB");
}

TEST(ResolveDatabase, SourceChannelsAndFrameRates) {
  using namespace rl;
  using rdb::virtual_audio_track::parse_source_channels;
  // Both entries are well formed, so the failures below come from the count or from the entry that
  // is swapped in.
  auto e1 = channel_entry(1), e2 = channel_entry(2);
  EXPECT_EQ(parse_source_channels(channels_blob(2, {e1, e2})), (std::vector<std::uint16_t>{1, 2}));
  // One bad part discards the whole list. The count and the channel numbers are each refused at 0
  // and at 65, and a count of 3 with two entries does not yield the two that are there.
  const std::string none[] = {
      "no marker here at all, long enough",
      channels_blob(0, {e1}),
      channels_blob(65, {e1}),
      channels_blob(1, {(1u << 14) | 0}),
      channels_blob(1, {(1u << 14) | 2}),
      channels_blob(1, {channel_entry(0)}),
      channels_blob(1, {channel_entry(65)}),
      channels_blob(3, {e1, e2}),
      std::string(19, 'x'),
  };
  for (const auto& b : none) EXPECT_FALSE(parse_source_channels(b)) << b.size();
  // Two records run together: the first one's channel 2 is returned, and the second record is not
  // added to it.
  EXPECT_EQ(parse_source_channels(channels_blob(1, {e2}) + channels_blob(1, {e1}).substr(5)), (std::vector<std::uint16_t>{2}));

  struct Fr {
    std::optional<std::string> blob;
    std::optional<float> want;
  };
  // The blob is an eight-byte little-endian double, narrowed to float. A rate must be above 0 and
  // at most 240: 240.0 passes, 240.5 does not, and NaN fails too. Seven bytes are too few, while
  // bytes after the eighth are ignored.
  const Fr rates[] = {
      {f64_le(23.976), 23.976f}, {f64_le(240.0), 240.0f}, {f64_le(0.0), {}},   {f64_le(-1.0), {}},
      {f64_le(240.5), {}},       {f64_le(std::nan("")), {}}, {f64_le(25.0).substr(0, 7), {}}, {std::nullopt, {}},
      {f64_le(50.0) + "tail", 50.0f},
  };
  // Exact comparison of floats works here because both sides are the same decimal number rounded
  // to float.
  for (const auto& r : rates) EXPECT_EQ(rdb::frame_rate_from_blob(r.blob), r.want);
}

TEST(ResolveDatabase, TimelineIds) {
  // Outer spaces and braces are removed before the id is parsed. The next case shows that doubled
  // braces, capitals and missing hyphens are accepted as well.
  auto u = rdb::timeline::timeline_uuid("  {66666666-6666-4666-8666-666666666661}  ");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->to_string(), "66666666-6666-4666-8666-666666666661");
  EXPECT_TRUE(rdb::timeline::timeline_uuid("{{6666666666664666866666666666666A}}"));
  auto e = rdb::timeline::timeline_uuid("abc");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), "Invalid parameters: 时间线 id 不是合法 UUID: abc");
  // The message quotes the id as it was given, with its spaces and braces, and not the trimmed
  // form that was parsed.
  EXPECT_EQ(rdb::timeline::timeline_uuid(" {abc} ").error().message(), "时间线 id 不是合法 UUID:  {abc} ");
}

// A lease that comes back to a pool that never lent it is stopped where it comes back: counted in, it
// would let the pool open more connections than its limit or lend one twice.
TEST(ResolveDatabaseDeathTest, ALeaseThePoolNeverLentIsStoppedWhenItComesBack) {
#if !defined(NDEBUG) || defined(TAVRIN_ASSERTIONS)
  // The threadsafe style starts the test program anew for the dying statement instead of carrying
  // on in a bare fork, so threads of this process cannot leave the child with a held lock.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Conn {};
  using Pool = rdb::detail::BasicPool<Conn>;
  // The pool is a template over its connection type, so an empty struct and an opener that cannot
  // fail test the counting without any database.
  Pool pool(
      rdb::PoolOptions::single(),
      [](common::Clock::steady_time) -> common::Expected<std::unique_ptr<Conn>, resolve_client::error::Error> {
        return std::make_unique<Conn>();
      },
      [](Conn&) { return true; });
  {
    // The inner scope ends the lease, so it is back in the pool before the size is read.
    auto lent = pool.acquire();  // lent and given back: the counts hold
    ASSERT_TRUE(lent);
  }
  // A returned connection stays open for reuse and still counts.
  EXPECT_EQ(pool.size(), 1u);
  // The stray lease carries a connection that the pool did not hand out. Making it does no harm
  // yet; its destructor at the closing brace gives it back and sets off the check. The expected
  // text is matched against what the child writes to stderr.
  EXPECT_DEATH({ Pool::Lease stray(&pool, Pool::Slot{std::make_unique<Conn>(), {}, {}}); },
               "invariant broken: a lease comes back to the pool that counted it out");
#else
  GTEST_SKIP() << "the pool's counts are checked where the invariants are";
#endif
}

// ---------------------------------------------------------------------------------------------
// A disk library

class DiskLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    set_tz("Europe/Berlin");
    // root has to be set before the calls to project_db below, which build their paths from it.
    root = tmp.path / "lib" / "Resolve Projects" / "Users" / "guest";
    fs::create_directories(online);
    // A file that really exists, so that the sample project has one clip whose media is on the
    // disk.
    std::ofstream(online / "online.mov") << "x";
    rl::make_project_db(project_db("Demo"));
    // The writer lives until the end of SetUp, so its connection is closed before a test body
    // opens the project.
    auto w = rl::sqlite_writer(project_db("Demo"));
    rl::fill_sample_project(*w, online, {"jpeg-1", "jpeg-2"});
  }
  // Uses the library's own path builder, so the fixtures land where the reader will look. The
  // result is dereferenced unchecked: names and folders must be valid path components.
  fs::path project_db(const std::string& name, const std::vector<std::string>& folders = {}) {
    return *rdb::DbStr(root).project_db_path(name, folders);
  }
  rl::TempDir tmp;
  fs::path root;
  // Must stay below tmp: members are initialised in the order of their declaration, and this
  // initialiser reads tmp.path.
  fs::path online = tmp.path / "media";
};

TEST_F(DiskLibrary, ListsSummaryAndFoldersNewestFirst) {
  // The summary database lies beside the Projects tree. The listing merges its rows with the
  // directories found on disk.
  rl::make_metadata_db(root / "ProjectMetadataCache" / "Metadata.db");
  {
    auto w = rl::sqlite_writer(root / "ProjectMetadataCache" / "Metadata.db");
    using V = rl::Value;
    const char* ins = "INSERT INTO project_metadata VALUES (?, ?, ?, ?, ?, ?, ?)";
    // The summary says three timelines although the sample project file has two, so the check on
    // the count below shows that the number comes from the summary.
    w->exec(ins, {V::t("Demo"), V::t("11111111-1111-4111-8111-111111111111"), V::t("2024-03-05T14:07:09"), V::n(1920),
                  V::n(1080), V::b(std::string()), V::n(3)});
    // A row with gaps is still listed: the unreadable id becomes no id, and the null width becomes
    // 0 in the format text "0 * 720".
    w->exec(ins, {V::t("Gone"), V::t("not a uuid"), V::t("2020-01-01T00:00:00"), V::null(), V::n(720), V::null(), V::null()});
    w->exec(ins, {V::t("Odd"), V::null(), V::t("yesterday"), V::n(1), V::n(1), V::null(), V::null()});
    // A row whose name is not text is left out and does not fail the listing.
    w->exec(ins, {V::b("\x01"), V::null(), V::null(), V::null(), V::null(), V::null(), V::null()});
  }
  rl::make_project_db(project_db("Local", {"Clients"}));
  fs::create_directories(root / "Projects" / "Clients" / "Sub");
  fs::create_directories(root / "Projects" / "Folder" / "Inner");
  // A loose file is neither a project nor a folder and must not show up in the list.
  std::ofstream(root / "Projects" / "loose.txt") << "x";
  // Call it after the last entry has been created inside a directory, since adding an entry moves
  // the directory's own write time.
  auto set_mtime = [](const fs::path& p, std::int64_t secs) {
    struct timespec ts[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
  };
  // The directory is dated to 1970 but the summary says 2024. Demo's place in the list and its
  // date show that the summary wins.
  set_mtime(root / "Projects" / "Demo", 1000);
  // 1600000000 falls in September 2020, between Demo in 2024 and Gone in January 2020. Equal times
  // for both folders make the name decide.
  set_mtime(root / "Projects" / "Clients", 1600000000);
  set_mtime(root / "Projects" / "Folder", 1600000000);

  auto list = rdb::list_projects(rdb::DbStr(root), nullptr, {});
  ASSERT_TRUE(list) << list.error().display();
  std::vector<std::string> names;
  for (const auto& p : *list) names.push_back(p.name);
  // "Odd" has no readable date: now. Then the summary's Demo, then the folders (tied, by name), then Gone.
  EXPECT_EQ(names, (std::vector<std::string>{"Odd", "Demo", "Clients", "Folder", "Gone"}));
  const auto& demo = (*list)[1];
  EXPECT_EQ(demo.unique_id->to_string(), "11111111-1111-4111-8111-111111111111");
  EXPECT_EQ(demo.format, "1920 * 1080");
  EXPECT_EQ(demo.timelines, 3u);
  EXPECT_FALSE(demo.frame_rate);
  EXPECT_EQ(demo.mod_date_time.to_rfc3339(), "2024-03-05T14:07:09+01:00");
  EXPECT_EQ((*list)[4].format, "0 * 720");
  EXPECT_FALSE((*list)[4].unique_id);
  EXPECT_EQ((*list)[2].project_type, rdb::ProjectType::Folder);
  EXPECT_FALSE((*list)[2].unique_id);
  EXPECT_FALSE((*list)[2].format);

  // A disk library follows folders by name, so no id is needed here.
  auto inside = rdb::list_projects(rdb::DbStr(root), nullptr, {{"Clients", std::nullopt}});
  ASSERT_TRUE(inside);
  ASSERT_EQ(inside->size(), 2u);
  std::map<std::string, rdb::ProjectType> kinds;
  // Collected in a map because the order of the two entries is not part of this check.
  for (const auto& p : *inside) kinds[p.name] = p.project_type;
  EXPECT_EQ(kinds["Local"], rdb::ProjectType::Project);
  EXPECT_EQ(kinds["Sub"], rdb::ProjectType::Folder);

  // An unknown folder gives an empty list, whereas a library root that does not exist is an error,
  // as checked further down.
  EXPECT_TRUE(rdb::list_projects(rdb::DbStr(root), nullptr, {{"Nowhere", std::nullopt}})->empty());
  // Folder names become parts of a path, so they are checked before use; joined unchecked, ".."
  // would lead out of the Projects tree.
  for (const char* bad : {"..", ".", "", "a/b"}) {
    auto e = rdb::list_projects(rdb::DbStr(root), nullptr, {{bad, std::nullopt}});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().display(), "Invalid parameters: Invalid SQLite path");
  }
  auto missing = rdb::list_projects(rdb::DbStr(tmp.path / "none"), nullptr, {});
  EXPECT_EQ(missing.error().message(), "项目库路径不存在: " + (tmp.path / "none").string());
  auto no_pool = rdb::list_projects(rdb::DbStr(rdb::PgTarget{}), nullptr, {});
  EXPECT_EQ(no_pool.error().display(), "Invalid parameters: PostgreSQL pool is required");
  // A broken summary fails the listing.
  std::ofstream(root / "ProjectMetadataCache" / "Metadata.db", std::ios::trunc) << "not a database at all, really";
  EXPECT_EQ(rdb::list_projects(rdb::DbStr(root), nullptr, {}).error().kind(), Kind::Database);
}

TEST_F(DiskLibrary, OpensReadOnlyWithoutUriHandling) {
  // Read as an SQLite URI, this name would end at the question mark and ask for a writable file
  // that may be created; in "a#b" the # would begin a fragment. Opening exactly these files shows
  // that names are taken literally.
  const std::string odd = "x?mode=rwc";
  rl::make_project_db(project_db(odd));
  rl::make_project_db(project_db("a#b"));
  // Taken after the fixtures are written, so a later difference comes from the opens below.
  auto before = snapshot(tmp.path);
  for (const auto& name : {odd, std::string("a#b")}) {
    auto pool = rdb::open_sqlite_readonly(rdb::DbStr(root), name, {});
    ASSERT_TRUE(pool && *pool) << name;
    // A read that works shows that the connection is good, so the failed insert is down to the
    // read-only mode.
    ASSERT_TRUE((*pool)->fetch_all("SELECT count(*) FROM \"Sm2MpFolder\""));
    auto write = (*pool)->fetch_all("INSERT INTO \"Sm2Timeline\" VALUES ('x', 'y')");
    EXPECT_FALSE(write);
    (*pool)->close();
  }
  auto missing = rdb::open_sqlite_readonly(rdb::DbStr(root), "Nothing", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::Database);
  // SQLite creates a missing file when it opens one for writing, so the absence of the file is
  // checked as well as the error.
  EXPECT_FALSE(fs::exists(project_db("Nothing")));
  EXPECT_EQ(rdb::open_sqlite_readonly(rdb::DbStr(root), "..", {}).error().message(), "Invalid SQLite path");
  // The whole tree is compared, which would also show a journal or other side file left behind.
  EXPECT_EQ(snapshot(tmp.path), before);
  auto pg = rdb::open_sqlite_readonly(rdb::DbStr(rdb::PgTarget{}), "Demo", {});
  ASSERT_TRUE(pg);
  // For a PostgreSQL target the call succeeds with a null pool. Callers must test the pointer as
  // well as the result.
  EXPECT_FALSE(*pg);
}

TEST_F(DiskLibrary, PoolWaitsAndTimesOutAndCloses) {
  rdb::PoolOptions opt;
  // With a single connection, a second query has to wait for the first one to give it back.
  opt.max_connections = 1;
  opt.acquire_timeout = std::chrono::milliseconds(150);
  auto pool = rdb::SqlitePool::open(project_db("Demo"), opt).value();
  std::atomic<bool> done{false};
  std::thread holder([&] {
    // A slow query holds the only connection.
    (void)pool->fetch_all("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x+1 FROM c WHERE x < 3000000) SELECT count(*) FROM c");
    done = true;
  });
  // Gives the thread time to take the connection before the next query asks for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Both outcomes are allowed: on a fast machine the slow query ends within 150 ms and this one
  // succeeds, otherwise it times out. Just the error text is pinned, so the test does not depend
  // on speed.
  auto waited = pool->fetch_all("SELECT 1");
  // The thread uses the pool, so it is joined before the pool is closed.
  holder.join();
  if (!waited) {
    EXPECT_EQ(waited.error().message(), "pool timed out while waiting for an open connection");
  }
  pool->close();
  EXPECT_TRUE(pool->is_closed());
  // A closed pool refuses new queries and does not open a fresh connection for them.
  EXPECT_FALSE(pool->fetch_all("SELECT 1"));
}

TEST_F(DiskLibrary, MediaPoolAndTimelines) {
  auto pool = rdb::open_sqlite_readonly(rdb::DbStr(root), "Demo", {}).value();
  namespace mp = rdb::media_pool;
  // No parent id means the top of the tree, which is the single Master folder.
  auto root_folders = mp::sqlite::list_media_pool_folders(*pool, std::nullopt);
  ASSERT_TRUE(root_folders) << root_folders.error().display();
  ASSERT_EQ(root_folders->size(), 1u);
  EXPECT_EQ((*root_folders)[0], (rdb::MpFolder{"Master", *common::Uuid::parse(rl::ids::kRoot)}));
  auto subs = mp::sqlite::list_media_pool_folders(*pool, std::string(rl::ids::kRoot)).value();
  ASSERT_EQ(subs.size(), 2u);
  EXPECT_EQ(subs[0].name, "Empty");
  EXPECT_EQ(subs[1].name, "Seq");
  // A folder without children gives an empty list and no error.
  EXPECT_TRUE(mp::sqlite::list_media_pool_folders(*pool, std::string(rl::ids::kEmpty))->empty());

  auto media = mp::sqlite::list_media_in_folder(*pool, rl::ids::kRoot).value();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& m : media) got.emplace_back(m.name, m.path);
  // "Interview" is a custom name that replaces the file's name, while the path still ends in
  // C002.mov. clip.mov has no directory on record, so its path is the bare name.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"A001_[0001-0100].dpx", "/Volumes/Media/Seq/A001_0001.dpx"},
                     {"Interview", "/Volumes/Media/B/C002.mov"},
                     {"clip.mov", "clip.mov"},
                     {"online.mov", (online / "online.mov").string()}}));
  EXPECT_EQ(media[3].codec, "Apple ProRes 422");
  EXPECT_EQ(media[0].sm2_mp_media_id, "88888888-8888-4888-8888-000000000001");
  EXPECT_FALSE(media[0].online);
  auto paths = mp::sqlite::list_all_media_paths(*pool).value();
  // The list of all paths goes beyond the root folder, hence the EXR frame, and leaves out the
  // bare clip.mov. The sets make the check independent of order.
  EXPECT_EQ(std::set<std::string>(paths.begin(), paths.end()),
            (std::set<std::string>{"/Volumes/Media/Seq/A001_0001.dpx", "/Volumes/Media/B/C002.mov",
                                   (online / "online.mov").string(), "/Volumes/Media/EXR/A001_00086400.dpx"}));
  EXPECT_EQ(mp::sqlite::list_project_thumbnails(*pool).value(), (std::vector<std::string>{"jpeg-2", "jpeg-1"}));

  rdb::ProjectDb db{rdb::ProjectDb::Disk{pool}};
  auto tls = rdb::timeline::list_timelines(db).value();
  ASSERT_EQ(tls.size(), 2u);
  EXPECT_EQ(tls[0].name, "Alt");
  EXPECT_EQ(tls[0].frame_rate, 24.0f);
  EXPECT_EQ(tls[1].frame_rate, 23.976f);
  auto tracks = rdb::timeline::list_audio_tracks(db, rl::ids::kTimeline).value();
  EXPECT_EQ(tracks, (std::vector<rdb::timeline::TimelineAudioTrack>{{rl::ids::kTrack1, 1, "Dialog"}, {rl::ids::kTrack2, 2, "A2"}}));
  auto clips = rdb::timeline::list_audio_clips(db, rl::ids::kTimeline).value();
  ASSERT_EQ(clips.size(), 3u);
  EXPECT_EQ(clips[0].start_frame, 10);
  // A channel record that cannot be read costs the clip its channels, not its place in the list.
  EXPECT_TRUE(clips[0].source_channels.empty());  // count 3 with two entries
  EXPECT_EQ(clips[1].start_frame, 200);
  EXPECT_EQ(clips[2], (rdb::timeline::TimelineAudioClip{2, 100, 50, 0, "/m/a.wav", 0, {1, 2}, ""}));
  // The disk side compares the id as given, so braces match nothing and the list is empty. The
  // PostgreSQL side parses the id first and accepts them.
  EXPECT_TRUE(rdb::timeline::list_audio_tracks(db, std::string("{") + rl::ids::kTimeline + "}")->empty());
  pool->close();
}

TEST_F(DiskLibrary, NullStartFailsTheClipListing) {
  auto w = rl::sqlite_writer(project_db("Demo"));
  using V = rl::Value;
  // The clip is put on a track that the timeline does have, so the query is bound to reach it.
  w->exec(R"(INSERT INTO "Sm2TiItem" VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?))",
          {V::id(rl::ids::kTrack1), V::t("Sm2TiAudioClip"), V::null(), V::n(1), V::null(), V::null(), V::null(), V::null(),
           V::null()});
  auto pool = rdb::open_sqlite_readonly(rdb::DbStr(root), "Demo", {}).value();
  auto clips = rdb::timeline::list_audio_clips(rdb::ProjectDb{rdb::ProjectDb::Disk{pool}}, rl::ids::kTimeline);
  // One null start fails the whole listing, so the caller does not get a list with a clip missing
  // or placed at 0.
  ASSERT_FALSE(clips);
  EXPECT_EQ(clips.error().kind(), Kind::Database);
}

// ---------------------------------------------------------------------------------------------
// A PostgreSQL library

class PostgresLibrary : public ::testing::Test {
 protected:
  // Runs once for the suite, so the tests share one server and one filled database and should
  // leave the data as it is. If the server did not come up, filling is skipped and SetUp fails
  // each test with the server's log.
  static void SetUpTestSuite() {
    // release() hands the ownership to the static raw pointer, which TearDownTestSuite deletes.
    server = rl::PgServer::start().release();
    if (server && server->port()) {
      ASSERT_TRUE(server->load_schema()) << server->log();
      auto w = server->writer();
      // The directory does not exist, so none of the sample's media can be found on disk.
      rl::fill_sample_project(*w, "/nonexistent", {"jpeg-1", "jpeg-2"});
    }
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(server && server->port()) << (server ? server->log() : "no server");
    set_tz("Europe/Berlin");
    // PgTarget has no field for the port, so it travels through the environment. It is set again
    // before each test because one test points it at another listener.
    setenv("PGPORT", std::to_string(server->port()).c_str(), 1);
  }
  rdb::PgTarget target() const { return {"127.0.0.1", server->user(), server->password(), server->database()}; }
  static rl::PgServer* server;
};
rl::PgServer* PostgresLibrary::server = nullptr;

TEST_F(PostgresLibrary, ProjectsFoldersAndMediaPool) {
  auto pool = rdb::PgPool::connect(target());
  ASSERT_TRUE(pool) << pool.error().display();
  auto top = rdb::list_projects(rdb::DbStr(target()), *pool, {}).value();
  ASSERT_EQ(top.size(), 2u);
  EXPECT_EQ(top[0].name, "Clients");
  EXPECT_EQ(top[0].project_type, rdb::ProjectType::Folder);
  // Clients is dated March 2024 and Demo 1700000000, in November 2023, so the newer folder comes
  // first.
  EXPECT_EQ(top[0].mod_date_time.to_rfc3339(), "2024-03-05T14:07:09+01:00");
  EXPECT_EQ(top[1].name, "Demo");
  EXPECT_EQ(top[1].timelines, 2u);
  EXPECT_EQ(top[1].frame_rate, 23.976f);
  EXPECT_EQ(top[1].mod_date_time.secs, 1700000000);
  // Only the last element's id counts; without one, the top level.
  auto inside = rdb::list_projects(rdb::DbStr(target()), *pool, {{"x", std::nullopt}, {"Clients", top[0].unique_id}}).value();
  ASSERT_EQ(inside.size(), 1u);
  EXPECT_EQ(inside[0].name, "Client");
  // For this project both values stay absent; they are not reported as 0.
  EXPECT_FALSE(inside[0].timelines);
  EXPECT_FALSE(inside[0].frame_rate);
  EXPECT_EQ(rdb::list_projects(rdb::DbStr(target()), *pool, {{"Clients", std::nullopt}})->size(), 2u);

  namespace mp = rdb::media_pool;
  auto project = *common::Uuid::parse(rl::ids::kProject);
  auto root = *common::Uuid::parse(rl::ids::kRoot);
  // With a project id the call returns that project's top folder even though a folder id is passed
  // too. Without one, the folder id selects the children, Empty and Seq.
  EXPECT_EQ(mp::postgres::list_media_pool_folders(**pool, project, root)->at(0).name, "Master");
  EXPECT_EQ(mp::postgres::list_media_pool_folders(**pool, std::nullopt, root)->size(), 2u);
  EXPECT_EQ(mp::postgres::list_media_pool_folders(**pool, std::nullopt, std::nullopt).error().display(),
            "Invalid parameters: project_id and folder_id are all empty");
  auto media = mp::postgres::list_media_in_folder(**pool, root).value();
  ASSERT_EQ(media.size(), 4u);
  EXPECT_EQ(media[0].path, "/Volumes/Media/Seq/A001_0001.dpx");
  EXPECT_EQ(media[1].name, "Interview");
  EXPECT_EQ(media[0].sm2_mp_media_id, "88888888-8888-4888-8888-000000000001");
  EXPECT_EQ(mp::postgres::list_all_media_paths(**pool, project)->size(), 4u);
  EXPECT_EQ(mp::postgres::list_project_thumbnails(**pool, project).value(), (std::vector<std::string>{"jpeg-2", "jpeg-1"}));

  // The project id goes with the pool because one database holds many projects, while a disk pool
  // is already open on a single project's file.
  rdb::ProjectDb db{rdb::ProjectDb::PostgreSql{*pool, project}};
  auto tls = rdb::timeline::list_timelines(db).value();
  ASSERT_EQ(tls.size(), 2u);
  EXPECT_EQ(tls[1].id, rl::ids::kTimeline);
  EXPECT_EQ(tls[1].frame_rate, 23.976f);
  std::string padded = "  {66666666-6666-4666-8666-666666666661}  ";
  // The cast to unsigned char is required, since toupper is undefined for negative values other
  // than EOF.
  for (auto& ch : padded) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  // Spaces, braces and capitals are cleaned away before the query, so the padded id finds the same
  // two tracks.
  auto tracks = rdb::timeline::list_audio_tracks(db, padded).value();
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[1].name, "A2");
  auto clips = rdb::timeline::list_audio_clips(db, tls[1].id).value();
  ASSERT_EQ(clips.size(), 3u);
  EXPECT_EQ(clips[2].source_channels, (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(rdb::timeline::list_audio_clips(db, "abc").error().display(), "Invalid parameters: 时间线 id 不是合法 UUID: abc");
  (*pool)->close();
  // Closing drops the idle connections as well, so nothing is left open on the server.
  EXPECT_EQ((*pool)->size(), 0u);
}

TEST_F(PostgresLibrary, FailuresKeepThePasswordOut) {
  auto wrong = target();
  // The space and the equals sign have a meaning in libpq's key=value connection strings. Put in
  // without quoting, the password would break into pieces that can turn up in the error text.
  wrong.password = "wrong pass=word";
  auto r = rdb::PgPool::connect(wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Database);
  // Searching for the first part alone also catches a password that was cut at the equals sign.
  EXPECT_EQ(r.error().display().find("wrong pass"), std::string::npos) << r.error().display();

  rl::SilentListener silent;
  auto t = target();
  // Sends the same target to a port where the connection is taken but no answer comes, so the
  // pool's own time limit has to end the attempt.
  setenv("PGPORT", std::to_string(silent.port()).c_str(), 1);
  rdb::PoolOptions opt;
  opt.acquire_timeout = std::chrono::milliseconds(300);
  auto start = std::chrono::steady_clock::now();
  auto s = rdb::PgPool::connect(t, opt);
  ASSERT_FALSE(s);
  // The limit is 300 ms; five seconds leave room for a slow machine and still catch an attempt
  // that ignores the limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(s.error().message(), "pool timed out while waiting for an open connection");
}

}  // namespace database_test
