// The queue between a long library job and the progress channel of the command that started it.
// The job pushes items into an unbounded, ordered queue and never waits on the interface; a thread
// of the forwarder hands them to the channel in order. `finish` closes the queue and returns once the
// last item has been handed over: a job lowers its running flag only after that.
//
// A run of items of one kind that come fast (a scan's message for each file) is handed on in batches,
// at most one every `kInterval`, so that the followers of a scan (`tavrin listen`, the page) are
// woken a few times a second rather than once a file, and the job is not slowed by them. The first
// item after a pause, an item of another kind (the start, the end, a failure: the alternatives of a
// variant) and the last before `finish` go at once, with the items before them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/record.hpp"

#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::media_library {

template <class T>
class ProgressForwarder {
public:
  explicit ProgressForwarder(shell::Channel<T> channel) : s_(std::make_shared<Shared>()) {
    // One forwarder for the length of one scan, which must start at once (the scan's messages queue
    // behind it in order) even when the pools are full: a thread of its own.
    thread_ = std::thread([s = s_, channel = std::move(channel)] {
      std::unique_lock lock(s->m);
      std::vector<T> batch;
      std::string lines;
      auto handed = std::chrono::steady_clock::now() - kInterval;
      std::size_t last_kind = 0;
      for (;;) {
        s->cv.wait(lock, [&] { return !s->items.empty() || s->closed; });
        if (s->items.empty()) return;  // closed and drained
        s->cv.wait_until(lock, handed + kInterval,
                         [&] { return s->closed || another_kind(s->items) || kind(s->items.front()) != last_kind; });
        while (!s->items.empty() && batch.size() < kMostAtOnce) {
          batch.push_back(std::move(s->items.front()));
          s->items.pop_front();
        }
        last_kind = kind(batch.back());
        lock.unlock();
        // A receiver that went away is not the job's concern.
        if (batch.size() == 1) {
          channel.send(batch.front());
        } else {
          lines.clear();
          for (const T& item : batch) {
            common::Codec<T>::write(lines, item);
            lines.push_back('\n');
          }
          channel.send_written_lines(lines);
        }
        batch.clear();
        handed = std::chrono::steady_clock::now();
        lock.lock();
      }
    });
  }
  ~ProgressForwarder() { finish(); }
  ProgressForwarder(const ProgressForwarder&) = delete;
  ProgressForwarder& operator=(const ProgressForwarder&) = delete;

  void send(T item) const { push(s_, std::move(item)); }
  // A sending end for code that only knows a callable (the media index's scans).
  std::function<void(T)> sink() const {
    return [s = s_](T item) { push(s, std::move(item)); };
  }
  // Closes the queue and waits until every item was handed to the channel.
  void finish() {
    {
      std::lock_guard lock(s_->m);
      s_->closed = true;
    }
    s_->cv.notify_all();
    if (thread_.joinable()) thread_.join();
  }

private:
  static constexpr std::chrono::milliseconds kInterval{50};
  static constexpr std::size_t kMostAtOnce = 4096;

  // An item's kind: the alternative of a variant; one kind for anything else.
  static std::size_t kind(const T& item) {
    if constexpr (requires(const T& t) { t.index(); }) return item.index();
    else return 0;
  }
  // Whether the queue holds items of two kinds (kinds come in runs: front and back differ). An item of
  // another kind than the last handed on (the end after a run of files) goes at once too.
  template <class Q>
  static bool another_kind(const Q& items) {
    return kind(items.front()) != kind(items.back());
  }

  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    std::deque<T> items;
    bool closed = false;
  };
  static void push(const std::shared_ptr<Shared>& s, T item) {
    {
      std::lock_guard lock(s->m);
      if (s->closed) return;
      s->items.push_back(std::move(item));
    }
    s->cv.notify_one();
  }

  std::shared_ptr<Shared> s_;
  std::thread thread_;
};

}  // namespace tavrin_app_lib::media_library
