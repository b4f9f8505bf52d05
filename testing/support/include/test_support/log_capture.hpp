#pragma once
// The log lines written while a LogCapture lives. Header only: the tests that use it link the common
// library already.
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log.hpp"

namespace test_support {

// Every line at `level` and above written while it lives, as "LEVEL target message"; the process's sink
// is its own until then, and the level Info again after.
class LogCapture {
 public:
  explicit LogCapture(common::log::Level level = common::log::Level::Trace) {
    common::log::set_level(level);
    common::log::set_sink([this](common::log::Level l, std::string_view target, std::string_view message) {
      std::lock_guard lock(m_);
      lines_.push_back(std::string(common::log::level_name(l)) + " " + std::string(target) + " " + std::string(message));
    });
  }
  ~LogCapture() {
    common::log::set_sink({});
    common::log::set_level(common::log::Level::Info);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(m_);
    return lines_;
  }
  // The lines, each ending in a new line.
  std::string text() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }
  bool has(std::string_view needle) const { return count(needle) > 0; }
  // How many times `needle` stands in the lines.
  int count(std::string_view needle) const {
    int n = 0;
    for (const auto& l : lines())
      for (auto at = l.find(needle); at != std::string::npos; at = l.find(needle, at + 1)) ++n;
    return n;
  }
  // The lines that contain every part, in the order written.
  std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      bool all = true;
      for (auto p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }
  void clear() {
    std::lock_guard lock(m_);
    lines_.clear();
  }

 private:
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace test_support
