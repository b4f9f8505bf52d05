// What a user meets when a chat streams from their own server: the time from the server's first
// chunk to the first "delta" record on the command's channel, and the throughput and peak memory
// over a 50 MB event stream, beside `curl -N` reading the same stream from the same server (in
// turns with the command, medians of three each). curl only carries the bytes to a pipe; the
// command also parses every event's JSON and sends each delta as a record on its channel.
// The same stream also as a user's script meets it: a `tavrin invoke llm_chat_stream` process whose
// channel messages are read from its standard error through a pipe, beside a `curl -N` process
// whose output is read the same way, in turns; with minimal events, and with the chunks servers send.
// And as the interface meets it: through a running instance's WebSocket, each delta a message read by
// a client as fast as it can, in turns with the process form above.
#include <benchmark/benchmark.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <spawn.h>
#include <httplib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <vector>
#include <thread>

#include "tavrin/llm/commands.hpp"
#include "tavrin/storage/secret_store.hpp"
#include "test_support/app_harness.hpp"

extern char** environ;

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

// The events a stream is made of: each delta alone, with 100 bytes of text; as the chunks of local
// OpenAI-compatible servers (the chunk's id, object, creation time and model, the choice's index and
// finish reason beside the delta), about 160 bytes each; and as OpenAI's own chunks, which also carry
// the system fingerprint and the choice's log probabilities. The realistic deltas are tokens of a few bytes.
enum class Events { Minimal, Chunk, OpenAi };
std::string event_of(Events kind) {
  switch (kind) {
    case Events::Minimal: return "data: {\"choices\":[{\"delta\":{\"content\":\"" + std::string(100, 'x') + "\"}}]}\n\n";
    case Events::Chunk:
      return "data: {\"id\":\"chatcmpl-42\",\"object\":\"chat.completion.chunk\",\"created\":1719000000,\"model\":\"m\","
             "\"choices\":[{\"index\":0,\"delta\":{\"content\":\" token\"},\"finish_reason\":null}]}\n\n";
    case Events::OpenAi:
      return "data: {\"id\":\"chatcmpl-9xK2aB7cD4eF\",\"object\":\"chat.completion.chunk\",\"created\":1719000000,"
             "\"model\":\"gpt-4o-mini\",\"system_fingerprint\":\"fp_44709d6fcb\",\"choices\":[{\"index\":0,"
             "\"delta\":{\"content\":\" token\"},\"logprobs\":null,\"finish_reason\":null}]}\n\n";
  }
  return {};
}

// Streams `total` bytes of events, 64 KiB per chunk, then "[DONE]"; notes when its first chunk left.
// It runs in a process of its own, as a real server would: in this one, its allocator's trimming
// and the address-space changes that come with it would interrupt the command's threads, which a
// curl process does not share.
class StreamServer {
 public:
  explicit StreamServer(std::size_t total, Events events = Events::Minimal) {
    first_chunk_ = static_cast<std::atomic<Clock::rep>*>(
        ::mmap(nullptr, sizeof(std::atomic<Clock::rep>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
    new (first_chunk_) std::atomic<Clock::rep>(0);
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      serve(total, event_of(events), fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    if (::read(fds[0], &port_, sizeof port_) != static_cast<ssize_t>(sizeof port_)) std::abort();
    ::close(fds[0]);
  }
  ~StreamServer() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::munmap(first_chunk_, sizeof(std::atomic<Clock::rep>));
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
  Clock::time_point first_chunk() const { return Clock::time_point(Clock::duration(first_chunk_->load())); }

 private:
  void serve(std::size_t total, const std::string& event, int ready) {
    httplib::Server server;
    std::string block;
    while (block.size() + event.size() <= 65536) block += event;
    auto* first_chunk = first_chunk_;
    server.Post(".*", [first_chunk, total, block](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/event-stream", [first_chunk, total, block](std::size_t, httplib::DataSink& sink) {
        std::size_t sent = 0;
        bool first = true;
        while (sent < total) {
          if (first) first_chunk->store(Clock::now().time_since_epoch().count());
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
    int port = server.bind_to_any_port("127.0.0.1");
    if (::write(ready, &port, sizeof port) != static_cast<ssize_t>(sizeof port)) return;
    ::close(ready);
    server.listen_after_bind();
  }

  pid_t pid_ = -1;
  int port_ = 0;
  std::atomic<Clock::rep>* first_chunk_ = nullptr;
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

  std::vector<Measured> ours, theirs;
  std::size_t records = 0;
  long peak_growth = 0;
  for (auto _ : state) {
    // The command and curl take turns; medians are reported.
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
    Measured m;
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    peak_growth = std::max(peak_growth, status_kb("VmHWM:") - before);
    if (!a.ok) state.SkipWithError(a.json.c_str());
    if (first_record) m.first_ms = std::chrono::duration<double, std::milli>(*first_record - server.first_chunk()).count();
    ours.push_back(m);
    theirs.push_back(curl_run(server));
  }
  auto median = [](std::vector<Measured> v, double Measured::*field) {
    std::sort(v.begin(), v.end(), [&](const Measured& a, const Measured& b) { return a.*field < b.*field; });
    return v.empty() ? 0.0 : v[v.size() / 2].*field;
  };
  const Measured ours_m{median(ours, &Measured::first_ms), median(ours, &Measured::seconds)};
  const Measured curl{median(theirs, &Measured::first_ms), median(theirs, &Measured::seconds)};
  const double mb = static_cast<double>(total) / (1 << 20);
  state.counters["first_delta_ms"] = ours_m.first_ms;
  state.counters["curl_first_byte_ms"] = curl.first_ms;
  state.counters["MBps"] = mb / ours_m.seconds;
  state.counters["curl_MBps"] = mb / curl.seconds;
  state.counters["throughput_ratio"] = curl.seconds / ours_m.seconds;  // above 1: faster than curl
  state.counters["peak_rss_growth_kB"] = static_cast<double>(peak_growth);
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_ChatStream)->Arg(1)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

// Runs `argv` with standard output (or, with `from_stderr`, standard error) on a pipe read to its end;
// the other stream goes to /dev/null. Seconds from the start to the exit, and the bytes read.
struct ProcessRun {
  double seconds = -1;
  std::size_t bytes = 0;
  int status = -1;
};
ProcessRun run_reading(const std::vector<std::string>& argv, bool from_stderr) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], from_stderr ? 2 : 1);
  posix_spawn_file_actions_addopen(&fa, from_stderr ? 1 : 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addclose(&fa, fds[1]);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  ProcessRun r;
  if (rc != 0) {
    ::close(fds[0]);
    return r;
  }
  static char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    r.bytes += static_cast<std::size_t>(n);
  }
  ::close(fds[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// A private home for the `tavrin` processes, so the benchmark never touches the user's data.
std::filesystem::path private_home() {
  static const std::filesystem::path home = [] {
    std::filesystem::path h = std::filesystem::path(BENCH_DATA) / "chat-process-home";
    std::filesystem::remove_all(h);
    std::filesystem::create_directories(h / "run");
    std::filesystem::permissions(h / "run", std::filesystem::perms::owner_all);
    return h;
  }();
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(v);
  return home;
}

void BM_ChatStreamProcess(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  StreamServer server(total, static_cast<Events>(state.range(1)));
  private_home();
  // The endpoint is saved by the command line itself, as a user would.
  const std::string endpoint = R"({"endpoint":{"id":"e","name":"E","baseUrl":")" + server.base() + R"(","models":["m"]}})";
  if (auto saved = run_reading({TAVRIN_BIN, "invoke", "llm_save_custom_endpoint", endpoint}, false); saved.status != 0) {
    state.SkipWithError("cannot save the endpoint with tavrin invoke");
    return;
  }
  const std::vector<std::string> ours_argv = {TAVRIN_BIN, "invoke", "llm_chat_stream",
                                              R"({"endpointId":"e","model":"m","messages":[],"onEvent":1})"};
  const std::string url = server.base() + "/chat/completions";
  const std::vector<std::string> curl_argv = {"curl", "-N", "-s", "-H", "Content-Type: application/json", "-d",
                                              R"({"model":"m","messages":[],"stream":true})", url};
  std::vector<double> ours, theirs;
  std::size_t ours_bytes = 0, curl_bytes = 0;
  for (auto _ : state) {
    auto a = run_reading(ours_argv, true);
    if (a.status != 0) {
      state.SkipWithError("tavrin invoke llm_chat_stream failed");
      return;
    }
    auto c = run_reading(curl_argv, false);
    if (c.status != 0) {
      state.SkipWithError("curl failed");
      return;
    }
    ours.push_back(a.seconds);
    theirs.push_back(c.seconds);
    ours_bytes = a.bytes;
    curl_bytes = c.bytes;
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double mb = static_cast<double>(total) / (1 << 20);
  state.counters["MBps"] = mb / median(ours);
  state.counters["curl_MBps"] = mb / median(theirs);
  state.counters["throughput_ratio"] = median(theirs) / median(ours);  // above 1: faster than curl
  state.counters["stderr_MB"] = static_cast<double>(ours_bytes) / (1 << 20);
  state.counters["curl_stdout_MB"] = static_cast<double>(curl_bytes) / (1 << 20);
}
// The second argument: the events (0 minimal, 1 a local server's chunks, 2 OpenAI's).
BENCHMARK(BM_ChatStreamProcess)
    ->ArgNames({"MB", "events"})
    ->Args({1, 0})
    ->Args({50, 0})
    ->Args({50, 1})
    ->Args({50, 2})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

// A running instance (`tavrin run`, its interface served on loopback) in a home of its own, beside
// the private home of the process form: its commands run in it, the process form's in their own process.
class Instance {
 public:
  Instance() {
    home_ = std::filesystem::path(BENCH_DATA) / "chat-instance-home";
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_ / "run");
    std::filesystem::permissions(home_ / "run", std::filesystem::perms::owner_all);
    use();
    out_ = ::popen(("env -u DISPLAY -u WAYLAND_DISPLAY sh -c 'echo $$; exec \"$0\" run' " + test_support::shell_quote(TAVRIN_BIN) + " 2>&1").c_str(),
                   "r");
    char line[1024];
    if (!out_ || !std::fgets(line, sizeof line, out_)) return;
    pid_ = std::atoi(line);
    static const std::regex re(R"(is running at http://127\.0\.0\.1:(\d+)/s/([0-9a-f]+)/)");
    while (std::fgets(line, sizeof line, out_)) {
      std::cmatch m;
      if (std::regex_search(line, m, re)) {
        port_ = static_cast<unsigned short>(std::stoi(m[1]));
        token_ = m[2];
        return;
      }
    }
  }
  ~Instance() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (out_) {
      char buf[4096];
      while (std::fread(buf, 1, sizeof buf, out_) > 0) {
      }
      ::pclose(out_);
    }
  }
  bool running() const { return port_ != 0; }
  // `tavrin invoke` from here on reaches this instance.
  void use() const {
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", (home_ / "run").c_str(), 1);
    for (const char* v : {"XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME"}) ::unsetenv(v);
  }
  unsigned short port() const { return port_; }
  const std::string& token() const { return token_; }

 private:
  std::filesystem::path home_;
  FILE* out_ = nullptr;
  pid_t pid_ = -1;
  unsigned short port_ = 0;
  std::string token_;
};

// One call through the instance's WebSocket, read to its response as fast as the client can.
struct SocketRun {
  double seconds = -1;
  std::size_t messages = 0, bytes = 0;
};
SocketRun websocket_run(const Instance& instance, std::string_view call) {
  namespace beast = boost::beast;
  namespace asio = boost::asio;
  asio::io_context ioc;
  beast::websocket::stream<asio::ip::tcp::socket> ws(ioc);
  beast::error_code ec;
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), instance.port()}, ec);
  const std::string host = "127.0.0.1:" + std::to_string(instance.port());
  ws.set_option(beast::websocket::stream_base::decorator(
      [origin = "http://" + host](beast::websocket::request_type& r) { r.set(beast::http::field::origin, origin); }));
  if (!ec) ws.handshake(host, "/s/" + instance.token() + "/ws", ec);
  SocketRun r;
  if (ec) return r;
  const auto start = Clock::now();
  ws.write(asio::buffer(call), ec);
  for (beast::flat_buffer b; !ec; b.clear()) {
    ws.read(b, ec);
    if (ec) return r;
    ++r.messages;
    r.bytes += b.size();
    const std::string_view m(static_cast<const char*>(b.data().data()), b.size());
    if (m.starts_with(R"({"type":"response")")) break;
  }
  r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return r;
}

void BM_ChatStreamWebSocket(benchmark::State& state) {
  const std::size_t total = static_cast<std::size_t>(state.range(0)) << 20;
  StreamServer server(total);
  const std::string endpoint = R"({"endpoint":{"id":"e","name":"E","baseUrl":")" + server.base() + R"(","models":["m"]}})";
  private_home();
  if (auto saved = run_reading({TAVRIN_BIN, "invoke", "llm_save_custom_endpoint", endpoint}, false); saved.status != 0)
    return state.SkipWithError("cannot save the endpoint with tavrin invoke");
  Instance instance;
  if (!instance.running()) return state.SkipWithError("tavrin run printed no address");
  if (auto saved = run_reading({TAVRIN_BIN, "invoke", "llm_save_custom_endpoint", endpoint}, false); saved.status != 0)
    return state.SkipWithError("cannot save the endpoint in the running instance");
  const std::string call =
      R"({"type":"invoke","id":1,"cmd":"llm_chat_stream","args":{"endpointId":"e","model":"m","messages":[],"onEvent":1}})";
  const std::vector<std::string> process_argv = {TAVRIN_BIN, "invoke", "llm_chat_stream",
                                                 R"({"endpointId":"e","model":"m","messages":[],"onEvent":1})"};
  std::vector<double> ours, process;
  SocketRun last;
  for (auto _ : state) {
    // The WebSocket and the process form take turns; medians are reported.
    last = websocket_run(instance, call);
    if (last.seconds < 0) return state.SkipWithError("the WebSocket call failed");
    private_home();
    auto p = run_reading(process_argv, true);
    instance.use();
    if (p.status != 0) return state.SkipWithError("tavrin invoke llm_chat_stream failed");
    ours.push_back(last.seconds);
    process.push_back(p.seconds);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  const double mb = static_cast<double>(total) / (1 << 20);
  state.counters["MBps"] = mb / median(ours);
  state.counters["process_MBps"] = mb / median(process);
  state.counters["time_ratio"] = median(ours) / median(process);  // above 1: slower than the process form
  state.counters["messages"] = static_cast<double>(last.messages);
  state.counters["received_MB"] = static_cast<double>(last.bytes) / (1 << 20);
}
BENCHMARK(BM_ChatStreamWebSocket)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
