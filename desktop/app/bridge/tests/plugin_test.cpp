#include <gtest/gtest.h>

#include <fake_bridge/fake_bridge.hpp>
#include <resolve_client/rpc/api.hpp>
#include <resolve_client/rpc/client.hpp>
#include <sys/stat.h>

#include <common/local_socket.hpp>
#include <filesystem>
#include <thread>

#include "bridge_test_support.hpp"
#include "tavrin/bridge/ipc_server.hpp"
#include "test_support/support.hpp"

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
  EXPECT_EQ(common::json::dump(*ping), R"({"pong":true,"version":"0.7.2","protocolVersion":1})");
  auto auth = rpc::rpc_call("Bridge.AuthCheck", {});
  ASSERT_TRUE(auth);
  ASSERT_NE(auth->find("authorized"), nullptr);
  EXPECT_EQ(common::json::dump(*auth->find("authorized")), "false");

  ASSERT_TRUE(rpc::api::quit_bridge());
  test_support::wait_until([&] { return !rpc::is_bridge_reachable(); }, std::chrono::milliseconds(10));
  EXPECT_FALSE(rpc::is_bridge_reachable());
}

namespace {
std::string rpc_error(const std::string& path) {
  auto r = rpc::rpc_call(path, {});
  return r ? "answered " + common::json::dump(*r) : r.error().display();
}
}  // namespace

// The plugin's own socket is private from the start, and only the scripting objects' own methods
// can be called through it.
TEST(BridgePlugin, ServesOnlyTheScriptingObjectsOwnMethodsToItsUser) {
  fake_bridge::FakeBridge bridge;
  struct stat st {};
  ASSERT_EQ(::lstat(bridge.socket_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(rpc::rpc_call("Resolve.GetVersionString", {}));
  for (const char* path : {"Resolve.toString", "Resolve.constructor", "Resolve.hasOwnProperty", "Resolve.__proto__",
                           "Resolve.__defineGetter__", "Resolve.valueOf", "Resolve._w"})
    EXPECT_EQ(rpc_error(path), std::string("RPC call failed: Method not found: ") + path) << path;
}

// The application socket is trusted only when it is a socket of this user: a file or a link someone
// put at the path is never asked.
TEST(BridgePlugin, TrustsOnlyAnApplicationSocketOfItsUser) {
  bridge_test::Env env;
  auto real = (env.root / "real.sock").string();
  ipc_server::Server server(*env.app, real);
  ASSERT_TRUE(server.start());
  auto app_sock = env.root / "app.sock";
  fake_bridge::FakeBridge bridge({"--app-socket", app_sock.string()});

  std::filesystem::create_symlink(real, app_sock);
  auto auth = rpc_error("Bridge.AuthCheck");
  EXPECT_NE(auth.find("not a socket of this user"), std::string::npos) << auth;
  std::filesystem::remove(app_sock);
  bridge_test::write(app_sock.string(), "not a socket");
  auth = rpc_error("Bridge.AuthCheck");
  EXPECT_NE(auth.find("not a socket of this user"), std::string::npos) << auth;
  std::filesystem::remove(app_sock);
  std::filesystem::rename(real, app_sock);
  EXPECT_TRUE(rpc::rpc_call("Bridge.AuthCheck", {}));
  server.stop();
}

// A plugin that stops removes its socket only while it is the one it bound.
TEST(BridgePlugin, StopRemovesOnlyTheSocketItBound) {
  fake_bridge::FakeBridge bridge;
  auto path = bridge.socket_path();
  // Another instance took the path over.
  std::filesystem::remove(path);
  auto other = common::local_socket::Server::start({.path = path}, [](const auto&) {});
  ASSERT_TRUE(other);
  bridge.stop();
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0) << "the other instance's socket was removed";
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  (*other)->stop();
  EXPECT_TRUE((*other)->remove_socket_file());
}
