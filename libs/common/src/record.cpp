/*
 * Builds the error texts for JSON values that do not fit, appends integers to a text, and converts
 * names between cases. The functions share no state, and the case conversions change ASCII letters
 * alone.
 */
#include "common/record.hpp"

#include <fmt/format.h>

namespace common {
namespace detail {

std::string invalid_type(const json::Value& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", json::describe_unexpected(v), expected);
}

std::string invalid_value(const json::Value& v, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", json::describe_unexpected(v), expected);
}

std::string invalid_length(std::size_t len, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", len, expected);
}

// The wording follows the count of expected names: with a, b and c the text ends in "expected one
// of `a`, `b`, `c`".
std::string unknown_variant(std::string_view name, const std::vector<std::string_view>& expected) {
  switch (expected.size()) {
    case 0: return fmt::format("unknown variant `{}`, there are no variants", name);
    case 1: return fmt::format("unknown variant `{}`, expected `{}`", name, expected[0]);
    case 2: return fmt::format("unknown variant `{}`, expected `{}` or `{}`", name, expected[0], expected[1]);
    default: {
      std::string list;
      for (std::size_t i = 0; i < expected.size(); ++i) list += fmt::format("{}`{}`", i ? ", " : "", expected[i]);
      return fmt::format("unknown variant `{}`, expected one of {}", name, list);
    }
  }
}

// Appends through the back inserter, so what `out` already holds stays.
void write_int(std::string& out, std::int64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }
void write_uint(std::string& out, std::uint64_t v) { fmt::format_to(std::back_inserter(out), "{}", v); }

}  // namespace detail

// "max_threads" gives "maxThreads", and "_id" gives "Id", since a leading underscore also raises
// the next letter.
std::string to_camel_case(std::string_view snake) {
  std::string out;
  out.reserve(snake.size());
  bool upper = false;
  for (std::size_t i = 0; i < snake.size(); ++i) {
    char c = snake[i];
    // An underscore in last place has nothing to raise and is kept: "type_" stays "type_".
    if (c == '_' && i + 1 < snake.size()) {
      upper = true;
      continue;
    }
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper = false;
    out.push_back(c);
  }
  return out;
}

// Each capital is split off by itself: "MediaLibrary" gives "media-library", but "IOError" gives
// "i-o-error".
std::string to_kebab_case(std::string_view camel) {
  std::string out;
  for (std::size_t i = 0; i < camel.size(); ++i) {
    char c = camel[i];
    if (c >= 'A' && c <= 'Z') {
      if (i) out.push_back('-');
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace common
