// Audio work against the tools a user would otherwise run, in one program run:
//   preparation of stereo MP3 and FLAC vs `ffmpeg -ac 1 -ar 16000 -f s16le`,
//   Opus upload files vs `opusenc --bitrate 64 --downmix-mono`,
//   a 200-clip mixdown over 20 sources vs one ffmpeg atrim/adelay/amix command,
//   a 1 s trim at the end of a long file vs `ffmpeg -ss`.
//   a 1 s trim in the middle of a long FLAC and of a long MP3 vs `ffmpeg -ss`.
// The length of the long sources is TAVRIN_BENCH_AUDIO_SECONDS (default 120; 3600 for the hour). The
// preparation and trim cases run TAVRIN_BENCH_ROUNDS (default 3) rounds, ours then the peer's, and
// report the medians. Each case reports its wall time; the peer's time and the ratio are counters, with
// peak resident memory. The trims are in-process calls against whole ffmpeg processes (a process start
// is about 0.05 s of the peer's time): their counters say "in_process", and beside them each trim runs as a
// `tavrin invoke audio_trim_to_wav` process, a whole process like the peer's ("invoke").
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <audio/trim.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <vector>

#include "tavrin/asr/assemble.hpp"
#include "tavrin/asr/clip_source.hpp"
#include "tavrin/asr/opus_encode.hpp"
#include "tavrin/asr/preprocess.hpp"
#include "test_support/support.hpp"

namespace fs = std::filesystem;
using namespace tavrin_app_lib::asr;

namespace {
fs::path work_dir() {
  static const fs::path dir = [] {
    return test_support::new_temp_dir("tavrin-bench-audio");
  }();
  return dir;
}
int seconds() {
  const char* v = std::getenv("TAVRIN_BENCH_AUDIO_SECONDS");
  return v ? std::atoi(v) : 120;
}
int rounds() {
  const char* v = std::getenv("TAVRIN_BENCH_ROUNDS");
  return v ? std::max(1, std::atoi(v)) : 3;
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
fs::path source(const std::string& name, const std::string& codec) {
  auto p = work_dir() / name;
  if (!fs::exists(p))
    run_timed(fmt::format("ffmpeg -nostdin -y -f lavfi -i 'sine=f=440:r=44100:d={0}' -f lavfi -i 'sine=f=660:r=44100:d={0}' "
                          "-filter_complex amerge=inputs=2 {1} '{2}'",
                          seconds(), codec, p.string()));
  return p;
}
double peak_mb(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}
void report(benchmark::State& st, double ours, double peer) {
  st.counters["ours_s"] = ours;
  st.counters["peer_s"] = peer;
  st.counters["ratio"] = peer > 0 ? ours / peer : 0;
  st.counters["peak_MB"] = peak_mb(RUSAGE_SELF);
  st.counters["peer_peak_MB"] = peak_mb(RUSAGE_CHILDREN);
}
template <class F>
double timed(F f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}
}  // namespace

// Rounds of ours then the peer's command; the medians are reported.
template <class F>
void interleaved(benchmark::State& st, F ours, const std::string& peer_cmd) {
  std::vector<double> o, p;
  for (auto _ : st)
    for (int r = 0; r < rounds(); ++r) {
      o.push_back(timed(ours));
      p.push_back(run_timed(peer_cmd));
    }
  report(st, median(o), median(p));
}

static void BM_Preprocess(benchmark::State& st, const char* name, const char* codec) {
  auto src = source(name, codec);
  interleaved(
      st, [&] { benchmark::DoNotOptimize(preprocess::preprocess_audio(src)); },
      fmt::format("ffmpeg -nostdin -y -i '{}' -ac 1 -ar 16000 -f s16le /dev/null", src.string()));
}
BENCHMARK_CAPTURE(BM_Preprocess, mp3, "long.mp3", "-c:a libmp3lame -b:a 128k")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Preprocess, flac, "long.flac", "-c:a flac")->Iterations(1)->Unit(benchmark::kSecond);

static void BM_Opus(benchmark::State& st) {
  auto src = source("long.wav", "-c:a pcm_s16le");
  double ours = 0;
  for (auto _ : st)
    ours = timed([&] { benchmark::DoNotOptimize(opus_encode::audio_to_opus(src, work_dir() / "o.opus", 64, false)); });
  report(st, ours, run_timed(fmt::format("opusenc --quiet --bitrate 64 --downmix-mono '{}' '{}'", src.string(),
                                         (work_dir() / "peer.opus").string())));
}
BENCHMARK(BM_Opus)->Iterations(1)->Unit(benchmark::kSecond);

static void BM_Mixdown(benchmark::State& st) {
  std::vector<fs::path> sources;
  for (int i = 0; i < 20; ++i) {
    auto p = work_dir() / fmt::format("s{}.wav", i);
    if (!fs::exists(p))
      run_timed(fmt::format("ffmpeg -nostdin -y -f lavfi -i 'sine=f={}:r=48000:d=60' -c:a pcm_s16le '{}'", 200 + 20 * i,
                            p.string()));
    sources.push_back(p);
  }
  std::vector<resolve_client::database::timeline::TimelineAudioClip> clips;
  std::string inputs, filters, mix;
  for (int i = 0; i < 200; ++i) {
    resolve_client::database::timeline::TimelineAudioClip c;
    c.media_path = sources[static_cast<std::size_t>(i % 20)].string();
    c.source_channels = {1};
    c.start_frame = i * 50;
    c.duration_frames = 75;
    c.source_in_frames = (i % 10) * 25;
    c.track_index = 1 + i % 4;
    clips.push_back(c);
  }
  for (int i = 0; i < 20; ++i) inputs += fmt::format(" -i '{}'", sources[static_cast<std::size_t>(i)].string());
  for (int i = 0; i < 200; ++i) {
    filters += fmt::format("[{}:a]atrim=start={}:duration=3,asetpts=PTS-STARTPTS,adelay={}:all=1[c{}];", i % 20,
                           (i % 10) * 1.0, i * 2000, i);
    mix += fmt::format("[c{}]", i);
  }
  const auto script = work_dir() / "mix.txt";
  FILE* f = std::fopen(script.c_str(), "w");
  std::fputs((filters + mix + "amix=inputs=200:normalize=0,aresample=16000,pan=mono|c0=c0").c_str(), f);
  std::fclose(f);
  double ours = 0;
  for (auto _ : st)
    ours = timed([&] {
      auto d = clip_source::decode_all_clips(clips, false, 25);
      auto a = assemble::assemble(std::move(d.clips), assemble::AssembleMode::Mixdown, 0, 25);
      benchmark::DoNotOptimize(audio::trim::write_wav_pcm16(work_dir() / "mix.wav", (*a)[0].samples, 16000, 1));
    });
  report(st, ours, run_timed(fmt::format("ffmpeg -nostdin -y {} -filter_complex_script '{}' -ac 1 '{}'", inputs,
                                         script.string(), (work_dir() / "peer_mix.wav").string())));
}
BENCHMARK(BM_Mixdown)->Iterations(1)->Unit(benchmark::kSecond);

// The program run as a user runs it, in a home of its own under the work folder (its output WAV goes
// to the temporary folder, the work folder too).
std::string invoke_command(const std::string& name, const std::string& args_json) {
  return test_support::isolated_env(work_dir() / "home") + "TMPDIR=" + test_support::shell_quote(work_dir()) + " " +
         test_support::shell_quote(TAVRIN_BIN) + " invoke " + name + " " + test_support::shell_quote(args_json);
}

static void BM_Trim(benchmark::State& st, const char* name, const char* codec, bool at_end) {
  auto src = source(name, codec);
  const std::uint32_t from_s = at_end ? static_cast<std::uint32_t>(seconds()) - 1 : static_cast<std::uint32_t>(seconds()) / 2;
  const std::string peer =
      fmt::format("ffmpeg -nostdin -y -ss {} -t 1 -i '{}' '{}'", from_s, src.string(), (work_dir() / "peer_t.wav").string());
  const std::string invoke = invoke_command(
      "audio_trim_to_wav", fmt::format(R"({{"inputPath":"{}","startSec":{},"endSec":{}}})", src.string(), from_s, from_s + 1));
  std::vector<double> o, v, p;
  for (auto _ : st)
    for (int r = 0; r < rounds(); ++r) {
      o.push_back(timed([&] {
        benchmark::DoNotOptimize(audio::trim::trim_to_wav(src, work_dir() / "t.wav", from_s * 1000, from_s * 1000 + 1000));
      }));
      v.push_back(run_timed(invoke));
      p.push_back(run_timed(peer));
    }
  const double ours = median(o), process = median(v), theirs = median(p);
  st.counters["in_process_s"] = ours;
  st.counters["invoke_s"] = process;
  st.counters["peer_s"] = theirs;
  st.counters["in_process_ratio"] = theirs > 0 ? ours / theirs : 0;
  st.counters["invoke_ratio"] = theirs > 0 && process > 0 ? process / theirs : 0;
  st.counters["peer_peak_MB"] = peak_mb(RUSAGE_CHILDREN);
}
BENCHMARK_CAPTURE(BM_Trim, end_of_wav, "long.wav", "-c:a pcm_s16le", true)->Name("BM_TrimEnd")->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Trim, middle_of_flac, "long.flac", "-c:a flac", false)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_CAPTURE(BM_Trim, middle_of_mp3, "long.mp3", "-c:a libmp3lame -b:a 128k", false)->Iterations(1)->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
