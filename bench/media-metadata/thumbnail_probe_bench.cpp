// The thumbnail a user asks for, `tavrin invoke thumbnail_probe` (the frame near 1 s, its cache emptied
// before each call), against the ffmpeg program taking the same frame: `ffmpeg -ss 1 -i CLIP -frames:v 1
// -vf scale=384:-2 OUT.webp`. 1080p H.264 and HEVC clips with a key frame every 2 s, each process held to
// one core and to four (`taskset`). The figures printed after the run are ours over ffmpeg's.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_support/report.hpp"
#include "test_support/support.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_dir;

struct Clip {
  const char* name;
  const char* encode;
};
constexpr Clip kClips[] = {
    {"h264", "-c:v libx264 -preset fast -pix_fmt yuv420p -x264-params keyint=50:min-keyint=50:scenecut=0"},
    {"hevc", "-c:v libx265 -preset fast -pix_fmt yuv420p -tag:v hvc1 "
             "-x265-params log-level=error:keyint=50:min-keyint=50:scenecut=0"},
};
struct Cores {
  const char* count;  // in the benchmark's name
  const char* set;    // for taskset
};
constexpr Cores kCores[] = {{"1", "0"}, {"4", "0-3"}};

fs::path clip_path(const Clip& c) { return g_dir / (std::string(c.name) + ".mp4"); }

bool make_clips() {
  g_dir = test_support::new_temp_dir("thumbnail-probe-bench");
  fs::create_directories(g_dir / "home" / "run");
  fs::create_directories(g_dir / "other-home" / "run");
  for (const auto& c : kClips) {
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -t 6 " +
                      std::string(c.encode) + " " + test_support::quote_path(clip_path(c));
    if (std::system(cmd.c_str()) != 0) return false;
  }
  return true;
}

void run_timed(benchmark::State& state, const std::string& before, const std::string& timed) {
  for (auto _ : state) {
    state.PauseTiming();
    bench_support::run_or_abort(before);
    state.ResumeTiming();
    bench_support::run_or_abort(timed);
  }
}

void thumbnail_probe(benchmark::State& state, const std::string& program, const fs::path& home, const Clip& clip,
                     const Cores& cores) {
  const std::string args = R"({"filePath":")" + clip_path(clip).string() + R"("})";
  // A fresh cache: the picture is made by every call (the library row stays, as after a first look).
  run_timed(state, "rm -rf " + test_support::quote_path(home / ".cache"),
            test_support::isolated_env(home) + " taskset -c " + cores.set + " " + test_support::shell_quote(program) +
                " invoke thumbnail_probe " +
                test_support::shell_quote(args) + " >/dev/null 2>&1");
}

void BM_TavrinThumbnailProbe(benchmark::State& state, const Clip& clip, const Cores& cores) {
  thumbnail_probe(state, TAVRIN_BIN, g_dir / "home", clip, cores);
}

// TAVRIN_BENCH_BIN names another build of the program (an earlier one), measured in the same run.
void BM_OtherBuildThumbnailProbe(benchmark::State& state, const Clip& clip, const Cores& cores) {
  thumbnail_probe(state, std::getenv("TAVRIN_BENCH_BIN"), g_dir / "other-home", clip, cores);
}

void BM_FfmpegFrame(benchmark::State& state, const Clip& clip, const Cores& cores) {
  const fs::path out = g_dir / (std::string(clip.name) + "-ffmpeg.webp");
  run_timed(state, "rm -f " + test_support::quote_path(out),
            std::string("taskset -c ") + cores.set + " ffmpeg -nostdin -v error -y -ss 1 -i " +
                test_support::quote_path(clip_path(clip)) + " -frames:v 1 -vf scale=384:-2 " +
                test_support::quote_path(out));
}

std::string label(const char* what, const Clip& c, const Cores& cores) {
  return std::string(what) + "/" + c.name + "/cpus:" + cores.count;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!make_clips()) {
    std::fprintf(stderr, "thumbnail_probe_bench: ffmpeg could not make the clips\n");
    return 1;
  }
  const char* bench_bin = std::getenv("TAVRIN_BENCH_BIN");
  const bool other = bench_bin && *bench_bin;
  // Ours and the peer's side by side, clip by clip and core count by core count.
  for (const auto& cores : kCores)
    for (const auto& c : kClips) {
      benchmark::RegisterBenchmark(label("BM_TavrinThumbnailProbe", c, cores).c_str(),
                                   [&c, &cores](benchmark::State& s) { BM_TavrinThumbnailProbe(s, c, cores); })
          ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(3);
      if (other)
        benchmark::RegisterBenchmark(label("BM_OtherBuildThumbnailProbe", c, cores).c_str(),
                                     [&c, &cores](benchmark::State& s) { BM_OtherBuildThumbnailProbe(s, c, cores); })
            ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(3);
      benchmark::RegisterBenchmark(label("BM_FfmpegFrame", c, cores).c_str(),
                                   [&c, &cores](benchmark::State& s) { BM_FfmpegFrame(s, c, cores); })
          ->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10)->Repetitions(3);
    }
  bench_support::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("\nthumbnail_probe: ours / ffmpeg program, the same frame near 1 s (lower is better)\n");
  for (const auto& cores : kCores)
    for (const auto& c : kClips) {
      std::printf("  %-5s %s cpu(s)  %.2f", c.name, cores.count,
                  reporter.ratio(label("BM_TavrinThumbnailProbe", c, cores), label("BM_FfmpegFrame", c, cores)));
      if (other)
        std::printf("   (the other build: %.2f)",
                    reporter.ratio(label("BM_OtherBuildThumbnailProbe", c, cores), label("BM_FfmpegFrame", c, cores)));
      std::printf("\n");
    }
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  benchmark::Shutdown();
  return 0;
}
