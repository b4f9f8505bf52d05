#include "tavrin/sql/sql.hpp"

#include "common/assert.hpp"
#include "common/ranked_mutex.hpp"

#include <sqlite3.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace tavrin_app_lib::sql {

using SteadyTime = std::chrono::steady_clock::time_point;

class PoolImpl : public std::enable_shared_from_this<PoolImpl> {
public:
  PoolImpl(ConnectOptions connect, PoolOptions options) : connect_(std::move(connect)), options_(std::move(options)) {
    if (!options_.now) options_.now = [] { return std::chrono::steady_clock::now(); };
    if (options_.max_connections == 0) options_.max_connections = 1;
  }
  ~PoolImpl() { stop_reaper(); }

  SqlResult<PooledConnection> acquire();
  void give_back(std::unique_ptr<Connection> conn, SteadyTime created, bool broken);
  void close();
  void reap();
  void release_memory();
  PoolStatus status();
  void start_reaper();
  void stop_reaper();

  const ConnectOptions connect_;

private:
  struct Idle {
    std::unique_ptr<Connection> conn;
    SteadyTime created;
    SteadyTime idle_since;
  };
  // A caller waiting in line: it is handed a connection, or a permit to open one.
  struct Waiter {
    common::RankedCondition cv;
    std::unique_ptr<Connection> conn;
    SteadyTime created{};
    bool permit = false;
    bool done = false;
  };

  bool expired(const Idle& i, SteadyTime now) const {
    if (options_.max_lifetime && now - i.created >= *options_.max_lifetime) return true;
    if (options_.idle_timeout && now - i.idle_since >= *options_.idle_timeout) return true;
    return false;
  }
  // Hands a freed slot to the first waiter, if any. Caller holds the lock.
  bool pass_permit_locked();
  // The counts, checked under the lock: size_ is the idle, lent and opening connections together, never
  // more than the limit, and a caller waits in line only while no connection is idle.
  void check_locked() const {
    TAVRIN_ASSERT(common::held_by_this_thread(m_), "the pool's counts are read under its lock");
    TAVRIN_ASSERT(idle_.size() <= size_ && size_ <= options_.max_connections,
                  "the pool counts every idle connection and never counts more than its limit");
    TAVRIN_ASSERT(waiters_.empty() || idle_.empty(), "a caller waits in line only while no connection is idle");
  }
  // Drops one slot from the count. Caller holds the lock.
  void drop_slot_locked() {
    TAVRIN_ASSERT(size_ > idle_.size(), "a slot dropped is one the pool counted and not an idle one");
    --size_;
  }
  SqlResult<PooledConnection> open_new();
  SqlResult<PooledConnection> check_out(std::unique_ptr<Connection> conn, SteadyTime created);

  PoolOptions options_;
  // Never held while a connection is opened, tested or closed.
  common::RankedMutex<common::LockRank::DatabasePool> m_;
  common::RankedCondition all_returned_;
  std::deque<Idle> idle_;
  std::deque<Waiter*> waiters_;
  std::uint32_t size_ = 0;
  bool closed_ = false;

  struct ReaperControl {
    std::mutex m;
    std::condition_variable cv;
    bool stop = false;
  };
  std::shared_ptr<ReaperControl> reaper_ctl_ = std::make_shared<ReaperControl>();
  std::thread reaper_;
};

bool PoolImpl::pass_permit_locked() {
  if (waiters_.empty()) return false;
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->permit = true;
  w->done = true;
  w->cv.notify_one();
  return true;
}

SqlResult<PooledConnection> PoolImpl::open_new() {
  // The slot is already counted in size_.
  TAVRIN_ASSERT(!common::held_by_this_thread(m_), "a connection is opened outside the pool's lock");
  auto conn = Connection::open(connect_);
  if (!conn) {
    std::lock_guard lk(m_);
    if (!pass_permit_locked()) {
      drop_slot_locked();
      all_returned_.notify_all();
    }
    check_locked();
    return std::unexpected(conn.error());
  }
  return PooledConnection(shared_from_this(), std::move(*conn), options_.now());
}

SqlResult<PooledConnection> PoolImpl::check_out(std::unique_ptr<Connection> conn, SteadyTime created) {
  TAVRIN_ASSERT(!common::held_by_this_thread(m_), "a connection is tested outside the pool's lock");
  if (options_.test_before_acquire) {
    if (auto p = conn->ping(); !p) {
      // Broken: drop it and open a fresh one in its slot.
      conn.reset();
      return open_new();
    }
  }
  return PooledConnection(shared_from_this(), std::move(conn), created);
}

SqlResult<PooledConnection> PoolImpl::acquire() {
  std::unique_lock lk(m_);
  if (closed_) return std::unexpected(SqlError::pool_closed());
  check_locked();
  const auto now = options_.now();
  if (waiters_.empty()) {
    while (!idle_.empty()) {
      Idle i = std::move(idle_.front());
      idle_.pop_front();
      if (expired(i, now)) {
        drop_slot_locked();
        lk.unlock();
        i.conn.reset();
        lk.lock();
        if (closed_) return std::unexpected(SqlError::pool_closed());
        continue;
      }
      lk.unlock();
      return check_out(std::move(i.conn), i.created);
    }
    if (size_ < options_.max_connections) {
      ++size_;
      lk.unlock();
      return open_new();
    }
  }
  // Wait in line; connections are handed out in order of arrival.
  Waiter w;
  waiters_.push_back(&w);
  const auto deadline = std::chrono::steady_clock::now() + options_.acquire_timeout;
  while (!w.done) {
    if (w.cv.wait_until(lk, deadline) == std::cv_status::timeout && !w.done) {
      std::erase(waiters_, &w);
      return std::unexpected(SqlError::pool_timed_out());
    }
  }
  if (closed_ && !w.conn && !w.permit) return std::unexpected(SqlError::pool_closed());
  lk.unlock();
  if (w.conn) return check_out(std::move(w.conn), w.created);
  return open_new();
}

void PoolImpl::give_back(std::unique_ptr<Connection> conn, SteadyTime created, bool broken) {
  const auto now = options_.now();
  std::unique_lock lk(m_);
  if (conn && conn->in_transaction()) broken = true;  // never lend out a connection mid-transaction
  const bool too_old = options_.max_lifetime && now - created >= *options_.max_lifetime;
  // The returned connection is lent, so its slot is counted besides the idle ones.
  TAVRIN_ASSERT(size_ > idle_.size(), "a connection comes back to the pool that counted it out");
  if (closed_ || broken || too_old || !conn) {
    if (!closed_ && pass_permit_locked()) {
      lk.unlock();
      conn.reset();
      return;
    }
    drop_slot_locked();
    all_returned_.notify_all();
    lk.unlock();
    conn.reset();
    return;
  }
  if (!waiters_.empty()) {
    Waiter* w = waiters_.front();
    waiters_.pop_front();
    w->conn = std::move(conn);
    w->created = created;
    w->done = true;
    w->cv.notify_one();
    return;
  }
  idle_.push_back(Idle{std::move(conn), created, now});
  check_locked();
}

void PoolImpl::close() {
  std::deque<Idle> to_close;
  {
    std::unique_lock lk(m_);
    closed_ = true;
    for (Waiter* w : waiters_) {
      w->done = true;
      w->cv.notify_one();
    }
    waiters_.clear();
    to_close.swap(idle_);
    TAVRIN_ASSERT(to_close.size() <= size_, "the pool counted every idle connection it closes");
    size_ -= static_cast<std::uint32_t>(to_close.size());
  }
  to_close.clear();
  stop_reaper();
  std::unique_lock lk(m_);
  all_returned_.wait(lk, [&] { return size_ == 0; });
  TAVRIN_ASSERT(idle_.empty() && waiters_.empty(), "a closed pool keeps no connection and no caller in line");
}

void PoolImpl::reap() {
  std::deque<Idle> to_close;
  {
    std::lock_guard lk(m_);
    const auto now = options_.now();
    for (auto it = idle_.begin(); it != idle_.end();) {
      if (expired(*it, now)) {
        to_close.push_back(std::move(*it));
        it = idle_.erase(it);
        drop_slot_locked();
      } else {
        ++it;
      }
    }
    if (!to_close.empty()) all_returned_.notify_all();
  }
}

void PoolImpl::release_memory() {
  std::lock_guard lk(m_);
  for (auto& i : idle_) sqlite3_db_release_memory(i.conn->handle());
}

PoolStatus PoolImpl::status() {
  std::lock_guard lk(m_);
  return PoolStatus{size_, static_cast<std::uint32_t>(idle_.size()), static_cast<std::uint32_t>(waiters_.size()), closed_};
}

void PoolImpl::start_reaper() {
  if (!options_.idle_timeout && !options_.max_lifetime) return;
  // The thread holds only a weak reference, so dropping the last Pool copy ends it. A thread of its own,
  // not a pool's: it lives as long as the database pool and would hold a worker for all that time.
  reaper_ = std::thread([ctl = reaper_ctl_, weak = weak_from_this()] {
    std::unique_lock lk(ctl->m);
    while (!ctl->stop) {
      ctl->cv.wait_for(lk, std::chrono::seconds(30), [&] { return ctl->stop; });
      if (ctl->stop) break;
      lk.unlock();
      {
        auto self = weak.lock();
        if (!self) return;
        self->reap();
      }
      lk.lock();
    }
  });
}

void PoolImpl::stop_reaper() {
  {
    std::lock_guard lk(reaper_ctl_->m);
    reaper_ctl_->stop = true;
  }
  reaper_ctl_->cv.notify_all();
  if (reaper_.joinable()) {
    if (reaper_.get_id() == std::this_thread::get_id()) reaper_.detach();
    else reaper_.join();
  }
}

// ---------------------------------------------------------------------------------------------

PooledConnection::PooledConnection(std::shared_ptr<PoolImpl> pool, std::unique_ptr<Connection> conn, SteadyTime created)
    : pool_(std::move(pool)), conn_(std::move(conn)), created_(created) {}

PooledConnection& PooledConnection::operator=(PooledConnection&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = std::move(o.pool_);
    conn_ = std::move(o.conn_);
    created_ = o.created_;
  }
  return *this;
}

PooledConnection::~PooledConnection() { release(); }

void PooledConnection::release() {
  if (pool_) pool_->give_back(std::move(conn_), created_, false);
  pool_.reset();
}

void PooledConnection::discard() {
  if (pool_) pool_->give_back(std::move(conn_), created_, true);
  pool_.reset();
}

// ---------------------------------------------------------------------------------------------

SqlResult<Pool> Pool::connect(ConnectOptions connect, PoolOptions options) {
  auto impl = std::make_shared<PoolImpl>(std::move(connect), std::move(options));
  Pool pool(impl);
  {
    // The first connection proves the file can be opened; it then waits idle in the pool.
    auto first = impl->acquire();
    if (!first) {
      impl->close();
      return std::unexpected(first.error());
    }
  }
  impl->start_reaper();
  return pool;
}

SqlResult<PooledConnection> Pool::acquire() const { return impl_->acquire(); }
void Pool::close() const { impl_->close(); }
void Pool::reap() const { impl_->reap(); }
void Pool::release_memory() const { impl_->release_memory(); }
PoolStatus Pool::status() const { return impl_->status(); }

}  // namespace tavrin_app_lib::sql
