/*
 * Reads the key and length fields of SMPTE KLV data and recognises the kind of an item by its key.
 * A key may come from a stream, a byte array or a 128-bit number, and all three ways end in
 * from_bytes, which rejects a key without the four-byte SMPTE prefix. Recognition compares the key
 * with a table of reference labels under a mask for each byte. The fill-item helper joins these
 * steps: it reads a key, tests it, and then either skips the filler or rewinds, so it needs a
 * reader that can seek.
 */
#include "common/result.hpp"
#include "media_metadata/smpte/klv.hpp"

#include <fmt/format.h>

namespace media_metadata::smpte::klv {

namespace {
constexpr std::uint8_t kPrefix[4] = {0x06, 0x0E, 0x2B, 0x34};

bool has_prefix(const std::array<std::uint8_t, 16>& b) {
  return b[0] == kPrefix[0] && b[1] == kPrefix[1] && b[2] == kPrefix[2] && b[3] == kPrefix[3];
}

error::Error not_a_label() { return error::Error::invalid_data("Not a valid SMPTE Universal Label"); }

// A key matches when it equals the reference in each bit that is set in the mask. A zero mask byte
// lets that position hold any value.
struct KeyEntry {
  std::array<std::uint8_t, 16> reference;
  std::array<std::uint8_t, 16> mask;
};

// Positions count from 1, so {8, 15} clears m[7] and m[14]. A position of 0 or above 16 would
// index outside the array.
constexpr std::array<std::uint8_t, 16> mask_with_free(std::initializer_list<int> free) {
  std::array<std::uint8_t, 16> m{};
  for (auto& x : m) x = 0xFF;
  for (int f : free) m[static_cast<std::size_t>(f - 1)] = 0x00;
  return m;
}

// Reference labels and masks by kind; free bytes are 1-based.
const KeyEntry kKeys[16] = {
    {{0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x04, 0x01, 0x01, 0x00}, mask_with_free({})},
    {{0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x17, 0x01, 0x02, 0x01}, mask_with_free({})},
    {{0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x11, 0x01, 0x00}, mask_with_free({})},
    {{0x06, 0x0E, 0x2B, 0x34, 0x02, 0x00, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x10, 0x01, 0x00}, mask_with_free({6})},
    {{0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0C, 0x02, 0x01, 0x01, 0x00, 0x01, 0x00, 0x00}, mask_with_free({13})},
    {{0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x00, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x02, 0x00, 0x00}, mask_with_free({8, 15})},
    {{0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x00, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x03, 0x00, 0x00}, mask_with_free({8, 15})},
    {{0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x00, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x04, 0x00, 0x00}, mask_with_free({8, 15})},
    {{0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x00, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x05, 0x01, 0x00}, mask_with_free({8})},
    {{0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x00, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00}, mask_with_free({8, 14, 15})},
    {{0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x00, 0x03, 0x01, 0x02, 0x10, 0x01, 0x00, 0x00, 0x00}, mask_with_free({8})},
    {{0x06, 0x0E, 0x2B, 0x34, 0x02, 0x00, 0x01, 0x00, 0x0D, 0x01, 0x01, 0x01, 0x01, 0x01, 0x00, 0x00}, mask_with_free({6, 8, 15, 16})},
    {{0x06, 0x0E, 0x2B, 0x34, 0x02, 0x00, 0x01, 0x00, 0x0D, 0x01, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00}, mask_with_free({6, 8, 13, 14, 15, 16})},
    {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x00, 0x0D, 0x01, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00}, mask_with_free({8, 13, 14, 15, 16})},
    {{0x06, 0x0E, 0x2B, 0x34, 0x02, 0x00, 0x01, 0x00, 0x0E, 0x17, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, mask_with_free({6, 8, 11, 12, 13, 14, 15, 16})},
    {{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x00, 0x04, 0x02, 0x02, 0x01, 0x01, 0x00, 0x00, 0x00}, mask_with_free({8})},
};
}  // namespace

Result<Ul> Ul::read(io::Reader& r) {
  std::array<std::uint8_t, 16> b;
  TAVRIN_TRY_VOID(io::read_exact(r, b.data(), b.size()));
  return from_bytes(b);
}

Result<Ul> Ul::from_bytes(const std::array<std::uint8_t, 16>& b) {
  if (!has_prefix(b)) return fail(not_a_label());
  return Ul(b);
}

Result<Ul> Ul::from_u128(u128 v) {
  std::array<std::uint8_t, 16> b;
  // The lowest byte goes into b[15], so the number is read as big-endian and as_u128 gives the
  // same value back.
  for (int i = 15; i >= 0; --i) {
    b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v & 0xFF);
    v >>= 8;
  }
  return from_bytes(b);
}

u128 Ul::as_u128() const {
  u128 v = 0;
  for (auto x : b_) v = (v << 8) | x;
  return v;
}

// Four groups of four bytes, for example 060e2b34.02050101.0d010301.04010100.
std::string dotted_hex(const std::array<std::uint8_t, 16>& b) {
  return fmt::format("{:02x}{:02x}{:02x}{:02x}.{:02x}{:02x}{:02x}{:02x}.{:02x}{:02x}{:02x}{:02x}.{:02x}{:02x}{:02x}{:02x}",
                     b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                     b[15]);
}

std::string Ul::to_string() const { return dotted_hex(b_); }

Result<BerLen> BerLen::read(io::Reader& r) {
  std::uint8_t b = TAVRIN_TRY(io::be_u8(r));
  // Short form: the byte is itself the length, so 0x45 means 69 and no octets follow.
  if (b < 0x80) return BerLen{false, 0, b};
  // Long form: the low seven bits count the octets that follow. The bytes 83 00 01 00 give n = 3
  // and a length of 256.
  std::uint8_t n = b & 0x7F;
  // Eight octets fill both buf and the 64-bit result, so this check must come before the read into
  // buf.
  if (n > 8) return fail(error::Error::invalid_data(fmt::format("BER length octets cannot exceed 8, got {}", n)));
  if (n == 0) return fail(error::Error::invalid_data("BER long-form length without length octets"));
  std::uint8_t buf[8];
  TAVRIN_TRY_VOID(io::read_exact(r, buf, n));
  std::uint64_t v = 0;
  for (std::uint8_t i = 0; i < n; ++i) v = (v << 8) | buf[i];
  return BerLen{true, n, v};
}

bool check_klv_key_is(const std::array<std::uint8_t, 16>& key, KeyEnum kind) {
  // The table is indexed by the numeric value of kind, so its rows must stay in the order of
  // KeyEnum and number as many.
  const KeyEntry& e = kKeys[static_cast<std::size_t>(kind)];
  // XOR leaves the bits that differ and the mask drops the free ones; a single bit left over means
  // no match.
  for (std::size_t i = 0; i < 16; ++i)
    if ((key[i] ^ e.reference[i]) & e.mask[i]) return false;
  return true;
}

bool check_klv_key_is(const Ul& key, KeyEnum kind) { return check_klv_key_is(key.bytes(), kind); }

// Consumes at most one fill item. If two follow each other, the second is left for the caller.
void maybe_klv_fill_item(io::Reader& r) {
  auto key = Ul::read(r);
  if (key && check_klv_key_is(*key, KeyEnum::FillItem)) {
    auto len = BerLen::read(r);
    if (len) (void)io::skip(r, len->length());  // past the end: the next read tells
    return;
  }
  (void)io::seek_relative(r, -16);  // back over the 16 bytes just read
}

}  // namespace media_metadata::smpte::klv
