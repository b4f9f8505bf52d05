// The completion path's downloads beside `curl -o`: a 200 MB video and twelve 2 MB images served by
// tavrin-object-store from disk, each side run in a child process so that its time and peak resident
// memory are its own (wait4's rusage). Counters: ours_ms, curl_ms, time and memory ratios.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>

#include "tavrin/image/output_cache.hpp"
#include "tavrin/image/task_manager.hpp"
#include "tavrin/video/task_manager.hpp"
#include "test_support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin_app_lib;
using test_support::run_shell;
using test_support::shell_quote;

// The memory figure is ru_maxrss, which Linux gives in kilobytes.
struct Measured {
  double seconds = 0;
  long max_rss_kb = 0;
};

// Runs `work` in a child process: its wall time and peak resident memory.
Measured in_child(const std::function<int()>& work) {
  // The clock starts before the fork, so creating the process is part of the time on both sides.
  const auto t = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  // The result of `work` becomes the exit status. _exit leaves without running destructors, so the
  // child does not delete the parent's temporary folders or stop its store.
  if (pid == 0) ::_exit(work());
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  // A side that failed ends the whole benchmark, so a broken download is never reported as a fast
  // one.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  return {std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count(), usage.ru_maxrss};
}

Measured shell_in_child(const std::string& line) {
  // execl returns only on failure, which gives 127 and makes in_child abort. On success the
  // shell's own exit status is the one checked. The peak covers the shell and the children it
  // waited for, as the largest single process and not their sum.
  return in_child([&] { return ::execl("/bin/sh", "sh", "-c", line.c_str(), nullptr) == 0 ? 0 : 127; });
}

// tavrin-object-store serving the files; it stops when the pipe to its standard input closes.
struct Store {
  test_support::TempDir dir{"gen-bench-store"};
  pid_t pid = -1;
  int to_store = -1;
  std::string base;
  ~Store() {
    // The order matters: closing the pipe is what tells the store to stop, and waiting first would
    // block forever. `dir` is destroyed after this body, once the store has ended.
    if (to_store >= 0) ::close(to_store);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
  Store() {
    fs::create_directories(dir / "gen");
    // 209715200 bytes are 200 MiB.
    if (run_shell("head -c 209715200 /dev/urandom > " + shell_quote((dir / "gen" / "video.mp4").string())).status != 0) std::abort();
    for (int i = 0; i < 12; ++i) {
      const std::string f = shell_quote((dir / "gen" / ("i" + std::to_string(i) + ".png")).string());
      // The 8 bytes of the PNG signature plus 2097144 random ones make exactly 2 MiB.
      if (run_shell("{ printf '\\211PNG\\r\\n\\032\\n'; head -c 2097144 /dev/urandom; } > " + f).status != 0) std::abort();
    }
    // `in` feeds the store's standard input and `out` carries its standard output. The child must
    // close its copy of in[1], or it would hold its own input open and never see the end of it.
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::close(in[1]);
      ::close(out[0]);
      ::execl(OBJECT_STORE_BIN, OBJECT_STORE_BIN, "--dir", dir.path().c_str(), nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_store = in[1];
    FILE* from_store = ::fdopen(out[0], "r");
    char line[256] = {};
    // Blocks until the store has printed its first line, which is the base address used for the
    // downloads.
    if (!from_store || !std::fgets(line, sizeof line, from_store)) std::abort();
    std::fclose(from_store);
    base = std::string(line);
    // Cuts the line ending: in "abc\r\n" the last kept index is 2, so erasing starts at 3. With
    // nothing but line endings, npos + 1 wraps to 0 and the string becomes empty.
    base.erase(base.find_last_not_of("\r\n") + 1);
  }
};
Store& store() {
  static Store s;
  return s;
}

void BM_CompletionDownloadsBesideCurl(benchmark::State& state) {
  // The first call writes the files and starts the store, before the timing loop.
  auto& s = store();
  test_support::TempDir out("gen-bench-out");
  Measured ours, curl;
  for (auto _ : state) {
    // Both output folders start empty in every iteration.
    fs::remove_all(out / "video");
    fs::remove_all(out / "image");
    fs::create_directories(out / "video" / "v1");
    fs::create_directories(out / "image" / "i1");
    // Video and images are fetched one after another in a single child; a return of 1 from here
    // makes in_child abort.
    ours = in_child([&] {
      if (!video::task_manager::store_output(out / "video" / "v1", s.base + "/gen/video.mp4?X-Amz-Signature=s")) return 1;
      for (int i = 0; i < 12; ++i) {
        auto saved = image::output_cache::fetch(s.base + "/gen/i" + std::to_string(i) + ".png?X-Amz-Signature=s",
                                                out / "image" / "i1", std::to_string(i), image::task_manager::choose_ext);
        if (!saved) return 1;
      }
      return 0;
    });
    // The same 13 files, one curl process for each. -f turns an HTTP error into a failing exit
    // status, and the && chain passes it on to in_child.
    std::string line = "curl -sf -o " + shell_quote((out / "c.mp4").string()) + " " + shell_quote(s.base + "/gen/video.mp4");
    for (int i = 0; i < 12; ++i)
      line += " && curl -sf -o " + shell_quote((out / ("c" + std::to_string(i) + ".png")).string()) + " " +
              shell_quote(s.base + "/gen/i" + std::to_string(i) + ".png");
    curl = shell_in_child(line);
  }
  // `ours` and `curl` are overwritten in each iteration, so the counters describe the last one and
  // are not averages.
  state.counters["ours_ms"] = ours.seconds * 1000;
  state.counters["curl_ms"] = curl.seconds * 1000;
  state.counters["ours_over_curl_time"] = ours.seconds / curl.seconds;
  state.counters["ours_peak_kb"] = static_cast<double>(ours.max_rss_kb);
  state.counters["curl_peak_kb"] = static_cast<double>(curl.max_rss_kb);
  state.counters["ours_over_curl_peak"] = static_cast<double>(ours.max_rss_kb) / static_cast<double>(curl.max_rss_kb);
}
// Wall time, as both sides do their work in child processes.
BENCHMARK(BM_CompletionDownloadsBesideCurl)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
