#include "common/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

using namespace std::chrono_literals;

// Calls that wait hold their workers; the pool grows to its maximum for the others and shrinks back
// to its core once the waiting is over.
TEST(ThreadPool, GrowsWhileWorkersWaitAndShrinksBack) {
  common::ThreadPool pool({.name = "test", .threads = 2, .max_threads = 6, .keep_alive = 50ms});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> waiting{0};
  for (int i = 0; i < 6; ++i)
    pool.post([&, released] {
      ++waiting;
      released.wait();
    });
  // Six calls wait at once: one worker each.
  for (int i = 0; i < 500 && waiting < 6; ++i) std::this_thread::sleep_for(2ms);
  EXPECT_EQ(waiting, 6);
  EXPECT_EQ(pool.threads(), 6u);
  // Beyond the maximum, work queues instead.
  std::atomic<bool> later{false};
  pool.post([&] { later = true; });
  EXPECT_FALSE(pool.wait_idle_for(20ms));
  EXPECT_EQ(pool.threads(), 6u);
  release.set_value();
  pool.wait_idle();
  EXPECT_TRUE(later);
  for (int i = 0; i < 500 && pool.threads() > 2; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(pool.threads(), 2u);
  // A worker knows its pool.
  std::promise<bool> on;
  pool.post([&] { on.set_value(pool.on_worker()); });
  EXPECT_TRUE(on.get_future().get());
  EXPECT_FALSE(pool.on_worker());
}

// Destruction finishes what was queued, including what tasks queue while it runs.
TEST(ThreadPool, DestructionRunsEveryQueuedTask) {
  std::atomic<int> ran{0};
  {
    common::ThreadPool pool({.name = "test", .threads = 1, .max_threads = 4});
    for (int i = 0; i < 50; ++i)
      pool.post([&] {
        ++ran;
        std::this_thread::sleep_for(1ms);
      });
  }
  EXPECT_EQ(ran, 50);
}
