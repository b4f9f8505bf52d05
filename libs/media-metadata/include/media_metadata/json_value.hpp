// A small JSON value for display values that readers produce.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace media_metadata {

// Holds one scalar or null, null by default. Two values are equal only when they hold the same
// alternative, so a signed 1 and an unsigned 1 differ.
struct JsonValue {
  std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string> v;

  JsonValue() = default;
  JsonValue(bool b) : v(b) {}
  JsonValue(std::int64_t i) : v(i) {}
  JsonValue(std::uint64_t u) : v(u) {}
  JsonValue(double d) : v(d) {}
  JsonValue(std::string s) : v(std::move(s)) {}
  // Without this overload a string literal would convert to bool and be stored as true.
  JsonValue(const char* s) : v(std::string(s)) {}

  bool is_string() const { return std::holds_alternative<std::string>(v); }
  const std::string* as_string() const { return std::get_if<std::string>(&v); }
  bool operator==(const JsonValue&) const = default;
};

}  // namespace media_metadata
