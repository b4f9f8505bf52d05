// Thumbnail normalisation of a 4000×3000 JPEG against `cwebp -resize 384 0 -q 80` and `ffmpeg -vf scale=384:-1`,
// and the gamma and gamut extraction of a 2 GB MP4 whose Sony clip XML follows its media data against
// `exiftool -j`, with the bytes each one read (the `rchar` count of /proc/self/io; for the tools it includes
// what they read besides the file).
//
// The files are made in a temporary folder and removed afterwards.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "media_metadata/library.hpp"
#include "media_metadata/thumbnail_norm.hpp"
#include "media_test/box_writer.hpp"
#include "bench_support/io.hpp"
#include "test_support/support.hpp"

namespace fs = std::filesystem;
using namespace mm_test;

namespace {

fs::path g_dir, g_jpeg, g_mp4;
std::vector<std::uint8_t> g_jpeg_bytes;

using bench_support::rchar;
bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

void run_tool(benchmark::State& state, const std::string& cmd) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::uint64_t before = rchar();
    if (!sh(cmd)) return state.SkipWithError(("failed: " + cmd).c_str());
    bytes += rchar() - before;
  }
  state.counters["bytes_read"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}

void BM_NormalizeJpeg(benchmark::State& state) {
  std::size_t out = 0;
  for (auto _ : state) {
    auto webp = media_metadata::thumbnail_norm::normalize(g_jpeg_bytes);
    if (!webp) return state.SkipWithError("normalize failed");
    out = webp->size();
  }
  state.counters["webp_bytes"] = static_cast<double>(out);
}
void BM_Cwebp(benchmark::State& s) {
  run_tool(s, "cwebp -quiet -resize 384 0 -q 80 '" + g_jpeg.string() + "' -o '" + (g_dir / "c.webp").string() + "'");
}
void BM_FfmpegScale(benchmark::State& s) {
  run_tool(s, "ffmpeg -nostdin -v error -y -i '" + g_jpeg.string() + "' -vf scale=384:-1 -c:v libwebp -quality 80 '" +
                  (g_dir / "f.webp").string() + "'");
}

void BM_ExtractGammaGamut(benchmark::State& state) {
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    std::uint64_t before = rchar();
    auto r = media_metadata::extract_gamma_gamut(g_mp4);
    if (!r || r->gamma != "S-Log3") return state.SkipWithError("extraction failed");
    bytes += rchar() - before;
  }
  state.counters["bytes_read"] = benchmark::Counter(static_cast<double>(bytes), benchmark::Counter::kAvgIterations);
}
void BM_ExiftoolJson(benchmark::State& s) { run_tool(s, "exiftool -j '" + g_mp4.string() + "' >/dev/null"); }

BENCHMARK(BM_NormalizeJpeg)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Cwebp)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FfmpegScale)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExtractGammaGamut)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ExiftoolJson)->Unit(benchmark::kMillisecond)->Iterations(3);

// ftyp, a 2 GB mdat (sparse), then moov with the Sony clip XML under meta/hdlr "nrtm".
bool write_mp4(const fs::path& p) {
  const std::uint64_t kMdat = 2ull << 30;
  Bytes head = cat({ftyp("XAVC", {"XAVC", "mp42"}), be(1, 4), ascii("mdat"), be(kMdat + 16, 8)});
  std::string xml =
      R"(<?xml version="1.0" encoding="UTF-8"?><NonRealTimeMeta xmlns="urn:schemas-professionalDisc:nonRealTimeMeta:ver.2.00">)"
      R"(<AcquisitionRecord><Group name="CameraUnitMetadataSet"><Item name="CaptureGammaEquation" value="S-Log3"/>)"
      R"(<Item name="CaptureColorPrimaries" value="S-Gamut3.Cine"/></Group></AcquisitionRecord></NonRealTimeMeta>)";
  Bytes tail = box("moov", qt_meta("nrtm", box("xml ", ascii(xml))));
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(head.data()), static_cast<std::streamsize>(head.size()));
  out.seekp(static_cast<std::streamoff>(head.size() + kMdat));
  out.write(reinterpret_cast<const char*>(tail.data()), static_cast<std::streamsize>(tail.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  g_dir = test_support::new_temp_dir("tavrin-thumb-bench");
  g_jpeg = g_dir / "big.jpg";
  g_mp4 = g_dir / "sony.mp4";
  bool ok = sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=4000x3000 -frames:v 1 -q:v 3 '" + g_jpeg.string() +
               "'") &&
            write_mp4(g_mp4);
  if (ok) {
    std::ifstream in(g_jpeg, std::ios::binary);
    g_jpeg_bytes.assign(std::istreambuf_iterator<char>(in), {});
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return ok ? 0 : 1;
}
