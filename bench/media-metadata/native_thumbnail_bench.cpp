// First-frame thumbnails of 100 ffmpeg-made clips: the native thumbnailer in process against
// `ffmpegthumbnailer -s 384 -t 00:00:01` and `ffmpeg -ss 1 -i X -frames:v 1 -vf scale=384:-2 -c:v libwebp -quality 80`, one process per clip; and
// 100 clips of a shape whose decoder hangs, which cost about one bound.
//
// The clips (H.264, HEVC and ProRes, 1920 × 1080, 2 s) are made in a temporary folder and removed afterwards.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "media_metadata/native_thumbnail/native_thumbnail.hpp"
#include "test_support/support.hpp"

namespace fs = std::filesystem;
namespace nt = media_metadata::native_thumbnail;

namespace {
constexpr int kClips = 100;
fs::path g_dir;
std::vector<fs::path> g_clips;
// The benchmark's own kits, whose gate the hanging shapes fill.
const media_metadata::Kits g_kits{media_metadata::SdkPaths{}};

bool make_clips() {
  g_dir = test_support::new_temp_dir("thumb-bench");
  const char* codecs[] = {"-c:v libx264 -pix_fmt yuv420p", "-c:v libx265 -x265-params log-level=error -tag:v hvc1",
                          "-c:v prores_ks -profile:v 2 -vendor apl0"};
  const char* ext[] = {"mp4", "mp4", "mov"};
  std::vector<fs::path> seeds;
  for (int k = 0; k < 3; ++k) {
    fs::path p = g_dir / ("seed" + std::to_string(k) + "." + ext[k]);
    std::string cmd = std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 2 ") +
                      codecs[k] + " '" + p.string() + "'";
    if (std::system(cmd.c_str()) != 0) return false;
    seeds.push_back(p);
  }
  // Copies under their own names: the same three encodings, a hundred files.
  for (int i = 0; i < kClips; ++i) {
    const fs::path& seed = seeds[static_cast<std::size_t>(i % 3)];
    fs::path p = g_dir / ("clip" + std::to_string(i) + seed.extension().string());
    fs::copy_file(seed, p);
    g_clips.push_back(p);
  }
  return true;
}

void BM_NativeThumbnail(benchmark::State& state) {
  for (auto _ : state) {
    int made = 0;
    for (const auto& c : g_clips)
      if (nt::extract_with_format(c, std::nullopt, std::nullopt, g_kits)) ++made;
    if (made != kClips) state.SkipWithError("a clip gave no thumbnail");
  }
  state.counters["clips"] = kClips;
}

void run_each(benchmark::State& state, const std::string& before, const std::string& after) {
  for (auto _ : state) {
    for (const auto& c : g_clips) {
      fs::path out = g_dir / "out.img";
      std::string cmd = before + " '" + c.string() + "' " + after + " '" + out.string() + "' >/dev/null 2>&1";
      if (std::system(cmd.c_str()) != 0) return state.SkipWithError(("failed: " + cmd).c_str());
    }
  }
  state.counters["clips"] = kClips;
}

void BM_Ffmpegthumbnailer(benchmark::State& state) {
  run_each(state, "ffmpegthumbnailer -s 384 -t 00:00:01 -i", "-o");
}

void BM_FfmpegCli(benchmark::State& state) {
  run_each(state, "ffmpeg -nostdin -v error -y -ss 1 -i",
           "-frames:v 1 -vf scale=384:-2 -c:v libwebp -quality 80 -f webp");
}

// A shape whose decoder never answers: the first clip waits one bound, the other 99 are skipped.
void BM_HangingShape(benchmark::State& state) {
  auto release = std::make_shared<std::atomic<bool>>(false);
  nt::testing::set_full_extraction([release](const fs::path&) -> std::optional<nt::Bytes> {
    while (!release->load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return std::nullopt;
  });
  int round = 0;
  for (auto _ : state) {
    std::string codec = "hang-" + std::to_string(round++);  // a new shape each round
    for (const auto& c : g_clips) benchmark::DoNotOptimize(nt::extract_with_format(c, codec, std::nullopt, g_kits));
  }
  release->store(true);
  nt::testing::set_full_extraction({});
  state.counters["bound_s"] = 5;
}
}  // namespace

BENCHMARK(BM_NativeThumbnail)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Ffmpegthumbnailer)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_FfmpegCli)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HangingShape)->Unit(benchmark::kMillisecond)->Iterations(2);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!make_clips()) {
    std::fprintf(stderr, "cannot make the clips with ffmpeg\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
