// The small shared helpers (base64, calendar dates, percent-decoding, OS error text, the descriptor
// owner), each held to what the hand-written versions they replaced did.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/civil_date.hpp"
#include "common/fd.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/percent.hpp"
#include "common/utf8.hpp"

namespace {

using common::base64::Variant;

// The hand-written codecs the shared one replaced, kept here as the reference.
std::string padded_reference(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(in[i]) << 16) | (static_cast<unsigned char>(in[i + 1]) << 8) |
                 static_cast<unsigned char>(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  if (i < in.size()) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<unsigned char>(in[i + 1]) << 8;
    out.push_back(kAlphabet[(v >> 18) & 63]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? kAlphabet[(v >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

std::string url_reference(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : in) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3F]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3F]);
  return out;
}

std::optional<std::string> url_decode_reference(std::string_view in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
  };
  if (in.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

TEST(Base64, EncodingMatchesBothFormsForEveryLengthAndByte) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n < 70; ++n) {
    for (int round = 0; round < 8; ++round) {
      std::string bytes(n, '\0');
      for (char& c : bytes) c = static_cast<char>(rng() & 0xFF);
      ASSERT_EQ(common::base64::encode(bytes), padded_reference(bytes)) << n;
      ASSERT_EQ(common::base64::encode(bytes, Variant::UrlNoPadding), url_reference(bytes)) << n;
      ASSERT_EQ(common::base64::decode(padded_reference(bytes)), bytes) << n;
      ASSERT_EQ(common::base64::decode(url_reference(bytes), Variant::UrlNoPadding), bytes) << n;
    }
  }
  EXPECT_EQ(common::base64::encode("\xfb\xff"), "+/8=");
  EXPECT_EQ(common::base64::encode("\xfb\xff", Variant::UrlNoPadding), "-_8");
}

TEST(Base64, DecodingRefusesWhatTheTokenReaderRefused) {
  struct Case {
    const char* text;
    Variant variant;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", Variant::UrlNoPadding, ""},
      {"QQ", Variant::UrlNoPadding, "A"},
      {"QR", Variant::UrlNoPadding, std::nullopt},    // leftover bits set
      {"QUJD", Variant::UrlNoPadding, "ABC"},
      {"QUJDR", Variant::UrlNoPadding, std::nullopt},  // a length no encoding has
      {"QQ==", Variant::UrlNoPadding, std::nullopt},   // padding in the unpadded form
      {"+/8", Variant::UrlNoPadding, std::nullopt},    // the standard alphabet
      {"-_8", Variant::UrlNoPadding, "\xfb\xff"},
      {"Q Q", Variant::UrlNoPadding, std::nullopt},
      {"QQ==", Variant::Standard, "A"},
      {"QQ", Variant::Standard, std::nullopt},  // padding missing
      {"QQ=", Variant::Standard, std::nullopt},
      {"+/8=", Variant::Standard, "\xfb\xff"},
      {"-_8=", Variant::Standard, std::nullopt},
      {" QQ==", Variant::Standard, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::base64::decode(c.text, c.variant), c.want) << c.text;
    if (c.variant == Variant::UrlNoPadding) {
      EXPECT_EQ(url_decode_reference(c.text), c.want) << c.text;
    }
  }
  // Every string of up to three characters over a few letters, padding and a stranger.
  const std::string letters = "AQg_-=+ ";
  std::string t;
  for (std::size_t n = 0; n <= 3; ++n) {
    std::size_t count = 1;
    for (std::size_t k = 0; k < n; ++k) count *= letters.size();
    for (std::size_t i = 0; i < count; ++i) {
      t.clear();
      for (std::size_t k = 0, v = i; k < n; ++k, v /= letters.size()) t.push_back(letters[v % letters.size()]);
      ASSERT_EQ(common::base64::decode(t, Variant::UrlNoPadding), url_decode_reference(t)) << t;
    }
  }
}

// The calendar arithmetic the shared one replaced.
std::int64_t days_reference(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

common::CivilDate civil_reference(std::int64_t z) {
  z += 719468;
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<std::uint64_t>(z - era * 146097);
  std::uint64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::uint64_t mp = (5 * doy + 2) / 153;
  auto d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  auto m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  if (m <= 2) ++y;
  return {y, m, d};
}

TEST(CivilDate, KnownDates) {
  struct Case {
    std::int64_t y;
    unsigned m, d;
    std::int64_t days;
  };
  const Case cases[] = {
      {1970, 1, 1, 0},         {1969, 12, 31, -1},        {2000, 2, 29, 11016},     {2000, 3, 1, 11017},
      {1900, 3, 1, -25508},    {1900, 2, 28, -25509},     {0, 3, 1, -719468},       {0, 2, 29, -719469},
      {-1, 12, 31, -719529},   {-400, 1, 1, -865625},     {9999, 12, 31, 2932896},  {2069, 12, 31, 36524},
      {262143, 12, 31, 95026601},  {-262144, 1, 1, -96465658},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::days_from_civil(c.y, c.m, c.d), c.days) << c.y << "-" << c.m << "-" << c.d;
    EXPECT_EQ(common::civil_from_days(c.days), (common::CivilDate{c.y, c.m, c.d})) << c.days;
  }
}

TEST(CivilDate, SameAsTheArithmeticItReplacedAcrossEras) {
  // Every day of four centuries either side of year 0 and of 1970, and samples out to six-digit years.
  for (std::int64_t base : {std::int64_t{-719468 - 146097 * 2}, std::int64_t{-146097 * 2}}) {
    for (std::int64_t z = base; z < base + 146097 * 4; ++z) {
      const auto want = civil_reference(z);
      ASSERT_EQ(common::civil_from_days(z), want) << z;
      ASSERT_EQ(common::days_from_civil(want.year, want.month, want.day), z) << z;
    }
  }
  std::mt19937_64 rng(3);
  for (int i = 0; i < 200000; ++i) {
    const auto z = static_cast<std::int64_t>(rng() % 200'000'000) - 100'000'000;
    ASSERT_EQ(common::civil_from_days(z), civil_reference(z)) << z;
    const std::int64_t y = static_cast<std::int64_t>(rng() % 2'000'001) - 1'000'000;
    const auto m = static_cast<unsigned>(rng() % 15);  // 0, 13 and 14 count on as the old arithmetic did
    const auto d = static_cast<unsigned>(rng() % 39 + 1);  // past the month's end too
    ASSERT_EQ(common::days_from_civil(y, m, d), days_reference(y, m, d)) << y << " " << m << " " << d;
  }
}

TEST(PercentDecode, EscapesBrokenEscapesPlusAndHexDigits) {
  struct Case {
    const char* in;
    common::PlusIs plus;
    std::string want;
  };
  const Case cases[] = {
      {"a%20b", common::PlusIs::Plus, "a b"},
      {"%e4%B8%ad", common::PlusIs::Plus, "\xe4\xb8\xad"},
      {"%00x", common::PlusIs::Plus, std::string("\0x", 2)},
      {"%2", common::PlusIs::Plus, "%2"},
      {"%41", common::PlusIs::Plus, "A"},
      {"a%4", common::PlusIs::Plus, "a%4"},
      {"%%41", common::PlusIs::Plus, "%A"},
      {"%g1%1g", common::PlusIs::Plus, "%g1%1g"},
      {"%252F", common::PlusIs::Plus, "%2F"},  // decoded once
      {"a+b%2B", common::PlusIs::Plus, "a+b+"},
      {"a+b%2B", common::PlusIs::Space, "a b+"},
      {"", common::PlusIs::Space, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(common::percent_decode(c.in, c.plus), c.want) << c.in;
  for (int c = -128; c < 128; ++c) {
    const char ch = static_cast<char>(c);
    const int want = std::string_view("0123456789abcdef").find(static_cast<char>(ch | 0x20));
    const bool digit = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    EXPECT_EQ(common::hex_digit(ch), digit ? want : -1) << c;
  }
}

TEST(OsErrorText, MessageAndNumber) {
  EXPECT_EQ(common::os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(common::os_error_text(std::error_code(ECONNREFUSED, std::system_category())),
            "Connection refused (os error 111)");
  EXPECT_EQ(common::os_error_text(std::make_error_code(std::errc::is_a_directory)), "Is a directory (os error 21)");
  EXPECT_EQ(common::os_error_text(4242), "Unknown error 4242 (os error 4242)");
}

TEST(Fd, ClosesOnDropResetAndMoveButNotAfterRelease) {
  auto open_null = [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); };
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  int raw = open_null();
  { common::Fd f(raw); }
  EXPECT_FALSE(is_open(raw));

  common::Fd a(open_null());
  const int first = a.get();
  common::Fd b(std::move(a));
  EXPECT_FALSE(a.valid());
  EXPECT_EQ(b.get(), first);
  common::Fd c(open_null());
  const int second = c.get();
  c = std::move(b);  // the second is closed, the first now belongs to c
  EXPECT_FALSE(is_open(second));
  EXPECT_TRUE(is_open(first));
  const int given = c.release();
  c.reset();
  EXPECT_TRUE(is_open(given));
  ::close(given);
  common::Fd empty;
  EXPECT_EQ(empty.get(), -1);
}

}  // namespace

// Paths of any bytes as text that leads back to them; UTF-8 paths stay as they are.
TEST(PathText, LeadsBackToTheBytesAndKeepsUtf8PathsAsTheyAre) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Case {
    std::string bytes, text;
  } cases[] = {
      {"/media/clips/A001.mxf", "/media/clips/A001.mxf"},
      {"/media/\xE6\x91\x84\xE5\xBD\xB1/caf\xC3\xA9.mov", "/media/\xE6\x91\x84\xE5\xBD\xB1/caf\xC3\xA9.mov"},
      {"/media/" + fffd + ".mov", "/media/" + fffd + ".mov"},  // a replacement character not followed by an escape
      {"/archive/caf\xE9.mxf", "/archive/caf" + fffd + "E9.mxf"},  // Latin-1
      {"/a/\xE9" "9A", "/a/" + fffd + "E99A"},
      {"/a/\xC3", "/a/" + fffd + "C3"},  // a sequence cut off
      {"/a/\xED\xA0\x80", "/a/" + fffd + "ED" + fffd + "A0" + fffd + "80"},  // a surrogate
      // A name that holds the escaped form itself is escaped, so that it does not read as another name.
      {"/a/" + fffd + "E9", "/a/" + fffd + "EF" + fffd + "BF" + fffd + "BD" + "E9"},
      {"/a/\xE9" + fffd, "/a/" + fffd + "E9" + fffd},  // a U+FFFD that cannot read as an escape stays
      {"/a/\xE9" + fffd + "9A", "/a/" + fffd + "E9" + fffd + "EF" + fffd + "BF" + fffd + "BD" + "9A"},
      {"/a/\xE9" + fffd + "7A", "/a/" + fffd + "E9" + fffd + "7A"},  // 7A would stand for no byte
      {"/a/" + fffd + "/\xE9", "/a/" + fffd + "/" + fffd + "E9"},  // the folder's text leads the file's
      {"/a/" + fffd + "/" + fffd + "E9", "/a/" + fffd + "/" + fffd + "EF" + fffd + "BF" + fffd + "BD" + "E9"},
      {"/a/" + fffd + "\xE9", "/a/" + fffd + fffd + "E9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::path_text(c.bytes), c.text) << c.bytes;
    EXPECT_TRUE(common::valid_utf8(common::path_text(c.bytes))) << c.bytes;
    EXPECT_EQ(common::path_bytes(c.text), c.bytes) << c.bytes;
  }
  // Texts a user types keep their escapes' look-alikes that stand for no byte.
  for (std::string text : {"/a/" + fffd + "41", "/a/" + fffd + "e9", "/a/" + fffd + "E", "/a/" + fffd})
    EXPECT_EQ(common::path_bytes(text), text) << text;
  // Any bytes come back, their text reads back to the same text, and no two names share a text. The names are
  // made of pieces that meet escapes: U+FFFD, upper- and lower-case hex digits, the bytes of U+FFFD alone, valid
  // sequences of each length, and invalid UTF-8 of each length (stray bytes, cut-off sequences, surrogates,
  // overlong forms, values past U+10FFFF).
  const std::vector<std::string> pieces = {
      fffd, "E", "9", "8", "F", "0", "e", "A", "/", ".", "\xEF", "\xBF", "\xBD", "\xEF\xBF",
      "\xC3\xA9", "\xE6\x91\x84", "\xF0\x9F\x8E\xAC",                         // valid, 2 to 4 bytes
      "\xE9", "\x80", "\xFF", "\xC0\x80", "\xE0\x80\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",  // invalid, 1 to 4
      "\xF0\x9F\x8E", "\xE6\x91", "\xC3"};                                            // cut off
  std::mt19937 gen(7);
  std::map<std::string, std::string> names_of;  // text -> the name that had it
  for (int n = 0; n < 20000; ++n) {
    std::string bytes;
    for (int k = static_cast<int>(gen() % 7); k > 0; --k)
      bytes += gen() % 5 == 0 ? std::string(1, static_cast<char>(gen())) : pieces[gen() % pieces.size()];
    const std::string text = common::path_text(bytes);
    ASSERT_TRUE(common::valid_utf8(text));
    ASSERT_EQ(common::path_bytes(text), bytes);
    ASSERT_EQ(common::path_text(common::path_bytes(text)), text);
    auto [at, fresh] = names_of.emplace(text, bytes);
    ASSERT_TRUE(fresh || at->second == bytes) << "two names share the text " << text;
    // A folder's text leads the text of a path in it.
    const std::string folder = bytes.substr(0, bytes.size() / 2);
    const std::string folder_text = common::path_text(folder);
    ASSERT_EQ(common::path_text(folder + "/" + bytes), folder_text + "/" + text) << bytes;
  }
}

// A sink replaced while another thread writes through it: the replacement returns once that write has
// ended (what the sink captured may go then), and a sink that replaces the sink from inside a write
// does not wait for itself.
TEST(Log, ReplacingTheSinkWaitsForTheWritesUnderWay) {
  std::atomic<bool> entered{false}, finished{false};
  common::log::set_sink([&](common::log::Level, std::string_view, std::string_view) {
    entered = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    finished = true;
  });
  std::thread writer([] { common::log::write(common::log::Level::Warn, "test", "slow"); });
  while (!entered) std::this_thread::yield();
  common::log::set_sink({});
  EXPECT_TRUE(finished) << "the sink was replaced while a write was still in it";
  writer.join();

  int calls = 0;
  common::log::set_sink([&](common::log::Level, std::string_view, std::string_view) {
    ++calls;
    common::log::set_sink({});
  });
  common::log::write(common::log::Level::Warn, "test", "replaces itself");
  common::log::write(common::log::Level::Warn, "test", "after");
  EXPECT_EQ(calls, 1);
}
