// Progress delivery of the thumbnail batches: the batch puts its items into an unbounded queue and a
// thread of its own hands them, in order, to the caller's progress channel. The batch never waits on
// the interface; `finish` returns once every item has been handed over.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::media_library::detail {

template <class T>
class ProgressForwarder {
public:
  explicit ProgressForwarder(shell::Channel<T> channel) : channel_(std::move(channel)), thread_([this] { run(); }) {}
  ~ProgressForwarder() { finish(); }
  ProgressForwarder(const ProgressForwarder&) = delete;
  ProgressForwarder& operator=(const ProgressForwarder&) = delete;

  void send(T item) {
    {
      std::lock_guard lock(m_);
      queue_.push_back(std::move(item));
    }
    cv_.notify_one();
  }

  // Closes the queue and waits until the forwarder has passed on its last item.
  void finish() {
    {
      std::lock_guard lock(m_);
      closed_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }

private:
  void run() {
    for (;;) {
      std::unique_lock lock(m_);
      cv_.wait(lock, [this] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;  // closed, and nothing left
      T item = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      try {
        channel_.send(item);
      } catch (...) {
        // An interface that no longer listens never stops a batch.
      }
    }
  }

  shell::Channel<T> channel_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<T> queue_;
  bool closed_ = false;
  std::thread thread_;  // last: starts once everything above exists
};

}  // namespace tavrin_app_lib::media_library::detail
