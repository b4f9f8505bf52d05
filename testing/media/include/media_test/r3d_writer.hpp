// Writers of native R3D files and, from the same clip description, the description file the stand-in
// RED kit (testing/kits) reads, so that tests can compare the kit reader with the native reader.
//
// File layout written: the RED2 header chunk at 0 (identity, size, rate, an optional marker block and
// the header's metadata entries), one RDI chunk per frame on 4096-byte blocks, optional other chunks,
// then the RII frame index (entry type 1 or 2) on the block after the last frame.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "media_test/bytes.hpp"

namespace mm_test::r3d {

// Format bytes of metadata entries.
inline constexpr std::uint8_t kUInt8 = 0x00, kString = 0x10, kFloat = 0x20, kInt8U = 0x30, kInt16U = 0x40,
                              kInt8S = 0x50, kInt32S = 0x60;

struct Entry {
  std::uint8_t format = 0;
  std::uint8_t tag = 0;
  Bytes value;
};

inline Bytes f32_bytes(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, 4);
  return be(u, 4);
}
inline Entry raw(std::uint8_t format, std::uint8_t tag, Bytes value) { return {format, tag, std::move(value)}; }
// A text entry, NUL-terminated as cameras write them.
inline Entry text(std::uint8_t tag, const std::string& s) {
  Bytes v(s.begin(), s.end());
  v.push_back(0);
  return {kString, tag, v};
}
inline Entry f32(std::uint8_t tag, std::initializer_list<float> vs) {
  Bytes v;
  for (float f : vs) put(v, f32_bytes(f));
  return {kFloat, tag, v};
}
inline Entry f32(std::uint8_t tag, float f) { return f32(tag, {f}); }
inline Entry u16(std::uint8_t tag, std::initializer_list<std::uint16_t> vs) {
  Bytes v;
  for (auto x : vs) put(v, be(x, 2));
  return {kInt16U, tag, v};
}
inline Entry u16(std::uint8_t tag, std::uint16_t x) { return u16(tag, {x}); }
inline Entry i32(std::uint8_t tag, std::int32_t x) { return {kInt32S, tag, be(static_cast<std::uint32_t>(x), 4)}; }
inline Entry bytes(std::uint8_t format, std::uint8_t tag, std::initializer_list<std::uint8_t> b) {
  return {format, tag, Bytes(b)};
}

inline Bytes encode(const std::vector<Entry>& entries) {
  Bytes out;
  for (const auto& e : entries) {
    put(out, be(e.value.size() + 4, 2));
    out.push_back(e.format);
    out.push_back(e.tag);
    put(out, e.value);
  }
  return out;
}

struct FrameChunk {
  std::uint64_t timestamp = 0;
  std::uint32_t width = 0, height = 0;
  std::vector<Entry> entries;
};

enum class Marker { None, Red, Redt };

struct File {
  std::uint8_t camera_model_id = 0;
  std::array<std::uint8_t, 16> uuid{};
  std::uint32_t width = 0, height = 0;
  std::uint16_t rate_den = 1;
  std::uint32_t rate_num = 24;
  Marker marker = Marker::Red;
  std::vector<Entry> header;
  std::vector<FrameChunk> frames;
  int rii_type = 1;  // 1 or 2; 0 writes no index
  std::uint64_t frame_stride_blocks = 1;  // blocks from one frame's chunk to the next
  // Chunks of other kinds (tag bytes) written between the last frame and the index.
  std::vector<std::array<std::uint8_t, 4>> trailing_chunks;
};

namespace detail {
inline std::uint64_t blocks_for(std::uint64_t bytes) { return (bytes + 4095) / 4096; }

inline Bytes chunk(std::uint64_t size, const char* tag4) {
  Bytes c(size, 0);
  std::uint32_t s = static_cast<std::uint32_t>(size);
  c[0] = static_cast<std::uint8_t>(s >> 24);
  c[1] = static_cast<std::uint8_t>(s >> 16);
  c[2] = static_cast<std::uint8_t>(s >> 8);
  c[3] = static_cast<std::uint8_t>(s);
  std::memcpy(&c[4], tag4, 4);
  return c;
}
inline void place(Bytes& c, std::size_t at, const Bytes& v) {
  if (!v.empty()) std::memcpy(&c[at], v.data(), v.size());
}

inline Bytes header_chunk(const File& f) {
  Bytes entries = encode(f.header);
  std::size_t meta_at = f.marker == Marker::None ? 92 : 108;
  Bytes c = chunk(blocks_for(meta_at + 2 + entries.size()) * 4096, "RED2");
  c[12] = f.camera_model_id;
  std::memcpy(&c[16], f.uuid.data(), 16);
  const std::uint8_t rdi[4] = {'r', 'd', 'i', 0x01};
  std::memcpy(&c[68], rdi, 4);
  place(c, 76, be(f.width, 4));
  place(c, 80, be(f.height, 4));
  place(c, 86, be(f.rate_den, 2));
  place(c, 88, be(f.rate_num, 4));
  if (f.marker == Marker::Red) {
    const std::uint8_t m[16] = {'r', 'd', 'x', 0x02, 0, 0, 0, 0, 0, 0, 0, 1, 'R', 'E', 'D', ' '};
    std::memcpy(&c[92], m, 16);
  } else if (f.marker == Marker::Redt) {
    const std::uint8_t m[16] = {'r', 'd', 'x', 0x01, 0, 0, 0, 0, 0, 0, 0, 5, 'R', 'E', 'D', 'T'};
    std::memcpy(&c[92], m, 16);
  }
  place(c, meta_at, be(entries.size(), 2));
  place(c, meta_at + 2, entries);
  return c;
}

inline Bytes frame_chunk(const FrameChunk& fr) {
  Bytes entries = encode(fr.entries);
  Bytes c = chunk(blocks_for(96 + entries.size()) * 4096, "RDI\x01");
  place(c, 64, be(fr.timestamp, 8));
  place(c, 84, be(fr.width, 4));
  place(c, 88, be(fr.height, 4));
  place(c, 94, be(entries.size(), 2));
  place(c, 96, entries);
  return c;
}

// Calls sink(offset, bytes) for every chunk in file order; answers the file's size.
template <class Sink>
std::uint64_t layout(const File& f, Sink sink) {
  Bytes head = header_chunk(f);
  std::uint64_t block = blocks_for(head.size());
  sink(0, head);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> index;
  for (const auto& fr : f.frames) {
    Bytes c = frame_chunk(fr);
    index.emplace_back(static_cast<std::uint32_t>(block), static_cast<std::uint32_t>(c.size()));
    sink(block * 4096, c);
    block += std::max<std::uint64_t>(f.frame_stride_blocks, blocks_for(c.size()));
  }
  for (const auto& tag : f.trailing_chunks) {
    char t[4];
    std::memcpy(t, tag.data(), 4);
    sink(block * 4096, chunk(4096, t));
    ++block;
  }
  std::uint64_t end = block * 4096;
  if (f.rii_type == 1 || f.rii_type == 2) {
    std::size_t entry = f.rii_type == 1 ? 8 : 12;
    Bytes c = chunk(64 + 4 + index.size() * entry, "RII\x01");
    c[64] = static_cast<std::uint8_t>(f.rii_type);
    for (std::size_t i = 0; i < index.size(); ++i) {
      std::size_t at = 68 + i * entry;
      place(c, at, be(index[i].first, 4));
      place(c, at + (entry == 8 ? 4 : 8), be(index[i].second, 4));
    }
    sink(end, c);
    end += c.size();
  }
  return end;
}
}  // namespace detail

inline Bytes build(const File& f) {
  Bytes out;
  detail::layout(f, [&](std::uint64_t at, const Bytes& c) {
    if (out.size() < at + c.size()) out.resize(at + c.size(), 0);
    std::memcpy(&out[at], c.data(), c.size());
  });
  return out;
}

// Writes the file with holes where nothing is written, so that very large clips cost little disk.
inline void write_file(const std::filesystem::path& p, const File& f) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  std::uint64_t size = detail::layout(f, [&](std::uint64_t at, const Bytes& c) {
    out.seekp(static_cast<std::streamoff>(at));
    out.write(reinterpret_cast<const char*>(c.data()), static_cast<std::streamsize>(c.size()));
  });
  out.close();
  std::filesystem::resize_file(p, size);
}

inline void write_bytes(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// ---- one clip, described once, written natively and for the stand-in kit

struct ClipSpec {
  std::uint32_t width = 8192, height = 4320;
  std::uint32_t rate_num = 24, frames = 240;
  std::uint16_t rate_den = 1;
  std::uint16_t redcode_x100 = 500;  // REDcode 5:1
  std::string camera_model = "V-RAPTOR 8K VV";
  std::string camera_pin = "130-0D8-1A2";
  std::string firmware = "1.4.3";
  std::string camera_id = "A";
  std::string camera_position = "C";
  std::string reel_id = "A001_C002_0101AB";
  std::string clip_id = "C002";
  std::string media_serial = "MAG-88";
  std::string lens_brand = "Cooke";
  std::string lens_name = "S4/i 32mm";
  std::string lens_serial = "CK-3211";
  std::string sensor_name = "VV 8K";
  std::string resolution_format = "8K 17:9";
  std::string gmt_date = "20240305", gmt_time = "081530";
  std::string local_date = "20240305", local_time = "161530";
  std::string start_timecode = "01:00:00:00";
  std::string user_director = "Lin";
  std::uint32_t iso = 800;
  float kelvin = 5600, tint = 1.5f;
  std::uint8_t gamma_curve = 18, color_space = 15;  // Log 3G10, REDWideGamutRGB
  float aperture = 2.8f, focal_length = 32, exposure_us = 20833;
  // Audio, stated only to the kit (the native reader reads no audio).
  std::uint32_t channel_mask = 0b1011, sample_rate = 48000, sample_size = 24;
};

inline std::string frame_timecode(const ClipSpec& s, std::uint32_t frame) {
  unsigned h = 0, m = 0, sec = 0, f = 0;
  std::sscanf(s.start_timecode.c_str(), "%u:%u:%u:%u", &h, &m, &sec, &f);
  std::uint32_t base = s.rate_den ? (s.rate_num + s.rate_den / 2) / s.rate_den : 24;
  if (base == 0) base = 24;
  std::uint64_t total = ((std::uint64_t{h} * 60 + m) * 60 + sec) * base + f + frame;
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02u:%02u:%02u:%02u", static_cast<unsigned>(total / base / 3600 % 24),
                static_cast<unsigned>(total / base / 60 % 60), static_cast<unsigned>(total / base % 60),
                static_cast<unsigned>(total % base));
  return buf;
}

inline File native_file(const ClipSpec& s) {
  File f;
  f.camera_model_id = 27;
  for (std::size_t i = 0; i < 16; ++i) f.uuid[i] = static_cast<std::uint8_t>(0xA0 + i);
  f.width = s.width;
  f.height = s.height;
  f.rate_num = s.rate_num;
  f.rate_den = s.rate_den;
  f.header = {text(0xA0, s.camera_model), text(0x06, s.camera_pin), text(0x25, s.firmware), text(0x19, s.camera_id),
              text(0x51, s.camera_position), text(0x1A, s.reel_id), text(0x1B, s.clip_id), text(0x32, s.media_serial),
              text(0x6E, s.lens_brand), text(0x70, s.lens_name), text(0x9D, s.lens_serial), text(0xA1, s.sensor_name),
              text(0x86, s.resolution_format), text(0x30, s.gmt_date), text(0x31, s.gmt_time),
              text(0x23, s.local_date), text(0x24, s.local_time), text(0x01, s.start_timecode),
              text(0x77, s.user_director), u16(0x87, s.redcode_x100), i32(0x3B, static_cast<std::int32_t>(s.iso)),
              f32(0x0D, s.kelvin), f32(0x0E, s.tint), bytes(kInt8U, 0x73, {0, s.gamma_curve}),
              bytes(kInt8U, 0x72, {0, s.color_space}),
              f32(0x66, static_cast<float>(s.rate_num) / static_cast<float>(s.rate_den ? s.rate_den : 1))};
  for (std::uint32_t i = 0; i < s.frames; ++i) {
    FrameChunk fr;
    fr.timestamp = 1000000ull + i * 41667ull;
    fr.entries = {i32(0x3B, static_cast<std::int32_t>(s.iso)), f32(0x6A, s.aperture), f32(0x6B, s.focal_length),
                  f32(0x08, s.exposure_us), f32(0x0D, s.kelvin), text(0xAE, frame_timecode(s, i))};
    f.frames.push_back(std::move(fr));
  }
  return f;
}

inline std::string json_text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The stand-in kit's description of the same clip (written as PATH.json beside the clip PATH).
inline std::string kit_json(const ClipSpec& s) {
  auto str = [](const char* k, const std::string& v) { return json_text(k) + ":{\"string\":" + json_text(v) + "}"; };
  auto num = [](const char* k, const char* kind, double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", v);
    return json_text(k) + ":{\"" + kind + "\":" + buf + "}";
  };
  char redcode[32];
  std::snprintf(redcode, sizeof redcode, "REDcode %u:1", (s.redcode_x100 + 50u) / 100u);
  double rate = static_cast<double>(static_cast<float>(s.rate_num) / static_cast<float>(s.rate_den ? s.rate_den : 1));
  std::string clip = "{" + str("redcode", redcode) + "," + str("camera_model", s.camera_model) + "," +
                     str("camera_pin", s.camera_pin) + "," + str("camera_firmware_version", s.firmware) + "," +
                     str("camera_id", s.camera_id) + "," + str("camera_position", s.camera_position) + "," +
                     str("reel_id", s.reel_id) + "," + str("clip_id", s.clip_id) + "," +
                     str("media_serial_number", s.media_serial) + "," + str("lens_brand", s.lens_brand) + "," +
                     str("lens_name", s.lens_name) + "," + str("lens_serial_number", s.lens_serial) + "," +
                     str("sensor_name", s.sensor_name) + "," + str("resolution_format_name", s.resolution_format) +
                     "," + str("gmt_date", s.gmt_date) + "," + str("gmt_time", s.gmt_time) + "," +
                     str("local_date", s.local_date) + "," + str("local_time", s.local_time) + "," +
                     str("start_absolute_timecode", s.start_timecode) + "," + str("user_director", s.user_director) +
                     "," + num("iso", "int", s.iso) + "," + num("white_balance_kelvin", "float", s.kelvin) + "," +
                     num("white_balance_tint", "float", s.tint) + "," + num("framerate", "float", rate) + "," +
                     num("record_framerate", "float", rate) + "," + num("image_width", "int", s.width) + "," +
                     num("image_height", "int", s.height) + "," + num("channel_mask", "int", s.channel_mask) + "," +
                     num("samplerate", "int", s.sample_rate) + "," + num("sample_size", "int", s.sample_size) + "}";
  std::string frames = "[";
  for (std::uint32_t i = 0; i < s.frames; ++i) {
    if (i) frames += ",";
    frames += "{" + num("iso", "int", s.iso) + "," + num("lens_aperture", "int", std::round(s.aperture * 10)) + "," +
              num("lens_focal_length", "float", s.focal_length) + "," + num("exposure_time", "int", s.exposure_us) +
              "," + num("white_balance_kelvin", "float", s.kelvin) + "," +
              str("frame_absolute_timecode", frame_timecode(s, i)) + "}";
  }
  frames += "]";
  char head[256];
  std::snprintf(head, sizeof head,
                "{\"width\":%u,\"height\":%u,\"frameCount\":%u,\"framerate\":%.9g,\"imageProcessing\":{\"gammaCurve\":%u,"
                "\"colorSpace\":%u,\"colorVersion\":2,\"imagePipelineMode\":0,\"outputToneMap\":1,\"highlightRollOff\":2},",
                s.width, s.height, s.frames, rate, s.gamma_curve, s.color_space);
  return std::string(head) + "\"clip\":" + clip + ",\"frames\":" + frames + "}";
}

// An RMD sidecar with every section filled.
inline std::string sample_rmd() {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<sidecar type="RSX" version="2.0" lastModifiedBy="REDCINE-X PRO 64-bit Build 60.52420">
  <clip>
    <module name="R3DIPS">
      <iso value="800"/>
      <kelvin value="5600.0"/>
      <tint value="1.5"/>
      <colorspace value="REDWideGamutRGB"/>
      <gammaspace value="Log3G10"/>
      <detail value="-2"/>
      <deb value="false"/>
      <lumacurve><blackx value="0"/><blacky value="0.05"/><whitex value="1"/><whitey value="0.95"/></lumacurve>
      <red value="0.01"/><green value="0.02"/><blue value="0.03"/>
    </module>
    <clipuserinfo>
      <shot value="12A"/><scene value="12"/><take value="3"/><director value="Lin &amp; Co"/>
      <location value=""/>
    </clipuserinfo>
    <edits>
      <in value="10"/><out value="230"/><cropenabled value="true"/><rotation value="90.0"/>
    </edits>
  </clip>
</sidecar>
)";
}

}  // namespace mm_test::r3d
