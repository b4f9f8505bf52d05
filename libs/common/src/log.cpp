#include "common/log.hpp"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

namespace common::log {
namespace {
std::mutex g_mutex;
std::shared_ptr<Sink> g_sink;
std::atomic<int> g_level{static_cast<int>(Level::Info)};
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
  std::lock_guard lock(g_mutex);
  g_sink = sink ? std::make_shared<Sink>(std::move(sink)) : nullptr;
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
    (*sink)(l, target, message);
    return;
  }
  if (l >= Level::Warn) {
    std::string line = fmt::format("[{}][{}] {}\n", level_name(l), target, message);
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
}

}  // namespace common::log
