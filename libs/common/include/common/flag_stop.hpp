// A stop token for work that is cancelled by raising a flag: the token is asked to stop once the flag
// is seen raised. A thread of its own looks at the flag every `every` until the object ends.
//
//   common::FlagStop stop(*cancel);
//   thumbnail_only(path, kits, stop.token());   // ends early once *cancel is raised
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace common {

class FlagStop {
 public:
  explicit FlagStop(const std::atomic<bool>& flag, std::chrono::milliseconds every = std::chrono::milliseconds(20))
      : watch_([this, &flag, every](std::stop_token done) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          while (!flag.load() && !done.stop_requested()) (void)cv.wait_for(lock, done, every, [] { return false; });
          if (flag.load()) source_.request_stop();
        }) {}
  FlagStop(const FlagStop&) = delete;
  FlagStop& operator=(const FlagStop&) = delete;

  std::stop_token token() const { return source_.get_token(); }

 private:
  std::stop_source source_;
  std::jthread watch_;
};

}  // namespace common
