#include "common/ranked_mutex.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

using namespace std::chrono_literals;

namespace {
using Low = common::RankedMutex<common::LockRank::SocketAccepting>;
using High = common::RankedMutex<common::LockRank::SocketClients>;
}  // namespace

// Mutexes taken in rising rank, released in any order, and a wait that gives its lock back and takes
// it again pass; taking one below a mutex already held, the same one twice, or waking from a wait on a
// lower mutex while a higher one is held end the process where it happens, naming the ranks.
TEST(RankedMutexDeathTest, ATakenOutOfRankEndsTheProcess) {
#if !defined(NDEBUG) || defined(TAVRIN_ASSERTIONS)
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Low low;
  High high;
  {
    std::unique_lock a(low);
    std::unique_lock b(high);
    EXPECT_TRUE(common::held_by_this_thread(low));
    EXPECT_TRUE(common::held_by_this_thread(high));
    a.unlock();  // not the last one taken
    EXPECT_FALSE(common::held_by_this_thread(low));
    b.unlock();
    a.lock();
    common::RankedCondition cv;
    cv.wait_for(a, 1ms);
    EXPECT_TRUE(common::held_by_this_thread(low));
  }
  EXPECT_FALSE(common::held_by_this_thread(low));
  EXPECT_FALSE(common::held_by_this_thread(high));

  EXPECT_DEATH(
      {
        std::lock_guard b(high);
        std::lock_guard a(low);
      },
      "taking a mutex of rank 50 while holding one of rank 51.*invariant broken: a thread takes mutexes in rising rank");
  EXPECT_DEATH(
      {
        std::lock_guard a(low);
        std::lock_guard again(low);
      },
      "rank 50 while holding one of rank 50 \\(the same mutex\\)");
  EXPECT_DEATH(
      {
        std::unique_lock a(low);
        std::lock_guard b(high);
        common::RankedCondition cv;
        cv.wait_for(a, 1ms);  // takes `low` again under `high`
      },
      "rank 50 while holding one of rank 51");
#else
  GTEST_SKIP() << "the lock order is checked where the invariants are";
#endif
}
