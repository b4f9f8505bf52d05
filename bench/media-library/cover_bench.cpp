// The cover batch (media_library_extract_covers_from_resolve) as the interface starts it, against the
// real Bridge plugin and the stand-in Resolve.
//   BM_CoverBatch/N   N assets without pictures (N = 50, 200, 201, 400): the batch from its start to
//                     its last progress item. Counters: calls_per_asset (every Bridge request,
//                     releases of handles included), resolve_calls_per_asset (without them), and
//                     rounds. A rise of calls_per_asset is a regression: each call is a round trip.

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>

#include <fake_bridge/fake_bridge.hpp>

#include "media_index/volume_info.hpp"
#include "resolve_client/rpc/handle.hpp"
#include "tavrin/sql/recovery.hpp"
#include "tavrin/media_library/media_library.hpp"
#include "tavrin/shell/commands.hpp"
#include "test_support/app_harness.hpp"

namespace {

namespace ml = tavrin_app_lib::media_library;
using media_index::volume_info::MountedVolume;
using media_index::volume_info::VolumeKind;

// One Rig serves every run: the interface's commands, the fake Bridge and the wait for the batch's
// end. `done` is the state shared by run() and the channel callback, so both touch it under `m`.
// seed() comes before run(), since run() works on whatever rows it finds.
struct Rig {
  Rig() {
    media_index::volume_info::testing::set_enumerator(
        [] { return std::vector<MountedVolume>{{std::nullopt, "", "/", "/", VolumeKind::Internal}}; });
    media_index::volume_info::invalidate_cache();
    auto pool = tavrin_app_lib::sql::run_migrations(h.root() / "data.db");
    if (!pool) std::abort();
    h.app().manage(std::make_shared<tavrin_app_lib::sql::Pool>(std::move(*pool)));
    ml::manage_media_library_state(h.app());
    ml::register_media_library_commands(h.commands());
    // The callback captures `this`, so the Rig must keep its address. It notifies on every
    // message; the waiter in run() looks at `done` again and sleeps on if the message was only
    // progress.
    h.on_channel = [this](const std::string& message) {
      std::lock_guard lock(m);
      // The quotes belong to the pattern, so only a whole JSON string matches: "completedCount"
      // would not. Failure and cancelling end the wait too, or run() would block for good.
      if (message.find("\"completed\"") != std::string::npos || message.find("\"failed\"") != std::string::npos ||
          message.find("\"cancelled\"") != std::string::npos)
        done = true;
      cv.notify_all();
    };
  }
  // Puts the library back to N assets without pictures. The recursive query counts from 1 to n, so
  // asset 200 gets a hash ending in c8 and the path /footage/c00200.mov. Its first row does not
  // depend on n, so n must be at least 1.
  void seed(int n) {
    auto& pool = *h.app().state<tavrin_app_lib::sql::Pool>();
    (void)pool.execute("DELETE FROM media_assets");
    std::error_code ec;
    // Pictures left by the run before would spare the next batch its work.
    std::filesystem::remove_all(h.root() / "cache" / "media-library" / "thumbnails", ec);
    (void)pool.execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ?1) "
        "INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, file_mtime, volume_key, "
        "parser_version, indexed_at) SELECT printf('%064x', i), printf('/footage/c%05d.mov', i), printf('c%05d.mov', i), "
        "'mov', 1000, 1700000000, '', '0.7.1', 1700000000 FROM n",
        n);
  }
  bool run() {
    {
      std::lock_guard lock(m);
      // Reset before the call: the batch may report its end before call() returns, and a later
      // reset would wipe that out.
      done = false;
    }
    auto a = h.call("media_library_extract_covers_from_resolve", R"({"onProgress":true})");
    if (!a.ok) return false;
    std::unique_lock lock(m);
    cv.wait(lock, [&] { return done; });
    // Release the lock before spinning, as a late message needs `m` in the callback and the batch
    // could not finish without it.
    lock.unlock();
    // The last message can come before the flag falls. Waiting for the flag keeps the next seed()
    // and call clear of this batch; the wait is part of the measured time.
    auto& running = *h.app().state<ml::MediaLibraryState>()->cover_batch_running;
    while (running.load()) std::this_thread::yield();
    return true;
  }
  int requests() const { return static_cast<int>(bridge.control({{"cmd", "order"}}).size()); }
  int releases() const { return bridge.count("Handle.Release"); }

  test_support::AppHarness h{"tavrin-cover-bench"};
  fake_bridge::FakeBridge bridge;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

// Built at the first use and never deleted, so all sizes share one app and no destructor runs at
// exit.
Rig& rig() {
  static auto* r = new Rig();
  return *r;
}

void BM_CoverBatch(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  auto& r = rig();
  double calls = 0, resolve_calls = 0;
  for (auto _ : state) {
    state.PauseTiming();
    r.seed(n);
    // Handles are released in the background. Releases still under way from earlier work must land
    // before the first reading, or they would count for this run.
    resolve_client::rpc::handle::wait_for_pending_releases();
    const int before = r.requests(), released_before = r.releases();
    state.ResumeTiming();
    if (!r.run()) state.SkipWithError("the batch did not start");
    state.PauseTiming();
    // Likewise this run's own releases must arrive before the second reading; the timer is paused
    // meanwhile.
    resolve_client::rpc::handle::wait_for_pending_releases();
    const int all = r.requests() - before;
    calls += all;
    // With 1,000 requests of which 300 are releases, `calls` grows by 1000 and `resolve_calls` by
    // 700.
    resolve_calls += all - (r.releases() - released_before);
    state.ResumeTiming();
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["calls_per_asset"] = calls / runs / n;
  state.counters["resolve_calls_per_asset"] = resolve_calls / runs / n;
  // Worked out from n, not measured: rounds of 200, rounded up. 200 gives 399 / 200 = 1, and 201
  // gives 400 / 200 = 2.
  state.counters["rounds"] = (n + 199) / 200;
  state.counters["sec_per_asset"] = benchmark::Counter(static_cast<double>(n) * runs,
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_CoverBatch)->Arg(50)->Arg(200)->Arg(201)->Arg(400)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
