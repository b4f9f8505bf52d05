// Subtitle and local recognition work against the tools a user would otherwise run, in one program run:
//   reading a 10 MB Bailian result and writing its SRT vs `jq -c .` on the same file,
//   aligning 5,000 recognised against 5,000 transcript characters vs Python's difflib.SequenceMatcher
//   (time and peak memory),
//   the offline pipeline on an hour of speech with a server that answers at once vs
//   `ffmpeg -ac 1 -ar 16000 -f f32le` of the same file (reported per hour of audio),
//   the same recognition as the user runs it, a `tavrin invoke asr_transcribe_offline` process against
//   the stand-in server, vs the ffmpeg process preparing the same samples: wall time and peak resident
//   memory of each process, TAVRIN_BENCH_ROUNDS (default 3) interleaved rounds, medians.
// The speech length is TAVRIN_BENCH_SPEECH_SECONDS (default 120; 3600 for the hour). The peer's figures
// and the ratio (ours / peer) are counters.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <random>
#include <string>

#include "fake_sherpa/server.hpp"
#include "test_support/support.hpp"
#include "tavrin/asr/align.hpp"
#include "tavrin/asr/offline_commands.hpp"
#include "tavrin/asr/subtitle_doc.hpp"

namespace fs = std::filesystem;
using namespace tavrin_app_lib::asr;

namespace {
fs::path work_dir() {
  static const fs::path dir = [] {
    return test_support::new_temp_dir("tavrin-bench-speech");
  }();
  return dir;
}
int speech_seconds() {
  const char* v = std::getenv("TAVRIN_BENCH_SPEECH_SECONDS");
  return v ? std::atoi(v) : 120;
}
int rounds() {
  const char* v = std::getenv("TAVRIN_BENCH_ROUNDS");
  return v ? std::max(1, std::atoi(v)) : 3;
}
// A shell command run to its end: its wall time and the peak resident memory of the process tree.
struct Measured {
  double seconds = -1;
  double peak_mb = 0;
};
Measured run_measured(const std::string& cmd) {
  const std::string line = cmd + " >/dev/null 2>&1";
  auto t0 = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  Measured m;
  int status = 0;
  rusage ru{};
  if (pid < 0 || ::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return m;
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  m.peak_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;
  return m;
}
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double run_timed(const std::string& cmd) {
  auto t0 = std::chrono::steady_clock::now();
  if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
template <class F>
double timed(F f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
double peak_mb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}
void report(benchmark::State& st, double ours, double peer) {
  st.counters["ours_s"] = ours;
  st.counters["peer_s"] = peer;
  st.counters["ratio"] = peer > 0 ? ours / peer : 0;
  st.counters["peak_MB"] = peak_mb();
}
const char* kChars[] = {"今", "天", "我", "们", "讨", "论", "语", "音", "识", "别", "的", "效", "果", "大", "家", "好"};

// A Bailian result of about `bytes`: sentences of 12 characters with their words.
fs::path bailian_file(std::size_t bytes) {
  auto p = work_dir() / "bailian_10mb.json";
  if (fs::exists(p)) return p;
  std::ofstream out(p);
  out << R"({"properties":{"original_duration_in_milliseconds":36000000},"transcripts":[{"channel_id":0,"sentences":[)";
  std::size_t written = 0, n = 0;
  std::uint64_t t = 0;
  while (written < bytes) {
    std::string text, words;
    for (int k = 0; k < 12; ++k) {
      std::string c = kChars[(n + static_cast<std::size_t>(k)) % 16];
      text += c;
      words += fmt::format(R"({}{{"begin_time":{},"end_time":{},"text":"{}","punctuation":"{}"}})", k ? "," : "", t + k * 200,
                           t + k * 200 + 200, c, k == 11 ? "。" : "");
    }
    std::string s = fmt::format(R"({}{{"begin_time":{},"end_time":{},"text":"{}。","speaker_id":{},"words":[{}]}})", n ? "," : "", t,
                                t + 2400, text, n % 3, words);
    out << s;
    written += s.size();
    t += 2500;
    ++n;
  }
  out << "]}]}";
  return p;
}

std::string random_chinese(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += kChars[rng() % 16];
  return s;
}
}  // namespace

static void BM_BailianToSrt(benchmark::State& st) {
  const auto file = bailian_file(10u << 20);
  double ours = 0;
  std::size_t segments = 0;
  for (auto _ : st)
    ours = timed([&] {
      auto doc = subtitle_doc::SubtitleDocument::load_bailian_json(file);
      segments = doc->segments.size();
      benchmark::DoNotOptimize(doc->to_srt(true));
    });
  st.counters["segments"] = static_cast<double>(segments);
  report(st, ours, run_timed(fmt::format("jq -c . '{}' > /dev/null", file.string())));
}
BENCHMARK(BM_BailianToSrt)->Iterations(1)->Unit(benchmark::kMillisecond);

static void BM_Align5000(benchmark::State& st) {
  const std::string recognised = random_chinese(5000, 1);
  std::string transcript = random_chinese(5000, 1);
  // A transcript that differs from the recognition in one character of ten.
  for (std::size_t i = 0; i < transcript.size(); i += 30) transcript.replace(i, 3, "错");
  subtitle_doc::SubtitleDocument doc;
  doc.segments = {{1, 0, 5000 * 200, recognised, std::nullopt}};
  double ours = 0;
  for (auto _ : st) ours = timed([&] { benchmark::DoNotOptimize(align::align_transcript(doc, transcript)); });
  const auto a = work_dir() / "a.txt";
  const auto b = work_dir() / "b.txt";
  std::ofstream(a) << recognised;
  std::ofstream(b) << transcript;
  const auto script = work_dir() / "difflib_peak.py";
  std::ofstream(script) << "import difflib, resource, sys, time\n"
                           "a = open(sys.argv[1], encoding='utf-8').read(); b = open(sys.argv[2], encoding='utf-8').read()\n"
                           "t = time.time(); difflib.SequenceMatcher(None, a, b).get_opcodes(); t = time.time() - t\n"
                           "print(t, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0)\n";
  double peer = -1, peer_mb = -1;
  if (FILE* f = ::popen(fmt::format("python3 '{}' '{}' '{}'", script.string(), a.string(), b.string()).c_str(), "r")) {
    if (std::fscanf(f, "%lf %lf", &peer, &peer_mb) != 2) peer = -1;
    ::pclose(f);
  }
  report(st, ours, peer);
  st.counters["peer_peak_MB"] = peer_mb;
}
BENCHMARK(BM_Align5000)->Iterations(1)->Unit(benchmark::kMillisecond);

static fs::path long_speech() {
  const auto hour = work_dir() / "speech.wav";
  if (!fs::exists(hour)) {
    run_timed(fmt::format("'{}' '{}' mixed.wav", ASR_SPEECH_SCRIPT, work_dir().string()));
    double len = 15.5;  // seconds of mixed.wav, as soxi measures it
    if (FILE* f = ::popen(fmt::format("soxi -D '{}/mixed.wav'", work_dir().string()).c_str(), "r")) {
      if (std::fscanf(f, "%lf", &len) != 1 || len <= 0) len = 15.5;
      ::pclose(f);
    }
    const int repeats = static_cast<int>(speech_seconds() / len);
    run_timed(fmt::format("sox '{0}/mixed.wav' '{1}' repeat {2}", work_dir().string(), hour.string(), std::max(0, repeats - 1)));
  }
  return hour;
}

static void BM_OfflinePipelinePerHour(benchmark::State& st) {
  const auto hour = long_speech();
  fake_sherpa::Scenario answers_at_once;
  answers_at_once.keep_samples = false;
  fake_sherpa::Server server(answers_at_once);
  offline_types::SherpaEndpoint endpoint;
  endpoint.display_name = "bench";
  endpoint.endpoint = server.url();
  endpoint.timeout_ms = 30000;
  endpoint.connect_timeout_ms = 3000;
  endpoint.model_kind = offline_types::SherpaModelKind::SenseVoice;
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  tavrin_app_lib::shell::Channel<offline_types::TranscribeProgress> channel;
  double ours = 0;
  std::uint64_t duration_ms = 0;
  for (auto _ : st)
    ours = timed([&] {
      auto doc = offline_commands::run_offline_transcription(hour.string(), endpoint, cancel, channel, "auto", 15, nullptr);
      if (doc) duration_ms = doc->duration_ms;
    });
  const double hours = static_cast<double>(duration_ms) / 3'600'000.0;
  const double peer = run_timed(fmt::format("ffmpeg -nostdin -y -i '{}' -ac 1 -ar 16000 -f f32le /dev/null", hour.string()));
  report(st, hours > 0 ? ours / hours : 0, hours > 0 ? peer / hours : 0);
  st.counters["audio_h"] = hours;
  st.counters["requests"] = static_cast<double>(server.request_count());
}
BENCHMARK(BM_OfflinePipelinePerHour)->Iterations(1)->Unit(benchmark::kSecond);

// The whole program as a user runs it: its peak memory must not grow with the length of the audio.
static void BM_OfflineProgramPeakMemory(benchmark::State& st, const char* model_kind) {
  const auto audio = long_speech();
  fake_sherpa::Scenario answers_at_once;
  answers_at_once.keep_samples = false;
  fake_sherpa::Server server(answers_at_once);
  const std::string env = test_support::isolated_env(work_dir() / "home");
  const std::string tavrin = env + test_support::shell_quote(TAVRIN_BIN);
  const std::string endpoint = R"({"endpoint":{"id":"bench","displayName":"bench","endpoint":")" + server.url() +
                               R"(","timeoutMs":60000,"connectTimeoutMs":3000,"modelKind":")" + model_kind + R"(","supportedLanguages":["auto"],"hasEmotion":false,"hasEvent":false}})";
  if (run_measured(tavrin + " invoke asr_save_sherpa_endpoint " + test_support::shell_quote(endpoint)).seconds < 0) {
    st.SkipWithError("saving the endpoint failed");
    return;
  }
  const std::string ours_cmd = tavrin + " invoke asr_transcribe_offline " +
                               test_support::shell_quote(R"({"audioPath":")" + audio.string() + R"(","modelName":"bench","onProgress":1})");
  const std::string peer_cmd = fmt::format("ffmpeg -nostdin -y -i '{}' -ac 1 -ar 16000 -f s16le /dev/null", audio.string());
  std::vector<double> ours_s, ours_mb, peer_s, peer_mb;
  for (auto _ : st)
    for (int r = 0; r < rounds(); ++r) {
      const auto ours = run_measured(ours_cmd);
      const auto peer = run_measured(peer_cmd);
      if (ours.seconds < 0 || peer.seconds < 0) {
        st.SkipWithError("a process failed");
        return;
      }
      ours_s.push_back(ours.seconds), ours_mb.push_back(ours.peak_mb), peer_s.push_back(peer.seconds), peer_mb.push_back(peer.peak_mb);
    }
  st.counters["ours_s"] = median(ours_s);
  st.counters["peer_s"] = median(peer_s);
  st.counters["ratio"] = median(ours_s) / median(peer_s);
  st.counters["ours_peak_MB"] = median(ours_mb);
  st.counters["peer_peak_MB"] = median(peer_mb);
  st.counters["audio_s"] = speech_seconds();
  st.counters["requests"] = static_cast<double>(server.request_count()) / (rounds() * 1.0);
}
// senseVoice: a request per speech piece; whisper: one request for the whole file.
BENCHMARK_CAPTURE(BM_OfflineProgramPeakMemory, pieces, "senseVoice")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_OfflineProgramPeakMemory, whole_file, "whisper")->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
