// Every test of a program that includes this header starts with no camera-kit folders stored and no
// source for them, as a process of its own would: each test gets an SdkPathsScope of its own, dropped when
// the test ends. Tests then store their folders with media_metadata::set_sdk_paths as the host does.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "media_metadata/library.hpp"

namespace mm_test {

class FreshSdkPathsPerTest : public testing::EmptyTestEventListener {
 public:
  void OnTestStart(const testing::TestInfo&) override { scope_ = std::make_unique<media_metadata::SdkPathsScope>(); }
  void OnTestEnd(const testing::TestInfo&) override { scope_.reset(); }

 private:
  std::unique_ptr<media_metadata::SdkPathsScope> scope_;
};

// Registered once per program, before main (the listeners list takes ownership).
inline const bool fresh_sdk_paths_per_test = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new FreshSdkPathsPerTest);
  return true;
}();

}  // namespace mm_test
