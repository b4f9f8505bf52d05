#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fake_bridge/fake_bridge.hpp>
#include <mutex>

#include "resolve_client/rpc/api.hpp"
#include "resolve_client/rpc/client.hpp"
#include "resolve_client/rpc/connection_manager.hpp"
#include "test_support.hpp"
#include "test_support/endless_peer.hpp"
#include "test_support/support.hpp"

using namespace resolve_client;
using namespace resolve_client::rpc;
using connection_manager::RpcConnectionManager;
using namespace std::chrono_literals;

namespace {

// Records what the callbacks hear and lets the test wait for it.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<Clock::steady_time, bool>> changes;
  std::map<std::string, int> events;

  void change(Clock::steady_time at, bool up) {
    std::lock_guard l(mu);
    changes.emplace_back(at, up);
    cv.notify_all();
  }
  void event(const std::string& name) {
    std::lock_guard l(mu);
    ++events[name];
    cv.notify_all();
  }
  template <typename Pred>
  bool wait(Pred pred, std::chrono::milliseconds limit = test_support::time_limit()) {
    // Some conditions are asked of the peer, so look again every few ms.
    auto until = std::chrono::steady_clock::now() + limit;
    std::unique_lock l(mu);
    while (!pred()) {
      if (std::chrono::steady_clock::now() >= until) return false;
      cv.wait_for(l, 5ms);
    }
    return true;
  }
};

}  // namespace

TEST(ConnectionManager, HeartbeatListenerQuitAndCooldown) {
  fake_bridge::FakeBridge bridge;
  auto clock = std::make_shared<ManualClock>();
  RpcConnectionManager m(clock);
  Recorder rec;
  // The heartbeat moves the clock on while the quit is handled, so the
  // cool-down is measured from the clock's reading before the trigger.
  std::atomic<Clock::steady_time> quit_at{};
  m.on_connection_change([&](bool up) { rec.change(clock->now(), up); });
  m.register_callback("ResolveQuit", [&] {
    quit_at = clock->now();
    rec.event("ResolveQuit");
    m.trigger_disconnection();
    m.stop();
  });
  m.register_callback("RenderStop", [&] { rec.event("RenderStop"); });

  m.start_heartbeat();
  ASSERT_TRUE(rec.wait([&] { return !rec.changes.empty(); }));
  EXPECT_TRUE(rec.changes[0].second);  // first probe reports the Bridge reachable

  // Subsystem 8's pattern: pause polling and listen for events.
  m.pause_heartbeat_polling();
  m.start();
  ASSERT_TRUE(rec.wait([&] { return bridge.count("WorkflowIntegration.RegisterCallback") == 2; }));
  bridge.fire("RenderStop");
  ASSERT_TRUE(rec.wait([&] { return rec.events["RenderStop"] == 1; }));

  bridge.fire("ResolveQuit");
  ASSERT_TRUE(rec.wait([&] { return rec.changes.size() >= 2; }));
  EXPECT_FALSE(rec.changes[1].second);
  EXPECT_EQ(rec.events["ResolveQuit"], 1);

  // The Bridge still accepts connections, yet nothing reports it up again
  // until the ten-second cool-down has passed on the clock.
  ASSERT_TRUE(rec.wait([&] { return rec.changes.size() >= 3; }));
  EXPECT_TRUE(rec.changes[2].second);
  EXPECT_GE(rec.changes[2].first - quit_at.load(), 10s);

  // Then the Bridge goes away: reported once.
  bridge.stop();
  ASSERT_TRUE(rec.wait([&] { return rec.changes.size() >= 4; }));
  EXPECT_FALSE(rec.changes[3].second);
  m.stop_heartbeat();
  EXPECT_FALSE(m.is_heartbeat_running());
}

TEST(ConnectionManager, RestartedListenerHandlesEachEventOnce) {
  fake_bridge::FakeBridge bridge;
  RpcConnectionManager m(std::make_shared<ManualClock>());
  Recorder rec;
  m.register_callback("RenderStart", [&] { rec.event("RenderStart"); });
  m.start();
  ASSERT_TRUE(rec.wait([&] { return bridge.count("WorkflowIntegration.RegisterCallback") == 1; }));
  m.stop();
  m.start();
  ASSERT_TRUE(rec.wait([&] { return bridge.count("WorkflowIntegration.RegisterCallback") == 2; }));
  std::this_thread::sleep_for(50ms);  // let the old connection wind down on the plugin side
  bridge.fire("RenderStart");
  ASSERT_TRUE(rec.wait([&] { return rec.events["RenderStart"] >= 1; }));
  bridge.fire("RenderStart");
  ASSERT_TRUE(rec.wait([&] { return rec.events["RenderStart"] >= 2; }));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rec.events["RenderStart"], 2);
}

TEST(ConnectionManager, RegistrationRulesAndOneShotCalls) {
  fake_bridge::FakeBridge bridge;
  test_support::LogCapture logs;
  RpcConnectionManager m(std::make_shared<ManualClock>());
  int first = 0, second = 0;
  m.register_callback("RenderStop", [&] { ++first; });
  m.register_callback("RenderStop", [&] { ++second; });
  EXPECT_EQ(logs.count("Replaced existing callback for event: RenderStop"), 1);

  ASSERT_TRUE(m.unregister_callback("RenderStop"));
  EXPECT_EQ(bridge.requests("WorkflowIntegration.DeregisterCallback").dump(), R"([["RenderStop"]])");

  ASSERT_TRUE(m.cleanup());
  EXPECT_EQ(bridge.requests("Module.CleanUp").dump(), "[[]]");

  // Without the Bridge the callback is still removed locally and the call's error returned.
  bridge.stop();
  m.register_callback("X", [] {});
  auto r = m.unregister_callback("X");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Kind::BridgeConnection);
  EXPECT_FALSE(m.cleanup().has_value());

  // Trigger while disconnected changes nothing.
  m.trigger_disconnection();
  EXPECT_EQ(logs.count("Already disconnected, skip trigger_disconnection"), 1);
}

TEST(ConnectionManager, EventLinesThatFitNoShape) {
  // A peer that subscribes nothing and sends odd lines on the event connection.
  test_support::CannedServer server(
      "\n{\"event\":5}\n{\"id\":0,\"result\":true,\"event\":\"RenderStop\"}\n{\"error\":\"nope\"}\n"
      "{\"event\":\"RenderStop\",\"data\":{\"x\":1}}\r\n{\"event\":\"Other\"}\n");
  test_support::LogCapture logs;
  RpcConnectionManager m(std::make_shared<ManualClock>());
  Recorder rec;
  m.register_callback("RenderStop", [&] { rec.event("RenderStop"); });
  m.start();
  ASSERT_TRUE(rec.wait([&] { return !m.is_listener_running(); }));
  EXPECT_EQ(rec.events["RenderStop"], 1);  // the response-shaped line runs nothing
  EXPECT_EQ(logs.count("Failed to parse message"), 2);
  EXPECT_EQ(logs.count("Received error: nope"), 1);
  EXPECT_EQ(logs.count("No callbacks registered for event: Other"), 1);
}

// A Bridge whose event line never ends: the listener drops the connection once the line passes its
// bound, having read little more than the bound.
TEST(ConnectionManager, AnEventLineThatNeverEndsClosesTheConnection) {
  test_support::SocketDir sockets("tvl");
  test_support::EndlessPeer peer(sockets / "bridge.sock", test_support::EndlessPeer::Pace::Flood);
  ::setenv("TAVRIN_BRIDGE_SOCKET", peer.path().c_str(), 1);
  struct Unset {
    ~Unset() { ::unsetenv("TAVRIN_BRIDGE_SOCKET"); }
  } unset;
  test_support::LogCapture logs;
  RpcConnectionManager m(std::make_shared<ManualClock>());
  Recorder rec;
  m.register_callback("RenderStop", [&] { rec.event("RenderStop"); });
  m.start();
  ASSERT_TRUE(peer.wait_closed(1, test_support::time_limit()));
  ASSERT_TRUE(rec.wait([&] { return !m.is_listener_running(); }));
  EXPECT_EQ(logs.count("An event line is longer than 67108864 bytes: closing the connection"), 1);
  EXPECT_GT(peer.bytes_sent(), MAX_ANSWER_BYTES);
  EXPECT_LT(peer.bytes_sent(), MAX_ANSWER_BYTES + (std::uint64_t{16} << 20));
  EXPECT_TRUE(rec.events.empty());
  m.stop();
}

TEST(ConnectionManager, RenderEventsOfTheStandInRenderer) {
  fake_bridge::FakeBridge bridge;
  RpcConnectionManager m(std::make_shared<ManualClock>());
  Recorder rec;
  m.register_callback("RenderStart", [&] { rec.event("RenderStart"); });
  m.register_callback("RenderStop", [&] { rec.event("RenderStop"); });
  m.start();
  ASSERT_TRUE(rec.wait([&] { return bridge.count("WorkflowIntegration.RegisterCallback") == 2; }));
  auto project = api::get_current_project().value();
  auto job = project.add_render_job().value();
  ASSERT_TRUE(project.start_rendering(std::vector<std::string>{job}, false).value());
  ASSERT_TRUE(rec.wait([&] { return rec.events["RenderStop"] == 1; }));
  EXPECT_EQ(rec.events["RenderStart"], 1);
  EXPECT_EQ(project.get_render_job_status(job).value().job_status, "Complete");
  // Deregistered names are no longer delivered.
  ASSERT_TRUE(m.unregister_callback("RenderStop"));
  ASSERT_TRUE(project.start_rendering(std::nullopt, false).value());
  ASSERT_TRUE(rec.wait([&] { return rec.events["RenderStart"] == 2; }));
  test_support::wait_until([&] { return !project.is_rendering_in_progress().value(); }, 10ms);
  EXPECT_EQ(rec.events["RenderStop"], 1);
}
