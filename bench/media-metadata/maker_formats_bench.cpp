// Per-frame camera records: clip parse and 1,000-frame stepping of a GoPro (gpmd) and a Canon (CTMD) clip written
// by the box writer, and of an Insta360 trailer clip, against one `exiftool -ee -j` run on the same file. The parse
// and steps are an in-process call against exiftool's whole process; beside them the clip's metadata is read by a
// `tavrin invoke get_media_metadata` process (the parse a user asks for, without the stepping).
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <bench_support/report.hpp>
#include <test_support/support.hpp>

#include <unistd.h>

#include "media_metadata/metadata.hpp"
#include "media_metadata/session.hpp"
#include "media_test/box_writer.hpp"

using namespace mm_test;
namespace mm = media_metadata;

namespace {

// The clip builders write this many records and parse_and_step asks for the same number of frames,
// so the two stay in step. In the GoPro clip the ISO value 100 + i must fit two bytes; at 1,000
// frames it ends at 1099.
constexpr int kFrames = 1000;

// Emits the low n bytes, least significant first, and drops higher ones: le(800, 4) gives 20 03 00
// 00 in hex. n must not exceed 8, since a shift by 64 bits is undefined.
Bytes le(std::uint64_t v, int n) {
  Bytes b;
  for (int i = 0; i < n; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  return b;
}
// The size is the bytes of one element and repeat the number of elements, so their product must
// equal the payload length before padding; nothing here checks it. The zero padding to a multiple
// of four is not counted: "ISO" makes 8 + 3 bytes, padded to 12.
Bytes gpmf_item(const std::string& k, char type, std::uint8_t size, std::uint16_t repeat, const Bytes& payload) {
  Bytes b = cat({ascii(k), Bytes{static_cast<std::uint8_t>(type), size}, be(repeat, 2), payload});
  while (b.size() % 4) b.push_back(0);
  return b;
}
// With an element size of 1, the repeat field is the byte length of the children, which must
// therefore stay below 65,536. Children come already padded, so no padding is added: the three
// items of a STRM take 12 bytes each and give a length of 36.
Bytes gpmf_nested(const std::string& k, const Bytes& children) {
  return cat({ascii(k), Bytes{0, 1}, be(children.size(), 2), children});
}
// The size field counts its own 12-byte header (4 + 2 + 6) as well as the payload, so a 12-byte
// payload is written as 24.
Bytes ctmd_record(std::uint16_t type, const Bytes& payload) {
  return cat({le(payload.size() + 12, 4), le(type, 2), Bytes(6, 0), payload});
}

// The temporary stream is destroyed at the end of its statement, which flushes and closes the file
// before the path is handed out. The name is fixed, so a rerun replaces the earlier file.
std::filesystem::path write(const std::string& name, const Bytes& b) {
  auto p = std::filesystem::temp_directory_path() / name;
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return p;
}

Bytes movie(const std::string& entry, std::vector<Bytes> samples, Bytes udta = {}) {
  TrackSpec v;
  // One dummy picture sample per metadata sample, so both tracks have the same length. The count
  // has to be taken before samples is moved from below.
  v.samples.assign(samples.size(), Bytes(8, 0));
  TrackSpec t;
  t.handler = "meta";
  t.entry = entry;
  t.entry_body = meta_entry_body();
  t.samples = std::move(samples);
  t.id = 2;
  return build_movie(MovieSpec{.tracks = {v, t}, .udta = std::move(udta)});
}

const std::filesystem::path& gopro() {
  // The static initialiser builds the clip on the first call and later calls reuse the path. The
  // BM_ functions call this while passing arguments, so the building falls outside the timed loop.
  static auto p = [] {
    std::vector<Bytes> s;
    for (int i = 0; i < kFrames; ++i)
      s.push_back(gpmf_nested("DEVC", gpmf_nested("STRM", cat({gpmf_item("STNM", 'c', 3, 1, ascii("ISO")),
                                                                 gpmf_item("SCAL", 's', 2, 1, be(1, 2)),
                                                                 gpmf_item("ISOE", 'S', 2, 1, be(100 + i, 2))}))));
    // Camera-wide items go once into the movie's udta, apart from the per-frame samples. The
    // element size 12 is the length of "HERO12 Black" and must change with the text.
    Bytes cam = gpmf_nested("DEVC", cat({gpmf_item("MINF", 'c', 12, 1, ascii("HERO12 Black")),
                                         gpmf_item("CDAT", 'J', 8, 1, be(1684332202, 8)),
                                         gpmf_item("TZON", 's', 2, 1, be(120, 2))}));
    return write("manu_bench_gopro.mp4", movie("gpmd", s, box("GPMF", cam)));
  }();
  return p;
}

const std::filesystem::path& canon() {
  static auto p = [] {
    std::vector<Bytes> s;
    for (int i = 0; i < kFrames; ++i)
      s.push_back(cat({ctmd_record(5, cat({le(28, 2), le(10, 2), le(1, 2), le(50, 2), le(800, 4)})),
                       ctmd_record(6, cat({Bytes{3, 6}, Bytes(2, 0), le(5600, 2), Bytes(2, 0)}))}));
    return write("manu_bench_canon.mp4", movie("CTMD", s));
  }();
  return p;
}

const std::filesystem::path& insta() {
  static auto p = [] {
    auto clip = std::filesystem::temp_directory_path() / "manu_bench_base.mp4";
    // 0.2 s at 25 fps is only 5 pictures; the 1,000 records come from the trailer appended below.
    bench_support::run_or_abort("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x80:rate=25 -t 0.2 "
                                "-c:v libx264 -pix_fmt yuv420p '" + clip.string() + "'");
    std::ifstream in(clip, std::ios::binary);
    Bytes file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Bytes frames, aaa;
    for (int i = 0; i < kFrames; ++i) {
      // Both record kinds describe the same instants, this one in units a thousand times finer: i
      // = 25 gives 1,000,000 here and 1,000 in the next line.
      put(frames, cat({le(static_cast<std::uint64_t>(i) * 40000, 8), le(std::bit_cast<std::uint64_t>(0.01), 8)}));
      put(aaa, cat({le(static_cast<std::uint64_t>(i) * 40, 4), Bytes(12, 0), le(512u << 19, 4), Bytes(28, 0)}));
    }
    Bytes meta = cat({Bytes{0x12, 2}, ascii("X4")});
    std::vector<std::pair<std::uint8_t, Bytes>> recs = {{1, meta}, {4, frames}, {9, aaa}};
    Bytes body, index;
    for (const auto& [id, b] : recs) {
      // The offset is the body length before this record is appended, so the index entry must be
      // written first. The three records start at 0, 4 and 16,004.
      put(index, cat({Bytes{id, 0}, le(b.size(), 4), le(body.size(), 4)}));
      put(body, b);
    }
    Bytes tail = cat({body, index, Bytes{0, 0}, le(index.size(), 4)});
    // The 72 covers what follows tail: 32 zero bytes, the 4-byte size, 4 more zeros and the
    // 32-character marker. The size thus spans the whole trailer, back from the end of the file.
    put(file, cat({tail, Bytes(32, 0), le(tail.size() + 72, 4), Bytes(4, 0), ascii("8db42d694ccc418790edff439fe026bf")}));
    return write("manu_bench_insta.insv", file);
  }();
  return p;
}

// The parse result serves only as a success check; the session opens the path anew, so an
// iteration pays for both and then for every frame.
void parse_and_step(benchmark::State& state, const std::filesystem::path& path) {
  for (auto _ : state) {
    auto m = mm::metadata::Metadata::parse(path);
    if (!m) state.SkipWithError("parse failed");
    auto s = mm::session::open_timed_meta_session(path);
    for (std::uint32_t i = 0; i < kFrames; ++i) benchmark::DoNotOptimize(s->frame(i));
  }
}
void exiftool(benchmark::State& state, const std::filesystem::path& path) {
  for (auto _ : state) bench_support::run_or_abort("exiftool -ee -j '" + path.string() + "' > /dev/null");
}

void invoke(benchmark::State& state, const std::filesystem::path& path) {
  static const std::filesystem::path home = [] {
    // mkdtemp replaces the X characters in place, so the string must be writable and is read only
    // after the call. The static keeps one home for all the invoke benchmarks.
    std::string tmpl = (std::filesystem::temp_directory_path() / "manu-bench-home-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    std::filesystem::path h = tmpl;
    std::filesystem::create_directories(h / "run");
    return h;
  }();
  const std::string cmd = test_support::isolated_env(home) + test_support::shell_quote(TAVRIN_BIN) + " invoke get_media_metadata " +
                          test_support::shell_quote("{\"p\":\"" + path.string() + "\"}") + " > /dev/null";
  for (auto _ : state) bench_support::run_or_abort(cmd);
}

void BM_GoPro(benchmark::State& s) { parse_and_step(s, gopro()); }
void BM_GoPro_TavrinInvoke(benchmark::State& s) { invoke(s, gopro()); }
void BM_Canon_TavrinInvoke(benchmark::State& s) { invoke(s, canon()); }
void BM_Insta360_TavrinInvoke(benchmark::State& s) { invoke(s, insta()); }
void BM_GoPro_exiftool(benchmark::State& s) { exiftool(s, gopro()); }
void BM_Canon(benchmark::State& s) { parse_and_step(s, canon()); }
void BM_Canon_exiftool(benchmark::State& s) { exiftool(s, canon()); }
void BM_Insta360(benchmark::State& s) { parse_and_step(s, insta()); }
void BM_Insta360_exiftool(benchmark::State& s) { exiftool(s, insta()); }

BENCHMARK(BM_GoPro)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_GoPro_exiftool)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Canon)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Canon_exiftool)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Insta360)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_Insta360_exiftool)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_GoPro_TavrinInvoke)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Canon_TavrinInvoke)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_Insta360_TavrinInvoke)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench_support::TimesReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  for (const char* n : {"BM_GoPro", "BM_Canon", "BM_Insta360"}) {
    // Registered names gain a suffix, as in BM_GoPro/iterations:5, so the slash tells the
    // in-process run from BM_GoPro_exiftool.
    std::printf("%s: ours in process (parse + %u frames) / exiftool -ee process = %.3f\n", n, kFrames,
                reporter.ratio(std::string(n) + "/", std::string(n) + "_exiftool"));
    std::printf("%s: tavrin invoke get_media_metadata process / exiftool -ee process = %.3f\n", n,
                reporter.ratio(std::string(n) + "_TavrinInvoke", std::string(n) + "_exiftool"));
  }
  return 0;
}
