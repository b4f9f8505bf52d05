#include <gtest/gtest.h>

#include "common/utf8.hpp"

#include "common/json.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>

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

// compact answers dump(parse(text)) for every text parse takes, and parse's own error for every other.
TEST(Json, CompactWritesWhatParseAndDumpWrite) {
  const std::string deep(100000, '[');
  const std::string cases[] = {
      R"( { "b" : 1 , "a" : [ true , false , null ] , "b" : "x" } )",
      "[1,-2,18446744073709551615,-9223372036854775808,1.5,1e2,-0.0,1E-3,\"\\u00e9\\n\\/\"]",
      "{\"s\":\"中文\",\"e\":{},\"a\":[],\"n\":[[[]]]}",
      "\n\t\"plain\"\r\n",
      "123456789012345678901234567890",
      "", "{", "[1,]", "{\"a\" 1}", "01", "1.", "-", "tru", "\"abc", "\"\\x\"", "\"\\ud800\"", "\"a\x01\"",
      "\"\xff\"", "[1] 2", "nan", "1e999", "{\"a\":1,}", "{1:2}", "[1 2]", deep,
  };
  for (const auto& text : cases) {
    auto parsed = parse(text);
    auto compacted = common::json::compact(text);
    ASSERT_EQ(parsed.has_value(), compacted.has_value()) << text.substr(0, 80);
    if (parsed) EXPECT_EQ(*compacted, dump(*parsed)) << text;
    else EXPECT_EQ(compacted.error(), parsed.error()) << text.substr(0, 80);
  }
}

// value_end walks a compact text from a value's first character to just past it, and never past the
// text's end where the value is cut short.
TEST(Json, ValueEndOfACompactText) {
  struct Case {
    std::string text;
    std::size_t pos, end;
  };
  const std::string doc = R"({"a":"x\"}","b":[1,{"c":"]"}],"d":-1.5e3,"e":null})";
  const Case cases[] = {
      {doc, 0, 50},
      {doc, 5, 11},   // a string holding \" and }
      {doc, 16, 29},  // a list holding "]"
      {doc, 34, 40},  // a number ends at the comma
      {doc, 45, 49},  // a literal ends at the brace
      {"[[],{}]", 0, 7}, {"[[],{}]", 1, 3}, {"[[],{}]", 4, 6}, {"7", 0, 1}, {"\"\\\\\"", 0, 4},
      // cut short: every index stays within the text
      {"", 0, 0}, {"[1", 0, 2}, {"{\"a\":[", 0, 6}, {"\"ab", 0, 3}, {"\"a\\", 0, 3}, {"[\"\\", 0, 3},
      {"123", 3, 3}, {"123", 99, 3}, {"]", 0, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(common::json::value_end(c.text, c.pos), c.end) << c.text << " from " << c.pos;
}

TEST(Json, NumbersKeepTheirExactForm) {
  EXPECT_EQ(dump(*parse("9007199254740993")), "9007199254740993");
  EXPECT_EQ(dump(*parse("-9007199254740993")), "-9007199254740993");
  EXPECT_EQ(dump(*parse("0.1")), "0.1");
  EXPECT_EQ(dump(*parse("1e2")), "100.0");
  EXPECT_EQ(dump(common::json::Value("a\"\\\x01")), R"("a\"\\\u0001")");
}

// Strings are read and written a run of plain characters at a time: escapes, control characters,
// invalid UTF-8 and the closing quote at either end of a run, and text beyond ASCII between runs.
TEST(Json, StringsAcrossRunsOfPlainCharacters) {
  struct Case {
    const char* text;
    const char* value;  // nullptr: refused
  };
  const Case cases[] = {
      {R"("")", ""},
      {R"("plain text")", "plain text"},
      {R"("ab\"cd\\ef\/g")", "ab\"cd\\ef/g"},
      {R"("\n\t\r\b\fx")", "\n\t\r\b\fx"},
      {R"("é中😀x\u00e9y")", "é中😀xéy"},
      {R"("abc\ud83d\ude00")", "abc😀"},
      {"\"abc\x01\"", nullptr},
      {"\"abc\x7f\"", "abc\x7f"},
      {"\"abc\xff\"", nullptr},
      {"\"abc\xe4\xb8\"", nullptr},
      {R"("abc)", nullptr},
      {R"("abc\)", nullptr},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    if (!c.value) {
      EXPECT_FALSE(v) << c.text;
      continue;
    }
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->as_string(), c.value) << c.text;
    auto again = parse(dump(*v));
    ASSERT_TRUE(again) << c.text;
    EXPECT_EQ(again->as_string(), c.value) << c.text;
  }
  EXPECT_EQ(dump(common::json::Value("run\"run\\run\nrun\x1frun\x7f中")), "\"run\\\"run\\\\run\\nrun\\u001frun\x7f中\"");
  EXPECT_EQ(dump(common::json::Value("\"")), R"("\"")");
  EXPECT_EQ(dump(common::json::Value("")), R"("")");
}

// The writer finds the characters to escape sixteen and eight bytes at a time: a character to escape,
// or a byte next to one in value ("!", "#", "[", "]", 0x1F against 0x20, bytes above 0x7F), at every
// place of texts up to 40 bytes, is written as a byte-by-byte writer would write it.
TEST(Json, StringsWrittenManyBytesAtATime) {
  auto by_byte = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      if (c == '"') out += "\\\"";
      else if (c == '\\') out += "\\\\";
      else if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else if (c == '\b') out += "\\b";
      else if (c == '\f') out += "\\f";
      else if (c < 0x20) out += fmt::format("\\u{:04x}", c);
      else out.push_back(static_cast<char>(c));
    }
    return out + "\"";
  };
  const std::string probes("\"\\\x00\x1f\n!#[] \x7f\x80\xff", 14);
  for (std::size_t len = 0; len <= 40; ++len) {
    for (std::size_t at = 0; at < std::max<std::size_t>(len, 1); ++at) {
      for (char probe : probes) {
        std::string text(len, 'a');
        if (len) text[at] = probe;
        const bool plain = probe != '"' && probe != '\\' && static_cast<unsigned char>(probe) >= 0x20;
        // A byte that is not UTF-8 (0x80, 0xff alone) is written as U+FFFD.
        const std::string written = by_byte(common::lossy_utf8(text));
        std::string out = "x";
        common::json::write_string(out, text);
        ASSERT_EQ(out, "x" + written) << len << " " << at << " " << int(probe);
        out = "{";
        common::json::write_key(out, text, true);
        common::json::write_key(out, text, false);
        ASSERT_EQ(out, "{" + written + ":," + written + ":") << len << " " << at;
        for (std::size_t from = 0; from <= len; ++from) {
          const std::size_t want = plain || !len || at < from ? len : at;
          ASSERT_EQ(common::json::plain_run_end(text, from), want) << len << " " << at << " " << from;
        }
      }
    }
  }
}
