// What a user meets when a folder of clips enters the library and when a clip lands in a watched
// folder: a cold scan (empty library) and a warm rescan (nothing changed) of 2,000 MP4 clips with
// thumbnails off, beside `exiftool -r -json` and `mediainfo --Output=JSON` over the same tree and
// `find | wc -l` as the floor; and the watcher's latency from the last write of a clip to its
// Indexed report (a 500 ms debounce is part of the design) beside `inotifywait -m -r` seeing the write.
//
// ColdScan and WarmRescan run the scan inside this process, while exiftool and mediainfo are whole
// processes: TavrinInvokeColdScan is the like-for-like peer, the `tavrin invoke media_library_scan_path`
// process scanning the same tree into an empty library (its data folder made beforehand, untimed), so
// it also pays for starting, opening the database and printing its progress.
//
// The warm rescan reports `read_bytes` and `rchar` of /proc/self/io: a rescan of unchanged files
// reads no content, only their status.
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <tavrin/sql/recovery.hpp>

#include "media_index/indexer.hpp"
#include "media_index/watcher.hpp"
#include "test_support/support.hpp"

namespace fs = std::filesystem;
using namespace media_index;

namespace {

// TAVRIN_BENCH_SCAN_CLIPS sets the number of clips (2,000 when unset).
int kClips = 2000;
fs::path g_dir, g_tree, g_clip;

std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
bool have(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null").c_str()) == 0; }

std::pair<std::uint64_t, std::uint64_t> io_counters() {
  std::ifstream in("/proc/self/io");
  std::string key;
  std::uint64_t v = 0, rchar = 0, read_bytes = 0;
  while (in >> key >> v) {
    if (key == "rchar:") rchar = v;
    if (key == "read_bytes:") read_bytes = v;
  }
  return {rchar, read_bytes};
}

// kClips distinct clips: one encoded clip with a different byte in its picture data each.
void make_tree() {
  g_clip = g_dir / "seed.mp4";
  std::system(("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -t 1 -c:v libx264 "
               "-pix_fmt yuv420p -movflags +faststart " + q(g_clip)).c_str());
  std::ifstream in(g_clip, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const auto mdat = bytes.find("mdat");
  for (int i = 0; i < kClips; ++i) {
    fs::path sub = g_tree / ("day" + std::to_string(i / 200));
    fs::create_directories(sub);
    std::string b = bytes;
    if (mdat != std::string::npos && mdat + 64 < b.size()) {
      b[mdat + 40] = static_cast<char>(i & 0xff);
      b[mdat + 41] = static_cast<char>(i >> 8);
    }
    std::ofstream(sub / ("clip" + std::to_string(i) + ".mp4"), std::ios::binary) << b;
  }
}

tavrin_app_lib::sql::Pool fresh_pool(const std::string& name) {
  fs::remove(g_dir / name);
  fs::remove(g_dir / (name + "-wal"));
  fs::remove(g_dir / (name + "-shm"));
  return tavrin_app_lib::sql::run_migrations(g_dir / name).value();
}

void scan_once(benchmark::State& state, const tavrin_app_lib::sql::Pool& pool, std::uint32_t expect_indexed) {
  std::atomic<bool> cancel{false};
  models::ScanCompleted done;
  auto r = indexer::align_directory(std::nullopt, g_tree, true, pool, g_dir / "thumbs", cancel,
                                    [&](models::ScanProgress p) {
                                      if (auto* c = std::get_if<models::ScanCompleted>(&p)) done = *c;
                                    },
                                    false);
  if (!r) return state.SkipWithError(r.error().display().c_str());
  if (done.indexed != expect_indexed) state.SkipWithError("unexpected counts");
}

void BM_ColdScan(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto pool = fresh_pool("cold.db");
    state.ResumeTiming();
    scan_once(state, pool, kClips);
  }
  state.counters["files_per_s"] = benchmark::Counter(kClips, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_WarmRescan(benchmark::State& state) {
  auto pool = fresh_pool("warm.db");
  scan_once(state, pool, kClips);
  std::uint64_t rchar = 0, read_bytes = 0;
  for (auto _ : state) {
    auto before = io_counters();
    scan_once(state, pool, 0);
    auto after = io_counters();
    rchar += after.first - before.first;
    read_bytes += after.second - before.second;
  }
  state.counters["rchar"] = benchmark::Counter(static_cast<double>(rchar), benchmark::Counter::kAvgIterations);
  state.counters["read_bytes"] = benchmark::Counter(static_cast<double>(read_bytes), benchmark::Counter::kAvgIterations);
}

// The scan as a user starts it from a terminal: one `tavrin invoke` process into an empty library.
void BM_TavrinInvokeColdScan(benchmark::State& state) {
  const fs::path home = g_dir / "invoke-home";
  const fs::path said = g_dir / "invoke-scan.err";
  const std::string env = test_support::isolated_env(home);
  const std::string scan = env + TAVRIN_BIN " invoke media_library_scan_path " +
                           test_support::shell_quote(R"({"path":")" + g_tree.string() +
                                                     R"(","extractThumbnail":false,"onProgress":1})") +
                           " >/dev/null 2>" + test_support::shell_quote(said.string());
  const std::string expected = R"({"event":"completed","data":{"folderId":null,"indexed":)" + std::to_string(kClips) + ",";
  for (auto _ : state) {
    state.PauseTiming();
    std::error_code ec;
    fs::remove_all(home, ec);
    if (std::system((env + TAVRIN_BIN " invoke assets_list >/dev/null 2>&1").c_str()) != 0)
      return state.SkipWithError("tavrin could not make its data folder");
    state.ResumeTiming();
    if (std::system(scan.c_str()) != 0) return state.SkipWithError("tavrin invoke failed");
    state.PauseTiming();
    if (test_support::read_file(said).find(expected) == std::string::npos)
      return state.SkipWithError("unexpected counts");
    state.ResumeTiming();
  }
  state.counters["files_per_s"] = benchmark::Counter(kClips, benchmark::Counter::kIsIterationInvariantRate);
}

void run(benchmark::State& state, const char* tool, const std::string& cmd) {
  if (!have(tool)) return state.SkipWithError((std::string(tool) + " is not installed").c_str());
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError(("failed: " + cmd).c_str());
}

void BM_ExiftoolRecursiveJson(benchmark::State& s) { run(s, "exiftool", "exiftool -q -r -json " + q(g_tree) + " >/dev/null"); }
void BM_MediainfoJson(benchmark::State& s) {
  run(s, "mediainfo", "mediainfo --Output=JSON " + q(g_tree) + " >/dev/null");
}
void BM_FindCount(benchmark::State& s) { run(s, "find", "find " + q(g_tree) + " -type f | wc -l >/dev/null"); }

// From the end of the last write to the watcher's Indexed report.
void BM_WatcherLatency(benchmark::State& state) {
  auto pool = fresh_pool("watch.db");
  fs::path root = g_dir / "watched";
  fs::create_directories(root);
  std::mutex m;
  std::condition_variable cv;
  int indexed = 0;
  auto cb = std::make_shared<const std::function<void(const watcher::IndexChange&)>>([&](const watcher::IndexChange&) {
    std::lock_guard lock(m);
    ++indexed;
    cv.notify_all();
  });
  auto w = watcher::FolderWatcher::create(pool, {root}, g_dir / "thumbs", cb);
  if (!w) return state.SkipWithError(w.error().display().c_str());
  int n = 0;
  for (auto _ : state) {
    fs::copy_file(g_tree / "day0" / ("clip" + std::to_string(n) + ".mp4"), root / ("w" + std::to_string(n) + ".mp4"));
    ++n;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return indexed >= n; });
  }
}

// inotifywait seeing the close of a written file: the floor of any watcher.
void BM_InotifywaitFloor(benchmark::State& state) {
  if (!have("inotifywait")) return state.SkipWithError("inotifywait is not installed");
  fs::path root = g_dir / "floor";
  fs::create_directories(root);
  int fds[2];
  if (::pipe(fds) != 0) return state.SkipWithError("pipe failed");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    ::close(fds[1]);
    ::execlp("inotifywait", "inotifywait", "-q", "-m", "-r", "-e", "close_write", "--format", "%f", root.c_str(),
             static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  FILE* p = ::fdopen(fds[0], "r");
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its watches are set up
  char line[512];
  int n = 0;
  for (auto _ : state) {
    fs::copy_file(g_tree / "day0" / ("clip" + std::to_string(n) + ".mp4"), root / ("f" + std::to_string(n) + ".mp4"));
    ++n;
    if (!std::fgets(line, sizeof line, p)) {
      state.SkipWithError("inotifywait ended");
      break;
    }
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::fclose(p);
}

}  // namespace

int main(int argc, char** argv) {
  g_dir = test_support::new_temp_dir("media-index-scan-bench");
  g_tree = g_dir / "tree";
  if (const char* v = std::getenv("TAVRIN_BENCH_SCAN_CLIPS"); v && std::atoi(v) > 0) kClips = std::atoi(v);
  make_tree();
  const std::string n = std::to_string(kClips) + "clips";
  benchmark::RegisterBenchmark(("ColdScan/" + n).c_str(), BM_ColdScan)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
  benchmark::RegisterBenchmark(("TavrinInvokeColdScan/" + n).c_str(), BM_TavrinInvokeColdScan)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3)
      ->UseRealTime();
  benchmark::RegisterBenchmark(("WarmRescan/" + n).c_str(), BM_WarmRescan)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark(("ExiftoolRecursiveJson/" + n).c_str(), BM_ExiftoolRecursiveJson)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(2);
  benchmark::RegisterBenchmark(("MediainfoJson/" + n).c_str(), BM_MediainfoJson)->Unit(benchmark::kMillisecond)->Iterations(2);
  benchmark::RegisterBenchmark(("FindWcL/" + n).c_str(), BM_FindCount)->Unit(benchmark::kMillisecond)->Iterations(5);
  benchmark::RegisterBenchmark("WatcherLastWriteToIndexed", BM_WatcherLatency)->Unit(benchmark::kMillisecond)->Iterations(10);
  benchmark::RegisterBenchmark("InotifywaitFloor", BM_InotifywaitFloor)->Unit(benchmark::kMillisecond)->Iterations(10);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(g_dir, ec);
  return 0;
}
