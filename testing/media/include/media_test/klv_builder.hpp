// A small writer of KLV structures, for files that ffmpeg cannot make.
#pragma once

#include <functional>
#include <array>
#include <cstdint>
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "media_test/bytes.hpp"

namespace mm_test {

using Key = std::array<std::uint8_t, 16>;

inline Bytes key_bytes(const Key& k) { return Bytes(k.begin(), k.end()); }
inline Bytes text16(const std::string& ascii) {
  Bytes b;
  for (char c : ascii) {
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(c));
  }
  return b;
}

// KLV with a four-byte BER length.
inline Bytes klv(const Key& k, const Bytes& value) {
  return cat({key_bytes(k), Bytes{0x83}, be(value.size(), 3), value});
}

// A local set with two-byte tags and lengths.
struct LocalSetWriter {
  Bytes body;
  LocalSetWriter& item(std::uint16_t tag, const Bytes& v) {
    put(body, be(tag, 2));
    put(body, be(v.size(), 2));
    put(body, v);
    return *this;
  }
};

inline Key structural_key(std::uint8_t b15, std::uint8_t b16 = 0) {
  return {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0D, 0x01, 0x01, 0x01, 0x01, 0x01, b15, b16};
}

// ARRI's private labels (organisation 0E 17) of an item, and the key of a private local set.
inline Key arri_label(std::uint8_t value_kind, std::uint8_t set_kind, std::uint8_t number) {
  return {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x0D, 0x0E, 0x17, 0x00, value_kind, set_kind, number, 0x00, 0x00};
}
inline Key arri_set_key(std::uint8_t kind) {
  return {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0E, 0x17, 0x00, 0x00, kind, 0x00, 0x00, 0x00};
}
inline const Key kPrimerKey = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x05, 0x01, 0x00};
inline const Key kRipKey = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x11, 0x01, 0x00};
inline const Key kIndexKey = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x10, 0x01, 0x00};
inline const Key kSystemKey = {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x04, 0x01, 0x01, 0x00};
inline const Key kAncKey = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x17, 0x01, 0x02, 0x01};
inline const Key kPictureKey = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x02, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x15, 0x01, 0x05, 0x00};
inline const Key kFillKey = {0x06, 0x0E, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x02, 0x03, 0x01, 0x02, 0x10, 0x01, 0x00, 0x00, 0x00};
inline const Key kCanonElementKey = {0x06, 0x0E, 0x2B, 0x34, 0x43, 0x01, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x18, 0x01, 0x01, 0x00};
inline Key partition_key(std::uint8_t kind, std::uint8_t status) {
  return {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x05, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, kind, status, 0x00};
}
inline Key acquisition_key(std::uint8_t kind) {
  return {0x06, 0x0E, 0x2B, 0x34, 0x02, 0x53, 0x01, 0x01, 0x0C, 0x02, 0x01, 0x01, kind, 0x01, 0x00, 0x00};
}

inline Bytes uuid(std::uint8_t seed) {
  Bytes b(16, seed);
  b[0] = 0x80 | seed;  // a UUID as AUID fields store it
  return b;
}

inline Bytes partition_pack(std::uint8_t kind, std::uint64_t this_off, std::uint64_t hbc, std::uint64_t ibc,
                            std::uint32_t index_sid, std::uint32_t body_sid, std::uint64_t previous = 0,
                            std::uint8_t status = 0x04) {
  Bytes v = cat({be(1, 2), be(3, 2), be(1, 4), be(this_off, 8), be(previous, 8), be(0, 8), be(hbc, 8), be(ibc, 8),
                 be(index_sid, 4), be(0, 8), be(body_sid, 4),
                 Bytes{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0D, 0x01, 0x02, 0x01, 0x01, 0x01, 0x09, 0x00},
                 be(0, 4), be(16, 4)});
  return klv(partition_key(kind, status), v);
}

inline Bytes timestamp(int y, int mo, int d, int h, int mi, int s) {
  return cat({be(static_cast<std::uint64_t>(y), 2), Bytes{static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d),
                                                          static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(mi),
                                                          static_cast<std::uint8_t>(s), 0}});
}

// What a synthetic clip holds.
struct ClipSpec {
  std::string company = "Sony";
  std::string product = "Camera";
  std::string version = "1.0";
  std::uint32_t frames = 3;
  std::int64_t start_timecode = 90000;  // 01:00:00:00 at 25
  bool with_timecode = true;
  Bytes anc_payload;    // acquisition sets of each frame (empty: no ANC element)
  Bytes canon_pack;     // Canon frame element value (empty: none)
  bool system_timecode = false;
  bool with_rip = true;
  std::vector<std::pair<std::uint16_t, Key>> primer;  // dynamic tags
  Bytes extra_sets;                                   // written after the identification set
  Bytes trailing_sets;                                // written after the picture descriptor (where cameras put clip XML)
  Bytes tail;  // written after the footer when there is no random index pack
  bool ident_product_uid = true;             // other writers leave it out
  std::optional<std::uint8_t> frame_layout;  // of the picture descriptor
  std::uint32_t stored_height = 1080;
  Bytes picture_coding = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x0D,
                          0x04, 0x01, 0x02, 0x02, 0x03, 0x06, 0x04, 0x00};  // ProRes 422 HQ
  Bytes picture_payload;  // value of every frame's picture element (empty: 64 bytes of the frame number)
  std::function<Bytes(std::uint32_t)> frame_elements;  // KLV written before a frame's picture element
  Bytes umid;  // the material package's UID (empty: a UMID of the registry version 05)
  std::uint8_t header_status = 0x04;  // of the header partition (closed and complete)
};

// Primer, Preface, Identification, material package, timecode and picture descriptor.
inline Bytes build_header_metadata(const ClipSpec& spec) {
  Bytes primer_body = cat({be(spec.primer.size(), 4), be(18, 4)});
  for (const auto& [tag, label] : spec.primer) put(primer_body, cat({be(tag, 2), key_bytes(label)}));
  Bytes primer = klv(kPrimerKey, primer_body);
  Bytes preface = klv(structural_key(0x2F),
                      LocalSetWriter{}
                          .item(0x3C0A, uuid(1))
                          .item(0x3B02, timestamp(2024, 5, 1, 10, 0, 0))
                          .item(0x3B05, Bytes{1, 3})
                          .item(0x3B06, cat({be(1, 4), be(16, 4), uuid(2)}))
                          .item(0x3B03, uuid(3))
                          .item(0x3B09, Bytes{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0D, 0x01, 0x02,
                                              0x01, 0x01, 0x01, 0x09, 0x00})
                          .item(0x3B0A, cat({be(0, 4), be(16, 4)}))
                          .item(0x3B0B, cat({be(0, 4), be(16, 4)}))
                          .body);
  LocalSetWriter ident_set;
  ident_set.item(0x3C0A, uuid(2))
      .item(0x3C09, uuid(4))
      .item(0x3C01, text16(spec.company))
      .item(0x3C02, text16(spec.product))
      .item(0x3C04, text16(spec.version));
  if (spec.ident_product_uid) ident_set.item(0x3C05, uuid(5));
  ident_set.item(0x3C06, timestamp(2024, 3, 1, 10, 20, 30));
  Bytes ident = klv(structural_key(0x30), ident_set.body);
  Bytes umid = !spec.umid.empty() ? spec.umid
                                  : cat({Bytes{0x06, 0x0A, 0x2B, 0x34, 0x01, 0x01, 0x01, 0x05, 0x01, 0x01, 0x0D, 0x13,
                                               0x13, 0, 0, 0},
                                         Bytes(16, 0xAB)});
  Bytes material = klv(structural_key(0x36), LocalSetWriter{}
                                                 .item(0x3C0A, uuid(6))
                                                 .item(0x4401, umid)
                                                 .item(0x4405, timestamp(2024, 3, 1, 10, 20, 30))
                                                 .item(0x4404, timestamp(2024, 3, 1, 10, 20, 30))
                                                 .item(0x4403, cat({be(0, 4), be(16, 4)}))
                                                 .body);
  Bytes tc = spec.with_timecode ? klv(structural_key(0x14), LocalSetWriter{}
                                                                .item(0x3C0A, uuid(7))
                                                                .item(0x0201, Bytes{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01,
                                                                                    0x01, 0x01, 0x01, 0x03, 0x02, 0x01,
                                                                                    0x01, 0x00, 0x00, 0x00})
                                                                .item(0x0202, be(spec.frames, 8))
                                                                .item(0x1501, be(static_cast<std::uint64_t>(spec.start_timecode), 8))
                                                                .item(0x1502, be(25, 2))
                                                                .item(0x1503, Bytes{0})
                                                                .body)
                                : Bytes{};
  LocalSetWriter picture_set;
  picture_set.item(0x3C0A, uuid(8))
      .item(0x3001, cat({be(25, 4), be(1, 4)}))
      .item(0x3203, be(1920, 4))
      .item(0x3202, be(spec.stored_height, 4))
      .item(0x320E, cat({be(16, 4), be(9, 4)}))
      .item(0x3301, be(10, 4))
      .item(0x3302, be(2, 4))
      .item(0x3308, be(1, 4))
      .item(0x3201, spec.picture_coding);
  if (spec.frame_layout) picture_set.item(0x320C, Bytes{*spec.frame_layout});
  Bytes picture = klv(structural_key(0x28), picture_set.body);
  return cat({primer, preface, ident, spec.extra_sets, material, tc, picture, spec.trailing_sets});
}

// One OP1a-like file: header partition (header metadata and index), body partition (essence), footer, RIP.
inline Bytes build_clip(const ClipSpec& spec) {
  Bytes header_metadata = build_header_metadata(spec);

  // Content packages of a constant size.
  std::vector<std::uint32_t> deltas;
  auto package = [&](std::uint32_t frame) {
    Bytes p;
    deltas.clear();
    deltas.push_back(0);
    Bytes sys(1 + 5 + 8 + 4 + 5, 0);
    sys[0] = spec.system_timecode ? 0x20 : 0x00;
    // Packed decimal timecode 02:00:00:<frame>.
    sys[14] = static_cast<std::uint8_t>(frame);
    sys[17] = 0x02;
    put(p, klv(kSystemKey, sys));
    if (!spec.canon_pack.empty()) {
      deltas.push_back(static_cast<std::uint32_t>(p.size()));
      put(p, klv(kCanonElementKey, spec.canon_pack));
    }
    if (!spec.anc_payload.empty()) {
      // One ST 436 packet: DID 0x43, SDID 0x05, two unused bytes, then the sets.
      Bytes payload = cat({Bytes{0x43, 0x05, 0x00, 0x00}, spec.anc_payload});
      std::size_t array = (payload.size() + 3) / 4 * 4;
      payload.resize(array, 0);
      Bytes anc = cat({be(1, 2), be(9, 2), Bytes{1, 4}, be(spec.anc_payload.size() + 4, 2), be(array, 4), be(1, 4),
                       payload});
      deltas.push_back(static_cast<std::uint32_t>(p.size()));
      put(p, klv(kAncKey, anc));
    }
    if (spec.frame_elements) {
      Bytes extra = spec.frame_elements(frame);
      if (!extra.empty()) {
        deltas.push_back(static_cast<std::uint32_t>(p.size()));
        put(p, extra);
      }
    }
    deltas.push_back(static_cast<std::uint32_t>(p.size()));
    put(p, klv(kPictureKey, spec.picture_payload.empty() ? Bytes(64, static_cast<std::uint8_t>(frame))
                                                         : spec.picture_payload));
    return p;
  };
  Bytes essence;
  for (std::uint32_t f = 0; f < spec.frames; ++f) put(essence, package(f));
  std::uint64_t eubc = essence.size() / spec.frames;
  Bytes delta_array = cat({be(deltas.size(), 4), be(6, 4)});
  for (auto d : deltas) put(delta_array, cat({Bytes{0, 0}, be(d, 4)}));

  Bytes index = klv(kIndexKey, LocalSetWriter{}
                                   .item(0x3C0A, uuid(9))
                                   .item(0x3F0B, cat({be(25, 4), be(1, 4)}))
                                   .item(0x3F0C, be(0, 8))
                                   .item(0x3F0D, be(spec.frames, 8))
                                   .item(0x3F05, be(eubc, 4))
                                   .item(0x3F06, be(2, 4))
                                   .item(0x3F07, be(1, 4))
                                   .item(0x3F09, delta_array)
                                   .body);

  Bytes file;
  Bytes header_pack = partition_pack(0x02, 0, header_metadata.size(), index.size(), 2, 0, 0, spec.header_status);
  put(file, header_pack);
  put(file, header_metadata);
  put(file, index);
  std::uint64_t body_off = file.size();
  put(file, partition_pack(0x03, body_off, 0, 0, 0, 1));
  put(file, essence);
  std::uint64_t footer_off = file.size();
  put(file, partition_pack(0x04, footer_off, 0, 0, 0, 0, body_off));
  if (spec.with_rip) {
    Bytes rip = cat({be(0, 4), be(0, 8), be(1, 4), be(body_off, 8), be(0, 4), be(footer_off, 8)});
    std::uint64_t overall = 16 + 4 + rip.size() + 4;
    put(rip, be(overall, 4));
    put(file, klv(kRipKey, rip));
  } else {
    put(file, spec.tail);
  }
  return file;
}

// An OP-Atom-like file whose picture essence is clip-wrapped: one element holds every frame.
// The element's value is not written past `head_value_bytes` (a repeating pattern): the caller
// leaves a hole of `hole` bytes between `head` and `tail`.
struct ClipWrappedFile {
  Bytes head;
  std::uint64_t hole = 0;
  Bytes tail;
  Bytes whole() const {
    Bytes b = head;
    b.resize(b.size() + hole, 0);
    put(b, tail);
    return b;
  }
};
struct ClipWrappedSpec {
  std::uint32_t frames = 4;
  std::uint64_t frame_bytes = 1000;
  bool constant_size = true;  // the index gives an edit unit byte count
  bool index_entries = false; // the index lists every frame's stream offset
  bool label_says_clip = false;
  std::uint64_t head_value_bytes = 256;
};
inline ClipWrappedFile build_clip_wrapped(const ClipWrappedSpec& c, ClipSpec spec = {}) {
  spec.frames = c.frames;
  Bytes header_metadata = build_header_metadata(spec);
  Bytes index_set = LocalSetWriter{}
                        .item(0x3C0A, uuid(9))
                        .item(0x3F0B, cat({be(25, 4), be(1, 4)}))
                        .item(0x3F0C, be(0, 8))
                        .item(0x3F0D, be(0, 8))
                        .item(0x3F05, be(c.constant_size ? c.frame_bytes : 0, 4))
                        .item(0x3F06, be(2, 4))
                        .item(0x3F07, be(1, 4))
                        .body;
  if (c.index_entries) {
    Bytes entries = cat({be(c.frames, 4), be(11, 4)});
    for (std::uint32_t f = 0; f < c.frames; ++f) put(entries, cat({Bytes{0, 0, 0x80}, be(f * c.frame_bytes, 8)}));
    LocalSetWriter w;
    w.body = index_set;
    w.item(0x3F0A, entries);
    index_set = w.body;
  }
  Bytes index = klv(kIndexKey, index_set);
  Bytes essence_label = {0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x01, 0x0D, 0x01, 0x03, 0x01, 0x02, 0x11,
                         static_cast<std::uint8_t>(c.label_says_clip ? 0x02 : 0x01), 0x00};
  auto pack = [&](std::uint8_t kind, std::uint64_t off, std::uint64_t hbc, std::uint64_t ibc, std::uint32_t index_sid,
                  std::uint32_t body_sid) {
    Bytes v = cat({be(1, 2), be(3, 2), be(1, 4), be(off, 8), be(0, 8), be(0, 8), be(hbc, 8), be(ibc, 8),
                   be(index_sid, 4), be(0, 8), be(body_sid, 4),
                   Bytes{0x06, 0x0E, 0x2B, 0x34, 0x04, 0x01, 0x01, 0x02, 0x0D, 0x01, 0x02, 0x01, 0x10, 0x03, 0x00, 0x00},
                   be(1, 4), be(16, 4), essence_label});
    return klv(partition_key(kind, 0x04), v);
  };
  ClipWrappedFile out;
  put(out.head, pack(0x02, 0, header_metadata.size(), index.size(), 2, 0));
  put(out.head, header_metadata);
  put(out.head, index);
  std::uint64_t body_off = out.head.size();
  put(out.head, pack(0x03, body_off, 0, 0, 0, 1));
  std::uint64_t value = std::uint64_t{c.frames} * c.frame_bytes;
  put(out.head, cat({key_bytes(kPictureKey), Bytes{0x88}, be(value, 8)}));
  std::uint64_t written = std::min(c.head_value_bytes, value);
  for (std::uint64_t i = 0; i < written; ++i) out.head.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  out.hole = value - written;
  std::uint64_t footer_off = out.head.size() + out.hole;
  put(out.tail, pack(0x04, footer_off, 0, 0, 0, 0));
  Bytes rip = cat({be(0, 4), be(0, 8), be(1, 4), be(body_off, 8), be(0, 4), be(footer_off, 8)});
  put(rip, be(16 + 4 + rip.size() + 4, 4));
  put(out.tail, klv(kRipKey, rip));
  return out;
}

}  // namespace mm_test
