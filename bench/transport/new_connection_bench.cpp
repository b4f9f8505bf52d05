// What a client that opens a new connection for every request meets from a running `tavrin run`,
// beside `python3 -m http.server` and nginx serving the same interface files, while 20,000 other
// loopback sockets are open on the machine (10,000 connected pairs held by two processes of this
// benchmark):
//   - NewConnection/page and NewConnection/largest: requests per second for "/" and for the largest
//     file of the embedded interface. Every round sends one request to each server, the order
//     turning from round to round, so that drift of the machine falls on all of them.
//   - OwnerUnderFlood/<server>/<rate>: the latency of the owner's requests for "/" while another
//     local user (uid 65534 when this runs as root) connects and closes 300 times a second, or as
//     fast as it can (rate 0): p50, p99 and the
//     worst, and how many connections the flood made meanwhile. Each request has 10 s; one that
//     does not answer counts as failed.
// nginx is left out when it is not installed. TAVRIN_BENCH_BIN names another build of `tavrin` to
// measure instead of this tree's.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/embedded_ui/table.hpp"
#include "test_support/support.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kOtherPairs = 10'000;
constexpr auto kRequestLimit = 10s;

using test_support::shell_quote;

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

uint16_t free_port() {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = loopback(0);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

bool wait_until_listening(uint16_t port) {
  for (int i = 0; i < 400; ++i) {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(port);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    if (ok) return true;
    std::this_thread::sleep_for(25ms);
  }
  return false;
}

// One request on a new connection; the size of the answer's body, or nullopt when it was not a 200
// within the time limit.
std::optional<size_t> fetch(uint16_t port, const std::string& target, const std::string& bearer) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return std::nullopt;
  timeval tv{static_cast<time_t>(kRequestLimit.count()), 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  int one = 1;
  ::setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a = loopback(port);
  std::optional<size_t> body;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
    if (!bearer.empty()) req += "Authorization: Bearer " + bearer + "\r\n";
    req += "\r\n";
    std::string got;
    const auto deadline = Clock::now() + kRequestLimit;
    if (::send(s, req.data(), req.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(req.size())) {
      char buf[65536];
      while (Clock::now() < deadline) {
        ssize_t n = ::recv(s, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
    auto head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos && got.starts_with("HTTP/1.") && got.compare(9, 3, "200") == 0)
      body = got.size() - head_end - 4;
  }
  ::close(s);
  return body;
}

struct Server {
  std::string name;
  uint16_t port = 0;
  std::string bearer;
};

// 10,000 connected loopback pairs: this process holds the accepted ends, a child the others.
struct OtherSockets {
  std::vector<int> accepted;
  pid_t holder = -1;
  int listener = -1;

  OtherSockets() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = loopback(0);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 4096);
    socklen_t len = sizeof a;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
    holder = ::fork();
    if (holder == 0) {
      for (int i = 0; i < kOtherPairs; ++i) {
        int s = ::socket(AF_INET, SOCK_STREAM, 0);
        if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
      }
      ::pause();
      ::_exit(0);
    }
    const auto deadline = Clock::now() + 60s;
    while (static_cast<int>(accepted.size()) < kOtherPairs && Clock::now() < deadline) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 1000) <= 0) continue;
      int s = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (s >= 0) accepted.push_back(s);
    }
  }
  ~OtherSockets() {
    if (holder > 0) {
      ::kill(holder, SIGKILL);
      ::waitpid(holder, nullptr, 0);
    }
    for (int s : accepted) ::close(s);
    ::close(listener);
  }
};

struct Setup {
  fs::path dir;
  std::string largest;  // the target of the largest interface file
  size_t largest_size = 0;
  std::vector<Server> servers;
  pid_t python = -1, nginx = -1, tavrin = -1;
  FILE* tavrin_out = nullptr;
  std::unique_ptr<OtherSockets> others;
  std::string error;

  Setup() {
    rlimit r{};
    ::getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &r);
    dir = test_support::new_socket_dir("tavrin-newconn");
    fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    // The interface's files, decoded, for the other servers.
    const auto& ui = tavrin_app_lib::embedded_ui::embedded_ui();
    for (const auto& f : ui.files()) {
      auto bytes = ui.get(f.key);
      if (!bytes) continue;
      fs::path p = dir / "site" / std::string(f.key.substr(1));
      fs::create_directories(p.parent_path());
      std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes->data()),
                                               static_cast<std::streamsize>(bytes->size()));
      if (bytes->size() > largest_size) {
        largest_size = bytes->size();
        largest = std::string(f.key);
      }
    }
    start_tavrin();
    start_python();
    start_nginx();
    others = std::make_unique<OtherSockets>();
  }

  void start_tavrin() {
    const std::string env = "env -u DISPLAY -u WAYLAND_DISPLAY " + test_support::isolated_env(dir / "home");
    const char* other = std::getenv("TAVRIN_BENCH_BIN");  // another build of the program to compare
    const std::string program = other && *other ? other : TAVRIN_BIN;
    tavrin_out = ::popen((env + " sh -c " + shell_quote("echo $$; exec " + shell_quote(program) + " run") + " 2>&1").c_str(), "r");
    char line[1024];
    if (!tavrin_out || !std::fgets(line, sizeof line, tavrin_out)) {
      error = "tavrin run did not start";
      return;
    }
    tavrin = std::atoi(line);
    static const std::regex re(R"(is running at http://127\.0\.0\.1:(\d+)/s/([0-9a-f]+)/)");
    while (std::fgets(line, sizeof line, tavrin_out)) {
      std::smatch m;
      std::string l = line;
      if (std::regex_search(l, m, re)) {
        servers.push_back({"tavrin", static_cast<uint16_t>(std::stoi(m[1])), m[2]});
        return;
      }
    }
    error = "tavrin run printed no address";
  }

  pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }

  void start_python() {
    uint16_t port = free_port();
    python = spawn({"python3", "-m", "http.server", std::to_string(port), "--bind", "127.0.0.1", "--directory",
                    (dir / "site").string()});
    if (python > 0 && wait_until_listening(port)) servers.push_back({"python", port, ""});
  }

  void start_nginx() {
    std::string binary;
    for (const char* c : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
      if (::access(c, X_OK) == 0) binary = c;
    if (binary.empty()) return;
    uint16_t port = free_port();
    fs::create_directories(dir / "nginx/logs");
    std::ofstream(dir / "nginx/nginx.conf")
        << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes 2;\ndaemon off;\npid " << (dir / "nginx/nginx.pid").string()
        << ";\nerror_log " << (dir / "nginx/logs/error.log").string()
        << ";\nevents { worker_connections 4096; }\nhttp {\n  access_log off;\n  default_type application/octet-stream;\n"
           "  types { text/html html; text/css css; application/javascript js; }\n"
           "  server { listen 127.0.0.1:" << port << "; root " << (dir / "site").string() << "; }\n}\n";
    nginx = spawn({binary, "-p", (dir / "nginx").string(), "-c", (dir / "nginx/nginx.conf").string()});
    if (nginx > 0 && wait_until_listening(port)) servers.push_back({"nginx", port, ""});
  }

  ~Setup() {
    others.reset();
    for (pid_t p : {python, nginx}) {
      if (p <= 0) continue;
      ::kill(p, SIGTERM);
      ::waitpid(p, nullptr, 0);
    }
    if (tavrin > 0) ::kill(tavrin, SIGKILL);
    if (tavrin_out) ::pclose(tavrin_out);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void new_connection(benchmark::State& state, bool largest) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const std::string target = largest ? s.largest : "/";
  const size_t n = s.servers.size();
  std::vector<double> seconds(n, 0);
  std::vector<int64_t> done(n, 0), failed(n, 0);
  size_t round = 0;
  for (auto _ : state) {
    for (size_t k = 0; k < n; ++k) {
      size_t i = (round + k) % n;
      auto t0 = Clock::now();
      auto got = fetch(s.servers[i].port, target, s.servers[i].bearer);
      seconds[i] += std::chrono::duration<double>(Clock::now() - t0).count();
      (got ? done : failed)[i]++;
    }
    ++round;
  }
  for (size_t i = 0; i < n; ++i) {
    state.counters[s.servers[i].name + "_req/s"] = seconds[i] > 0 ? static_cast<double>(done[i]) / seconds[i] : 0;
    if (failed[i]) state.counters[s.servers[i].name + "_failed"] = static_cast<double>(failed[i]);
  }
  if (n > 1 && seconds[0] > 0) {
    for (size_t i = 1; i < n; ++i)
      state.counters["tavrin/" + s.servers[i].name] =
          (static_cast<double>(done[0]) / seconds[0]) / (static_cast<double>(done[i]) / seconds[i]);
  }
  state.SetLabel(largest ? target + ", " + std::to_string(s.largest_size) + " bytes" : target);
}

void BM_NewConnection_Page(benchmark::State& st) { new_connection(st, false); }
void BM_NewConnection_Largest(benchmark::State& st) { new_connection(st, true); }

// Connects and closes `rate` times a second (0: as fast as it can), as uid 65534 when allowed to
// become it, until killed; the count goes to `count`.
pid_t start_flood(uint16_t port, int64_t rate, std::atomic<int64_t>* count) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  if (::geteuid() == 0) {
    gid_t none = 65534;
    if (::setgroups(1, &none) != 0 || ::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)
      ::_exit(1);
  }
  sockaddr_in a = loopback(port);
  const auto start = Clock::now();
  const auto deadline = start + 120s;
  for (int64_t made = 0; Clock::now() < deadline; ++made) {
    if (rate > 0) std::this_thread::sleep_until(start + std::chrono::microseconds(made * 1'000'000 / rate));
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) count->fetch_add(1);
    else ::usleep(1000);  // out of ports for a moment
    ::close(s);
  }
  ::_exit(0);
}

void BM_OwnerUnderFlood(benchmark::State& state) {
  auto& s = setup();
  if (!s.error.empty()) return state.SkipWithError(s.error.c_str());
  const auto which = static_cast<size_t>(state.range(0));
  if (which >= s.servers.size()) return state.SkipWithError("server not available");
  const Server& server = s.servers[which];
  auto* count = static_cast<std::atomic<int64_t>*>(
      ::mmap(nullptr, sizeof(std::atomic<int64_t>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  new (count) std::atomic<int64_t>(0);
  std::vector<double> ms;
  int failed = 0;
  int64_t flood = 0;
  double flood_seconds = 0;
  for (auto _ : state) {
    pid_t flooder = start_flood(server.port, state.range(1), count);
    std::this_thread::sleep_for(300ms);  // the flood under way
    const auto started = Clock::now();
    const int64_t at_start = count->load();
    // 200 requests, at most 30 s in all.
    for (int i = 0; i < 200 && Clock::now() - started < 30s; ++i) {
      auto t0 = Clock::now();
      auto got = fetch(server.port, "/", server.bearer);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (!got) ++failed;
      std::this_thread::sleep_for(5ms);
    }
    flood += count->load() - at_start;
    flood_seconds += std::chrono::duration<double>(Clock::now() - started).count();
    ::kill(flooder, SIGKILL);
    ::waitpid(flooder, nullptr, 0);
  }
  ::munmap(count, sizeof(std::atomic<int64_t>));
  std::sort(ms.begin(), ms.end());
  auto at = [&](double q) { return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<size_t>(q * static_cast<double>(ms.size())))]; };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
  state.counters["failed"] = failed;
  state.counters["flood_conn/s"] = flood_seconds > 0 ? static_cast<double>(flood) / flood_seconds : 0;
  state.SetLabel(server.name + (state.range(1) ? ", " + std::to_string(state.range(1)) + "/s" : ", unthrottled") +
                 (::geteuid() == 0 ? " flood as uid 65534" : " flood as the same user"));
}

}  // namespace

BENCHMARK(BM_NewConnection_Page)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_NewConnection_Largest)->UseRealTime()->MinTime(3.0);
// {server (0 tavrin, 1 python, 2 nginx), flood connections per second (0: as fast as it can)}
BENCHMARK(BM_OwnerUnderFlood)->ArgsProduct({{0, 1, 2}, {300, 0}})->Iterations(1)->UseRealTime();
BENCHMARK_MAIN();
