// The MP4 reader on a 2 GB MOV against mediainfo, `exiftool -j` and ffprobe (wall time and bytes read), and
// (BM_Mp4ReaderMetadata is a call inside this program, the tools are whole processes: compare them with
// BM_TavrinInvokeMetadata, the `tavrin invoke get_media_metadata` process on the same clip), and
// the frame rate of the timed-metadata sessions (MXF, Nikon N-RAW, Sony RTMD) over 10,000 frames against
// `exiftool -ee -j`, which reads the same per-frame records.
//
// The clips are made in a temporary folder and removed afterwards; MP4_BENCH_FILE names an existing MOV
// to use instead of the 2 GB one. Bytes read by the tools are the `rchar` count of /proc/self/io after the
// child is reaped (it includes what they read besides the clip).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "media_metadata/io.hpp"
#include "media_metadata/mp4/mp4.hpp"
#include "media_metadata/session.hpp"
#include "media_test/box_writer.hpp"
#include "media_test/klv_builder.hpp"
#include "bench_support/io.hpp"
#include "test_support/support.hpp"

namespace fs = std::filesystem;
using namespace mm_test;

namespace {

constexpr std::uint32_t kFrames = 10000;
fs::path g_mov, g_mxf, g_nraw, g_rtmd;
double g_size = 0;

using bench_support::rchar;

void report_bytes(benchmark::State& state, std::uint64_t bytes) {
  state.counters["bytes_read"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
  state.counters["file_share_pct"] =
      benchmark::Counter(100.0 * static_cast<double>(bytes) / g_size, benchmark::Counter::kAvgIterations);
}

void BM_Mp4ReaderMetadata(benchmark::State& state) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto file = media_metadata::io::FileReader::open(g_mov);
    if (!file) return state.SkipWithError("cannot open the clip");
    auto m = media_metadata::mp4::mp4_read_metadata(*file, false);
    if (!m) return state.SkipWithError(m.error().display().c_str());
    benchmark::DoNotOptimize(m->video.frame_count);
    bytes += file->bytes_fetched();
  }
  report_bytes(state, bytes);
}

void run_tool(benchmark::State& state, const std::string& cmd, bool bytes_of_mov) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::uint64_t before = rchar();
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError(("failed: " + cmd).c_str());
    bytes += rchar() - before;
  }
  if (bytes_of_mov) report_bytes(state, bytes);
}

// The same reading as the user's process: start, open, read, answer.
void BM_TavrinInvokeMetadata(benchmark::State& s) {
  static test_support::TempDir home{"mp4-bench-home"};
  run_tool(s, test_support::isolated_env(home.path()) + test_support::shell_quote(TAVRIN_BIN) + " invoke get_media_metadata " +
                  test_support::shell_quote(R"({"p":")" + g_mov.string() + R"("})") + " >/dev/null 2>&1", true);
}
void BM_Mediainfo(benchmark::State& s) { run_tool(s, "mediainfo --Output=JSON '" + g_mov.string() + "' >/dev/null", true); }
void BM_ExiftoolJson(benchmark::State& s) { run_tool(s, "exiftool -j '" + g_mov.string() + "' >/dev/null", true); }
void BM_Ffprobe(benchmark::State& s) {
  run_tool(s, "ffprobe -v error -show_streams -show_format -of json '" + g_mov.string() + "' >/dev/null", true);
}

// Frames per second of a session stepping through 10,000 frames. The MXF reader locates frames only inside
// the first body partition (ffmpeg starts a new one every 10 s), so its session cycles through the first 250.
void run_session(benchmark::State& state, const fs::path& path, const char* source, std::uint32_t cycle = kFrames) {
  std::uint64_t frames = 0;
  for (auto _ : state) {
    auto s = media_metadata::session::open_timed_meta_session(path);
    if (s->sampling().source != source) return state.SkipWithError("unexpected session");
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      auto f = s->frame(i % cycle);
      if (!f) return state.SkipWithError(f.error().display().c_str());
      benchmark::DoNotOptimize(f->timecode);
    }
    frames += kFrames;
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
void BM_MxfSession(benchmark::State& s) { run_session(s, g_mxf, "mxf", 250); }
void BM_NikonRawSession(benchmark::State& s) { run_session(s, g_nraw, "nikonRaw"); }
void BM_SonyRtmdSession(benchmark::State& s) { run_session(s, g_rtmd, "mp4"); }

void exiftool_frames(benchmark::State& state, const fs::path& path) {
  std::uint64_t frames = 0;
  for (auto _ : state) {
    std::string cmd = "exiftool -ee -j '" + path.string() + "' >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("exiftool failed");
    frames += kFrames;
  }
  state.counters["frames_per_s"] = benchmark::Counter(static_cast<double>(frames), benchmark::Counter::kIsRate);
}
void BM_ExiftoolEeMxf(benchmark::State& s) { exiftool_frames(s, g_mxf); }
void BM_ExiftoolEeRtmd(benchmark::State& s) { exiftool_frames(s, g_rtmd); }

BENCHMARK(BM_Mp4ReaderMetadata)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);
BENCHMARK(BM_TavrinInvokeMetadata)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Mediainfo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ExiftoolJson)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Ffprobe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_MxfSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_NikonRawSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SonyRtmdSession)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ExiftoolEeMxf)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ExiftoolEeRtmd)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

void write(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// 10 s of ProRes 422 HQ with sound, repeated by stream copy until it passes 2 GB.
bool make_mov(const fs::path& dir) {
  fs::path part = dir / "part.mov";
  if (!sh("ffmpeg -nostdin -v error -threads 2 -y -f lavfi -i testsrc=size=1920x1080:rate=25 -f lavfi -i sine=sample_rate=48000 "
          "-t 10 -c:v prores_ks -profile:v 3 -c:a pcm_s24le -ac 2 -timecode 10:00:00:00 '" + part.string() + "'"))
    return false;
  int loops = static_cast<int>((2ull << 30) / fs::file_size(part));
  bool ok = sh("ffmpeg -nostdin -v error -y -stream_loop " + std::to_string(loops) + " -i '" + part.string() +
               "' -map 0 -c copy '" + g_mov.string() + "'");
  fs::remove(part);
  return ok;
}

bool make_session_clips() {
  // 10,000 MXF frames of a tiny picture.
  if (!sh("ffmpeg -nostdin -v error -threads 2 -y -f lavfi -i testsrc=size=64x48:rate=25 -frames:v " + std::to_string(kFrames) +
          " -c:v mpeg2video -timecode 01:00:00:00 '" + g_mxf.string() + "'"))
    return false;
  TrackSpec nraw;
  nraw.entry = "NRAW";
  nraw.samples_per_chunk = 10;
  Bytes rec = cat({be(17, 4), ascii("NRMT"), be(0x01108832, 4), Bytes{0}, be(800, 4)});
  Bytes atoms = box("NRFH", rec);
  nraw.samples.assign(kFrames, cat({be(atoms.size() + 8, 4), ascii("NRAW"), atoms, Bytes(200, 0)}));
  write(g_nraw, build_movie(MovieSpec{.major = "niko", .compatible = {"niko"}, .tracks = {nraw}}));

  TrackSpec video;
  video.samples.assign(kFrames, Bytes(64, 0));
  TrackSpec rtmd;
  rtmd.handler = "meta";
  rtmd.entry = "rtmd";
  rtmd.entry_body = meta_entry_body();
  rtmd.id = 2;
  Bytes sets = cat({klv(acquisition_key(0x01), LocalSetWriter{}.item(0x8000, be(0xC000, 2)).body),
                    klv(acquisition_key(0x02), LocalSetWriter{}.item(0x810E, be(5600, 2)).body)});
  for (std::uint32_t f = 0; f < kFrames; ++f)
    rtmd.samples.push_back(rtmd_sample(static_cast<std::uint8_t>(f / 90000), static_cast<std::uint8_t>(f / 1500 % 60),
                                       static_cast<std::uint8_t>(f / 25 % 60), static_cast<std::uint16_t>(f % 25), 25,
                                       sets));
  write(g_rtmd, build_movie(MovieSpec{.major = "XAVC", .compatible = {"XAVC"}, .tracks = {video, rtmd}}));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::string tmpl = (fs::temp_directory_path() / "mp4-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return 1;
  fs::path dir = tmpl;
  g_mxf = dir / "frames.mxf";
  g_nraw = dir / "frames.nev";
  g_rtmd = dir / "frames.mp4";
  bool ok = true;
  if (const char* given = std::getenv("MP4_BENCH_FILE")) {
    g_mov = given;
  } else {
    g_mov = dir / "clip.mov";
    std::fprintf(stderr, "making a 2 GB MOV in %s ...\n", dir.c_str());
    ok = make_mov(dir);
  }
  ok = ok && make_session_clips();
  if (ok) {
    g_size = static_cast<double>(fs::file_size(g_mov));
    std::fprintf(stderr, "clip: %s, %.0f bytes\n", g_mov.c_str(), g_size);
    benchmark::RunSpecifiedBenchmarks();
  }
  benchmark::Shutdown();
  fs::remove_all(dir);
  return ok ? 0 : 1;
}
