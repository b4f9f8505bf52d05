/*
 * Runs timed callbacks on one thread and hands longer work to a small pool. The mutex m_ guards
 * the timers, the tracked calls, the pool pointer and the count of code currently inside.
 * Callbacks that touch outside objects first take a Scope through enter(), which fails once
 * stopping has begun. stop() refuses new work, cancels the tracked calls and then waits until that
 * count is zero.
 */
#include "tavrin/task_poller/runtime.hpp"

#include "common/thread_pool.hpp"
#include "tavrin/grpc_client/callback_call.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib::task_poller {

TaskRuntime::TaskRuntime(std::shared_ptr<common::Clock> clock)
    : clock_(clock ? std::move(clock) : common::system_clock()),
      real_time_(dynamic_cast<common::SystemClock*>(clock_.get()) != nullptr),
      workers_(std::make_unique<common::ThreadPool>(common::ThreadPool::Options{.name = "task-follow", .threads = 2})) {
  // The timer loop of followed tasks runs for the life of the runtime; the polls themselves go to the
  // runtime's own workers. Held by no command, it would only take a worker of the application's pools.
  thread_ = std::thread([this] { run(); });
}

TaskRuntime::~TaskRuntime() { stop(); }

std::shared_ptr<TaskRuntime> TaskRuntime::of(shell::App& app) {
  if (auto rt = app.state<TaskRuntime>()) return rt;
  app.manage(std::make_shared<TaskRuntime>(app.clock_ptr()));  // a racing thread's may win: take that one
  // Read back from the app, so racing callers share the stored runtime.
  return app.state<TaskRuntime>();
}

void TaskRuntime::at(common::Clock::steady_time when, std::function<void()> fn) {
  {
    std::lock_guard lock(m_);
    if (stopping_) return;
    timers_.emplace(when, std::move(fn));
  }
  // The new timer may be due before the one the loop is sleeping on, so the loop must look again.
  cv_.notify_all();
}

void TaskRuntime::post(std::function<void()> fn) {
  std::lock_guard lock(m_);
  if (stopping_ || !workers_) return;
  workers_->post(std::move(fn));
}

void TaskRuntime::track(const std::shared_ptr<grpc_client::AsyncCall>& call) {
  if (!call) return;
  bool cancel = false;
  {
    std::lock_guard lock(m_);
    if (stopping_) {
      cancel = true;
    } else {
      // Dropping finished calls on each addition keeps the list from growing for the life of the
      // runtime.
      std::erase_if(calls_, [](const auto& w) { return w.expired(); });
      calls_.push_back(call);
    }
  }
  if (cancel) call->cancel();
}

TaskRuntime::Scope TaskRuntime::enter() {
  std::lock_guard lock(m_);
  if (stopping_) return Scope(nullptr);
  ++inside_;
  return Scope(this);
}

TaskRuntime::Scope::~Scope() {
  if (!rt_) return;
  std::lock_guard lock(rt_->m_);
  if (--rt_->inside_ == 0) rt_->idle_cv_.notify_all();
}

std::size_t TaskRuntime::pending() const {
  std::lock_guard lock(m_);
  return timers_.size();
}

std::optional<common::Clock::steady_time> TaskRuntime::next_due() const {
  std::lock_guard lock(m_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

void TaskRuntime::run() {
  std::unique_lock lock(m_);
  while (!stopping_) {
    if (timers_.empty()) {
      // No predicate is needed: the loop tests stopping_ and timers_ again after each wake,
      // spurious ones included.
      cv_.wait(lock);
      continue;
    }
    auto first = timers_.begin();
    if (first->first <= clock_->now()) {
      // Moved out and erased before unlocking, because fn may add timers and stop() may clear the
      // map.
      auto fn = std::move(first->second);
      timers_.erase(first);
      ++inside_;
      lock.unlock();
      fn();
      lock.lock();
      if (--inside_ == 0) idle_cv_.notify_all();
      continue;
    }
    if (real_time_) {
      cv_.wait_until(lock, first->first);
    } else {
      // A clock moved by hand: look again shortly.
      cv_.wait_for(lock, std::chrono::milliseconds(1));
    }
  }
}

void TaskRuntime::stop() {
  std::vector<std::weak_ptr<grpc_client::AsyncCall>> calls;
  std::unique_ptr<common::ThreadPool> workers;
  {
    std::lock_guard lock(m_);
    if (stopping_ && !thread_.joinable()) return;
    stopping_ = true;
    timers_.clear();
    // From here on track() cancels new calls itself, so none slips between this swap and the
    // cancelling below.
    calls.swap(calls_);
    workers.swap(workers_);
  }
  // Done without the lock, since a queued step takes m_ in enter().
  workers.reset();  // queued steps find the runtime stopped and return
  cv_.notify_all();
  // A thread cannot join itself, so a stop from a timer callback skips this.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  for (auto& w : calls) {
    if (auto c = w.lock()) c->cancel();
  }
  std::unique_lock lock(m_);
  idle_cv_.wait(lock, [this] { return inside_ == 0; });
}

}  // namespace tavrin_app_lib::task_poller
