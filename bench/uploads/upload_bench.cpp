// What a user meets: a 1 GiB upload to a presigned address (beside `curl -T` on the same server) with
// its peak memory and message count, and 1,000 cloud tasks followed at once on a manual clock with
// the process's thread count.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "support/cloud_test_support.hpp"
#include "support/recording_http_server.hpp"
#include "tavrin/task_poller/task_poller.hpp"
#include "tavrin/upload/upload.hpp"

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
  char tmpl[] = "/tmp/tavrin-upload-bench-XXXXXX";
  int fd = ::mkstemp(tmpl);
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

void BM_PresignedUpload(benchmark::State& state) {
  const std::uint64_t size = static_cast<std::uint64_t>(state.range(0));
  http_test::RecordingServer server;
  const std::string file = sparse_file(size);
  upload::PresignedUploadClient client(upload::UploadCredentials{server.url(), "k", 0});
  std::size_t messages = 0;
  double ours = 0;
  long peak_growth = 0;
  for (auto _ : state) {
    messages = 0;
    reset_peak();
    const long before = status_kb("VmRSS:");
    auto t = std::chrono::steady_clock::now();
    auto key = upload::upload_file_with_key(client, file, [&](std::uint8_t, std::uint64_t, std::uint64_t) { ++messages; });
    ours = seconds_since(t);
    peak_growth = status_kb("VmHWM:") - before;
    if (!key) state.SkipWithError(key.error().display().c_str());
  }
  const double theirs = curl_seconds(file, server.url());
  ::unlink(file.c_str());
  state.counters["MiB_per_s"] = static_cast<double>(size) / (1 << 20) / ours;
  state.counters["curl_MiB_per_s"] = static_cast<double>(size) / (1 << 20) / theirs;
  state.counters["ratio_to_curl"] = theirs / ours;
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(peak_growth);
  state.counters["progress_messages"] = static_cast<double>(messages);
}
BENCHMARK(BM_PresignedUpload)->Arg(10'000'000)->Arg(1LL << 30)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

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
