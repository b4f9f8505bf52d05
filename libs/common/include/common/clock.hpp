// Time as the code sees it. Every interval, time-out, poll and debounce reads a Clock, so that tests
// can run them in milliseconds with a ManualClock.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace common {

class Clock {
public:
  using steady_time = std::chrono::steady_clock::time_point;
  using system_time = std::chrono::system_clock::time_point;
  virtual ~Clock() = default;
  virtual steady_time now() const = 0;
  virtual system_time system_now() const = 0;
  virtual void sleep_for(std::chrono::nanoseconds d) = 0;
};

class SystemClock final : public Clock {
public:
  steady_time now() const override { return std::chrono::steady_clock::now(); }
  system_time system_now() const override { return std::chrono::system_clock::now(); }
  void sleep_for(std::chrono::nanoseconds d) override;
};

// A clock that moves only when told to. sleep_for advances it by the requested amount at once, so a
// loop that polls every 2 s runs its rounds without waiting.
class ManualClock final : public Clock {
public:
  ManualClock();
  steady_time now() const override;
  system_time system_now() const override;
  void sleep_for(std::chrono::nanoseconds d) override { advance(d); }
  void advance(std::chrono::nanoseconds d);

private:
  mutable std::mutex m_;
  steady_time steady_;
  system_time system_;
};

// The process-wide system clock.
std::shared_ptr<Clock> system_clock();

}  // namespace common
