// What a user meets: a large upload to a presigned address (beside `curl -T` on the same server) with
// its peak memory and message count, and 1,000 cloud tasks followed at once on a manual clock with
// the process's thread count.
// The upload's server is a sink in a process of its own that reads with 1 MiB buffers (answering
// "Expect: 100-continue"), so that the server is not what both clients wait for; the upload and
// curl take turns, three rounds each, and the medians are reported. 256 MiB by default;
// TAVRIN_BENCH_UPLOAD_MIB=1024 for the 1 GiB case.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>
#include <fstream>
#include <thread>

#include "support/cloud_test_support.hpp"
#include "tavrin/task_poller/task_poller.hpp"
#include "tavrin/upload/upload.hpp"
#include "test_support/support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tavrin_app_lib;

long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  }
  return -1;
}
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string sparse_file(std::uint64_t size) {
  std::string tmpl = (test_support::process_temp_dir() / "tavrin-upload-bench-XXXXXX").string();
  int fd = ::mkstemp(tmpl.data());
  if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) std::abort();
  ::close(fd);
  return tmpl;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// curl uploading the same file to the same server, as a process.
double curl_seconds(const std::string& file, const std::string& url) {
  auto t = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execlp("curl", "curl", "-s", "-T", file.c_str(), url.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return seconds_since(t);
}

// A loopback HTTP sink in a child process: every request's body is read and dropped, the answer is 200.
struct Sink {
  pid_t pid = -1;
  std::string url;
  Sink() {
    int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (l < 0 || ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(l, 16) != 0 ||
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      std::abort();
    url = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/bucket/key?X-Signature=s";
    pid = ::fork();
    if (pid != 0) {
      ::close(l);
      return;
    }
    std::vector<char> buf(1 << 20);
    for (;;) {
      int c = ::accept4(l, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string head;
      ssize_t n = 0;
      while (head.find("\r\n\r\n") == std::string::npos && (n = ::recv(c, buf.data(), buf.size(), 0)) > 0)
        head.append(buf.data(), static_cast<std::size_t>(n));
      const std::size_t end = head.find("\r\n\r\n");
      if (end == std::string::npos) {
        ::close(c);
        continue;
      }
      std::string lower = head.substr(0, end);
      for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::uint64_t length = 0;
      if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::strtoull(lower.c_str() + at + 15, nullptr, 10);
      if (lower.find("expect: 100-continue") != std::string::npos) ::send(c, "HTTP/1.1 100 Continue\r\n\r\n", 25, MSG_NOSIGNAL);
      std::uint64_t got = head.size() - end - 4;
      while (got < length && (n = ::recv(c, buf.data(), buf.size(), 0)) > 0) got += static_cast<std::uint64_t>(n);
      const char ok[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      ::send(c, ok, sizeof ok - 1, MSG_NOSIGNAL);
      ::close(c);
    }
  }
  ~Sink() {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

std::uint64_t upload_size() {
  const char* mib = std::getenv("TAVRIN_BENCH_UPLOAD_MIB");
  return (mib && *mib ? std::strtoull(mib, nullptr, 10) : 256) << 20;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void BM_PresignedUpload(benchmark::State& state) {
  const std::uint64_t size = state.range(0) ? static_cast<std::uint64_t>(state.range(0)) : upload_size();
  Sink server;
  const std::string file = sparse_file(size);
  upload::PresignedUploadClient client(upload::UploadCredentials{server.url, "k", 0});
  std::size_t messages = 0;
  std::vector<double> ours, theirs;
  long peak_growth = 0;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      messages = 0;
      reset_peak();
      const long before = status_kb("VmRSS:");
      auto t = std::chrono::steady_clock::now();
      auto key = upload::upload_file_with_key(client, file, [&](std::uint8_t, std::uint64_t, std::uint64_t) { ++messages; });
      ours.push_back(seconds_since(t));
      peak_growth = std::max(peak_growth, status_kb("VmHWM:") - before);
      if (!key) state.SkipWithError(key.error().display().c_str());
      theirs.push_back(curl_seconds(file, server.url));
    }
  }
  ::unlink(file.c_str());
  state.counters["MiB_per_s"] = static_cast<double>(size) / (1 << 20) / median(ours);
  state.counters["curl_MiB_per_s"] = static_cast<double>(size) / (1 << 20) / median(theirs);
  state.counters["ratio_to_curl"] = median(theirs) / median(ours);
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(peak_growth);
  state.counters["progress_messages"] = static_cast<double>(messages);
  state.SetLabel(std::to_string(size >> 20) + " MiB");
}
// 10 MB, and the large file (256 MiB, or TAVRIN_BENCH_UPLOAD_MIB).
BENCHMARK(BM_PresignedUpload)->Arg(10'000'000)->Arg(0)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

struct BenchVideoKind {
  static constexpr std::chrono::milliseconds poll_interval{5000};
  static constexpr std::uint32_t max_attempts = 120;
  static constexpr std::string_view progress_event = "video_task_progress";
  static constexpr std::string_view failed_event = "video_task_failed";
  static constexpr std::string_view timeout_error = "生成超时（超过 10 分钟）";
  std::atomic<int>* done;
  void query_status(shell::App& app, const std::string& id, task_poller::StatusCallback cb) const {
    task_poller::query_video_task_status(app, id, std::move(cb));
  }
  void on_completed(shell::App&, const std::string&, std::function<void()> finished) const {
    ++*done;
    finished();
  }
};

// The fake cloud as a process of its own, so that its threads are not counted with ours.
struct FakeCloudProcess {
  pid_t pid = -1;
  int stdin_fd = -1;
  std::string url;
  explicit FakeCloudProcess(const std::string& scenario) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(TAVRIN_FAKE_CLOUD_BIN, TAVRIN_FAKE_CLOUD_BIN, "--scenario", scenario.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_fd = in[1];
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') url += c;
    ::close(out[0]);
  }
  ~FakeCloudProcess() {
    ::close(stdin_fd);
    int st = 0;
    ::waitpid(pid, &st, 0);
  }
};

void BM_FollowManyTasks(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  long max_threads = 0;
  long threads_before = 0;
  for (auto _ : state) {
    cloud_test::CloudFixture f;
    f.sign_in();
    FakeCloudProcess cloud(std::string(TAVRIN_FAKE_CLOUD_SCENARIOS) + "/video-task-completes.json");
    cloud_test::point_cloud_at(cloud.url);
    threads_before = status_kb("Threads:");
    std::atomic<int> done{0};
    auto& reg = task_poller::registry_of(*f.app);
    for (int i = 0; i < n; ++i) reg.start(*f.app, "t" + std::to_string(i), BenchVideoKind{&done});
    auto rt = task_poller::TaskRuntime::of(*f.app);
    while (done < n) {
      max_threads = std::max(max_threads, status_kb("Threads:"));
      // When every loop waits for its next tick, move the clock to it.
      if (rt->pending() == static_cast<std::size_t>(n - done)) f.clock->advance(5s);
      std::this_thread::sleep_for(1ms);
    }
  }
  state.counters["tasks"] = n;
  state.counters["threads_before"] = static_cast<double>(threads_before);
  state.counters["threads_max"] = static_cast<double>(max_threads);
}
BENCHMARK(BM_FollowManyTasks)->Arg(10)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
