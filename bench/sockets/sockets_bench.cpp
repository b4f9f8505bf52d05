// A running `tavrin run` answers 40,000 clients, one after another, on its command socket and on
// its application socket. Reported per socket: connections per second, and the instance's threads,
// address space and resident memory before and after (counters "threads_before", "vm_kb_after", ...).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/local_socket.hpp"

namespace fs = std::filesystem;

namespace {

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
    char tmpl[] = "/tmp/tavrin-bench-sockets-XXXXXX";
    home = ::mkdtemp(tmpl);
    fs::create_directory(home / "run");
    fs::permissions(home / "run", fs::perms::owner_all);
    out = ::popen((env() + "sh -c 'echo $$; exec " TAVRIN_BIN " run' 2>&1").c_str(), "r");
    char line[1024];
    if (out && std::fgets(line, sizeof line, out)) pid = std::atoi(line);
    while (out && std::fgets(line, sizeof line, out))
      if (std::string(line).find("http://127.0.0.1:") != std::string::npos) break;
  }
  ~Instance() {
    [[maybe_unused]] int rc = std::system((env() + TAVRIN_BIN " invoke force_exit >/dev/null 2>&1").c_str());
    if (out) ::pclose(out);
    fs::remove_all(home);
  }
  std::string env() const {
    return "env -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME HOME=" + home.string() +
           " XDG_RUNTIME_DIR=" + (home / "run").string() + " TAVRIN_APP_SOCKET=" + (home / "app.sock").string() +
           " TAVRIN_BRIDGE_SOCKET=" + (home / "bridge.sock").string() + " ";
  }
  fs::path command_socket() const { return home / "run/app.tavrin.desktop/command.sock"; }
  fs::path app_socket() const { return home / "app.sock"; }
};

Instance& instance() {
  static Instance i;
  return i;
}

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
  for (int i = 0; i < 200; ++i) ask(path, request);  // the working size
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Footprint before = footprint(inst.pid);
  std::int64_t failed = 0;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < state.range(0); ++i)
      if (!ask(path, request)) ++failed;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Footprint after = footprint(inst.pid);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["connections_per_s"] = benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)),
                                                            benchmark::Counter::kIsRate);
  state.counters["failed"] = static_cast<double>(failed);
  state.counters["threads_before"] = before.threads;
  state.counters["threads_after"] = after.threads;
  state.counters["vm_kb_before"] = before.vm_kb;
  state.counters["vm_kb_after"] = after.vm_kb;
  state.counters["rss_kb_before"] = before.rss_kb;
  state.counters["rss_kb_after"] = after.rss_kb;
}

void BM_CommandSocketConnections(benchmark::State& state) { run_connections(state, true); }
void BM_ApplicationSocketConnections(benchmark::State& state) { run_connections(state, false); }

}  // namespace

BENCHMARK(BM_CommandSocketConnections)->Arg(40000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ApplicationSocketConnections)->Arg(40000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
