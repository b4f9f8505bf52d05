// ARRIRAW sequences: the per-frame values of every frame of a 1,000-frame sequence through
// `ari_sequence_frame_timed_meta` (which lists the folder at every call) and through the sequence session, against `exiftool -j` on the same 1,000 files in one run (wall time and
// bytes read per frame file). Bytes read are the `rchar` count of /proc/self/io: the reader's own, or the
// tool's after the child is reaped. The files are made in a temporary folder and removed afterwards.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "media_metadata/manu/arri_header.hpp"
#include "media_metadata/session.hpp"
#include "media_test/arri_writer.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kFrames = 1000;
constexpr std::uint32_t kFirst = 86400;
fs::path g_dir;

std::uint64_t rchar() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t v = 0;
  while (in >> key >> v)
    if (key == "rchar:") return v;
  return 0;
}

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
      auto tm = media_metadata::manu::arri::ari_sequence_frame_timed_meta(frame_path(kFirst), kFirst + f);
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
    media_metadata::session::AriSequenceSession session(media_metadata::manu::arri::arriraw_frame_files(frame_path(kFirst)));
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

BENCHMARK(BM_SequenceFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_SessionFrames)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ExiftoolSequence)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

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
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_dir);
  return 0;
}
