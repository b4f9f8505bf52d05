// Mutexes that one thread holds together are always taken in the same order, so two threads can never
// each hold one and wait for the other's. The order is the rank below, lowest first: a thread that holds
// a mutex takes only mutexes of higher rank. Where the invariants are checked (common/assert.hpp) each
// thread keeps a record of the ranked mutexes it holds and a lock out of order ends the process, naming
// both ranks; elsewhere a RankedMutex is a plain std::mutex and costs nothing.
//
//   common::RankedMutex<common::LockRank::ThreadPool> m_;
//   common::RankedCondition cv_;  // waits on a lock of a RankedMutex
//
// A mutex that is never held while another is taken needs no rank. held_by_this_thread(m) is for
// TAVRIN_ASSERT only (a lock a function must not hold while it calls out, or must hold when called).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdio>
#include <mutex>

#include "common/assert.hpp"

namespace common {

enum class LockRank : unsigned {
  // The access-token refresh: held across the refresh call, which connects the gRPC channel.
  TokenRefresh = 10,
  // A gRPC channel's slot: held only to read or store the channel and the attempt in progress.
  ChannelSlot = 20,
  // The interface's WebSocket sessions, then the connection counts (a session dropped under the first
  // gives its place back under the second).
  TransportSessions = 30,
  TransportConnections = 31,
  // The settings store: its file writes, then its data.
  SettingsWrite = 40,
  Settings = 41,
  // A local socket server: the turn to accept, then the table of clients; a connection's writes, then
  // its descriptor.
  SocketAccepting = 50,
  SocketClients = 51,
  SocketWrite = 52,
  SocketDescriptor = 53,
  // The task runtime of followed cloud tasks, which posts to its workers' pool under its lock.
  TaskRuntime = 60,
  // The installed blocking pool, posted to under this lock.
  BlockingPoolSlot = 70,
  ThreadPool = 80,
  // The application's database pool: nothing is taken under it.
  DatabasePool = 90,
};

#if TAVRIN_CHECKING_INVARIANTS

namespace detail {

// The ranked mutexes this thread holds, in the order it took them.
struct HeldLocks {
  static constexpr std::size_t kMax = 16;
  unsigned rank[kMax];
  const void* mutex[kMax];
  std::size_t n = 0;
};
inline thread_local HeldLocks t_held_locks;

inline bool holds(const void* m) {
  const HeldLocks& h = t_held_locks;
  for (std::size_t i = 0; i < h.n; ++i)
    if (h.mutex[i] == m) return true;
  return false;
}

inline void before_lock(unsigned rank, const void* m) {
  const HeldLocks& h = t_held_locks;
  for (std::size_t i = 0; i < h.n; ++i) {
    if (h.rank[i] < rank) continue;
    std::fprintf(stderr, "taking a mutex of rank %u while holding one of rank %u%s\n", rank, h.rank[i],
                 h.mutex[i] == m ? " (the same mutex)" : "");
    TAVRIN_ASSERT(h.rank[i] < rank, "a thread takes mutexes in rising rank (common/ranked_mutex.hpp)");
  }
}

inline void locked(unsigned rank, const void* m) {
  HeldLocks& h = t_held_locks;
  TAVRIN_ASSERT(h.n < HeldLocks::kMax, "a thread holds no more than a few ranked mutexes at once");
  h.rank[h.n] = rank;
  h.mutex[h.n] = m;
  ++h.n;
}

inline void unlocked(const void* m) {
  HeldLocks& h = t_held_locks;
  std::size_t i = h.n;
  while (i > 0 && h.mutex[i - 1] != m) --i;
  TAVRIN_ASSERT(i > 0, "a thread releases only a mutex it holds");
  for (; i < h.n; ++i) {
    h.rank[i - 1] = h.rank[i];
    h.mutex[i - 1] = h.mutex[i];
  }
  --h.n;
}

}  // namespace detail

template <LockRank Rank>
class RankedMutex {
 public:
  constexpr RankedMutex() noexcept = default;
  RankedMutex(const RankedMutex&) = delete;
  RankedMutex& operator=(const RankedMutex&) = delete;

  void lock() {
    detail::before_lock(static_cast<unsigned>(Rank), this);
    m_.lock();
    detail::locked(static_cast<unsigned>(Rank), this);
  }
  // Never waits, so it cannot take part in a deadlock: recorded without the order check.
  bool try_lock() {
    if (!m_.try_lock()) return false;
    detail::locked(static_cast<unsigned>(Rank), this);
    return true;
  }
  void unlock() {
    detail::unlocked(this);
    m_.unlock();
  }

 private:
  std::mutex m_;
};

// Waits on a lock of a RankedMutex; the lock given back on waking is checked like any other.
using RankedCondition = std::condition_variable_any;

template <LockRank Rank>
bool held_by_this_thread(const RankedMutex<Rank>& m) {
  return detail::holds(&m);
}

#else

template <LockRank>
using RankedMutex = std::mutex;
using RankedCondition = std::condition_variable;

// Only named inside TAVRIN_ASSERT, which does not evaluate it here.
bool held_by_this_thread(const std::mutex& m);

#endif

}  // namespace common
