// The application as a process: single instance and deep links, exit under blockers, relaunch,
// and the interface in headless Chromium.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "test_support/beast.hpp"
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>
#include "tavrin/lifecycle/opener.hpp"
#include "test_support/support.hpp"

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

// Each test builds an Env, starts the application in it with Proc::start, and passes the Proc to
// running, which reads the served address from the child's output. That address then feeds a
// Client, which sends commands over the WebSocket, or a Browser, which loads the page. A
// relaunched successor inherits the same output pipe and is adopted by the test process, so the
// first Proc also reads the successor's lines and waits for its exit. Lines are consumed in order,
// so a test must ask for them in the order they are printed. Proc has no destructor, so tests
// finish with kill_all.
extern char** environ;

namespace {

// One isolated user environment: XDG folders in a temporary folder.
struct Env {
  fs::path root;
  std::vector<std::string> vars;
  Env() {
    root = test_support::new_socket_dir("tavrin-proc");
    for (const char* d : {"data", "state", "cache", "run", "home"}) fs::create_directories(root / d);
    // The XDG base directory specification wants the runtime folder to be accessible to its user
    // alone, hence mode 0700 whatever the umask left.
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    vars = {"XDG_DATA_HOME=" + (root / "data").string(), "XDG_STATE_HOME=" + (root / "state").string(),
            "XDG_CACHE_HOME=" + (root / "cache").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
            "HOME=" + (root / "home").string(), "TMPDIR=" + root.string()};
    // The rest of the caller's environment is passed on, except names set above and settings that
    // could leak in. "XDG_" and "TAVRIN_" drop whole families, while "HOME=" includes the equals
    // sign so that a name such as HOMEPAGE would stay.
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      bool ours = false;
      for (const char* k : {"XDG_", "HOME=", "TMPDIR=", "TAVRIN_"}) ours |= v.starts_with(k);
      if (!ours) vars.push_back(v);
    }
  }
  ~Env() {
    // The error_code overload keeps the destructor from throwing when something in the folder
    // cannot be removed.
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path log_file() const { return root / "state/app.tavrin.desktop/logs/Tavrin.log"; }
  std::string log() const { return test_support::read_file(log_file()); }
  // Rereads the whole log every 50 ms, so text written before the call counts as well. Gives false
  // once the limit has passed.
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = test_support::time_limit()) const {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (log().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

struct Proc {
  pid_t pid = -1;
  int out = -1;  // read end of the child's standard output
  // Bytes already read from the pipe but not yet returned as lines; the next expect_line starts
  // with them.
  std::string buffered;

  // `extra_env` goes after the Env's variables and does not replace them. Where a name occurs
  // twice, getenv commonly finds the earlier one, so a test that overrides a variable has to erase
  // it from env.vars first.
  static Proc start(const Env& env, std::vector<std::string> args, std::vector<std::string> extra_env = {},
                    const std::string& program = LIFE_APP) {
    Proc p;
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child's standard output becomes the pipe, and the child drops the read end, which
    // belongs to the test alone.
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string exe = program;
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
    // These pointers refer into `args`, as the later ones refer into `vars`; neither vector may
    // change before the spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> vars = env.vars;
    vars.insert(vars.end(), extra_env.begin(), extra_env.end());
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawn(&p.pid, exe.c_str(), &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(fds[1]);
    // The parent has given up its write end, so a read reports end of file once the child and any
    // successor holding the pipe are gone.
    p.out = fds[0];
    return p;
  }

  // The next line matching `re` on the process's output (its successors share the pipe).
  std::optional<std::smatch> expect_line(const std::regex& re, std::chrono::milliseconds limit = test_support::time_limit()) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nl;
      // Lines that do not match are discarded, not kept for a later call. Looking for the address
      // before the pid line that precedes it would lose the pid.
      while ((nl = buffered.find('\n')) != std::string::npos) {
        // A smatch holds iterators into the searched string, so the string has to outlive this
        // call. The next expect_line on the same thread overwrites it: take the groups out before
        // calling again.
        static thread_local std::string line;
        line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        std::smatch m;
        if (std::regex_search(line, m, re)) return m;
      }
      // The time left is worked out anew on each round, so output that never matches cannot
      // stretch the limit.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pf{out, POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[1024];
      ssize_t n = ::read(out, buf, sizeof buf);
      // End of file or a read error ends the search. An unfinished last line, without its newline,
      // is never matched.
      if (n <= 0) return std::nullopt;
      buffered.append(buf, static_cast<size_t>(n));
    }
  }

  // Reaps the process as it reports the result, so a pid can be waited for once; a second call
  // finds no such child and runs to the limit. Works for successors too, because the test process
  // adopts them.
  std::optional<int> wait_exit(pid_t which, std::chrono::milliseconds limit = test_support::time_limit()) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      pid_t r = ::waitpid(which, &status, WNOHANG);
      // A normal exit gives its own code, a signal 128 plus its number as in a shell: SIGKILL, 9,
      // gives 137.
      if (r == which) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // waitpid gives 0 just while the child runs. If it has ended, this call reaps it and its status
  // is lost to a later wait_exit.
  bool alive(pid_t which) const {
    int status = 0;
    return ::waitpid(which, &status, WNOHANG) == 0;
  }
  void kill_all(const std::vector<pid_t>& pids) {
    // Pids of -1 are skipped, since kill(-1) would signal every process it may reach. A process
    // already reaped by wait_exit is no longer a child, so alive is false and its number, perhaps
    // reused, gets no signal.
    for (pid_t p : pids)
      if (p > 0 && alive(p)) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
    if (out >= 0) ::close(out);
    out = -1;
  }
};

// Port 0 means that no address was seen; tests assert on it before they connect.
struct Address {
  uint16_t port;
  std::string token, url;
};

Address running(Proc& p) {
  static const std::regex re(R"(is running at (http://127\.0\.0\.1:(\d+)/s/([0-9a-f]+)/))");
  auto m = p.expect_line(re);
  if (!m) return {};
  return {static_cast<uint16_t>(std::stoi((*m)[2])), (*m)[3], (*m)[1]};
}

class Client {
 public:
  explicit Client(const Address& a) : ws_(ioc_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), a.port));
    std::string token = a.token;
    // The decorator adds the header to the upgrade request, so it has to be set before the
    // handshake.
    ws_.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& r) { r.set(http::field::authorization, "Bearer " + token); }));
    ws_.handshake("127.0.0.1:" + std::to_string(a.port), "/ws");
  }
  // Blocks until the answer with this id arrives. Messages that come first are kept in `events` in
  // order of arrival, which lets a test check what was emitted before the answer.
  json invoke(const std::string& cmd, json args = json::object()) {
    int id = next_++;
    ws_.write(asio::buffer(json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
    for (;;) {
      json m = read();
      if (m["type"] == "response" && m["id"] == id) return m;
      events.push_back(m);
    }
  }
  // Returns one whole message, whatever it is. An event taken here does not go into `events`.
  json read() {
    beast::flat_buffer b;
    ws_.read(b);
    return json::parse(beast::buffers_to_string(b.data()));
  }
  std::vector<json> events;

 private:
  // Declared before the socket, which is built on it and has to be destroyed first.
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  int next_ = 1;
};

// Sends a plain HTTP/1.1 GET with no Authorization header, so the status is what a caller without
// the token gets, unless the target itself holds it.
[[maybe_unused]] unsigned http_status(uint16_t port, const std::string& target) {
  asio::io_context ioc;
  tcp::socket s(ioc);
  s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
  http::write(s, req);
  beast::flat_buffer buf;
  http::response<http::string_body> res;
  http::read(s, buf, res);
  return res.result_int();
}

class ProcessTest : public ::testing::Test {
 protected:
  // When the first process exits, its orphaned successor is reparented to the nearest subreaper
  // instead of init. Without this, waitpid would not know the successor, and both alive and
  // wait_exit would fail for it.
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }  // relaunched successors stay ours
};

}  // namespace

TEST_F(ProcessTest, SecondLaunchHandsItsDeepLinkToTheFirst) {
  Env env;
  Proc a = Proc::start(env, {"run"});
  Address addr = running(a);
  ASSERT_NE(addr.port, 0);
  EXPECT_EQ(http_status(addr.port, "/"), 401u);

  // The same Env means the same runtime and data folders, which is what makes this launch a second
  // instance of the first.
  Proc b = Proc::start(env, {"tavrin://auth/callback?code=a&state=b"});
  EXPECT_TRUE(b.expect_line(std::regex("Handed over")));
  EXPECT_EQ(b.wait_exit(b.pid), 0);
  // The query may hold a one-time authorisation code: logs show the URL without it.
  EXPECT_TRUE(env.wait_log("[DeepLink] Received URL: tavrin://auth/callback?…"));
  // This copy is taken after the received line has appeared; the lines looked for in it must have
  // been written by then.
  std::string log = env.log();
  EXPECT_NE(log.find(R"([SingleInstance] New instance with argv: ["tavrin://auth/callback?…"])"), std::string::npos);
  EXPECT_EQ(log.find("code=a"), std::string::npos);
  EXPECT_NE(log.find("[DeepLink] on_open_url triggered with 1 URL(s)"), std::string::npos);
  EXPECT_TRUE(env.wait_log("[DeepLink] URL not a callback URL"));  // no sign-in handler in this build
  EXPECT_TRUE(fs::exists(env.root / "data/applications/app.tavrin.desktop.desktop"));
  a.kill_all({a.pid, b.pid});
}

TEST_F(ProcessTest, ExitIsRefusedUnderBlockersUntilForced) {
  Env env;
  Proc a = Proc::start(env, {});
  Address addr = running(a);
  ASSERT_NE(addr.port, 0);
  Client c(addr);
  // invoke returns on the answer, so the blocker is in place before the signal is sent.
  EXPECT_EQ(c.invoke("register_exit_blocker", {{"id", "render-1"}, {"reason", "渲染中"}})["ok"], true);

  ::kill(a.pid, SIGTERM);  // an exit request
  // No command is pending, so the event is read directly and does not land in c.events; the count
  // checked further down therefore starts at zero.
  json ev = c.read();
  EXPECT_EQ(ev["event"], "exit-blocked-event");
  EXPECT_EQ(ev["payload"], json::parse(R"({"blockers":[{"id":"render-1","reason":"渲染中"}]})"));
  // Leaves a process that wrongly began to exit the time to finish, so that the check below would
  // notice.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(a.alive(a.pid));

  // Relaunching under a blocker starts nothing and keeps this process.
  EXPECT_EQ(c.invoke("relaunch_app")["ok"], true);
  ASSERT_EQ(c.events.size(), 1u);  // the refusal is emitted before the answer
  EXPECT_EQ(c.events[0]["event"], "exit-blocked-event");
  EXPECT_TRUE(env.wait_log("[Relaunch] Relaunch blocked: 1 blocker(s) active"));
  EXPECT_TRUE(a.alive(a.pid));

  c.invoke("force_exit");
  EXPECT_EQ(a.wait_exit(a.pid), 0);
  // With the process gone and no successor holding the pipe, this meets end of file and returns
  // well before the 500 ms.
  EXPECT_FALSE(a.expect_line(std::regex("is running at"), 500ms));  // no successor
  a.kill_all({a.pid});
}

TEST_F(ProcessTest, RelaunchLeavesExactlyOneNewProcess) {
  Env env;
  Proc a = Proc::start(env, {"run"});
  Address first = running(a);
  ASSERT_NE(first.port, 0);
  {
    // The block closes the connection before the test waits for the old process to exit.
    Client c(first);
    EXPECT_EQ(c.invoke("relaunch_app")["ok"], true);
  }
  EXPECT_EQ(a.wait_exit(a.pid), 0);
  // The pid line comes before the successor's address on the shared pipe, so it has to be read
  // first; running would discard it.
  auto pid_line = a.expect_line(std::regex(R"(pid=(\d+))"));
  ASSERT_TRUE(pid_line);
  // Converted at once, because the match refers to the line buffer that the next call to running
  // overwrites.
  pid_t successor = std::stoi((*pid_line)[1]);
  Address second = running(a);
  ASSERT_NE(second.port, 0);
  EXPECT_NE(second.token, first.token);
  EXPECT_TRUE(a.alive(successor));

  // The successor holds the single instance: a further launch hands over.
  Proc b = Proc::start(env, {});
  EXPECT_TRUE(b.expect_line(std::regex("Handed over")));
  EXPECT_EQ(b.wait_exit(b.pid), 0);

  ::kill(successor, SIGTERM);
  EXPECT_EQ(a.wait_exit(successor), 0);
  a.kill_all({a.pid, successor, b.pid});
}

// Started from a sign-in link, the instance handles it; its successor gets the other arguments alone:
// the link's one-time code is not in the successor's command line, which every local user reads.
TEST_F(ProcessTest, RelaunchLeavesTheDeepLinkWithThisInstance) {
  Env env;
  Proc a = Proc::start(env, {"run", "tavrin://auth/callback?code=once-only&state=s"});
  Address first = running(a);
  ASSERT_NE(first.port, 0);
  {
    Client c(first);
    EXPECT_EQ(c.invoke("relaunch_app")["ok"], true);
  }
  EXPECT_EQ(a.wait_exit(a.pid), 0);
  auto pid_line = a.expect_line(std::regex(R"(pid=(\d+))"));
  ASSERT_TRUE(pid_line);
  pid_t successor = std::stoi((*pid_line)[1]);
  // The printed address shows that the successor is past its exec, so /proc gives its own command
  // line.
  ASSERT_NE(running(a).port, 0);
  std::string cmdline = test_support::read_file("/proc/" + std::to_string(successor) + "/cmdline");
  // The kernel ends each argument with a NUL. With spaces instead, a program started with "run"
  // alone reads "/path/program run ", so ending in " run " proves that no argument follows.
  std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
  EXPECT_TRUE(cmdline.ends_with(" run ")) << cmdline;
  EXPECT_EQ(cmdline.find("once-only"), std::string::npos) << cmdline;
  ::kill(successor, SIGTERM);
  EXPECT_EQ(a.wait_exit(successor), 0);
  a.kill_all({a.pid, successor});
}

// The real program started by a parent that ignores SIGPIPE and SIGUSR2 (as a shell with such traps
// would): its successor starts as any program does, with those signals at their default.
TEST_F(ProcessTest, RelaunchedSuccessorDoesNotKeepTheSignalsThisInstanceIgnores) {
  // Reads the mask of ignored signals from /proc, a hexadecimal number after the seven characters
  // of "SigIgn:". If the field is missing, all bits are set, so the final check that none of the
  // two is ignored fails instead of passing by accident.
  const auto ignored = [](pid_t pid) {
    const std::string status = test_support::read_file("/proc/" + std::to_string(pid) + "/status");
    const auto at = status.find("SigIgn:");
    return at == std::string::npos ? ~0ull : std::stoull(status.substr(at + 7), nullptr, 16);
  };
  // Signal n is bit n - 1 of the mask. On x86, SIGPIPE is 13 and SIGUSR2 is 12, giving 0x1000 |
  // 0x800 = 0x1800.
  const unsigned long long traps = (1ull << (SIGPIPE - 1)) | (1ull << (SIGUSR2 - 1));
  Env env;
  // The argument after the script becomes $0, here the program. An empty trap ignores the signal,
  // which survives exec, and exec keeps the pid, so a.pid is the program itself.
  Proc a = Proc::start(env, {"-c", "trap '' PIPE USR2; exec \"$0\" run", TAVRIN_BIN}, {}, "/bin/sh");
  Address first = running(a);
  ASSERT_NE(first.port, 0);
  // Makes sure that the ignored signals really reached the first instance; otherwise the check on
  // the successor would prove nothing.
  EXPECT_EQ(ignored(a.pid) & traps, traps);
  {
    Client c(first);
    EXPECT_EQ(c.invoke("relaunch_app")["ok"], true);
  }
  EXPECT_EQ(a.wait_exit(a.pid), 0);
  ASSERT_TRUE(env.wait_log("新进程 pid="));  // the real program tells it in its log
  std::smatch m;
  const std::string log = env.log();
  ASSERT_TRUE(std::regex_search(log, m, std::regex(R"(新进程 pid=(\d+))")));
  pid_t successor = std::stoi(m[1]);
  // Waiting for the address first means that the mask read next belongs to the started program and
  // not to a moment before its exec.
  EXPECT_NE(running(a).port, 0);
  EXPECT_EQ(ignored(successor) & traps, 0ull);
  ::kill(successor, SIGTERM);
  EXPECT_EQ(a.wait_exit(successor), 0);
  a.kill_all({a.pid, successor});
}

namespace {

// Headless Chromium driven over its DevTools protocol: the test navigates, clicks and reads the
// page the way a user would, waiting on the page's state rather than on time.
class Browser {
 public:
  // Starts Chromium, learns its debugging port from standard error, asks that port for its targets
  // and connects to the first page. If no port is announced or no page is listed, ready_ stays
  // false, so tests assert ready() before use.
  Browser() {
    profile_ = test_support::new_socket_dir("tavrin-chromium");
    int err[2];
    EXPECT_EQ(::pipe(err), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    // Debugging port 0 lets Chromium choose a free one, which it announces on standard error; that
    // is why the pipe is attached there.
    std::vector<std::string> args = {"chromium", "--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                                      "--no-first-run", "--disable-background-networking",
                                      "--disable-component-update", "--disable-sync",
                                      "--user-data-dir=" + profile_.string(), "--remote-debugging-port=0",
                                      "about:blank"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Chromium makes sockets in TMPDIR: a short one, whatever the test's is.
    std::vector<std::string> env = {"TMPDIR=" + profile_.string()};
    // The inherited TMPDIR is left out so that the one set above is the sole entry of that name.
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 7) != "TMPDIR=") env.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, "chromium", &fa, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(err[1]);
    // Borrowed for its line reading alone: its pid stays -1, and the constructor closes the pipe
    // itself.
    Proc reader;
    reader.out = err[0];
    auto m = reader.expect_line(std::regex(R"(DevTools listening on ws://127\.0\.0\.1:(\d+)/)"));
    ::close(err[0]);
    if (!m) return;
    port_ = static_cast<uint16_t>(std::stoi((*m)[1]));
    // The page target's socket.
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    http::request<http::empty_body> req{http::verb::get, "/json/list", 11};
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port_));
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    for (const auto& t : json::parse(res.body()))
      if (t["type"] == "page") {
        std::string url = t["webSocketDebuggerUrl"];
        ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
        ws_.handshake("127.0.0.1:" + std::to_string(port_), url.substr(url.find("/devtools/")));
        ready_ = true;
        break;
      }
  }
  ~Browser() {
    // The browser is killed and reaped before its profile is removed, so the main process no
    // longer writes there.
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    fs::remove_all(profile_, ec);
  }
  bool ready() const { return ready_; }

  // Sends one command and reads until the reply with its id. Protocol events carry no id and are
  // dropped, unlike in Client::invoke. The whole reply is returned, with the payload under
  // "result".
  json call(const std::string& method, json params = json::object()) {
    int id = next_++;
    ws_.write(asio::buffer(json{{"id", id}, {"method", method}, {"params", params}}.dump()));
    for (;;) {
      beast::flat_buffer b;
      ws_.read(b);
      json m = json::parse(beast::buffers_to_string(b.data()));
      if (m.contains("id") && m["id"] == id) return m;
    }
  }
  // Gives the plain JSON value of the expression, or null if it has none. Scripts run for their
  // effect end in '' so that the result is a simple string and not an object or promise to
  // serialise.
  json eval(const std::string& expression) {
    return call("Runtime.evaluate", {{"expression", expression}, {"returnByValue", true}})["result"]["result"]["value"];
  }
  // Returns on the reply to the command, not when the page has finished loading, so a wait_for has
  // to follow.
  void go(const std::string& url) { call("Page.navigate", {{"url", url}}); }
  // Evaluates `expression` until it gives a non-empty string.
  std::string wait_for(const std::string& expression, std::chrono::milliseconds limit = test_support::time_limit()) {
    // Anything but a non-empty string, null included, means "not yet". Expressions therefore map
    // their condition to a word or '', and a timeout gives an empty string, which fails the
    // comparison in the test.
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      json v = eval(expression);
      if (v.is_string() && !v.get<std::string>().empty()) return v;
      std::this_thread::sleep_for(50ms);
    }
    return {};
  }

 private:
  fs::path profile_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_{ioc_};
  bool ready_ = false;
  int next_ = 1;
};

}  // namespace

TEST_F(ProcessTest, BrowserShowsTheCommandPageAndInvokesACommand) {
  Env env;
  Proc a = Proc::start(env, {});
  Address addr = running(a);
  ASSERT_NE(addr.port, 0);
  Browser b;
  ASSERT_TRUE(b.ready());

  // Without the token the browser gets nothing of the page.
  b.go("http://127.0.0.1:" + std::to_string(addr.port) + "/");
  // The refusal page tells the user about "tavrin run"; waiting for the complete state avoids
  // reading it half loaded.
  EXPECT_NE(b.wait_for("document.readyState === 'complete' ? document.body.innerText : ''").find("tavrin run"),
            std::string::npos);

  b.go(addr.url);
  EXPECT_EQ(b.wait_for("document.querySelector('[data-cmd=get_gpu_info]') ? 'listed' : ''"), "listed");
  EXPECT_EQ(b.eval("!!document.querySelector('[data-cmd=export_diagnostics]')"), true);
  EXPECT_EQ(b.eval("location.pathname"), "/s/" + addr.token + "/");  // the token stays in the path
  b.eval("document.querySelector('[data-cmd=get_gpu_info]').click(); document.getElementById('invoke').click(); ''");
  // The state is empty until the answer is shown, so this waits for the command to finish and
  // tells success from failure.
  EXPECT_EQ(b.wait_for("document.getElementById('answer').dataset.state || ''"), "ok");
  EXPECT_EQ(b.eval("document.getElementById('answer').textContent"), "null");
  a.kill_all({a.pid});
}

// The page is used (the socket, a command); then a second server on 127.0.0.1 (another user's,
// say) gets a request, a subresource and a navigation from it: none of them carries the token.
TEST_F(ProcessTest, BrowserSendsTheTokenToNoOtherLoopbackServer) {
  Env env;
  asio::io_context ioc;
  tcp::acceptor other(ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  uint16_t other_port = other.local_endpoint().port();
  // Guards `seen` while the server thread runs. After the join the test reads it without the lock.
  std::mutex m;
  std::string seen;
  std::atomic<bool> done{false};
  std::thread server([&] {
    while (!done) {
      beast::error_code ec;
      tcp::socket s(ioc);
      // Blocks with no time limit, so setting `done` is not enough to end the thread; a last
      // connection has to wake it.
      other.accept(s, ec);
      if (ec || done) break;
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      std::ostringstream text;
      // The full request is recorded, headers included, so a token in the path, the Referer or a
      // cookie would show up.
      text << req;
      {
        std::lock_guard lock(m);
        seen += text.str() + "\n";
      }
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "text/html");
      res.body() = "<p>other</p>";
      res.prepare_payload();
      // One request is served per connection, one connection at a time; the browser is told to
      // open a new one for the next.
      res.keep_alive(false);
      http::write(s, res, ec);
    }
  });
  Proc a = Proc::start(env, {"run"}, {}, TAVRIN_BIN);
  Address addr = running(a);
  ASSERT_NE(addr.port, 0);
  {
    Browser b;
    ASSERT_TRUE(b.ready());
    b.go(addr.url);
    EXPECT_EQ(b.wait_for("document.querySelector('[data-cmd=get_gpu_info]') ? 'listed' : ''"), "listed");
    b.eval("document.querySelector('[data-cmd=get_gpu_info]').click(); document.getElementById('invoke').click(); ''");
    EXPECT_EQ(b.wait_for("document.getElementById('answer').dataset.state || ''"), "ok");
    std::string other_url = "http://127.0.0.1:" + std::to_string(other_port);
    // no-cors lets the request go out without the other server's consent, and include attaches any
    // cookies that apply, giving the token its best chance to leak.
    b.eval("fetch('" + other_url + "/fetch', {mode: 'no-cors', credentials: 'include'}).catch(() => {}); ''");
    b.eval("document.body.insertAdjacentHTML('beforeend', '<img src=\"" + other_url + "/img\">'); ''");
    b.eval("location.href = '" + other_url + "/navigated'; ''");
    EXPECT_EQ(b.wait_for("location.pathname === '/navigated' && document.readyState === 'complete' ? 'there' : ''"), "there");
  }
  // Set after the browser is gone and before the wake-up connection, so the accept that returns
  // sees it and leaves the loop.
  done = true;
  {
    tcp::socket wake(ioc);
    beast::error_code ec;
    wake.connect(other.local_endpoint(), ec);
  }
  server.join();
  // Shows that the server did receive the browser's request; without it, the absence of the token
  // would mean nothing.
  EXPECT_NE(seen.find("GET /navigated"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(addr.token), std::string::npos) << seen;
  a.kill_all({a.pid});
}

// Started without a terminal, the browser form hands the browser a page of the user's, a file, in place
// of its address. A real browser is led from it to the interface, which works. Led there from elsewhere,
// the browser loses what followed the address: a "#run=" does not invoke a command.
TEST_F(ProcessTest, BrowserIsLedFromTheFileItIsHandedToTheInterface) {
  Env env;
  fs::create_directories(env.root / "bin");
  const fs::path opened = env.root / "opened";
  test_support::write_file(env.root / "bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > " + test_support::shell_quote(opened) +
                                                          ".part && mv " + test_support::shell_quote(opened) + ".part " +
                                                          test_support::shell_quote(opened) + "\n");
  fs::permissions(env.root / "bin/xdg-open", fs::perms::owner_all);
  // A desktop session with no terminal (its own session, as from the desktop entry), the stand-in first on PATH.
  std::erase_if(env.vars, [](const std::string& v) {
    // Removed because start appends its extra variables, and the earlier entries would otherwise
    // win.
    return v.starts_with("PATH=") || v.starts_with("DISPLAY=") || v.starts_with("WAYLAND_DISPLAY=");
  });
  // setsid starts a new session without a controlling terminal. The spawned child is not a group
  // leader, so setsid executes the program in the same process and a.pid stays valid.
  Proc a = Proc::start(env, {TAVRIN_BIN, "run", "--browser"},
                       {"DISPLAY=:99", "PATH=" + (env.root / "bin").string() + ":/usr/bin:/bin"}, "/usr/bin/setsid");
  Address addr = running(a);
  ASSERT_NE(addr.port, 0);
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(opened); }, 20ms));
  const std::string page = test_support::read_file(opened);
  ASSERT_TRUE(page.starts_with("file://")) << page;

  Browser b;
  ASSERT_TRUE(b.ready());
  b.go(page);
  EXPECT_EQ(b.wait_for("document.querySelector('[data-cmd=get_gpu_info]') ? 'listed' : ''"), "listed");
  EXPECT_EQ(b.eval("location.href"), addr.url);
  b.eval("document.querySelector('[data-cmd=get_gpu_info]').click(); document.getElementById('invoke').click(); ''");
  EXPECT_EQ(b.wait_for("document.getElementById('answer').dataset.state || ''"), "ok");

  // Opened by the user, the address with "#run=" invokes the command; a page elsewhere leading there does not.
  b.go("about:blank");
  // Going through about:blank forces a fresh load: from the same address, adding a fragment would
  // merely scroll the open page, and the "ok" of the earlier command would still be there.
  b.go(addr.url + "#run=get_gpu_info");
  EXPECT_EQ(b.wait_for("document.getElementById('answer').dataset.state || ''"), "ok");
  test_support::write_file(env.root / "elsewhere.html",
                           "<meta http-equiv=\"refresh\" content=\"0;url=" + addr.url + "#run=get_gpu_info\">");
  b.go(tavrin_app_lib::opener::file_uri(env.root / "elsewhere.html"));
  // The protocol condition keeps the local file from counting; the wait ends on the interface it
  // redirects to.
  EXPECT_EQ(b.wait_for("location.protocol === 'http:' && document.querySelector('[data-cmd=get_gpu_info]') ? 'listed' : ''"),
            "listed");
  EXPECT_EQ(b.eval("location.href"), addr.url);
  // Neither a state nor any text in the answer means that no command was started.
  EXPECT_EQ(b.eval("document.getElementById('answer').dataset.state || document.getElementById('answer').textContent"), "");
  a.kill_all({a.pid});
}

TEST_F(ProcessTest, BrowserRunsHashedInlineScriptsOnly) {
  Env env;
  // Env strips inherited TAVRIN_ variables, so this switch is on just where a test passes it.
  Proc a = Proc::start(env, {}, {"TAVRIN_TEST_FIXTURE_UI=1"});
  Address addr = running(a);
  ASSERT_NE(addr.port, 0);
  Browser b;
  ASSERT_TRUE(b.ready());
  std::string url = addr.url;
  b.go(url + "csp-check");
  // "waiting" is the placeholder: replaced by an empty string, it keeps the polling going, while
  // "done" is returned as it is.
  EXPECT_EQ(b.wait_for("document.getElementById('out') ? document.getElementById('out').textContent.replace('waiting', '') : ''"), "done");
  EXPECT_EQ(b.eval("document.body.dataset.hashed"), "ran");
  // An unhashed script that ran would have set this attribute. Its absence counts because the page
  // has already reported "done".
  EXPECT_EQ(b.eval("document.body.dataset.unhashed || 'blocked'"), "blocked");
  a.kill_all({a.pid});
}

// The page of the real program: Enter in the filter takes the command of exactly that name (not the
// first of the longer names it begins), its readable help shows beside the raw description, and the
// Chinese of the help is drawn with the Simplified face.
TEST_F(ProcessTest, BrowserPicksTheExactNameAndShowsItsHelpInSimplifiedChinese) {
  Env env;
  Proc a = Proc::start(env, {"run", "--browser"}, {}, TAVRIN_BIN);
  Address addr = running(a);
  ASSERT_NE(addr.port, 0);
  Browser b;
  ASSERT_TRUE(b.ready());
  // Types `name` into the filter and presses Enter there.
  auto pick = [&b](const std::string& name) {
    // Setting the value from a script fires no event, so the input event is dispatched by hand
    // before Enter. The braces keep `f` local, as a second top-level const of that name would be
    // an error. The name goes into a quoted script string and must hold no quote or backslash.
    b.eval("{ const f = document.getElementById('filter'); f.value = '" + name + "';"
           "f.dispatchEvent(new Event('input'));"
           "f.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true})); } ''");
  };
  b.go(addr.url);
  // Waits for the longer name in particular, so that the wrong candidate is in the list when the
  // shorter one is picked.
  ASSERT_EQ(b.wait_for("document.querySelector('[data-cmd=get_media_metadata_frame_view]') ? 'listed' : ''"), "listed");
  pick("get_media_metadata");
  EXPECT_EQ(b.eval("document.getElementById('cmd').value"), "get_media_metadata");
  const std::string help = b.wait_for("document.getElementById('help').textContent");
  EXPECT_TRUE(help.starts_with("get_media_metadata\n  读取一个媒体文件或图像序列的元数据\n")) << help;
  EXPECT_NE(help.find("\non failure"), std::string::npos) << help;
  EXPECT_NE(b.eval("document.getElementById('description').textContent").get<std::string>().find("\"name\": \"get_media_metadata\""),
            std::string::npos);
  // Chinese and Japanese share code points for many characters, so the nearest lang attribute
  // guides the browser's choice of face.
  EXPECT_EQ(b.eval("document.getElementById('help').closest('[lang]').lang"), "zh-CN");
  // A name no command has: the typed name, and no help left from before.
  pick("plugin:os|platform");
  EXPECT_EQ(b.eval("document.getElementById('cmd').value"), "plugin:os|platform");
  // Read once, without waiting: the old help has to be gone as soon as Enter has been handled.
  EXPECT_EQ(b.eval("document.getElementById('help').textContent"), "");

  // The faces the browser drew the help's Chinese with.
  pick("get_media_metadata");
  EXPECT_EQ(b.eval("document.getElementById('cmd').value"), "get_media_metadata");
  ASSERT_NE(b.wait_for("document.getElementById('help').textContent").find("读取"), std::string::npos);
  // The CSS domain depends on the DOM domain, so DOM is enabled first. The node id used below
  // comes from the document fetched after that.
  b.call("DOM.enable");
  b.call("CSS.enable");
  json root = b.call("DOM.getDocument")["result"]["root"];
  json node = b.call("DOM.querySelector", {{"nodeId", root["nodeId"]}, {"selector", "#help"}})["result"];
  // The faces are known once the text is laid out, which may come a moment after it is set.
  std::string families;
  test_support::wait_until([&] {
    json fonts = b.call("CSS.getPlatformFontsForNode", {{"nodeId", node["nodeId"]}})["result"]["fonts"];
    // Cleared on each try, so the result lists the faces of the last query alone.
    families.clear();
    for (const auto& f : fonts) families += f["familyName"].get<std::string>() + ";";
    return !families.empty();
  });
  // The family name tells the regional variant, as in "Noto Sans CJK SC" for Simplified Chinese;
  // the JP variant would draw the same characters in Japanese forms.
  EXPECT_NE(families.find("CJK SC"), std::string::npos) << families;
  EXPECT_EQ(families.find("CJK JP"), std::string::npos) << families;
  a.kill_all({a.pid});
}
