// The live Resolve commands against the real Bridge plugin under Node.js over the in-memory Resolve:
// one scenario per family, with the connection manager on an injected clock.

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/clock.hpp"
#include "fake_bridge/fake_bridge.hpp"
#include "resolve_client/rpc/connection_manager.hpp"
#include "resolve_client/rpc/handle.hpp"
#include "tavrin/auth/auth.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/sql/startup.hpp"
#include "tavrin/lifecycle/window.hpp"
#include "resolve_client/rpc/client.hpp"
#include "tavrin/resolve/database_state.hpp"
#include "tavrin/resolve_live/live.hpp"
#include "tavrin/resolve_live/media_pool_import.hpp"
#include "tavrin/resolve_live/render_event.hpp"
#include "test_support/app_harness.hpp"
#include "test_support/support.hpp"

using namespace tavrin_app_lib;
using fake_bridge::Json;
namespace fs = std::filesystem;
using resolve_client::rpc::connection_manager::RpcConnectionManager;

namespace {

// Records app events for the tests. The listener may add from another thread, so m guards seen and
// cv wakes a waiting test.
struct Events {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<std::string, Json>> seen;
  void add(std::string_view name, const std::string& payload) {
    std::lock_guard l(m);
    // With exceptions switched off, a malformed payload is stored as a discarded value instead of
    // throwing inside the listener.
    seen.emplace_back(std::string(name), Json::parse(payload, nullptr, false));
    cv.notify_all();
  }
  // Waits (real time, at most the test's time limit unless told) until `pred` holds over the events seen.
  template <class P>
  bool wait(P pred, std::chrono::seconds limit = test_support::time_limit()) {
    // pred runs with m held, so it must not call named, which would lock the same mutex again.
    // Events that arrived before the call count too, and false means the limit ran out.
    std::unique_lock l(m);
    return cv.wait_for(l, limit, [&] { return pred(seen); });
  }
  // Returns copies, so the result can be read without the lock. Callers that use front() have to
  // wait for the event first, as the list may be empty.
  std::vector<std::pair<std::string, Json>> named(const std::string& n) {
    std::lock_guard l(m);
    std::vector<std::pair<std::string, Json>> out;
    for (auto& e : seen)
      if (e.first == n) out.push_back(e);
    return out;
  }
};

// Takes the vector and no lock, which is what lets it serve inside a wait predicate.
bool has(const std::vector<std::pair<std::string, Json>>& v, const std::string& name) {
  for (auto& e : v)
    if (e.first == name) return true;
  return false;
}

// Puts the commands, their states and a connection manager on one app harness, with the fake
// Bridge as the other end. Each test gets a fresh fixture, so changes to the fake Resolve do not
// carry over.
class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    resolve::register_live_commands(h.commands());
    resolve::manage_live_states(h.app());
    resolve::manage_resolve_states(h.app());
    // The app gets a plain pointer; the fixture keeps ownership and has to keep the manager alive
    // while commands may use it.
    h.app().manage(std::make_shared<resolve::ConnectionManagerRef>(resolve::ConnectionManagerRef{manager.get()}));
    h.app().listen([this](std::string_view name, const std::string& payload) { events.add(name, payload); });
  }
  // The order matters. The manager goes first, then the app finishes its work, then pending handle
  // releases drain. events is destroyed before the harness, so no listener call may still be under
  // way when the members go.
  void TearDown() override {
    manager.reset();
    h.app().wait_idle();
    resolve_client::rpc::handle::wait_for_pending_releases();
  }
  void start_heartbeat_and_listener() {
    ASSERT_TRUE(resolve::start_bridge_heartbeat(h.app()));
    // The listener subscribes the three default callbacks once the first probe found the Bridge.
    test_support::wait_until([&] { return bridge.count("WorkflowIntegration.RegisterCallback") >= 3; });
    // The result of the wait is not looked at, so this assertion is what turns a timeout into a
    // failure.
    ASSERT_GE(bridge.count("WorkflowIntegration.RegisterCallback"), 3);
  }
  // The pool is handed to the app and returned as well, so a test reads the same database the
  // commands write. It lives under the harness's root folder.
  std::shared_ptr<sql::Pool> open_db() {
    auto pool = sql::open_at_startup(h.root() / "data", sql::headless_dialogs());
    EXPECT_TRUE(pool);
    auto p = std::make_shared<sql::Pool>(std::move(*pool));
    h.app().manage(p);
    return p;
  }

  // Members are destroyed in reverse, so the Bridge outlives the harness and the manager that talk
  // to it.
  fake_bridge::FakeBridge bridge;
  test_support::AppHarness h{"tavrin-live"};
  // Declared before manager because the manager's initializer takes it.
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::unique_ptr<RpcConnectionManager> manager = std::make_unique<RpcConnectionManager>(clock);
  Events events;
};

TEST_F(Live, HeartbeatReportsTheFirstProbeAndResolveQuitInOrder) {
  // A lastChecked of 0 tells "not probed yet" from "probed and not found"; after a probe it must
  // be above 0.
  EXPECT_EQ(h.call("get_bridge_status").json, R"({"connected":false,"lastChecked":0})");
  start_heartbeat_and_listener();
  auto status = h.call("get_bridge_status");
  EXPECT_TRUE(status.value.find("connected")->as_bool());
  EXPECT_GT(status.value.find("lastChecked")->as_int(), 0);
  // A second start registers nothing again.
  ASSERT_TRUE(resolve::start_bridge_heartbeat(h.app()));

  // Drops the events of connecting, so that the exact comparison below sees just those caused by
  // quitting.
  events.seen.clear();
  // Resolve is gone once it says it quits: from now on the heartbeat's probes find no socket, so the
  // state cannot flip back to connected behind the final check.
  std::filesystem::rename(bridge.socket_path(), bridge.socket_path() + ".gone");
  bridge.fire("ResolveQuit");
  // The callback is expected last, so once it has arrived the two events before it are in the list
  // as well.
  ASSERT_TRUE(events.wait([](auto& s) { return has(s, "resolve-callback"); }));
  std::vector<std::string> order;
  for (auto& [n, p] : events.seen) order.push_back(n);
  // The connection state has to change before the interface hears of the quit, or a view reacting
  // to the callback could still read the old state.
  ASSERT_EQ(order, (std::vector<std::string>{"bridge-connection-changed", "toast-notification", "resolve-callback"}));
  EXPECT_EQ(events.seen[0].second["connected"], false);
  EXPECT_EQ(events.seen[1].second["title"], "DaVinci Resolve 已退出");
  EXPECT_EQ(events.seen[2].second, Json::parse(R"({"event":"ResolveQuit"})"));
  EXPECT_FALSE(h.call("get_bridge_status").value.find("connected")->as_bool());
}

// The status already reads as disconnected, so a failed first probe changes nothing. The event
// must come all the same, as listeners would otherwise not learn that a probe took place.
TEST_F(Live, FirstProbeWithoutThePluginStillReportsOnce) {
  bridge.stop();
  ASSERT_TRUE(resolve::start_bridge_heartbeat(h.app()));
  ASSERT_TRUE(events.wait([](auto& s) { return has(s, "bridge-connection-changed"); }));
  auto st = h.call("get_bridge_status");
  EXPECT_FALSE(st.value.find("connected")->as_bool());
  EXPECT_GT(st.value.find("lastChecked")->as_int(), 0);
  EXPECT_EQ(events.named("bridge-connection-changed").front().second["connected"], false);
  EXPECT_FALSE(h.call("check_resolve_bridge").value.as_bool());
}

TEST_F(Live, ProjectSummaryAndReload) {
  auto s = h.call("get_project_summary");
  ASSERT_TRUE(s.ok) << s.json;
  // The whole text is compared, so key order and number form such as 24.0 are part of what is
  // checked. The 6000 ms come from 144 frames at 24 fps.
  EXPECT_EQ(s.json,
            R"({"projectName":"Demo Project","timelineCount":1,"currentTimeline":{"name":"Timeline 1","durationMs":6000,)"
            R"("durationFormatted":"00:00:06","frameRate":24.0,"resolutionWidth":1920,"resolutionHeight":1080,)"
            R"("videoTrackCount":1,"audioTrackCount":1,"subtitleTrackCount":0},"colorManagement":{"rcmEnabled":true,)"
            R"("colorScienceMode":"davinciYRGBColorManagedv2","rcmPresetMode":"","inputColorSpace":"",)"
            R"("timelineColorSpace":"Rec.709 Gamma 2.4","outputColorSpace":""}})");
  // With an ACES science mode, colour management still counts as enabled but the preset is null,
  // whereas the managed RGB mode above reports it as text.
  bridge.control({{"cmd", "projectSetting"}, {"key", "colorScienceMode"}, {"value", "acescct"}});
  auto aces_answer = h.call("get_project_summary");
  auto aces = aces_answer.value.find("colorManagement");
  ASSERT_TRUE(aces) << aces_answer.json;
  EXPECT_TRUE(aces->find("rcmEnabled")->as_bool());
  EXPECT_TRUE(aces->find("rcmPresetMode")->is_null());

  // A failed save never leads to closing the project.
  bridge.control({{"cmd", "script"}, {"path", "SaveProject"}, {"error", "disk full"}});
  auto failed = h.call("reload_project");
  EXPECT_FALSE(failed.ok);
  EXPECT_NE(failed.json.find("Failed to reload project: RPC call failed: disk full"), std::string::npos) << failed.json;
  // The second way to fail: the call works but answers false. It must stop the reload just like
  // the error before it.
  bridge.script("SaveProject", false);
  EXPECT_NE(h.call("reload_project").json.find("SaveProject returned false"), std::string::npos);
  // Counted after both failures, since closing a project that was not saved would lose its
  // changes.
  EXPECT_EQ(bridge.count("CloseProject"), 0);
  // A scripted answer serves one call, so this third save gets the fake's normal success and the
  // reload goes through.
  auto ok = h.call("reload_project");
  EXPECT_EQ(ok.json, "true");
  EXPECT_EQ(bridge.count("CloseProject"), 1);
}

TEST_F(Live, TimelineInfoMarksTracksAndResolution) {
  // Two tracks are added to the one already present, which makes the three in the expected list.
  bridge.control({{"cmd", "addTracks"}, {"type", "audio"}, {"count", 2}});
  bridge.script("GetTrackName", 7);  // not a text: the default name
  // Used up by the first track, so tracks 2 and 3 report enabled.
  bridge.script("GetIsTrackEnabled", false);
  // The in mark exists under audio only, while out differs: video says 5 and audio 9. The expected
  // 1 and 5 show that video wins and audio fills the gap.
  bridge.script("GetMarkInOut", Json::parse(R"({"video":{"out":5},"audio":{"in":1,"out":9}})"));
  auto info = h.call("get_timeline_info");
  ASSERT_TRUE(info.ok) << info.json;
  // The marks are passed on as they came, without the timeline's start frame of 86400 being added.
  EXPECT_EQ(info.json,
            R"({"name":"Timeline 1","startFrame":86400,"endFrame":86544,"frameRate":24.0,"durationMs":6000,)"
            R"("audioTracks":[{"index":1,"name":"Audio 1","enabled":false},{"index":2,"name":"Audio 2","enabled":true},)"
            R"({"index":3,"name":"Audio 3","enabled":true}],"markIn":1,"markOut":5})");
  bridge.control({{"cmd", "timelineSetting"}, {"key", "timelineResolutionWidth"}, {"value", " 3840 "}});
  bridge.control({{"cmd", "timelineSetting"}, {"key", "timelineResolutionHeight"}, {"value", "tall"}});
  EXPECT_EQ(h.call("get_timeline_resolution").json, R"({"width":3840,"height":1080})");
  EXPECT_EQ(h.call("get_video_track_count").json, "1");
}

// Covers the search below a title and the change of frame rate in one setup: a clip on V1, nothing
// on V2 and a title on V3, all read at the same playhead.
TEST_F(Live, CurrentItemSkipsATitleForTheVideoBelowAndConvertsRates) {
  // Close to the clip's 24 fps but beyond the 0.01 tolerance, so the conversion does run.
  bridge.control({{"cmd", "timelineSetting"}, {"key", "timelineFrameRate"}, {"value", "23.976"}});
  Json video = {{"Video Codec", "H.264"}, {"File Path", "/media/a.mov"}, {"Resolution", "4608x3164"}, {"FPS", "24"}};
  // The playhead is 100 timeline frames into the clip; 100 / 23.976 × 24 = 100.1 rounds to 100,
  // and the source start of 10 makes 110.
  bridge.control({{"cmd", "placeItem"}, {"type", "video"}, {"track", 1}, {"start", 87000}, {"end", 88000},
                  {"srcStart", 10}, {"name", "a.mov"}, {"props", video}});
  // Null properties stand for an item with no media behind it, as with a title, so it has no codec
  // and no file path.
  bridge.control({{"cmd", "placeItem"}, {"type", "video"}, {"track", 3}, {"start", 87000}, {"end", 88000},
                  {"name", "Title"}, {"props", nullptr}});
  bridge.control({{"cmd", "timecode"}, {"value", "01:00:29:04"}});  // frame 87100 at nominal 24
  auto r = h.call("get_current_timeline_item_info");
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.json, R"({"fileName":"a.mov","currentSourceFrame":110,"filePath":"/media/a.mov","isVideo":true,)"
                    R"("trackIndex":1,"sourceResolution":"4608x3164"})");
  // With the track given, the title is chosen as it is.
  EXPECT_EQ(h.call("get_current_timeline_item_info", R"({"trackIndex":3})").json,
            R"({"fileName":"Title","currentSourceFrame":0,"filePath":null,"isVideo":false,"trackIndex":3,)"
            R"("sourceResolution":null})");
  // V2 exists but holds no item, which gives null rather than an error or a fall back to V1.
  EXPECT_EQ(h.call("get_current_timeline_item_info", R"({"trackIndex":2})").json, "null");
  bridge.control({{"cmd", "set"}, {"key", "page"}, {"value", "media"}});
  EXPECT_EQ(h.call("get_current_timeline_item_info").json, "null");
}

TEST_F(Live, ImportIntoNestedFoldersWithAnImageSequence) {
  auto dir = h.root() / "media";
  fs::create_directories(dir / "dpx");
  // Needs ffmpeg on the path. It writes frames 1 to 3, and its messages are captured so that the
  // assertion below can show them.
  auto made = test_support::run_shell("ffmpeg -v error -f lavfi -i testsrc=size=64x36:rate=24 -frames:v 3 -start_number 1 " +
                                      test_support::shell_quote((dir / "dpx" / "shot_%04d.dpx").string()) + " 2>&1");
  ASSERT_EQ(made.status, 0) << made.out;
  test_support::write_file(dir / "movie.mov", "x");
  // Only the outer folder exists beforehand, so the import has to reuse it and create just the
  // inner one; the count of AddSubFolder calls checks this.
  bridge.control({{"cmd", "addFolder"}, {"path", {"Shots"}}});

  // Just the middle frame of the sequence is named, yet the request has to cover the whole run
  // from 1 to 3.
  auto n = resolve::media_pool_import::import_files_to_folder(
      {(dir / "movie.mov").string(), (dir / "dpx" / "shot_0002.dpx").string()}, {"Shots", "Day 1"});
  ASSERT_TRUE(n) << n.error().display();
  // The sequence counts as one item, so the result is 2 and not the four files on disk.
  EXPECT_EQ(*n, 2u);
  // The two kinds travel in separate calls: a movie as a list of paths, a sequence as a pattern
  // with its first and last index.
  auto calls = bridge.requests("ImportMedia");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0][1], Json::array({(dir / "movie.mov").string()}));
  EXPECT_EQ(calls[1][1].dump(), Json::array({{{"FilePath", (dir / "dpx" / "shot_%04d.dpx").string()},
                                              {"StartIndex", 1},
                                              {"EndIndex", 3}}})
                                    .dump());
  EXPECT_EQ(bridge.count("AddSubFolder"), 1);
  auto pool = bridge.control({{"cmd", "mediaPool"}});
  EXPECT_EQ(pool["children"][0]["name"], "Shots");
  EXPECT_EQ(pool["children"][0]["children"][0]["name"], "Day 1");
  EXPECT_EQ(pool["children"][0]["children"][0]["clips"].size(), 2u);
  EXPECT_EQ(h.call("media_pool_get_folder_tree").json, R"([{"name":"Shots","children":[{"name":"Day 1","children":[]}]}])");

  // With the Bridge gone, an empty list must still be reported as a bad argument, which shows that
  // the input is checked before the connection.
  bridge.stop();
  auto empty = resolve::media_pool_import::import_files_to_folder({}, {});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().display(), "无效参数: 没有可导入的素材");
  auto down = resolve::media_pool_import::import_files_to_folder({"/x.mov"}, {});
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().text(), "DaVinci Resolve Bridge 未连接，请确保 DaVinci Resolve 正在运行");
}

// Follows a batch from the render command to its history rows, toast, webhook and log entry, then
// checks an external render and a damaged configuration against the same receiver.
TEST_F(Live, RenderBatchWritesHistoryEventsAndOneWebhook) {
  auto db = open_db();
  httplib::Server receiver;
  // Atomic because the handler runs on the server's threads while the test reads the count.
  std::atomic<int> hits{0};
  std::string got_header;
  receiver.Post("/hook", [&](const httplib::Request& req, httplib::Response& res) {
    got_header = req.get_header_value("X-Token");
    ++hits;
    res.set_content("ok", "text/plain");
  });
  // The port is picked by the system, so it has to be bound before the address can be written into
  // the configuration.
  int port = receiver.bind_to_any_port("127.0.0.1");
  ASSERT_TRUE(db->execute("INSERT INTO webhook_configs (account_id, webhook_url, webhook_method, custom_headers, "
                          "created_at, updated_at) VALUES ('acct-1', ?1, 'POST', ?2, 0, 0)",
                          "http://127.0.0.1:" + std::to_string(port) + "/hook",
                          std::string(R"([{"key":"X-Token","value":"t1"}])")));
  std::thread serve([&] { receiver.listen_after_bind(); });
  while (!receiver.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A failed assertion returns from the test early, and destroying a thread that was not joined
  // ends the process. This guard is declared after the server and the thread, so it runs before
  // either is destroyed.
  struct Join {
    httplib::Server& s;
    std::thread& t;
    ~Join() {
      s.stop();
      t.join();
    }
  } join{receiver, serve};
  // Signed in as acct-1: a token whose payload names the account.
  ASSERT_TRUE(auth::set_access_token(h.app(), "eyJhbGciOiJub25lIn0.eyJzdWIiOiJhY2N0LTEiLCJleHAiOjQxMDI0NDQ4MDB9.sig"));
  ASSERT_TRUE(h.app().settings().set("renderNotifyWebhook", common::json::Value(true)));
  start_heartbeat_and_listener();
  bridge.control({{"cmd", "addRenderJob"}});
  bridge.control({{"cmd", "addRenderJob"}});

  // Renders the queued jobs and waits until the render's end has been handled.
  auto render_all = [&] {
    auto started = h.call("start_rendering", R"({"jobIds":[],"interactive":false})");
    ASSERT_TRUE(started.ok) << started.json;
    // Both signals are awaited, whichever comes first, and wait_idle then lets the remaining work
    // finish, such as the webhook and its log entry.
    ASSERT_TRUE(events.wait([](auto& s) { return has(s, "render-completed"); }));
    ASSERT_TRUE(events.wait([](auto& s) {
      for (auto& e : s)
        if (e.first == "resolve-callback" && e.second["event"] == "RenderStop") return true;
      return false;
    }));
    h.app().wait_idle();
  };
  // An ASSERT inside the lambda leaves just the lambda; this macro makes the test itself stop.
  ASSERT_NO_FATAL_FAILURE(render_all());
  EXPECT_EQ(events.named("render-completed").front().second, Json::parse(R"({"totalJobs":2,"successJobs":2,"failedJobs":0})"));
  auto toasts = events.named("toast-notification");
  // Two finished jobs still give one toast, which carries the totals.
  ASSERT_EQ(toasts.size(), 1u);
  EXPECT_EQ(toasts[0].second["title"], "渲染全部完成");
  EXPECT_EQ(toasts[0].second["message"], "总计 2 个任务，成功 2，失败 0");
  auto rows = db->fetch_all<std::tuple<std::int64_t, std::string>>("SELECT id, render_status FROM render_history ORDER BY id");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 2u);
  auto log = db->fetch_all<std::tuple<std::string, std::string, std::string, std::optional<std::string>>>(
      "SELECT source_ids, action_type, trigger_status, error_message FROM event_trigger_log");
  ASSERT_TRUE(log);
  // The batch leaves one log entry whose source_ids lists both history rows, in the form "[1,2]".
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ(std::get<0>((*log)[0]), "[" + std::to_string(std::get<0>((*rows)[0])) + "," +
                                        std::to_string(std::get<0>((*rows)[1])) + "]");
  EXPECT_EQ(std::get<1>((*log)[0]), "webhook");
  EXPECT_EQ(std::get<2>((*log)[0]), "success") << std::get<3>((*log)[0]).value_or("");
  EXPECT_EQ(hits.load(), 1);
  EXPECT_EQ(got_header, "t1");

  // An external render in which nothing changed: only the generic toast.
  events.seen.clear();
  bridge.fire("RenderStart");
  // Gives the handling of RenderStart time to finish, so that RenderStop is compared with the
  // state recorded at the start.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  bridge.fire("RenderStop");
  ASSERT_TRUE(events.wait([](auto& s) { return has(s, "toast-notification"); }));
  h.app().wait_idle();
  EXPECT_EQ(events.named("toast-notification").front().second["title"], "渲染任务结束");
  EXPECT_TRUE(events.named("render-completed").empty());

  // Headers another program damaged: the webhook is not sent without them, and its failure names the
  // field.
  ASSERT_TRUE(db->execute(R"(UPDATE webhook_configs SET custom_headers = '[{"key":"X-Token"}]')"));
  // wait also accepts events already recorded, so without clearing them render_all would return on
  // those of an earlier render.
  events.seen.clear();
  bridge.control({{"cmd", "addRenderJob"}});
  ASSERT_NO_FATAL_FAILURE(render_all());
  auto hooks = db->fetch_all<std::tuple<std::string, std::optional<std::string>>>(
      "SELECT trigger_status, error_message FROM event_trigger_log WHERE action_type = 'webhook' ORDER BY id");
  ASSERT_TRUE(hooks);
  // The external render added no entry, so the second one belongs to this batch.
  ASSERT_EQ(hooks->size(), 2u);
  EXPECT_EQ(std::get<0>((*hooks)[1]), "failed");
  EXPECT_NE(std::get<1>((*hooks)[1]).value_or("").find("custom_headers"), std::string::npos) << std::get<1>((*hooks)[1]).value_or("");
  // Still the count from the first batch: the damaged headers stopped the request before it was
  // sent.
  EXPECT_EQ(hits.load(), 1);
}

TEST_F(Live, AudioExportRestoresTracksAndFailsOnAChineseCancel) {
  bridge.control({{"cmd", "addTracks"}, {"type", "audio"}, {"count", 2}});
  // Tracks 1 and 3 get 48 frames each. Track 2 is left out of the export, so it is the one that
  // would show if the states were not put back.
  for (int track : {1, 3})
    bridge.control({{"cmd", "placeItem"}, {"type", "audio"}, {"track", track}, {"start", 86400}, {"end", 86448},
                    {"props", Json::object()}});
  auto out = h.root() / "out";
  fs::create_directories(out);
  auto args = Json{{"settings", {{"trackIndices", {1, 3}}, {"outputDir", out.string()}, {"filename", "mix"}}}}.dump();
  auto r = h.call("export_timeline_audio", args);
  ASSERT_TRUE(r.ok) << r.json;
  EXPECT_EQ(r.value.find("audioPath")->as_string(), (out / "mix.wav").string());
  EXPECT_GT(fs::file_size(out / "mix.wav"), 1000u);
  // The states are read from the fake Resolve itself, not from the command's answer.
  EXPECT_EQ(bridge.control({{"cmd", "trackStates"}, {"type", "audio"}}), Json::parse("[true,true,true]"));
  auto phases = events.named("audio-export-progress");
  // Only the first and last phase are fixed; how many progress events lie between them may vary.
  ASSERT_GE(phases.size(), 4u);
  EXPECT_EQ(phases.front().second["phase"], "preparing");
  EXPECT_EQ(phases.back().second["phase"], "complete");

  // Resolve reports its status in the interface language, so a cancel has to be recognised from
  // the Chinese text as well as the English.
  bridge.control({{"cmd", "set"}, {"key", "statusLang"}, {"value", "zh"}});
  bridge.control({{"cmd", "set"}, {"key", "renderOutcome"}, {"value", "cancel"}});
  auto cancelled = h.call("export_timeline_audio", args);
  EXPECT_FALSE(cancelled.ok);
  EXPECT_NE(cancelled.json.find("Render failed: 已取消"), std::string::npos) << cancelled.json;
  // Restoring must also happen on the failure path, or a cancelled export would leave the user's
  // timeline changed.
  EXPECT_EQ(bridge.control({{"cmd", "trackStates"}, {"type", "audio"}}), Json::parse("[true,true,true]"));

  auto refused = h.call("export_timeline_audio", R"({"settings":{"exportRange":null}})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(h.call("export_timeline_audio", R"({"settings":{"exportRange":{"type":"custom","markIn":1,"markOut":2}}})").ok,
            false);
}

// A mode of 5 is not refused: the command succeeds and 0 goes to Resolve in its place.
TEST_F(Live, GradeModesOutsideTheTableSendZero) {
  auto r = h.call("apply_grade_from_drx", R"({"drxPath":"/grades/a.drx","gradeMode":5})");
  EXPECT_EQ(r.json, "true");
  auto sent = bridge.requests("ApplyGradeFromDRX");
  ASSERT_EQ(sent.size(), 1u);
  // Index 2 is the grade mode in the recorded request.
  EXPECT_EQ(sent[0][2], 0);
  bridge.stop();
  EXPECT_NE(h.call("apply_grade_from_drx", R"({"drxPath":"/a.drx","gradeMode":1})").json.find("DaVinci Resolve 未运行"),
            std::string::npos);
}

TEST_F(Live, AHungResolveEndsTheCallAtTheTenSecondLimit) {
  // The RPC client keeps its own clock, apart from the fixture's, so the limit can pass without
  // ten real seconds.
  auto rpc_clock = std::make_shared<common::ManualClock>();
  resolve_client::rpc::set_rpc_clock(rpc_clock);
  bridge.fault("hang", true);
  std::atomic<bool> done{false};
  // Time has to move while the call below blocks this thread. One second per 20 ms brings the
  // limit after about a fifth of a second.
  std::thread ticker([&] {
    while (!done) {
      rpc_clock->advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  auto r = h.call("get_timeline_info");
  // The ticker is stopped and joined before any check, and before the clock is put back. The clock
  // is global, so leaving it in place would affect later tests, and the hang has to end before
  // TearDown waits for releases.
  done = true;
  ticker.join();
  resolve_client::rpc::set_rpc_clock(nullptr);
  bridge.fault("hang", false);
  EXPECT_FALSE(r.ok);
  EXPECT_NE(r.json.find("RPC call timed out after 10s"), std::string::npos) << r.json;
}

TEST_F(Live, MetadataWindowOpensOnceAboveTheMonitorsRightEdge) {
  // No window manager has been registered yet, so the command has to answer with its creation
  // error.
  EXPECT_NE(h.call("open_timeline_item_metadata_window").json.find("创建窗口失败"), std::string::npos);
  auto windows = std::make_shared<window::Windows>();
  h.app().manage(windows);
  // At scale 2 this is 2560 × 1440 in window units, which keeps the height between its limits of
  // 600 and 1200.
  h.app().manage(std::make_shared<resolve::PrimaryMonitor>(resolve::PrimaryMonitor{5120, 2880, 2}));
  EXPECT_EQ(h.call("open_timeline_item_metadata_window").json, "null");
  auto w = windows->get("timeline-item-metadata");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->title, "元数据");
  EXPECT_EQ(w->width, 360);
  EXPECT_EQ(w->height, 1152);  // 1440 × 0.8
  // Minimized by hand, so that the second call has something to undo; it must restore this window
  // under the same label.
  windows->update("timeline-item-metadata", [](window::WindowChrome& c) { c.minimized = true; });
  EXPECT_EQ(h.call("open_timeline_item_metadata_window").json, "null");
  EXPECT_FALSE(windows->get("timeline-item-metadata")->minimized);
}

}  // namespace
