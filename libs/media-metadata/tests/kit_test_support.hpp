// Helpers of the tests that drive the stand-in camera kits of testing/kits. Each test makes kits of its own
// folders (media_metadata::Kits) and hands them to the readers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log.hpp"
#include "test_support/log_capture.hpp"
#include "media_metadata/kits.hpp"

namespace kit_test {

inline std::filesystem::path kits_dir() { return MM_KITS_DIR; }
inline std::filesystem::path kit_libs(const char* tree) { return kits_dir() / tree / "libs"; }

// Width and height from a baseline JPEG's frame header.
inline std::optional<std::pair<int, int>> jpeg_size(const std::vector<std::uint8_t>& j) {
  for (std::size_t i = 2; i + 9 < j.size();) {
    if (j[i] != 0xFF) return std::nullopt;
    std::uint8_t marker = j[i + 1];
    std::size_t len = (std::size_t{j[i + 2]} << 8) | j[i + 3];
    if (marker == 0xC0 || marker == 0xC2) return std::pair{(j[i + 7] << 8) | j[i + 8], (j[i + 5] << 8) | j[i + 6]};
    i += 2 + len;
  }
  return std::nullopt;
}

}  // namespace kit_test
