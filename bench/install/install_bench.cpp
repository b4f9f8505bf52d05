// What a user meets when a 200 MB content pack is unpacked and when a creator packs one, beside the
// tools they would otherwise use, as wall time (Google Benchmark) and peak memory (/usr/bin/time -v).
#include <benchmark/benchmark.h>
#include <bench_support/report.hpp>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>

#include "common/record.hpp"
#include "tavrin/creator/pack.hpp"
#include "tavrin/install/install.hpp"
#include "test_support/support.hpp"

namespace fs = std::filesystem;
using namespace tavrin_app_lib;

namespace {

// 100 files of 2 MiB make 200 MiB before compression.
constexpr int kFiles = 100;
constexpr std::size_t kFileBytes = 2u << 20;

// Owns the benchmark's folder: the source tree, the pack zipped from it and the outputs the
// benchmarks write. Anything put under `dir` goes when the static instance is destroyed at exit.
struct World {
  fs::path dir, source, pack;
  World() {
    dir = fs::temp_directory_path() / ("tavrin-bench-install-" + std::to_string(::getpid()));
    source = dir / "src";
    pack = dir / "pack.zip";
    fs::create_directories(source / "content" / "Macros");
    // Half of it compresses like text, half not at all (pictures, binaries).
    std::mt19937_64 gen(7);
    std::string bytes(kFileBytes, '\0');
    for (int i = 0; i < kFiles; ++i) {
      for (std::size_t k = 0; k + 8 <= bytes.size(); k += 8) {
        // Odd files get 8 random bytes at a time. Even ones get a value from 0 to 15 repeated
        // through 8 bytes: 10 becomes 0x0A0A0A0A0A0A0A0A, which deflate shrinks well.
        std::uint64_t v = i % 2 ? gen() : (gen() % 16) * 0x0101010101010101ull;
        std::memcpy(bytes.data() + k, &v, 8);
      }
      std::FILE* f = std::fopen((source / "content" / "Macros" / ("m" + std::to_string(i) + ".setting")).c_str(), "wb");
      if (!f || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
      std::fclose(f);
    }
    test_support::write_file(source / "manifest.json", R"({"id":"1","contents":[{"type":"macro"}]})");
    // zip runs from inside the source folder, so the entries are named manifest.json and
    // content/... without the temporary path before them.
    if (test_support::run_shell("cd " + test_support::shell_quote(source.string()) + " && zip -q -r -6 " +
                                test_support::shell_quote(pack.string()) + " manifest.json content")
            .status != 0)
      std::abort();
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

// Built on the first call, which main makes before it runs the benchmarks, so writing 200 MiB and
// zipping it stays out of the measured times.
World& world() {
  static World w;
  return w;
}

using test_support::shell_quote;


void BM_Extract_InProcess(benchmark::State& s) {
  const fs::path target = world().dir / "x-ours";
  for (auto _ : s) {
    // Clearing the target is inside the timed loop, as rm -rf is in the unzip command, so both
    // sides pay for removing the previous output.
    fs::remove_all(target);
    fs::create_directories(target);
    // Aborting keeps the time of a failed extraction out of the ratio.
    if (!install::extract_zip(world().pack, target)) std::abort();
  }
}
BENCHMARK(BM_Extract_InProcess)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Extract_Unzip(benchmark::State& s) {
  const fs::path target = world().dir / "x-unzip";
  for (auto _ : s) bench_support::run_or_abort("rm -rf " + shell_quote(target) + " && unzip -q -o " + shell_quote(world().pack) + " -d " + shell_quote(target));
}
BENCHMARK(BM_Extract_Unzip)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Pack_InProcess(benchmark::State& s) {
  const fs::path out = world().dir / "ours.zip";
  for (auto _ : s) {
    // The inputs are the same two that zip is given, manifest.json and content, with the source
    // folder as their base.
    auto r = creator::create_zip_archive({(world().source / "manifest.json").string(), (world().source / "content").string()},
                                         out.string(), world().source.string());
    if (!r) std::abort();
  }
}
BENCHMARK(BM_Pack_InProcess)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Pack_Zip(benchmark::State& s) {
  const fs::path out = world().dir / "zip.zip";
  // The old archive is removed first because zip updates an existing one, which is different work
  // from writing a new one. Level 6 is also the level the pack was made with.
  for (auto _ : s)
    bench_support::run_or_abort("cd " + shell_quote(world().source) + " && rm -f " + shell_quote(out) + " && zip -q -r -6 " + shell_quote(out) + " manifest.json content");
}
BENCHMARK(BM_Pack_Zip)->Unit(benchmark::kMillisecond)->Iterations(3);

// Peak resident memory in kilobytes of one run of `fn` in a child process.
long child_peak_kb(const std::function<void()>& fn) {
  pid_t pid = ::fork();
  // The work runs in the child so that its peak is apart from what this process reached in the
  // benchmarks. _exit skips the static destructors, or the child would delete the World folder
  // that the parent still needs.
  if (pid == 0) {
    fn();
    ::_exit(0);
  }
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  return ru.ru_maxrss;
}

// Peak resident memory of a command line, as /usr/bin/time -v reports it.
long time_peak_kb(const std::string& command) {
  // The order of the redirections matters: standard error, where time writes its report, first
  // goes to the captured output, and then standard output is thrown away. The other way round,
  // both would be lost.
  auto r = test_support::run_shell("/usr/bin/time -v sh -c " + test_support::shell_quote(command) + " 2>&1 >/dev/null");
  auto at = r.out.find("Maximum resident set size (kbytes): ");
  // The label is 36 characters long, so atol starts at the number and stops at the line's end.
  // Without the label the result is 0, which main takes as no measurement.
  return at == std::string::npos ? 0 : std::atol(r.out.c_str() + at + 36);
}


}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  World& w = world();
  bench_support::TimesReporter reporter;
  // Must come before the calls to ratio, which look up times by benchmark name in this reporter.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  auto ratio = [&](const std::string& a, const std::string& b) { return reporter.ratio(a, b); };
  const fs::path target = w.dir / "x-mem";
  // Peaks are measured after the timed runs, one run for each tool. Extraction is measured in a
  // forked copy of this process, into a folder that no benchmark has used.
  long ours_x = child_peak_kb([&] {
    fs::create_directories(target);
    (void)install::extract_zip(w.pack, target);
  });
  long unzip_x = time_peak_kb("rm -rf " + shell_quote(w.dir / "x-mem2") + " && unzip -q -o " + shell_quote(w.pack) + " -d " + shell_quote(w.dir / "x-mem2"));
  // Packing is measured through the command-line program, so its peak is that of the whole
  // program. Quoting is layered: to_json_string escapes each path for the JSON, then shell_quote
  // protects the whole argument from the shell.
  const std::string invoke_pack = test_support::shell_quote(TAVRIN_BIN) + " invoke create_zip_archive " +
                                  test_support::shell_quote(R"({"filePaths":[)" + common::to_json_string((w.source / "manifest.json").string()) +
                                                            "," + common::to_json_string((w.source / "content").string()) +
                                                            R"(],"outputPath":)" + common::to_json_string((w.dir / "invoke.zip").string()) +
                                                            R"(,"baseDir":)" + common::to_json_string(w.source.string()) + "}");
  long ours_p = time_peak_kb(invoke_pack);
  long zip_p = time_peak_kb("cd " + shell_quote(w.source) + " && rm -f " + shell_quote(w.dir / "z2.zip") + " && zip -q -r -6 " + shell_quote(w.dir / "z2.zip") +
                            " manifest.json content");
  // The product is taken before the shift: 209715200 >> 20 is 200. A peak of 0 from the tool
  // prints a ratio of 0.00 in place of a division by zero, and the line for packing does the same.
  std::printf("\nextraction of %d MB: time ours / unzip -q = %.2f; peak memory ours %ld kB / unzip %ld kB = %.2f\n",
              static_cast<int>(kFiles * kFileBytes >> 20), ratio("BM_Extract_InProcess", "BM_Extract_Unzip"), ours_x, unzip_x,
              unzip_x ? static_cast<double>(ours_x) / static_cast<double>(unzip_x) : 0.0);
  std::printf("create_zip_archive: time ours / zip -r -6 = %.2f; peak memory tavrin invoke %ld kB / zip %ld kB = %.2f\n",
              ratio("BM_Pack_InProcess", "BM_Pack_Zip"), ours_p, zip_p,
              zip_p ? static_cast<double>(ours_p) / static_cast<double>(zip_p) : 0.0);
  benchmark::Shutdown();
  return 0;
}
