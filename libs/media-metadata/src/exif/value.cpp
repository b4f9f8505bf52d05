/*
 * Turns the raw bytes of an EXIF entry into a typed value and gives access to it. parse_val finds
 * the bytes, in the entry's slot or at an offset, puts the reader back behind the slot and picks a
 * decoder by type number. The directory walk relies on that final position and reads pointers
 * through first_uint and iter_uint, which present the three unsigned integer types alike.
 */
#include "common/result.hpp"
#include "media_metadata/exif/value.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <numeric>

#include "media_metadata/io.hpp"

namespace media_metadata::exif::value {

// Counts elements, not bytes: three rationals give 3. Undefined data counts its bytes and text its
// strings.
std::size_t ExifValue::size() const {
  return std::visit(
      [](const auto& x) -> std::size_t {
        if constexpr (std::is_same_v<std::decay_t<decltype(x)>, Undefined>) return x.bytes.size();
        else return x.size();
      },
      static_cast<const variant&>(*this));
}

std::size_t ExifValue::Uints::size() const { return v_->size(); }

std::uint32_t ExifValue::Uints::operator[](std::size_t i) const {
  switch (v_->type()) {
    // The numbers are positions in the variant's list of alternatives, so reordering that list
    // must be matched here.
    case Type::Byte: return std::get<0>(*v_)[i];
    case Type::Short: return std::get<2>(*v_)[i];
    case Type::Long: return std::get<3>(*v_)[i];
    default: return 0;
  }
}

// The view keeps a pointer to this value and copies nothing, so the value must outlive it.
std::optional<ExifValue::Uints> ExifValue::iter_uint() const {
  auto t = type();
  if (t == Type::Byte || t == Type::Short || t == Type::Long) return Uints(this);
  return std::nullopt;
}

std::optional<std::uint32_t> ExifValue::first_uint() const {
  auto u = iter_uint();
  if (!u || u->size() == 0) return std::nullopt;
  return (*u)[0];
}

std::optional<ExifValue> DefaultValue::to_value() const {
  switch (kind) {
    case Kind::Byte: return ExifValue(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    case Kind::Ascii: {
      std::vector<std::string> v;
      for (auto t : texts) v.emplace_back(t);
      return ExifValue(std::move(v));
    }
    case Kind::Short: return ExifValue(std::vector<std::uint16_t>(shorts.begin(), shorts.end()));
    case Kind::Rational: {
      std::vector<URational> v;
      for (auto r : rationals) {
        // Zero becomes 0/1 whatever its denominator. This also keeps 0/0 away from the division
        // below, where the gcd would be 0. Other values are reduced: 10/50 has gcd 10 and becomes
        // 1/5.
        if (r.num == 0) {
          v.push_back({0, 1});
          continue;
        }
        std::uint32_t g = std::gcd(r.num, r.den);
        v.push_back({r.num / g, r.den / g});
      }
      return ExifValue(std::move(v));
    }
    case Kind::Undefined: return ExifValue(Undefined{std::vector<std::uint8_t>(bytes.begin(), bytes.end()), 0});
    default: return std::nullopt;
  }
}

// parse_val sends whatever its switch does not name to the double decoder, which is right only
// while 12 is the one accepted type left over. A type added here needs a width and a case there
// too.
bool readable_type(std::uint16_t type) {
  switch (type) {
    case 1: case 2: case 3: case 4: case 5: case 7: case 8: case 9: case 10: case 12: return true;
    default: return false;
  }
}

namespace {

std::size_t width_of(std::uint16_t type) {
  switch (type) {
    case 3: case 8: return 2;
    case 4: case 9: return 4;
    case 5: case 10: case 12: return 8;
    default: return 1;
  }
}

// Takes at most 8 bytes. The bytes 01 02 give 0x0201 = 513 in little-endian order and 0x0102 = 258
// in big-endian order.
std::uint64_t load(const std::uint8_t* p, std::size_t n, bool le) {
  std::uint64_t v = 0;
  if (le)
    for (std::size_t i = n; i-- > 0;) v = (v << 8) | p[i];
  else
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | p[i];
  return v;
}

// One value can hold several strings separated by NUL. Trailing NULs are padding, but empty
// strings in between are kept: "a", NUL, NUL, "b", NUL gives "a", "" and "b". The loop runs to i
// == end so that the last string is taken without a terminator.
std::vector<std::string> split_ascii(const std::vector<std::uint8_t>& b) {
  std::size_t end = b.size();
  while (end > 0 && b[end - 1] == 0) --end;
  std::vector<std::string> out;
  if (end == 0) return out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= end; ++i) {
    if (i == end || b[i] == 0) {
      out.emplace_back(reinterpret_cast<const char*>(b.data() + start), i - start);
      start = i + 1;
    }
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

template <class T>
std::vector<T> decode(const std::vector<std::uint8_t>& b, std::size_t width, bool le) {
  std::vector<T> out;
  out.reserve(b.size() / width);  // sized from bytes actually read
  // An incomplete element at the end is left out. For signed types the cast keeps the low bits, so
  // the 16-bit pattern 0xFFFF becomes -1.
  for (std::size_t i = 0; i + width <= b.size(); i += width) {
    std::uint64_t v = load(b.data() + i, width, le);
    if constexpr (std::is_same_v<T, URational>)
      out.push_back({static_cast<std::uint32_t>(load(b.data() + i, 4, le)),
                     static_cast<std::uint32_t>(load(b.data() + i + 4, 4, le))});
    else if constexpr (std::is_same_v<T, SRational>)
      out.push_back({static_cast<std::int32_t>(static_cast<std::uint32_t>(load(b.data() + i, 4, le))),
                     static_cast<std::int32_t>(static_cast<std::uint32_t>(load(b.data() + i + 4, 4, le)))});
    else if constexpr (std::is_same_v<T, double>)
      out.push_back(std::bit_cast<double>(v));
    else
      out.push_back(static_cast<T>(v));
  }
  return out;
}

}  // namespace

// The reader must stand at the 4-byte value slot, and on success it stands right behind it. A null
// budget means no limit; values held in the slot are not charged.
Result<ExifValue> parse_val(io::Reader& r, bool le, std::uint16_t type, std::uint32_t count, std::uint64_t* budget) {
  if (!readable_type(type)) return fail(error::Error::invalid_data(fmt::format("unsupported EXIF value type {}", type)));
  const std::uint64_t slot = r.position();
  const std::size_t width = width_of(type);
  // The product is taken in 64 bits, since a 32-bit count times 8 can exceed 32 bits.
  const std::uint64_t bytes = static_cast<std::uint64_t>(count) * width;
  const bool always_offset = type == 5 || type == 10 || type == 12;
  std::vector<std::uint8_t> data;
  // Two shorts fill 4 bytes and sit in the slot; three need 6, so the slot holds their offset. The
  // 8-byte types take the offset path even with a count of 0, where no data is fetched.
  if (!always_offset && bytes <= 4) {
    std::uint8_t b[4];
    if (bytes > 0) {
      TAVRIN_TRY_VOID(io::read_exact(r, b, static_cast<std::size_t>(bytes)));
      data.assign(b, b + bytes);
    }
  } else {
    std::uint8_t b[4];
    TAVRIN_TRY_VOID(io::read_exact(r, b, 4));
    std::uint64_t offset = load(b, 4, le);
    if (budget) {
      if (bytes > *budget)
        return fail(error::Error::invalid_data("TIFF field values exceed twice the size of the data"));
      *budget -= bytes;
    }
    if (bytes > 0) {
      TAVRIN_TRY_VOID(r.seek(offset));
      auto got = io::read_declared_exact(r, bytes);
      if (!got) {
        // Element-wise types report the short read as a fixed-size read.
        if (width > 1 && got.error() == error::Error::unexpected_eof()) return fail(error::Error::fill_buffer());
        return fail(got.error());
      }
      data = std::move(*got);
    }
  }
  // The slot may have been read in part, in full or left for a distant offset; this brings each
  // case to the same place.
  TAVRIN_TRY_VOID(r.seek(slot + 4));
  switch (type) {
    case 1: return ExifValue(std::move(data));
    case 2: return ExifValue(split_ascii(data));
    case 3: return ExifValue(decode<std::uint16_t>(data, 2, le));
    case 4: return ExifValue(decode<std::uint32_t>(data, 4, le));
    case 5: return ExifValue(decode<URational>(data, 8, le));
    // Stores the slot's position, not the data's offset; the maker note parser reads the slot
    // again from there.
    case 7: return ExifValue(Undefined{std::move(data), slot});
    case 8: return ExifValue(decode<std::int16_t>(data, 2, le));
    case 9: return ExifValue(decode<std::int32_t>(data, 4, le));
    case 10: return ExifValue(decode<SRational>(data, 8, le));
    default: return ExifValue(decode<double>(data, 8, le));
  }
}

}  // namespace media_metadata::exif::value
