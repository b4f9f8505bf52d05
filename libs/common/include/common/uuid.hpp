// A UUID value: the standard text forms in, lower-case text out. On the wire a UUID is its
// hyphenated lower-case text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/record_decl.hpp"

namespace common {

struct Uuid {
  std::array<std::uint8_t, 16> bytes{};

  // Any standard text form: 32 hex digits plain or hyphenated 8-4-4-4-12, braced, or "urn:uuid:",
  // either case. Nothing else (no white space) is accepted.
  static std::optional<Uuid> parse(std::string_view text);
  static Uuid nil() { return {}; }
  // A random UUID (version 4).
  static Uuid new_v4();
  // A time-ordered UUID (version 7): Unix milliseconds in the first 48 bits, then random bits. Within
  // one process the values only grow, also for several made in the same millisecond.
  static Uuid new_v7();
  // The version nibble (4, 7, ...).
  int version() const { return bytes[6] >> 4; }
  // 8-4-4-4-12, lower case.
  std::string to_string() const;
  // 32 lower-case hex digits without hyphens.
  std::string simple() const;
  bool is_nil() const;

  friend bool operator==(const Uuid&, const Uuid&) = default;
  friend auto operator<=>(const Uuid&, const Uuid&) = default;
};

template <>
struct Codec<Uuid> {
  static void write(std::string& out, const Uuid& v) { json::write_string(out, v.to_string()); }
  static ReadResult read(const json::Value& v, Uuid& out) {
    if (!v.is_string()) return std::unexpected(detail::invalid_type(v, "UUID"));
    auto u = Uuid::parse(v.as_string());
    if (!u) return std::unexpected("UUID parsing failed: invalid UUID `" + v.as_string() + "`");
    out = *u;
    return {};
  }
  static typedesc::TypeRef describe(typedesc::Registry&) { return typedesc::TypeRef::primitive(typedesc::Prim::String); }
};

}  // namespace common
