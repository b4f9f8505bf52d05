// What a picture from outside costs its thumbnail: files whose header declares far more pixels than
// their data holds (an arithmetic-coded progressive JPEG of 56 KB at 15000 x 15000, a progressive JPEG
// of 500 scans of end-of-band runs at 15800 x 15800, a PNG of zeros at 15800 x 15800, an arithmetic-coded
// sequential JPEG of 56 KB at 15000 x 15000, and four of the JPEGs at once) are refused or pictured
// within 256 MB and 1 s of CPU; real pictures (a 24-megapixel camera JPEG, baseline and progressive, and
// a 100-megapixel PNG panorama) are pictured within their pixels at 4 bytes each and 64 MB more.
//
// Each is measured twice: decoded for a thumbnail (at least 384 pixels, as the thumbnail chain asks) in
// a child process of its own, the growth of its peak resident memory (getrusage's ru_maxrss before and
// after) and its CPU time; and as `tavrin invoke thumbnail_probe` in a home of its own, the process's
// peak memory and CPU with its children's (wait4, the ffmpeg program's among them), beside a probe of a
// picture of 64 x 64 as the process's floor. TAVRIN_BENCH_BIN names another build to run the same way (an earlier one, for the figures
// before). A figure past its bound fails the case with the figures. The pictures are made in code once
// under the build's bench-data folder (the 15000 x 15000 JPEG through libjpeg-turbo's encoder takes a few
// seconds and 700 MB).
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/pictures.hpp"
#include "support/picture_fixtures.hpp"
#include "test_support/support.hpp"

#ifndef TAVRIN_BIN
#error "TAVRIN_BIN names the program the process benchmarks run"
#endif
#ifndef BENCH_DATA
#error "BENCH_DATA names the folder the pictures are kept in"
#endif

namespace {

namespace fs = std::filesystem;
namespace fx = picture_fixtures;
using fx::Bytes;

constexpr std::uint64_t kMaxPixels = 250'000'000;
constexpr double kHostileMegabytes = 256, kHostileSeconds = 1, kRealMarginMegabytes = 64;

struct Shape {
  std::string name, file;
  bool hostile = true;
  std::uint64_t pixels = 0;
  std::function<Bytes()> make;
};

const std::vector<Shape>& shapes() {
  static const std::vector<Shape> all = {
      {"ArithmeticProgressive15000", "arithmetic-progressive-15000.jpg", true, 15000ull * 15000,
       [] {
         auto b = fx::encode_jpeg(15000, 15000, {.progressive = true, .arithmetic = true, .flat = true});
         fx::pad_to(b, 56'000);
         return b;
       }},
      {"EndOfBandRuns15800", "end-of-band-runs-15800.jpg", true, 15800ull * 15800,
       [] { return fx::end_of_band_jpeg(15800, 500, 24000); }},
      {"PngZeros15800", "zeros-15800.png", true, 15800ull * 15800, [] { return fx::zeros_png(15800, 15800, 2, false); }},
      {"ArithmeticSequential15000", "arithmetic-sequential-15000.jpg", true, 15000ull * 15000,
       [] {
         auto b = fx::encode_jpeg(15000, 15000, {.arithmetic = true, .flat = true});
         fx::pad_to(b, 56'000);
         return b;
       }},
      {"CameraJpeg24Mp", "camera-24mp.jpg", false, 6000ull * 4000, [] { return fx::encode_jpeg(6000, 4000, {}); }},
      {"CameraJpeg24MpProgressive", "camera-24mp-progressive.jpg", false, 6000ull * 4000,
       [] { return fx::encode_jpeg(6000, 4000, {.progressive = true}); }},
      {"PngPanorama100Mp", "panorama-100mp.png", false, 20000ull * 5000,
       [] { return fx::encode_png(20000, 5000, PNG_COLOR_TYPE_RGB, false, 1); }},
  };
  return all;
}

const fs::path& data_dir() {
  static const fs::path dir = [] {
    fs::path d = fs::path(BENCH_DATA) / "pictures";
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

// The shape's file, made the first time.
fs::path file_of(const Shape& s) {
  const fs::path p = data_dir() / s.file;
  if (fs::exists(p)) return p;
  const Bytes b = s.make();
  const fs::path staged = data_dir() / (".staged-" + s.file);
  std::ofstream(staged, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  fs::rename(staged, p);
  return p;
}

Bytes read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

double seconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Measured {
  double wall = 0, cpu = 0, megabytes = 0;
  bool pictured = false;
  std::string answer;
};

// The pictures decoded for a thumbnail at once, a thread each, in a child process: what it adds to
// the child's peak memory, and its CPU time.
Measured decode_in_child(const std::vector<Bytes>& pictures) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) std::abort();
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    rusage before{}, after{};
    ::getrusage(RUSAGE_SELF, &before);
    std::vector<std::string> answers(pictures.size());
    std::vector<int> pictured(pictures.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < pictures.size(); ++i)
      threads.emplace_back([&, i] {
        auto r = common::pictures::decode(pictures[i], kMaxPixels, 384);
        pictured[i] = r.has_value();
        answers[i] = r ? std::to_string(r->width) + " x " + std::to_string(r->height) : "refused: " + r.error();
      });
    for (auto& t : threads) t.join();
    ::getrusage(RUSAGE_SELF, &after);
    const std::string line = std::to_string(seconds(after) - seconds(before)) + " " +
                             std::to_string(after.ru_maxrss - before.ru_maxrss) + " " + std::to_string(pictured[0]) + " " +
                             answers[0];
    (void)!::write(pipe_fds[1], line.data(), line.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string line;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  Measured m;
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long kb = 0;
  int got = 0, offset = 0;
  if (std::sscanf(line.c_str(), "%lf %ld %d %n", &m.cpu, &kb, &got, &offset) < 3) std::abort();
  m.megabytes = static_cast<double>(kb) * 1024 / 1e6;
  m.pictured = got != 0;
  m.answer = line.substr(static_cast<std::size_t>(offset));
  return m;
}

// `tavrin invoke thumbnail_probe` on the files at once, each in a fresh home: the largest peak memory
// among the processes (their sum where there are several) and the CPU of all, their children's included.
Measured probe(const std::string& program, const std::vector<fs::path>& files) {
  const auto start = std::chrono::steady_clock::now();
  struct Run {
    pid_t pid;
    fs::path out;
  };
  std::vector<Run> runs;
  std::vector<std::unique_ptr<test_support::TempDir>> homes;
  for (const auto& f : files) {
    homes.push_back(std::make_unique<test_support::TempDir>("tavrin-picture-bench"));
    const fs::path out = homes.back()->path() / "answer.json";
    const std::string line = test_support::isolated_env(homes.back()->path()) + test_support::shell_quote(program) +
                             " invoke thumbnail_probe " +
                             test_support::shell_quote(nlohmann::json{{"filePath", f.string()}}.dump()) + " >" +
                             test_support::shell_quote(out) + " 2>&1";
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/bin/sh", "sh", "-c", line.c_str(), nullptr);
      ::_exit(127);
    }
    runs.push_back({pid, out});
  }
  Measured m;
  for (const auto& r : runs) {
    int status = 0;
    rusage u{};
    ::wait4(r.pid, &status, 0, &u);
    m.cpu += seconds(u);
    m.megabytes += static_cast<double>(u.ru_maxrss) * 1024 / 1e6;
    std::ifstream in(r.out);
    std::string answer((std::istreambuf_iterator<char>(in)), {});
    while (!answer.empty() && answer.back() == '\n') answer.pop_back();
    if (answer.size() > 200) answer = answer.substr(0, 200) + "…";
    m.pictured = m.pictured || answer.find(R"({"path":)") != std::string::npos;
    m.answer = (WIFEXITED(status) ? "exit " + std::to_string(WEXITSTATUS(status)) : std::string("killed")) + ": " + answer;
  }
  m.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return m;
}

struct Row {
  std::string shape, how;
  Measured m;
  double bound_mb, bound_s;
};
std::vector<Row> g_rows;

// A hostile file within 256 MB and 1 s; a real picture pictured within its pixels' 4 bytes and 64 MB.
void judge(benchmark::State& state, const std::string& shape, const std::string& how, bool hostile,
           std::uint64_t pixels, const Measured& m, double floor_mb, double floor_s) {
  const double bound_mb = hostile ? kHostileMegabytes : static_cast<double>(pixels) * 4 / 1e6 + kRealMarginMegabytes;
  const double bound_s = hostile ? kHostileSeconds : 0;
  state.SetIterationTime(m.wall);
  state.counters["peak_MB"] = m.megabytes;
  state.counters["cpu_s"] = m.cpu;
  state.counters["pictured"] = m.pictured;
  state.counters["bound_MB"] = bound_mb;
  g_rows.push_back({shape, how, m, bound_mb, bound_s});
  const double mb = m.megabytes - floor_mb, s = m.cpu - floor_s;
  std::string why;
  if (mb > bound_mb) why += "peak " + std::to_string(mb) + " MB over " + std::to_string(bound_mb) + " MB; ";
  if (hostile && s > bound_s) why += "CPU " + std::to_string(s) + " s over " + std::to_string(bound_s) + " s; ";
  if (!hostile && !m.pictured) why += "not pictured; ";
  if (!why.empty()) state.SkipWithError((why + m.answer).c_str());
}

void BM_Decoder(benchmark::State& state, const Shape* s) {
  const Bytes bytes = read(file_of(*s));
  for (auto _ : state) judge(state, s->name, "decoder", s->hostile, s->pixels, decode_in_child({bytes}), 0, 0);
}

void BM_DecoderFourAtOnce(benchmark::State& state) {
  const std::vector<Bytes> four = {read(file_of(shapes()[0])), read(file_of(shapes()[1])), read(file_of(shapes()[0])),
                                   read(file_of(shapes()[1]))};
  for (auto _ : state) judge(state, "FourJpegsAtOnce", "decoder", true, 0, decode_in_child(four), 0, 0);
}

// The probe of a picture of 64 x 64: the program's own start, its database made, its decoders and
// encoder loaded, as the floor the process figures are read above.
std::map<std::string, Measured> g_floor;
const Measured& floor_of(const std::string& program) {
  auto it = g_floor.find(program);
  if (it == g_floor.end()) {
    const fs::path small = data_dir() / "small.jpg";
    if (!fs::exists(small)) {
      const Bytes b = fx::encode_jpeg(64, 64, {});
      std::ofstream(small, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    it = g_floor.emplace(program, probe(program, {small})).first;
  }
  return it->second;
}

void BM_Probe(benchmark::State& state, const Shape* s, const std::string& program, const std::string& how) {
  const fs::path file = file_of(*s);
  const Measured& floor = floor_of(program);
  for (auto _ : state) judge(state, s->name, how, s->hostile, s->pixels, probe(program, {file}), floor.megabytes, floor.cpu);
}

void BM_ProbeFourAtOnce(benchmark::State& state, const std::string& program, const std::string& how) {
  const std::vector<fs::path> four = {file_of(shapes()[0]), file_of(shapes()[1]), file_of(shapes()[0]), file_of(shapes()[1])};
  const Measured& floor = floor_of(program);
  for (auto _ : state)
    judge(state, "FourJpegsAtOnce", how, true, 0, probe(program, four), 4 * floor.megabytes, 4 * floor.cpu);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  std::vector<std::pair<std::string, std::string>> programs = {{TAVRIN_BIN, "probe"}};
  if (const char* other = std::getenv("TAVRIN_BENCH_BIN"); other && *other) programs.emplace_back(other, "probe_other");
  for (const auto& s : shapes())
    benchmark::RegisterBenchmark(("BM_Decoder/" + s.name).c_str(), BM_Decoder, &s)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_Decoder/FourJpegsAtOnce", BM_DecoderFourAtOnce)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  for (const auto& [program, how] : programs) {
    const std::string prefix = how == "probe" ? "BM_Probe/" : "BM_ProbeOtherBuild/";
    for (const auto& s : shapes())
      benchmark::RegisterBenchmark((prefix + s.name).c_str(), BM_Probe, &s, program, how)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((prefix + "FourJpegsAtOnce").c_str(), BM_ProbeFourAtOnce, program, how)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\n%-27s %-12s %9s %7s %8s  %s\n", "shape", "measured", "peak MB", "CPU s", "bound MB", "answer");
  for (const auto& [program, how] : programs) {
    if (!g_floor.count(program)) continue;
    const Measured& f = g_floor.at(program);
    std::printf("%-27s %-12s %9.0f %7.2f %8s  %s\n", "(64 x 64 JPEG)", how.c_str(), f.megabytes, f.cpu, "", f.answer.c_str());
  }
  for (const auto& r : g_rows)
    std::printf("%-27s %-12s %9.0f %7.2f %8.0f  %s\n", r.shape.c_str(), r.how.c_str(), r.m.megabytes, r.m.cpu, r.bound_mb,
                r.m.answer.c_str());
  std::printf("(the probes' figures are the whole process's with its children's; each is judged above the 64 x 64 "
              "JPEG's)\n");
  return 0;
}
