// The thumbnail batches against the stand-in Resolve and a real library database: covers from
// Resolve in rounds, the local batch of missing thumbnails, their shared gate and cancel, and the
// care of the thumbnail cache.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fake_bridge/fake_bridge.hpp>

#include "media_index/thumbnail_cache.hpp"
#include "media_index/thumbnail_ffmpeg.hpp"
#include "media_index/volume_info.hpp"
#include "resolve_client/rpc/handle.hpp"
#include "tavrin/sql/recovery.hpp"
#include "tavrin/media_library/cover_batch.hpp"
#include "tavrin/media_library/media_library.hpp"
#include "tavrin/shell/commands.hpp"
#include "test_support/app_harness.hpp"
#include "test_support/support.hpp"

namespace thumbnail_batches_test {

namespace {

namespace fs = std::filesystem;
namespace ml = tavrin_app_lib::media_library;
using Json = nlohmann::ordered_json;
using media_index::thumbnail_cache::ThumbKind;
using media_index::volume_info::MountedVolume;
using media_index::volume_info::VolumeKind;

const MountedVolume kBoot{std::nullopt, "", "/", "/", VolumeKind::Internal};
const MountedVolume kCard{std::nullopt, "CARD-1", "CARD", "/media/card", VolumeKind::Removable};
constexpr const char* kPrefix = "_Tavrin_CoverBatch_";

std::string hex_hash(int i) {
  char b[65];
  std::snprintf(b, sizeof b, "%064x", i);
  return b;
}

class Batches : public ::testing::Test {
protected:
  void SetUp() override {
    mount({kBoot});
    media_index::thumbnail_ffmpeg::inject_ffmpeg_path("/usr/bin/ffmpeg");
    auto pool = tavrin_app_lib::sql::run_migrations(h.root() / "data.db");
    ASSERT_TRUE(pool);
    h.app().manage(std::make_shared<tavrin_app_lib::sql::Pool>(std::move(*pool)));
    ml::manage_media_library_state(h.app());
    ml::register_media_library_commands(h.commands());
    h.on_channel = [this](const std::string& message) {
      std::lock_guard lock(m);
      items.push_back(Json::parse(message));
      cv.notify_all();
    };
  }
  void TearDown() override {
    resolve_client::rpc::handle::wait_for_pending_releases();  // while the stand-in still listens
    media_index::volume_info::testing::set_enumerator(nullptr);
    media_index::thumbnail_ffmpeg::inject_ffmpeg_path(std::nullopt);
  }
  static void mount(std::vector<MountedVolume> volumes) {
    media_index::volume_info::testing::set_enumerator([volumes] { return volumes; });
    media_index::volume_info::invalidate_cache();
  }
  tavrin_app_lib::sql::Pool& pool() { return *h.app().state<tavrin_app_lib::sql::Pool>(); }
  ml::MediaLibraryState& state() { return *h.app().state<ml::MediaLibraryState>(); }
  fs::path thumbs() { return h.root() / "cache" / "media-library" / "thumbnails"; }

  // Rows of fixed storage c0001.mov… under /footage, with the hashes 1… in hexadecimal; their files
  // exist only in the stand-in Resolve.
  void seed(int from, int to) {
    auto r = pool().execute(
        "WITH RECURSIVE n(i) AS (SELECT ?1 UNION ALL SELECT i + 1 FROM n WHERE i < ?2) "
        "INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, file_mtime, volume_key, "
        "parser_version, indexed_at) SELECT printf('%064x', i), printf('/footage/c%04d.mov', i), printf('c%04d.mov', i), "
        "'mov', 1000, 1700000000, '', '0.7.1', 1700000000 FROM n",
        from, to);
    ASSERT_TRUE(r);
  }
  void row(const std::string& hash, const std::string& path, const std::string& key = "") {
    auto name = fs::path(path).filename().string();
    ASSERT_TRUE(pool().execute("INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, "
                               "file_mtime, volume_key, parser_version, indexed_at) "
                               "VALUES (?1, ?2, ?3, 'mov', 1, 1, ?4, '0.7.1', 1)",
                               hash, path, name, key));
  }

  static bool terminal(const Json& item) {
    const auto& e = item["event"];
    return e == "completed" || e == "failed" || e == "cancelled";
  }
  // Starts a batch and waits for its last item and for its gate to open.
  std::vector<Json> run(const std::string& command, const std::string& args = R"({"onProgress":true})") {
    {
      std::lock_guard lock(m);
      items.clear();
    }
    auto a = h.call(command, args);
    EXPECT_TRUE(a.ok) << a.json;
    if (!a.ok) return {};
    EXPECT_EQ(a.json, "null");
    return finish();
  }
  std::vector<Json> finish() {
    std::unique_lock lock(m);
    EXPECT_TRUE(cv.wait_for(lock, test_support::time_limit(), [&] { return !items.empty() && terminal(items.back()); }));
    lock.unlock();
    test_support::wait_until([&] { return !state().cover_batch_running->load(); }, std::chrono::milliseconds(5));
    EXPECT_FALSE(state().cover_batch_running->load());
    EXPECT_FALSE(state().cover_batch_cancel->load());
    lock.lock();
    return items;
  }
  std::size_t covers(ThumbKind kind) {
    std::size_t n = 0;
    if (!fs::exists(thumbs())) return 0;
    const std::string suffix = std::string(media_index::thumbnail_cache::suffix(kind)) + ".webp";
    for (const auto& e : fs::recursive_directory_iterator(thumbs())) {
      const std::string name = e.path().filename().string();
      if (e.is_regular_file() && name.ends_with(suffix) && name.size() == 64 + suffix.size()) ++n;
    }
    return n;
  }
  bool tmp_empty() {
    fs::path tmp = h.root() / "cache" / "media-library" / "tmp";
    return !fs::exists(tmp) || fs::is_empty(tmp);
  }
  // What the batch left in Resolve's project: a dump of its media pool and the timelines.
  std::string resolve_leftovers() {
    return bridge.control({{"cmd", "mediaPool"}}).dump() + bridge.control({{"cmd", "timelines"}}).dump();
  }

  test_support::AppHarness h{"tavrin-batches"};
  fake_bridge::FakeBridge bridge;
  std::mutex m;
  std::condition_variable cv;
  std::vector<Json> items;
};

TEST(CoverBatchParts, RoundsAndTally) {
  using namespace ml::cover_batch;
  for (auto [total, rounds] : std::vector<std::pair<std::size_t, std::uint32_t>>{{0, 0}, {1, 1}, {200, 1}, {201, 2}, {400, 2}, {401, 3}})
    EXPECT_EQ(rounds_for(total), rounds) << total;
  EXPECT_EQ(path_key("/A/b.MOV"), "/A/b.MOV");  // no folding: only byte-equal paths match
  Tally t;
  t.skip_round(200, "first");
  t.skip_round(3, "second");
  EXPECT_EQ(t.processed, 203u);
  EXPECT_EQ(t.failed, 203u);
  EXPECT_EQ(t.first_error, "first");
}

TEST_F(Batches, RoundsShareOneStampAndLeaveResolveAsTheyFoundIt) {
  seed(1, 201);
  EXPECT_EQ(h.call("media_library_count_assets_without_thumbnail").json, R"({"total":201,"rounds":2})");
  bridge.control({{"cmd", "addTimeline"}, {"name", "Edit B"}, {"current", true}});

  auto got = run("media_library_extract_covers_from_resolve");
  ASSERT_EQ(got.size(), 203u);
  EXPECT_EQ(got.front().dump(), R"({"event":"started","data":{"total":201,"rounds":2}})");
  for (int i = 1; i <= 201; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "c%04d.mov", i);
    ASSERT_EQ(got[i].dump(), Json({{"event", "extracting"}, {"data", {{"current", i}, {"total", 201}, {"fileName", name}}}}).dump());
  }
  EXPECT_EQ(got.back().dump(), R"({"event":"completed","data":{"extracted":201,"failed":0,"firstError":null}})");

  // Both rounds' bins and timelines carry the batch's one stamp; the timelines end in _1 and _2.
  auto timelines = bridge.requests("CreateEmptyTimeline");
  auto bins = bridge.requests("AddSubFolder");
  ASSERT_EQ(timelines.size(), 2u);
  ASSERT_EQ(bins.size(), 2u);
  const std::string bin = bins[0][2].get<std::string>();
  EXPECT_TRUE(bin.starts_with(kPrefix)) << bin;
  EXPECT_GT(bin.size(), std::string_view(kPrefix).size());
  EXPECT_EQ(bins[1][2], bin);
  EXPECT_EQ(timelines[0][1], bin + "_1");
  EXPECT_EQ(timelines[1][1], bin + "_2");

  // Nothing of the batch is left in Resolve, and the user's timeline is current again.
  EXPECT_EQ(resolve_leftovers().find("_Tavrin_CoverBatch"), std::string::npos) << resolve_leftovers();
  EXPECT_EQ(bridge.control({{"cmd", "timelines"}})["current"], "Edit B");
  EXPECT_TRUE(bridge.control({{"cmd", "mediaPool"}})["clips"].empty());
  // One first-frame cover per asset; no still left behind; nothing is missing any more.
  EXPECT_EQ(covers(ThumbKind::ResolveFirstFrame), 201u);
  EXPECT_TRUE(tmp_empty());
  EXPECT_EQ(h.call("media_library_count_assets_without_thumbnail").json, R"({"total":0,"rounds":0})");
}

TEST_F(Batches, SwitchedTimelineEndsTheBatchNamingBoth) {
  seed(1, 5);
  bridge.control({{"cmd", "addTimeline"}, {"name", "Edit B"}, {"current", true}});
  bridge.control({{"cmd", "switchTimeline"}, {"afterStills", 2}, {"to", "Timeline 1"}});
  auto got = run("media_library_extract_covers_from_resolve");
  ASSERT_FALSE(got.empty());
  const Json& last = got.back();
  ASSERT_EQ(last["event"], "failed") << last.dump();
  const std::string round = bridge.requests("CreateEmptyTimeline")[0][1].get<std::string>();
  EXPECT_EQ(last["data"]["error"],
            "Resolve错误: 达芬奇的当前时间线已被切换成「Timeline 1」（本轮用的是「" + round +
                "」）。继续抽帧会把别处的画面写成素材封面，已中止。请勿在批量提取期间切换时间线。");
  EXPECT_EQ(last["data"]["extracted"], 2);
  // The covers taken before the switch stay; no still of the other timeline was taken.
  EXPECT_EQ(covers(ThumbKind::ResolveFirstFrame), 2u);
  EXPECT_EQ(bridge.control({{"cmd", "exportedStills"}}), 2);
  EXPECT_EQ(resolve_leftovers().find("_Tavrin_CoverBatch"), std::string::npos) << resolve_leftovers();
  EXPECT_EQ(bridge.control({{"cmd", "timelines"}})["current"], "Edit B");
}

TEST_F(Batches, RoundWithNothingImportedCountsAsFailedAndTheBatchGoesOn) {
  seed(1, 201);
  bridge.script("ImportMedia", Json::array());  // the first round's import gives nothing back
  auto got = run("media_library_extract_covers_from_resolve");
  ASSERT_EQ(got.size(), 3u);
  // The skipped round reports no item of its own; the next round counts on from it.
  EXPECT_EQ(got[1].dump(), R"({"event":"extracting","data":{"current":201,"total":201,"fileName":"c0201.mov"}})");
  EXPECT_EQ(got[2]["data"].dump(),
            Json({{"extracted", 1}, {"failed", 200},
                  {"firstError", "本批 200 条素材，达芬奇一条都没有导入（可能都已在媒体池中，或格式不受支持）。"}})
                .dump());
  EXPECT_EQ(bridge.requests("CreateEmptyTimeline").size(), 1u);
  EXPECT_EQ(resolve_leftovers().find("_Tavrin_CoverBatch"), std::string::npos) << resolve_leftovers();
}

// Two rows of one file (on the card and by its absolute path), and clips that come with their sound:
// the audio items claim nothing, the second asset of the path ends unclaimed, whether Resolve imports
// the path once or twice.
TEST_F(Batches, AudioItemsAndDuplicatePaths) {
  mount({kBoot, kCard});
  for (bool unique : {false, true}) {
    SCOPED_TRACE(unique);
    ASSERT_TRUE(pool().execute("DELETE FROM media_assets"));
    fs::remove_all(thumbs());
    row(hex_hash(1), "/media/card/a.mov");
    row(hex_hash(2), "a.mov", "CARD-1");
    row(hex_hash(3), "/media/card/b.mov");
    bridge.set("importUnique", unique);
    bridge.set("appendWithAudio", true);
    const int looked_up_before = bridge.count("GetMediaPoolItem");
    auto got = run("media_library_extract_covers_from_resolve");
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got.back()["data"].dump(),
              Json({{"extracted", 2},
                    {"failed", 1},
                    {"firstError",
                     "达芬奇没有给回这条素材对应的片段（常见原因：它已在媒体池中、格式不受支持，或被识别成了图像序列/"
                     "合并片段的一部分）: /media/card/a.mov"}})
                  .dump());
    // Only video items go on to their media-pool item.
    EXPECT_EQ(bridge.count("GetMediaPoolItem") - looked_up_before, unique ? 2 : 3);
    EXPECT_TRUE(fs::exists(media_index::thumbnail_cache::thumbnail_path(thumbs(), hex_hash(1), ThumbKind::ResolveFirstFrame)));
    EXPECT_FALSE(fs::exists(media_index::thumbnail_cache::thumbnail_path(thumbs(), hex_hash(2), ThumbKind::ResolveFirstFrame)));
  }
}

// A refused second start leaves the running batch's cancel in place; a dead Bridge touches no flag.
TEST_F(Batches, RefusedStartKeepsTheCancelOfTheRunningBatch) {
  seed(1, 3);
  bridge.fault("hang", true);  // the batch waits on its first Resolve call
  {
    std::lock_guard lock(m);
    items.clear();
  }
  ASSERT_EQ(h.call("media_library_extract_covers_from_resolve", R"({"onProgress":true})").json, "null");
  EXPECT_EQ(h.call("media_library_cancel_cover_batch").json, "null");
  const std::string busy = R"({"kind":"other","message":"批量提取已在进行中"})";
  EXPECT_EQ(h.call("media_library_extract_covers_from_resolve", R"({"onProgress":true})").json, busy);
  EXPECT_EQ(h.call("media_library_extract_missing_thumbnails", R"({"onProgress":true})").json, busy);
  EXPECT_TRUE(state().cover_batch_cancel->load());
  bridge.fault("hang", false);
  auto got = finish();
  EXPECT_EQ(got.back().dump(), R"({"event":"cancelled","data":{"extracted":0,"failed":0}})");
  EXPECT_EQ(resolve_leftovers().find("_Tavrin_CoverBatch"), std::string::npos);

  state().cover_batch_cancel->store(true);
  ::setenv("TAVRIN_BRIDGE_SOCKET", (h.root() / "no.sock").c_str(), 1);
  EXPECT_EQ(h.call("media_library_extract_covers_from_resolve", R"({"onProgress":true})").json,
            R"({"kind":"resolve","message":"DaVinci Resolve Bridge 未连接，请确保 DaVinci Resolve 正在运行"})");
  ::setenv("TAVRIN_BRIDGE_SOCKET", bridge.socket_path().c_str(), 1);
  EXPECT_TRUE(state().cover_batch_cancel->load());
  EXPECT_FALSE(state().cover_batch_running->load());
  // A start that is accepted clears what was asked of the batch before it.
  auto next = run("media_library_extract_covers_from_resolve");
  EXPECT_EQ(next.back()["event"], "completed");
}

TEST_F(Batches, EmptyBatchAndClosedProject) {
  auto got = run("media_library_extract_covers_from_resolve");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].dump(), R"({"event":"started","data":{"total":0,"rounds":0}})");
  EXPECT_EQ(got[1].dump(), R"({"event":"completed","data":{"extracted":0,"failed":0,"firstError":null}})");
  bridge.close_project();
  got = run("media_library_extract_covers_from_resolve");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["event"], "failed");
  EXPECT_TRUE(got[1]["data"]["error"].get<std::string>().starts_with("Resolve错误: 无法获取当前项目: ")) << got[1].dump();
  EXPECT_EQ(got[1]["data"]["extracted"], 0);
  // A project given without any Resolve library open: the project library's error, and the gate open.
  auto refused = h.call("media_library_extract_covers_from_resolve", R"({"project":{"name":"P"},"onProgress":true})");
  EXPECT_FALSE(refused.ok);
  EXPECT_FALSE(state().cover_batch_running->load());
}

TEST_F(Batches, MissingThumbnailsFromTheLocalChain) {
  // Nothing missing: one round announced, nothing done.
  EXPECT_EQ(h.call("media_library_count_assets_without_thumbnail").json, R"({"total":0,"rounds":0})");
  auto none = run("media_library_extract_missing_thumbnails");
  ASSERT_EQ(none.size(), 2u);
  EXPECT_EQ(none[0].dump(), R"({"event":"started","data":{"total":0,"rounds":1}})");
  EXPECT_EQ(none[1].dump(), R"({"event":"completed","data":{"extracted":0,"failed":0,"firstError":null}})");

  const fs::path media = h.root() / "media";
  fs::create_directories(media);
  auto made = test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x180:rate=25 -t 0.4 "
                                      "-c:v libx264 -pix_fmt yuv420p " + test_support::shell_quote((media / "a.mp4").string()) +
                                      " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  row(hex_hash(1), (media / "a.mp4").string());
  row(hex_hash(2), (media / "gone.mp4").string());           // its file has gone: no picture
  row(hex_hash(3), "x.mov", "CARD-1");                         // on a card that is not mounted
  row(hex_hash(4), (media / "framed.mp4").string());         // only a user frame: not missing
  row(hex_hash(5), (media / "first.mp4").string());          // only a Resolve first frame: not missing
  const std::vector<std::uint8_t> pic{'R', 'I', 'F', 'F'};
  ASSERT_TRUE(media_index::thumbnail_cache::write_thumbnail(thumbs(), hex_hash(4), ThumbKind::UserFrame, pic));
  ASSERT_TRUE(media_index::thumbnail_cache::write_thumbnail(thumbs(), hex_hash(5), ThumbKind::ResolveFirstFrame, pic));
  EXPECT_EQ(h.call("media_library_count_assets_without_thumbnail").json, R"({"total":2,"rounds":1})");

  auto got = run("media_library_extract_missing_thumbnails");
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].dump(), R"({"event":"extracting","data":{"current":1,"total":2,"fileName":"a.mp4"}})");
  EXPECT_EQ(got[3].dump(), R"({"event":"completed","data":{"extracted":1,"failed":1,"firstError":"gone.mp4：提取链没能出图"}})");
  EXPECT_TRUE(fs::exists(media_index::thumbnail_cache::thumbnail_path(thumbs(), hex_hash(1), ThumbKind::Auto)));

  // Once the card is mounted its row counts, under the mount point.
  mount({kBoot, kCard});
  EXPECT_EQ(h.call("media_library_count_assets_without_thumbnail").json, R"({"total":2,"rounds":1})");
}

TEST_F(Batches, CacheStatisticsAndGarbage) {
  // No cache folder yet: both answer 0.
  EXPECT_EQ(h.call("media_library_cache_stats").json, R"({"totalCacheBytes":0})");
  EXPECT_EQ(h.call("media_library_collect_thumbnail_garbage").json, "0");

  row(hex_hash(1), "/footage/kept.mov");
  row(hex_hash(2), "off.mov", "CARD-1");  // referenced only by a card that is not mounted
  const std::vector<std::uint8_t> pic(100, 'x');
  for (ThumbKind k : {ThumbKind::Auto, ThumbKind::ResolveFirstFrame, ThumbKind::UserFrame})
    ASSERT_TRUE(media_index::thumbnail_cache::write_thumbnail(thumbs(), hex_hash(3), k, pic));  // an orphan
  ASSERT_TRUE(media_index::thumbnail_cache::write_thumbnail(thumbs(), hex_hash(1), ThumbKind::Auto, pic));
  ASSERT_TRUE(media_index::thumbnail_cache::write_thumbnail(thumbs(), hex_hash(2), ThumbKind::Auto, pic));
  test_support::write_file(thumbs() / "README", "12345");
  test_support::write_file(thumbs() / "00" / "notes.webp", "123");
  EXPECT_EQ(h.call("media_library_cache_stats").json, R"({"totalCacheBytes":)" + std::to_string(5 * 100 + 5 + 3) + "}");

  EXPECT_EQ(h.call("media_library_collect_thumbnail_garbage").json, "1");
  for (ThumbKind k : {ThumbKind::Auto, ThumbKind::ResolveFirstFrame, ThumbKind::UserFrame})
    EXPECT_FALSE(fs::exists(media_index::thumbnail_cache::thumbnail_path(thumbs(), hex_hash(3), k)));
  EXPECT_TRUE(fs::exists(media_index::thumbnail_cache::thumbnail_path(thumbs(), hex_hash(1), ThumbKind::Auto)));
  EXPECT_TRUE(fs::exists(media_index::thumbnail_cache::thumbnail_path(thumbs(), hex_hash(2), ThumbKind::Auto)));
  EXPECT_TRUE(fs::exists(thumbs() / "README"));
  EXPECT_TRUE(fs::exists(thumbs() / "00" / "notes.webp"));
  EXPECT_EQ(h.call("media_library_cache_stats").json, R"({"totalCacheBytes":)" + std::to_string(2 * 100 + 5 + 3) + "}");
}

}  // namespace

}  // namespace thumbnail_batches_test
