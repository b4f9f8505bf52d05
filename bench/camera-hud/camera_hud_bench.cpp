// The colour-space match over 300 media-pool clips in the in-memory Resolve (through the real Bridge
// plugin) against `ffprobe -show_streams` reading the same files, and the HUD data of a 15,000-frame
// Sony clip with per-frame metadata against `exiftool -ee -j` on it, in one run.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fake_bridge/fake_bridge.hpp"
#include "media_test/box_writer.hpp"
#include "media_test/klv_builder.hpp"
#include "tavrin/camera_hud/build.hpp"
#include "tavrin/camera_hud/commands.hpp"
#include "test_support/app_harness.hpp"

namespace fs = std::filesystem;
using namespace mm_test;

namespace {

// Times two product paths against command-line tools doing comparable work on the same files. main
// creates the bridge and the app harness, publishes them through the globals here, and has
// make_clips write the inputs before any benchmark runs. The benchmark functions receive only a
// State, so they depend on that order and on main's objects staying alive. Both sides of a pair
// report the same rate counter, which makes their figures directly comparable.
constexpr int kClips = 300;
constexpr std::uint32_t kFrames = 15000;
fs::path g_dir, g_rtmd;
fake_bridge::FakeBridge* g_bridge = nullptr;
test_support::AppHarness* g_app = nullptr;

void BM_RcmColorSpaceMatch(benchmark::State& state) {
  for (auto _ : state) {
    auto a = g_app->call("rcm_color_space_match");
    if (!a.ok) return state.SkipWithError(a.json.c_str());
    benchmark::DoNotOptimize(a.json);
  }
  // kIsRate divides by the elapsed time, which is wall time because of UseRealTime: 3 iterations
  // count as 900 clips.
  state.counters["clips_per_s"] = benchmark::Counter(static_cast<double>(kClips) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_FfprobeShowStreams(benchmark::State& state) {
  // The 300 probes are joined into one shell line, built outside the timed loop, so an iteration
  // covers the same clips as one command call. Process start-up is part of the measured time.
  std::string cmd;
  for (int i = 0; i < kClips; ++i)
    cmd += "ffprobe -v error -show_streams '" + (g_dir / ("c" + std::to_string(i) + ".mp4")).string() + "' >/dev/null;";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("ffprobe failed");
  state.counters["clips_per_s"] = benchmark::Counter(static_cast<double>(kClips) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_HudDataBuild(benchmark::State& state) {
  for (auto _ : state) {
    // Frame indexes count from 0, so the last one passed is 14,999.
    auto d = tavrin_app_lib::resolve::camera_hud::data::build_camera_hud_data(g_rtmd.string(), 0, kFrames - 1, {});
    if (!d || !d->supported) return state.SkipWithError("no HUD data");
    benchmark::DoNotOptimize(d->fields.size());
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(kFrames) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_ExiftoolEe(benchmark::State& state) {
  std::string cmd = "exiftool -ee -j '" + g_rtmd.string() + "' >/dev/null 2>&1";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("exiftool failed");
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(kFrames) * state.iterations(), benchmark::Counter::kIsRate);
}

// Wall time is needed because the external tools work in child processes, whose CPU time is not
// charged to this one.
BENCHMARK(BM_RcmColorSpaceMatch)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_FfprobeShowStreams)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HudDataBuild)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExiftoolEe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Needs g_dir to exist and g_bridge to be set. Returns false only when ffmpeg fails.
bool make_clips() {
  fs::path first = g_dir / "c0.mp4";
  std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=64x36:rate=25 -frames:v 2 -c:v libx264 "
                     "-pix_fmt yuv420p10le -color_trc arib-std-b67 -color_primaries bt2020 '" + first.string() + "'";
  if (std::system(make.c_str()) != 0) return false;
  // copy_file throws if the target exists, so g_dir has to start without these names; c0 is the
  // source and is skipped.
  for (int i = 1; i < kClips; ++i) fs::copy_file(first, g_dir / ("c" + std::to_string(i) + ".mp4"));
  for (int i = 0; i < kClips; ++i) {
    std::string path = (g_dir / ("c" + std::to_string(i) + ".mp4")).string();
    g_bridge->control({{"cmd", "addClip"}, {"name", "c" + std::to_string(i)},
                       {"props", {{"Clip Name", "c" + std::to_string(i)}, {"File Path", path}, {"Video Codec", "H.264"}}}});
  }
  g_bridge->setting("colorScienceMode", "davinciYRGBColorManagedv2");
  // 15,000 frames of Sony real-time metadata whose white balance changes every second.
  TrackSpec video;
  // One 64-byte dummy video sample per metadata sample keeps the two tracks equally long.
  video.samples.assign(kFrames, Bytes(64, 0));
  TrackSpec rtmd;
  rtmd.handler = "meta";
  rtmd.entry = "rtmd";
  rtmd.entry_body = meta_entry_body();
  rtmd.id = 2;
  for (std::uint32_t f = 0; f < kFrames; ++f) {
    // The value climbs by 100 a second and wraps after ten: frame 30 gives 5100, frame 249 gives
    // 5900, frame 250 gives 5000 again.
    Bytes sets = cat({klv(acquisition_key(0x01), LocalSetWriter{}.item(0x8000, be(0xC000, 2)).body),
                      klv(acquisition_key(0x02), LocalSetWriter{}.item(0x810E, be(5000 + f / 25 % 10 * 100, 2)).body)});
    // Splits the frame number into hours, minutes, seconds and frames at 25 fps: 14,999 becomes 0,
    // 9, 59 and 24.
    rtmd.samples.push_back(rtmd_sample(static_cast<std::uint8_t>(f / 90000), static_cast<std::uint8_t>(f / 1500 % 60),
                                       static_cast<std::uint8_t>(f / 25 % 60), static_cast<std::uint16_t>(f % 25), 25, sets));
  }
  g_rtmd = g_dir / "frames.mp4";
  Bytes movie = build_movie(MovieSpec{.major = "XAVC", .compatible = {"XAVC"}, .tracks = {video, rtmd}});
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before a benchmark reads it.
  std::ofstream(g_rtmd, std::ios::binary).write(reinterpret_cast<const char*>(movie.data()), static_cast<std::streamsize>(movie.size()));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fake_bridge::FakeBridge bridge;
  test_support::AppHarness app("hud-bench");
  tavrin_app_lib::resolve::camera_hud::register_camera_hud_commands(app.commands());
  g_bridge = &bridge;
  g_app = &app;
  g_dir = app.root() / "clips";
  fs::create_directories(g_dir);
  bool ok = make_clips();
  // A failed setup skips the benchmarks and gives exit code 1; an error inside a benchmark does
  // not change the exit code.
  if (ok) benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return ok ? 0 : 1;
}
