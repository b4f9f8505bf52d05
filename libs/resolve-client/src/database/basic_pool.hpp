#pragma once
// A small connection pool: at most N connections, waiters served in arrival order, a time-out on
// the injectable clock, idle and lifetime limits, a test before a connection is handed out, and a
// close that waits for the connections in use.

#include <common/clock.hpp>
#include <common/assert.hpp>
#include "common/result.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "resolve_client/database/sql.hpp"
#include "resolve_client/error.hpp"

namespace resolve_client::database::detail {

template <class Conn>
class BasicPool {
 public:
  using Connect = std::function<common::Expected<std::unique_ptr<Conn>, error::Error>(common::Clock::steady_time deadline)>;
  using Test = std::function<bool(Conn&)>;

  BasicPool(PoolOptions options, Connect connect, Test test)
      : opt_(std::move(options)), connect_(std::move(connect)), test_(std::move(test)) {
    if (!opt_.clock) opt_.clock = common::system_clock();
    if (opt_.max_connections == 0) opt_.max_connections = 1;
  }
  ~BasicPool() { close(); }

  struct Slot {
    std::unique_ptr<Conn> conn;
    common::Clock::steady_time created;
    common::Clock::steady_time idle_since;
  };

  class Lease {
   public:
    Lease(BasicPool* pool, Slot slot) : pool_(pool), slot_(std::move(slot)) {}
    Lease(Lease&& o) noexcept : pool_(o.pool_), slot_(std::move(o.slot_)), broken_(o.broken_) { o.pool_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_) pool_->give_back(std::move(slot_), broken_);
    }
    Conn& operator*() { return *slot_.conn; }
    Conn* operator->() { return slot_.conn.get(); }
    void mark_broken() { broken_ = true; }

   private:
    BasicPool* pool_;
    Slot slot_;
    bool broken_ = false;
  };

  common::Expected<Lease, error::Error> acquire() {
    auto& clock = *opt_.clock;
    const auto deadline = clock.now() + opt_.acquire_timeout;
    std::unique_lock lock(m_);
    const std::uint64_t ticket = next_ticket_++;
    queue_.push_back(ticket);
    auto leave_queue = [&] {
      for (auto it = queue_.begin(); it != queue_.end(); ++it)
        if (*it == ticket) {
          queue_.erase(it);
          break;
        }
      cv_.notify_all();
    };
    for (;;) {
      TAVRIN_ASSERT(!queue_.empty() && in_use_ <= total_ && total_ <= opt_.max_connections,
                    "a waiter holds a ticket; connections in use are among those open, within the limit");
      TAVRIN_ASSERT(total_ == idle_.size() + in_use_, "every open or opening connection is idle or in use");
      if (closed_) {
        leave_queue();
        return std::unexpected(error::Error::database("attempted to acquire a connection on a closed pool"));
      }
      if (queue_.front() == ticket) {
        // Idle connections first, dropping those past their limits or failing the test.
        while (!idle_.empty()) {
          Slot s = std::move(idle_.front());
          idle_.pop_front();
          auto now = clock.now();
          bool expired = now - s.idle_since >= opt_.idle_timeout || now - s.created >= opt_.max_lifetime;
          if (!expired && (!opt_.test_before_acquire || test_(*s.conn))) {
            ++in_use_;
            leave_queue();
            return Lease(this, std::move(s));
          }
          --total_;
        }
        if (total_ < opt_.max_connections) {
          ++total_;
          ++in_use_;
          leave_queue();
          lock.unlock();
          auto conn = connect_(deadline);
          if (!conn) {
            lock.lock();
            --total_;
            --in_use_;
            cv_.notify_all();
            return std::unexpected(conn.error());
          }
          auto now = clock.now();
          return Lease(this, Slot{std::move(*conn), now, now});
        }
      }
      if (clock.now() >= deadline) {
        leave_queue();
        return std::unexpected(error::Error::database("pool timed out while waiting for an open connection"));
      }
      cv_.wait_for(lock, std::chrono::milliseconds(20));
    }
  }

  void close() {
    std::unique_lock lock(m_);
    closed_ = true;
    total_ -= idle_.size();
    std::deque<Slot> drop;
    drop.swap(idle_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return in_use_ == 0; });
    TAVRIN_ASSERT(total_ == 0 && idle_.empty(), "a closed pool counts no connection once the last lease is back");
    lock.unlock();
    drop.clear();
  }

  bool is_closed() const {
    std::lock_guard lock(m_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(m_);
    return total_;
  }
  const PoolOptions& options() const { return opt_; }

 private:
  void give_back(Slot s, bool broken) {
    std::unique_lock lock(m_);
    TAVRIN_ASSERT(in_use_ > 0 && in_use_ <= total_, "a lease comes back to the pool that counted it out");
    --in_use_;
    if (broken || closed_) {
      --total_;
      cv_.notify_all();
      lock.unlock();
      s.conn.reset();
      return;
    }
    s.idle_since = opt_.clock->now();
    idle_.push_back(std::move(s));
    TAVRIN_ASSERT(total_ == idle_.size() + in_use_, "every open or opening connection is idle or in use");
    cv_.notify_all();
  }

  PoolOptions opt_;
  Connect connect_;
  Test test_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::deque<Slot> idle_;
  std::deque<std::uint64_t> queue_;
  std::uint64_t next_ticket_ = 0;
  std::size_t total_ = 0;
  std::size_t in_use_ = 0;
  bool closed_ = false;
};

}  // namespace resolve_client::database::detail
