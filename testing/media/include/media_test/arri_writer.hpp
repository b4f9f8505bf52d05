// ARRIRAW frame headers as the camera writes them (4096 bytes, little-endian), for the ARRI readers' tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace mm_test {

struct AriHeader {
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(4096, 0);

  // A header of an ALEXA LF at 4448 × 3096, 24 fps, 800 ISO, 5600 K, LogC3, timecode 23:59:59:24.
  static AriHeader alexa_lf(bool hde = false) {
    AriHeader h;
    h.text(0, hde ? "CDXA" : "ARRI", 4).u32(4, 0x78563412u).u32(0x14, 4448).u32(0x18, 3096);
    h.u32(0x24, 0).u32(0x28, 0).u32(0x2C, 4448).u32(0x30, 3096);
    h.u32(0x5C, 5600).f32(0x60, 0.0f).u32(0x74, 800).u32(0xBC, 2).f32(0xC4, 1.0f);
    h.text(0x13C, "BGGR", 4);  // stored reversed: RGGB
    h.u32(0x170, 12345).text(0x178, "A", 4);
    // 2023-01-01 10:20:30 in BCD.
    const std::uint8_t date[8] = {0x01, 0x01, 0x23, 0x20, 0x00, 0x30, 0x20, 0x10};
    std::memcpy(h.bytes.data() + 0x17C, date, 8);
    h.u32(0x18C, 20000).u32(0x190, 172800).u32(0x1A0, 24000);
    const std::uint8_t tc[4] = {0x24, 0x59, 0x59, 0x23};
    std::memcpy(h.bytes.data() + 0x1A8, tc, 4);
    h.u32(0x1B0, 24000).text(0x2E0, "SUP 7.1", 24).text(0x2F8, "ALEXA LF", 32);
    h.u32(0x374, 1).u32(0x378, 3000).u32(0x37C, 50000).u32(0x380, 777).u32(0x384, 2800);
    h.u16(0x388, 0xFFFF).u16(0x38A, 0xFFFF).text(0x398, "Signature Prime 47", 32);
    h.u16(0x3B8, 0xFFFF).u16(0x3BC, 0xFFFF).u16(0x3C0, 0xFFFF);
    h.text(0x4F8, "A001R1AB", 32).text(0x698, "A001C003_230101_R1AB", 32);
    h.u32(0x9DC, 0);
    return h;
  }

  AriHeader& u32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
    return *this;
  }
  AriHeader& u16(std::size_t at, std::uint16_t v) {
    bytes[at] = static_cast<std::uint8_t>(v);
    bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
    return *this;
  }
  AriHeader& f32(std::size_t at, float f) {
    std::uint32_t v;
    std::memcpy(&v, &f, 4);
    return u32(at, v);
  }
  // A fixed-width text field, NUL-padded.
  AriHeader& text(std::size_t at, const std::string& s, std::size_t width) {
    std::memset(bytes.data() + at, 0, width);
    std::memcpy(bytes.data() + at, s.data(), std::min(s.size(), width));
    return *this;
  }
};

// The HDE sample header that follows the frame header of an .arx file: `entries` entries of `bits` bits.
inline std::vector<std::uint8_t> hde_sample_header(std::uint8_t bits, std::uint8_t entries = 1, std::size_t lead = 16) {
  std::vector<std::uint8_t> b(lead + 14 + 10 * entries + 32, 0);
  std::uint8_t* s = b.data() + lead;
  std::memcpy(s, "HDE0", 4);
  s[4] = 1;
  s[10] = entries;
  for (std::size_t k = 0; k < entries; ++k) {
    s[14 + 10 * k] = 0x60;  // 4448 and 3096, little-endian
    s[15 + 10 * k] = 0x11;
    s[18 + 10 * k] = 0x18;
    s[19 + 10 * k] = 0x0C;
    s[22 + 10 * k] = bits;
  }
  return b;
}

// The 300-byte payload of the ADMD atom an ARRI camera puts in each QuickTime video sample: the 256-byte dynamic
// block from byte 4 (big-endian; unset fields 0xFF) with the exposure time, shutter angle, focus distance, focal length
// and iris, and the BCD recording time 2024-02-29 23:59:59 at byte 0x40.
inline std::vector<std::uint8_t> admd_payload(std::uint32_t exposure_us, std::uint32_t focus_mm = 3000) {
  std::vector<std::uint8_t> p(300, 0xFF);
  auto be32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[4 + at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
  };
  be32(0x50, exposure_us);
  be32(0x54, 180000);  // 180°
  be32(0xA4, focus_mm);
  be32(0xA8, 47000);   // 47 mm
  be32(0xAC, 2800);
  const std::uint8_t when[7] = {0x20, 0x24, 0x02, 0x29, 0x23, 0x59, 0x59};
  std::memcpy(p.data() + 0x40, when, 7);
  return p;
}

// Rewrites one video sample of a QuickTime file in place as an ARRI camera lays it out: the picture as one atom of
// `picture_type` filling the sample up to an "admd" atom at its end that holds `payload`. False when the sample is
// too small to hold both atoms' headers and the payload, or the file cannot be written.
inline bool put_admd_in_sample(std::fstream& file, std::uint64_t offset, std::uint32_t sample_size,
                               const std::vector<std::uint8_t>& payload, const std::string& picture_type = "rawp") {
  std::uint64_t atom = payload.size() + 8;
  if (sample_size < atom + 8 || picture_type.size() != 4) return false;
  auto be32 = [](std::uint64_t v) {
    std::string b(4, '\0');
    for (int i = 0; i < 4; ++i) b[static_cast<std::size_t>(i)] = static_cast<char>(v >> (24 - 8 * i));
    return b;
  };
  std::uint64_t picture = sample_size - atom;
  file.seekp(static_cast<std::streamoff>(offset));
  file << be32(picture) << picture_type;
  file.seekp(static_cast<std::streamoff>(offset + picture));
  file << be32(atom) << "admd";
  file.write(reinterpret_cast<const char*>(payload.data()), static_cast<std::streamsize>(payload.size()));
  return static_cast<bool>(file);
}

}  // namespace mm_test
