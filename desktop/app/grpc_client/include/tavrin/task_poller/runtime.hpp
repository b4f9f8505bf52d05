#pragma once
// What followed cloud tasks wait on: timers on the application's clock (one thread for all of them)
// and the calls they have open. Stopping it cancels the calls and ends every follow-up quietly; after
// that no callback of a follow-up touches the application.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "common/clock.hpp"
#include "common/ranked_mutex.hpp"

namespace common {
class ThreadPool;
}
namespace tavrin_app_lib::shell {
class App;
}
namespace tavrin_app_lib::grpc_client {
class AsyncCall;
}

namespace tavrin_app_lib::task_poller {

class TaskRuntime {
 public:
  explicit TaskRuntime(std::shared_ptr<common::Clock> clock);
  ~TaskRuntime();
  TaskRuntime(const TaskRuntime&) = delete;
  TaskRuntime& operator=(const TaskRuntime&) = delete;

  // The application's runtime, made on first use.
  static std::shared_ptr<TaskRuntime> of(shell::App& app);

  common::Clock& clock() const { return *clock_; }
  // Runs `fn` on the timer thread once the clock reaches `when` (at once when it has); timers due at
  // the same time run in the order set. `fn` must be short: it posts longer work elsewhere.
  void at(common::Clock::steady_time when, std::function<void()> fn);
  void after(std::chrono::milliseconds delay, std::function<void()> fn) { at(clock_->now() + delay, std::move(fn)); }
  // Runs `fn` on the runtime's two workers: the short steps of follow-ups that may wait for a token
  // (starting a status query or a stream). Their number does not grow with the tasks followed.
  void post(std::function<void()> fn);
  // Keeps a call to cancel it when the runtime stops.
  void track(const std::shared_ptr<grpc_client::AsyncCall>& call);

  // While held, the runtime does not finish stopping; false when it has stopped (do nothing then).
  class Scope {
   public:
    explicit Scope(TaskRuntime* rt) : rt_(rt) {}
    Scope(Scope&& o) noexcept : rt_(o.rt_) { o.rt_ = nullptr; }
    Scope(const Scope&) = delete;
    ~Scope();
    explicit operator bool() const { return rt_ != nullptr; }

   private:
    TaskRuntime* rt_;
  };
  Scope enter();

  // Timers waiting (tests: a loop between two ticks has one).
  std::size_t pending() const;
  std::optional<common::Clock::steady_time> next_due() const;
  // Drops the timers, cancels the calls, waits for running callbacks to leave; idempotent.
  void stop();

 private:
  void run();
  std::shared_ptr<common::Clock> clock_;
  const bool real_time_;
  mutable common::RankedMutex<common::LockRank::TaskRuntime> m_;  // the workers' pool is posted to under it
  common::RankedCondition cv_;
  common::RankedCondition idle_cv_;
  std::multimap<common::Clock::steady_time, std::function<void()>> timers_;
  std::vector<std::weak_ptr<grpc_client::AsyncCall>> calls_;
  std::size_t inside_ = 0;
  bool stopping_ = false;
  std::thread thread_;
  std::unique_ptr<common::ThreadPool> workers_;
};

}  // namespace tavrin_app_lib::task_poller
