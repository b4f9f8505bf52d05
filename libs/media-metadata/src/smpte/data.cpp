/*
 * Decodes big-endian SMPTE metadata values from a byte reader into the tagged Data variant, and
 * renders them as debug text. Data::read_with_length handles the two string types itself and
 * passes the others to Data::read_defined, which reads a fixed layout or a counted batch. Both set
 * the type tag together with the payload, and the typed getters check that tag before fetching the
 * payload. AUIDs read from a stream or built from a 128-bit number go through
 * AUID::from_file_bytes, so one rule separates labels from UUIDs. A failed read or check comes
 * back as an error in the Result, not as a partial value.
 */
#include "common/result.hpp"
#include "media_metadata/smpte/data.hpp"

#include <fmt/format.h>

#include <set>
#include <span>

#include "../text.hpp"

namespace media_metadata::smpte {

// The enumerator's number is the index into the table, so the names must stay in DataType's order
// and t must be a declared enumerator. A new type needs its name at the matching place.
const char* data_type_name(DataType t) {
  static const char* names[] = {
      "Int8", "Int16", "Int32", "Int64", "UInt8", "UInt16", "UInt32", "UInt64", "PositionType", "LengthType",
      "LocalTagType", "AUID", "PackageIDType", "UUID", "Boolean", "UTF8String", "UTF16String", "UMID", "Rational",
      "VersionType", "Timestamp", "LocalTagEntry", "AUIDArray", "AUIDSet", "LocalTagEntryBatch", "StrongRef",
      "StrongReferenceSets", "StrongReferenceVectors", "WeakRef"};
  return names[static_cast<std::size_t>(t)];
}

namespace {
// Name of the Data variant that a type decodes to.
const char* variant_name(DataType t) {
  // Only the types whose variant name differs are listed: PositionType gives "Position", while
  // Int8 takes the default and keeps its type name.
  switch (t) {
    case DataType::PositionType: return "Position";
    case DataType::LengthType: return "Length";
    case DataType::LocalTagType: return "LocalTag";
    case DataType::PackageIDType: return "PackageID";
    case DataType::VersionType: return "Version";
    default: return data_type_name(t);
  }
}

// Keeps the sixteen bytes in file order. Plain UUIDs and references use this directly, so unlike
// AUIDs their halves are not exchanged.
Result<Bytes16> read16(io::Reader& r) {
  Bytes16 b;
  TAVRIN_TRY_VOID(io::read_exact(r, b.data(), b.size()));
  return b;
}

Result<AUID> read_auid(io::Reader& r) {
  Bytes16 b = TAVRIN_TRY(read16(r));
  return AUID::from_file_bytes(b);
}

// Gregorian rule: 2024 and 2000 are leap years, 1900 is not.
bool leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Reads eight bytes: a big-endian year, five single-byte fields and a last byte in units of 4 ms.
// For example 07 E8 gives year 2024, and a last byte of 125 gives 500 ms.
Result<Timestamp> read_timestamp(io::Reader& r) {
  std::uint8_t b[8];
  TAVRIN_TRY_VOID(io::read_exact(r, b, 8));
  Timestamp t;
  t.year = static_cast<std::int16_t>((b[0] << 8) | b[1]);
  t.month = b[2];
  t.day = b[3];
  t.hour = b[4];
  t.minute = b[5];
  t.second = b[6];
  t.millisecond = static_cast<std::uint16_t>(b[7] * 4);
  bool all_zero = true;
  for (auto c : b) all_zero = all_zero && c == 0;
  // Eight zero bytes are accepted as an unset time. This has to come before the range checks,
  // which would refuse month 0 and day 0.
  if (all_zero) return t;
  static const int mdays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool ok = t.month >= 1 && t.month <= 12 && t.day >= 1;
  // The month is checked first because it indexes mdays; month 0 or 13 must not reach the lookup.
  if (ok) {
    int dim = mdays[t.month - 1] + (t.month == 2 && leap(t.year) ? 1 : 0);
    ok = t.day <= dim;
  }
  // The last byte times 4 can reach 1020, so values of 250 and above give 1000 ms or more. Those
  // pass only in second 59, which leaves room for a leap second written as an overrun of that
  // second.
  ok = ok && t.hour < 24 && t.minute < 60 && t.second < 60 &&
       (t.millisecond < 1000 || (t.second == 59 && t.millisecond < 2000));
  if (!ok)
    return fail(error::Error::invalid_data(fmt::format("invalid SMPTE timestamp {:04}-{:02}-{:02} {:02}:{:02}:{:02}",
                                                       t.year, t.month, t.day, t.hour, t.minute, t.second)));
  return t;
}

template <class T, class ReadOne>
Result<std::vector<T>> read_batch(io::Reader& r, bool as_set, ReadOne read_one) {
  // A batch starts with two 32-bit numbers, the element count and the element length. The second
  // must still be consumed, or the first element would be read four bytes too early.
  std::uint32_t count = TAVRIN_TRY(io::be_u32(r));
  TAVRIN_TRY_VOID(io::be_u32(r));  // element length, not used
  // No space is reserved from count, which comes from the file; the vector grows only as elements
  // are really read.
  std::vector<T> out;
  std::set<T> seen;
  for (std::uint32_t i = 0; i < count; ++i) {
    T v = TAVRIN_TRY(read_one(r));
    if (as_set) {
      // A repeated element is read and then dropped, so the reader still moves past all count
      // elements. The first occurrence keeps its place: A, B, A gives A, B.
      if (!seen.insert(v).second) continue;
    }
    out.push_back(std::move(v));
  }
  return out;
}
}  // namespace

// Lays the number out most significant byte first, so v = 1 ends up as fifteen zero bytes and a
// final 01, then applies the same rule as for file bytes. The top bit of v therefore decides
// between UUID and label, and a label can fail in klv::Ul::from_bytes.
Result<AUID> AUID::make(klv::u128 v) {
  Bytes16 b;
  klv::u128 x = v;
  for (int i = 15; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(x & 0xFF);
    x >>= 8;
  }
  return from_file_bytes(b);
}

Result<AUID> AUID::from_file_bytes(const Bytes16& b) {
  AUID a;
  // A set top bit in the first byte marks a UUID, whose two 8-byte halves are stored exchanged:
  // file bytes 8 to 15 become bytes 0 to 7, and 0 to 7 become 8 to 15. A label keeps the order
  // that klv::Ul gives it.
  if (b[0] & 0x80) {
    a.kind = Kind::UUID;
    for (std::size_t i = 0; i < 8; ++i) {
      a.bytes[i] = b[i + 8];
      a.bytes[i + 8] = b[i];
    }
    return a;
  }
  klv::Ul ul = TAVRIN_TRY(klv::Ul::from_bytes(b));
  a.kind = Kind::Label;
  a.bytes = ul.bytes();
  return a;
}

// Packs the stored bytes, first byte highest. For a UUID this is the order after the exchange of
// halves, so the result differs from the number given to make unless both halves are equal.
klv::u128 AUID::as_u128() const {
  klv::u128 v = 0;
  for (auto x : bytes) v = (v << 8) | x;
  return v;
}

// Splits the 32 hex digits into groups of 8, 4, 4, 4 and 12, in the order the bytes are held.
std::string uuid_text(const Bytes16& b) {
  std::string h = detail::hex_lower(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string AUID::debug() const {
  if (kind == Kind::Label) return "Label(Ul(" + klv::dotted_hex(bytes) + "))";
  return "UUID(" + uuid_text(bytes) + ")";
}

namespace {
bool has_umid_label(std::span<const std::uint8_t> umid) {
  // The UMID label: the SMPTE designator, a dictionary entry of the identifier class and the unique-identifier
  // subclass. Byte 7 carries the registry version the writer followed (01 in older files, 05 in newer ones) and
  // bytes 10 to 15 the material type, number method, length and instance number; none of them is fixed.
  static constexpr std::uint8_t fixed[] = {0x06, 0x0A, 0x2B, 0x34, 0x01, 0x01, 0x01};
  // The checks below read up to index 9, so ten bytes are the least that can be tested.
  if (umid.size() < 10) return false;
  for (std::size_t i = 0; i < sizeof fixed; ++i)
    if (umid[i] != fixed[i]) return false;
  return umid[8] == 0x01 && umid[9] == 0x01;
}
}  // namespace

// Requires the UMID label, so an all-zero value is an error here, while PackageID::read accepts
// it.
Result<BasicUMID> BasicUMID::read(io::Reader& r) {
  BasicUMID u;
  TAVRIN_TRY_VOID(io::read_exact(r, u.bytes.data(), u.bytes.size()));
  if (!has_umid_label(u.bytes)) return fail(error::Error::invalid_data("Invalid BasicUMID header"));
  return u;
}

Result<PackageID> PackageID::read(io::Reader& r) {
  PackageID p;
  TAVRIN_TRY_VOID(io::read_exact(r, p.umid.bytes.data(), p.umid.bytes.size()));
  bool all_zero = true;
  for (auto c : p.umid.bytes) all_zero = all_zero && c == 0;
  // An all-zero package ID is a legal value with its own flag. It must be recognised before the
  // label check, which it would fail.
  if (all_zero) {
    p.zero = true;
    return p;
  }
  if (!has_umid_label(p.umid.bytes)) return fail(error::Error::invalid_data("Invalid PackageID UMID header"));
  p.zero = false;
  return p;
}

// Picks the wire layout from t and stores the widened value under the same tag: signed integers
// become int64, unsigned ones uint64. LocalTagType is held as uint64 and the position and length
// types as int64, so the tag is what tells them apart from plain integers.
Result<Data> Data::read_defined(io::Reader& r, DataType t) {
  // There is no default label, so a compiler that checks enum switches can point out a new
  // DataType without a case. A number outside the enum falls to the error at the end.
  switch (t) {
    case DataType::Int8: { auto v = TAVRIN_TRY(io::be_i8(r)); return Data(t, std::int64_t{v}); }
    case DataType::Int16: { auto v = TAVRIN_TRY(io::be_i16(r)); return Data(t, std::int64_t{v}); }
    case DataType::Int32: { auto v = TAVRIN_TRY(io::be_i32(r)); return Data(t, std::int64_t{v}); }
    case DataType::Int64:
    case DataType::PositionType:
    case DataType::LengthType: { auto v = TAVRIN_TRY(io::be_i64(r)); return Data(t, std::int64_t{v}); }
    case DataType::UInt8: { auto v = TAVRIN_TRY(io::be_u8(r)); return Data(t, std::uint64_t{v}); }
    case DataType::UInt16:
    case DataType::LocalTagType: { auto v = TAVRIN_TRY(io::be_u16(r)); return Data(t, std::uint64_t{v}); }
    case DataType::UInt32: { auto v = TAVRIN_TRY(io::be_u32(r)); return Data(t, std::uint64_t{v}); }
    case DataType::UInt64: { auto v = TAVRIN_TRY(io::be_u64(r)); return Data(t, std::uint64_t{v}); }
    case DataType::AUID: { auto v = TAVRIN_TRY(read_auid(r)); return Data(t, v); }
    case DataType::PackageIDType: { auto v = TAVRIN_TRY(PackageID::read(r)); return Data(t, v); }
    case DataType::UUID:
    case DataType::StrongRef:
    case DataType::WeakRef: { auto v = TAVRIN_TRY(read16(r)); return Data(t, v); }
    // Any nonzero byte counts as true.
    case DataType::Boolean: { auto v = TAVRIN_TRY(io::be_u8(r)); return Data(t, v != 0); }
    // Strings carry no length of their own, so they can be read only through read_with_length.
    case DataType::UTF8String:
    case DataType::UTF16String:
      return fail(error::Error::invalid_data(fmt::format("unsupported SMPTE data type {}", data_type_name(t))));
    case DataType::UMID: { auto v = TAVRIN_TRY(BasicUMID::read(r)); return Data(t, v); }
    case DataType::Rational: {
      auto n = TAVRIN_TRY(io::be_i32(r));
      auto d = TAVRIN_TRY(io::be_i32(r));
      return Data(t, Rational{n, d});
    }
    case DataType::VersionType: {
      auto a = TAVRIN_TRY(io::be_u8(r));
      auto b = TAVRIN_TRY(io::be_u8(r));
      return Data(t, Version{a, b});
    }
    case DataType::Timestamp: { auto v = TAVRIN_TRY(read_timestamp(r)); return Data(t, v); }
    case DataType::LocalTagEntry: {
      auto tag = TAVRIN_TRY(io::be_u16(r));
      auto a = TAVRIN_TRY(read_auid(r));
      return Data(t, LocalTagEntry{tag, a});
    }
    case DataType::AUIDArray:
    case DataType::AUIDSet: {
      // Arrays and sets share one wire layout; the type decides only whether repeated elements are
      // dropped.
      auto v = TAVRIN_TRY(read_batch<AUID>(r, t == DataType::AUIDSet, read_auid));
      return Data(t, std::move(v));
    }
    case DataType::LocalTagEntryBatch: {
      auto v = TAVRIN_TRY(read_batch<LocalTagEntry>(r, true, [](io::Reader& rr) -> Result<LocalTagEntry> {
               auto tag = TAVRIN_TRY(io::be_u16(rr));
               auto a = TAVRIN_TRY(read_auid(rr));
               return LocalTagEntry{tag, a};
             }));
      return Data(t, std::move(v));
    }
    case DataType::StrongReferenceSets:
    case DataType::StrongReferenceVectors: {
      auto v = TAVRIN_TRY(read_batch<Bytes16>(r, t == DataType::StrongReferenceSets, read16));
      return Data(t, std::move(v));
    }
  }
  return fail(error::Error::invalid_data("unknown SMPTE data type"));
}

// The length matters only for the two string types. Other types take their size from their own
// layout, and the caller's length is not compared with what they consume.
Result<Data> Data::read_with_length(io::Reader& r, DataType t, std::uint32_t length) {
  if (t != DataType::UTF8String && t != DataType::UTF16String) return read_defined(r, t);
  auto bytes = TAVRIN_TRY(io::read_declared(r, length));
  // A string cut short by the end of the data is refused rather than returned as a shorter one.
  if (bytes.size() < length)
    return fail(error::Error::invalid_data(
        fmt::format("{} 声明 {} 字节但只读到 {}", data_type_name(t), length, bytes.size())));
  if (t == DataType::UTF8String) return Data(t, detail::utf8_lossy(bytes));
  return Data(t, detail::utf16be_lossy(bytes));
}

namespace {
// LocalTagType is left out although its payload is also uint64, so uint_val refuses it.
bool is_unsigned(DataType t) {
  return t == DataType::UInt8 || t == DataType::UInt16 || t == DataType::UInt32 || t == DataType::UInt64;
}
}  // namespace

// The exact-width getters accept just their own type, with no widening: a UInt8 value fails in
// uint16_val. The narrowing cast loses nothing for values from read_defined, which read that many
// bits. Use uint_val when any of the four unsigned widths will do.
Result<std::uint8_t> Data::uint8_val() const {
  if (type_ != DataType::UInt8) return fail(error::Error::invalid_data("invalid uint8 value"));
  return static_cast<std::uint8_t>(std::get<std::uint64_t>(s_));
}
Result<std::uint16_t> Data::uint16_val() const {
  if (type_ != DataType::UInt16) return fail(error::Error::invalid_data("invalid uint16 value"));
  return static_cast<std::uint16_t>(std::get<std::uint64_t>(s_));
}
Result<std::uint32_t> Data::uint32_val() const {
  if (type_ != DataType::UInt32) return fail(error::Error::invalid_data("invalid uint32 value"));
  return static_cast<std::uint32_t>(std::get<std::uint64_t>(s_));
}
Result<std::uint64_t> Data::uint64_val() const {
  if (type_ != DataType::UInt64) return fail(error::Error::invalid_data("invalid uint64 value"));
  return std::get<std::uint64_t>(s_);
}
Result<std::uint64_t> Data::uint_val() const {
  if (!is_unsigned(type_)) return fail(error::Error::invalid_data("uint value"));
  return std::get<std::uint64_t>(s_);
}
Result<std::int64_t> Data::length() const {
  if (type_ != DataType::LengthType) return fail(error::Error::invalid_data("invalid length value"));
  return std::get<std::int64_t>(s_);
}
Result<std::int64_t> Data::position() const {
  if (type_ != DataType::PositionType) return fail(error::Error::invalid_data("invalid position value"));
  return std::get<std::int64_t>(s_);
}
Result<std::string> Data::string() const {
  if (type_ != DataType::UTF8String && type_ != DataType::UTF16String)
    return fail(error::Error::invalid_data("invalid string value"));
  return std::get<std::string>(s_);
}

namespace {
// Escapes quotes, backslashes, newlines and NUL; other characters are copied as they are. A string
// of a, quote, b prints as "a\"b".
std::string quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') { out += "\\n"; continue; }
    if (c == '\0') { out += "\\0"; continue; }
    out += c;
  }
  return out + "\"";
}
// Prints the bytes in decimal, so 06 0A 2B becomes [6, 10, 43].
std::string bytes_list(std::span<const std::uint8_t> b) {
  std::string s = "[";
  for (std::size_t i = 0; i < b.size(); ++i) s += (i ? ", " : "") + std::to_string(b[i]);
  return s + "]";
}
}  // namespace

// Formats the payload by its C++ type and wraps it in the variant name, for example
// Rational(24000, 1001) or Position(5).
std::string Data::debug() const {
  std::string inner = std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // These branches test the payload type, not the tag, so UUID, StrongRef and WeakRef all
        // print through uuid_text. A new variant alternative needs its own branch unless it fits
        // the last one, which expects a list of 16-byte values.
        if constexpr (std::is_same_v<T, std::monostate>) return "";
        else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) return std::to_string(x);
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, std::string>) return quote(x);
        else if constexpr (std::is_same_v<T, Rational>) return fmt::format("{}, {}", x.num, x.den);
        else if constexpr (std::is_same_v<T, Version>) return fmt::format("{}, {}", x.major, x.minor);
        else if constexpr (std::is_same_v<T, Timestamp>)
          return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", x.year, x.month, x.day, x.hour, x.minute,
                             x.second, x.millisecond);
        else if constexpr (std::is_same_v<T, AUID>) return x.debug();
        else if constexpr (std::is_same_v<T, Bytes16>) return uuid_text(x);
        else if constexpr (std::is_same_v<T, BasicUMID>) return "BasicUMID(" + bytes_list(x.bytes) + ")";
        else if constexpr (std::is_same_v<T, PackageID>)
          return x.zero ? std::string("ZeroBytes") : "BasicUMID(" + bytes_list(x.umid.bytes) + ")";
        else if constexpr (std::is_same_v<T, LocalTagEntry>) return fmt::format("{}, {}", x.tag, x.auid.debug());
        else if constexpr (std::is_same_v<T, std::vector<AUID>>) {
          std::string s = "[";
          for (std::size_t i = 0; i < x.size(); ++i) s += (i ? ", " : "") + x[i].debug();
          return s + "]";
        } else if constexpr (std::is_same_v<T, std::vector<LocalTagEntry>>) {
          std::string s = "[";
          for (std::size_t i = 0; i < x.size(); ++i) s += fmt::format("{}({}, {})", i ? ", " : "", x[i].tag, x[i].auid.debug());
          return s + "]";
        } else {
          std::string s = "[";
          for (std::size_t i = 0; i < x.size(); ++i) s += (i ? ", " : "") + uuid_text(x[i]);
          return s + "]";
        }
      },
      s_);
  (void)this;
  return std::string(variant_name(type_)) + "(" + inner + ")";
}

}  // namespace media_metadata::smpte
