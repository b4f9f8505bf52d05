#include "common/uuid.hpp"

#include <uuid/uuid.h>

namespace common {
namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::optional<Uuid> Uuid::parse(std::string_view t) {
  if (t.size() == 45 && (t.substr(0, 9) == "urn:uuid:" || t.substr(0, 9) == "URN:UUID:")) t.remove_prefix(9);
  else if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  std::string_view digits;
  std::string packed;
  if (t.size() == 36) {
    if (t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
    packed.reserve(32);
    for (std::size_t i = 0; i < t.size(); ++i)
      if (i != 8 && i != 13 && i != 18 && i != 23) packed.push_back(t[i]);
    digits = packed;
  } else if (t.size() == 32) {
    digits = t;
  } else {
    return std::nullopt;
  }
  Uuid u;
  for (std::size_t i = 0; i < 16; ++i) {
    int hi = hex_value(digits[2 * i]), lo = hex_value(digits[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u.bytes[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return u;
}

std::string Uuid::simple() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(32);
  for (auto b : bytes) {
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

std::string Uuid::to_string() const {
  std::string s = simple();
  s.insert(20, 1, '-');
  s.insert(16, 1, '-');
  s.insert(12, 1, '-');
  s.insert(8, 1, '-');
  return s;
}

bool Uuid::is_nil() const {
  for (auto b : bytes)
    if (b) return false;
  return true;
}

Uuid Uuid::new_v4() {
  Uuid u;
  uuid_generate_random(u.bytes.data());
  return u;
}

Uuid Uuid::new_v7(std::uint64_t unix_ms) {
  Uuid u;
  // The random bits come from the same source as version 4; the layout is then set over them.
  uuid_generate_random(u.bytes.data());
  for (int i = 0; i < 6; ++i) u.bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(unix_ms >> (8 * (5 - i)));
  u.bytes[6] = static_cast<std::uint8_t>(0x70 | (u.bytes[6] & 0x0F));
  u.bytes[8] = static_cast<std::uint8_t>(0x80 | (u.bytes[8] & 0x3F));
  return u;
}

}  // namespace common
