/*
 * Makes random and time-ordered UUIDs and converts them from and to text. The 16 bytes stand in
 * the order of their text, so parsing and printing both go through them from the first, two hex
 * digits a byte. Only the time-ordered kind keeps state between calls: its last timestamp and
 * counter, changed under a lock.
 */
#include "common/uuid.hpp"

#include <sys/random.h>
#include <uuid/uuid.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>

#include "common/percent.hpp"

namespace common {
namespace {
void random_bytes(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    ssize_t got = ::getrandom(out, n, 0);
    if (got <= 0) continue;  // EINTR; the kernel's pool never runs dry once seeded
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}
}  // namespace

Uuid Uuid::new_v4() {
  uuid_t raw;
  ::uuid_generate_random(raw);
  Uuid u;
  std::memcpy(u.bytes.data(), raw, 16);
  return u;
}

Uuid Uuid::new_v7() {
  // 48 bits of milliseconds, 4 bits of version, 12 bits of counter seeded at random each millisecond,
  // 2 bits of variant, 62 random bits. The counter keeps values made in one millisecond in order; when
  // it runs out the timestamp moves on by one.
  static std::mutex m;
  static std::uint64_t last_ms = 0;
  static std::uint16_t counter = 0;
  Uuid u;
  // Fills bytes 6 to 15. Bytes 6 and 7 only serve as the counter's seed and are overwritten below.
  random_bytes(u.bytes.data() + 6, 10);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto ms = static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(now).count()));
  {
    std::lock_guard lock(m);
    if (ms > last_ms) {
      last_ms = ms;
      // The mask keeps the seed at 2047 or less, so at least 2048 more values fit before the
      // counter passes 4095.
      counter = static_cast<std::uint16_t>(((u.bytes[6] << 8) | u.bytes[7]) & 0x07ff);  // room to count up
    } else if (++counter > 0x0fff) {
      // This branch also serves a clock that stepped back: `last_ms` never decreases, and may run
      // ahead of the clock.
      ++last_ms;
      counter = 0;
    }
    ms = last_ms;
  }
  // Most significant byte first, so that comparing bytes or text compares times.
  for (int i = 0; i < 6; ++i) u.bytes[i] = static_cast<std::uint8_t>(ms >> (8 * (5 - i)));
  u.bytes[6] = static_cast<std::uint8_t>(0x70 | ((counter >> 8) & 0x0f));
  u.bytes[7] = static_cast<std::uint8_t>(counter & 0xff);
  u.bytes[8] = static_cast<std::uint8_t>(0x80 | (u.bytes[8] & 0x3f));
  return u;
}

std::optional<Uuid> Uuid::parse(std::string_view t) {
  // Both wrappers leave 36 characters, so the hyphens are required inside them; bare digits are
  // accepted only unwrapped. The prefix must be all lower or all upper case.
  if (t.size() == 45 && (t.substr(0, 9) == "urn:uuid:" || t.substr(0, 9) == "URN:UUID:")) t.remove_prefix(9);
  else if (t.size() == 38 && t.front() == '{' && t.back() == '}') t = t.substr(1, 36);
  std::string_view digits;
  // Must outlive `digits`, which may point into it.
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
    int hi = hex_digit(digits[2 * i]), lo = hex_digit(digits[2 * i + 1]);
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
  // Inserted from the back, so that the offsets still to come, counted in the 32 bare digits, stay
  // right.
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

}  // namespace common
