/*
 * Calls the media library commands by name through an app harness and compares their JSON answers,
 * database rows, cached pictures and refresh events with what is expected. The base fixture
 * migrates an SQLite file, registers the commands and records the refresh events; the derived one
 * adds a fake Resolve bridge with a still to hand out. Media files are made on the spot with
 * ffmpeg, so the shell tools ffmpeg, ffprobe, webpinfo and sqlite3 have to be installed. Events
 * can arrive from background threads, so the tests read them through a locked copy and wait for a
 * count before indexing into it. Inside a test the steps build on each other: rows, pictures and
 * event counts left by one step are the starting point of the next.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>

#include <fake_bridge/fake_bridge.hpp>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/utf8.hpp"
#include "media_index/indexer.hpp"
#include "media_index/thumbnail_cache.hpp"
#include "media_index/thumbnail_ffmpeg.hpp"
#include "media_index/volume_info.hpp"
#include "tavrin/sql/recovery.hpp"
#include "tavrin/media_library/media_library.hpp"
#include "tavrin/shell/commands.hpp"
#include "test_support/app_harness.hpp"

namespace {

namespace fs = std::filesystem;
namespace ml = tavrin_app_lib::media_library;
using Json = nlohmann::ordered_json;
using media_index::volume_info::MountedVolume;
using media_index::volume_info::VolumeKind;

// The sole volume reported to the code under test, mounted at the root, so availability does not
// depend on the disks of the machine that runs the tests.
const MountedVolume kBoot{std::nullopt, "", "/", "/", VolumeKind::Internal};

// Holds one app with its own database and event log. A fatal failure in SetUp makes gtest skip the
// test body, so the tests can rely on the pool and the commands being in place.
class Library : public ::testing::Test {
protected:
  void SetUp() override {
    // The enumerator goes in before the cache is dropped: a volume list cached earlier would
    // otherwise keep answering in its place.
    media_index::volume_info::testing::set_enumerator([] { return std::vector<MountedVolume>{kBoot}; });
    media_index::volume_info::invalidate_cache();
    media_index::thumbnail_ffmpeg::inject_ffmpeg_path("/usr/bin/ffmpeg");
    // The result is checked before it is dereferenced and moved from. The pool is then shared
    // through the app state, which is where pool() finds it again.
    auto pool = tavrin_app_lib::sql::run_migrations(h.root() / "data.db");
    ASSERT_TRUE(pool);
    h.app().manage(std::make_shared<tavrin_app_lib::sql::Pool>(std::move(*pool)));
    ml::manage_media_library_state(h.app());
    ml::register_media_library_commands(h.commands());
    // The listener may be called from a background refresh while the test thread is reading, hence
    // the lock around the list.
    h.app().listen([this](std::string_view event, const std::string& payload) {
      std::lock_guard lock(m);
      // Other events are dropped, so the counts in the tests are counts of refreshes alone. The
      // payload is kept as raw JSON, a quoted path, ready to compare with q().
      if (event == "thumbnail-refreshed") events.push_back(payload);
    });
  }
  void TearDown() override {
    // Both overrides are set through free functions and not on the harness, so they would outlive
    // this fixture if they were not cleared here.
    media_index::volume_info::testing::set_enumerator(nullptr);
    media_index::thumbnail_ffmpeg::inject_ffmpeg_path(std::nullopt);
  }
  // Hands out a copy, so a caller can compare or index it without holding the lock while more
  // events come in.
  std::vector<std::string> refreshed() {
    std::lock_guard lock(m);
    return events;
  }
  // Waits (generously) for `n` events: background refreshes run on the blocking pool.
  bool wait_events(std::size_t n) {
    // The lock is taken afresh for each look, which lets the listener get in between. More than n
    // events also end the wait, so a test that needs an exact count compares it separately. Assert
    // the result before reading element n-1.
    return test_support::wait_until([&] { return refreshed().size() >= n; });
  }
  // Makes a real H.264 file of 10 frames (0.4 s at 25 per second) under media/ and returns its
  // path. ffmpeg's errors are sent to stdout so that they show in the failure message. The check
  // is an EXPECT because the ASSERT macros cannot be used in a function that returns a value.
  fs::path clip(const std::string& name, const std::string& size = "640x360") {
    fs::path p = h.root() / "media" / name;
    fs::create_directories(p.parent_path());
    auto r = test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=" + size +
                                     ":rate=25 -t 0.4 -c:v libx264 -pix_fmt yuv420p " +
                                     test_support::shell_quote(p.string()) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    return p;
  }
  // Gives the path as a quoted and escaped JSON string. It serves both to build command arguments
  // and as the expected payload of a refresh event.
  std::string q(const fs::path& p) { return common::to_json_string(p.string()); }
  // Reads the hash that names the cached pictures of this file. The result is an empty string when
  // the query gives no value, so call it after the file has been indexed.
  std::string hash_of(const fs::path& p) {
    auto r = pool().fetch_one<std::string>("SELECT file_hash FROM media_assets WHERE file_path = ?1", p.string());
    return r ? *r : std::string();
  }
  tavrin_app_lib::sql::Pool& pool() { return *h.app().state<tavrin_app_lib::sql::Pool>(); }
  // Has to be the directory the commands themselves use, because tests put pictures here directly
  // and look here for those the commands wrote.
  fs::path thumbs() { return h.root() / "cache" / "media-library" / "thumbnails"; }

  test_support::AppHarness h{"tavrin-library"};
  // Guards events, which keeps the payloads in the order they arrived.
  std::mutex m;
  std::vector<std::string> events;
};

TEST_F(Library, SavedFiltersThroughTheCommands) {
  // The name consists of an ideographic space, a plain space and a tab, so trimming ASCII blanks
  // alone would let it through.
  auto blank = h.call("media_library_create_saved_filter", R"({"name":" \u3000\t ","filter":{}})");
  ASSERT_FALSE(blank.ok);
  EXPECT_EQ(blank.json, R"({"kind":"invalidParameters","message":"筛选条件名称不能为空"})");
  EXPECT_EQ(h.call("media_library_list_saved_filters").json, "[]");

  // Besides trimming the name, saving clears the fields tied to a place or a mount: the folder
  // comes back as null and mountedOnly as false although both were given.
  auto a = h.call("media_library_create_saved_filter",
                  R"({"name":" A ","filter":{"folderPath":"/x","mountedOnly":true,"search":"s","sortDir":"asc"}})");
  ASSERT_TRUE(a.ok) << a.json;
  EXPECT_EQ(a.value.find("name")->as_string(), "A");
  EXPECT_TRUE(a.value.find("filter")->find("folderPath")->is_null());
  EXPECT_EQ(a.value.find("filter")->find("mountedOnly")->as_bool(), false);
  const auto id = a.value.find("id")->as_int();

  // A filter the reader refuses never reaches the database.
  auto refused = h.call("media_library_create_saved_filter", R"({"name":"B","filter":{"mountedOnly":null}})");
  EXPECT_FALSE(refused.ok);
  // The doubled backslash leaves the escape for the JSON reader, which turns it into a no-break
  // space. Renaming applies the same blank check as creating.
  auto rename_blank = h.call("media_library_rename_saved_filter", "{\"id\":" + std::to_string(id) + ",\"name\":\"\\u00a0\"}");
  EXPECT_EQ(rename_blank.json, R"({"kind":"invalidParameters","message":"筛选条件名称不能为空"})");
  EXPECT_TRUE(h.call("media_library_rename_saved_filter", "{\"id\":" + std::to_string(id) + ",\"name\":\" C\"}").ok);
  auto list = h.call("media_library_list_saved_filters");
  ASSERT_TRUE(list.ok);
  EXPECT_EQ(list.value.as_array().at(0).find("name")->as_string(), "C");

  auto missing = h.call("media_library_update_saved_filter", R"({"id":4242,"filter":{}})");
  EXPECT_EQ(missing.json, R"({"kind":"mediaIndex","message":"saved_filter #4242 不存在"})");
  // Deleting an id that does not exist succeeds, whereas updating one is an error.
  EXPECT_EQ(h.call("media_library_delete_saved_filter", R"({"id":4242})").json, "null");

  // A row another program damaged is left out of the list; the others answer.
  auto other = h.call("media_library_create_saved_filter", R"({"name":"D","filter":{}})");
  ASSERT_TRUE(other.ok) << other.json;
  // Written straight to the table, since the commands refuse such a filter. The row is the one now
  // named C. The list of exactly one entry below also shows that the refused B was not stored.
  ASSERT_TRUE(pool().execute("UPDATE saved_filters SET filter_json = 'garbage' WHERE id = ?1", id));
  auto damaged = h.call("media_library_list_saved_filters");
  ASSERT_TRUE(damaged.ok) << damaged.json;
  ASSERT_EQ(damaged.value.as_array().size(), 1u) << damaged.json;
  EXPECT_EQ(damaged.value.as_array().at(0).find("name")->as_string(), "D");
}

TEST_F(Library, QueriesOverASeededLibrary) {
  EXPECT_EQ(h.call("media_library_current_parser_version").json, "\"" + std::string(media_index::indexer::PARSER_VERSION) + "\"");
  // Fills the same database file from outside the app, with the placeholder ROWS in the seed
  // script replaced by 2000. The numbers expected below follow from that count.
  auto seeded = test_support::run_shell("sed 's/ROWS/2000/' " + test_support::shell_quote(ML_TEST_SEED_SQL) + " | sqlite3 " +
                                        test_support::shell_quote((h.root() / "data.db").string()));
  ASSERT_EQ(seeded.status, 0);
  auto page = h.call("media_library_query_assets", R"({"filter":{"videoCodec":["H.264 High"],"pageSize":20}})");
  ASSERT_TRUE(page.ok) << page.json;
  EXPECT_EQ(page.value.find("assets")->as_array().size(), 20u);
  // The total counts all matches, 400 of the 2000 rows, and not the 20 on this page.
  EXPECT_EQ(page.value.find("total")->as_int(), 400);
  auto facets = h.call("media_library_get_facets", R"({"filter":{"videoCodec":["H.264 High"]}})");
  ASSERT_TRUE(facets.ok);
  // The filter names one codec, yet four come back: a facet goes on listing the alternatives to
  // what is already chosen in it.
  EXPECT_EQ(facets.value.find("videoCodecs")->as_array().size(), 4u);
  auto big = h.call("media_library_query_asset_views", R"({"filter":{"pageSize":1000,"mountedOnly":true}})");
  ASSERT_TRUE(big.ok);
  // The page size is capped at 500. Of the 2000 rows 285 are offline (2000 / 7 in whole numbers),
  // which leaves 1715 to show, so it is the cap and not a lack of rows that ends the page.
  EXPECT_EQ(big.value.find("views")->as_array().size(), 500u);
  EXPECT_EQ(big.value.find("hiddenOffline")->as_int(), 2000 / 7);
  EXPECT_TRUE(h.call("media_library_get_statistics", R"({"folderPath":""})").ok);
  EXPECT_TRUE(h.call("media_library_get_filter_options", "{}").ok);
  EXPECT_EQ(h.call("media_library_get_asset", R"({"path":"/nowhere.mov"})").json, "null");
  auto one = h.call("media_library_get_asset", R"({"path":"/footage/day1/c000001.mov"})");
  EXPECT_EQ(one.value.find("fileName")->as_string(), "c000001.mov");
  // Refused by the dispatcher before any work: a page that is no integer, a missing filter.
  EXPECT_FALSE(h.call("media_library_query_assets", R"({"filter":{"page":"2"}})").ok);
  EXPECT_FALSE(h.call("media_library_query_assets", "{}").ok);
  // An empty probe list reads nothing; an unknown path is not indexed.
  EXPECT_EQ(h.call("media_library_probe_paths", R"({"paths":[]})").json, "[]");
  // An unknown path still gets an entry, with nulls and false flags, so the caller can match
  // answers to questions. The comparison is on the raw text and therefore also fixes the order of
  // the keys.
  auto probe = h.call("media_library_probe_paths", R"({"paths":["/nowhere.mov"],"fields":[]})");
  EXPECT_EQ(probe.json, R"([{"path":"/nowhere.mov","thumbKind":null,"thumbPath":null,"thumbMtime":null,)"
                        R"("fileChanged":false,"parserOutdated":false,"indexed":false,"asset":null,"availability":null}])");
}

TEST_F(Library, ThumbnailProbe) {
  // A missing file: null, no event.
  EXPECT_EQ(h.call("thumbnail_probe", R"({"filePath":"/nowhere/x.mp4"})").json, "null");
  // Never indexed: indexed on the way, the event, and the automatic picture.
  const fs::path a = clip("a.mp4");
  auto first = h.call("thumbnail_probe", "{\"filePath\":" + q(a) + "}");
  ASSERT_TRUE(first.ok) << first.json;
  ASSERT_TRUE(first.value.is_object()) << first.json;
  const std::string auto_path = first.value.find("path")->as_string();
  EXPECT_TRUE(auto_path.find("media-library/thumbnails") != std::string::npos);
  // webpinfo exits with 0 when it can parse the file, so this checks the content and not just that
  // a path was returned.
  EXPECT_EQ(test_support::run_shell("webpinfo -quiet " + test_support::shell_quote(auto_path)).status, 0);
  // Compared without waiting: for a file not yet indexed, the event has to be out before the
  // command answers.
  EXPECT_EQ(refreshed(), std::vector<std::string>{q(a)});
  // A user frame beside it is answered first.
  const std::string hash = hash_of(a);
  // The automatic picture's own bytes are reused as the user frame, which makes it a valid WebP.
  // The span below points into this variable, so it has to stay alive during the write.
  const auto webp = test_support::read_file(auto_path);
  ASSERT_TRUE(media_index::thumbnail_cache::write_thumbnail(
      thumbs(), hash, media_index::thumbnail_cache::ThumbKind::UserFrame,
      std::span(reinterpret_cast<const std::uint8_t*>(webp.data()), webp.size())));
  auto user = h.call("thumbnail_probe", "{\"filePath\":" + q(a) + "}");
  EXPECT_TRUE(user.value.find("path")->as_string().ends_with(".f.webp")) << user.json;
  // The row was current, so answering from the cache sent no further event.
  EXPECT_EQ(refreshed().size(), 1u);
  // Stale with its old picture cached: the old picture at once, then a refresh and its event.
  test_support::run_shell("touch -d '2001-01-01' " + test_support::shell_quote(a.string()));
  auto stale = h.call("thumbnail_probe", "{\"filePath\":" + q(a) + "}");
  EXPECT_TRUE(stale.value.find("path")->as_string().ends_with(".f.webp")) << stale.json;
  // The refresh runs after the answer, so element 1 may be read only once this wait has succeeded.
  ASSERT_TRUE(wait_events(2));
  EXPECT_EQ(refreshed()[1], q(a));
  // Remove the user frame: the automatic picture again; for a path not in the library, NotFound.
  EXPECT_EQ(h.call("media_library_remove_user_frame", "{\"filePath\":" + q(a) + "}").json, "null");
  EXPECT_FALSE(fs::exists(media_index::thumbnail_cache::thumbnail_path(thumbs(), hash, media_index::thumbnail_cache::ThumbKind::UserFrame)));
  // A frame of an image sequence: the sequence is indexed under its first frame, and the frame's own
  // path has no row, so the answer is null.
  fs::create_directories(h.root() / "seq");
  // Writes shot_0001.dpx to shot_0003.dpx. The probe below asks for the middle frame, and the
  // count then looks for the row under the first.
  auto made = test_support::run_shell("ffmpeg -nostdin -v error -f lavfi -i testsrc=size=64x36:rate=24 -frames:v 3 -start_number 1 " +
                                      test_support::shell_quote((h.root() / "seq" / "shot_%04d.dpx").string()) + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  EXPECT_EQ(h.call("thumbnail_probe", "{\"filePath\":" + q(h.root() / "seq" / "shot_0002.dpx") + "}").json, "null");
  EXPECT_EQ(pool().fetch_one<std::int64_t>("SELECT COUNT(*) FROM media_assets WHERE file_path = ?1",
                                           (h.root() / "seq" / "shot_0001.dpx").string()).value(), 1);
  auto gone = h.call("media_library_remove_user_frame", R"({"filePath":"/nowhere/x.mp4"})");
  EXPECT_EQ(gone.json, R"({"kind":"notFound","message":"素材不在库中: /nowhere/x.mp4"})");
}

TEST_F(Library, SingleFileIndexing) {
  const fs::path b = clip("b.mp4");
  // The answer tells whether a row was added: true the first time, false once it exists. The
  // single event after both calls shows that the second one announced nothing.
  EXPECT_EQ(h.call("media_library_index_if_absent", "{\"filePath\":" + q(b) + "}").json, "true");
  EXPECT_EQ(h.call("media_library_index_if_absent", "{\"filePath\":" + q(b) + "}").json, "false");
  EXPECT_EQ(refreshed().size(), 1u);
  // Current: metadata only, nothing written, no event.
  auto meta = h.call("media_library_parse_and_sync", "{\"filePath\":" + q(b) + "}");
  ASSERT_TRUE(meta.ok) << meta.json;
  EXPECT_EQ(refreshed().size(), 1u);
  // Another parser version: rewritten with the event.
  ASSERT_TRUE(pool().execute("UPDATE media_assets SET parser_version = '0.6.0'"));
  ASSERT_TRUE(h.call("media_library_parse_and_sync", "{\"filePath\":" + q(b) + "}").ok);
  EXPECT_EQ(refreshed().size(), 2u);
  EXPECT_EQ(pool().fetch_one<std::string>("SELECT parser_version FROM media_assets").value(), media_index::indexer::PARSER_VERSION);
  EXPECT_EQ(h.call("media_library_reindex_file", "{\"filePath\":" + q(b) + "}").json, "true");
  // A probe of a file changed since it was indexed answers at once and refreshes it in the background.
  test_support::run_shell("touch -d '2001-01-01' " + test_support::shell_quote(b.string()));
  auto probe = h.call("media_library_probe_paths", "{\"paths\":[" + q(b) + "]}");
  ASSERT_TRUE(probe.ok) << probe.json;
  EXPECT_TRUE(probe.value.as_array().at(0).find("fileChanged")->as_bool());
  ASSERT_TRUE(wait_events(3));
  EXPECT_EQ(refreshed()[2], q(b));
  // A file that is not on disk is an error here, while thumbnail_probe answers null for one.
  auto gone = h.call("media_library_reindex_file", R"({"filePath":"/nowhere/x.mp4"})");
  EXPECT_EQ(gone.json, R"({"kind":"mediaIndex","message":"文件不在盘上: /nowhere/x.mp4"})");
}

// A file named in Latin-1, given by its text: the refresh event names it by that text, as its row does.
TEST_F(Library, TheRefreshEventNamesAFileByTheTextOfItsRow) {
  // The byte E9 followed by a dot is not valid UTF-8, so the native name cannot be put into JSON
  // as it stands. The dot also ends the hex escape, which would otherwise swallow further hex
  // digits.
  const fs::path latin1 = h.root() / "media" / std::string("caf\xe9.mp4");
  // clip() creates the media folder and the file under a plain name; the rename then stays inside
  // that folder.
  fs::rename(clip("b.mp4"), latin1);
  const std::string text = common::path_text(latin1.native());
  // Answering true means the command found the file on disk from its text form alone.
  EXPECT_EQ(h.call("media_library_index_if_absent", "{\"filePath\":" + common::to_json_string(text) + "}").json, "true");
  ASSERT_EQ(refreshed().size(), 1u);
  EXPECT_EQ(refreshed()[0], common::to_json_string(text));
  EXPECT_EQ(pool().fetch_one<std::string>("SELECT file_path FROM media_assets").value_or(""), text);
}

TEST(CoverHelpers, ParseResolutionAndHashShape) {
  EXPECT_NEAR(*ml::cover::parse_resolution("1920x1080"), 1920.0 / 1080.0, 1e-12);
  // Blanks around the numbers and a capital X are accepted.
  EXPECT_NEAR(*ml::cover::parse_resolution(" 1920 X 1080 "), 1920.0 / 1080.0, 1e-12);
  // In turn: a zero side, a missing height, no numbers, nothing at all, no separator, and a third
  // part. Each must give an empty result and not a ratio.
  for (const char* bad : {"0x1080", "1920x", "axb", "", "1920", "1920x1080x3"})
    EXPECT_FALSE(ml::cover::parse_resolution(bad)) << bad;
  // A hash is 64 hex digits in either case, here 60 + 4. The refused ones are one short, one too
  // long, and of the right length with a letter that is not hex.
  EXPECT_TRUE(ml::cover::ensure_hash_shape(std::string(60, 'a') + "09FF"));
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
    auto r = ml::cover::ensure_hash_shape(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), "invalidParameters");
    EXPECT_TRUE(r.error().message().ends_with(bad));
  }
}

TEST_F(Library, CoverWithoutBridge) {
  ::setenv("TAVRIN_BRIDGE_SOCKET", (h.root() / "no.sock").c_str(), 1);
  // Nothing was created at that socket path, so connecting fails and the user gets a readable
  // message. A mismatch is not fatal here, so the variable is still unset afterwards and does not
  // leak into later tests.
  EXPECT_EQ(h.call("media_library_set_cover_from_playhead").json,
            R"({"kind":"resolve","message":"DaVinci Resolve Bridge 未连接，请确保 DaVinci Resolve 正在运行"})");
  ::unsetenv("TAVRIN_BRIDGE_SOCKET");
}

// Adds what setting a cover needs: a fake bridge showing the edit page, and a still for it to
// supply. The base SetUp has to run first, and a test calls place() to have something under the
// playhead.
class Covers : public Library {
protected:
  void SetUp() override {
    Library::SetUp();
    // A 4:3 still, as Resolve would write it.
    still = h.root() / "still.jpg";
    // At 640x480 its shape differs from the 16:9 clips, so cropping can be seen in the result.
    auto r = test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x480 -frames:v 1 " +
                                     test_support::shell_quote(still.string()) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
    bridge.set("frameStill", still.string());
    bridge.control({{"cmd", "set"}, {"key", "page"}, {"value", "edit"}});
  }
  // Puts one item on video track 1 and moves the playhead 10 frames into it: 01:02:30 is 3750
  // seconds, times 24 is 90000, the item's start. Null props stand for an item with no media file
  // behind it, such as a title.
  void place(const Json& props) {
    bridge.control({{"cmd", "placeItem"}, {"type", "video"}, {"track", 1}, {"start", 90000}, {"end", 91000},
                    {"name", "x"}, {"props", props}});
    bridge.control({{"cmd", "timecode"}, {"value", "01:02:30:10"}});  // frame 90010 at 24
  }
  // A folder that does not exist counts as empty, since what matters is that no still is left
  // behind.
  bool tmp_empty() {
    fs::path tmp = h.root() / "cache" / "media-library" / "tmp";
    return !fs::exists(tmp) || fs::is_empty(tmp);
  }
  // ffprobe prints a line such as 640,360. If that cannot be read, both numbers stay 0 and the
  // caller's ratio check fails.
  std::pair<int, int> size_of(const std::string& path) {
    auto r = test_support::run_shell("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " +
                                     test_support::shell_quote(path));
    int w = 0, hgt = 0;
    std::sscanf(r.out.c_str(), "%d,%d", &w, &hgt);
    return {w, hgt};
  }
  fake_bridge::FakeBridge bridge;
  fs::path still;
};

TEST_F(Covers, PageGapAndTitle) {
  bridge.control({{"cmd", "set"}, {"key", "page"}, {"value", "media"}});
  EXPECT_EQ(h.call("media_library_set_cover_from_playhead").json,
            R"({"kind":"resolve","message":"当前页面读不到播放头位置，请切换到剪辑页或调色页后重试"})");
  bridge.control({{"cmd", "set"}, {"key", "page"}, {"value", "color"}});
  // No item has been placed yet, so the page can now be read but the playhead finds nothing.
  bridge.control({{"cmd", "timecode"}, {"value", "03:00:00:00"}});
  EXPECT_EQ(h.call("media_library_set_cover_from_playhead").json,
            R"({"kind":"resolve","message":"播放头下没有片段"})");
  place(nullptr);
  auto title = h.call("media_library_set_cover_from_playhead");
  EXPECT_FALSE(title.ok);
  EXPECT_EQ(title.value.find("kind")->as_string(), "resolve");
  // None of the three refusals may announce a refresh.
  EXPECT_TRUE(refreshed().empty());
}

TEST_F(Covers, NewFileCroppedStillAndCleanUp) {
  const fs::path c = clip("c.mp4", "384x216");
  // The Resolution property is larger than the 384x216 file, but both are 16:9, so the crop has a
  // single expected shape.
  place({{"File Path", c.string()}, {"Resolution", "3840x2160"}});
  auto r = h.call("media_library_set_cover_from_playhead");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "{\"filePath\":" + q(c) + ",\"fileName\":\"c.mp4\",\"newlyIndexed\":true}");
  EXPECT_TRUE(tmp_empty());
  // The user frame, cropped to 16:9, is what the library shows ahead of the automatic picture.
  auto probe = h.call("media_library_probe_paths", "{\"paths\":[" + q(c) + "],\"fields\":[]}");
  auto p = probe.value.as_array().at(0);
  EXPECT_EQ(p.find("thumbKind")->as_string(), "userFrame");
  auto [w, hgt] = size_of(p.find("thumbPath")->as_string());
  // Cropping 640x480 to 16:9 keeps 640x360. Just the ratio is compared, with some slack for
  // rounding to whole pixels.
  EXPECT_NEAR(static_cast<double>(w) / hgt, 16.0 / 9.0, 0.02) << w << "x" << hgt;
  EXPECT_TRUE(fs::exists(media_index::thumbnail_cache::thumbnail_path(thumbs(), hash_of(c),
                                                                      media_index::thumbnail_cache::ThumbKind::Auto)));
  // Looks at the last event because the number sent while indexing and setting the cover is not
  // fixed here. For the same reason the failure case below compares against a count taken just
  // before it.
  EXPECT_EQ(refreshed().back(), q(c));
  // Again: already in the library.
  auto again = h.call("media_library_set_cover_from_playhead");
  EXPECT_EQ(again.value.find("newlyIndexed")->as_bool(), false);

  // A still that does not decode: the message, no event, the still removed, the old cover kept.
  const auto events_before = refreshed().size();
  // The bridge was given this path in SetUp, so replacing the content is enough to make the next
  // still undecodable.
  test_support::write_file(still, "not a picture");
  auto bad = h.call("media_library_set_cover_from_playhead");
  EXPECT_EQ(bad.json, R"({"kind":"other","message":"静帧转封面失败（图像无法解码）"})");
  EXPECT_TRUE(tmp_empty());
  EXPECT_EQ(refreshed().size(), events_before);
  EXPECT_TRUE(fs::exists(media_index::thumbnail_cache::thumbnail_path(thumbs(), hash_of(c),
                                                                      media_index::thumbnail_cache::ThumbKind::UserFrame)));
}

TEST_F(Covers, ImportIntoNamedFolders) {
  const fs::path d = clip("d.mp4");
  // The entries are nested folder levels. The blanks around 2026 are trimmed and the empty level
  // is skipped, so the clip should end up in 2026/拍摄A.
  auto r = h.call("media_library_import_to_resolve",
                  "{\"filePaths\":[" + q(d) + "],\"folderPath\":[\"  2026 \",\"\",\"拍摄A\"]}");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, "1");
  auto pool_tree = bridge.control({{"cmd", "mediaPool"}});
  // Searched by name, so other folders at the top level do not matter. The pointer refers into
  // pool_tree, which has to outlive it.
  const Json* f2026 = nullptr;
  for (const auto& f : pool_tree["children"])
    if (f["name"] == "2026") f2026 = &f;
  ASSERT_NE(f2026, nullptr) << pool_tree.dump();
  // One child carrying the second name shows that the empty entry made no folder in between.
  ASSERT_EQ((*f2026)["children"].size(), 1u);
  EXPECT_EQ((*f2026)["children"][0]["name"], "拍摄A");
  EXPECT_EQ((*f2026)["children"][0]["clips"].size(), 1u);
}

}  // namespace
