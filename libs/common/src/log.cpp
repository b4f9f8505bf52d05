#include "common/log.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace common::log {
namespace {
std::mutex g_mutex;
std::shared_ptr<Sink> g_sink;
std::atomic<int> g_level{static_cast<int>(Level::Info)};
// Whether this thread is inside a call of the sink.
thread_local bool t_writing = false;
}  // namespace

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void set_sink(Sink sink) {
  std::shared_ptr<Sink> old;
  {
    std::lock_guard lock(g_mutex);
    old = std::exchange(g_sink, sink ? std::make_shared<Sink>(std::move(sink)) : nullptr);
  }
  // The old sink is done with once no thread is still writing through it: what it captured (a test's
  // recorder, a file) may go as soon as this returns. No new writer can take it now; a sink that
  // replaces the sink from inside a write does not wait for itself.
  if (old && !t_writing)
    while (old.use_count() > 1) std::this_thread::yield();
  std::atomic_thread_fence(std::memory_order_acquire);
}

void set_level(Level min_level) { g_level.store(static_cast<int>(min_level)); }

bool enabled(Level l) { return static_cast<int>(l) >= g_level.load(std::memory_order_relaxed); }

void write(Level l, std::string_view target, std::string_view message) {
  std::shared_ptr<Sink> sink;
  {
    std::lock_guard lock(g_mutex);
    sink = g_sink;
  }
  if (sink) {
    const bool outer = !t_writing;
    t_writing = true;
    (*sink)(l, target, message);
    if (outer) t_writing = false;
    return;
  }
  if (l >= Level::Warn) {
    std::string line = fmt::format("[{}][{}] {}\n", level_name(l), target, message);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace common::log
