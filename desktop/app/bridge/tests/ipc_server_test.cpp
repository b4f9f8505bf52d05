/*
 * Exercises the application's IPC server over real Unix sockets, comparing newline-terminated JSON
 * answers with exact text. Client is the raw peer: it writes bytes unchanged and hands back one
 * buffered answer line at a time. The fixture starts a fresh server per test, while the plain
 * tests build their own Env because they need a manual clock, several servers on one path or a
 * short idle bound. The later tests check who owns the socket file, and how the server treats
 * other users and a crowd of connections.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include "common/result.hpp"

#include <atomic>
#include <cstdio>
#include <thread>

#include "bridge_test_support.hpp"
#include "tavrin/bridge/ipc_server.hpp"

using namespace tavrin_app_lib;
using bridge_test::Env;
namespace fs = std::filesystem;

namespace {

// A client connection to the application socket.
class Client {
 public:
  explicit Client(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    // The structure is zeroed and one byte is held back, so the path stays terminated; a longer
    // path would be cut short.
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { ::close(fd_); }
  bool connected() const { return connected_; }
  void send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a signal that
      // would end the test process. The failure is not reported here; it shows up in the answer
      // the caller reads next.
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // The next answer line, or "" at the end of the stream.
  std::string line() {
    // Looks in the buffer before receiving, since one recv can bring several answers. With
    // "A\nB\n" buffered, the first call returns "A" and the second returns "B" without touching
    // the socket.
    for (;;) {
      auto nl = buf_.find('\n');
      if (nl != std::string::npos) {
        auto l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      char b[4096];
      ssize_t n = ::recv(fd_, b, sizeof b, 0);
      // End of stream and a receive error both give "", and an unfinished line is not returned.
      // There is no time limit, so a server that neither answers nor closes blocks the test here.
      if (n <= 0) return "";
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char b[512];
  while (auto n = std::fread(b, 1, sizeof b, p)) out.append(b, n);
  ::pclose(p);
  return out;
}

// Answers are compared as text, so member order and spacing count as well as the values.
const std::string kPong = R"({"pong":true,"version":"0.7.2","protocolVersion":1})";

}  // namespace

class IpcServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (env_.root / "app.sock").string();
    server_ = std::make_unique<ipc_server::Server>(*env_.app, path_);
    ASSERT_TRUE(server_->start());
  }
  void TearDown() override {
    // The server was built on the App that env_ holds, so it goes first, while env_ is still
    // alive.
    server_.reset();
  }
  Env env_;
  std::string path_;
  std::unique_ptr<ipc_server::Server> server_;
};

TEST_F(IpcServerTest, RequestsAndAnswers) {
  struct Case {
    std::string request;
    std::string answer;
  };
  // Besides plain errors, these pin the tolerant cases: a missing or different "jsonrpc" is
  // accepted, a missing id is answered as null, and a trailing carriage return is ignored. Method
  // names are case-sensitive, and a request without a method gets a null id even though it carried
  // one.
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"app.ping"})", R"({"jsonrpc":"2.0","id":7,"result":)" + kPong + "}"},
      {R"({"method":"app.ping"})", R"({"jsonrpc":"2.0","id":null,"result":)" + kPong + "}"},
      {R"({"jsonrpc":"1.0","id":"a","method":"app.ping"})", R"({"jsonrpc":"2.0","id":"a","result":)" + kPong + "}"},
      {"hello", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {"", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"id":3})", R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
      {R"({"id":3,"method":"x.y"})", R"({"jsonrpc":"2.0","id":3,"error":{"code":-32601,"message":"Method not found: x.y"}})"},
      {R"({"id":4,"method":"APP.PING"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: APP.PING"}})"},
      {"{\"id\":5,\"method\":\"app.ping\"}\r", R"({"jsonrpc":"2.0","id":5,"result":)" + kPong + "}"},
      {R"({"id":6,"method":"auth.check"})",
       R"({"jsonrpc":"2.0","id":6,"result":{"authorized":false,"message":"请打开 Tavrin App 并登录后使用此功能"}})"},
  };
  Client c(path_);  // one connection serves them all, in order
  ASSERT_TRUE(c.connected());
  for (const auto& k : cases) {
    c.send(k.request + "\n");
    EXPECT_EQ(c.line(), k.answer) << k.request;
  }
  // The connection is already open here, so the new check must take effect on the next request,
  // not only on new connections.
  ipc_server::set_signed_in_check(*env_.app, [] { return common::Expected<bool, std::string>(true); });
  // Three requests in one write must be split at the newlines and answered in the order sent.
  c.send("{\"id\":1,\"method\":\"auth.check\"}\n{\"id\":2,\"method\":\"app.ping\"}\n{\"id\":3,\"method\":\"auth.check\"}\n");
  EXPECT_EQ(c.line(), R"({"jsonrpc":"2.0","id":1,"result":{"authorized":true}})");
  EXPECT_EQ(c.line().rfind(R"({"jsonrpc":"2.0","id":2,)", 0), 0u);
  EXPECT_EQ(c.line(), R"({"jsonrpc":"2.0","id":3,"result":{"authorized":true}})");
  // A check that fails counts as not signed in: the client gets an ordinary result, not a JSON-RPC
  // error.
  ipc_server::set_signed_in_check(*env_.app, [] { return common::Expected<bool, std::string>(std::unexpected("keyring locked")); });
  c.send("{\"id\":9,\"method\":\"auth.check\"}\n");
  EXPECT_NE(c.line().find(R"("authorized":false)"), std::string::npos);
}

TEST_F(IpcServerTest, LineLimit) {
  std::string req = R"({"id":1,"method":"app.ping"})";
  // The limit includes the newline. The request is 28 bytes, so MAX_LINE_BYTES - 29 spaces bring
  // it to MAX_LINE_BYTES - 1, and the newline makes it exactly the limit. Client b adds one more
  // space and is one byte over.
  std::string fits = req + std::string(ipc_server::MAX_LINE_BYTES - 1 - req.size(), ' ');
  Client a(path_);
  a.send(fits + "\n");
  EXPECT_EQ(a.line(), R"({"jsonrpc":"2.0","id":1,"result":)" + kPong + "}");

  Client b(path_);
  b.send(fits + " \n");
  EXPECT_EQ(b.line(), R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Request too large"}})");
  EXPECT_EQ(b.line(), "");  // and the connection is closed
}

TEST(IpcServer, HandlerTimeOutOnTheInjectedClock) {
  auto clock = std::make_shared<common::ManualClock>();
  Env env(clock);
  auto path = (env.root / "app.sock").string();
  ipc_server::Server server(*env.app, path);
  ASSERT_TRUE(server.start());
  std::atomic<bool> release{false};
  // Holds the handler until release is set, so only the time-out can produce the first answer.
  ipc_server::set_signed_in_check(*env.app, [&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return common::Expected<bool, std::string>(true);
  });
  bridge_test::Logs logs;
  Client c(path);
  c.send("{\"id\":8,\"method\":\"auth.check\"}\n");
  // The main thread blocks in line(), so another thread has to move the clock. It goes in
  // one-second steps because the test can't tell when the handler's wait begins; 200 steps bound
  // the loop if the message never comes.
  std::thread tick([&] {
    for (int i = 0; i < 200 && !logs.has("timed out"); ++i) {
      clock->advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  EXPECT_EQ(c.line(), R"({"jsonrpc":"2.0","id":8,"error":{"code":-32000,"message":"Request timed out"}})");
  tick.join();
  EXPECT_TRUE(logs.has("[IPC] Handler timed out after 5s: auth.check"));
  // The check reads this local by reference, so it must see true and return before the test's
  // scope ends.
  release = true;
  // The connection stays usable.
  c.send("{\"id\":9,\"method\":\"app.ping\"}\n");
  // Also shows that the released handler's late result is not sent: an answer for id 8 would
  // arrive here in place of id 9.
  EXPECT_NE(c.line().find(R"("id":9,"result")"), std::string::npos);
  env.app->wait_idle();
}

TEST(IpcServer, SocketFileRules) {
  Env env;
  auto path = (env.root / "app.sock").string();
  {
    ipc_server::Server first(*env.app, path);
    ASSERT_TRUE(first.start());
    struct stat st{};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // The socket file of a run that ended is replaced.
  ASSERT_TRUE(fs::exists(path));
  {
    ipc_server::Server again(*env.app, path);
    EXPECT_TRUE(again.start());
  }
  // Anything else at the path is left alone, and the server does not start.
  fs::remove(path);
  // The previous server left its socket file behind, so it was removed first to make room for a
  // regular file.
  bridge_test::write(path, "not a socket");
  bridge_test::Logs logs;
  ipc_server::Server blocked(*env.app, path);
  EXPECT_FALSE(blocked.start());
  EXPECT_TRUE(logs.has("[IPC] Failed to bind Unix socket at " + path));
  EXPECT_EQ(bridge_test::read(path), "not a socket");
  // Stopping a server that never started must work and must not touch the file.
  blocked.stop();
  EXPECT_FALSE(blocked.remove_own_socket());
  EXPECT_EQ(bridge_test::read(path), "not a socket");
}

TEST(IpcServer, RemovesOnlyTheSocketItBound) {
  Env env;
  auto path = (env.root / "own.sock").string();
  ipc_server::Server first(*env.app, path);
  ASSERT_TRUE(first.start());
  first.stop();
  // Another server takes the path over: the first must leave that socket alone.
  fs::remove(path);
  ipc_server::Server second(*env.app, path);
  ASSERT_TRUE(second.start());
  // The path is the same but the socket is the second server's, so a matching path is not enough
  // to allow removal.
  EXPECT_FALSE(first.remove_own_socket());
  EXPECT_TRUE(fs::exists(path));
  second.stop();
  EXPECT_TRUE(second.remove_own_socket());
  EXPECT_FALSE(fs::exists(path));
}

TEST(IpcServer, SocatAndOtherUsers) {
  if (::access("/usr/bin/socat", X_OK) != 0) GTEST_SKIP() << "socat is not installed";
  Env env;
  // Sets mode 0711, so another user can pass through the folder and is not stopped by the folder's
  // own permissions.
  fs::permissions(env.root, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  auto path = (env.root / "app.sock").string();
  ::setenv("TAVRIN_APP_SOCKET", path.c_str(), 1);
  // The path comes from TAVRIN_APP_SOCKET, so the variable must be set before this call; the shell
  // commands below inherit it too.
  ipc_server::start(*env.app);
  ipc_server::start(*env.app);  // a second start only logs
  auto out = run("printf '{\"jsonrpc\":\"2.0\",\"id\":7,\"method\":\"app.ping\"}\\n' | socat - UNIX-CONNECT:$TAVRIN_APP_SOCKET");
  EXPECT_EQ(out, R"({"jsonrpc":"2.0","id":7,"result":)" + kPong + "}\n");
  // Only root can switch to another user id, so this part runs only under root.
  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0) {
    auto other = run("printf '{\"id\":1,\"method\":\"app.ping\"}\\n' | setpriv --reuid=65534 --regid=65534 "
                     "--clear-groups socat - UNIX-CONNECT:$TAVRIN_APP_SOCKET 2>&1");
    EXPECT_EQ(other.find("pong"), std::string::npos) << other;
  }
  // Unlike Server::stop, which leaves the file for remove_own_socket, this call also removes the
  // socket file.
  ipc_server::stop(*env.app);
  EXPECT_FALSE(fs::exists(path));
}

// One process crowding the socket with idle clients, and clients that connect and send nothing: the
// crowd is held to its per-process share, idle clients are let go at the idle bound, and another
// process's "app.ping" is answered all along.
TEST(IpcServer, IdleClientsAndACrowdingProcessLeaveThePingAnswered) {
  Env env;
  const std::string path = (env.root / "app.sock").string();
  ipc_server::Server server(*env.app, path, std::chrono::milliseconds(300));
  ASSERT_TRUE(server.start());
  // A child process holds 64 clients (as many as the server serves at once) until told to stop.
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  // The crowd needs its own process id to count against a separate share. The child leaves through
  // _exit, so it never runs the destructors of the server and Env it copied.
  pid_t crowd = ::fork();
  if (crowd == 0) {
    ::close(hold[1]);
    std::vector<std::unique_ptr<Client>> held;
    for (int i = 0; i < 64; ++i) held.push_back(std::make_unique<Client>(path));
    char c;
    [[maybe_unused]] auto n = ::read(hold[0], &c, 1);  // the parent has pinged
    ::_exit(0);
  }
  ::close(hold[0]);
  for (int i = 0; i < 20; ++i) {
    Client ping(path);
    ASSERT_TRUE(ping.connected());
    ping.send("{\"id\":1,\"method\":\"app.ping\"}\n");
    EXPECT_EQ(ping.line(), R"({"jsonrpc":"2.0","id":1,"result":)" + kPong + "}") << "ping " << i;
  }
  // A client of this process that sends nothing is let go at the idle bound.
  Client idle(path);
  ASSERT_TRUE(idle.connected());
  // An empty line means the server closed the connection; without the 300 ms bound this read would
  // never return.
  EXPECT_EQ(idle.line(), "");
  ::close(hold[1]);
  ::waitpid(crowd, nullptr, 0);
}
