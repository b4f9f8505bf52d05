// Render notices sent by webhook to a loopback server, one after another as the render-stop handling
// sends them, beside `curl` posting the same body with the same headers to the same server in a
// loop (a process a request, as a script would), and beside one curl process posting them all over
// one connection. Counter "ratio_to_curl": our requests per second over curl's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/recording_http_server.hpp"
#include "tavrin/notification/notification.hpp"

namespace {

namespace nt = tavrin_app_lib::notification;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// One curl process posting `body` to `url` `times` times (curl reuses its connection between them).
void curl_post(const std::string& url, const std::string& body, int times = 1) {
  std::vector<std::string> args{"curl", "-s", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", body};
  for (int i = 0; i < times; ++i) args.push_back(url);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execvp("curl", argv.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
}

void BM_WebhookNotices(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  http_test::RecordingServer server;
  nt::WebhookNotificationConfig config;
  config.url = server.url("/hook");
  config.method = "POST";
  config.notify_on_success = true;
  config.notify_on_failure = true;
  nt::RenderNotificationContext ctx;
  ctx.job_id = "job-1";
  ctx.job_name = "Reel 1 master";
  ctx.project_name = "Feature";
  ctx.timeline_name = "Edit v12";
  ctx.preset_name = "H.264 Master";
  ctx.is_success = true;
  ctx.completion_percentage = 100;
  ctx.time_taken_ms = 93'000;
  ctx.output_path = "/srv/renders/reel1.mov";
  ctx.timestamp = 1'760'000'000;
  double ours = 0;
  for (auto _ : state) {
    const auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i) {
      if (auto r = nt::send_webhook_notification(config, ctx); !r) {
        state.SkipWithError(r.error().display().c_str());
        return;
      }
    }
    ours += seconds_since(t);
  }
  const auto seen = server.requests();
  const std::string body = seen.empty() ? std::string("{}") : seen.front().body;
  const auto t = std::chrono::steady_clock::now();
  for (int i = 0; i < n; ++i) curl_post(config.url, body);
  const double theirs = seconds_since(t);
  const auto t2 = std::chrono::steady_clock::now();
  curl_post(config.url, body, n);
  const double one_process = seconds_since(t2);
  const double ours_rate = static_cast<double>(n) * static_cast<double>(state.iterations()) / ours;
  const double curl_rate = static_cast<double>(n) / theirs;
  state.counters["requests_per_s"] = ours_rate;
  state.counters["curl_requests_per_s"] = curl_rate;
  state.counters["ratio_to_curl"] = ours_rate / curl_rate;
  state.counters["curl_one_process_requests_per_s"] = static_cast<double>(n) / one_process;
  state.counters["ratio_to_curl_one_process"] = ours_rate * one_process / static_cast<double>(n);
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(BM_WebhookNotices)->Arg(100)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
