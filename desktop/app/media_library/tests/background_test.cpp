// The library keeping itself current: who may start while which job runs, scans with their progress
// through the dispatcher (a path, a watched folder, Resolve projects on SQLite and PostgreSQL),
// watched folders, the removable-volume watcher on a fixture card and a gated clock, and the volume
// registry's commands.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/clock.hpp"
#include "common/json.hpp"
#include "common/record.hpp"
#include "media_index/indexer.hpp"
#include "media_index/volume_info.hpp"
#include "media_index/watcher.hpp"
#include "resolve_library/fixture.hpp"
#include "tavrin/sql/recovery.hpp"
#include "tavrin/media_library/background.hpp"
#include "tavrin/resolve/database_state.hpp"
#include "test_support/app_harness.hpp"
#include "test_support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace ml = tavrin_app_lib::media_library;
namespace rl = resolve_library;
using common::json::Value;

// A clock whose sleeps wait for the test: `step` lets one sleep return and waits until the sleeper
// is back in its next sleep (one whole pass of a polling loop has run).
class GateClock final : public common::Clock {
public:
  // Both times come from the manual clock, so they move only through advance and through sleeps
  // that end, never by themselves.
  steady_time now() const override { return base_.now(); }
  system_time system_now() const override { return base_.system_now(); }
  // Not being a SystemClock, this clock sends the watcher's wait_interval down its sleep_for
  // branch, and so into this gate.
  void sleep_for(std::chrono::nanoseconds d) override {
    std::unique_lock lock(m_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return permits_ > 0 || open_; });
    // The permit is taken and the sleeper signed off under one lock, so step never sees the permit
    // gone while the old sleep still counts as waiting.
    if (permits_ > 0) --permits_;
    --waiting_;
    base_.advance(d);
  }
  // With the watcher asleep, waiting_ is 1. The permit lets it out, waiting_ falls to 0, the pass
  // runs, and the next sleep raises it to 1 again, which ends the last wait. Testing permits_
  // alone would let step return before the pass had run.
  void step() {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return waiting_ > 0; });
    ++permits_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return permits_ == 0 && waiting_ > 0; });
  }
  // From here on sleeps return at once and use no permit they do not have, so a polling loop runs
  // freely until it is stopped.
  void open() {
    std::lock_guard lock(m_);
    open_ = true;
    cv_.notify_all();
  }
  void advance(std::chrono::nanoseconds d) { base_.advance(d); }

private:
  common::ManualClock base_;
  std::mutex m_;
  std::condition_variable cv_;
  int waiting_ = 0;
  int permits_ = 0;
  bool open_ = false;
};

// Runs the real commands on a migrated SQLite database in the harness's directory. The mounted
// volumes are described by a JSON file that plug rewrites, and what the app emits or sends through
// a channel is collected as text for the tests to compare.
class Background : public ::testing::Test {
protected:
  void SetUp() override {
    // Clears an enumerator set by a test, so that the list comes from the file named in the
    // environment.
    media_index::volume_info::testing::set_enumerator(nullptr);
    ::setenv("TAVRIN_TEST_VOLUMES", volumes_file().c_str(), 1);
    plug(false);
    // The card's directory exists whether the card is plugged or not; only the JSON file decides
    // if it counts as mounted.
    fs::create_directories(card());
    auto pool = tavrin_app_lib::sql::run_migrations(h.root() / "data.db");
    ASSERT_TRUE(pool);
    h.app().manage(std::make_shared<tavrin_app_lib::sql::Pool>(std::move(*pool)));
    ml::manage_media_library_state(h.app());
    ml::register_media_library_commands(h.commands());
    // Keeps only the media events, each stored as its name, a space and its JSON payload. The
    // tests compare that whole string.
    h.app().listen([this](std::string_view event, const std::string& payload) {
      if (!event.starts_with("media-")) return;
      std::lock_guard lock(m);
      events.push_back(std::string(event) + " " + payload);
      cv.notify_all();
    });
    h.on_channel = [this](const std::string& message) {
      std::lock_guard lock(m);
      items.push_back(message);
      cv.notify_all();
    };
  }
  void TearDown() override {
    // Must come first: stop_volume_watcher joins the thread, which would otherwise sit in a gated
    // sleep and never see the stop.
    clock->open();
    ml::stop_volume_watcher(h.app());
    h.app().wait_idle();
    // After wait_idle, because a catch-up still running ends with sync_watcher, which could set a
    // new watcher behind this line.
    st().set_watcher(nullptr);
    ::unsetenv("TAVRIN_TEST_VOLUMES");
    // Once the variable is gone, the cached list must go as well, or the next look could still see
    // this test's volumes.
    media_index::volume_info::invalidate_cache();
  }

  fs::path volumes_file() { return h.root() / "volumes.json"; }
  fs::path card() { return h.root() / "media" / "u" / "CARD"; }
  // The fixture: the system disk, and the card when plugged.
  void plug(bool card_in) {
    std::string json = R"([{"capacityBytes":null,"key":"","name":"/","root":"/","kind":"internal"})";
    if (card_in)
      json += R"(,{"capacityBytes":64000000000,"key":"CARD-1","name":"CARD","root":)" + common::to_json_string(card().string()) +
              R"(,"kind":"removable"})";
    json += "]";
    // The stream is a temporary, closed at the end of the statement, so the file is complete
    // before the cache is dropped and the list can be read again.
    std::ofstream(volumes_file(), std::ios::trunc) << json;
    media_index::volume_info::invalidate_cache();
  }
  ml::MediaLibraryState& st() { return *h.app().state<ml::MediaLibraryState>(); }
  tavrin_app_lib::sql::Pool& pool() { return *h.app().state<tavrin_app_lib::sql::Pool>(); }
  fs::path thumbs() { return h.root() / "cache" / "media-library" / "thumbnails"; }
  std::string q(const fs::path& p) { return common::to_json_string(p.string()); }
  // A failed query gives -1, which no expected count equals, so it cannot pass for an empty table.
  std::int64_t count(const std::string& sql) { return pool().fetch_one<std::int64_t>(sql).value_or(-1); }

  std::vector<std::string> take_items() {
    std::lock_guard lock(m);
    auto out = std::move(items);
    // A moved-from vector has no promised content, so it is cleared before new items are
    // collected.
    items.clear();
    return out;
  }
  // The "event" names of the channel items.
  std::vector<std::string> kinds(const std::vector<std::string>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) out.push_back(common::json::parse(i).value().find("event")->as_string());
    return out;
  }
  // The scan and reindex commands answer while their job still runs, so a test waits here before
  // it reads the items or the rows.
  void wait_flag_down(const ml::Flag& f) {
    while (f->load()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // Searches the events collected so far as well, so one that arrived before the call is not
  // missed. A prefix is enough, which lets a caller leave out the payload.
  bool wait_event(const std::string& prefix) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, test_support::time_limit(), [&] {
      for (const auto& e : events)
        if (e.starts_with(prefix)) return true;
      return false;
    });
  }
  std::vector<std::string> seen() {
    std::lock_guard lock(m);
    return events;
  }
  // Makes a real video of 0.2 seconds at 25 frames, five frames in all, for tests that need a file
  // the indexer can parse.
  fs::path clip(const fs::path& p) {
    fs::create_directories(p.parent_path());
    auto r = test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x180:rate=25 -t 0.2 "
                                     "-c:v libx264 -pix_fmt yuv420p " + test_support::shell_quote(p.string()) + " 2>&1");
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function has one to
    // return.
    EXPECT_EQ(r.status, 0) << r.out;
    return p;
  }
  // Writes the row directly; no file has to exist. On the internal disk the key is empty and the
  // path is a full one, while the expiry test gives its volumes' rows a bare file name.
  void add_asset(const std::string& key, const std::string& path, const std::string& hash) {
    ASSERT_TRUE(pool().execute(
        "INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, file_mtime, volume_key, "
        "parser_version, indexed_at) VALUES (?1, ?2, 'x.mov', 'mov', 1, 1, ?3, ?4, 1)",
        hash, path, key, std::string(media_index::indexer::PARSER_VERSION)));
  }
  // Puts the file where the cache looks for it: a hash of 64 ones lands in the folder 11. The
  // content is no real image, since the tests only ask whether the file exists.
  fs::path thumb(const std::string& hash) {
    auto p = thumbs() / hash.substr(0, 2) / (hash + ".webp");
    test_support::write_file(p, "RIFF");
    return p;
  }

  // Declared before the harness, which takes it in its constructor.
  std::shared_ptr<GateClock> clock = std::make_shared<GateClock>();
  test_support::AppHarness h{"tavrin-background", clock};
  // Guards both lists, which callbacks may fill from other threads. It is declared after the
  // harness and so destroyed before it: TearDown has to end the background work while the mutex
  // still lives.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  std::vector<std::string> items;
};

// Who may start while which job runs; the "running" jobs are their raised flags.
TEST_F(Background, StartsRefusedOrYieldingWhileJobsRun) {
  // A folder without files: a scan of it that starts gives no parsing item.
  fs::create_directories(h.root() / "empty");
  enum class Running { Scan, CoverBatch, Reindex, Optimistic };
  enum class Starting { Scan, Optimistic, Reindex, Catchup };
  struct Row {
    Starting start;
    Running running;
    std::string expect;  // "ok", "silent" (optimistic / catch-up yield) or the refusal text
  };
  // Every start against every running job, 16 pairs. The texts are compared whole, so a changed
  // refusal message has to be changed here too.
  const std::vector<Row> rows = {
      {Starting::Scan, Running::Scan, "扫描已在进行中"},
      {Starting::Scan, Running::CoverBatch, "ok"},
      {Starting::Scan, Running::Reindex, "批量更新缓存进行中，请等它结束后再扫描"},
      {Starting::Scan, Running::Optimistic, "ok"},
      {Starting::Optimistic, Running::Scan, "silent"},
      {Starting::Optimistic, Running::CoverBatch, "silent"},
      {Starting::Optimistic, Running::Reindex, "silent"},
      {Starting::Optimistic, Running::Optimistic, "ok"},
      {Starting::Reindex, Running::Scan, "扫描进行中，请等扫描结束后再试"},
      {Starting::Reindex, Running::CoverBatch, "批量提取封面进行中，请稍后再试"},
      {Starting::Reindex, Running::Reindex, "批量更新已在进行中"},
      {Starting::Reindex, Running::Optimistic, "ok"},
      {Starting::Catchup, Running::Scan, "silent"},
      {Starting::Catchup, Running::CoverBatch, "silent"},
      {Starting::Catchup, Running::Reindex, "silent"},
      {Starting::Catchup, Running::Optimistic, "ok"},
  };
  int row_no = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(row_no++);
    // A running optimistic batch has no flag to raise here; the batch started a few lines below as
    // older takes that part.
    ml::Flag flag = r.running == Running::Scan         ? st().scanning
                    : r.running == Running::CoverBatch ? st().cover_batch_running
                    : r.running == Running::Reindex    ? st().reindex_running
                                                       : nullptr;
    ml::Flag cancel = r.running == Running::Scan      ? st().scan_cancel
                      : r.running == Running::Reindex ? st().reindex_cancel
                                                      : st().cover_batch_cancel;
    // Started in every row, also beside the other jobs, so that a batch which yields can be shown
    // to leave it alone.
    ml::Flag older = st().start_optimistic_batch();
    // No job really runs: the raised flag alone makes the starts below behave as if one did.
    if (flag) flag->store(true);
    cancel->store(true);  // the user asked the running job to stop
    // The items and events of the row before must not count for this one.
    take_items();
    {
      std::lock_guard lock(m);
      events.clear();
    }
    test_support::Answer a;
    if (r.start == Starting::Scan) {
      a = h.call("media_library_scan_path", R"({"path":)" + q(h.root() / "empty") + R"(,"extractThumbnail":false,"onProgress":1})");
    } else if (r.start == Starting::Optimistic) {
      a = h.call("media_library_index_batch", R"({"scope":{"kind":"paths","data":[]},"onProgress":1})");
    } else if (r.start == Starting::Reindex) {
      a = h.call("media_library_reindex_files", R"({"filePaths":[],"onProgress":1})");
    } else {
      ml::Flag f = st().begin_volume_catchup("CARD-9");
      ASSERT_TRUE(f);
      // Runs on the test's own thread, so its event has been sent when it returns.
      ml::run_volume_catchup(h.app(), "CARD-9", f);
      // A catch-up answers nothing, so a plain success is filled in and the shared check below
      // holds for it as well.
      a = test_support::Answer{true, Value(), "null"};
    }
    // Yielding and starting give the same answer. They are told apart further down, by the items
    // sent and by what became of the older batch.
    if (r.expect == "ok" || r.expect == "silent") {
      ASSERT_TRUE(a.ok) << a.json;
      EXPECT_EQ(a.json, "null");
    } else {
      EXPECT_EQ(a.json, R"({"kind":"other","message":")" + r.expect + "\"}");
      // A refused start leaves the running job's cancel request in place.
      EXPECT_TRUE(cancel->load());
    }
    if (r.start == Starting::Optimistic) {
      // A batch that starts cancels the older one; one that yields leaves it alone.
      EXPECT_EQ(older->load(), r.expect == "ok");
    }
    if (r.start == Starting::Catchup) {
      // With offline sync off, a catch-up that runs only reconciles and reports incomplete as
      // false. One that yields to a running job never gets that far and reports true.
      EXPECT_EQ(seen(), std::vector<std::string>{std::string("media-volume-catchup-done {\"volumeKey\":\"CARD-9\",\"incomplete\":") +
                                                 (r.expect == "ok" ? "false" : "true") + "}"});
      // The key is released even when the catch-up yielded; otherwise the volume would stay out of
      // the watch set.
      EXPECT_TRUE(st().volume_catchup_keys().empty());
    }
    // Lowered before the waits below, which would never end on a flag the test itself had raised.
    if (flag) flag->store(false);
    wait_flag_down(st().scanning);
    wait_flag_down(st().reindex_running);
    h.app().wait_idle();
    if (r.expect == "ok" && r.start == Starting::Scan) {
      EXPECT_EQ(kinds(take_items()), (std::vector<std::string>{"started", "scanning", "completed"}));
    }
    if (r.expect == "silent") {
      EXPECT_TRUE(take_items().empty());
    }
    if (r.expect == "ok" && r.start == Starting::Reindex) {
      // Only the last item is compared, with zero counts because the list of files was empty.
      EXPECT_EQ(take_items().back(), R"({"event":"completed","data":{"updated":0,"failed":0,"firstError":null}})");
    }
  }
}

TEST_F(Background, ScanStatusFallsOnlyAfterTheLastItemWasHandedOver) {
  clip(h.root() / "footage" / "a.mp4");
  // Starts at -1, so a completed item that never arrived differs from a status that had already
  // fallen, which gives 0.
  std::atomic<int> raised_at_end{-1};
  // Takes the place of the fixture's collector, so nothing reaches items in this test.
  h.on_channel = [&](const std::string& message) {
    if (message.find("\"completed\"") != std::string::npos) {
      // The interface holds the last item a while: the status must still read true.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Asked from inside the handler, while the scan is still handing over its last item.
      raised_at_end = h.call("media_library_get_scan_status").json == "true" ? 1 : 0;
    }
  };
  auto a = h.call("media_library_scan_path", R"({"path":)" + q(h.root() / "footage") + R"(,"extractThumbnail":true,"onProgress":1})");
  ASSERT_TRUE(a.ok) << a.json;
  wait_flag_down(st().scanning);
  EXPECT_EQ(raised_at_end.load(), 1);
  EXPECT_EQ(h.call("media_library_get_scan_status").json, "false");

  // Refusals of the path leave no flag raised.
  EXPECT_EQ(h.call("media_library_scan_path", R"({"path":)" + q(h.root() / "footage" / "a.mp4") + R"(,"extractThumbnail":false,"onProgress":1})").json,
            R"({"kind":"invalidParameters","message":"路径不存在或不是目录: )" + (h.root() / "footage" / "a.mp4").string() + "\"}");
  // There is no folder row at all in this test, so the id is unknown and the scan is refused
  // before it starts.
  EXPECT_EQ(h.call("media_library_scan_watched_folder", R"({"folderId":42,"extractThumbnail":false,"onProgress":1})").json,
            R"({"kind":"notFound","message":"监控文件夹不存在: 42"})");
  EXPECT_EQ(h.call("media_library_get_scan_status").json, "false");
}

// The same folder is scanned first as a plain path and then as a watched folder, whose row also
// records how the scan ended.
TEST_F(Background, PathAndFolderScansThroughTheDispatcher) {
  clip(h.root() / "footage" / "a.mp4");
  auto a = h.call("media_library_scan_path", R"({"path":)" + q(h.root() / "footage") + R"(,"extractThumbnail":true,"onProgress":1})");
  ASSERT_TRUE(a.ok) << a.json;
  wait_flag_down(st().scanning);
  auto got = take_items();
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0], R"({"event":"started","data":{"folderId":null,"folderPath":)" + q(h.root() / "footage") + "}}");
  EXPECT_EQ(got[1], R"({"event":"scanning","data":{"discovered":1}})");
  EXPECT_EQ(got[2], R"({"event":"parsing","data":{"current":1,"total":1,"fileName":"a.mp4"}})");
  // The comma after the number matters: without it a count such as 10 would match too.
  EXPECT_NE(got[3].find(R"("indexed":1,)"), std::string::npos) << got[3];
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 1);
  // A path on the internal disk records no volume.
  EXPECT_EQ(count("SELECT COUNT(*) FROM removable_volumes"), 0);

  auto folder = h.call("media_library_add_watched_folder", R"({"path":)" + q(h.root() / "footage") + "}");
  ASSERT_TRUE(folder.ok) << folder.json;
  const auto id = folder.value.find("folder")->find("id")->as_int();
  ASSERT_TRUE(h.call("media_library_scan_watched_folder", "{\"folderId\":" + std::to_string(id) +
                                                              R"(,"extractThumbnail":false,"onProgress":1})").ok);
  wait_flag_down(st().scanning);
  // The file was indexed by the path scan above, and this scan still sends a parsing item for it.
  EXPECT_EQ(kinds(take_items()), (std::vector<std::string>{"started", "scanning", "parsing", "completed"}));
  auto list = h.call("media_library_list_watched_folders");
  EXPECT_EQ(list.value.as_array().at(0).find("scanState")->as_string(), "complete");
  EXPECT_EQ(list.value.as_array().at(0).find("parserVersion")->as_string(), media_index::indexer::PARSER_VERSION);

  // A cancel right after the start: the folder is marked partial, no completed item.
  for (int i = 0; i < 300; ++i) test_support::write_file(h.root() / "footage" / ("f" + std::to_string(i) + ".mov"), "x");
  ASSERT_TRUE(h.call("media_library_scan_watched_folder", "{\"folderId\":" + std::to_string(id) +
                                                              R"(,"extractThumbnail":false,"onProgress":1})").ok);
  // Sent without waiting for the scan, which is still at work by then.
  ASSERT_TRUE(h.call("media_library_cancel_scan").ok);
  wait_flag_down(st().scanning);
  auto cancelled = kinds(take_items());
  // How many files were parsed before the cancel took hold depends on timing, so these items are
  // left out of the comparison.
  std::erase(cancelled, "parsing");
  EXPECT_EQ(cancelled, (std::vector<std::string>{"started", "scanning", "cancelled"}));
  list = h.call("media_library_list_watched_folders");
  EXPECT_EQ(list.value.as_array().at(0).find("scanState")->as_string(), "partial");
}

// One project content is read from two kinds of library, and both scans must report the same
// numbers.
TEST_F(Background, ProjectScansOnSqliteAndPostgres) {
  // The fixture registers only the media library; the project scan also needs the Resolve states
  // and the commands that choose the active library.
  tavrin_app_lib::resolve::manage_resolve_states(h.app());
  tavrin_app_lib::resolve::register_resolve_commands(h.commands());
  const fs::path config = h.root() / "config", media = h.root() / "rmedia";
  fs::create_directories(config);
  fs::create_directories(media);
  // The only media file of the sample project that exists on disk. Hence the numbers below: 4
  // discovered, 1 indexed, 3 unavailable.
  std::ofstream(media / "online.mov") << "x";
  ::setenv("BMD_RESOLVE_CONFIG_DIR", config.c_str(), 1);
  const std::string scan_args = R"({"project":{"name":"Demo","uniqueId":")" + std::string(rl::ids::kProject) +
                                R"("},"extractThumbnail":false,"onProgress":1})";
  // No active library: the reader's error, and no flag left raised.
  auto none = h.call("media_library_scan_project", scan_args);
  EXPECT_EQ(none.json, R"({"kind":"notFound","message":"达芬奇当前没有可读的活动项目库"})");
  // A refusal must lower the flag again, or later scans would be refused as already running.
  EXPECT_FALSE(st().scanning->load());

  // A failed ASSERT in here leaves only the lambda; the test itself goes on.
  auto expect_scan = [&] {
    auto a = h.call("media_library_scan_project", scan_args);
    ASSERT_TRUE(a.ok) << a.json;
    wait_flag_down(st().scanning);
    auto got = take_items();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.front(), R"({"event":"started","data":{"folderId":null,"folderPath":""}})");
    EXPECT_EQ(got[1], R"({"event":"scanning","data":{"discovered":4}})");
    EXPECT_EQ(kinds(got).back(), "completed");
    EXPECT_NE(got.back().find(R"("indexed":1,)"), std::string::npos) << got.back();
    EXPECT_NE(got.back().find(R"("unavailable":3,)"), std::string::npos) << got.back();
  };

  // A disk library's Project.db.
  const fs::path lib = h.root() / "lib" / "Resolve Projects" / "Users" / "guest" / "Projects" / "Demo" / "Project.db";
  rl::make_project_db(lib);
  rl::fill_sample_project(*rl::sqlite_writer(lib), media, {"jpeg-1"});
  // Rewritten from empty, so the file names a single library at a time.
  std::ofstream(config / "dblist.conf", std::ios::trunc) << "Local:" << (h.root() / "lib").string() << ":guest*:::DISK\n";
  // Has to come before the scan: the library becomes the active one through this call, and without
  // an active library the scan is refused as shown above.
  ASSERT_EQ(h.call("get_resolve_active_db").json, "null");
  ASSERT_EQ(h.call("active_project", R"({"projectName":"Demo","folderPaths":[]})").json, "null");
  expect_scan();

  // A real PostgreSQL library.
  auto server = rl::PgServer::start();
  // The server's log goes into the failure message, since a server that did not start cannot be
  // asked later.
  ASSERT_TRUE(server && server->port()) << (server ? server->log() : "");
  ASSERT_TRUE(server->load_schema());
  rl::fill_sample_project(*server->writer(), media, {"jpeg-1"});
  ::setenv("PGPORT", std::to_string(server->port()).c_str(), 1);
  std::ofstream(config / "dblist.conf", std::ios::trunc)
      << "Team:127.0.0.1:" << server->user() << "*:" << server->password() << ":" << server->database() << ":QPSQL\n";
  ASSERT_EQ(h.call("get_resolve_active_db").json, "null");
  // Empties the index, so that the second scan starts from the same state as the first and can
  // expect the same counts.
  ASSERT_TRUE(pool().execute("DELETE FROM media_assets"));
  expect_scan();
  ::unsetenv("BMD_RESOLVE_CONFIG_DIR");
  ::unsetenv("PGPORT");
}

TEST_F(Background, WatchedFoldersNeverNest) {
  const fs::path r = h.root() / "w";
  // a/bc stands beside a/b to show that being inside goes by whole folder names: the two share
  // their first letters, yet neither contains the other.
  for (auto d : {"a/b/c", "a/bc", "a/c/d", "t", "r/s", "q/w", "x"}) fs::create_directories(r / d);
  fs::create_directories(card() / "DCIM");
  plug(true);
  // The extra text is put in before the closing brace, so it has to start with a comma.
  auto add = [&](const std::string& path, const std::string& extra = "") {
    return h.call("media_library_add_watched_folder", R"({"path":)" + common::to_json_string(path) + extra + "}");
  };
  const std::string a = (r / "a").string(), ab = (r / "a" / "b").string();
  auto first = add(ab);
  ASSERT_TRUE(first.ok) << first.json;
  EXPECT_EQ(first.value.find("replacedPaths")->as_array().size(), 0u);
  const auto& f = *first.value.find("folder");
  EXPECT_TRUE(f.find("label")->is_null());
  // No source was sent, so add_folder fills in custom.
  EXPECT_EQ(f.find("source")->as_string(), "custom");
  EXPECT_TRUE(f.find("enabled")->as_bool());
  EXPECT_EQ(f.find("scanState")->as_string(), "never");
  EXPECT_TRUE(f.find("lastScanAt")->is_null());

  struct Case {
    std::string path, extra, want;  // want: exact failure JSON, or "ok"
  };
  // Run in this order while a/b is watched. The same path with a trailing slash counts as inside
  // a/b and is refused as covered. The identical path does not count as inside, so it gets as far
  // as the insert and is refused by the unique path.
  const std::vector<Case> cases = {
      {ab + "/c", "", R"({"kind":"notSupported","message":")" + ab + "/c 已被监视目录 " + ab + R"( 覆盖，无需重复添加"})"},
      {ab + "/", "", R"({"kind":"notSupported","message":")" + ab + "/ 已被监视目录 " + ab + R"( 覆盖，无需重复添加"})"},
      {ab, "", R"({"kind":"invalidParameters","message":"该文件夹已添加: )" + ab + "\"}"},
      {(r / "x" / "nope").string(), "", R"({"kind":"invalidParameters","message":"路径不存在或不是目录: )" + (r / "x" / "nope").string() + "\"}"},
      {(card() / "DCIM").string(), "",
       R"({"kind":"notSupported","message":"「CARD」是外部存储，不能添加为素材目录。外部存储上的素材在插入后自动索引，拔出后按保留期清理。"})"},
      {card().string(), "",
       R"({"kind":"notSupported","message":"「CARD」是外部存储，不能添加为素材目录。外部存储上的素材在插入后自动索引，拔出后按保留期清理。"})"},
      {(r / "a" / "bc").string(), "", "ok"},
  };
  for (const auto& c : cases) {
    auto got = add(c.path, c.extra);
    if (c.want == "ok") EXPECT_TRUE(got.ok) << c.path << " " << got.json;
    else EXPECT_EQ(got.json, c.want) << c.path;
  }

  // A disabled folder still refuses folders inside it.
  auto cd = add((r / "a" / "c" / "d").string());
  ASSERT_TRUE(cd.ok);
  ASSERT_EQ(h.call("media_library_toggle_watched_folder",
                   "{\"folderId\":" + std::to_string(cd.value.find("folder")->find("id")->as_int()) + ",\"enabled\":false}").json,
            "null");
  EXPECT_FALSE(add((r / "a" / "c" / "d" / "e").string()).ok);

  // A source the table refuses rolls back the replacement.
  ASSERT_TRUE(add((r / "q" / "w").string()).ok);
  // The folder q contains q/w, so q/w is deleted first and the insert then fails in the same
  // transaction. That q/w is still in the list at the end shows the deletion was undone.
  auto bad = add((r / "q").string(), R"(,"source":"other")");
  EXPECT_EQ(bad.value.find("kind")->as_string(), "database") << bad.json;
  // A "resolve" folder is replaced like any other; a trailing separator is replaced by the plain path.
  ASSERT_TRUE(add((r / "r" / "s").string(), R"(,"source":"resolve","label":"R")").ok);
  auto rr = add((r / "r").string());
  ASSERT_TRUE(rr.ok) << rr.json;
  EXPECT_EQ(rr.value.find("replacedPaths")->as_array().at(0).as_string(), (r / "r" / "s").string());
  // Stored with its slash, t/ counts as inside t, so adding the plain path replaces it instead of
  // being refused as a duplicate.
  ASSERT_TRUE(add((r / "t").string() + "/").ok);
  auto tt = add((r / "t").string());
  ASSERT_TRUE(tt.ok) << tt.json;
  EXPECT_EQ(tt.value.find("replacedPaths")->as_array().at(0).as_string(), (r / "t").string() + "/");

  // The parent replaces every folder inside it, whatever its flags, in the order read.
  auto parent = add(a);
  ASSERT_TRUE(parent.ok) << parent.json;
  std::vector<std::string> replaced;
  for (const auto& p : parent.value.find("replacedPaths")->as_array()) replaced.push_back(p.as_string());
  EXPECT_EQ(replaced, (std::vector<std::string>{ab, (r / "a" / "bc").string(), (r / "a" / "c" / "d").string()}));
  std::vector<std::string> listed;
  // Kept in a variable: a loop over the array of a temporary answer could be left reading freed
  // memory.
  auto folders = h.call("media_library_list_watched_folders");
  for (const auto& p : folders.value.as_array()) listed.push_back(p.find("path")->as_string());
  // In the order they were added. The parent a comes last, although folders inside it were added
  // first, because it got a new row.
  EXPECT_EQ(listed, (std::vector<std::string>{(r / "q" / "w").string(), (r / "r").string(), (r / "t").string(), a}));
}

// Two rows share a thumbnail across a folder's border, twice over, to show that a thumbnail goes
// only with the last row that uses its hash.
TEST_F(Background, RemovingAndClearingFolders) {
  const fs::path r = h.root() / "w";
  fs::create_directories(r / "a");
  fs::create_directories(r / "b");
  auto a = h.call("media_library_add_watched_folder", R"({"path":)" + q(r / "a") + "}");
  auto b = h.call("media_library_add_watched_folder", R"({"path":)" + q(r / "b") + "}");
  const auto ida = a.value.find("folder")->find("id")->as_int(), idb = b.value.find("folder")->find("id")->as_int();
  const std::string h1(64, '1'), h2(64, '2'), h3(64, '3');
  add_asset("", (r / "a" / "1.mov").string(), h1);
  add_asset("", (r / "a" / "2.mov").string(), h2);
  // As plain text this path also starts like folder a, so it shows that the range of deleted paths
  // ends at the folder's separator.
  add_asset("", (r / "ab.mov").string(), h2);  // outside: keeps h2's thumbnail
  add_asset("", (r / "b" / "3.mov").string(), h3);
  auto t1 = thumb(h1), t2 = thumb(h2), t3 = thumb(h3);

  // Unknown ids touch nothing.
  EXPECT_EQ(h.call("media_library_remove_watched_folder", R"({"folderId":999,"deleteAssets":false})").json, "0");
  EXPECT_EQ(h.call("media_library_remove_watched_folder", R"({"folderId":999,"deleteAssets":true})").json, "0");
  EXPECT_EQ(h.call("media_library_toggle_watched_folder", R"({"folderId":999,"enabled":false})").json, "null");
  EXPECT_EQ(h.call("media_library_clear_folder_assets", R"({"folderId":999})").json, "0");
  // The toggle of the unknown id above switched nothing off.
  EXPECT_EQ(count("SELECT COUNT(*) FROM watched_folders WHERE enabled = 1"), 2);

  // Two rows go, 1.mov and 2.mov. Only the first one's thumbnail goes with them, because ab.mov
  // still uses the other.
  EXPECT_EQ(h.call("media_library_clear_folder_assets", "{\"folderId\":" + std::to_string(ida) + "}").json, "2");
  EXPECT_FALSE(fs::exists(t1));
  EXPECT_TRUE(fs::exists(t2));
  auto list = h.call("media_library_list_watched_folders").value.as_array();
  ASSERT_EQ(list.size(), 2u);
  // The folder stays, but it reads as never scanned now that its assets are gone.
  EXPECT_EQ(list[0].find("scanState")->as_string(), "never");

  EXPECT_EQ(h.call("media_library_remove_watched_folder", "{\"folderId\":" + std::to_string(idb) + ",\"deleteAssets\":false}").json, "0");
  EXPECT_TRUE(fs::exists(t3));
  // ab.mov and b/3.mov are left: removing folder b without its assets took only the folder's row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 2);
  // Shares its hash with b/3.mov, whose row outlived its folder, so the thumbnail has to outlive
  // this one.
  add_asset("", (r / "a" / "4.mov").string(), h3);
  EXPECT_EQ(h.call("media_library_remove_watched_folder", "{\"folderId\":" + std::to_string(ida) + ",\"deleteAssets\":true}").json, "1");
  EXPECT_TRUE(fs::exists(t3));  // still held by b/3.mov
  EXPECT_EQ(count("SELECT COUNT(*) FROM watched_folders"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 2);
}

TEST_F(Background, TheWatcherReportsChangesAsEvents) {
  const fs::path r = h.root() / "watched";
  fs::create_directories(r);
  // The watch set is rebuilt before the answer, so the folder is already watched when the file
  // arrives below.
  ASSERT_TRUE(h.call("media_library_add_watched_folder", R"({"path":)" + q(r) + "}").ok);
  clip(h.root() / "staging" / "n.mp4");
  // Made elsewhere and moved in, so that it appears in the watched folder complete and not while
  // it is still being written.
  fs::rename(h.root() / "staging" / "n.mp4", r / "n.mp4");
  ASSERT_TRUE(wait_event("media-index-changed {\"path\":" + q(r / "n.mp4") + ",\"kind\":\"indexed\"}")) << seen().size();
  fs::remove(r / "n.mp4");
  ASSERT_TRUE(wait_event("media-index-changed {\"path\":" + q(r / "n.mp4") + ",\"kind\":\"removed\"}"));
}

// The watcher runs on its own thread, but each of its looks is let through by a step, so the test
// knows when a look is over.
TEST_F(Background, VolumeWatcherAnnouncesAndCatchesUpACard) {
  clip(card() / "DCIM" / "a.mp4");
  // Enrolled by hand, without a scan: only enrolled volumes are caught up.
  ASSERT_TRUE(pool().execute("INSERT INTO removable_volumes (volume_key, volume_name, enrolled_at) VALUES ('CARD-1', 'CARD', 5)"));
  ml::start_volume_watcher(h.app());
  clock->step();  // the first look: the baseline, without events
  // The second look finds the same volumes as the baseline and stays silent.
  clock->step();
  EXPECT_TRUE(seen().empty());

  plug(true);
  clock->step();
  // The step covers only the look itself. The catch-up runs as a job of its own, so its end has to
  // be waited for.
  ASSERT_TRUE(wait_event("media-volume-catchup-done"));
  // The order is fixed: the look emits the change before it hands over the catch-up.
  EXPECT_EQ(seen(), (std::vector<std::string>{"media-volumes-changed null",
                                              R"(media-volume-catchup-done {"volumeKey":"CARD-1","incomplete":false})"}));
  // Offline change sync off: reconciled only, no rescan, no scan time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM removable_volumes WHERE last_scan_at IS NOT NULL"), 0);

  // Unplugged: one more event, nothing to catch up.
  plug(false);
  clock->step();
  // The two events from before and one for the removal. No wait is needed, as the look emits it
  // before the step returns.
  EXPECT_EQ(seen().size(), 3u);
  EXPECT_EQ(seen().back(), "media-volumes-changed null");
  clock->open();
  ml::stop_volume_watcher(h.app());
}

// The card stays listed as mounted throughout; the raised cancel flag alone plays the part of the
// unplugging, as volume_watch_pass raises it for a volume that went away.
TEST_F(Background, UnpluggedDuringTheRescanIsIncomplete) {
  clip(card() / "DCIM" / "a.mp4");
  clip(card() / "DCIM" / "b.mp4");
  plug(true);
  ASSERT_TRUE(pool().execute("INSERT INTO removable_volumes (volume_key, volume_name, enrolled_at) VALUES ('CARD-1', 'CARD', 5)"));
  // Without this setting a catch-up stops after the reconcile and never reaches the rescan.
  ASSERT_TRUE(h.app().settings().set("media-library.offline-sync", Value(true)));
  // Begun by the test itself, since no volume watcher runs here.
  ml::Flag cancel = st().begin_volume_catchup("CARD-1");
  ASSERT_TRUE(cancel);
  // The card goes away as soon as the rescan touches its first file.
  media_index::indexer::testing::set_stat([&](const fs::path& p) -> std::optional<std::error_code> {
    if (p.string().starts_with(card().string())) cancel->store(true);
    return std::nullopt;
  });
  ::setenv("TAVRIN_INDEX_CONCURRENCY", "1", 1);
  // Returns when the catch-up is over, so the hook can be taken out right after it and the event
  // is already there.
  ml::run_volume_catchup(h.app(), "CARD-1", cancel);
  media_index::indexer::testing::set_stat(nullptr);
  ::unsetenv("TAVRIN_INDEX_CONCURRENCY");
  EXPECT_EQ(seen().back(), R"(media-volume-catchup-done {"volumeKey":"CARD-1","incomplete":true})");
  // The interrupted rescan returns before mark_scanned, so the volume keeps no scan time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM removable_volumes WHERE last_scan_at IS NOT NULL"), 0);

  // Plugged in and left alone: the rescan completes and records the scan time.
  ml::Flag again = st().begin_volume_catchup("CARD-1");
  ml::run_volume_catchup(h.app(), "CARD-1", again);
  EXPECT_EQ(seen().back(), R"(media-volume-catchup-done {"volumeKey":"CARD-1","incomplete":false})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM removable_volumes WHERE last_scan_at IS NOT NULL"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets WHERE volume_key = 'CARD-1'"), 2);
}

TEST_F(Background, ReconcileRunsAtMostOncePerMinuteUnlessForced) {
  const auto gone = (h.root() / "gone.mov").string();
  // The row's file never existed, so a reconcile that runs deletes the row and one that is skipped
  // leaves it. The row count tells which happened.
  add_asset("", gone, std::string(64, 'a'));
  EXPECT_EQ(h.call("media_library_reconcile", R"({"force":false})").json, "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 0);
  add_asset("", gone, std::string(64, 'a'));
  // One second short of the interval: 59 is less than 60, so the call does nothing.
  clock->advance(std::chrono::seconds(59));
  EXPECT_EQ(h.call("media_library_reconcile", R"({"force":false})").json, "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 1);
  EXPECT_EQ(h.call("media_library_reconcile", R"({"force":true})").json, "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 0);
  add_asset("", gone, std::string(64, 'a'));
  // Counted from the forced run, which stored its time as well. Exactly 60 seconds are enough.
  clock->advance(std::chrono::seconds(60));
  EXPECT_EQ(h.call("media_library_reconcile", R"({"force":false})").json, "null");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_assets"), 0);
}

TEST_F(Background, ExpiryKeepsTheCutoffAndMountedVolumes) {
  // Read from the gated clock that the command uses too. It stands still here, so the cutoff
  // matches to the second.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock->system_now().time_since_epoch()).count();
  const std::int64_t cutoff = now - 30 * 86400;
  auto reg = [&](const std::string& key, std::int64_t seen_at) {
    ASSERT_TRUE(pool().execute("INSERT INTO removable_volumes (volume_key, volume_name, last_seen_at) VALUES (?1, ?1, ?2)",
                               key, seen_at));
    // The hash ends in the key's last character, which gives OLD-2 an asset of its own hash.
    add_asset(key, "a.mov", std::string(63, 'c') + key.back());
  };
  // Last seen exactly at the cutoff, which is not yet expired; OLD-2 lies one second beyond it.
  reg("EQ-1", cutoff);
  reg("OLD-2", cutoff - 1);
  reg("CARD-1", 0);  // very old, but mounted now
  plug(true);
  EXPECT_EQ(h.call("media_library_purge_expired_volumes", R"({"retainDays":0})").json, "0");
  // One row, the asset of OLD-2. CARD-1 would be far too old by its recorded time, but it is
  // mounted.
  EXPECT_EQ(h.call("media_library_purge_expired_volumes", R"({"retainDays":30})").json, "1");
  std::vector<std::string> left;
  auto volumes = h.call("media_library_list_volumes");
  for (const auto& v : volumes.value.as_array()) left.push_back(v.find("volumeKey")->as_string());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"CARD-1", "EQ-1"}));
  // No volume has an empty key, and the assets of the internal disk are stored under one, so the
  // answer must be 0.
  EXPECT_EQ(h.call("media_library_purge_volume", R"({"volumeKey":""})").json, "0");
  // The largest number of days puts the cutoff below zero. A product that wrapped round in 32 bits
  // could land among the real times instead.
  EXPECT_EQ(h.call("media_library_purge_expired_volumes", R"({"retainDays":4294967295})").json, "0");
}

TEST_F(Background, ScanListClearAll) {
  clip(card() / "DCIM" / "a.mp4");
  plug(true);
  fs::create_directories(h.root() / "w");
  ASSERT_TRUE(h.call("media_library_add_watched_folder", R"({"path":)" + q(h.root() / "w") + "}").ok);
  // Listing alone registers the card: it is in the answer before any scan, without an enrolment
  // and with no assets.
  auto fresh = h.call("media_library_list_volumes");
  // The time of last sight is read back from the answer itself, so it is the one field not really
  // checked here.
  EXPECT_EQ(fresh.json, R"([{"volumeKey":"CARD-1","volumeName":"CARD","capacityBytes":64000000000,"lastMountPoint":)" +
                            q(card()) + R"(,"lastSeenAt":)" +
                            std::to_string(fresh.value.as_array().at(0).find("lastSeenAt")->as_int()) +
                            R"(,"lastScanAt":null,"enrolledAt":null,"assetCount":0,"outdatedCount":0,"mounted":true}])");
  ASSERT_TRUE(h.call("media_library_scan_path", R"({"path":)" + q(card()) + R"(,"extractThumbnail":true,"onProgress":1})").ok);
  wait_flag_down(st().scanning);
  auto listed = h.call("media_library_list_volumes").value.as_array().at(0);
  // The finished scan of the card's root has enrolled it.
  EXPECT_FALSE(listed.find("enrolledAt")->is_null());
  EXPECT_EQ(listed.find("assetCount")->as_int(), 1);
  auto q1 = h.call("media_library_query_assets", R"({"filter":{"volumeKey":"CARD-1"}})");
  EXPECT_EQ(q1.value.find("total")->as_int(), 1);
  // A thumbnail without a row. It has to go too, because the whole directory is cleared and not
  // only the files of the deleted rows.
  thumb(std::string(64, 'e'));

  EXPECT_EQ(h.call("media_library_clear_all").json, "1");
  EXPECT_FALSE(fs::exists(thumbs()));
  auto after = h.call("media_library_list_volumes").value.as_array().at(0);
  EXPECT_TRUE(after.find("lastScanAt")->is_null());
  // The enrolment keeps its very time: only the scan time was reset.
  EXPECT_EQ(after.find("enrolledAt")->as_int(), listed.find("enrolledAt")->as_int());
  EXPECT_EQ(h.call("media_library_list_watched_folders").value.as_array().size(), 1u);
  EXPECT_EQ(h.call("media_library_clear_all").json, "0");
}

TEST_F(Background, ACancelledCardScanDoesNotEnrollTheCard) {
  // Many files, so that the cancel sent right after the start still finds the scan running.
  for (int i = 0; i < 300; ++i) test_support::write_file(card() / ("f" + std::to_string(i) + ".mov"), "x");
  plug(true);
  ASSERT_TRUE(h.call("media_library_scan_path", R"({"path":)" + q(card()) + R"(,"extractThumbnail":false,"onProgress":1})").ok);
  ASSERT_TRUE(h.call("media_library_cancel_scan").ok);
  wait_flag_down(st().scanning);
  // Makes sure the scan really was cancelled; had it finished first, the check below would say
  // nothing.
  ASSERT_EQ(kinds(take_items()).back(), "cancelled");
  // Counts 1 and not 0: the card is registered, but it has neither an enrolment nor a scan time.
  EXPECT_EQ(count("SELECT COUNT(*) FROM removable_volumes WHERE volume_key = 'CARD-1' AND enrolled_at IS NULL "
                  "AND last_scan_at IS NULL"),
            1);
}

}  // namespace
