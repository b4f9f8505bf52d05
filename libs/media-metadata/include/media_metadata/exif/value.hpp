// The typed value of one TIFF directory entry, its readers, and the default values of the tag table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "media_metadata/error.hpp"

namespace media_metadata::io {
class Reader;
}

namespace media_metadata::exif::value {

struct URational {
  std::uint32_t num = 0, den = 0;
  bool operator==(const URational&) const = default;
};
struct SRational {
  std::int32_t num = 0, den = 0;
  bool operator==(const SRational&) const = default;
};
// Bytes of an UNDEFINED entry and the reader position of the entry's 4-byte value slot.
struct Undefined {
  std::vector<std::uint8_t> bytes;
  std::uint64_t ofs = 0;
  bool operator==(const Undefined&) const = default;
};

// The variants in their fixed order.
enum class Type : std::uint8_t { Byte, Ascii, Short, Long, Rational, Undefined, SShort, SLong, SRational, Double };

struct ExifValue : std::variant<std::vector<std::uint8_t>, std::vector<std::string>, std::vector<std::uint16_t>,
                                std::vector<std::uint32_t>, std::vector<URational>, Undefined,
                                std::vector<std::int16_t>, std::vector<std::int32_t>, std::vector<SRational>,
                                std::vector<double>> {
  using variant::variant;

  Type type() const { return static_cast<Type>(index()); }
  // Elements (bytes for Undefined).
  std::size_t size() const;

  // The elements of a Byte, Short or Long value as unsigned 32-bit numbers, without copying.
  class Uints {
   public:
    std::size_t size() const;
    std::uint32_t operator[](std::size_t i) const;
    struct iterator {
      const Uints* u;
      std::size_t i;
      std::uint32_t operator*() const { return (*u)[i]; }
      iterator& operator++() {
        ++i;
        return *this;
      }
      bool operator==(const iterator& o) const { return i == o.i; }
    };
    iterator begin() const { return {this, 0}; }
    iterator end() const { return {this, size()}; }

   private:
    friend struct ExifValue;
    explicit Uints(const ExifValue* v) : v_(v) {}
    const ExifValue* v_;
  };
  // None for every other variant.
  std::optional<Uints> iter_uint() const;
  // The first element of a non-empty Byte, Short or Long value.
  std::optional<std::uint32_t> first_uint() const;

  template <class T>
  const T* as() const {
    return std::get_if<T>(this);
  }
};

// The default of a tag as the tag table stores it; static data.
struct DefaultValue {
  enum class Kind : std::uint8_t { None, Byte, Ascii, Short, Rational, Undefined, DependsOnContext, Unstated };
  Kind kind = Kind::None;
  std::span<const std::uint8_t> bytes{};  // Byte and Undefined
  std::span<const std::string_view> texts{};
  std::span<const std::uint16_t> shorts{};
  std::span<const URational> rationals{};

  // Byte, Ascii, Short, Rational (each pair reduced) and Undefined (position 0); none for the others.
  std::optional<ExifValue> to_value() const;
};

// Reads the value of an entry whose 4-byte value slot is at the reader's position. Types 1, 2, 3,
// 4, 5, 7, 8 (into SShort), 9, 10 and 12 are read; others fail with "unsupported EXIF value type {}".
// On success the reader stands after the slot. `budget`, when given, is charged with the bytes read
// from outside the slot and fails the read with InvalidData when they would exceed it.
Result<ExifValue> parse_val(io::Reader& r, bool little_endian, std::uint16_t type, std::uint32_t count,
                            std::uint64_t* budget = nullptr);
// Whether parse_val reads the type.
bool readable_type(std::uint16_t type);

}  // namespace media_metadata::exif::value
