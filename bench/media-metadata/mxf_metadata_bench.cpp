// Reads the metadata of a 2 GB MXF made by ffmpeg, with this reader, `mediainfo` and `exiftool -j`,
// and reports the wall time and the bytes each one read.
//
// The clip is made in a temporary folder (or taken from MXF_BENCH_FILE) and removed afterwards.
// Bytes read are the `rchar` count of /proc/self/io, which includes children once they are reaped;
// for the tools it therefore also counts what they read besides the clip (their own modules).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "media_metadata/io.hpp"
#include "media_metadata/smpte/mxf.hpp"
#include "bench_support/io.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_clip;
double g_size = 0;

using bench_support::rchar;

void report(benchmark::State& state, std::uint64_t bytes) {
  state.counters["bytes_read"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  state.counters["file_share_pct"] =
      benchmark::Counter(100.0 * static_cast<double>(bytes) / g_size, benchmark::Counter::kAvgIterations);
}

void BM_ReaderMetadata(benchmark::State& state) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto file = media_metadata::io::FileReader::open(g_clip);
    if (!file) {
      state.SkipWithError("cannot open the clip");
      return;
    }
    auto m = media_metadata::smpte::mxf::mxf_read_metadata(*file);
    if (!m) {
      state.SkipWithError(m.error().display().c_str());
      return;
    }
    benchmark::DoNotOptimize(m->video.frame_count);
    bytes += file->bytes_fetched();
  }
  report(state, bytes);
}

void run_tool(benchmark::State& state, const std::string& cmd) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::uint64_t before = rchar();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError(("failed: " + cmd).c_str());
      return;
    }
    bytes += rchar() - before;
  }
  report(state, bytes);
}

void BM_Mediainfo(benchmark::State& state) {
  run_tool(state, "mediainfo --Output=JSON '" + g_clip.string() + "' > /dev/null");
}

void BM_ExiftoolJson(benchmark::State& state) { run_tool(state, "exiftool -j '" + g_clip.string() + "' > /dev/null"); }

BENCHMARK(BM_ReaderMetadata)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_Mediainfo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ExiftoolJson)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A 10 s DNxHD clip with 8 sound channels, repeated by stream copy until it passes 2 GB.
bool make_clip(const fs::path& dir) {
  fs::path part = dir / "part.mxf";
  std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=1920x1080:rate=25 -f lavfi -i "
                     "sine=sample_rate=48000 -t 10 -c:v dnxhd -b:v 185M -pix_fmt yuv422p -c:a pcm_s24le -ac 8 "
                     "-timecode 10:00:00:00 '" + part.string() + "'";
  if (std::system(make.c_str()) != 0) return false;
  auto part_size = fs::file_size(part);
  int loops = static_cast<int>((2ull << 30) / part_size);
  std::string loop = "ffmpeg -nostdin -v error -y -stream_loop " + std::to_string(loops) + " -i '" + part.string() +
                     "' -map 0 -c copy -timecode 10:00:00:00 '" + g_clip.string() + "'";
  bool ok = std::system(loop.c_str()) == 0;
  fs::remove(part);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fs::path dir;
  if (const char* given = std::getenv("MXF_BENCH_FILE")) {
    g_clip = given;
  } else {
    std::string tmpl = (fs::temp_directory_path() / "mxf-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    dir = tmpl;
    g_clip = dir / "clip.mxf";
    std::fprintf(stderr, "making a 2 GB MXF in %s ...\n", dir.c_str());
    if (!make_clip(dir)) {
      fs::remove_all(dir);
      return 1;
    }
  }
  g_size = static_cast<double>(fs::file_size(g_clip));
  std::fprintf(stderr, "clip: %s, %.0f bytes\n", g_clip.c_str(), g_size);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!dir.empty()) fs::remove_all(dir);
  return 0;
}
