// Cloud recognition transfers beside the command-line tools a user would reach for: a batch of 50
// presigned uploads of 20 MB at 1, 3 and 8 at a time through asr_batch_upload_files (beside `curl -T`
// through `xargs -P` alike), and a 10 MB Bailian result fetched and parsed by
// asr_download_transcription_json (beside `curl -s URL | jq -c .`). One loopback server serves both.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "bench_support/report.hpp"
#include "support/recording_http_server.hpp"
#include "tavrin/asr/commands.hpp"
#include "test_support/app_harness.hpp"

namespace {

constexpr int kFiles = 50;
// Fifty files of this size make 1,000,000,000 bytes per iteration, the amount both upload
// benchmarks report.
constexpr std::uint64_t kFileBytes = 20'000'000;

// Fifty sparse 20 MB files (they take no disk) and the list of their paths for xargs.
struct Audio {
  test_support::TempDir dir{"tavrin-asr-bench"};
  std::vector<std::string> paths;
  std::string list;
  Audio() {
    for (int i = 0; i < kFiles; ++i) {
      auto p = (dir.path() / ("a" + std::to_string(i) + ".opus")).string();
      std::FILE* f = std::fopen(p.c_str(), "wb");
      // The length is set without writing any data, and reading the file back gives zeros. A file
      // that cannot be made ends the program, since both upload benchmarks depend on the full set.
      if (!f || ::ftruncate(::fileno(f), static_cast<off_t>(kFileBytes)) != 0) std::abort();
      std::fclose(f);
      paths.push_back(p);
    }
    list = (dir.path() / "list").string();
    // The stream is flushed and closed when the constructor returns, so the list is complete
    // before xargs reads it. It has one path per line because xargs -I takes a whole line for each
    // command.
    std::ofstream out(list);
    for (const auto& p : paths) out << p << "\n";
  }
};
Audio& audio() {
  static Audio a;
  return a;
}
// Shared by all the benchmarks, so an answer set by one stays for the next: BM_CurlJq fetches the
// body that BM_DownloadTranscription installed and has to run after it.
http_test::RecordingServer& server() {
  static http_test::RecordingServer s;
  return s;
}

void BM_BatchUpload(benchmark::State& state) {
  test_support::AppHarness h("tavrin-asr-bench-app");
  tavrin_app_lib::asr::register_asr_commands(h.commands());
  // The request is put together before the loop, so only the call is timed. For i = 1 the entry
  // has the path of a1.opus, the key k1 and an upload URL made from /up/1.
  std::string files = "[";
  for (int i = 0; i < kFiles; ++i)
    files += (i ? "," : "") + std::string(R"({"filePath":")") + audio().paths[static_cast<std::size_t>(i)] + R"(","key":"k)" +
             std::to_string(i) + R"(","uploadUrl":")" + server().url("/up/" + std::to_string(i)) + R"(","filename":"a"})";
  files += "]";
  const std::string args = R"({"credentials":{"files":[],"expiresAt":0,"totalEstimatedCost":0},"maxConcurrent":)" +
                           std::to_string(state.range(0)) + R"(,"onProgress":1,"files":)" + files + "}";
  for (auto _ : state) {
    auto a = h.call("asr_batch_upload_files", args);
    // ok speaks for the call as a whole, so the answer is also searched for an error that holds a
    // string; "error":null does not match.
    if (!a.ok || a.json.find("\"error\":\"") != std::string::npos) state.SkipWithError(a.json.c_str());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * static_cast<std::int64_t>(kFileBytes));
}
// The levels are the same as those of BM_CurlXargs, and main() pairs the two by level, so a change
// here must be made in all three places.
BENCHMARK(BM_BatchUpload)->Arg(1)->Arg(3)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlXargs(benchmark::State& state) {
  // The URL ends in a slash, so curl appends the local file name and each file gets its own
  // target. Every file costs one curl process, with at most the given number running at once.
  const std::string cmd = "xargs -P " + std::to_string(state.range(0)) + " -I{} curl -s -o /dev/null -T {} " +
                          test_support::shell_quote(server().url("/curl/")) + " < " + test_support::shell_quote(audio().list);
  for (auto _ : state) bench_support::run_or_abort(cmd);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * kFiles * static_cast<std::int64_t>(kFileBytes));
}
BENCHMARK(BM_CurlXargs)->Arg(1)->Arg(3)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A Bailian result of about 10 MB: sentences with words, as the recogniser writes them.
std::string big_result() {
  // Adds whole sentences until the text reaches 10,000,000 bytes, so it ends slightly above that.
  // For i = 1, t is 2000: the sentence runs from 2000 to 3800 with speaker 1, and its last word (w
  // = 5) from 3500 to 3780, inside the sentence. A sentence takes over 300 bytes, so i stays below
  // 34,000 and t fits an int.
  std::string s = R"({"transcripts":[{"channel_id":0,"sentences":[)";
  for (int i = 0; s.size() < 10'000'000; ++i) {
    if (i) s += ",";
    const int t = i * 2000;
    s += R"({"begin_time":)" + std::to_string(t) + R"(,"end_time":)" + std::to_string(t + 1800) + R"(,"speaker_id":)" + std::to_string(i % 3) +
         R"(,"text":"这是第)" + std::to_string(i) + R"(句话，用来测量下载和解析。","words":[)";
    for (int w = 0; w < 6; ++w)
      s += (w ? "," : "") + std::string(R"({"begin_time":)") + std::to_string(t + w * 300) + R"(,"end_time":)" + std::to_string(t + w * 300 + 280) +
           R"(,"text":"词语","punctuation":""})";
    s += "]}";
  }
  return s + "]}]}";
}

void BM_DownloadTranscription(benchmark::State& state) {
  test_support::AppHarness h("tavrin-asr-bench-app");
  tavrin_app_lib::asr::register_asr_commands(h.commands());
  // The body is built and handed to the server before the loop, which keeps its making out of the
  // measured time.
  server().answer(200, big_result(), "application/json");
  const std::string args = R"({"url":")" + server().url("/result.json") + R"(","filename":"bench.opus"})";
  for (auto _ : state) {
    auto a = h.call("asr_download_transcription_json", args);
    if (!a.ok) state.SkipWithError(a.json.c_str());
  }
}
BENCHMARK(BM_DownloadTranscription)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlJq(benchmark::State& state) {
  const std::string cmd = "curl -s " + test_support::shell_quote(server().url("/result.json")) + " | jq -c . > /dev/null";
  for (auto _ : state) bench_support::run_or_abort(cmd);
}
BENCHMARK(BM_CurlJq)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// Written out instead of BENCHMARK_MAIN because the ratios need a reporter that can still be asked
// for its times after the run.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_support::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // The names join function and argument, as in BM_BatchUpload/3, so renaming a benchmark must be
  // followed here.
  for (const char* n : {"1", "3", "8"})
    std::printf("batch upload at %s beside curl -T | xargs -P %s: %.2f\n", n, n,
                reporter.ratio(std::string("BM_BatchUpload/") + n, std::string("BM_CurlXargs/") + n));
  std::printf("asr_download_transcription_json beside curl | jq -c .: %.2f\n", reporter.ratio("BM_DownloadTranscription", "BM_CurlJq"));
  benchmark::Shutdown();
  return 0;
}
