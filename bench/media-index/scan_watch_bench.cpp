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
//
// TavrinInstanceColdScan is the same scan handed to a running instance (`tavrin run` in a home of its
// own, no display), each iteration taking turns with the process form on a fresh library of each
// (instance_over_process, lower is better), with one of three followers (the argument): 0, nobody,
// the end seen by asking the scan's status over the command socket until it says the scan is over
// (its last message handed on); 1, a listener attached beforehand as `tavrin listen` attaches, read
// here at once, timed to the "completed" message it receives; 2, a `tavrin listen` process whose JSON
// lines a pipe takes (as `tavrin listen | …`), the end seen by asking the status, and every progress
// message of the scan checked to have reached it in order, the end last. A follower should cost the
// scan little: instance_over_process of 1 and 2 beside that of 0. TavrinInstanceMemory reports the
// instance's VmRSS once it has settled before the scan (rss_before_kb), after the first scan and after
// a rescan of the same tree, over that before; with thumbnails on, over the tree's first folder (200
// clips).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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

using test_support::shell_quote;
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
               "-pix_fmt yuv420p -movflags +faststart " + shell_quote(g_clip)).c_str());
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

std::string scan_args(const fs::path& tree, bool thumbnails) {
  return test_support::shell_quote(R"({"path":")" + tree.string() + R"(","extractThumbnail":)" +
                                   (thumbnails ? "true" : "false") + R"(,"onProgress":1})");
}
std::string completed_with(int indexed) {
  return R"({"event":"completed","data":{"folderId":null,"indexed":)" + std::to_string(indexed) + ",";
}
double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// The scan as a user starts it from a terminal: one `tavrin invoke` process into an empty library (its
// data folder made beforehand, untimed). Its seconds, or a negative number with `failure` said.
double process_cold_scan(std::string& failure) {
  const fs::path home = g_dir / "invoke-home";
  const fs::path said = g_dir / "invoke-scan.err";
  const std::string env = test_support::isolated_env(home);
  std::error_code ec;
  fs::remove_all(home, ec);
  if (std::system((env + test_support::shell_quote(TAVRIN_BIN) + " invoke assets_list >/dev/null 2>&1").c_str()) != 0)
    return failure = "tavrin could not make its data folder", -1;
  const auto start = std::chrono::steady_clock::now();
  if (std::system((env + test_support::shell_quote(TAVRIN_BIN) + " invoke media_library_scan_path " + scan_args(g_tree, false) +
                   " >/dev/null 2>" +
                   test_support::shell_quote(said.string()))
                      .c_str()) != 0)
    return failure = "tavrin invoke failed", -1;
  const double seconds = seconds_since(start);
  if (test_support::read_file(said).find(completed_with(kClips)) == std::string::npos)
    return failure = "unexpected counts", -1;
  return seconds;
}

void BM_TavrinInvokeColdScan(benchmark::State& state) {
  for (auto _ : state) {
    std::string failure;
    const double seconds = process_cold_scan(failure);
    if (seconds < 0) return state.SkipWithError(failure.c_str());
    state.SetIterationTime(seconds);
  }
  state.counters["files_per_s"] = benchmark::Counter(kClips, benchmark::Counter::kIsIterationInvariantRate);
}

// Who follows a scan of the instance (see TavrinInstanceColdScan above).
enum class Follower { None = 0, Socket = 1, Listen = 2 };

// The processor time a process has taken so far (user and system), in seconds; 0 when it cannot be read.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // After the name: the state (3rd field), ..., utime (14th) and stime (15th).
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::atof(field.c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// One request on a connection of its own to the command socket at `socket`: the answer's line, or "".
std::string ask_instance(const fs::path& socket, const std::string& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
  std::string got;
  if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
      ::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; got.find('\n') == std::string::npos && (n = ::read(fd, buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<std::size_t>(n));
  }
  if (fd >= 0) ::close(fd);
  return got;
}

// A `tavrin listen` process following the instance, its JSON lines taken by a pipe read here as they
// come. It checks what it heard of a path scan: every "parsing" message in order (current 1, 2, …),
// then the "completed" message last.
class ListenProcess {
 public:
  explicit ListenProcess(const std::string& env) {
    out_ = ::popen(
        (env + "sh -c " + test_support::shell_quote("echo $$; exec " + test_support::shell_quote(TAVRIN_BIN) + " listen") + " 2>/dev/null")
            .c_str(),
        "r");
    char line[64];
    if (out_ && std::fgets(line, sizeof line, out_)) pid_ = std::atoi(line);
    reader_ = std::thread([this] {
      char buf[65536];
      std::string line;
      while (out_ && std::fgets(buf, sizeof buf, out_)) {
        line += buf;
        if (line.back() != '\n') continue;
        heard(line);
        line.clear();
      }
    });
  }
  ~ListenProcess() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (reader_.joinable()) reader_.join();
    if (out_) ::pclose(out_);
  }
  // Waits (at most 20 s) until it is listening.
  bool listening() { return wait([&] { return listening_; }); }
  pid_t pid() const { return pid_; }
  // Waits (at most 60 s) for the scan's end; what was wrong with what it heard, or "".
  std::string heard_scan(int files) {
    if (!wait([&] { return completed_; }, std::chrono::seconds(60))) return "the follower never heard the scan's end";
    std::lock_guard lock(m_);
    if (!wrong_.empty()) return wrong_;
    if (parsed_ != files) return "the follower heard " + std::to_string(parsed_) + " of " + std::to_string(files) + " files";
    return "";
  }

 private:
  template <class Done>
  bool wait(Done done, std::chrono::seconds bound = std::chrono::seconds(20)) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, bound, done);
  }
  void heard(const std::string& line) {
    std::lock_guard lock(m_);
    if (line.find("\"listening\":true") != std::string::npos) listening_ = true;
    static constexpr std::string_view kParsing = R"("event":"parsing","data":{"current":)";
    if (auto at = line.find(kParsing); at != std::string::npos) {
      const int current = std::atoi(line.c_str() + at + kParsing.size());
      if (completed_ && wrong_.empty()) wrong_ = "a file's message came after the scan's end";
      if (current != parsed_ + 1 && wrong_.empty())
        wrong_ = "file " + std::to_string(current) + " came after file " + std::to_string(parsed_);
      parsed_ = current;
    }
    if (line.find(R"("event":"completed")") != std::string::npos) completed_ = true;
    cv_.notify_all();
  }

  FILE* out_ = nullptr;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  bool listening_ = false, completed_ = false;
  int parsed_ = 0;
  std::string wrong_;
};

// A running instance in a home of its own, without a display (its interface served on loopback), and
// what follows a scan there. Its output is read to the end, so that it never waits on a full pipe.
class Instance {
 public:
  explicit Instance(Follower follower = Follower::Socket) : home_(g_dir / "instance-home"), follower_(follower) {
    std::error_code ec;
    fs::remove_all(home_, ec);
    env_ = "env -u DISPLAY -u WAYLAND_DISPLAY " + test_support::isolated_env(home_);
    auto started = test_support::start_instance(
        env_ + "sh -c " + test_support::shell_quote("echo $$; exec " + test_support::shell_quote(TAVRIN_BIN) + " run") + " 2>&1");
    out_ = started.out;
    pid_ = started.pid;
    failure_ = started.failure;
    if (out_) drain_ = std::thread([f = out_] {
      char buf[4096];
      while (std::fread(buf, 1, sizeof buf, f) > 0) {
      }
    });
    if (!failure_.empty()) return;
    socket_ = test_support::sockets_of(home_) / "run" / "app.tavrin.desktop" / "command.sock";
    const fs::path& socket = socket_;
    if (follower == Follower::Listen) {
      listen_process_ = std::make_unique<ListenProcess>(env_);
      if (!listen_process_->listening()) failure_ = "tavrin listen did not start listening";
    }
    if (follower != Follower::Socket) return;
    // What `tavrin listen` asks for, read here as the instance writes it: the program's printer holds
    // lines up to 100 ms before writing them to a pipe, which would be counted as the scan's.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    const std::string ask = "{\"listen\":true}\n";
    char line[256];
    if (fd >= 0 && ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::write(fd, ask.data(), ask.size()) == static_cast<ssize_t>(ask.size()))
      listen_ = ::fdopen(std::exchange(fd, -1), "r");
    if (fd >= 0) ::close(fd);
    if (!listen_ || !std::fgets(line, sizeof line, listen_) || !std::strstr(line, "\"listening\":true"))
      failure_ = "cannot listen to the instance at " + socket.string();
  }
  ~Instance() {
    listen_process_.reset();
    if (listen_) std::fclose(listen_);
    if (pid_ > 0) ::kill(pid_, SIGKILL);
    if (drain_.joinable()) drain_.join();
    test_support::kill_instance(pid_, out_);
  }
  const std::string& failure() const { return failure_; }
  pid_t pid() const { return pid_; }
  long rss_kb() const { return test_support::proc_status_kb(pid_, "VmRSS"); }

  // VmRSS once four samples 250 ms apart agree within 1 % (at most 20 s).
  long settled_rss_kb() const {
    std::vector<long> last;
    for (int i = 0; i < 80; ++i) {
      last.push_back(rss_kb());
      if (last.size() > 4) last.erase(last.begin());
      if (last.size() == 4 && *std::max_element(last.begin(), last.end()) - *std::min_element(last.begin(), last.end()) <=
                                  last.back() / 100)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    return last.back();
  }

  // Hands the scan to the instance; its seconds to the "completed" message, or a negative number with
  // the failure said.
  // The processor time the instance, and its `tavrin listen` follower, took in the last scan.
  double instance_cpu() const { return instance_cpu_; }
  double follower_cpu() const { return follower_cpu_; }

  double scan(const fs::path& tree, bool thumbnails, int expect_indexed) {
    const double instance_before = cpu_seconds(pid_);
    const double follower_before = listen_process_ ? cpu_seconds(listen_process_->pid()) : 0;
    const auto took = [&](double seconds) {
      instance_cpu_ = cpu_seconds(pid_) - instance_before;
      if (listen_process_) follower_cpu_ = cpu_seconds(listen_process_->pid()) - follower_before;
      return seconds;
    };
    const auto start = std::chrono::steady_clock::now();
    if (std::system((env_ + test_support::shell_quote(TAVRIN_BIN) + " invoke media_library_scan_path " + scan_args(tree, thumbnails) +
                     " >/dev/null 2>&1")
                        .c_str()) != 0)
      return failure_ = "tavrin invoke failed", -1;
    if (follower_ != Follower::Socket) {
      // The status turns false once the scan's last message has been handed on.
      const std::string ask = R"({"invoke":"media_library_get_scan_status","args":{}})" "\n";
      for (;;) {
        const std::string status = ask_instance(socket_, ask);
        if (status.starts_with(R"({"ok":true,"answer":false)")) break;
        if (!status.starts_with(R"({"ok":true,"answer":true)")) return failure_ = "the scan's status: " + status, -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      const double seconds = took(seconds_since(start));
      if (listen_process_)
        if (auto wrong = listen_process_->heard_scan(expect_indexed); !wrong.empty()) return failure_ = wrong, -1;
      return seconds;
    }
    const std::string completed = completed_with(expect_indexed);
    std::string line;
    char buf[4096];
    while (std::fgets(buf, sizeof buf, listen_)) {
      line += buf;
      if (line.back() != '\n') continue;
      if (line.find("\"event\":\"completed\"") != std::string::npos) {
        const double seconds = took(seconds_since(start));
        if (line.find(completed) == std::string::npos) return failure_ = "unexpected counts: " + line, -1;
        return seconds;
      }
      line.clear();
    }
    return failure_ = "the instance ended the listening before the scan completed", -1;
  }

 private:
  fs::path home_, socket_;
  Follower follower_;
  std::string env_, failure_;
  FILE* out_ = nullptr;
  FILE* listen_ = nullptr;
  std::unique_ptr<ListenProcess> listen_process_;
  pid_t pid_ = -1;
  std::thread drain_;
  double instance_cpu_ = 0, follower_cpu_ = 0;
};

// Each iteration: the process form, then a fresh instance (started and settled, untimed) taking the
// same scan into its empty library, followed as the argument says. The time is the instance's.
void BM_TavrinInstanceColdScan(benchmark::State& state) {
  double process = 0, instance = 0, instance_cpu = 0, follower_cpu = 0;
  for (auto _ : state) {
    std::string failure;
    const double p = process_cold_scan(failure);
    if (p < 0) return state.SkipWithError(failure.c_str());
    Instance in(static_cast<Follower>(state.range(0)));
    if (!in.failure().empty()) return state.SkipWithError(in.failure().c_str());
    in.settled_rss_kb();
    const double i = in.scan(g_tree, false, kClips);
    if (i < 0) return state.SkipWithError(in.failure().c_str());
    state.SetIterationTime(i);
    process += p;
    instance += i;
    instance_cpu += in.instance_cpu();
    follower_cpu += in.follower_cpu();
  }
  // The processor time of the instance in the scan, and of a `tavrin listen` follower.
  state.counters["instance_cpu_ms"] = benchmark::Counter(instance_cpu * 1000, benchmark::Counter::kAvgIterations);
  state.counters["follower_cpu_ms"] = benchmark::Counter(follower_cpu * 1000, benchmark::Counter::kAvgIterations);
  state.counters["files_per_s"] = benchmark::Counter(kClips, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["process_ms"] = benchmark::Counter(process * 1000, benchmark::Counter::kAvgIterations);
  state.counters["instance_over_process"] = process > 0 ? instance / process : 0;
}

// The instance's resident memory around a scan and a rescan of the same tree (thumbnails: the argument).
void BM_TavrinInstanceMemory(benchmark::State& state) {
  const bool thumbnails = state.range(0) != 0;
  // Thumbnails cost a picture per clip: the tree's first folder only.
  const fs::path tree = thumbnails ? g_tree / "day0" : g_tree;
  const int clips = thumbnails ? std::min(kClips, 200) : kClips;
  long before = 0, after_scan = 0, after_rescan = 0;
  for (auto _ : state) {
    Instance in;
    if (!in.failure().empty()) return state.SkipWithError(in.failure().c_str());
    before = in.settled_rss_kb();
    const double first = in.scan(tree, thumbnails, clips);
    if (first < 0) return state.SkipWithError(in.failure().c_str());
    after_scan = in.settled_rss_kb();
    const double again = in.scan(tree, thumbnails, 0);
    if (again < 0) return state.SkipWithError(in.failure().c_str());
    after_rescan = in.settled_rss_kb();
    state.SetIterationTime(first + again);
  }
  state.counters["rss_before_kb"] = static_cast<double>(before);
  state.counters["rss_after_scan_over_before"] = before > 0 ? static_cast<double>(after_scan) / before : 0;
  state.counters["rss_after_rescan_over_before"] = before > 0 ? static_cast<double>(after_rescan) / before : 0;
}

void run(benchmark::State& state, const char* tool, const std::string& cmd) {
  if (!have(tool)) return state.SkipWithError((std::string(tool) + " is not installed").c_str());
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) return state.SkipWithError(("failed: " + cmd).c_str());
}

void BM_ExiftoolRecursiveJson(benchmark::State& s) { run(s, "exiftool", "exiftool -q -r -json " + shell_quote(g_tree) + " >/dev/null"); }
void BM_MediainfoJson(benchmark::State& s) {
  run(s, "mediainfo", "mediainfo --Output=JSON " + shell_quote(g_tree) + " >/dev/null");
}
void BM_FindCount(benchmark::State& s) { run(s, "find", "find " + shell_quote(g_tree) + " -type f | wc -l >/dev/null"); }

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
      ->UseManualTime();
  benchmark::RegisterBenchmark(("TavrinInstanceColdScan/" + n).c_str(), BM_TavrinInstanceColdScan)
      ->ArgName("follower")
      ->Arg(0)
      ->Arg(1)
      ->Arg(2)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(3)
      ->UseManualTime();
  benchmark::RegisterBenchmark(("TavrinInstanceMemory/" + n).c_str(), BM_TavrinInstanceMemory)
      ->ArgName("thumbnails")
      ->Arg(0)
      ->Arg(1)
      ->Unit(benchmark::kMillisecond)
      ->Iterations(1)
      ->UseManualTime();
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
