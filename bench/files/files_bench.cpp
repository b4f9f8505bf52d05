// What a user meets in the file browser: a folder of 10,000 files and a folder holding one
// 5,000-frame image sequence, each listed with metadata beside `find -maxdepth 1 -printf`, and a
// 1 GB tree pasted into another folder beside `cp -r`. Each pair runs in one process so the ratio
// is read from one run: the counters "ours_over_find" and "ours_over_cp" are our time over the tool's,
// as every benchmark here gives its ratio (below 1: ours is faster).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "tavrin/file/file.hpp"
#include "tavrin_fs/copy_ops.hpp"

namespace fs = std::filesystem;

namespace {

// The process id in the name keeps two runs at the same time apart. The folder is made on the
// first call, and the stored path is returned from then on.
fs::path bench_root() {
  static const fs::path root = [] {
    fs::path r = fs::temp_directory_path() / ("tavrin-files-bench-" + std::to_string(::getpid()));
    fs::create_directories(r);
    return r;
  }();
  return root;
}

struct Cleanup {
  Cleanup() { (void)bench_root(); }  // built first, so it still exists when this runs at exit
  ~Cleanup() {
    std::error_code ec;
    // The error_code form reports a failed removal through ec; an exception leaving a destructor
    // would end the process.
    fs::remove_all(bench_root(), ec);
  }
} cleanup;

// The static is filled on the first call and kept, so the files are written before the timing loop
// of the benchmark that asks for them.
fs::path many_files() {
  static const fs::path dir = [] {
    fs::path d = bench_root() / "many";
    fs::create_directories(d);
    for (int i = 0; i < 10'000; ++i) {
      // Four extensions in turn and sizes from 0 to 96 bytes: file 100 is file_100.mov with 3
      // bytes, since 100 % 4 is 0 and 100 % 97 is 3.
      const char* ext = (i % 4 == 0) ? ".mov" : (i % 4 == 1) ? ".txt" : (i % 4 == 2) ? ".jpg" : ".drx";
      std::ofstream(d / ("file_" + std::to_string(i) + ext)) << std::string(static_cast<std::size_t>(i % 97), 'x');
    }
    return d;
  }();
  return dir;
}

fs::path sequence_folder() {
  static const fs::path dir = [] {
    fs::path d = bench_root() / "sequence";
    fs::create_directories(d);
    char name[64];
    for (int i = 1; i <= 5'000; ++i) {
      // Leading zeros keep text order equal to frame order, from A001_C002_0000001.dpx to
      // A001_C002_0005000.dpx; the names differ in nothing but the number.
      std::snprintf(name, sizeof name, "A001_C002_%07d.dpx", i);
      std::ofstream(d / name) << "SDPX";
    }
    return d;
  }();
  return dir;
}

// 1 GiB in 4 folders of 8 files of 32 MiB, filled with pseudo-random bytes so nothing is sparse.
fs::path big_tree() {
  static const fs::path dir = [] {
    fs::path d = bench_root() / "tree";
    std::vector<char> block(32u << 20);
    std::mt19937_64 rng(42);
    // 32 MiB divides evenly by 8, so no tail is left unfilled. The fixed seed gives the same bytes
    // on every run.
    for (std::size_t i = 0; i + 8 <= block.size(); i += 8) {
      const auto v = rng();
      std::memcpy(block.data() + i, &v, 8);
    }
    for (int f = 0; f < 4; ++f) {
      const fs::path sub = d / ("reel_" + std::to_string(f));
      fs::create_directories(sub);
      for (int k = 0; k < 8; ++k) {
        // One block serves all 32 files, and the changed first byte, 0 to 31, keeps any two from
        // being identical: folder 2, clip 3 gets 19.
        block[0] = static_cast<char>(f * 8 + k);
        std::ofstream(sub / ("clip_" + std::to_string(k) + ".mov"), std::ios::binary).write(block.data(), std::ssize(block));
      }
    }
    return d;
  }();
  return dir;
}

// The time returned covers starting the process, the tool's work and waiting for its exit. The
// arguments come by value because execvp wants writable char pointers.
double run_tool(std::vector<std::string> argv) {
  const auto t = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  // When execvp works, the tool replaces the child. When it fails, _exit skips the static
  // destructors; a plain exit would run Cleanup in the child and delete the folders the parent is
  // still using.
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    // execvp finds the end of the arguments by this null pointer.
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

template <class F>
double seconds_of(F&& f) {
  const auto t = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

void listing_against_find(benchmark::State& state, const fs::path& dir) {
  double ours = 0, theirs = 0;
  std::size_t entries = 0;
  // Our listing and find alternate within one loop, so a change in the machine's load tends to
  // touch both sums.
  for (auto _ : state) {
    ours += seconds_of([&] {
      auto items = tavrin_app_lib::file::list_directory_items_with_metadata(dir.string());
      if (!items) state.SkipWithError("listing failed");
      else entries = items->size();
    });
    theirs += run_tool({"find", dir.string(), "-maxdepth", "1", "-printf", "%s %T+ %p\n"});
  }
  state.counters["entries"] = static_cast<double>(entries);
  state.counters["ours_ms"] = ours * 1000 / static_cast<double>(state.iterations());
  state.counters["find_ms"] = theirs * 1000 / static_cast<double>(state.iterations());
  // A ratio of the two sums, in which the iteration count cancels: 0.10 s against 0.05 s over 5
  // iterations gives 20 ms, 10 ms and a ratio of 2.
  state.counters["ours_over_find"] = ours / theirs;
}

void BM_ListTenThousandFiles(benchmark::State& state) { listing_against_find(state, many_files()); }
// Wall time, because find works in a child process whose CPU time is not counted in this one.
BENCHMARK(BM_ListTenThousandFiles)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListFiveThousandFrameSequence(benchmark::State& state) { listing_against_find(state, sequence_folder()); }
BENCHMARK(BM_ListFiveThousandFrameSequence)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CopyOneGigabyteTree(benchmark::State& state) {
  const fs::path source = big_tree();
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const fs::path a = bench_root() / "paste-ours", b = bench_root() / "paste-cp";
    // The destination for our copy exists beforehand, but b must not: cp -r then makes b itself
    // the copy, while with an existing b it would put the tree one level deeper.
    fs::create_directories(a);
    ours += seconds_of([&] {
      auto report = tavrin_fs::copy_ops::copy_with_resolution({source}, a, tavrin_fs::copy_ops::FileConflictResolution::KeepBoth);
      // One source is passed, so the expected count is 1 although that folder holds 32 files. The
      // message asks whether failed is empty first, since front() on an empty list is undefined.
      if (!report.failed.empty() || report.copied != 1) state.SkipWithError(report.failed.empty() ? "nothing copied" : report.failed.front().error.c_str());
    });
    // Both removals stand outside seconds_of and run_tool, so they stay out of the counters but do
    // count in the benchmark's own time column.
    fs::remove_all(a);
    theirs += run_tool({"cp", "-r", source.string(), b.string()});
    fs::remove_all(b);
  }
  state.counters["ours_s"] = ours / static_cast<double>(state.iterations());
  state.counters["cp_s"] = theirs / static_cast<double>(state.iterations());
  state.counters["ours_over_cp"] = ours / theirs;
  // 4 folders of 8 files of 32 MiB make 1024 MiB, which is 1 << 30 bytes, counted once per
  // iteration.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * (1LL << 30));
}
BENCHMARK(BM_CopyOneGigabyteTree)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
