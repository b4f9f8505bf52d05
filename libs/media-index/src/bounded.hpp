// Running the steps of one operation on the blocking pool with a bounded number in flight.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>

#include <common/thread_pool.hpp>

namespace media_index::detail {

// Calls step(i) for i in [0, n) on the blocking pool, at most `limit` at once, starting them in
// order; `stop()` (checked before each start) ends the starting early. Returns once every started
// step has finished. A step that throws counts as finished.
template <class Step, class Stop>
void run_bounded(std::size_t n, std::size_t limit, Step&& step, Stop&& stop) {
  if (limit == 0) limit = 1;
  std::mutex m;
  std::condition_variable cv;
  std::size_t in_flight = 0;
  for (std::size_t i = 0; i < n; ++i) {
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return in_flight < limit; });
      if (stop()) break;
      ++in_flight;
    }
    common::post_blocking([&, i] {
      try {
        step(i);
      } catch (...) {
      }
      std::lock_guard lock(m);
      --in_flight;
      cv.notify_all();
    });
  }
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return in_flight == 0; });
}

template <class Step>
void run_bounded(std::size_t n, std::size_t limit, Step&& step) {
  run_bounded(n, limit, std::forward<Step>(step), [] { return false; });
}

}  // namespace media_index::detail
