/*
 * Provides a shared real clock and a manual one that moves only when told to. The manual clock
 * guards its steady and system times with one mutex, and advancing moves both by the same amount.
 */
#include "common/clock.hpp"

#include <thread>

namespace common {

void SystemClock::sleep_for(std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); }

ManualClock::ManualClock()
    : steady_(std::chrono::steady_clock::time_point{} + std::chrono::hours(1)),
      system_(std::chrono::system_clock::now()) {}

Clock::steady_time ManualClock::now() const {
  std::lock_guard lock(m_);
  return steady_;
}

Clock::system_time ManualClock::system_now() const {
  std::lock_guard lock(m_);
  return system_;
}

void ManualClock::advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(m_);
  steady_ += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
  system_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

// Built at the first call; later callers share the same instance.
std::shared_ptr<Clock> system_clock() {
  static auto clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace common
