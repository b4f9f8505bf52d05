// What a user of speech synthesis meets: probing 100 voice samples of mixed containers beside
// `ffprobe -v error -show_streams -of json` on the same files, one probe through `tavrin invoke`
// beside one ffprobe process, the bytes a probe reads of a 1 GB WAV, and twelve 2 MB segments
// fetched from a loopback store beside `curl -o` once per segment.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "audio/stream_header.hpp"
#include "object_store/object_store.hpp"
#include "tavrin/tts/sample_probe.hpp"
#include "tavrin/upload/download.hpp"
#include "test_support/support.hpp"

namespace {

using namespace tavrin_app_lib;
namespace fs = std::filesystem;
using test_support::run_shell;
using test_support::shell_quote;

// The steady clock never jumps when the system time is set, so a difference of two readings cannot
// be negative.
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// 100 samples: 20 each of WAV, MP3, FLAC, M4A and Opus in Ogg, 10 s of stereo each.
struct Samples {
  test_support::TempDir dir{"tts-bench"};
  std::vector<fs::path> files;
  // Each container is encoded once and then copied 20 times, so the samples of one container are
  // byte-identical and set-up costs four ffmpeg runs, not eighty.
  Samples() {
    const std::string d = shell_quote(dir.path().string());
    // "set -e" ends the script at the first failing command, so a missing sox or ffmpeg gives a
    // non-zero status and the abort below.
    const std::string script = "set -e; cd " + d +
                               "; sox -n -r 44100 -c 2 base.wav synth 10 sine 440"
                               "; for f in mp3 flac m4a ogg; do ffmpeg -v error -i base.wav base.$f; done"
                               "; for i in $(seq 1 20); do for f in wav mp3 flac m4a ogg; do cp base.$f s$i.$f; done; done";
    if (run_shell(script).status != 0) std::abort();
    // The order is s1.wav, s1.mp3, s1.flac and so on, which makes files.front() the WAV that the
    // single-sample benchmark probes.
    for (int i = 1; i <= 20; ++i)
      for (const char* f : {"wav", "mp3", "flac", "m4a", "ogg"}) files.push_back(dir / ("s" + std::to_string(i) + "." + f));
  }
};
// Built on the first call and shared by the benchmarks that use it; they call it before their
// timed loop, so generating the samples is not measured.
Samples& samples() {
  static Samples s;
  return s;
}

void BM_ProbeHundredSamples(benchmark::State& state) {
  auto& s = samples();
  double ours = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    for (const auto& f : s.files) {
      auto p = tts::sample_probe::probe_sample(f);
      if (!p) state.SkipWithError(p.error().message().c_str());
      benchmark::DoNotOptimize(p);
    }
    // Assigned, not added: the counters compare the last pass over the 100 files with the one
    // ffprobe pass made after the loop.
    ours = seconds_since(t);
  }
  std::string line = "for f in";
  for (const auto& f : s.files) line += " " + shell_quote(f.string());
  // One shell starts ffprobe once per file, so this time includes 100 process starts, while the
  // probes above run inside this process.
  line += "; do ffprobe -v error -show_streams -of json \"$f\" >/dev/null; done";
  auto t = std::chrono::steady_clock::now();
  run_shell(line);
  const double theirs = seconds_since(t);
  state.counters["ours_ms"] = ours * 1000;
  state.counters["ffprobe_ms"] = theirs * 1000;
  state.counters["ours_over_ffprobe"] = ours / theirs;
}
BENCHMARK(BM_ProbeHundredSamples)->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_ProbeOneSampleAsAProcess(benchmark::State& state) {
  auto& s = samples();
  test_support::TempDir home("tts-bench-home");
  const std::string file = s.files.front().string();
  // The path goes into the JSON text as it is, so it must hold no quote or backslash; shell_quote
  // then protects the whole argument from the shell.
  const std::string ours_line = test_support::isolated_env(home.path()) + shell_quote(TAVRIN_BIN) +
                                " invoke tts_clone_probe_sample " +
                                shell_quote(R"({"localPath":")" + file + R"("})") + " >/dev/null";
  const std::string theirs_line = "ffprobe -v error -show_streams -of json " + shell_quote(file) + " >/dev/null";
  double ours = 0, theirs = 0;
  // Both commands run in every iteration, so a change in machine load touches both sums; the ratio
  // needs no division because they cover the same iterations.
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    if (run_shell(ours_line).status != 0) state.SkipWithError("tavrin invoke failed");
    ours += seconds_since(t);
    t = std::chrono::steady_clock::now();
    run_shell(theirs_line);
    theirs += seconds_since(t);
  }
  state.counters["invoke_ms"] = ours * 1000 / static_cast<double>(state.iterations());
  state.counters["ffprobe_ms"] = theirs * 1000 / static_cast<double>(state.iterations());
  state.counters["invoke_over_ffprobe"] = ours / theirs;
}
BENCHMARK(BM_ProbeOneSampleAsAProcess)->Iterations(10)->Unit(benchmark::kMillisecond);

// A 1 GB WAV (sparse): what the probe reads of it.
void BM_ProbeBytesOfAGigabyteWav(benchmark::State& state) {
  test_support::TempDir dir("tts-bench-wav");
  const fs::path wav = dir / "big.wav";
  // The RIFF size fields are 32 bits wide: both this value and 36 + data fit below 4,294,967,296.
  const std::uint32_t data = 1'000'000'000;
  auto le32 = [](std::string& o, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) o.push_back(static_cast<char>(v >> (8 * i)));
  };
  auto le16 = [](std::string& o, std::uint16_t v) {
    o.push_back(static_cast<char>(v));
    o.push_back(static_cast<char>(v >> 8));
  };
  // A 44-byte header: the RIFF size leaves out the first 8 bytes, hence 36 + data.
  std::string h = "RIFF";
  le32(h, 36 + data);
  h += "WAVEfmt ";
  le32(h, 16);
  // PCM, 2 channels, 48,000 frames a second at 4 bytes each: 192,000 bytes a second, so the data
  // stands for about 5,208 seconds.
  le16(h, 1);
  le16(h, 2);
  le32(h, 48000);
  le32(h, 48000 * 4);
  le16(h, 4);
  le16(h, 16);
  h += "data";
  le32(h, data);
  test_support::write_file(wav, h);
  // Extends the file to 1,000,000,044 bytes without writing the samples; the added part reads as
  // zeros.
  if (::truncate(wav.c_str(), static_cast<off_t>(h.size() + data)) != 0) std::abort();
  std::uint64_t bytes = 0;
  std::int64_t ms = 0;
  for (auto _ : state) {
    // The header is read directly to learn its byte count, then the full probe runs for the
    // duration, so the reported time covers both.
    auto r = audio::probe::read_stream_header(wav);
    if (!r) state.SkipWithError(r.error().message.c_str());
    else bytes = r->bytes_read;
    auto p = tts::sample_probe::probe_sample(wav);
    if (p) ms = p->duration_ms;
  }
  state.counters["bytes_read"] = static_cast<double>(bytes);
  state.counters["duration_ms"] = static_cast<double>(ms);
}
BENCHMARK(BM_ProbeBytesOfAGigabyteWav)->Iterations(5)->Unit(benchmark::kMicrosecond);

void BM_TwelveSegmentsBesideCurl(benchmark::State& state) {
  object_store::ObjectStore store;
  std::string body(2u << 20, '\0');
  // The cast keeps the low byte: i = 9 gives 279, stored as 23. As 31 is odd, every byte value
  // occurs once in each 256 bytes.
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31);
  for (int i = 0; i < 12; ++i) store.put_object("/seg" + std::to_string(i) + ".mp3", {.body = body, .content_type = "audio/mpeg"});
  test_support::TempDir dir("tts-bench-seg");
  double ours = 0;
  for (auto _ : state) {
    auto t = std::chrono::steady_clock::now();
    for (int i = 0; i < 12; ++i) {
      // The objects were put without this query string; curl below asks for the same addresses.
      auto r = download::get_to_file(store.url("/seg" + std::to_string(i) + ".mp3?X-Amz-Signature=s"),
                                     dir / ("0" + std::to_string(i) + "_a.mp3"));
      if (!r || !r->success()) state.SkipWithError("download failed");
    }
    ours = seconds_since(t);
  }
  std::string line;
  // The commands run one after another, as the loop above does, each in its own curl process and
  // writing to names that differ from ours.
  for (int i = 0; i < 12; ++i)
    line += "curl -s -o " + shell_quote((dir / ("c" + std::to_string(i) + ".mp3")).string()) + " " +
            shell_quote(store.url("/seg" + std::to_string(i) + ".mp3?X-Amz-Signature=s")) + "; ";
  auto t = std::chrono::steady_clock::now();
  run_shell(line);
  const double theirs = seconds_since(t);
  state.counters["ours_ms"] = ours * 1000;
  state.counters["curl_ms"] = theirs * 1000;
  state.counters["ours_over_curl"] = ours / theirs;
}
BENCHMARK(BM_TwelveSegmentsBesideCurl)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
