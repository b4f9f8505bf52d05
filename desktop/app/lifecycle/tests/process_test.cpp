// The application as a process: single instance and deep links, exit under blockers, relaunch,
// and the interface in headless Chromium.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using json = nlohmann::json;
using namespace std::chrono_literals;

extern char** environ;

namespace {

// One isolated user environment: XDG folders in a temporary folder.
struct Env {
  fs::path root;
  std::vector<std::string> vars;
  Env() {
    char t[] = "/tmp/tavrin-proc-XXXXXX";
    root = ::mkdtemp(t);
    for (const char* d : {"data", "state", "cache", "run", "home"}) fs::create_directories(root / d);
    fs::permissions(root / "run", fs::perms::owner_all, fs::perm_options::replace);
    vars = {"XDG_DATA_HOME=" + (root / "data").string(), "XDG_STATE_HOME=" + (root / "state").string(),
            "XDG_CACHE_HOME=" + (root / "cache").string(), "XDG_RUNTIME_DIR=" + (root / "run").string(),
            "HOME=" + (root / "home").string(), "TMPDIR=" + root.string()};
    for (char** e = environ; *e; ++e) {
      std::string v = *e;
      bool ours = false;
      for (const char* k : {"XDG_", "HOME=", "TMPDIR=", "TAVRIN_"}) ours |= v.starts_with(k);
      if (!ours) vars.push_back(v);
    }
  }
  ~Env() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
  fs::path log_file() const { return root / "state/app.tavrin.desktop/logs/Tavrin.log"; }
  std::string log() const {
    std::ifstream in(log_file());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  bool wait_log(const std::string& text, std::chrono::milliseconds limit = 15s) const {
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
  std::string buffered;

  static Proc start(const Env& env, std::vector<std::string> args, std::vector<std::string> extra_env = {}) {
    Proc p;
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
    std::string exe = LIFE_APP;
    args.insert(args.begin(), exe);
    std::vector<char*> argv;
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
    p.out = fds[0];
    return p;
  }

  // The next line matching `re` on the process's output (its successors share the pipe).
  std::optional<std::smatch> expect_line(const std::regex& re, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      size_t nl;
      while ((nl = buffered.find('\n')) != std::string::npos) {
        static thread_local std::string line;
        line = buffered.substr(0, nl);
        buffered.erase(0, nl + 1);
        std::smatch m;
        if (std::regex_search(line, m, re)) return m;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd pf{out, POLLIN, 0};
      if (::poll(&pf, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[1024];
      ssize_t n = ::read(out, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffered.append(buf, static_cast<size_t>(n));
    }
  }

  std::optional<int> wait_exit(pid_t which, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int status = 0;
      pid_t r = ::waitpid(which, &status, WNOHANG);
      if (r == which) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  bool alive(pid_t which) const {
    int status = 0;
    return ::waitpid(which, &status, WNOHANG) == 0;
  }
  void kill_all(const std::vector<pid_t>& pids) {
    for (pid_t p : pids)
      if (p > 0 && alive(p)) {
        ::kill(p, SIGKILL);
        ::waitpid(p, nullptr, 0);
      }
    if (out >= 0) ::close(out);
    out = -1;
  }
};

struct Address {
  uint16_t port;
  std::string token, url;
};

Address running(Proc& p) {
  static const std::regex re(R"(is running at (http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+)))");
  auto m = p.expect_line(re);
  if (!m) return {};
  return {static_cast<uint16_t>(std::stoi((*m)[2])), (*m)[3], (*m)[1]};
}

class Client {
 public:
  explicit Client(const Address& a) : ws_(ioc_) {
    ws_.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), a.port));
    std::string token = a.token;
    ws_.set_option(websocket::stream_base::decorator(
        [token](websocket::request_type& r) { r.set(http::field::authorization, "Bearer " + token); }));
    ws_.handshake("127.0.0.1:" + std::to_string(a.port), "/ws");
  }
  json invoke(const std::string& cmd, json args = json::object()) {
    int id = next_++;
    ws_.write(asio::buffer(json{{"type", "invoke"}, {"id", id}, {"cmd", cmd}, {"args", args}}.dump()));
    for (;;) {
      json m = read();
      if (m["type"] == "response" && m["id"] == id) return m;
      events.push_back(m);
    }
  }
  json read() {
    beast::flat_buffer b;
    ws_.read(b);
    return json::parse(beast::buffers_to_string(b.data()));
  }
  std::vector<json> events;

 private:
  asio::io_context ioc_;
  websocket::stream<tcp::socket> ws_;
  int next_ = 1;
};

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
  static void SetUpTestSuite() { ::prctl(PR_SET_CHILD_SUBREAPER, 1); }  // relaunched successors stay ours
};

}  // namespace

#ifndef TAVRIN_BROWSER_TESTS

TEST_F(ProcessTest, SecondLaunchHandsItsDeepLinkToTheFirst) {
  Env env;
  Proc a = Proc::start(env, {"run"});
  Address addr = running(a);
  ASSERT_NE(addr.port, 0);
  EXPECT_EQ(http_status(addr.port, "/"), 401u);

  Proc b = Proc::start(env, {"tavrin://auth/callback?code=a&state=b"});
  EXPECT_TRUE(b.expect_line(std::regex("Handed over")));
  EXPECT_EQ(b.wait_exit(b.pid), 0);
  EXPECT_TRUE(env.wait_log("[DeepLink] Received URL: tavrin://auth/callback?code=a&state=b"));
  std::string log = env.log();
  EXPECT_NE(log.find(R"([SingleInstance] New instance with argv: ["tavrin://auth/callback?code=a&state=b"])"),
            std::string::npos);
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
  EXPECT_EQ(c.invoke("register_exit_blocker", {{"id", "render-1"}, {"reason", "渲染中"}})["ok"], true);

  ::kill(a.pid, SIGTERM);  // an exit request
  json ev = c.read();
  EXPECT_EQ(ev["event"], "exit-blocked-event");
  EXPECT_EQ(ev["payload"], json::parse(R"({"blockers":[{"id":"render-1","reason":"渲染中"}]})"));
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
  EXPECT_FALSE(a.expect_line(std::regex("is running at"), 500ms));  // no successor
  a.kill_all({a.pid});
}

TEST_F(ProcessTest, RelaunchLeavesExactlyOneNewProcess) {
  Env env;
  Proc a = Proc::start(env, {"run"});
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

#else

namespace {

std::string chromium_dom(const std::string& url) {
  char t[] = "/tmp/tavrin-chromium-XXXXXX";
  fs::path profile = ::mkdtemp(t);
  std::string cmd = "chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
                    "--disable-background-networking --disable-component-update --disable-sync "
                    "--user-data-dir=" + profile.string() + " --virtual-time-budget=4000 --dump-dom '" + url +
                    "' 2>/dev/null";
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  std::error_code ec;
  fs::remove_all(profile, ec);
  return out;
}

}  // namespace

TEST_F(ProcessTest, BrowserShowsTheCommandPageAndInvokesACommand) {
  Env env;
  Proc a = Proc::start(env, {});
  Address addr = running(a);
  ASSERT_NE(addr.port, 0);
  std::string dom = chromium_dom(addr.url + "#run=get_gpu_info");
  EXPECT_NE(dom.find("data-cmd=\"get_gpu_info\""), std::string::npos) << dom;
  EXPECT_NE(dom.find("data-cmd=\"export_diagnostics\""), std::string::npos);
  EXPECT_TRUE(std::regex_search(dom, std::regex(R"(<pre id="answer"[^>]*data-state="ok"[^>]*>null</pre>)"))) << dom;
  // Without the token the browser gets nothing of the page.
  std::string refused = chromium_dom("http://127.0.0.1:" + std::to_string(addr.port) + "/");
  EXPECT_EQ(refused.find("commands"), std::string::npos);
  a.kill_all({a.pid});
}

TEST_F(ProcessTest, BrowserRunsHashedInlineScriptsOnly) {
  Env env;
  Proc a = Proc::start(env, {}, {"TAVRIN_TEST_FIXTURE_UI=1"});
  Address addr = running(a);
  ASSERT_NE(addr.port, 0);
  std::string url = addr.url;
  url.replace(url.find("/?"), 2, "/csp-check?");
  std::string dom = chromium_dom(url);
  EXPECT_NE(dom.find("data-hashed=\"ran\""), std::string::npos) << dom;
  EXPECT_EQ(dom.find("data-unhashed"), std::string::npos) << dom;
  a.kill_all({a.pid});
}

#endif
