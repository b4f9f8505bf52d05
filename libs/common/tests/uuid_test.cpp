#include "common/uuid.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace {

TEST(Uuid, Version4IsRandomLowerCaseHyphenated) {
  static const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const auto u = common::Uuid::new_v4();
    EXPECT_EQ(u.version(), 4);
    const auto text = u.to_string();
    EXPECT_TRUE(std::regex_match(text, form)) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, Version7CarriesTheMillisecondsAndSortsByTime) {
  static const std::regex form("^[0-9a-f]{8}-[0-9a-f]{4}-7[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  const std::uint64_t ms = 0x0189'1234'5678ULL;
  const auto u = common::Uuid::new_v7(ms);
  EXPECT_EQ(u.version(), 7);
  EXPECT_TRUE(std::regex_match(u.to_string(), form)) << u.to_string();
  EXPECT_EQ(u.to_string().substr(0, 13), "01891234-5678");
  // Later milliseconds always sort later, whatever the random part.
  for (int i = 0; i < 100; ++i) EXPECT_LT(common::Uuid::new_v7(ms + i), common::Uuid::new_v7(ms + i + 1));
  EXPECT_NE(common::Uuid::new_v7(ms), common::Uuid::new_v7(ms));
}

}  // namespace
