// The one worker pool: the application's command pool and blocking pool are two of these.
//
// `threads` workers run all the time. A pool may grow beyond them up to `max_threads` while every
// worker is busy (the blocking pool does: a call that waits on a peer must not hold up the others);
// a worker above `threads` ends after `keep_alive` without work. Tasks run in order of arrival.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace common {

class ThreadPool {
 public:
  struct Options {
    std::string name;
    unsigned threads = 1;
    unsigned max_threads = 0;  // 0: `threads`
    std::chrono::milliseconds keep_alive{10000};
    // Runs each task; the application records a task that throws (and goes on). By default an
    // escaping exception is swallowed.
    std::function<void(const std::string& name, const std::function<void()>& task)> runner;
  };

  explicit ThreadPool(Options options);
  ~ThreadPool();  // finishes the queued tasks, then joins
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> task);
  // Blocks until every task posted so far has finished.
  void wait_idle();
  // The same, for at most `limit`; false when work is still running.
  bool wait_idle_for(std::chrono::milliseconds limit);
  // True on a worker of this pool.
  bool on_worker() const;
  // Runs f on the calling thread as if on a worker of this pool (what `on_worker` reports): for a
  // process that runs one task and only waits meanwhile, which then starts no thread for it.
  void run_here(const std::function<void()>& f);
  // Workers now running (tests).
  std::size_t threads() const;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void start_worker();  // with m_ held
  void loop(std::list<Worker>::iterator self, bool core);
  void reap();          // with m_ held: joins workers that ended

  Options opt_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  std::list<Worker> ended_;
  unsigned busy_ = 0;
  unsigned idle_ = 0;
  bool stop_ = false;
};

// The blocking pool as libraries below the application reach it (Bridge calls, releases of remote
// objects). The application installs its own blocking pool; without one (a library's tests), a pool
// of this library is started on first use.
void install_blocking_pool(ThreadPool* pool);
// Removes `pool` when it is the one installed.
void uninstall_blocking_pool(ThreadPool* pool);
void post_blocking(std::function<void()> task);

}  // namespace common
