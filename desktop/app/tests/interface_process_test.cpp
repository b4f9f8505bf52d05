// The real `tavrin` program under hostile input: its interface transport, path arguments, the
// address shown again, and what `invoke` says when things go wrong.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include "test_support/beast.hpp"
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <string>
#include <thread>
#include <vector>
#include "test_support/page_socket.hpp"
#include "test_support/support.hpp"

namespace interface_process_test {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

using test_support::shell_quote;

std::string slurp(const fs::path& p) { return test_support::read_file(p); }

// A local file's address below "/asset": the path's bytes percent-encoded as a page encodes them, every
// one but the unreserved characters and "/" (the path may hold a space or a letter that is not ASCII).
std::string asset_target(const fs::path& p) { return "/asset" + test_support::percent_encoded(p.native()); }

// Processor time the process has used, in clock ticks.
long cpu_ticks(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream in(stat.substr(stat.rfind(')') + 2));
  std::string field;
  long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime + stime;
}

using Result = test_support::CommandResult;  // `out`: standard output and standard error together

class Tavrin : public ::testing::Test {
 protected:
  fs::path home;
  FILE* run_out = nullptr;
  pid_t pid = -1;
  uint16_t port = 0;
  std::string token, address;

  void SetUp() override {
    home = test_support::new_socket_dir("tavrin-iface");
    fs::create_directory(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
  }
  void TearDown() override {
    test_support::kill_instance(pid, run_out);
    fs::remove_all(home);
  }

  std::string env() const {
    return "env -u DISPLAY -u WAYLAND_DISPLAY " + test_support::isolated_env(home);
  }
  fs::path command_socket() const { return home / "run/app.tavrin.desktop/command.sock"; }

  // `tavrin run` in the background, with `prefix` before the program (e.g. a ulimit).
  void start(const std::string& vars = "", const std::string& prefix = "") {
    auto started = test_support::start_instance(env() + vars + " sh -c " + shell_quote("echo $$; " + prefix + " exec " + test_support::shell_quote(TAVRIN_BIN) + " run") + " 2>&1");
    run_out = started.out;
    pid = started.pid;
    address = started.address;
    port = started.port;
    token = started.token;
    ASSERT_TRUE(started.failure.empty()) << started.failure;
  }
  void stop() {
    EXPECT_EQ(tavrin("invoke force_exit").status, 0);
    int st = ::pclose(run_out);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    pid = -1;
  }

  Result tavrin(const std::string& args, const std::string& vars = "", const std::string& dir = "") {
    std::string cmd = (dir.empty() ? "" : "cd " + shell_quote(dir) + " && ") + env() + vars + " " + test_support::shell_quote(TAVRIN_BIN) + " " + args + " 2>&1";
    return test_support::run_command({"sh", "-c", cmd});
  }

  std::string host() const { return "127.0.0.1:" + std::to_string(port); }

  http::response<http::string_body> get(const std::string& target) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    http::request<http::empty_body> req{http::verb::get, target, 11};
    req.set(http::field::host, host());
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    return res;
  }
  // Raw bytes in, the answer's status line out.
  std::string raw_status(const std::string& bytes) {
    asio::io_context ioc;
    tcp::socket s(ioc);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    beast::error_code ec;
    asio::write(s, asio::buffer(bytes), ec);
    std::string out;
    char buf[512];
    while (out.find("\r\n") == std::string::npos) {
      size_t n = s.read_some(asio::buffer(buf), ec);
      if (ec) break;
      out.append(buf, n);
    }
    return out.substr(0, out.find("\r\n"));
  }

  struct Ws {
    asio::io_context ioc;
    websocket::stream<tcp::socket> ws{ioc};
  };
  std::unique_ptr<Ws> open_ws() {
    auto w = std::make_unique<Ws>();
    test_support::open_page_socket(w->ws, port, token);
    return w;
  }
  // The next message that is not an event: the instance pushes events to every page (the Bridge's
  // connection changing, say) whenever they happen, between the answers.
  static std::string read_text(Ws& w) {
    for (;;) {
      beast::flat_buffer b;
      w.ws.read(b);
      std::string m = beast::buffers_to_string(b.data());
      if (!m.starts_with(R"({"type":"event")")) return m;
    }
  }
};

}  // namespace

// One deeply nested message, oversized and malformed requests, local files that would run as
// pages: the instance answers each as it should and goes on serving.
TEST_F(Tavrin, InterfaceHoldsAgainstHostileRequests) {
  start();
  auto w = open_ws();
  std::string deep = R"({"type":"invoke","id":1,"cmd":"get_gpu_info","args":{"a":)" + std::string(100000, '[') +
                     std::string(100000, ']') + "}}";
  w->ws.write(asio::buffer(deep));
  w->ws.write(asio::buffer(std::string(R"({"type":"invoke","id":2,"cmd":"get_gpu_info","args":{}})")));
  // The deep one is refused under its id, with why.
  const std::string deep_refused = read_text(*w);
  EXPECT_TRUE(deep_refused.starts_with(R"({"type":"response","id":1,"ok":false,"error":"the message was refused)")) << deep_refused;
  EXPECT_NE(deep_refused.find("recursion limit exceeded"), std::string::npos) << deep_refused;
  EXPECT_EQ(read_text(*w), R"({"type":"response","id":2,"ok":true,"data":null})");
  // The arguments reach the command as the page sent them: a wrong type is named, right ones run.
  w->ws.write(asio::buffer(std::string(R"({"type":"invoke","id":3,"cmd":"register_exit_blocker","args":{"id":1,"reason":"r"}})")));
  std::string wrong = read_text(*w);
  EXPECT_NE(wrong.find(R"("id":3,"ok":false)"), std::string::npos) << wrong;
  EXPECT_NE(wrong.find("expected a string"), std::string::npos) << wrong;
  w->ws.write(asio::buffer(std::string(R"({"type":"invoke","id":4,"cmd":"register_exit_blocker","args":{"id":"b","reason":"r"}})")));
  EXPECT_EQ(read_text(*w), R"({"type":"response","id":4,"ok":true,"data":null})");
  w->ws.write(asio::buffer(std::string(R"({"type":"invoke","id":5,"cmd":"unregister_exit_blocker","args":{"id":"b"}})")));
  EXPECT_EQ(read_text(*w), R"({"type":"response","id":5,"ok":true,"data":null})");

  std::string h = "Host: " + host() + "\r\n";
  EXPECT_EQ(raw_status("GET / HTTP/1.1\r\n" + h + "X-Big: " + std::string(64 * 1024, 'a') + "\r\n\r\n"),
            "HTTP/1.1 431 Request Header Fields Too Large");
  EXPECT_EQ(raw_status("POST / HTTP/1.1\r\n" + h + "Content-Length: 100000000\r\n\r\n"), "HTTP/1.1 413 Payload Too Large");
  EXPECT_EQ(raw_status("\x01\x02 nonsense\r\n\r\n"), "HTTP/1.1 400 Bad Request");

  // A page of the user's files is sandboxed and a download; a FIFO is refused without a hang.
  std::ofstream(home / "evil.html") << "<script>new WebSocket('ws://' + location.host + '/ws')</script>";
  ASSERT_EQ(::mkfifo((home / "x.mxf").c_str(), 0600), 0);
  auto page = get("/s/" + token + asset_target(home / "evil.html"));
  EXPECT_EQ(page.result_int(), 200u);
  EXPECT_EQ(page["Content-Security-Policy"], "sandbox; default-src 'none'");
  EXPECT_EQ(page["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(page[http::field::content_disposition], "attachment");
  EXPECT_EQ(get("/s/" + token + asset_target(home / "x.mxf")).result_int(), 404u);
  // Without the token: nothing of the user's, and the refusal says how to find the address.
  auto refused = get(asset_target(home / "evil.html"));
  EXPECT_EQ(refused.result_int(), 401u);
  EXPECT_NE(refused.body().find("tavrin run"), std::string::npos);
  EXPECT_EQ(get("/app.js").result_int(), 200u);  // the bundle holds no secret
  stop();
}

// A file of the bundle goes out as its stored brotli stream only to a client that accepts "br";
// every other client (none named, "br;q=0", other codings) gets the file's own bytes, and pages are
// never encoded.
TEST_F(Tavrin, BundleFilesAreBrotliOnlyForClientsThatAcceptIt) {
  start();
  const std::string file = slurp(fs::path(TAVRIN_UI_DIST) / "app.js");
  ASSERT_FALSE(file.empty());
  struct Fetched {
    std::string head, body;
  };
  auto curl = [&](const std::string& target, const std::string& options) {
    fs::path h = home / "head", b = home / "body";
    fs::remove(h);
    fs::remove(b);
    std::string cmd = "curl -s " + options + " -D " + shell_quote(h) + " -o " + shell_quote(b) + " " + shell_quote("http://" + host() + target);
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    Fetched f{slurp(h), slurp(b)};
    for (auto& c : f.head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return f;
  };
  for (const std::string& target : {std::string("/app.js"), "/s/" + token + "/app.js"}) {
    SCOPED_TRACE(target);
    for (const std::string identity : {"", "-H 'Accept-Encoding: gzip, deflate'", "-H 'Accept-Encoding: gzip, br;q=0'",
                                       "-H 'Accept-Encoding: br;q=0.000, *;q=0.5'", "-H 'Accept-Encoding: identity'"}) {
      auto f = curl(target, identity);
      EXPECT_EQ(f.body, file) << identity;
      EXPECT_EQ(f.head.find("content-encoding"), std::string::npos) << identity;
      EXPECT_NE(f.head.find("vary: accept-encoding"), std::string::npos) << identity;
    }
    for (const std::string br : {"-H 'Accept-Encoding: gzip, deflate, br'", "-H 'Accept-Encoding: BR;q=0.5'", "-H 'Accept-Encoding: *'"}) {
      auto f = curl(target, br);
      EXPECT_NE(f.head.find("content-encoding: br\r\n"), std::string::npos) << br;
      EXPECT_NE(f.head.find("vary: accept-encoding"), std::string::npos) << br;
      EXPECT_NE(f.body, file) << br;
      EXPECT_NE(f.head.find("content-length: " + std::to_string(f.body.size()) + "\r\n"), std::string::npos) << br;
    }
    // Decoded by the client, the stream is the file.
    EXPECT_EQ(curl(target, "--compressed").body, file);
  }
  // A page under the capability path stays as it is made (fresh nonces), whatever the client takes.
  auto page = curl("/s/" + token + "/", "-H 'Accept-Encoding: br'");
  EXPECT_EQ(page.head.find("content-encoding"), std::string::npos);
  EXPECT_NE(page.head.find("content-type: text/html"), std::string::npos);
  EXPECT_NE(page.body.find("<"), std::string::npos);
  stop();
}

// Another user's idle connections, descriptors run out, a client that never reads: the instance
// refuses what is beyond its bounds, stays idle meanwhile and keeps serving the terminal.
TEST_F(Tavrin, ConnectionFloodsAndUnreadAnswersAreBounded) {
#if defined(TAVRIN_SANITIZED)
  // Memory and descriptor figures under AddressSanitizer are its own (quarantine, shadow memory).
  GTEST_SKIP() << "resource bounds are measured in the build without sanitizers";
#endif
  start("", "ulimit -n 90;");  // descriptors run out before the connection bounds are reached
  ASSERT_GT(port, 0);
  asio::io_context ioc;
  std::vector<std::unique_ptr<tcp::socket>> held;
  for (int i = 0; i < 400; ++i) {
    auto s = std::make_unique<tcp::socket>(ioc);
    beast::error_code ec;
    s->connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (!ec) held.push_back(std::move(s));
  }
  std::this_thread::sleep_for(300ms);
  long before = cpu_ticks(pid);
  std::this_thread::sleep_for(1s);
  EXPECT_LT(cpu_ticks(pid) - before, 30) << "the instance spins while its descriptors are used up";
  EXPECT_TRUE(test_support::wait_until(
      [&] { return slurp(home / ".local/state/app.tavrin.desktop/logs/Tavrin.log").find("Cannot accept a connection") != std::string::npos; }))
      << slurp(home / ".local/state/app.tavrin.desktop/logs/Tavrin.log");
  held.clear();
  auto r = tavrin("invoke get_gpu_info");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "null\n");

  // 40,000 calls from a client that never reads its answers.
  auto w = open_ws();
  long rss_before = test_support::proc_status_kb(pid, "VmRSS");
  std::string call = R"({"type":"invoke","id":1,"cmd":"get_gpu_info","args":{}})";
  beast::error_code ec;
  for (int i = 0; i < 40000 && !ec; ++i) w->ws.write(asio::buffer(call), ec);
  std::this_thread::sleep_for(500ms);
  EXPECT_LT(test_support::proc_status_kb(pid, "VmRSS") - rss_before, 100 * 1024) << "memory grew from " << rss_before << " kB";
  EXPECT_EQ(tavrin("invoke get_gpu_info").status, 0);
  stop();
}

// Paths given to commands: a FIFO as the output, a symbolic link, a NUL byte, a relative path
// through the running instance.
TEST_F(Tavrin, PathArgumentsAreCheckedAndResolvedForTheCaller) {
  ASSERT_EQ(::mkfifo((home / "x.mxf").c_str(), 0600), 0);
  auto fifo = tavrin("invoke export_diagnostics " + shell_quote(R"({"outputPath":")" + (home / "x.mxf").string() + "\"}"));
  EXPECT_EQ(fifo.status, 1) << fifo.out;
  EXPECT_NE(fifo.out.find("not a regular file"), std::string::npos) << fifo.out;

  std::ofstream(home / "precious.txt") << "keep me";
  fs::create_symlink(home / "precious.txt", home / "link.zip");
  auto linked = tavrin("invoke export_diagnostics " + shell_quote(R"({"outputPath":")" + (home / "link.zip").string() + "\"}"));
  EXPECT_EQ(linked.status, 0) << linked.out;
  EXPECT_EQ(slurp(home / "precious.txt"), "keep me");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(home / "link.zip")));

  auto nul = tavrin("invoke export_diagnostics " + shell_quote(R"({"outputPath":"/etc/passwd\u0000.zip"})"));
  EXPECT_EQ(nul.status, 1);
  EXPECT_NE(nul.out.find("NUL"), std::string::npos) << nul.out;

  start();
  fs::create_directory(home / "work");
  auto rel = tavrin("invoke export_diagnostics " + shell_quote(R"({"outputPath":"diag.zip"})"), "", (home / "work").string());
  EXPECT_EQ(rel.status, 0) << rel.out;
  EXPECT_EQ(rel.out, "\"" + (home / "work/diag.zip").string() + "\"\n");
  EXPECT_TRUE(fs::is_regular_file(home / "work/diag.zip"));
  for (const auto& e : fs::directory_iterator(home / "work"))
    EXPECT_EQ(e.path().filename(), "diag.zip") << "a work file was left behind";
  stop();
}

// A user who lost the address: a second launch prints it, and a launch that nobody watches opens
// it in the browser.
TEST_F(Tavrin, ASecondLaunchShowsTheAddressAgain) {
  start();
  auto again = tavrin("run");
  EXPECT_EQ(again.status, 0);
  EXPECT_NE(again.out.find("Handed over"), std::string::npos) << again.out;
  EXPECT_NE(again.out.find("is running at " + address), std::string::npos) << again.out;

  // From the desktop entry: no terminal, a desktop session; xdg-open is a stand-in that notes its argument.
  fs::create_directory(home / "bin");
  std::ofstream(home / "bin/xdg-open") << "#!/bin/sh\necho \"$1\" >> " << shell_quote(home / "opened") << "\n";
  fs::permissions(home / "bin/xdg-open", fs::perms::owner_all);
  auto desktop = tavrin("run < /dev/null", "DISPLAY=:2147483647 PATH=" + shell_quote((home / "bin").string() + ":/usr/bin:/bin") + " setsid -w");
  EXPECT_EQ(desktop.status, 0) << desktop.out;
  // The stand-in's line is whole once it ends (the file appears before its line is written).
  ASSERT_TRUE(test_support::wait_until([&] { return slurp(home / "opened").ends_with('\n'); }, 20ms)) << "the browser was never opened";
  // A page of the user's alone that leads on to the address: no other user reads it in the arguments.
  std::string uri = slurp(home / "opened");
  if (uri.ends_with('\n')) uri.pop_back();
  EXPECT_EQ(test_support::page_leads_to(slurp(test_support::file_uri_path(uri))), address) << uri;
  stop();
}

// What `invoke` says: a dropped connection, a running instance whose socket cannot be reached,
// and a failed update check.
TEST_F(Tavrin, InvokeSaysWhatWentWrong) {
  // A peer on the command socket that takes the request and hangs up.
  fs::create_directories(command_socket().parent_path());
  fs::permissions(command_socket().parent_path(), fs::perms::owner_all);
  int srv = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, command_socket().c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(srv, 4), 0);
  std::thread peer([srv] {
    int c = ::accept(srv, nullptr, nullptr);
    char buf[4096];
    [[maybe_unused]] auto n = ::recv(c, buf, sizeof buf, 0);
    ::close(c);
  });
  auto dropped = tavrin("invoke get_gpu_info");
  peer.join();
  ::close(srv);
  EXPECT_EQ(dropped.status, 1);
  EXPECT_NE(dropped.out.find("dropped"), std::string::npos) << dropped.out;

  // An instance holds the lock but nobody serves its socket: nothing runs in a second process.
  fs::remove(command_socket());
  int lock = ::open((command_socket().parent_path() / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_EQ(::flock(lock, LOCK_EX), 0);
  auto unserved = tavrin("invoke register_exit_blocker '{\"id\":\"a\",\"reason\":\"r\"}'");
  EXPECT_EQ(unserved.status, 1);
  EXPECT_NE(unserved.out.find("does not answer"), std::string::npos) << unserved.out;
  ::close(lock);

  // The update check fails (no feed reachable): the failure's text, not null.
  start("https_proxy=http://127.0.0.1:1 HTTPS_PROXY=http://127.0.0.1:1");
  auto w = open_ws();
  w->ws.write(asio::buffer(std::string(R"({"type":"invoke","id":1,"cmd":"plugin:updater|check","args":{}})")));
  std::string answer = read_text(*w);
  EXPECT_NE(answer.find(R"("ok":false,"error":")"), std::string::npos) << answer;
  stop();
}

// The browser an instance with no terminal opens outlives it and holds none of its files: once the
// instance has ended its port refuses connections (another instance may take it) and its log is closed.
// Nor does it take the instance's output (the pipe here) or the signals the instance ignores.
TEST_F(Tavrin, TheBrowserItOpensHoldsNoneOfItsFiles) {
  fs::create_directory(home / "bin");
  const fs::path fds = home / "browser-fds", browser_pid = home / "browser-pid";
  std::ofstream(home / "bin/xdg-open") << "#!/bin/sh\necho $$ > " << shell_quote(browser_pid.string()) << "\n(grep SigIgn /proc/$$/status; "
                                       << "ls -l /proc/$$/fd) > "
                                       << shell_quote(fds.string() + ".part") << " && mv " << shell_quote(fds.string() + ".part") << " "
                                       << shell_quote(fds.string()) << "\nexec sleep 60\n";
  fs::permissions(home / "bin/xdg-open", fs::perms::owner_all);
  start("DISPLAY=:2147483647 PATH=" + shell_quote((home / "bin").string() + ":/usr/bin:/bin") + " setsid", "exec </dev/null;");
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(fds); }, 20ms));
  const pid_t browser = static_cast<pid_t>(std::stol(slurp(browser_pid)));
  stop();
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int connected = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const int connect_errno = errno;
  ::close(s);
  ::kill(browser, SIGKILL);
  EXPECT_TRUE(connected != 0 && connect_errno == ECONNREFUSED) << "the ended instance's port still listens";
  const std::string held = slurp(fds);
  EXPECT_EQ(held.find("socket:"), std::string::npos) << held;
  EXPECT_EQ(held.find("Tavrin.log"), std::string::npos) << held;
  EXPECT_EQ(held.find("pipe:"), std::string::npos) << held;
  const auto ignored = held.find("SigIgn:");
  ASSERT_NE(ignored, std::string::npos) << held;
  const unsigned long long mask = std::stoull(held.substr(ignored + 7), nullptr, 16);
  for (int s : {SIGPIPE, SIGQUIT, SIGXFSZ}) EXPECT_EQ(mask >> (s - 1) & 1, 0u) << "signal " << s << " ignored: " << held;
}

// A FIFO named like a clip: the metadata reader refuses it at once instead of waiting on it.
TEST_F(Tavrin, AFifoGivenAsMediaIsRefused) {
  ASSERT_EQ(::mkfifo((home / "x.mxf").c_str(), 0600), 0);
  auto r = tavrin("invoke get_media_metadata " + shell_quote(R"({"p":")" + (home / "x.mxf").string() + "\"}"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("not a regular file"), std::string::npos) << r.out;
}

// A path cut short at a NUL byte would name another file: refused before the command runs.
TEST_F(Tavrin, APathWithANulByteIsRefused) {
  auto r = tavrin("invoke get_media_metadata " + shell_quote(R"({"p":"/etc/passwd\u0000.mxf"})"));
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("NUL"), std::string::npos) << r.out;
}

// Another local user floods the interface: it holds more connections than one peer may, then
// connects and closes about a thousand times a second for a few seconds. Its connections are
// counted as its own, so the owner's requests, each on a new connection, keep being answered at once.
TEST_F(Tavrin, AnotherUsersConnectionFloodLeavesTheOwnerServed) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
    GTEST_SKIP() << "acting as another user needs root and setpriv";
  start();
  ASSERT_GT(port, 0);
  const std::string p = std::to_string(port);
  const std::string flood =
      "exec 2>/dev/null; exec {z}<> <(:); for i in $(seq 80); do exec {fd}<>/dev/tcp/127.0.0.1/" + p +
      "; done; n=0; end=$((SECONDS+4)); while [ $n -lt 40000 ] && [ $SECONDS -lt $end ]; do exec 3<>/dev/tcp/127.0.0.1/" +
      p + " && n=$((n+1)); exec 3>&-; read -t 0.0002 -u $z; done; echo $n";
  FILE* flooder = ::popen(("timeout 30 setpriv --reuid=65534 --regid=65534 --clear-groups bash -c " + shell_quote(flood)).c_str(), "r");
  ASSERT_TRUE(flooder);
  std::this_thread::sleep_for(300ms);

  // The owner's requests, one connection each, until the flood ends (10 s for each at most).
  const std::string request = "GET /s/" + token + "/ HTTP/1.1\r\nHost: " + host() + "\r\nConnection: close\r\n\r\n";
  std::vector<double> ms;
  std::vector<std::string> wrong;
  pollfd done{::fileno(flooder), POLLIN, 0};
  while (ms.size() < 2000 && ::poll(&done, 1, 0) == 0) {
    auto t0 = std::chrono::steady_clock::now();
    const std::string got = test_support::loopback_exchange(port, request);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!got.starts_with("HTTP/1.1 200")) wrong.push_back(got.substr(0, got.find("\r\n")));
    std::this_thread::sleep_for(10ms);
  }
  char line[64] = {};
  std::fgets(line, sizeof line, flooder);
  ::pclose(flooder);
  const long flood_connections = std::atol(line);

  EXPECT_GT(flood_connections, 500) << "the flood did not run";
  ASSERT_GE(ms.size(), 20u);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << ms.size() << " owner requests failed, first: " << wrong.front();
  std::sort(ms.begin(), ms.end());
  const double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  std::printf("owner requests under a flood of %ld connections: %zu, p50 %.1f ms, p99 %.1f ms, worst %.1f ms\n",
              flood_connections, ms.size(), ms[ms.size() / 2], p99, ms.back());
  RecordProperty("owner_p99_ms", std::to_string(p99));
  EXPECT_LT(p99, 1000.0);
  EXPECT_EQ(tavrin("invoke get_gpu_info").status, 0);
  stop();
}

// A list of some 20 MB asked for over the WebSocket comes as one message holding the same answer as
// `tavrin invoke` prints; what is asked beside it (a short call, the same list again) is answered
// whole and in order, not inside it.
TEST_F(Tavrin, ALongListComesAsOneMessageBesideOtherAnswers) {
  start();
  ASSERT_GT(port, 0);
  const fs::path db = home / ".local/share/app.tavrin.desktop/data.db";
  ASSERT_EQ(test_support::sqlite3(db, "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 59999) "
                                      "INSERT INTO assets (key, name, type, description, created_at, updated_at) "
                                      "SELECT 'a' || i, 'Asset ' || i || ' 资产', 'prop', printf('%.*c', 250, 'd'), i, i FROM n;"),
            "");
  auto listed = tavrin("invoke assets_list");
  ASSERT_EQ(listed.status, 0) << listed.out.substr(0, 2000);
  ASSERT_GT(listed.out.size(), 16u << 20);
  const std::string list = listed.out.substr(0, listed.out.size() - 1);

  auto w = open_ws();
  w->ws.read_message_max(64u << 20);
  for (const char* call : {R"({"type":"invoke","id":1,"cmd":"assets_list","args":{}})",
                           R"({"type":"invoke","id":2,"cmd":"get_gpu_info","args":{}})",
                           R"({"type":"invoke","id":3,"cmd":"assets_list","args":{}})"})
    w->ws.write(asio::buffer(std::string_view(call)));
  std::map<std::string, std::string> answers;  // id -> the whole message
  for (int i = 0; i < 50 && answers.size() < 3; ++i) {
    const std::string m = read_text(*w);
    static const std::regex re(R"(^\{"type":"response","id":(\d+),)");
    std::smatch id;
    if (std::regex_search(m.begin(), m.begin() + std::min<std::size_t>(m.size(), 64), id, re)) answers[id[1]] = m;
  }
  ASSERT_EQ(answers.size(), 3u);
  std::printf("the instance's peak resident memory: %ld kB for answers of %zu bytes\n", test_support::proc_status_kb(pid, "VmHWM"),
              list.size());
  EXPECT_EQ(answers["2"], R"({"type":"response","id":2,"ok":true,"data":null})");
  for (const char* id : {"1", "3"})
    EXPECT_TRUE(answers[id] == std::string(R"({"type":"response","id":)") + id + R"(,"ok":true,"data":)" + list + "}")
        << "answer " << id << ": " << answers[id].size() << " bytes against " << list.size() << ": " << answers[id].substr(0, 200);
  stop();
}

}  // namespace interface_process_test
