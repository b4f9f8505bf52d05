// Worker threads taking tasks in order of arrival; threads start when work arrives, up to a maximum.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tavrin_app_lib::shell {

class ThreadPool {
public:
  ThreadPool(std::string name, unsigned threads);
  ~ThreadPool();  // finishes the queued tasks, then joins
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // A task that throws is recorded in the panic log; the pool goes on.
  void post(std::function<void()> task);
  // Blocks until every task posted so far has finished.
  void wait_idle();

private:
  void loop();
  std::string name_;
  std::mutex m_;
  std::condition_variable cv_;
  std::condition_variable idle_cv_;
  std::deque<std::function<void()>> queue_;
  const std::size_t max_;
  std::size_t idle_ = 0;
  unsigned busy_ = 0;
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace tavrin_app_lib::shell
