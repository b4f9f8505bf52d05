// What waits to be sent to one WebSocket session (ws_session.hpp).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace tavrin_app_lib::transport {

// What waits to be sent to one session, in bytes, shared with the threads that produce its channel
// messages: they wait while too much waits, until the client takes some or the session ends.
struct Outbox {
  std::mutex m;
  std::condition_variable cv;
  size_t bytes = 0;
  size_t part_bytes = 0;  // of those, the parts of an answer's frame sent in parts
  bool parts_taken = false;  // an answer has the one place for a frame sent in parts
  bool closed = false;

  size_t add(size_t n, bool part = false) {
    std::lock_guard lock(m);
    if (part) part_bytes += n;
    return bytes += n;
  }
  size_t taken(size_t n, bool part = false) {
    std::lock_guard lock(m);
    bytes -= std::min(bytes, n);
    if (part) part_bytes -= std::min(part_bytes, n);
    cv.notify_all();
    return bytes;
  }
  size_t waiting() {
    std::lock_guard lock(m);
    return bytes;
  }
  void close() {
    std::lock_guard lock(m);
    closed = true;
    cv.notify_all();
  }
  bool is_closed() {
    std::lock_guard lock(m);
    return closed;
  }
  // Returns at once while no more than `limit` waits; past it, once the client has taken half of it
  // (the producer then goes on for a while rather than at every message taken). False when the
  // session ended meanwhile. The wait is bounded by the session: one whose client takes nothing for
  // the write time-out is closed.
  bool wait_for_room(size_t limit) {
    std::unique_lock lock(m);
    if (bytes > limit) cv.wait(lock, [&] { return closed || bytes <= limit / 2; });
    return !closed;
  }
  // Takes the one place for a frame sent in parts, waiting (where `may_wait`) while another answer has
  // it. False when the session ended meanwhile, or it is taken and this thread cannot wait.
  bool take_parts(bool may_wait) {
    std::unique_lock lock(m);
    if (may_wait) cv.wait(lock, [&] { return closed || !parts_taken; });
    if (closed || parts_taken) return false;
    parts_taken = true;
    return true;
  }
  void give_parts_back() {
    std::lock_guard lock(m);
    parts_taken = false;
    cv.notify_all();
  }
  // The same for the parts of a frame sent in parts, counting only them: what waits behind the frame
  // cannot be sent before its end.
  bool wait_for_part_room(size_t limit) {
    std::unique_lock lock(m);
    if (part_bytes > limit) cv.wait(lock, [&] { return closed || part_bytes <= limit / 2; });
    return !closed;
  }
};

}  // namespace tavrin_app_lib::transport
