// Reads the metadata of a 2 GB MXF made by ffmpeg, with this reader, `mediainfo` and `exiftool -j`,
// and reports the wall time and the bytes each one read. BM_ReaderMetadata is a call inside this program
// and the tools are whole processes: BM_TavrinInvokeMetadata is the `tavrin invoke get_media_metadata`
// process on the same clip, the figure to set beside theirs. The same for a recording cut short: 1 GB of the
// clip as written to a pipe (the header left open, no footer and no random index pack).
//
// The clips are made in a temporary folder (or taken from MXF_BENCH_FILE and MXF_BENCH_CUT_FILE) and
// removed afterwards.
// Bytes read are the `rchar` count of /proc/self/io, which includes children once they are reaped;
// for the tools it therefore also counts what they read besides the clip (their own modules).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "media_metadata/io.hpp"
#include "media_metadata/smpte/mxf.hpp"
#include "bench_support/io.hpp"
#include "test_support/support.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_clip, g_cut;

using bench_support::rchar;

void report(benchmark::State& state, std::uint64_t bytes, const fs::path& clip) {
  state.counters["bytes_read"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  state.counters["file_share_pct"] = benchmark::Counter(
      100.0 * static_cast<double>(bytes) / static_cast<double>(fs::file_size(clip)), benchmark::Counter::kAvgIterations);
}

void reader_metadata(benchmark::State& state, const fs::path& clip) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto file = media_metadata::io::FileReader::open(clip);
    if (!file) {
      state.SkipWithError("cannot open the clip");
      return;
    }
    auto m = media_metadata::smpte::mxf::mxf_read_metadata(*file);
    if (!m) {
      state.SkipWithError(m.error().display().c_str());
      return;
    }
    if (!m->general.duration) {
      state.SkipWithError("no duration");
      return;
    }
    benchmark::DoNotOptimize(m->video.frame_count);
    bytes += file->bytes_fetched();
  }
  report(state, bytes, clip);
}

void run_tool(benchmark::State& state, const std::string& cmd, const fs::path& clip) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::uint64_t before = rchar();
    if (std::system(cmd.c_str()) != 0) {
      state.SkipWithError(("failed: " + cmd).c_str());
      return;
    }
    bytes += rchar() - before;
  }
  report(state, bytes, clip);
}

void BM_ReaderMetadata(benchmark::State& state) { reader_metadata(state, g_clip); }
void BM_TavrinInvokeMetadata(benchmark::State& state) {
  static test_support::TempDir home{"mxf-bench-home"};
  run_tool(state, test_support::isolated_env(home.path()) + test_support::shell_quote(TAVRIN_BIN) + " invoke get_media_metadata " +
                      test_support::shell_quote(R"({"p":")" + g_clip.string() + R"("})") + " >/dev/null 2>&1", g_clip);
}
void BM_Mediainfo(benchmark::State& state) {
  run_tool(state, "mediainfo --Output=JSON '" + g_clip.string() + "' > /dev/null", g_clip);
}
void BM_ExiftoolJson(benchmark::State& state) {
  run_tool(state, "exiftool -j '" + g_clip.string() + "' > /dev/null", g_clip);
}
// The recording cut short: the header partition and the essence length.
void BM_CutShort_ReaderMetadata(benchmark::State& state) { reader_metadata(state, g_cut); }
void BM_CutShort_Mediainfo(benchmark::State& state) {
  run_tool(state, "mediainfo --Output=JSON '" + g_cut.string() + "' > /dev/null", g_cut);
}
void BM_CutShort_ExiftoolJson(benchmark::State& state) {
  run_tool(state, "exiftool -j '" + g_cut.string() + "' > /dev/null", g_cut);
}

BENCHMARK(BM_ReaderMetadata)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_TavrinInvokeMetadata)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_Mediainfo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_ExiftoolJson)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CutShort_ReaderMetadata)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_CutShort_Mediainfo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_CutShort_ExiftoolJson)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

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
  // The cut: the same clip written to a pipe, which keeps the header open as a camera does, stopped at 1 GB.
  std::string cut = "ffmpeg -nostdin -v quiet -y -stream_loop " + std::to_string(loops / 2 + 1) + " -i '" +
                    part.string() + "' -map 0 -c copy -timecode 10:00:00:00 -f mxf pipe:1 | head -c 1073741824 > '" +
                    g_cut.string() + "'";
  ok = ok && std::system(cut.c_str()) == 0 && fs::exists(g_cut);
  fs::remove(part);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fs::path dir;
  const char* given = std::getenv("MXF_BENCH_FILE");
  const char* given_cut = std::getenv("MXF_BENCH_CUT_FILE");
  if (given && given_cut) {
    g_clip = given;
    g_cut = given_cut;
  } else {
    std::string tmpl = (fs::temp_directory_path() / "mxf-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) return 1;
    dir = tmpl;
    g_clip = dir / "clip.mxf";
    g_cut = dir / "cut.mxf";
    std::fprintf(stderr, "making a 2 GB MXF and a 1 GB cut in %s ...\n", dir.c_str());
    if (!make_clip(dir)) {
      fs::remove_all(dir);
      return 1;
    }
  }
  std::fprintf(stderr, "clip: %s, %ju bytes; cut: %s, %ju bytes\n", g_clip.c_str(),
               static_cast<std::uintmax_t>(fs::file_size(g_clip)), g_cut.c_str(),
               static_cast<std::uintmax_t>(fs::file_size(g_cut)));
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!dir.empty()) fs::remove_all(dir);
  return 0;
}
