// RED R3D and Blackmagic RAW: the native R3D reader on the fixture clip and on a 2 GB generated R3D (an
// in-process call, and the clip's metadata read by a `tavrin invoke get_media_metadata` process) against
// `exiftool -j` on the same files (wall time and bytes read), the native per-frame session stepping over
// 1,000 frames, and frame reads through the stand-in kits on 1, 4 and 8 threads (the RED kit's decode
// lock and the shared Blackmagic RAW codec serialise them).
//
// The clips are made in a temporary folder and removed afterwards. The 2 GB clip is written with holes
// (its frame chunks are spread over the file), so it costs little disk. Bytes read are the `rchar` count
// of /proc/self/io: the reader's own, or the tool's after the child is reaped.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <bench_support/report.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media_metadata/braw/braw.hpp"
#include "media_metadata/library.hpp"
#include "media_metadata/r3d/r3d.hpp"
#include "media_metadata/session.hpp"
#include "media_test/r3d_writer.hpp"
#include "bench_support/io.hpp"

namespace fs = std::filesystem;
namespace w = mm_test::r3d;

namespace {

fs::path g_fixture, g_big, g_steps, g_braw;
w::ClipSpec g_spec;
// The stand-in kits every benchmark reads with.
media_metadata::Kits g_kits;

using bench_support::rchar;

void native(benchmark::State& state, const fs::path& clip) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::uint64_t before = rchar();
    auto m = media_metadata::r3d::r3d_read_metadata_native(clip);
    bytes += rchar() - before;
    if (!m) return state.SkipWithError(m.error().display().c_str());
    benchmark::DoNotOptimize(m->video.frame_count);
  }
  state.counters["bytes_read"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
void BM_NativeFixture(benchmark::State& s) { native(s, g_fixture); }
void BM_Native2GB(benchmark::State& s) { native(s, g_big); }

void exiftool(benchmark::State& state, const fs::path& clip) {
  std::uint64_t bytes = 0;
  std::string cmd = "exiftool -j '" + clip.string() + "' >/dev/null 2>&1";
  for (auto _ : state) {
    std::uint64_t before = rchar();
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("exiftool failed");
    bytes += rchar() - before;
  }
  state.counters["bytes_read"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
void invoke(benchmark::State& state, const fs::path& clip) {
  const std::string cmd = bench_support::invoke_command(TAVRIN_BIN, "get_media_metadata", "{\"p\":\"" + clip.string() + "\"}");
  for (auto _ : state) bench_support::run_or_abort(cmd);
}
void BM_TavrinInvokeFixture(benchmark::State& s) { invoke(s, g_fixture); }
void BM_TavrinInvoke2GB(benchmark::State& s) { invoke(s, g_big); }

void BM_ExiftoolFixture(benchmark::State& s) { exiftool(s, g_fixture); }
void BM_Exiftool2GB(benchmark::State& s) { exiftool(s, g_big); }

// The native session over 1,000 frames.
void BM_NativeStepping1000(benchmark::State& state) {
  std::uint64_t frames = 0;
  for (auto _ : state) {
    auto s = media_metadata::session::R3dNativeSession::open(g_steps);
    if (!s) return state.SkipWithError(s.error().display().c_str());
    for (std::uint32_t i = 0; i < 1000; ++i) {
      auto f = (*s)->frame(i);
      if (!f) return state.SkipWithError(f.error().display().c_str());
      benchmark::DoNotOptimize(f->timecode);
    }
    frames += 1000;
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}

// Frame records through a kit on `threads` threads, 240 frames each.
template <class Read>
void threaded(benchmark::State& state, Read read) {
  const int threads = static_cast<int>(state.range(0));
  std::uint64_t frames = 0;
  for (auto _ : state) {
    std::atomic<int> failed{0};
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back([&] {
        if (!read(240)) ++failed;
      });
    for (auto& th : pool) th.join();
    if (failed) return state.SkipWithError("a frame read failed");
    frames += 240ull * static_cast<std::uint64_t>(threads);
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
void BM_RedKitFrames(benchmark::State& state) {
  threaded(state, [](std::uint32_t n) {
    auto s = media_metadata::session::R3dSession::open(g_fixture, g_kits);
    if (!s) return false;
    for (std::uint32_t i = 0; i < n; ++i)
      if (!(*s)->frame(i)) return false;
    return true;
  });
}
std::optional<media_metadata::braw::clip::BrawClip> g_shared_braw;
void BM_BrawKitFrames(benchmark::State& state) {
  threaded(state, [](std::uint32_t n) {
    for (std::uint32_t i = 0; i < n; ++i)
      if (g_shared_braw->all_frame_metadata(i % 48).empty()) return false;
    return true;
  });
}

BENCHMARK(BM_NativeFixture)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_ExiftoolFixture)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Native2GB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(50);
BENCHMARK(BM_Exiftool2GB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_TavrinInvokeFixture)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_TavrinInvoke2GB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_NativeStepping1000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_RedKitFrames)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_BrawKitFrames)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string tmpl = (fs::temp_directory_path() / "raw-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path dir = tmpl;
  fs::path kits = TAVRIN_KITS_DIR;
  media_metadata::SdkPaths paths;
  paths.r3d_sdk_dir = kits / "resolve-9.1" / "libs";
  paths.braw_sdk_dir = kits / "resolve-9.1" / "libs";
  g_kits = media_metadata::Kits(paths);

  g_fixture = dir / "A001_C002_0101AB_001.R3D";
  w::write_file(g_fixture, w::native_file(g_spec));
  std::ofstream(g_fixture.string() + ".json") << w::kit_json(g_spec);
  std::ofstream(dir / "A001_C002_0101AB.RMD") << w::sample_rmd();

  auto big = w::native_file(g_spec);
  big.frame_stride_blocks = (2ull << 30) / 4096 / g_spec.frames;  // 240 frames spread over 2 GB
  g_big = dir / "BIG_001.R3D";
  w::write_file(g_big, big);

  w::ClipSpec steps = g_spec;
  steps.frames = 1000;
  g_steps = dir / "STEPS_001.R3D";
  w::write_file(g_steps, w::native_file(steps));

  g_braw = dir / "clip.braw";
  std::ofstream(g_braw) << R"({"width":6144,"height":3456,"frameRate":24,"frameCount":48,"cameraType":"URSA",
    "frameMetadata":[["frame_index",{"str":"{frame}"}],["iso",{"u32":800}]]})";
  auto braw = media_metadata::braw::clip::BrawClip::open(g_braw, g_kits);
  if (braw) g_shared_braw.emplace(std::move(*braw));
  std::fprintf(stderr, "clips in %s; 2 GB clip: %ju bytes (sparse)\n", dir.c_str(),
               static_cast<std::uintmax_t>(fs::file_size(g_big)));
  bench_support::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const char* clip : {"Fixture", "2GB"}) {
    std::printf("R3D %s: native reader in process / exiftool -j process = %.3f\n", clip,
                reporter.ratio(std::string("BM_Native") + clip, std::string("BM_Exiftool") + clip));
    std::printf("R3D %s: tavrin invoke get_media_metadata process / exiftool -j process = %.3f\n", clip,
                reporter.ratio(std::string("BM_TavrinInvoke") + clip, std::string("BM_Exiftool") + clip));
  }
  g_shared_braw.reset();
  g_kits = {};
  fs::remove_all(dir);
  return 0;
}
