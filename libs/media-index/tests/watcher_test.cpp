/*
 * Runs the folder watcher on a real temporary folder and a migrated database, but with a clock
 * that moves only when a test moves it. File events therefore arrive in real time, while the
 * watcher's waiting time passes in steps of 100 ms. A typical test calls start(), changes files,
 * calls settle() so that the events are in, calls step() until the change is due, then compares
 * seen() and rows(). The callback and the test thread share the list of changes, guarded by one
 * mutex.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <thread>

#include <common/clock.hpp>

#include "fixtures.hpp"
#include "media_index/indexer.hpp"
#include "media_index/thumbnail_cache.hpp"
#include "media_index/thumbnail_ffmpeg.hpp"
#include "media_index/volume_info.hpp"
#include "media_index/watcher.hpp"
#include "test_support/support.hpp"

namespace {

using namespace media_index;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using watcher::IndexChange;

// Polls every 2 ms on the calling thread. The predicate is checked before the deadline, so it runs
// at least once even with a limit of zero.
template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = test_support::time_limit()) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class WatcherTest : public ::testing::Test {
protected:
  void SetUp() override {
    // One fixed volume at "/" stands for the machine's own mounts, so the results do not depend on
    // where the tests run.
    volume_info::testing::set_enumerator([] {
      return std::vector<volume_info::MountedVolume>{{std::nullopt, "", "/", "/", volume_info::VolumeKind::Internal}};
    });
    thumbnail_ffmpeg::inject_ffmpeg_path(std::nullopt);
    fs::create_directories(root);
  }
  void TearDown() override {
    // The watcher must go while the fixture is whole: its callback uses m and changes, which are
    // declared after w and would be destroyed before it.
    w.reset();
    volume_info::testing::set_enumerator(nullptr);
  }
  void start() {
    auto cb = std::make_shared<const std::function<void(const IndexChange&)>>([this](const IndexChange& c) {
      std::lock_guard lock(m);
      changes.push_back(c);
    });
    auto made = watcher::FolderWatcher::create(pool, {root}, thumbs, cb, {clock});
    ASSERT_TRUE(made) << made.error().display();
    w = std::move(*made);
  }
  // Waits until the events of the last file operation have all been taken from the channel.
  void settle() {
    // Each newly taken event restarts the 150 ms of quiet that ends the loop. This is real time;
    // the manual clock stands still here.
    std::uint64_t last = w->events_taken();
    auto stable_since = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - stable_since < 150ms) {
      std::this_thread::sleep_for(5ms);
      if (auto now = w->events_taken(); now != last) {
        last = now;
        stable_since = std::chrono::steady_clock::now();
      }
    }
  }
  // Moves the clock by 100 ms and waits for the timer turn that follows.
  void step() {
    // The count is read before the clock moves. Read afterwards, it could already include the turn
    // this step caused, and the wait would be for another one.
    auto turns = w->timer_turns();
    clock->advance(100ms);
    ASSERT_TRUE(wait_until([&] { return w->timer_turns() > turns; }));
  }
  // Returns a copy, so the caller compares it without holding the lock.
  std::vector<IndexChange> seen() {
    std::lock_guard lock(m);
    return changes;
  }
  // The condition goes into the SQL text as it is; the default "1" is true for every row.
  std::int64_t rows(const std::string& where = "1") {
    return pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM media_assets WHERE " + where).value();
  }

  // Declared first because root, thumbs and pool are built from it, and so removed last, after the
  // pool and the watcher.
  test_support::TempDir dir;
  fs::path root = dir / "watched";
  fs::path thumbs = dir / "thumbs";
  tavrin_app_lib::sql::Pool pool = mi_test::migrated_pool(dir.path());
  std::shared_ptr<common::ManualClock> clock = std::make_shared<common::ManualClock>();
  std::unique_ptr<watcher::FolderWatcher> w;
  std::mutex m;
  std::vector<IndexChange> changes;
};

TEST(WatcherHelpers, UnderWatchedAndOrder) {
  std::set<fs::path> roots = {"/a/b", "/x/"};
  EXPECT_TRUE(watcher::is_under_watched("/a/b", roots));
  EXPECT_TRUE(watcher::is_under_watched("/a/b/c.mov", roots));
  // "/a/bc" begins with the text "/a/b" but is no child of it, so a plain string prefix test would
  // fail here.
  EXPECT_FALSE(watcher::is_under_watched("/a/bc/c.mov", roots));
  EXPECT_FALSE(watcher::is_under_watched("/a", roots));
  EXPECT_TRUE(watcher::is_under_watched("/x/y.mov", roots));
  // Pairs flagged true come first, and both groups keep their input order: /2, /4, then /1, /3.
  auto ordered = watcher::order_ready({{"/1", false}, {"/2", true}, {"/3", false}, {"/4", true}});
  EXPECT_EQ(ordered, (std::vector<std::pair<fs::path, bool>>{{"/2", true}, {"/4", true}, {"/1", false}, {"/3", false}}));
}

TEST_F(WatcherTest, ClipWrittenInPiecesIsIndexedOnceAfterTheLastWrite) {
  start();
  const std::string bytes = test_support::read_file(mi_test::clip("h264.mp4"));
  const auto path = root / "shot.mp4";
  // Rounded up so that ten pieces cover the file: 1005 bytes give pieces of 101, nine of them make
  // 909, and min() cuts the last to 96.
  const std::size_t piece = bytes.size() / 10 + 1;
  for (std::size_t i = 0; i < 10; ++i) {
    {
      std::ofstream out(path, std::ios::binary | std::ios::app);
      out.write(bytes.data() + i * piece, static_cast<std::streamsize>(std::min(piece, bytes.size() - i * piece)));
    }
    settle();
    // No step after the last piece, so the wait measured below starts from zero at the last write.
    if (i == 9) break;
    // Three steps stay below the 500 ms expected at the end. If a write did not restart the wait,
    // the clip would be reported during the second piece, at 500 to 600 ms.
    for (int s = 0; s < 3; ++s) step();  // 300 ms between pieces: 3 s in all
    EXPECT_TRUE(seen().empty());
  }
  int waited = 0;
  // The cap turns a change that never comes into a failed check instead of an endless loop.
  while (seen().empty() && waited < 1000) {
    step();
    waited += 100;
  }
  EXPECT_GE(waited, 500);
  EXPECT_LE(waited, 600);
  EXPECT_EQ(seen(), (std::vector<IndexChange>{{IndexChange::Kind::Indexed, path.string()}}));
  EXPECT_EQ(rows(), 1);
}

TEST_F(WatcherTest, RenameDeleteAndWhatIsIgnored) {
  const auto a = root / "a.mp4", b = root / "b.mp4";
  fs::copy_file(mi_test::clip("h264.mp4"), a);
  // Indexed directly and before start(), so the row and its hash exist but no change is recorded
  // for it.
  ASSERT_TRUE(indexer::index_single_file(a, pool, thumbs, false, false));
  const auto hash = pool.fetch_one<std::string>("SELECT file_hash FROM media_assets").value();
  ASSERT_TRUE(thumbnail_cache::write_thumbnail(thumbs, hash, thumbnail_cache::ThumbKind::Auto, std::vector<std::uint8_t>{1}));
  start();

  // Hidden and non-media files, and a new empty folder, reach nothing.
  test_support::write_file(root / ".hidden.mp4", "x");
  test_support::write_file(root / "notes.txt", "x");
  // The check is that nothing arrives, so real time has to pass first. A count of zero shows that
  // these files are dropped before they are counted.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(w->events_taken(), 0u);

  fs::rename(a, b);
  settle();
  for (int i = 0; i < 6 && seen().size() < 2; ++i) step();
  // The new path is indexed before the old one is removed. Both have the same content and hash, so
  // the thumbnail must outlive the removal of the old row.
  EXPECT_EQ(seen(), (std::vector<IndexChange>{{IndexChange::Kind::Indexed, b.string()}, {IndexChange::Kind::Removed, a.string()}}));
  EXPECT_EQ(rows(), 1);
  EXPECT_TRUE(thumbnail_cache::exists(thumbs, hash, thumbnail_cache::ThumbKind::Auto));

  fs::remove(b);
  settle();
  for (int i = 0; i < 6 && seen().size() < 3; ++i) step();
  // Fatal, because the next line reads the third element.
  ASSERT_EQ(seen().size(), 3u);
  EXPECT_EQ(seen()[2], (IndexChange{IndexChange::Kind::Removed, b.string()}));
  EXPECT_EQ(rows(), 0);
  EXPECT_FALSE(thumbnail_cache::exists(thumbs, hash, thumbnail_cache::ThumbKind::Auto));
}

TEST_F(WatcherTest, OverflowAndFoldersMovedInRescan) {
  // Copied before the watcher starts, so the overflow's rescan is what has to find it.
  fs::copy_file(mi_test::clip("h264.mp4"), root / "before.mp4");
  start();
  w->deliver_overflow_for_tests();
  // No step() is needed in this test: the rescans run without the manual clock being moved.
  EXPECT_TRUE(wait_until([&] { return rows() == 1; }));

  // A folder moved in with a clip in it: its files are found by the rescan of that folder.
  fs::create_directories(dir / "outside" / "day1");
  // The folder is filled outside the root and then renamed, so it enters the root in one operation
  // with the clip already inside.
  fs::copy_file(mi_test::clip("prores.mov"), dir / "outside" / "day1" / "c.mov");
  fs::rename(dir / "outside" / "day1", root / "day1");
  EXPECT_TRUE(wait_until([&] { return rows() == 2; }));
  // Moved away again: the parent's rescan sweeps its rows.
  fs::rename(root / "day1", dir / "outside" / "day1");
  EXPECT_TRUE(wait_until([&] { return rows() == 1; }));
  EXPECT_TRUE(seen().empty());  // rescans report nothing
}

TEST_F(WatcherTest, DroppingTheWatcherDropsPendingEvents) {
  start();
  fs::copy_file(mi_test::clip("h264.mp4"), root / "late.mp4");
  settle();
  // Shows that the event had reached the watcher; otherwise the checks below would pass without
  // testing anything. The clock has not moved, so the clip is still waiting when the watcher goes.
  EXPECT_GT(w->events_taken(), 0u);
  w.reset();
  EXPECT_EQ(rows(), 0);
  EXPECT_TRUE(seen().empty());
}

TEST_F(WatcherTest, MissingRootIsSkipped) {
  // One missing folder does not make create() fail; only the existing one is counted as watched. A
  // null callback is accepted too.
  auto made = watcher::FolderWatcher::create(pool, {dir / "nope", root}, thumbs, nullptr, {clock});
  ASSERT_TRUE(made);
  EXPECT_EQ((*made)->watches(), 1u);
}

}  // namespace
