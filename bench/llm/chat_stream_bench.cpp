// What a user meets when a chat streams from their own server: the time from the server's first
// chunk to the first "delta" record on the command's channel, and the throughput and peak memory
// over a 50 MB event stream, beside `curl -N` reading the same stream from the same server.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "tavrin/llm/commands.hpp"
#include "tavrin/storage/secret_store.hpp"
#include "test_support/app_harness.hpp"

namespace {

using namespace tavrin_app_lib;
using Clock = std::chrono::steady_clock;

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Streams `total` bytes of events, 64 KiB per chunk, then "[DONE]"; notes when its first chunk left.
class StreamServer {
 public:
  explicit StreamServer(std::size_t total) {
    const std::string event = "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(100, 'x') + "\"}}]}\n\n";
    std::string block;
    while (block.size() + event.size() <= 65536) block += event;
    server_.Post(".*", [this, total, block](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [this, total, block](std::size_t, httplib::DataSink& sink) {
        std::size_t sent = 0;
        bool first = true;
        while (sent < total) {
          if (first) first_chunk_ = Clock::now();
          first = false;
          if (!sink.write(block.data(), block.size())) return false;
          sent += block.size();
        }
        const std::string done = "data: [DONE]\n\n";
        sink.write(done.data(), done.size());
        sink.done();
        return true;
      });
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // A stop before the server loop runs would be lost and leave the loop waiting for ever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~StreamServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  Clock::time_point first_chunk() const { return first_chunk_.load(); }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::atomic<Clock::time_point> first_chunk_{};
};

struct Measured {
  double first_ms = 0;
  double seconds = 0;
};

// curl -N posting the same request, its output read through a pipe.
Measured curl_run(const StreamServer& server) {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  const auto start = Clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    const std::string url = server.base() + "/chat/completions";
    ::execlp("curl", "curl", "-N", "-s", "-H", "Content-Type: application/json", "-d",
             R"({"model":"m","messages":[],"stream":true})", url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[65536];
  Measured m;
  bool first = true;
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    if (first) m.first_ms = std::chrono::duration<double, std::milli>(Clock::now() - server.first_chunk()).count();
    first = false;
  }
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return m;
}

void BM_ChatStream(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  secure_storage::set_default_store(secure_storage::make_memory_store());
  StreamServer server(total);
  test_support::AppHarness h("tavrin-llm-bench");
  llm::commands::register_llm_commands(h.commands());
  h.app().manage(std::make_shared<llm::state::LlmState>(
      std::vector<llm::types::LlmCustomEndpoint>{{"e", "E", server.base(), std::nullopt, {"m"}}}));

  Measured ours;
  std::size_t records = 0;
  long peak_growth = 0;
  for (auto _ : state) {
    records = 0;
    std::optional<Clock::time_point> first_record;
    h.on_channel = [&](const std::string&) {
      if (!first_record) first_record = Clock::now();
      ++records;
    };
    reset_peak();
    const long before = status_kb("VmRSS:");
    const auto start = Clock::now();
    auto a = h.call("llm_chat_stream", R"({"endpointId":"e","model":"m","messages":[],"onEvent":1})");
    ours.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    peak_growth = status_kb("VmHWM:") - before;
    if (!a.ok) state.SkipWithError(a.json.c_str());
    if (first_record) ours.first_ms = std::chrono::duration<double, std::milli>(*first_record - server.first_chunk()).count();
  }
  const Measured curl = curl_run(server);
  const double mb = static_cast<double>(total) / (1 << 20);
  state.counters["first_delta_ms"] = ours.first_ms;
  state.counters["curl_first_byte_ms"] = curl.first_ms;
  state.counters["MBps"] = mb / ours.seconds;
  state.counters["curl_MBps"] = mb / curl.seconds;
  state.counters["throughput_ratio"] = curl.seconds / ours.seconds;  // above 1: faster than curl
  state.counters["peak_rss_growth_kB"] = static_cast<double>(peak_growth);
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_ChatStream)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
