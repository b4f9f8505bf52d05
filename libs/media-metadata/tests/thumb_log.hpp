// Log records captured by a test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace mm_test {

class LogCapture {
 public:
  explicit LogCapture(common::log::Level level = common::log::Level::Debug) {
    common::log::set_level(level);
    // The sink holds this, so the object has to stay at its address until the destructor clears
    // the sink.
    common::log::set_sink([this](common::log::Level l, std::string_view target, std::string_view msg) {
      std::lock_guard lock(m_);
      lines_.push_back(std::string(common::log::level_name(l)) + " " + std::string(target) + " " + std::string(msg));
    });
  }
  // Only the sink is reset; the level set by the constructor stays in force.
  ~LogCapture() { common::log::set_sink({}); }
  std::vector<std::string> lines() const {
    std::lock_guard lock(m_);
    return lines_;
  }
  // Lines that contain every part, in the order written.
  std::vector<std::string> matching(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> out;
    // lines() returns a copy, so the mutex is free again while the search runs.
    for (const auto& l : lines()) {
      bool all = true;
      // Each part is searched for from the start of the line, so the order of the parts does not
      // matter. With no parts every line matches.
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
  // Mutable so that the const readers can lock it.
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

}  // namespace mm_test
