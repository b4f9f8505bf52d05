/*
 * Runs blocking tasks on detached threads that share one queue; threads are added on demand and
 * then wait for more work.
 */
#include "pool.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace resolve_client::rpc::detail {
namespace {

class Pool {
 public:
  void submit(std::function<void()> task) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(task));
    // Compares lengths because a notified worker counts as idle until it wakes: with one idle
    // worker, a second quick task still starts a thread. At 64 workers, tasks wait in the queue.
    if (queue_.size() > idle_ && workers_ < kMaxWorkers) {
      ++workers_;
      std::thread([this] { work(); }).detach();
    }
    cv_.notify_one();
  }

 private:
  static constexpr int kMaxWorkers = 64;

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      ++idle_;
      cv_.wait(lock, [this] { return !queue_.empty(); });
      --idle_;
      auto task = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      // Runs unlocked so that others can submit meanwhile.
      task();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t idle_ = 0;
  int workers_ = 0;
};

Pool& pool() {
  // Workers are never joined: a blocked call must not hold up process exit.
  static Pool* p = new Pool();
  return *p;
}

}  // namespace

void run_blocking(std::function<void()> task) { pool().submit(std::move(task)); }

}  // namespace resolve_client::rpc::detail
