// A running `tavrin run` answers 40,000 clients, one after another, on its command socket and on
// its application socket. Reported per socket: connections per second, and the instance's threads,
// address space and resident memory before and after (counters "threads_before", "vm_kb_after", ...).
// Beside it, in the same run and in alternating blocks of 250 clients (medians of the blocks' rates), a minimal accept loop in C
// (one thread, no pool: accept, check the peer's uid, read the line, write one line, close) serves
// the same clients on a socket of its own ("c_loop_connections_per_s", "ratio_to_c_loop"). It does
// none of the server's work beyond that (no request parsing, no command, no per-process bound).
// TAVRIN_BENCH_BIN names another build of `tavrin` to measure; TAVRIN_BENCH_CLIENTS another count.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/local_socket.hpp"
#include "test_support/support.hpp"

namespace fs = std::filesystem;

namespace {

const char* program() {
  const char* other = std::getenv("TAVRIN_BENCH_BIN");
  return other && *other ? other : TAVRIN_BIN;
}

struct Footprint {
  double threads = 0, vm_kb = 0, rss_kb = 0;
};

Footprint footprint(pid_t pid) {
  Footprint f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  double value;
  while (in >> key) {
    if (key == "Threads:" && in >> value) f.threads = value;
    else if (key == "VmSize:" && in >> value) f.vm_kb = value;
    else if (key == "VmRSS:" && in >> value) f.rss_kb = value;
  }
  return f;
}

// The instance, in a private home; ended with force_exit at the end of the program.
struct Instance {
  fs::path home;
  pid_t pid = -1;
  FILE* out = nullptr;

  Instance() {
    home = test_support::new_socket_dir("tavrin-bench-sockets");
    fs::create_directory(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    out = ::popen(
        (env() + "sh -c " + test_support::shell_quote("echo $$; exec " + test_support::shell_quote(program()) + " run") + " 2>&1").c_str(),
        "r");
    char line[1024];
    if (out && std::fgets(line, sizeof line, out)) pid = std::atoi(line);
    while (out && std::fgets(line, sizeof line, out))
      if (std::string(line).find("http://127.0.0.1:") != std::string::npos) break;
  }
  ~Instance() {
    [[maybe_unused]] int rc =
        std::system((env() + test_support::shell_quote(program()) + " invoke force_exit >/dev/null 2>&1").c_str());
    if (out) ::pclose(out);
    fs::remove_all(home);
  }
  std::string env() const {
    return test_support::isolated_env(home);
  }
  fs::path command_socket() const { return test_support::sockets_of(home) / "run/app.tavrin.desktop/command.sock"; }
  fs::path app_socket() const { return test_support::sockets_of(home) / "app.sock"; }
};

Instance& instance() {
  static Instance i;
  return i;
}

// The peer: a minimal accept loop in C, in a child process, on a socket of its own.
struct CLoop {
  fs::path path;
  pid_t pid = -1;

  explicit CLoop(fs::path p) : path(std::move(p)) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    int l = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 64) != 0) return;
    pid = ::fork();
    if (pid != 0) {
      ::close(l);
      return;
    }
    const char answer[] = "{\"ok\":true,\"answer\":null}\n";
    for (;;) {
      int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::geteuid()) {
        char buf[512];
        for (;;) {
          ssize_t n = ::recv(c, buf, sizeof buf, 0);
          if (n <= 0) break;
          if (std::memchr(buf, '\n', static_cast<std::size_t>(n))) {
            ::send(c, answer, sizeof answer - 1, MSG_NOSIGNAL);
            break;
          }
        }
      }
      ::close(c);
    }
  }
  ~CLoop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    ::unlink(path.c_str());
  }
};

bool ask(const fs::path& path, const std::string& request) {
  auto fd = common::local_socket::connect_same_user(path);
  if (!fd) return false;
  bool ok = common::local_socket::write_all(*fd, request);
  char buf[512];
  std::string answer;
  while (ok && answer.find('\n') == std::string::npos) {
    ssize_t n = ::recv(*fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
  }
  ::close(*fd);
  return ok && answer.find('\n') != std::string::npos;
}

void run_connections(benchmark::State& state, bool command_socket) {
  auto& inst = instance();
  if (inst.pid <= 0) {
    state.SkipWithError("tavrin run did not start");
    return;
  }
  const fs::path path = command_socket ? inst.command_socket() : inst.app_socket();
  const std::string request = command_socket ? "{\"invoke\":\"get_gpu_info\",\"args\":{}}\n"
                                             : "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"app.ping\"}\n";
  CLoop peer(inst.home / (command_socket ? "c-loop-command.sock" : "c-loop-app.sock"));
  for (int i = 0; i < 200; ++i) ask(path, request);  // the working size
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Footprint before = footprint(inst.pid);
  std::int64_t failed = 0, peer_failed = 0;
  std::vector<double> ours, theirs;  // connections per second of each block
  const std::int64_t clients = state.range(0);
  constexpr std::int64_t kBlock = 250;
  for (auto _ : state) {
    // Alternating blocks, so that the machine's drift falls on both; medians of the blocks' rates.
    for (std::int64_t done = 0; done < clients;) {
      const std::int64_t block = std::min<std::int64_t>(kBlock, clients - done);
      auto t0 = std::chrono::steady_clock::now();
      for (std::int64_t i = 0; i < block; ++i)
        if (!ask(path, request)) ++failed;
      auto t1 = std::chrono::steady_clock::now();
      for (std::int64_t i = 0; peer.pid > 0 && i < block; ++i)
        if (!ask(peer.path, request)) ++peer_failed;
      auto t2 = std::chrono::steady_clock::now();
      ours.push_back(static_cast<double>(block) / std::chrono::duration<double>(t1 - t0).count());
      if (peer.pid > 0) theirs.push_back(static_cast<double>(block) / std::chrono::duration<double>(t2 - t1).count());
      done += block;
    }
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Footprint after = footprint(inst.pid);
  auto median = [](std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  state.SetItemsProcessed(state.iterations() * clients);
  state.counters["connections_per_s"] = median(ours);
  if (peer.pid > 0) {
    state.counters["c_loop_connections_per_s"] = median(theirs);
    state.counters["ratio_to_c_loop"] = median(ours) / std::max(median(theirs), 1e-9);  // 1: as fast as the C loop
    state.counters["c_loop_failed"] = static_cast<double>(peer_failed);
  }
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["threads_before"] = before.threads;
  state.counters["threads_after"] = after.threads;
  state.counters["vm_kb_before"] = before.vm_kb;
  state.counters["vm_kb_after"] = after.vm_kb;
  state.counters["rss_kb_before"] = before.rss_kb;
  state.counters["rss_kb_after"] = after.rss_kb;
}

std::int64_t client_count() {
  const char* n = std::getenv("TAVRIN_BENCH_CLIENTS");
  return n && *n ? std::atoll(n) : 40000;
}

void BM_CommandSocketConnections(benchmark::State& state) { run_connections(state, true); }
void BM_ApplicationSocketConnections(benchmark::State& state) { run_connections(state, false); }

}  // namespace

BENCHMARK(BM_CommandSocketConnections)->Arg(client_count())->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApplicationSocketConnections)->Arg(client_count())->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
