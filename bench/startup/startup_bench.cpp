// What one `tavrin invoke` costs as a process, beside programs that do the same work:
//   metadata of a small and of a ~2 GB MXF file against `mediainfo --Output=JSON` and `exiftool -j`,
//   and the same for a small and a ~2 GB fragmented MP4 (what cameras, phones and streaming tools write:
//   a movie box without samples, then a `moof` and `mdat` pair for every second), and for a small and a
//   ~1 GB MXF recording cut short (a card pulled while recording: the header partition left open and
//   incomplete, the file ending inside the essence, with no footer and no random index pack),
//   `get_gpu_info` against `/bin/true`, `db_get_migration_info` (which opens and migrates the
//   application database and reads its ledger) against the `sqlite3` shell reading the same ledger,
//   and the first cloud call of a process, `get_oauth_redirect_uri` against the fake cloud over TLS
//   (its test authority trusted through TAVRIN_CLOUD_CA_FILE), against `get_gpu_info`, which calls
//   no one.
// Every comparison runs two ways, with the files in the page cache:
//   - Warm: each program in blocks of runs after a run of its own that is not counted (the way
//     hyperfine measures), the two programs' blocks taking turns so that drift of the machine falls
//     on both;
//   - Interleaved: the two programs one after the other in every round, so that each starts right
//     after the other one. On a virtual machine a short process then also pays for the caches the
//     other one (or the idle time while it ran) took from it.
// Before each comparison both programs' executables leave the page cache, and their first run reads them
// back as any start after a boot does (settle(), below): a file the build has just written is held in the
// cache in larger pieces than one read in by page faults, and on a virtual machine it starts some tenths
// of a millisecond faster, so without this a freshly built `tavrin` would be measured against peers read
// in long ago.
// Each reports the median wall and CPU (user + system) times of both programs and the ratios
// tavrin / other (the bounds of start-up, docs/startup.md: `db_get_migration_info` at most 1.4 of
// `sqlite3`, the small MXF at most 0.20 of `mediainfo`); the CPU figures hold on a busy machine, where
// wall times of short processes mostly measure the scheduler. The large files are made once with ffmpeg into the build's bench-data folder
// (TAVRIN_BENCH_LARGE_MB sets their size, the cut recording keeping half of it; 0 leaves them out).
// TAVRIN_BENCH_BIN runs another build of the program in the same way (another checkout's, for a
// figure before a change beside the one after), TAVRIN_BENCH_DATA keeps the files and the private
// home in another folder (one that the user running the benchmark may write, such as an unprivileged
// user under setpriv).
#include <benchmark/benchmark.h>

#include <fake_cloud/fake_cloud.hpp>
#include <tavrin_fs/system_copy.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Times {
  double wall = -1;  // seconds; negative when the program failed
  double cpu = 0;    // user + system seconds of the child
};

// A program's command line, and the variables it gets besides the benchmark's environment.
struct Command {
  std::vector<std::string> argv;
  std::vector<std::string> env = {};
};

// Runs a program with its output thrown away.
Times run(const Command& command) {
  std::vector<char*> args;
  for (const auto& a : command.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (const auto& e : command.env) env.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e; ++e) env.push_back(*e);
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return {};
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  auto t1 = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  auto secs = [](const timeval& tv) { return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6; };
  return {std::chrono::duration<double>(t1 - t0).count(), secs(ru.ru_utime) + secs(ru.ru_stime)};
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

const fs::path& data_dir() {
  static const fs::path d = [] {
    const char* other = std::getenv("TAVRIN_BENCH_DATA");
    fs::path p = other && *other ? other : BENCH_DATA;
    fs::create_directories(p);
    return p;
  }();
  return d;
}

// A private home, so the benchmark never touches the user's application data.
void isolate() {
  static bool done = false;
  if (done) return;
  fs::path home = data_dir() / "home";
  fs::create_directories(home / "run");
  fs::permissions(home / "run", fs::perms::owner_all);
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("XDG_STATE_HOME");
  ::unsetenv("XDG_CACHE_HOME");
  done = true;
}

std::string small_file() {
  fs::path p = data_dir() / "small.mxf";
  if (!fs::exists(p))
    sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 "
       "-c:v mpeg2video -c:a pcm_s16le -timecode 01:00:00:00 -f mxf '" + p.string() + "'");
  return p.string();
}

std::string large_file() {
  const char* mb_env = std::getenv("TAVRIN_BENCH_LARGE_MB");
  long mb = mb_env ? std::atol(mb_env) : 2048;
  if (mb <= 0) return {};
  fs::path p = data_dir() / ("large-" + std::to_string(mb) + "mb.mxf");
  if (fs::exists(p)) return p.string();
  // Four seconds of DNxHD at 185 Mb/s (about 92 MB), then repeated by stream copy to the size asked.
  fs::path unit = data_dir() / "unit.mxf";
  if (!sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=sample_rate=48000 -t 4 "
          "-c:v dnxhd -b:v 185M -pix_fmt yuv422p -c:a pcm_s24le -timecode 10:00:00:00 -f mxf '" + unit.string() + "'"))
    return {};
  long loops = mb / 92;
  fs::path tmp = p;
  tmp += ".part";
  if (!sh("ffmpeg -nostdin -v error -y -stream_loop " + std::to_string(loops) + " -i '" + unit.string() +
          "' -c copy -f mxf '" + tmp.string() + "'"))
    return {};
  fs::rename(tmp, p);
  return p.string();
}

// Two seconds of H.264 and AAC in fragments of a second.
std::string small_fragmented_file() {
  fs::path p = data_dir() / "small-fragmented.mp4";
  if (!fs::exists(p))
    sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 -t 2 "
       "-c:v libx264 -preset ultrafast -g 25 -c:a aac -movflags frag_keyframe+empty_moov '" + p.string() + "'");
  return p.string();
}

std::string large_fragmented_file() {
  const char* mb_env = std::getenv("TAVRIN_BENCH_LARGE_MB");
  long mb = mb_env ? std::atol(mb_env) : 2048;
  if (mb <= 0) return {};
  fs::path p = data_dir() / ("large-" + std::to_string(mb) + "mb-fragmented.mp4");
  if (fs::exists(p)) return p.string();
  // Four seconds of near-lossless 1080p H.264 with sound, then repeated by stream copy into fragments.
  fs::path unit = data_dir() / "unit-h264.mp4";
  if (!sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=1920x1080:rate=25 -f lavfi -i sine=sample_rate=48000 -t 4 "
          "-c:v libx264 -preset ultrafast -qp 4 -g 25 -c:a aac '" + unit.string() + "'"))
    return {};
  long loops = std::max<long>(1, static_cast<long>(mb * 1024 * 1024 / static_cast<long>(fs::file_size(unit))));
  fs::path tmp = p;
  tmp += ".part.mp4";
  if (!sh("ffmpeg -nostdin -v error -y -stream_loop " + std::to_string(loops) + " -i '" + unit.string() +
          "' -c copy -movflags frag_keyframe+empty_moov '" + tmp.string() + "'"))
    return {};
  fs::rename(tmp, p);
  return p.string();
}

// Written as a camera writes, to a stream it cannot seek back in (the header partition stays open and
// incomplete), twelve seconds of MPEG-2 cut after 45 % of the file: the footer and the random index pack
// never arrived.
std::string small_cut_file() {
  fs::path p = data_dir() / "small-cut.mxf";
  if (fs::exists(p)) return p.string();
  fs::path whole = data_dir() / "small-cut-source.mxf";
  if (!sh("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=sample_rate=48000 "
          "-t 12 -c:v mpeg2video -g 12 -c:a pcm_s16le -timecode 01:00:00:00 -f mxf pipe:1 > '" + whole.string() + "'"))
    return {};
  fs::path tmp = p;
  tmp += ".part";
  fs::copy_file(whole, tmp, fs::copy_options::overwrite_existing);
  fs::resize_file(tmp, fs::file_size(whole) * 45 / 100);
  fs::rename(tmp, p);
  return p.string();
}

// The large clip's essence looped to a stream the same way, the recording stopping at half the size asked.
std::string large_cut_file() {
  const char* mb_env = std::getenv("TAVRIN_BENCH_LARGE_MB");
  long mb = mb_env ? std::atol(mb_env) : 2048;
  if (mb <= 0) return {};
  fs::path p = data_dir() / ("large-" + std::to_string(mb) + "mb-cut.mxf");
  if (fs::exists(p)) return p.string();
  if (large_file().empty()) return {};  // also makes the unit clip
  fs::path unit = data_dir() / "unit.mxf";
  fs::path tmp = p;
  tmp += ".part";
  const long keep = mb * 1024 * 1024 / 2;
  // head stops reading at the cut, and ffmpeg then stops on the closed pipe.
  sh("ffmpeg -nostdin -v quiet -y -stream_loop " + std::to_string(mb / 92) + " -i '" + unit.string() +
     "' -c copy -f mxf pipe:1 | head -c " + std::to_string(keep) + " > '" + tmp.string() + "'");
  if (!fs::exists(tmp) || static_cast<long>(fs::file_size(tmp)) != keep) return {};
  fs::rename(tmp, p);
  return p.string();
}

// Drops the pages of a program's executable from the page cache (those no running process maps), so
// that its next start reads it in by page faults, whether the build has just written it or not.
void settle(const Command& command) {
  const std::string& program = command.argv.front();
  const auto file = program.find('/') != std::string::npos ? std::optional<fs::path>(program) : tavrin_fs::find_on_path(program);
  const int fd = file ? ::open(file->c_str(), O_RDONLY | O_CLOEXEC) : -1;
  if (fd < 0) return;
  (void)::fdatasync(fd);  // only clean pages can be dropped: a file the build just wrote is written out first
  (void)::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
  ::close(fd);
}

enum class Order { Warm, Interleaved };

// Runs per block of the warm order, after the one run that is not counted.
constexpr int kBlock = 5;

void compare(benchmark::State& state, Order order, const Command& ours, const Command& other) {
  isolate();
  settle(ours);
  settle(other);
  if (run(ours).wall < 0 || run(other).wall < 0) {  // also warms the cache
    state.SkipWithError("a program failed or is missing");
    return;
  }
  std::vector<double> wall_a, wall_b, cpu_a, cpu_b;
  // One block of `n` counted runs of `argv`, after `warm_up` runs that are not counted.
  auto block = [&](const Command& command, int warm_up, int n, std::vector<double>& wall, std::vector<double>& cpu) {
    for (int i = 0; i < warm_up + n; ++i) {
      const Times t = run(command);
      if (t.wall < 0) return false;
      if (i < warm_up) continue;
      wall.push_back(t.wall);
      cpu.push_back(t.cpu);
    }
    return true;
  };
  for (auto _ : state) {
    const bool ok = order == Order::Warm
                        ? block(ours, 1, kBlock, wall_a, cpu_a) && block(other, 1, kBlock, wall_b, cpu_b)
                        : block(ours, 0, 1, wall_a, cpu_a) && block(other, 0, 1, wall_b, cpu_b);
    if (!ok) {
      state.SkipWithError("a program failed");
      return;
    }
  }
  const double wa = median(wall_a), wb = median(wall_b), ca = median(cpu_a), cb = median(cpu_b);
  state.counters["tavrin_ms"] = wa * 1e3;
  state.counters["other_ms"] = wb * 1e3;
  state.counters["ratio"] = wb > 0 ? wa / wb : 0;
  state.counters["tavrin_cpu_ms"] = ca * 1e3;
  state.counters["other_cpu_ms"] = cb * 1e3;
  state.counters["cpu_ratio"] = cb > 0 ? ca / cb : 0;
}

// The program measured: this build's, or TAVRIN_BENCH_BIN.
const std::string& tavrin() {
  static const std::string bin = [] {
    const char* other = std::getenv("TAVRIN_BENCH_BIN");
    return std::string(other && *other ? other : TAVRIN_BIN);
  }();
  return bin;
}

Command metadata(const std::string& file) {
  return {{tavrin(), "invoke", "get_media_metadata", "{\"p\":\"" + file + "\"}"}};
}

void BM_GpuInfo_vs_True(benchmark::State& s, Order o) { compare(s, o, {{tavrin(), "invoke", "get_gpu_info"}}, {{"/bin/true"}}); }

// The application database of the private home, made and migrated by the program's first use of it.
void BM_MigrationInfo_vs_Sqlite3(benchmark::State& s, Order o) {
  isolate();
  const Command ours{{tavrin(), "invoke", "db_get_migration_info"}};
  if (run(ours).wall < 0) return s.SkipWithError("db_get_migration_info failed");
  const fs::path db = data_dir() / "home" / ".local" / "share" / "app.tavrin.desktop" / "data.db";
  compare(s, o, ours,
          {{"sqlite3", db.string(),
            "SELECT version, description, CAST(installed_on AS TEXT) AS installed_on FROM _migrations ORDER BY version ASC"}});
}

// The fake cloud over TLS with its test authority, started once for the run.
struct TlsCloud {
  std::unique_ptr<fake_cloud::FakeCloud> cloud;
  std::vector<std::string> env;  // GRPC_SERVER_URL and TAVRIN_CLOUD_CA_FILE for the program
};
const TlsCloud* tls_cloud() {
  static const std::unique_ptr<TlsCloud> c = []() -> std::unique_ptr<TlsCloud> {
    const fs::path dir = data_dir() / "pki";
    fs::create_directories(dir);
    auto pki = fake_cloud::make_test_pki(dir.string());
    if (!pki) return nullptr;
    auto cloud = fake_cloud::FakeCloud::start(pki->server);
    if (!cloud || !(*cloud)->load_json_file(FAKE_CLOUD_SCENARIOS "/sign-in.json")) return nullptr;
    auto out = std::make_unique<TlsCloud>();
    out->env = {"GRPC_SERVER_URL=" + (*cloud)->url(), "TAVRIN_CLOUD_CA_FILE=" + pki->ca_file};
    out->cloud = std::move(*cloud);
    return out;
  }();
  return c.get();
}
void BM_FirstCloudCall_vs_GpuInfo(benchmark::State& s, Order o) {
  const TlsCloud* cloud = tls_cloud();
  if (!cloud) return s.SkipWithError("the fake cloud did not start");
  compare(s, o, {{tavrin(), "invoke", "get_oauth_redirect_uri", "{\"provider\":1}"}, cloud->env},
          {{tavrin(), "invoke", "get_gpu_info"}});
}
void BM_SmallMxf_vs_Mediainfo(benchmark::State& s, Order o) {
  auto f = small_file();
  compare(s, o, metadata(f), {{"mediainfo", "--Output=JSON", f}});
}
void BM_SmallMxf_vs_Exiftool(benchmark::State& s, Order o) {
  auto f = small_file();
  compare(s, o, metadata(f), {{"exiftool", "-j", f}});
}
void BM_LargeMxf_vs_Mediainfo(benchmark::State& s, Order o) {
  auto f = large_file();
  if (f.empty()) return s.SkipWithError("no large file");
  compare(s, o, metadata(f), {{"mediainfo", "--Output=JSON", f}});
}
void BM_LargeMxf_vs_Exiftool(benchmark::State& s, Order o) {
  auto f = large_file();
  if (f.empty()) return s.SkipWithError("no large file");
  compare(s, o, metadata(f), {{"exiftool", "-j", f}});
}

void BM_SmallFragmentedMp4_vs_Mediainfo(benchmark::State& s, Order o) {
  auto f = small_fragmented_file();
  compare(s, o, metadata(f), {{"mediainfo", "--Output=JSON", f}});
}
void BM_SmallFragmentedMp4_vs_Exiftool(benchmark::State& s, Order o) {
  auto f = small_fragmented_file();
  compare(s, o, metadata(f), {{"exiftool", "-j", f}});
}
void BM_LargeFragmentedMp4_vs_Mediainfo(benchmark::State& s, Order o) {
  auto f = large_fragmented_file();
  if (f.empty()) return s.SkipWithError("no large file");
  compare(s, o, metadata(f), {{"mediainfo", "--Output=JSON", f}});
}
void BM_LargeFragmentedMp4_vs_Exiftool(benchmark::State& s, Order o) {
  auto f = large_fragmented_file();
  if (f.empty()) return s.SkipWithError("no large file");
  compare(s, o, metadata(f), {{"exiftool", "-j", f}});
}


void BM_SmallCutMxf_vs_Mediainfo(benchmark::State& s, Order o) {
  auto f = small_cut_file();
  if (f.empty()) return s.SkipWithError("no cut file");
  compare(s, o, metadata(f), {{"mediainfo", "--Output=JSON", f}});
}
void BM_SmallCutMxf_vs_Exiftool(benchmark::State& s, Order o) {
  auto f = small_cut_file();
  if (f.empty()) return s.SkipWithError("no cut file");
  compare(s, o, metadata(f), {{"exiftool", "-j", f}});
}
void BM_LargeCutMxf_vs_Mediainfo(benchmark::State& s, Order o) {
  auto f = large_cut_file();
  if (f.empty()) return s.SkipWithError("no large file");
  compare(s, o, metadata(f), {{"mediainfo", "--Output=JSON", f}});
}
void BM_LargeCutMxf_vs_Exiftool(benchmark::State& s, Order o) {
  auto f = large_cut_file();
  if (f.empty()) return s.SkipWithError("no large file");
  compare(s, o, metadata(f), {{"exiftool", "-j", f}});
}

}  // namespace

// Enough runs for stable medians: a short process's time varies by a few milliseconds with what ran
// just before it. An iteration of the warm order is a block of each program (kBlock counted runs).
BENCHMARK_CAPTURE(BM_GpuInfo_vs_True, warm, Order::Warm)->Unit(benchmark::kMillisecond)->Iterations(20);
BENCHMARK_CAPTURE(BM_SmallMxf_vs_Mediainfo, warm, Order::Warm)->Unit(benchmark::kMillisecond)->Iterations(12);
BENCHMARK_CAPTURE(BM_MigrationInfo_vs_Sqlite3, warm, Order::Warm)->Unit(benchmark::kMillisecond)->Iterations(12);
BENCHMARK_CAPTURE(BM_FirstCloudCall_vs_GpuInfo, warm, Order::Warm)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK_CAPTURE(BM_SmallMxf_vs_Exiftool, warm, Order::Warm)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK_CAPTURE(BM_LargeMxf_vs_Mediainfo, warm, Order::Warm)->Unit(benchmark::kMillisecond)->Iterations(12);
BENCHMARK_CAPTURE(BM_LargeMxf_vs_Exiftool, warm, Order::Warm)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK_CAPTURE(BM_SmallFragmentedMp4_vs_Mediainfo, warm, Order::Warm)->Unit(benchmark::kMillisecond)->Iterations(12);
BENCHMARK_CAPTURE(BM_SmallFragmentedMp4_vs_Exiftool, warm, Order::Warm)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK_CAPTURE(BM_LargeFragmentedMp4_vs_Mediainfo, warm, Order::Warm)->Unit(benchmark::kMillisecond)->Iterations(12);
BENCHMARK_CAPTURE(BM_LargeFragmentedMp4_vs_Exiftool, warm, Order::Warm)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK_CAPTURE(BM_SmallCutMxf_vs_Mediainfo, warm, Order::Warm)->Unit(benchmark::kMillisecond)->Iterations(12);
BENCHMARK_CAPTURE(BM_SmallCutMxf_vs_Exiftool, warm, Order::Warm)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK_CAPTURE(BM_LargeCutMxf_vs_Mediainfo, warm, Order::Warm)->Unit(benchmark::kMillisecond)->Iterations(12);
BENCHMARK_CAPTURE(BM_LargeCutMxf_vs_Exiftool, warm, Order::Warm)->Unit(benchmark::kMillisecond)->Iterations(6);
BENCHMARK_CAPTURE(BM_GpuInfo_vs_True, interleaved, Order::Interleaved)->Unit(benchmark::kMillisecond)->Iterations(100);
BENCHMARK_CAPTURE(BM_SmallMxf_vs_Mediainfo, interleaved, Order::Interleaved)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK_CAPTURE(BM_MigrationInfo_vs_Sqlite3, interleaved, Order::Interleaved)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK_CAPTURE(BM_FirstCloudCall_vs_GpuInfo, interleaved, Order::Interleaved)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK_CAPTURE(BM_SmallMxf_vs_Exiftool, interleaved, Order::Interleaved)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK_CAPTURE(BM_LargeMxf_vs_Mediainfo, interleaved, Order::Interleaved)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK_CAPTURE(BM_LargeMxf_vs_Exiftool, interleaved, Order::Interleaved)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK_CAPTURE(BM_SmallFragmentedMp4_vs_Mediainfo, interleaved, Order::Interleaved)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK_CAPTURE(BM_SmallFragmentedMp4_vs_Exiftool, interleaved, Order::Interleaved)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK_CAPTURE(BM_LargeFragmentedMp4_vs_Mediainfo, interleaved, Order::Interleaved)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK_CAPTURE(BM_LargeFragmentedMp4_vs_Exiftool, interleaved, Order::Interleaved)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK_CAPTURE(BM_SmallCutMxf_vs_Mediainfo, interleaved, Order::Interleaved)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK_CAPTURE(BM_SmallCutMxf_vs_Exiftool, interleaved, Order::Interleaved)->Unit(benchmark::kMillisecond)->Iterations(30);
BENCHMARK_CAPTURE(BM_LargeCutMxf_vs_Mediainfo, interleaved, Order::Interleaved)->Unit(benchmark::kMillisecond)->Iterations(60);
BENCHMARK_CAPTURE(BM_LargeCutMxf_vs_Exiftool, interleaved, Order::Interleaved)->Unit(benchmark::kMillisecond)->Iterations(30);

BENCHMARK_MAIN();
