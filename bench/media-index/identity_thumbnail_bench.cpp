// The media index's per-file costs a user meets on a first scan: the identity hash, whose cost must
// not grow with the file (two 64 KiB reads), beside `b3sum` of the whole file; and one thumbnail per
// clip through the chain (the readers, then FFmpeg) beside `ffmpegthumbnailer -s 384` and
// `ffmpeg -frames:v 1` writing a 384-pixel JPEG; and the picture as a user's terminal asks for it, one
// `tavrin invoke thumbnail_probe` process into a library that has not seen the clip (its data folder made
// beforehand, untimed), beside `ffmpeg -i CLIP -frames:v 1 -vf scale=384:-2` writing a JPEG of the same
// first frame, the two in turn. Run it under `taskset -c 0` and `taskset -c 0-3` for one and four cores.
//
// The files are made in a temporary folder: sparse files by truncate, clips by ffmpeg. Tools that are
// not installed are skipped.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "media_index/hash.hpp"
#include "media_index/thumbnail_chain.hpp"
#include "media_index/thumbnail_ffmpeg.hpp"
#include "test_support/support.hpp"

#ifndef TAVRIN_BIN
#error "TAVRIN_BIN names the program the process benchmarks run"
#endif

namespace fs = std::filesystem;

namespace {

fs::path g_dir;
std::map<std::string, fs::path> g_files;

bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0; }

using test_support::shell_quote;

void make_sparse(const std::string& name, std::uint64_t size) {
  fs::path p = g_dir / name;
  std::ofstream(p) << "";
  fs::resize_file(p, size);
  // Some bytes at both ends, so that the samples are not only zeros.
  std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
  f.write("identity", 8);
  f.seekp(static_cast<std::streamoff>(size - 8));
  f.write("trailing", 8);
  g_files[name] = p;
}

void make_clip(const std::string& name, const std::string& args) {
  fs::path p = g_dir / name;
  std::string cmd = "ffmpeg -nostdin -v error -y " + args + " " + shell_quote(p);
  if (std::system(cmd.c_str()) == 0) g_files[name] = p;
}

void run(benchmark::State& state, const std::string& cmd) {
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError(("failed: " + cmd).c_str());
}

void BM_IdentityHash(benchmark::State& state, const std::string& name) {
  for (auto _ : state) {
    auto h = media_index::hash::sampled_file_hash(g_files.at(name));
    if (!h) return state.SkipWithError(h.error().display().c_str());
    benchmark::DoNotOptimize(h->data());
  }
}

void BM_B3sumWholeFile(benchmark::State& state, const std::string& name) {
  if (!have("b3sum")) return state.SkipWithError("b3sum is not installed");
  run(state, "b3sum --no-names " + shell_quote(g_files.at(name)) + " >/dev/null");
}

void BM_ChainThumbnail(benchmark::State& state, const std::string& name) {
  if (!g_files.contains(name)) return state.SkipWithError("the clip could not be made");
  media_index::thumbnail_ffmpeg::inject_ffmpeg_path("/usr/bin/ffmpeg");
  for (auto _ : state) {
    auto pic = media_index::thumbnail_chain::thumbnail_only(g_files.at(name)).picture;
    if (!pic) return state.SkipWithError("no picture");
    benchmark::DoNotOptimize(pic->data());
  }
}

void BM_Ffmpegthumbnailer(benchmark::State& state, const std::string& name) {
  if (!g_files.contains(name)) return state.SkipWithError("the clip could not be made");
  if (!have("ffmpegthumbnailer")) return state.SkipWithError("ffmpegthumbnailer is not installed");
  run(state, "ffmpegthumbnailer -s 384 -i " + shell_quote(g_files.at(name)) + " -o " + shell_quote(g_dir / "t.jpg") + " >/dev/null 2>&1");
}

void BM_FfmpegOneFrame(benchmark::State& state, const std::string& name) {
  if (!g_files.contains(name)) return state.SkipWithError("the clip could not be made");
  run(state, "ffmpeg -nostdin -v error -y -i " + shell_quote(g_files.at(name)) +
                 " -frames:v 1 -vf \"scale=w='min(384,iw)':h='min(384,ih)':force_original_aspect_ratio=decrease\" -q:v 3 " +
                 shell_quote(g_dir / "f.jpg"));
}

// Seconds a shell command takes; -1 when it fails.
double seconds_of(const std::string& cmd) {
  const auto t0 = std::chrono::steady_clock::now();
  if (std::system(cmd.c_str()) != 0) return -1;
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// One `tavrin invoke thumbnail_probe` of the clip per iteration, each into a copy of a data folder that
// has made its database but never seen the clip (the copy made untimed), paired with the ffmpeg program
// taking the same first frame the picture is made from, `ffmpeg -i CLIP -frames:v 1 -vf scale=384:-2
// OUT.jpg`; the two run in turn, the order alternating, so that a change in the machine's load falls on
// both. The benchmark's time is the probe's; the counters give ffmpeg's and the median of the paired ratios.
// A picture made in this process is the frame near one second: beside it, `ffmpeg -ss 1 -i CLIP …` takes
// that frame (`ours_over_ffmpeg_at_1s`; the program's kinds are pictured from the first frame).
void BM_ProbeBesideFfmpeg(benchmark::State& state, const std::string& name) {
  if (!g_files.contains(name)) return state.SkipWithError("the clip could not be made");
  const fs::path made = g_dir / "probe-made";
  const fs::path home = g_dir / "probe-home";
  const fs::path answer = g_dir / "probe.out";
  std::error_code ec;
  fs::remove_all(made, ec);
  if (std::system((test_support::isolated_env(made) + test_support::shell_quote(TAVRIN_BIN) +
                   " invoke assets_list >/dev/null 2>&1").c_str()) != 0)
    return state.SkipWithError("tavrin could not make its data folder");
  const std::string probe = test_support::isolated_env(home) + test_support::shell_quote(TAVRIN_BIN) +
                            " invoke thumbnail_probe " +
                            test_support::shell_quote(R"({"filePath":")" + g_files.at(name).string() + R"("})") +
                            " >" + shell_quote(answer) + " 2>/dev/null";
  const std::string ffmpeg = "ffmpeg -nostdin -v error -y -i " + shell_quote(g_files.at(name)) +
                             " -frames:v 1 -vf scale=384:-2 " + shell_quote(g_dir / "s.jpg");
  const std::string at_1s = "ffmpeg -nostdin -v error -y -ss 1 -i " + shell_quote(g_files.at(name)) +
                            " -frames:v 1 -vf scale=384:-2 " + shell_quote(g_dir / "s1.jpg");
  std::vector<double> ratios, ratios_at_1s;
  double peer_total = 0;
  bool ffmpeg_first = false;
  for (auto _ : state) {
    fs::remove_all(home, ec);
    fs::copy(made, home, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return state.SkipWithError("the data folder could not be copied");
    double peer = ffmpeg_first ? seconds_of(ffmpeg) : 0;
    double peer_at_1s = ffmpeg_first ? seconds_of(at_1s) : 0;
    const double ours = seconds_of(probe);
    if (!ffmpeg_first) {
      peer = seconds_of(ffmpeg);
      peer_at_1s = seconds_of(at_1s);
    }
    if (peer_at_1s > 0) ratios_at_1s.push_back(ours / peer_at_1s);
    ffmpeg_first = !ffmpeg_first;
    if (ours < 0) return state.SkipWithError("tavrin invoke thumbnail_probe failed");
    if (peer < 0) return state.SkipWithError("ffmpeg failed");
    if (test_support::read_file(answer).find("\"path\"") == std::string::npos) return state.SkipWithError("no picture");
    state.SetIterationTime(ours);
    ratios.push_back(ours / peer);
    peer_total += peer;
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(ratios_at_1s.begin(), ratios_at_1s.end());
  if (!ratios_at_1s.empty()) state.counters["ours_over_ffmpeg_at_1s"] = ratios_at_1s[ratios_at_1s.size() / 2];
  state.counters["ffmpeg_ms"] = 1000.0 * peer_total / static_cast<double>(state.iterations());
  state.counters["ours_over_ffmpeg"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  g_dir = test_support::new_temp_dir("media-index-bench");
  make_sparse("1MB", 1ull << 20);
  make_sparse("1GB", 1ull << 30);
  make_sparse("8GB", 8ull << 30);
  make_clip("h264_1080p.mp4", "-f lavfi -i testsrc=size=1920x1080:rate=25 -t 4 -c:v libx264 -pix_fmt yuv420p");
  make_clip("prores_1080p.mov", "-f lavfi -i testsrc=size=1920x1080:rate=25 -t 1 -c:v prores_ks -profile:v 3");
  make_clip("mpeg4_720p.avi", "-f lavfi -i testsrc=size=1280x720:rate=25 -t 4 -c:v mpeg4");
  make_clip("h264_1080p.mkv", "-f lavfi -i testsrc=size=1920x1080:rate=25 -t 4 -c:v libx264 -pix_fmt yuv420p");
  make_clip("dnxhr_hq_2160p.mxf",
            "-f lavfi -i testsrc=size=3840x2160:rate=25 -t 2 -c:v dnxhd -profile:v dnxhr_hq -pix_fmt yuv422p");
  make_clip("mpeg2_422_lgop_1080i.mxf", "-f lavfi -i testsrc=size=1920x1080:rate=25 -t 4 -c:v mpeg2video "
                                        "-pix_fmt yuv422p -b:v 50M -g 12 -bf 2 -flags +ilme+ildct -f mxf");

  for (const char* n : {"1MB", "1GB", "8GB"}) {
    benchmark::RegisterBenchmark((std::string("IdentityHash/") + n).c_str(), BM_IdentityHash, std::string(n))
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark((std::string("B3sumWholeFile/") + n).c_str(), BM_B3sumWholeFile, std::string(n))
        ->Unit(benchmark::kMillisecond)
        ->Iterations(n[0] == '1' && n[1] == 'M' ? 20 : 2);
  }
  const char* clips[] = {"h264_1080p.mp4", "prores_1080p.mov",   "mpeg4_720p.avi",
                         "h264_1080p.mkv", "dnxhr_hq_2160p.mxf", "mpeg2_422_lgop_1080i.mxf"};
  for (const char* n : clips) {
    benchmark::RegisterBenchmark((std::string("ChainThumbnail/") + n).c_str(), BM_ChainThumbnail, std::string(n))
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::RegisterBenchmark((std::string("Ffmpegthumbnailer384/") + n).c_str(), BM_Ffmpegthumbnailer,
                                 std::string(n))
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::RegisterBenchmark((std::string("FfmpegOneFrame/") + n).c_str(), BM_FfmpegOneFrame, std::string(n))
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
  }
  // The process and ffmpeg's own command in turns, clip by clip, so that both meet the same machine.
  for (const char* n : clips) {
    benchmark::RegisterBenchmark((std::string("ProbeBesideFfmpeg/") + n).c_str(), BM_ProbeBesideFfmpeg,
                                 std::string(n))
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(11);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
