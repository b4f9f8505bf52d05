// The application socket of a running `tavrin run`, crowded as a plugin or the user's other programs
// may crowd it: a process's connections beyond its share are answered with an error it can read, and
// idle connections of other processes, or crowds of half requests coming and going, never keep
// "app.ping" waiting.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tavrin/bridge/ipc_server.hpp"
#include "test_support/socket_crowd.hpp"
#include "test_support/support.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tavrin_app_lib::ipc_server::MAX_CLIENTS_PER_PROCESS;

namespace {

const std::string kAppSocketPing = "{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"app.ping\"}\n";
const std::string kAppSocketPong = R"({"jsonrpc":"2.0","id":7,"result":{"pong":true,"version":"0.7.2","protocolVersion":1}})";
const std::string kAppSocketTooMany = R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Too many connections"}})";

using test_support::connect_unix;

// The first line `fd` answers within `limit` ("" when the stream ends or the limit passes first).
std::string line_within(int fd, std::chrono::milliseconds limit) {
  std::string got;
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (auto nl = got.find('\n'); nl != std::string::npos) return got.substr(0, nl);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char b[4096];
    ssize_t n = ::recv(fd, b, sizeof b, 0);
    if (n <= 0) return got.find('\n') == std::string::npos ? "" : got;
    got.append(b, static_cast<std::size_t>(n));
  }
}

// "app.ping" on a connection of its own: the answer line (within `limit`).
std::string ping(const fs::path& socket, std::chrono::milliseconds limit) {
  int fd = connect_unix(socket.c_str());
  if (fd < 0) return "";
  [[maybe_unused]] auto sent = ::send(fd, kAppSocketPing.data(), kAppSocketPing.size(), MSG_NOSIGNAL);
  std::string line = line_within(fd, limit);
  ::close(fd);
  return line;
}

// Five processes of the user, each holding its share of connections to the socket (more than the
// server serves at once), each connection having sent `first` (maybe nothing).
struct Crowd : test_support::SocketCrowd {
  Crowd(const fs::path& socket, const std::string& first) : SocketCrowd(socket, 5, MAX_CLIENTS_PER_PROCESS, first) {}
  static constexpr std::size_t kSize = 5 * MAX_CLIENTS_PER_PROCESS;
};

class AppSocketProcess : public ::testing::Test {
protected:
  test_support::TempDir home{"tavrin-appsock"};
  fs::path socket = test_support::sockets_of(home.path()) / "app.sock";
  pid_t pid = -1;

  // No display: the instance serves the browser form (and opens no window).
  std::string env() const { return "env -u DISPLAY -u WAYLAND_DISPLAY " + test_support::isolated_env(home.path()); }

  void SetUp() override {
    const auto started = test_support::run_shell(env() + test_support::shell_quote(TAVRIN_BIN) + " run >" + test_support::shell_quote(home / "run.log") +
                                                 " 2>&1 & echo $!");
    pid = std::atoi(started.out.c_str());
    ASSERT_GT(pid, 0) << started.out;
    ASSERT_TRUE(test_support::wait_until([&] { return ping(socket, 2s) == kAppSocketPong; }, 50ms))
        << test_support::read_file(home / "run.log");
  }
  void TearDown() override {
    if (pid <= 0) return;
    test_support::run_shell(env() + test_support::shell_quote(TAVRIN_BIN) + " invoke force_exit '{}' >/dev/null 2>&1");
    if (!test_support::wait_until([&] { return ::kill(pid, 0) != 0 || ::waitpid(pid, nullptr, WNOHANG) == pid; }, 50ms))
      ::kill(pid, SIGKILL);
  }
};

}  // namespace

// A process that opens more connections than its share at once: the ones beyond it are answered with
// the protocol's error, the ones within it are served, and so is another process's ping.
TEST_F(AppSocketProcess, ConnectionsBeyondAProcessShareAreAnsweredWithAReadableError) {
  std::vector<int> held;
  for (std::size_t i = 0; i < MAX_CLIENTS_PER_PROCESS; ++i) {
    held.push_back(connect_unix(socket.c_str()));
    ASSERT_GE(held.back(), 0);
  }
  // The held ones answer: the server has them all (a connection is counted once it is accepted).
  for (int fd : held) {
    ASSERT_EQ(::send(fd, kAppSocketPing.data(), kAppSocketPing.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kAppSocketPing.size()));
    ASSERT_EQ(line_within(fd, 30s), kAppSocketPong);
  }
  std::vector<int> extra;
  for (int i = 0; i < 4; ++i) extra.push_back(connect_unix(socket.c_str()));
  for (int fd : extra) {
    ASSERT_GE(fd, 0);
    // The request may meet a refusal already written: the answer is read whatever the send did.
    [[maybe_unused]] auto sent = ::send(fd, kAppSocketPing.data(), kAppSocketPing.size(), MSG_NOSIGNAL);
  }
  for (int fd : extra) EXPECT_EQ(line_within(fd, 30s), kAppSocketTooMany);
  // The process's own share is still served, and another process is answered as ever.
  ASSERT_EQ(::send(held[3], kAppSocketPing.data(), kAppSocketPing.size(), MSG_NOSIGNAL), static_cast<ssize_t>(kAppSocketPing.size()));
  EXPECT_EQ(line_within(held[3], 30s), kAppSocketPong);
  EXPECT_EQ(test_support::run_shell("printf '%s' " + test_support::shell_quote(kAppSocketPing) + " | socat -t 30 - UNIX-CONNECT:" +
                                    test_support::shell_quote(socket))
                .out,
            kAppSocketPong + "\n");
  for (int fd : held) ::close(fd);
  for (int fd : extra) ::close(fd);
  // Once the share is free again the process is served.
  EXPECT_TRUE(test_support::wait_until([&] { return ping(socket, 5s) == kAppSocketPong; }, 50ms));
}

// Five processes of the user, each holding its share of connections idle (more than the server serves
// at once): the plugin's "app.ping" is answered at once all the same, not after the idle ones are let
// go (ten seconds).
TEST_F(AppSocketProcess, IdleConnectionsOfOtherProcessesNeverKeepThePingWaiting) {
  Crowd crowd(socket, "");
  ASSERT_EQ(crowd.connected(), Crowd::kSize);
  // Each ping is answered, and well before the idle connections' bound lets any of them go.
  for (int i = 0; i < 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ping(socket, 8s), kAppSocketPong) << "ping " << i;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, 5s) << "ping " << i;
  }
}

// Crowds that come and go, each connection of them having sent half a request and waiting: through
// every round the socket goes on accepting, and another process's pings are answered before the
// half requests' bound (ten seconds) lets any of them go.
TEST_F(AppSocketProcess, CrowdsOfHalfRequestsNeverStopTheSocketAccepting) {
  for (int round = 0; round < 20; ++round) {
    Crowd crowd(socket, R"({"jsonrpc":"2.0","id":1,"meth)");
    // The whole crowd gets in: the server takes each newcomer and lets the longest waiting go.
    ASSERT_EQ(crowd.connected(), Crowd::kSize) << "round " << round;
    for (int i = 0; i < 2; ++i) {
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(ping(socket, 5s), kAppSocketPong) << "round " << round << ", ping " << i;
      EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << "round " << round << ", ping " << i;
    }
  }
}
