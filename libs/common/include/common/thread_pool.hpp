// The one worker pool: the application's command pool and blocking pool are two of these.
//
// `threads` workers run all the time. A pool may grow beyond them up to `max_threads` while every
// worker is busy (the blocking pool does: a call that waits on a peer must not hold up the others);
// a worker above `threads` ends after `keep_alive` without work. Tasks run in order of arrival.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

#include "common/ranked_mutex.hpp"

namespace common {

class ThreadPool {
 public:
  struct Options {
    std::string name;
    unsigned threads = 1;
    unsigned max_threads = 0;  // 0: `threads`
    std::chrono::milliseconds keep_alive{10000};
    // Runs each task; the application records a task that throws (and goes on). By default an
    // escaping exception is logged at error level.
    std::function<void(const std::string& name, const std::function<void()>& task)> runner;
    // Its workers must never wait for work handed to another pool (the command pool: a command that
    // waits holds one of its few threads for as long as the peer takes). See `check_may_wait`.
    bool waiting_forbidden = false;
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
  const Options& options() const { return opt_; }

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void start_worker();  // with m_ held
  void loop(std::list<Worker>::iterator self, bool core);
  void reap();          // with m_ held: joins workers that ended

  Options opt_;
  mutable RankedMutex<LockRank::ThreadPool> m_;
  RankedCondition cv_;
  RankedCondition idle_cv_;
  std::deque<std::function<void()>> queue_;
  std::list<Worker> workers_;
  std::list<Worker> ended_;
  unsigned busy_ = 0;
  unsigned idle_ = 0;
  unsigned live_ = 0;  // workers that have not yet decided to end
  bool stop_ = false;
};

// The blocking pool as libraries below the application reach it (Bridge calls, releases of remote
// objects). The application installs its own blocking pool; without one (a library's tests), a pool
// of this library is started on first use.
void install_blocking_pool(ThreadPool* pool);
// Removes `pool` when it is the one installed.
void uninstall_blocking_pool(ThreadPool* pool);
void post_blocking(std::function<void()> task);

// Called before a thread waits for work it handed to a pool. On a worker of a pool whose waiting is
// forbidden this is a programming error: debug builds abort with a message naming `what`, release
// builds log it and go on (the wait then holds that worker).
void check_may_wait(std::string_view what);

// Work started on the blocking pool whose result is joined later. `join` runs the work on the joining
// thread when no worker has taken it yet, so a caller that already holds a blocking thread can fork
// several calls without ever waiting on work that cannot start (a full pool).
template <class R>
class Forked {
 public:
  struct Shared {
    std::atomic<bool> claimed{false};
    std::packaged_task<R()> task;
    std::future<R> result;
  };
  explicit Forked(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  R join() {
    if (!s_->claimed.exchange(true)) s_->task();
    else check_may_wait("Forked::join");
    return s_->result.get();
  }

 private:
  std::shared_ptr<Shared> s_;
};

template <class F>
auto fork_blocking(F f) -> Forked<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto s = std::make_shared<typename Forked<R>::Shared>();
  s->task = std::packaged_task<R()>(std::move(f));
  s->result = s->task.get_future();
  post_blocking([s] {
    if (!s->claimed.exchange(true)) s->task();
  });
  return Forked<R>(std::move(s));
}

}  // namespace common
