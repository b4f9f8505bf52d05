// The command pool and the blocking pool of the whole application: calls that wait on Resolve run on
// the blocking pool, so Bridge calls that hang hold up nothing else.
#include <gtest/gtest.h>
#include "common/result.hpp"

#include <fake_bridge/fake_bridge.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "test_support/shell_calls.hpp"
#include "app_lib.hpp"
#include "common/local_socket.hpp"
#include "instance_channel.hpp"
#include "resolve_client/rpc/client.hpp"
#include "test_support/support.hpp"

namespace pool_test {

using namespace tavrin_app_lib;
using namespace std::chrono_literals;

TEST(Pools, HangingBridgeCallsHoldUpNoOtherCommand) {
  fake_bridge::FakeBridge bridge;
  bridge.fault("hang", true);
  test::TempDir d;
  shell::Builder b;
  create_builder(b);
  // A command that asks Resolve, declared as the Resolve commands are.
  b.commands.add("test_resolve_version", shell::Mode::Blocking, {},
                 [](shell::App&) -> error::Result<std::string> {
                   auto r = TAVRIN_TRY_MAP(resolve_client::rpc::rpc_call_async("Resolve.GetVersionString", {}),
                                           [](auto&& e) { return error::Error::other(e.display()); });
                   return common::json::dump(r);
                 });
  shell::App app(shell::App::Options{test::paths_in(d.path()), nullptr});
  ASSERT_FALSE(setup(app));

  // More hanging calls than the command pool has threads.
  constexpr int kHanging = 6;
  std::atomic<int> answered{0};
  for (int i = 0; i < kHanging; ++i) {
    shell::Invocation inv;
    inv.name = "test_resolve_version";
    inv.args = common::json::Value::object();
    inv.respond = [&](bool ok, const std::string&) {
      if (ok) ++answered;
    };
    ASSERT_TRUE(shell::dispatch(app, b.commands, std::move(inv)));
  }
  test_support::wait_until([&] { return bridge.count("Resolve.GetVersionString") >= kHanging; }, 10ms);
  ASSERT_EQ(bridge.count("Resolve.GetVersionString"), kHanging);

  for (const char* name : {"get_gpu_info", "db_get_migration_info", "get_bridge_record"}) {
    auto started = std::chrono::steady_clock::now();
    auto a = test::call(app, b.commands, name, "{}");
    ASSERT_TRUE(a && a->ok) << name << (a ? a->json : "");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s) << name;
  }
  EXPECT_EQ(answered, 0);

  // Resolve answers at last: every waiting call gets its answer.
  bridge.fault("hang", false);
  app.wait_idle();
  EXPECT_EQ(answered, kHanging);
}

// Exit while a terminal `invoke` waits for a command that does not end: the client gets an answer at
// once, the server stops at once and its socket file goes.
TEST(InstanceChannel, StopAnswersAWaitingClientAndReturnsAtOnce) {
  test_support::SocketDir d;
  shell::CommandTable table;
  std::atomic<bool> started{false}, release{false};
  table.add("get_resolve_version", shell::Mode::Blocking, {}, [&](shell::App&) {
    started = true;
    while (!release) std::this_thread::sleep_for(5ms);
  });
  shell::App app(shell::App::Options{test::paths_in(d.path()), nullptr});
  auto path = d.path() / "command.sock";
  auto server = InstanceChannelServer::start(app, table, path);
  ASSERT_TRUE(server);
  std::string answer;
  std::thread client([&] {
    auto fd = common::local_socket::connect_same_user(path);
    if (!fd) return;
    common::local_socket::write_all(*fd, "{\"invoke\":\"get_resolve_version\",\"args\":{}}\n");
    char buf[512];
    for (ssize_t n; (n = ::recv(*fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    ::close(*fd);
  });
  while (!started) std::this_thread::sleep_for(2ms);
  auto t0 = std::chrono::steady_clock::now();
  server->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  client.join();
  EXPECT_EQ(answer, "{\"ok\":false,\"answer\":\"the application is exiting; the command did not finish\"}\n");
  EXPECT_FALSE(std::filesystem::exists(path));
  release = true;
  app.wait_idle();
}

}  // namespace pool_test
