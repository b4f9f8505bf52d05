#include "common/thread_pool.hpp"
#include "common/assert.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "common/log.hpp"

namespace common {

namespace {
thread_local const ThreadPool* t_pool = nullptr;
}

ThreadPool::ThreadPool(Options options) : opt_(std::move(options)) {
  if (opt_.threads == 0) opt_.threads = 1;
  if (opt_.max_threads < opt_.threads) opt_.max_threads = opt_.threads;
  std::lock_guard lock(m_);
  // Workers start with the work (the first `threads` of them stay), so a process that queues
  // nothing starts no thread.
}

ThreadPool::~ThreadPool() {
  std::list<Worker> all;
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  {
    std::lock_guard lock(m_);
    all.splice(all.end(), workers_);
    all.splice(all.end(), ended_);
  }
  for (auto& w : all)
    if (w.thread.joinable()) w.thread.join();
}

void ThreadPool::start_worker() {
  TAVRIN_ASSERT(held_by_this_thread(m_), "workers are started under the pool's lock");
  TAVRIN_ASSERT(workers_.size() < opt_.max_threads, "a pool starts no worker beyond its maximum");
  bool core = workers_.size() < opt_.threads;
  auto it = workers_.insert(workers_.end(), Worker{});
  try {
    it->thread = std::thread([this, it, core] { loop(it, core); });
    ++live_;
  } catch (const std::system_error&) {
    workers_.erase(it);  // no more threads: the queued task waits for a busy worker
  }
}

void ThreadPool::reap() {
  for (auto it = ended_.begin(); it != ended_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    if (it->thread.joinable()) it->thread.join();
    it = ended_.erase(it);
  }
}

void ThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(m_);
    // Workers end only once the queue is empty: while the pool stops, one of them must still be there
    // to take this task, or it would never run.
    TAVRIN_ASSERT(!stop_ || live_ > 0, "a task queued while the pool stops has a worker left to run it");
    queue_.push_back(std::move(task));
    reap();
    // While the pool is being destroyed the workers it joins take what is left.
    if (!stop_ && idle_ < queue_.size() && workers_.size() < opt_.max_threads) start_worker();
  }
  cv_.notify_one();
}

void ThreadPool::wait_idle() {
  std::unique_lock lock(m_);
  idle_cv_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
}

bool ThreadPool::wait_idle_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(m_);
  return idle_cv_.wait_for(lock, limit, [&] { return queue_.empty() && busy_ == 0; });
}

namespace {
// Runs one task through the pool's runner; without one, an escaping exception is logged and the
// worker goes on.
void run_task(const ThreadPool::Options& options, const std::function<void()>& task) {
  if (options.runner) {
    options.runner(options.name, task);
  } else {
    try {
      task();
    } catch (const std::exception& e) {
      log::error("common::thread_pool", "[Pool] a task of the pool \"{}\" failed: {}", options.name, e.what());
    } catch (...) {
      log::error("common::thread_pool", "[Pool] a task of the pool \"{}\" failed: unknown failure", options.name);
    }
  }
}
}  // namespace

bool ThreadPool::on_worker() const { return t_pool == this; }

void ThreadPool::run_here(const std::function<void()>& f) {
  struct Restore {
    const ThreadPool* previous;
    ~Restore() { t_pool = previous; }
  } restore{t_pool};
  t_pool = this;
  run_task(opt_, f);
}

std::size_t ThreadPool::threads() const {
  std::lock_guard lock(m_);
  return workers_.size();
}

void ThreadPool::loop(std::list<Worker>::iterator self, bool core) {
  t_pool = this;
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(m_);
      ++idle_;
      bool have = core ? (cv_.wait(lock, [&] { return stop_ || !queue_.empty(); }), true)
                       : cv_.wait_for(lock, opt_.keep_alive, [&] { return stop_ || !queue_.empty(); });
      TAVRIN_ASSERT(idle_ > 0, "every waiting worker was counted idle");
      TAVRIN_ASSERT(idle_ + busy_ <= live_ && live_ <= opt_.max_threads && (stop_ || live_ == workers_.size()),
                    "each running worker is idle or busy, and the workers stay within the pool's maximum");
      --idle_;
      if (queue_.empty() && (stop_ || !have)) {
        // Stopping with nothing left, or an extra worker without work for a while.
        --live_;
        if (!stop_) {
          ended_.splice(ended_.end(), workers_, self);
          self->done = true;
        }
        return;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
    }
    run_task(opt_, task);
    {
      std::lock_guard lock(m_);
      TAVRIN_ASSERT(busy_ > 0, "every running task was counted busy");
      --busy_;
      if (queue_.empty() && busy_ == 0) idle_cv_.notify_all();
    }
  }
}

namespace {
// Held while posting to the installed pool (whose lock is taken under it).
RankedMutex<LockRank::BlockingPoolSlot> g_blocking_m;
ThreadPool* g_blocking = nullptr;
}  // namespace

void install_blocking_pool(ThreadPool* pool) {
  std::lock_guard lock(g_blocking_m);
  g_blocking = pool;
}

void uninstall_blocking_pool(ThreadPool* pool) {
  std::lock_guard lock(g_blocking_m);
  if (g_blocking == pool) g_blocking = nullptr;
}

void check_may_wait(std::string_view what) {
  const ThreadPool* pool = t_pool;
  if (!pool || !pool->options().waiting_forbidden) return;
#ifndef NDEBUG
  std::fprintf(stderr, "%.*s: a worker of the pool \"%s\" waits for work on another pool; run this work on the blocking pool "
               "(declare the command Mode::Blocking)\n",
               static_cast<int>(what.size()), what.data(), pool->options().name.c_str());
  std::fflush(stderr);
  std::abort();
#else
  log::error("common::thread_pool", "[Pool] {}: a worker of the pool \"{}\" waits for work on another pool", what,
             pool->options().name);
#endif
}

void post_blocking(std::function<void()> task) {
  std::lock_guard lock(g_blocking_m);
  if (!g_blocking) {
    // Never destroyed: a call still blocked must not hold up the end of the process.
    static auto* fallback = new ThreadPool({.name = "blocking", .threads = 1, .max_threads = 64});
    g_blocking = fallback;
  }
  g_blocking->post(std::move(task));
}

}  // namespace common
