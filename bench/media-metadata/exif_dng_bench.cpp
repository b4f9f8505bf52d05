// EXIF and DNG: read_plane of a 24 MP DNG of 256 x 256 lossless JPEG tiles on 1, 2 and all cores
// against `dcraw -D -4 -T`; parse_jpeg with directories_from_ifds over 200 JPEGs against one
// `exiftool -j -n` run over the same files; and the allocations of a tag lookup (none).
// The files are made in a temporary folder and removed afterwards.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <thread>

#include "media_metadata/dng/raw.hpp"
#include "media_metadata/exif/exif.hpp"
#include "media_metadata/exif/jpeg.hpp"
#include "media_metadata/exif/tag.hpp"
#include "media_metadata/io.hpp"
#include "media_test/ljpeg_encoder.hpp"
#include "media_test/tiff_builder.hpp"

namespace fs = std::filesystem;
using mm_test::Bytes;

// Allocations are counted by replacing the global operator new (freed with free, as malloc gave them).
static std::atomic<std::uint64_t> g_allocations{0};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
// Counts allocations made anywhere in the process, including those of the benchmark library; plain
// new[] arrives here too by default. Relaxed order is enough, as only the total is read. malloc(0)
// may return null, which would look like a failure, so an empty request asks for one byte.
void* operator new(std::size_t n) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms of delete must be replaced along with new, so that memory from malloc always goes
// back through free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

fs::path g_dir;

void write(const fs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Builds a file of two directories: `i0` with the camera's names, and `raw`, reached through `i0`,
// with the tiled picture. The content depends only on the arguments, so every run measures the
// same bytes.
Bytes make_dng(std::uint32_t w, std::uint32_t h, std::uint32_t tile) {
  mm_test::tiff::Builder b;
  auto i0 = b.add_ifd(), raw = b.add_ifd();
  b.entry(i0, 254, b.longs({1})).entry(i0, 271, b.ascii("Bench")).entry(i0, 272, b.ascii("Camera"))
      .entry(i0, 50706, b.byte({1, 4, 0, 0}));
  b.entry(raw, 254, b.longs({0})).entry(raw, 256, b.longs({w})).entry(raw, 257, b.longs({h}))
      .entry(raw, 258, b.shorts({16})).entry(raw, 259, b.shorts({7})).entry(raw, 262, b.shorts({32803}))
      .entry(raw, 277, b.shorts({1})).entry(raw, 33421, b.shorts({2, 2})).entry(raw, 33422, b.undefined({0, 1, 1, 2}));
  std::vector<std::size_t> tiles;
  std::uint32_t seed = 1;
  // Tiles at the right and lower edges are full size and reach past the picture, as TIFF asks.
  // 6000 x 4000 in tiles of 256 gives 24 across and 16 down, 384 in all.
  for (std::uint32_t ty = 0; ty < h; ty += tile)
    for (std::uint32_t tx = 0; tx < w; tx += tile) {
      std::vector<std::uint16_t> t(std::size_t{tile} * tile);
      for (std::uint32_t y = 0; y < tile; ++y)
        for (std::uint32_t x = 0; x < tile; ++x) {
          // A fixed starting seed and unsigned wrap-around give the same noise on each run.
          seed = seed * 1103515245u + 12345u;
          // A slope that runs on across tile borders, plus noise of 0 to 31, kept to 12 bits. With
          // tx + x = 260, ty + y = 10 and noise 7 the sample is 780 + 50 + 7 = 837. The noise
          // keeps the differences that the encoder stores from being constant.
          t[std::size_t{y} * tile + x] = static_cast<std::uint16_t>(((tx + x) * 3 + (ty + y) * 5 + (seed >> 24) % 32) & 4095);
        }
      // Blocks are collected left to right, then top to bottom, the order in which TIFF lists its
      // tiles.
      tiles.push_back(b.add_block(mm_test::ljpeg::encode(t, static_cast<std::uint16_t>(tile), static_cast<std::uint16_t>(tile))));
    }
  b.entry(raw, 322, b.longs({tile})).entry(raw, 323, b.longs({tile}));
  b.blocks(raw, 324, 325, tiles);
  b.pointer(i0, 330, {raw});
  return b.build();
}

// Opening and parsing are inside the loop, so the figure runs from the path to the samples, as
// dcraw's does. A thread count of 0 stands for all cores.
void read_plane(benchmark::State& state, unsigned threads) {
  for (auto _ : state) {
    auto file = media_metadata::io::FileReader::open(g_dir / "plane.dng");
    if (!file) return state.SkipWithError("cannot open");
    media_metadata::exif::tiff::Parser p;
    auto ifds = p.parse_tiff(*file);
    if (!ifds) return state.SkipWithError(ifds.error().display().c_str());
    auto plane = media_metadata::dng::raw::read_plane(*ifds, *file, threads);
    if (!plane) return state.SkipWithError(plane.error().display().c_str());
    benchmark::DoNotOptimize(plane->samples.data());
  }
}
void BM_ReadPlane_1(benchmark::State& s) { read_plane(s, 1); }
void BM_ReadPlane_2(benchmark::State& s) { read_plane(s, 2); }
void BM_ReadPlane_All(benchmark::State& s) {
  // Recorded beside the time because the result depends on the machine; the standard allows 0 here
  // when the number is unknown.
  s.counters["threads"] = std::thread::hardware_concurrency();
  read_plane(s, 0);
}
void BM_Dcraw(benchmark::State& state) {
  // -c sends the picture to standard output, where it is thrown away, so no output file is written
  // to disk.
  std::string cmd = "dcraw -D -4 -T -t 0 -c '" + (g_dir / "plane.dng").string() + "' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("dcraw failed");
}

// One iteration covers all 200 files, opening included, so a time of 20 ms means 0.1 ms per file.
// This matches the single exiftool run over the folder.
void BM_ParseJpeg200(benchmark::State& state) {
  for (auto _ : state) {
    for (int i = 0; i < 200; ++i) {
      auto file = media_metadata::io::FileReader::open(g_dir / "jpeg" / ("p" + std::to_string(i) + ".jpg"));
      if (!file) return state.SkipWithError("cannot open");
      auto ifds = media_metadata::exif::jpeg::parse_jpeg(*file, 2);
      if (!ifds) return state.SkipWithError(ifds.error().display().c_str());
      auto dirs = media_metadata::exif::directories_from_ifds(*ifds);
      benchmark::DoNotOptimize(dirs.data());
    }
  }
}
void BM_Exiftool200(benchmark::State& state) {
  std::string cmd = "exiftool -q -j -n '" + (g_dir / "jpeg").string() + "' > /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError("exiftool failed");
}

void BM_TagLookupAllocations(benchmark::State& state) {
  using media_metadata::exif::tag::TagNamespace;
  // The keys come from different namespaces, so the count covers more than one of them.
  static constexpr std::pair<std::uint16_t, TagNamespace> kKeys[] = {
      {271, TagNamespace::Tiff}, {33434, TagNamespace::Exif}, {2, TagNamespace::Gps}, {4097, TagNamespace::Fuji},
      {1, TagNamespace::CanonCameraSettings}, {32774, TagNamespace::Panasonic}, {7, TagNamespace::Nikon}};
  // The making of the files has allocated already, so only the difference from this reading
  // counts.
  std::uint64_t before = g_allocations.load();
  std::uint64_t lookups = 0;
  for (auto _ : state)
    for (auto [id, ns] : kKeys) {
      benchmark::DoNotOptimize(media_metadata::exif::tag::get_tag_info(id, ns));
      ++lookups;
    }
  // Every allocation during the loop is charged to the lookups: 1,000 iterations make 7,000
  // lookups, and one allocation in each would give 1.0. The divisor falls back to 1 when no lookup
  // ran.
  state.counters["allocs_per_lookup"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(lookups ? lookups : 1);
}

BENCHMARK(BM_ReadPlane_1)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadPlane_2)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReadPlane_All)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Dcraw)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ParseJpeg200)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Exiftool200)->Unit(benchmark::kMillisecond)->Iterations(3);
// No fixed count here: a lookup is so short that the library has to choose a large one itself.
BENCHMARK(BM_TagLookupAllocations);

}  // namespace

int main(int argc, char** argv) {
  g_dir = fs::temp_directory_path() / ("tavrin-exif-bench-" + std::to_string(::getpid()));
  fs::create_directories(g_dir / "jpeg");
  write(g_dir / "plane.dng", make_dng(6000, 4000, 256));
  auto one = (g_dir / "one.jpg").string();
  // exiftool runs only if ffmpeg made the picture. It drops the JFIF block and writes camera,
  // exposure and GPS tags, so the parser has several directories to read.
  std::string make = "ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=640x480 -frames:v 1 '" + one +
                     "' && exiftool -q -overwrite_original -JFIF:all= -Make=Canon '-Model=Canon EOS R5' "
                     "-ExposureTime=1/125 -FNumber=2.8 -ISO=400 -GPSLatitude=35.5 -GPSLatitudeRef=N '" + one + "'";
  // If either tool fails, the folder stays empty: the JPEG benchmark then stops with "cannot
  // open", while the DNG ones still run.
  if (std::system(make.c_str()) == 0)
    for (int i = 0; i < 200; ++i) fs::copy_file(one, g_dir / "jpeg" / ("p" + std::to_string(i) + ".jpg"));
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_dir);
  return 0;
}
