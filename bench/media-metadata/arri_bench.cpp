// ARRI per-frame values, each beside exiftool on the same files in the same run (wall time and bytes read per frame):
// - ARRIRAW: every frame of a 1,000-frame sequence through `ari_sequence_frame_timed_meta` (which lists the folder at
//   every call) and through the sequence session, against `exiftool -j` on the 1,000 files;
// - QuickTime: the ADMD block of every video sample of a 1,000-frame MOV (ffmpeg's rawvideo, each sample rewritten
//   as an ARRI camera lays it out) through the clip's timed-metadata session and through one open reader, against
//   `exiftool -j` and `exiftool -ee -j` on the MOV.
// Those are in-process calls against exiftool's whole process; beside them the clip's metadata of the sequence and of
// the MOV is read by a `tavrin invoke get_media_metadata` process, whole like the peer's.
// Bytes read are the `rchar` count of /proc/self/io: the reader's own, or the tool's after the child is reaped; the
// one-reader loop also gives the reader's own count of bytes fetched. The files are made in a temporary folder and
// removed afterwards.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <variant>

#include <bench_support/report.hpp>

#include "media_metadata/io.hpp"
#include "media_metadata/maker_formats/arri_header.hpp"
#include "media_metadata/mp4/box.hpp"
#include "media_metadata/mp4/mp4.hpp"
#include "media_metadata/session.hpp"
#include "media_test/arri_writer.hpp"
#include "bench_support/io.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kFrames = 1000;
constexpr std::uint32_t kFirst = 86400;
fs::path g_dir;
fs::path g_mov;

namespace arri = media_metadata::maker_formats::arri;

std::uint32_t exposure_us(std::uint32_t frame) { return 20000 + (frame % 20) * 1000; }

// A frame's record must be the ADMD values of that frame, or the loop measured the wrong path.
bool admd_frame_ok(const media_metadata::metadata::TimedMeta& tm, std::uint32_t frame) {
  if (!tm.data) return false;
  const auto* f = std::get_if<arri::ArriFrameMetadata>(&*tm.data);
  return f && f->exposure_time == arri::parse_arri_admd(mm_test::admd_payload(exposure_us(frame))).exposure_time;
}

using bench_support::rchar;

fs::path frame_path(std::uint32_t n) {
  char name[64];
  std::snprintf(name, sizeof name, "A001C003_230101_R1AB.%07u.ari", n);
  return g_dir / name;
}

void BM_SequenceFrames(benchmark::State& state) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::uint64_t before = rchar();
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      auto tm = media_metadata::maker_formats::arri::ari_sequence_frame_timed_meta(frame_path(kFirst), kFirst + f);
      if (!tm) return state.SkipWithError(tm.error().display().c_str());
      benchmark::DoNotOptimize(tm->timecode);
    }
    bytes += rchar() - before;
  }
  state.counters["bytes_per_frame_file"] =
      benchmark::Counter(static_cast<double>(bytes) / kFrames, benchmark::Counter::kAvgIterations);
}

// The same frames through the ARRIRAW sequence session, which lists the folder once.
void BM_SessionFrames(benchmark::State& state) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::uint64_t before = rchar();
    media_metadata::session::AriSequenceSession session(media_metadata::maker_formats::arri::arriraw_frame_files(frame_path(kFirst)));
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      auto tm = session.frame(f);
      if (!tm) return state.SkipWithError(tm.error().display().c_str());
      benchmark::DoNotOptimize(tm->timecode);
    }
    bytes += rchar() - before;
  }
  state.counters["bytes_per_frame_file"] =
      benchmark::Counter(static_cast<double>(bytes) / kFrames, benchmark::Counter::kAvgIterations);
}

void BM_ExiftoolSequence(benchmark::State& state) {
  std::string cmd = "exiftool -j -ext ari '" + g_dir.string() + "' >/dev/null 2>&1";
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::uint64_t before = rchar();
    // exiftool exits 1 when it reports "Unknown file type" for a file, as it does for ARRIRAW.
    int rc = std::system(cmd.c_str());
    if (rc == -1 || !WIFEXITED(rc) || WEXITSTATUS(rc) > 1) return state.SkipWithError("exiftool failed");
    bytes += rchar() - before;
  }
  state.counters["bytes_per_frame_file"] =
      benchmark::Counter(static_cast<double>(bytes) / kFrames, benchmark::Counter::kAvgIterations);
}

void invoke(benchmark::State& state, const fs::path& clip) {
  const std::string cmd = bench_support::invoke_command(TAVRIN_BIN, "get_media_metadata", "{\"p\":\"" + clip.string() + "\"}");
  for (auto _ : state) bench_support::run_or_abort(cmd);
}
void BM_TavrinInvokeSequence(benchmark::State& state) { invoke(state, frame_path(kFirst)); }
void BM_TavrinInvokeMov(benchmark::State& state) { invoke(state, g_mov); }

// The MOV through the session a caller opens for per-frame values, frame by frame.
void BM_MovSessionFrames(benchmark::State& state) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::uint64_t before = rchar();
    auto session = media_metadata::session::open_timed_meta_session(g_mov);
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      auto tm = session->frame(f);
      if (!tm) return state.SkipWithError(tm.error().display().c_str());
      if (!admd_frame_ok(*tm, f)) return state.SkipWithError("wrong ADMD values");
      benchmark::DoNotOptimize(tm->data);
    }
    bytes += rchar() - before;
  }
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes) / kFrames, benchmark::Counter::kAvgIterations);
}

// The same ADMD blocks through one reader kept open over the clip; the reader counts the bytes it fetched.
void BM_MovOneReaderFrames(benchmark::State& state) {
  std::uint64_t bytes = 0, fetched = 0;
  for (auto _ : state) {
    std::uint64_t before = rchar();
    auto file = media_metadata::io::FileReader::open(g_mov);
    if (!file) return state.SkipWithError(file.error().display().c_str());
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      auto payload = arri::read_admd_payload(*file, f);
      if (!payload || !*payload) return state.SkipWithError("no ADMD block");
      auto rec = arri::parse_arri_admd(**payload);
      benchmark::DoNotOptimize(rec);
    }
    fetched += file->bytes_fetched();
    bytes += rchar() - before;
  }
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes) / kFrames, benchmark::Counter::kAvgIterations);
  state.counters["fetched_per_frame"] =
      benchmark::Counter(static_cast<double>(fetched) / kFrames, benchmark::Counter::kAvgIterations);
}

void mov_exiftool(benchmark::State& state, const char* options) {
  std::string cmd = std::string("exiftool ") + options + " '" + g_mov.string() + "' >/dev/null";
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::uint64_t before = rchar();
    bench_support::run_or_abort(cmd);
    bytes += rchar() - before;
  }
  state.counters["bytes_per_frame"] =
      benchmark::Counter(static_cast<double>(bytes) / kFrames, benchmark::Counter::kAvgIterations);
}
void BM_MovExiftool(benchmark::State& state) { mov_exiftool(state, "-j"); }
void BM_MovExiftoolEe(benchmark::State& state) { mov_exiftool(state, "-ee -j"); }

BENCHMARK(BM_SequenceFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SessionFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ExiftoolSequence)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_MovSessionFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_MovOneReaderFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_MovExiftool)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MovExiftoolEe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TavrinInvokeSequence)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TavrinInvokeMov)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A 1,000-frame MOV of ffmpeg's rawvideo (64 × 32 UYVY, 4,096-byte samples), each sample rewritten in place as
// the picture atom and the ADMD atom of an ARRI camera. False when ffmpeg or the sample table fails.
bool make_admd_mov() {
  g_mov = g_dir / "A001C003_230101_R1AB.mov";
  bench_support::run_or_abort("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x32:rate=24 -frames:v " +
                              std::to_string(kFrames) + " -c:v rawvideo -pix_fmt uyvy422 '" + g_mov.string() + "'");
  std::vector<media_metadata::mp4::SampleLocation> samples;
  {
    auto file = media_metadata::io::FileReader::open(g_mov);
    if (!file) return false;
    auto info = media_metadata::mp4::read_info(*file);
    if (!info) return false;
    auto vi = info->find_track(media_metadata::mp4::fourcc("vide"));
    if (!vi) return false;
    for (std::uint32_t f = 0; f < kFrames; ++f) {
      auto loc = media_metadata::mp4::resolve_sample(info->tracks[*vi].tables, f);
      if (!loc) return false;
      samples.push_back(*loc);
    }
  }
  std::fstream out(g_mov, std::ios::binary | std::ios::in | std::ios::out);
  for (std::uint32_t f = 0; f < kFrames; ++f)
    if (!mm_test::put_admd_in_sample(out, samples[f].offset, samples[f].size, mm_test::admd_payload(exposure_us(f))))
      return false;
  return static_cast<bool>(out.flush());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string tmpl = (fs::temp_directory_path() / "arri-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  g_dir = tmpl;
  // Each file: the 4096-byte header and 256 KiB of picture, as small ARRIRAW frames are.
  std::string picture(256 * 1024, '\x5A');
  for (std::uint32_t f = 0; f < kFrames; ++f) {
    auto h = mm_test::AriHeader::alexa_lf();
    h.u32(0x1AC, kFirst);
    std::ofstream out(frame_path(kFirst + f), std::ios::binary);
    out.write(reinterpret_cast<const char*>(h.bytes.data()), static_cast<std::streamsize>(h.bytes.size()));
    out << picture;
  }
  if (!make_admd_mov()) {
    std::fprintf(stderr, "the ADMD MOV could not be made\n");
    fs::remove_all(g_dir);
    return 1;
  }
  bench_support::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  std::printf("ARRIRAW session in process / exiftool -j process = %.3f\n",
              reporter.ratio("BM_SessionFrames/", "BM_ExiftoolSequence/"));
  std::printf("ARRIRAW tavrin invoke get_media_metadata process / exiftool -j process = %.3f\n",
              reporter.ratio("BM_TavrinInvokeSequence/", "BM_ExiftoolSequence/"));
  std::printf("MOV ADMD session in process / exiftool -j process = %.3f\n",
              reporter.ratio("BM_MovSessionFrames/", "BM_MovExiftool/"));
  std::printf("MOV ADMD session in process / exiftool -ee -j process = %.3f\n",
              reporter.ratio("BM_MovSessionFrames/", "BM_MovExiftoolEe/"));
  std::printf("MOV ADMD one reader in process / exiftool -ee -j process = %.3f\n",
              reporter.ratio("BM_MovOneReaderFrames/", "BM_MovExiftoolEe/"));
  std::printf("MOV tavrin invoke get_media_metadata process / exiftool -j process = %.3f\n",
              reporter.ratio("BM_TavrinInvokeMov/", "BM_MovExiftool/"));
  fs::remove_all(g_dir);
  return 0;
}
