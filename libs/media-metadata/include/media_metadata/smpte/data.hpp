// Typed values of MXF properties.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "media_metadata/error.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/smpte/klv.hpp"

namespace media_metadata::smpte {

enum class DataType : std::uint8_t {
  Int8, Int16, Int32, Int64, UInt8, UInt16, UInt32, UInt64, PositionType, LengthType, LocalTagType, AUID,
  PackageIDType, UUID, Boolean, UTF8String, UTF16String, UMID, Rational, VersionType, Timestamp, LocalTagEntry,
  AUIDArray, AUIDSet, LocalTagEntryBatch, StrongRef, StrongReferenceSets, StrongReferenceVectors, WeakRef,
};
const char* data_type_name(DataType t);

using Bytes16 = std::array<std::uint8_t, 16>;

// An AUID: a universal label, or a UUID held in standard byte order.
struct AUID {
  enum class Kind { Label, UUID };
  Kind kind = Kind::Label;
  Bytes16 bytes{};

  // From the 16 bytes of a file read big-endian.
  static Result<AUID> make(klv::u128 v);
  static Result<AUID> from_file_bytes(const Bytes16& b);
  klv::u128 as_u128() const;
  std::string debug() const;
  bool operator==(const AUID&) const = default;
  auto operator<=>(const AUID&) const = default;
};

std::string uuid_text(const Bytes16& b);

struct BasicUMID {
  std::array<std::uint8_t, 32> bytes{};
  static Result<BasicUMID> read(io::Reader& r);
  bool operator==(const BasicUMID&) const = default;
};

struct PackageID {
  bool zero = true;  // ZeroBytes
  BasicUMID umid;
  static Result<PackageID> read(io::Reader& r);
  bool operator==(const PackageID&) const = default;
};

struct Rational {
  std::int32_t num = 0;
  std::int32_t den = 0;
  bool operator==(const Rational&) const = default;
};

struct Version {
  std::uint8_t major = 0, minor = 0;
  bool operator==(const Version&) const = default;
};

struct Timestamp {
  std::int16_t year = 0;
  std::uint8_t month = 0, day = 0, hour = 0, minute = 0, second = 0;
  std::uint16_t millisecond = 0;
  // The all-zero timestamp means "unknown" (writers such as FFmpeg store it when no date is set).
  bool known() const { return month != 0; }
  bool operator==(const Timestamp&) const = default;
};

struct LocalTagEntry {
  std::uint16_t tag = 0;
  AUID auid;
  bool operator==(const LocalTagEntry&) const = default;
  auto operator<=>(const LocalTagEntry&) const = default;
};

// The decoded value of one property. `type` tells the variant; the payload is held in its storage form.
class Data {
 public:
  using Storage = std::variant<std::monostate, std::int64_t, std::uint64_t, bool, std::string, Rational, Version,
                               Timestamp, AUID, Bytes16, BasicUMID, PackageID, LocalTagEntry, std::vector<AUID>,
                               std::vector<LocalTagEntry>, std::vector<Bytes16>>;

  Data() = default;
  Data(DataType t, Storage s) : type_(t), s_(std::move(s)) {}

  // Reads the fixed layout of `t` at the reader's position; the string types have none.
  static Result<Data> read_defined(io::Reader& r, DataType t);
  // As read_defined, except that the string types read `length` bytes.
  static Result<Data> read_with_length(io::Reader& r, DataType t, std::uint32_t length);

  DataType type() const { return type_; }
  // A field the set did not carry.
  bool absent() const { return std::holds_alternative<std::monostate>(s_); }
  const Storage& storage() const { return s_; }

  Result<std::uint8_t> uint8_val() const;
  Result<std::uint16_t> uint16_val() const;
  Result<std::uint32_t> uint32_val() const;
  Result<std::uint64_t> uint64_val() const;
  Result<std::uint64_t> uint_val() const;
  Result<std::int64_t> length() const;
  Result<std::int64_t> position() const;
  Result<std::string> string() const;

  const Rational* rational() const { return type_ == DataType::Rational ? std::get_if<Rational>(&s_) : nullptr; }
  const Timestamp* timestamp() const { return type_ == DataType::Timestamp ? std::get_if<Timestamp>(&s_) : nullptr; }
  const AUID* auid() const { return type_ == DataType::AUID ? std::get_if<AUID>(&s_) : nullptr; }
  const PackageID* package_id() const {
    return type_ == DataType::PackageIDType ? std::get_if<PackageID>(&s_) : nullptr;
  }
  std::optional<bool> boolean() const {
    if (type_ != DataType::Boolean) return std::nullopt;
    return std::get<bool>(s_);
  }
  std::optional<std::int32_t> int32() const {
    if (type_ != DataType::Int32) return std::nullopt;
    return static_cast<std::int32_t>(std::get<std::int64_t>(s_));
  }
  std::optional<std::uint32_t> uint32() const {
    if (type_ != DataType::UInt32) return std::nullopt;
    return static_cast<std::uint32_t>(std::get<std::uint64_t>(s_));
  }

  // Variant name and content, e.g. Boolean(true), UInt16(1), Version(1, 2).
  std::string debug() const;
  bool operator==(const Data&) const = default;

 private:
  DataType type_ = DataType::UInt8;
  Storage s_;
};

}  // namespace media_metadata::smpte
