// The thumbnail a user asks for, `tavrin invoke thumbnail_probe` (the frame near 1 s, its cache emptied
// before each call), against the ffmpeg program taking the same frame: `ffmpeg -ss 1 -i CLIP -frames:v 1
// -vf scale=384:-2 OUT.webp`, the two run in turn, for each kind of clip a camera mix holds: 1080p H.264
// and HEVC with a key frame every 2 s, 4K ProRes 422 and DNxHR SQ (every frame a key frame) and a clip of
// one frame (whose picture is that frame; ffmpeg is asked for it without -ss). The processes run on the
// processors the benchmark is given: `taskset -c 0 bench_thumbnail_probe`, `taskset -c 0-3 ...`. The
// figures printed after the run are ours over ffmpeg's; TAVRIN_BENCH_BIN adds another build of the
// program (an earlier one) to each turn.
#include <benchmark/benchmark.h>

#include <sched.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include "bench_support/report.hpp"
#include "test_support/support.hpp"

namespace fs = std::filesystem;

namespace {

fs::path g_dir;

struct Clip {
  const char* name;
  const char* source;  // the lavfi source and its length
  const char* encode;
  const char* file;
  bool one_frame = false;
};
constexpr Clip kClips[] = {
    {"h264", "testsrc2=size=1920x1080:rate=25 -t 6",
     "-c:v libx264 -preset fast -pix_fmt yuv420p -x264-params keyint=50:min-keyint=50:scenecut=0", "h264.mp4"},
    {"hevc", "testsrc2=size=1920x1080:rate=25 -t 6",
     "-c:v libx265 -preset fast -pix_fmt yuv420p -tag:v hvc1 -x265-params log-level=error:keyint=50:min-keyint=50:scenecut=0",
     "hevc.mp4"},
    {"prores", "testsrc2=size=3840x2160:rate=25 -t 1.5", "-c:v prores_ks -profile:v 2 -pix_fmt yuv422p10le", "prores.mov"},
    {"dnxhr", "testsrc2=size=3840x2160:rate=25 -t 1.5", "-c:v dnxhd -profile:v dnxhr_sq -pix_fmt yuv422p", "dnxhr.mov"},
    {"frame1", "testsrc2=size=1920x1080:rate=25 -frames:v 1", "-c:v libx264 -preset fast -pix_fmt yuv420p", "frame1.mp4",
     true},
};

// How many processors this process (and each program it starts) may run on.
int usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

fs::path clip_path(const Clip& c) { return g_dir / c.file; }

bool make_clips() {
  g_dir = test_support::new_temp_dir("thumbnail-probe-bench");
  fs::create_directories(g_dir / "home" / "run");
  fs::create_directories(g_dir / "other-home" / "run");
  for (const auto& c : kClips) {
    std::string cmd = "ffmpeg -nostdin -v error -y -f lavfi -i " + std::string(c.source) + " " + c.encode + " " +
                      test_support::shell_quote(clip_path(c));
    if (std::system(cmd.c_str()) != 0) return false;
  }
  return true;
}

// Seconds a shell command line takes to its end; a failing one ends the benchmark.
double seconds_of(const std::string& command) {
  const auto t0 = std::chrono::steady_clock::now();
  bench_support::run_or_abort(command);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The program's call, the cache emptied first: the picture is made by every call (the library row stays,
// as after a first look).
struct Probe {
  std::string clean, run;
};
Probe thumbnail_probe(const std::string& program, const fs::path& home, const Clip& clip) {
  const std::string args = R"({"filePath":")" + clip_path(clip).string() + R"("})";
  return {"rm -rf " + test_support::shell_quote(home / ".cache"),
          test_support::isolated_env(home) + " " + test_support::shell_quote(program) + " invoke thumbnail_probe " +
              test_support::shell_quote(args) + " >/dev/null 2>&1"};
}

struct Totals {
  double ours = 0, other = 0, ffmpeg = 0;
};
std::map<std::string, Totals> g_totals;

// Ours, the other build (TAVRIN_BENCH_BIN, an earlier one) and the ffmpeg program in turn within each
// iteration, the order alternating, so that a change in the machine's load falls on all of them alike.
// The benchmark's time is ours; the counters give the others and the ratios.
void BM_ThumbnailBesideFfmpeg(benchmark::State& state, const Clip& clip, const std::string& name) {
  const char* other_bin = std::getenv("TAVRIN_BENCH_BIN");
  const bool other = other_bin && *other_bin;
  const Probe ours = thumbnail_probe(TAVRIN_BIN, g_dir / "home", clip);
  const Probe theirs = other ? thumbnail_probe(other_bin, g_dir / "other-home", clip) : Probe{};
  const fs::path out = g_dir / (std::string(clip.name) + "-ffmpeg.webp");
  const std::string ffmpeg = std::string("ffmpeg -nostdin -v error -y ") + (clip.one_frame ? "" : "-ss 1 ") + "-i " +
                             test_support::shell_quote(clip_path(clip)) + " -frames:v 1 -vf scale=384:-2 " +
                             test_support::shell_quote(out);
  Totals t;
  std::size_t turn = 0;
  for (auto _ : state) {
    double mine = 0, earlier = 0, peer = 0;
    for (int k = 0; k < 3; ++k) {
      switch ((turn + static_cast<std::size_t>(k)) % 3) {
        case 0:
          bench_support::run_or_abort(ours.clean);
          mine = seconds_of(ours.run);
          break;
        case 1:
          if (other) {
            bench_support::run_or_abort(theirs.clean);
            earlier = seconds_of(theirs.run);
          }
          break;
        default:
          bench_support::run_or_abort("rm -f " + test_support::shell_quote(out));
          peer = seconds_of(ffmpeg);
          break;
      }
    }
    ++turn;
    state.SetIterationTime(mine);
    t.ours += mine;
    t.other += earlier;
    t.ffmpeg += peer;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ffmpeg_ms"] = 1000.0 * t.ffmpeg / n;
  state.counters["ours_over_ffmpeg"] = t.ffmpeg > 0 ? t.ours / t.ffmpeg : 0.0;
  if (other) {
    state.counters["other_ms"] = 1000.0 * t.other / n;
    state.counters["other_over_ffmpeg"] = t.ffmpeg > 0 ? t.other / t.ffmpeg : 0.0;
  }
  g_totals[name] = t;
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
  const std::string cpus = std::to_string(usable_cpus());
  for (const auto& c : kClips) {
    const std::string name = std::string("BM_ThumbnailBesideFfmpeg/") + c.name + "/cpus:" + cpus;
    benchmark::RegisterBenchmark(name.c_str(), [&c, name](benchmark::State& s) {
      BM_ThumbnailBesideFfmpeg(s, c, name);
    })->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(20);
  }
  benchmark::RunSpecifiedBenchmarks();
  std::printf("\nthumbnail_probe: ours / ffmpeg program, the same frame near 1 s, run in turn on %s cpu(s) (lower is better)\n",
              cpus.c_str());
  for (const auto& c : kClips) {
    const Totals& t = g_totals[std::string("BM_ThumbnailBesideFfmpeg/") + c.name + "/cpus:" + cpus];
    std::printf("  %-7s %.2f", c.name, t.ffmpeg > 0 ? t.ours / t.ffmpeg : 0.0);
    if (other) std::printf("   (the other build: %.2f)", t.ffmpeg > 0 ? t.other / t.ffmpeg : 0.0);
    std::printf("\n");
  }
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  benchmark::Shutdown();
  return 0;
}
