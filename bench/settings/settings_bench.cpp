// What callers that save a setting at the same moment wait for their answers, each answered only once
// its change is on the disk:
//   - StoreSets/50: 50 threads calling set_durably on one settings store, starting together, each
//     setting its own key again as soon as the last set is answered (20 sets each).
//   - PageSets/50: 50 pages of a running `tavrin run`, each on its own WebSocket, sending
//     "plugin:store|set" in the same way, timed from the send to the page's answer.
// Each reports p50, p99 and the worst wait over all calls, and the calls per second. The store's
// folder is in the system's temporary folder: where that is a tmpfs the syncs cost nothing, so set
// TMPDIR to a folder on the disk for the figure users meet. TAVRIN_BENCH_BIN names another build of
// `tavrin` to measure instead of this tree's (an earlier one, for a before-and-after figure).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <barrier>
#include "test_support/beast.hpp"
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tavrin/shell/settings.hpp"
#include "test_support/page_socket.hpp"
#include "test_support/support.hpp"

namespace {

namespace fs = std::filesystem;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr int kRounds = 20;  // sets of each caller

// The waits of every call, in milliseconds, into the benchmark's counters.
void report(benchmark::State& state, std::vector<double> ms, double seconds, long failed) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) {
    return ms.empty() ? 0.0 : ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))];
  };
  state.counters["p50_ms"] = at(0.5);
  state.counters["p99_ms"] = at(0.99);
  state.counters["max_ms"] = ms.empty() ? 0.0 : ms.back();
  state.counters["sets/s"] = seconds > 0 ? static_cast<double>(ms.size()) / seconds : 0;
  if (failed) state.counters["failed"] = static_cast<double>(failed);
}

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// `callers` threads, started together, each making kRounds calls of `set(caller, round)` one after
// another; adds each call's wait to `ms`, the calls that failed to `failed` and the time of all to `seconds`.
template <class Set>
void run_together(int callers, const Set& set, std::vector<double>& ms, long& failed, double& seconds) {
  std::vector<std::vector<double>> waits(static_cast<std::size_t>(callers));
  std::vector<long> failures(static_cast<std::size_t>(callers), 0);
  std::barrier start(callers);
  const auto t0 = Clock::now();
  std::vector<std::thread> threads;
  for (int c = 0; c < callers; ++c)
    threads.emplace_back([&, c] {
      start.arrive_and_wait();
      for (int r = 0; r < kRounds; ++r) {
        const auto t = Clock::now();
        if (!set(c, r)) ++failures[static_cast<std::size_t>(c)];
        waits[static_cast<std::size_t>(c)].push_back(ms_since(t));
      }
    });
  for (auto& t : threads) t.join();
  seconds += ms_since(t0) / 1000;
  for (std::size_t c = 0; c < waits.size(); ++c) {
    ms.insert(ms.end(), waits[c].begin(), waits[c].end());
    failed += failures[c];
  }
}

void BM_StoreSets(benchmark::State& state) {
  const int callers = static_cast<int>(state.range(0));
  test_support::TempDir dir("tavrin-settings-bench");
  std::vector<double> ms;
  long failed = 0;
  double seconds = 0;
  for (auto _ : state) {
    tavrin_app_lib::shell::SettingsStore store(dir.path() / "store.bin");
    run_together(
        callers,
        [&](int c, int r) { return bool(store.set_durably("caller-" + std::to_string(c), common::json::Value(r))); },
        ms, failed, seconds);
  }
  report(state, std::move(ms), seconds, failed);
}
BENCHMARK(BM_StoreSets)->Arg(50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

struct Page {
  asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
};

// One call of the page, and whether it was answered with success.
bool call(Page& p, int id, const std::string& cmd, const std::string& args) {
  p.ws.write(asio::buffer(R"({"type":"invoke","id":)" + std::to_string(id) + R"(,"cmd":")" + cmd + R"(","args":)" + args + "}"));
  const std::string head = R"({"type":"response","id":)" + std::to_string(id) + ",";
  for (;;) {
    beast::flat_buffer b;
    p.ws.read(b);
    const std::string m = beast::buffers_to_string(b.data());
    if (m.starts_with(head)) return m.find(R"("ok":true)") != std::string::npos;
  }
}

void BM_PageSets(benchmark::State& state) {
  const int pages = static_cast<int>(state.range(0));
  const char* other = std::getenv("TAVRIN_BENCH_BIN");
  const std::string bin = other && *other ? other : TAVRIN_BIN;
  const fs::path home = test_support::new_socket_dir("tavrin-settings-bench");
  auto started = test_support::start_instance("env -u DISPLAY -u WAYLAND_DISPLAY " + test_support::isolated_env(home) +
                                              " sh -c " + test_support::shell_quote("echo $$; exec " + test_support::shell_quote(bin) + " run") +
                                              " 2>&1");
  if (!started.failure.empty()) {
    state.SkipWithError(("the instance did not start: " + started.failure).c_str());
    test_support::kill_instance(started.pid, started.out);
    return;
  }
  std::vector<double> ms;
  long failed = 0;
  double seconds = 0;
  for (auto _ : state) {
    std::vector<std::unique_ptr<Page>> open;
    for (int i = 0; i < pages; ++i) {
      open.push_back(std::make_unique<Page>());
      test_support::open_page_socket(open.back()->ws, started.port, started.token);
      if (!call(*open.back(), 1, "plugin:store|load", R"({"path":"store.bin"})")) ++failed;
    }
    run_together(
        pages,
        [&](int c, int r) {
          const std::string args = R"({"rid":1,"key":"page-)" + std::to_string(c) + R"(","value":)" + std::to_string(r) + "}";
          return call(*open[static_cast<std::size_t>(c)], r + 2, "plugin:store|set", args);
        },
        ms, failed, seconds);
  }
  test_support::kill_instance(started.pid, started.out);
  std::error_code ec;
  fs::remove_all(home, ec);
  report(state, std::move(ms), seconds, failed);
}
BENCHMARK(BM_PageSets)->Arg(50)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
