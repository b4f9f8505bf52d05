#pragma once
// Time source of the Bridge client: every time-out and interval reads it, so
// tests can run them without waiting.

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

namespace resolve_client {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual time_point now() const = 0;
  virtual void sleep_for(duration d) = 0;
};

class SystemClock final : public Clock {
 public:
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void sleep_for(duration d) override { std::this_thread::sleep_for(d); }
};

// Time moves only when someone sleeps on it or calls advance(). A sleep also
// yields the thread for a moment so loops built on it do not spin hot.
class ManualClock final : public Clock {
 public:
  time_point now() const override { return time_point(duration(ticks_.load())); }
  void sleep_for(duration d) override {
    advance(d);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  void advance(duration d) { ticks_.fetch_add(d.count()); }

 private:
  std::atomic<duration::rep> ticks_{std::chrono::hours(1).count() * 1000 * 1000 * 1000LL};
};

std::shared_ptr<Clock> system_clock();

}  // namespace resolve_client
