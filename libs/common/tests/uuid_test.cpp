#include <gtest/gtest.h>

#include <chrono>
#include <set>

#include "common/uuid.hpp"

namespace {

TEST(Uuid, MadeValuesCarryTheirVersionAndVariant) {
  for (int i = 0; i < 64; ++i) {
    auto a = common::Uuid::new_v4(), b = common::Uuid::new_v7();
    EXPECT_EQ(a.version(), 4);
    EXPECT_EQ(b.version(), 7);
    EXPECT_EQ(a.bytes[8] & 0xc0, 0x80);
    EXPECT_EQ(b.bytes[8] & 0xc0, 0x80);
    auto text = b.to_string();
    EXPECT_EQ(text.size(), 36u);
    EXPECT_EQ(common::Uuid::parse(text), b);
  }
}

TEST(Uuid, Version7KeepsOrderWithinOneMillisecondAndCarriesTheTime) {
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch()).count();
  std::set<std::string> seen;
  std::string last;
  for (int i = 0; i < 20000; ++i) {
    auto text = common::Uuid::new_v7().to_string();
    EXPECT_LT(last, text);
    last = text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 20000u);
  auto u = common::Uuid::parse(last).value();
  std::int64_t ms = 0;
  for (int i = 0; i < 6; ++i) ms = (ms << 8) | u.bytes[i];
  EXPECT_GE(ms, before);
  EXPECT_LT(ms, before + 60'000);
}

}  // namespace
