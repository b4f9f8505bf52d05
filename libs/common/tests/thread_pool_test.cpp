#include "common/thread_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "test_support/support.hpp"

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
  test_support::wait_until([&] { return waiting >= 6; }, 2ms);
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
  test_support::wait_until([&] { return pool.threads() <= 2; }, 5ms);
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

// Without a runner, a task that throws is logged with its pool's name and the worker goes on.
TEST(ThreadPool, ATaskThatThrowsIsLoggedAndTheWorkerGoesOn) {
  std::mutex m;
  std::vector<std::string> errors;
  common::log::set_sink([&](common::log::Level l, std::string_view, std::string_view msg) {
    std::lock_guard lock(m);
    if (l == common::log::Level::Error) errors.emplace_back(msg);
  });
  std::atomic<bool> after{false};
  {
    common::ThreadPool pool({.name = "plain", .threads = 1});
    pool.post([] { throw std::runtime_error("disk gone"); });
    pool.post([] { throw 7; });
    pool.post([&] { after = true; });
    pool.wait_idle();
  }
  common::log::set_sink({});
  EXPECT_TRUE(after);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_NE(errors[0].find("\"plain\" failed: disk gone"), std::string::npos) << errors[0];
  EXPECT_NE(errors[1].find("\"plain\" failed: unknown failure"), std::string::npos) << errors[1];
}

// A forked call that no worker has taken when it is joined runs on the joining thread: a caller that
// forks from a full pool never waits on work that cannot start. Taken calls run on the pool.
TEST(ThreadPool, ForkedWorkRunsWhereItCanStart) {
  common::ThreadPool pool({.name = "blocking", .threads = 1, .max_threads = 1});
  common::install_blocking_pool(&pool);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  pool.post([released] { released.wait(); });  // the pool's only worker is taken

  const auto here = std::this_thread::get_id();
  auto forked = common::fork_blocking([] { return std::this_thread::get_id(); });
  EXPECT_EQ(forked.join(), here);

  release.set_value();
  pool.wait_idle();
  std::atomic<bool> started{false};
  std::promise<void> go;
  std::shared_future<void> may_go = go.get_future().share();
  auto taken = common::fork_blocking([&, may_go] {
    started = true;
    may_go.wait();
    return std::this_thread::get_id();
  });
  test_support::wait_until([&] { return started.load(); }, 2ms);
  ASSERT_TRUE(started);
  go.set_value();
  EXPECT_NE(taken.join(), here);
  common::uninstall_blocking_pool(&pool);
}

// A worker of a pool that must not wait (the command pool) that waits for another pool's work is a
// programming error, stopped where it happens in debug builds; other threads may wait.
TEST(ThreadPoolDeathTest, AWorkerThatMustNotWaitIsStoppedWhenItWaits) {
#ifdef NDEBUG
  GTEST_SKIP() << "checked in debug builds";
#else
  ::testing::FLAGS_gtest_death_test_style = "threadsafe";
  common::check_may_wait("a thread of no pool");  // no effect
  common::ThreadPool blocking({.name = "other", .threads = 1});
  blocking.run_here([] { common::check_may_wait("a worker that may wait"); });
  EXPECT_DEATH(
      {
        common::ThreadPool commands({.name = "tavrin-command", .threads = 1, .waiting_forbidden = true});
        commands.run_here([] { common::check_may_wait("App::run_blocking"); });
      },
      "App::run_blocking: a worker of the pool \"tavrin-command\" waits");
#endif
}
