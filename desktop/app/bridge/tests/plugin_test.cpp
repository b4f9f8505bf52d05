#include <gtest/gtest.h>

#include <fake_bridge/fake_bridge.hpp>
#include <resolve_client/rpc/api.hpp>
#include <resolve_client/rpc/client.hpp>
#include <thread>

#include "bridge_test_support.hpp"
#include "tavrin/bridge/ipc_server.hpp"

using namespace tavrin_app_lib;
namespace rpc = resolve_client::rpc;

// The plugin reaches the application through its socket; Bridge.Quit ends it.
TEST(BridgePlugin, CallsIntoTheApplicationAndQuits) {
  bridge_test::Env env;
  auto app_sock = (env.root / "app.sock").string();
  ipc_server::Server server(*env.app, app_sock);
  ASSERT_TRUE(server.start());
  fake_bridge::FakeBridge bridge({"--app-socket", app_sock});

  auto ping = rpc::rpc_call("Bridge.AppPing", {});
  ASSERT_TRUE(ping) << ping.error().display();
  EXPECT_EQ(ping->dump(), R"({"pong":true,"version":"0.7.2","protocolVersion":1})");
  auto auth = rpc::rpc_call("Bridge.AuthCheck", {});
  ASSERT_TRUE(auth);
  EXPECT_EQ((*auth)["authorized"], false);

  ASSERT_TRUE(rpc::api::quit_bridge());
  for (int i = 0; i < 300 && rpc::is_bridge_reachable(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(rpc::is_bridge_reachable());
}
