/*
 * Runs posted tasks in posting order from one queue on threads started as needed, up to a maximum
 * of at least one. One mutex guards the queue, the counts and the stop flag, and destruction runs
 * what is still queued before it returns.
 */
#include "tavrin/shell/thread_pool.hpp"

#include <exception>

#include "tavrin/shell/panic.hpp"

namespace tavrin_app_lib::shell {

ThreadPool::ThreadPool(std::string name, unsigned threads) : name_(std::move(name)), max_(threads == 0 ? 1 : threads) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  // Joined with the lock released, since each worker must take it again to drain the queue and
  // leave.
  for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(m_);
    queue_.push_back(std::move(task));
    // Threads start with the work: one more while every running one is busy, up to the maximum.
    if (idle_ < queue_.size() && threads_.size() < max_) threads_.emplace_back([this] { loop(); });
  }
  cv_.notify_one();
}

void ThreadPool::wait_idle() {
  std::unique_lock lock(m_);
  idle_cv_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
}

void ThreadPool::loop() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock lock(m_);
      ++idle_;
      cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      --idle_;
      if (queue_.empty()) return;  // stopping, nothing left
      task = std::move(queue_.front());
      queue_.pop_front();
      // Counted under the same lock as the pop, or wait_idle could see an empty queue and return
      // while this task has yet to run.
      ++busy_;
    }
    run::run_guarded(name_, task);
    {
      std::lock_guard lock(m_);
      --busy_;
      if (queue_.empty() && busy_ == 0) idle_cv_.notify_all();
    }
  }
}

}  // namespace tavrin_app_lib::shell
