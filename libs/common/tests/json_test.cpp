#include <gtest/gtest.h>

#include "common/json.hpp"

using common::json::parse;
using common::json::dump;

TEST(Json, RoundTripsDocumentsKeepingOrderAndRepeatedKeys) {
  const char* cases[] = {
      R"({"b":1,"a":[true,false,null],"b":"x"})",
      R"([1,-2,18446744073709551615,-9223372036854775808,1.5,"\u00e9\n"])",
      R"({"s":"中文","e":{}})",
  };
  for (const char* text : cases) {
    auto v = parse(text);
    ASSERT_TRUE(v) << text << ": " << v.error();
    auto again = parse(dump(*v));
    ASSERT_TRUE(again);
    EXPECT_EQ(*v, *again) << text;
  }
  auto v = parse(R"({"b":1,"a":2,"b":3})");
  ASSERT_EQ(v->as_object().size(), 3u);
  EXPECT_EQ(v->find("b")->as_int(), 3);  // lookups see the last one
}

TEST(Json, RejectsMalformedInputWithoutCrashing) {
  const char* cases[] = {"", "{", "[1,]", "{\"a\" 1}", "01", "1.", "-", "tru", "\"abc", "\"\\x\"",
                         "\"\\ud800\"", "\"a\x01\"", "\"\xff\"", "\"\xc0\xaf\"", "[1] 2", "nan", "1e999"};
  for (const char* text : cases) EXPECT_FALSE(parse(text)) << text;
  std::string deep(100000, '[');
  EXPECT_FALSE(parse(deep));
}

TEST(Json, NumbersKeepTheirExactForm) {
  EXPECT_EQ(dump(*parse("9007199254740993")), "9007199254740993");
  EXPECT_EQ(dump(*parse("-9007199254740993")), "-9007199254740993");
  EXPECT_EQ(dump(*parse("0.1")), "0.1");
  EXPECT_EQ(dump(*parse("1e2")), "100.0");
  EXPECT_EQ(dump(common::json::Value("a\"\\\x01")), R"("a\"\\\u0001")");
}
