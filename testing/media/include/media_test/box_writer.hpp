// A writer of MP4/QuickTime box structures, for files that ffmpeg cannot make: maker boxes, timed-metadata
// tracks, odd sizes and damaged layouts.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "media_test/bytes.hpp"

namespace mm_test {

inline Bytes fourcc_bytes(const std::string& t) {
  Bytes b(t.begin(), t.end());
  b.resize(4, ' ');
  return b;
}

// A box with a 32-bit size.
inline Bytes box(const std::string& type, const Bytes& payload) {
  return cat({be(payload.size() + 8, 4), fourcc_bytes(type), payload});
}
// A box with the 64-bit size form (size field 1).
inline Bytes box64(const std::string& type, const Bytes& payload) {
  return cat({be(1, 4), fourcc_bytes(type), be(payload.size() + 16, 8), payload});
}
// A box whose size field is 0: it runs to the end of its parent (or of the file).
inline Bytes box_to_end(const std::string& type, const Bytes& payload) {
  return cat({be(0, 4), fourcc_bytes(type), payload});
}
// A box whose size field says `declared` whatever the payload holds.
inline Bytes box_declared(const std::string& type, std::uint32_t declared, const Bytes& payload) {
  return cat({be(declared, 4), fourcc_bytes(type), payload});
}
inline Bytes full_box(const std::string& type, std::uint8_t version, std::uint32_t flags, const Bytes& payload) {
  return box(type, cat({Bytes{version}, be(flags, 3), payload}));
}
inline Bytes uuid_box(const std::array<std::uint8_t, 16>& id, const Bytes& payload) {
  return cat({be(payload.size() + 24, 4), ascii("uuid"), Bytes(id.begin(), id.end()), payload});
}
inline Bytes ftyp(const std::string& major, std::vector<std::string> compatible = {}) {
  Bytes p = cat({fourcc_bytes(major), be(0x200, 4)});
  for (const auto& c : compatible) put(p, fourcc_bytes(c));
  return box("ftyp", p);
}
inline Bytes hdlr(const std::string& handler) {
  return full_box("hdlr", 0, 0, cat({be(0, 4), fourcc_bytes(handler), Bytes(12, 0), Bytes{0}}));
}
// QuickTime `meta` (no version and flags) holding a handler and further boxes.
inline Bytes qt_meta(const std::string& handler, const Bytes& children) {
  return box("meta", cat({hdlr(handler), children}));
}
// ISO `meta` (a full box).
inline Bytes iso_meta(const std::string& handler, const Bytes& children) {
  return full_box("meta", 0, 0, cat({hdlr(handler), children}));
}
inline Bytes keys(const std::vector<std::string>& names) {
  Bytes p = be(names.size(), 4);
  for (const auto& n : names) put(p, cat({be(n.size() + 8, 4), ascii("mdta"), ascii(n)}));
  return full_box("keys", 0, 0, p);
}
// An item list of UTF-8 texts, item i naming key i + 1.
inline Bytes ilst_texts(const std::vector<std::string>& values) {
  Bytes p;
  for (std::size_t i = 0; i < values.size(); ++i) {
    Bytes data = box("data", cat({be(1, 4), be(0, 4), ascii(values[i])}));
    put(p, cat({be(data.size() + 8, 4), be(i + 1, 4), data}));
  }
  return box("ilst", p);
}
// DJI's `©res` atom.
inline Bytes qt_resolution(char tv_system, std::uint8_t type_code, std::uint8_t speed_ratio) {
  return box("\xA9res", cat({be(3840, 4), be(2160, 4), be(0, 4),
                             Bytes{static_cast<std::uint8_t>(tv_system), 0, type_code, speed_ratio}}));
}
// One entry of Nikon's NCTG list: tag, TIFF type, count, values.
inline Bytes nctg_entry(std::uint32_t tag, std::uint16_t type, std::uint16_t count, const Bytes& values) {
  return cat({be(tag, 4), be(type, 2), be(count, 2), values});
}

// ---- sample descriptions (the bytes after each entry's 8-byte header)

inline Bytes visual_entry_body(std::uint16_t width, std::uint16_t height, const Bytes& children = {}) {
  Bytes b = cat({Bytes(6, 0), be(1, 2), Bytes(16, 0), be(width, 2), be(height, 2), be(0x00480000, 4),
                 be(0x00480000, 4), be(0, 4), be(1, 2), Bytes(32, 0), be(24, 2), be(0xFFFF, 2)});
  put(b, children);
  return b;
}
inline Bytes sound_entry_body(std::uint16_t channels, std::uint16_t bits, std::uint32_t rate,
                              const Bytes& children = {}) {
  Bytes b = cat({Bytes(6, 0), be(1, 2), be(0, 2), be(0, 2), be(0, 4), be(channels, 2), be(bits, 2), be(0, 2),
                 be(0, 2), be(static_cast<std::uint64_t>(rate) << 16, 4)});
  put(b, children);
  return b;
}
inline Bytes tmcd_entry_body(std::uint32_t flags, std::uint32_t timescale, std::uint32_t frame_duration,
                             std::uint8_t frames) {
  return cat({Bytes(6, 0), be(1, 2), be(0, 4), be(flags, 4), be(timescale, 4), be(frame_duration, 4),
              Bytes{frames, 0}});
}
inline Bytes meta_entry_body() { return cat({Bytes(6, 0), be(1, 2)}); }

// One Sony RTMD sample: 28-byte header with the timecode, then the acquisition sets.
inline Bytes rtmd_sample(std::uint8_t h, std::uint8_t m, std::uint8_t s, std::uint16_t frames, std::uint16_t rate,
                         const Bytes& sets, std::uint32_t marker = 0x001C0100) {
  return cat({be(marker, 4), Bytes(9, 0), Bytes{h, m, s}, be(frames, 2), be(rate, 2), Bytes(8, 0), sets});
}

// ---- whole movies

struct TrackSpec {
  std::string handler = "vide";
  std::string entry = "avc1";
  Bytes entry_body = visual_entry_body(1920, 1080);
  std::vector<Bytes> samples;
  std::uint32_t id = 1;
  std::uint32_t timescale = 25;
  std::uint32_t sample_delta = 1;
  std::uint32_t samples_per_chunk = 1;
  std::array<std::int32_t, 4> matrix = {0x10000, 0, 0, 0x10000};  // a, b, c, d
  bool co64 = false;
};

struct MovieSpec {
  std::string major = "isom";
  std::vector<std::string> compatible = {"isom"};
  std::vector<TrackSpec> tracks;
  Bytes udta;        // children of moov/udta (none: no udta)
  Bytes moov_extra;  // further children of moov
  Bytes root_extra;  // further top-level boxes after the movie
  bool moov_first = true;
  std::uint32_t movie_timescale = 1000;
};

namespace detail_box {
inline Bytes trak(const TrackSpec& t, const std::vector<std::uint64_t>& chunk_offsets) {
  std::uint64_t duration = static_cast<std::uint64_t>(t.samples.size()) * t.sample_delta;
  Bytes matrix = cat({be(static_cast<std::uint32_t>(t.matrix[0]), 4), be(static_cast<std::uint32_t>(t.matrix[1]), 4),
                      be(0, 4), be(static_cast<std::uint32_t>(t.matrix[2]), 4),
                      be(static_cast<std::uint32_t>(t.matrix[3]), 4), be(0, 4), be(0, 4), be(0, 4),
                      be(0x40000000, 4)});
  Bytes tkhd = full_box("tkhd", 0, 3,
                        cat({be(0, 4), be(0, 4), be(t.id, 4), be(0, 4), be(duration, 4), Bytes(8, 0), be(0, 2),
                             be(0, 2), be(0, 2), be(0, 2), matrix, be(0, 4), be(0, 4)}));
  Bytes mdhd = full_box("mdhd", 0, 0,
                        cat({be(0, 4), be(0, 4), be(t.timescale, 4), be(duration, 4), be(0x55C4, 2), be(0, 2)}));
  Bytes stsd = full_box("stsd", 0, 0, cat({be(1, 4), be(t.entry_body.size() + 8, 4), fourcc_bytes(t.entry),
                                           t.entry_body}));
  Bytes stts = full_box("stts", 0, 0, cat({be(1, 4), be(t.samples.size(), 4), be(t.sample_delta, 4)}));
  Bytes sizes;
  for (const auto& s : t.samples) put(sizes, be(s.size(), 4));
  Bytes stsz = full_box("stsz", 0, 0, cat({be(0, 4), be(t.samples.size(), 4), sizes}));
  Bytes stsc = full_box("stsc", 0, 0, cat({be(1, 4), be(1, 4), be(t.samples_per_chunk, 4), be(1, 4)}));
  Bytes offs;
  for (auto o : chunk_offsets) put(offs, be(o, t.co64 ? 8 : 4));
  Bytes stco = full_box(t.co64 ? "co64" : "stco", 0, 0, cat({be(chunk_offsets.size(), 4), offs}));
  Bytes stbl = box("stbl", cat({stsd, stts, stsc, stsz, stco}));
  Bytes minf = box("minf", stbl);
  Bytes mdia = box("mdia", cat({mdhd, hdlr(t.handler), minf}));
  return box("trak", cat({tkhd, mdia}));
}
}  // namespace detail_box

// ftyp, then moov and mdat in the order asked; chunk offsets point into mdat.
inline Bytes build_movie(const MovieSpec& spec) {
  Bytes mdat_payload;
  std::vector<std::vector<std::uint64_t>> rel(spec.tracks.size());  // chunk offsets inside mdat's payload
  for (std::size_t i = 0; i < spec.tracks.size(); ++i) {
    const auto& t = spec.tracks[i];
    for (std::size_t s = 0; s < t.samples.size(); ++s) {
      if (s % t.samples_per_chunk == 0) rel[i].push_back(mdat_payload.size());
      put(mdat_payload, t.samples[s]);
    }
  }
  Bytes head = ftyp(spec.major, spec.compatible);
  auto moov = [&](std::uint64_t mdat_data_start) {
    std::uint64_t max_dur = 0;
    Bytes traks;
    for (std::size_t i = 0; i < spec.tracks.size(); ++i) {
      std::vector<std::uint64_t> abs;
      for (auto o : rel[i]) abs.push_back(mdat_data_start + o);
      put(traks, detail_box::trak(spec.tracks[i], abs));
      const auto& t = spec.tracks[i];
      if (t.timescale)
        max_dur = std::max<std::uint64_t>(
            max_dur, static_cast<std::uint64_t>(t.samples.size()) * t.sample_delta * spec.movie_timescale / t.timescale);
    }
    Bytes mvhd = full_box("mvhd", 0, 0,
                          cat({be(0, 4), be(0, 4), be(spec.movie_timescale, 4), be(max_dur, 4), be(0x10000, 4),
                               be(0x100, 2), Bytes(10, 0), be(0x10000, 4), be(0, 4), be(0, 4), be(0, 4),
                               be(0x10000, 4), be(0, 4), be(0, 4), be(0, 4), be(0x40000000, 4), Bytes(24, 0),
                               be(spec.tracks.size() + 1, 4)}));
    Bytes children = cat({mvhd, traks, spec.moov_extra});
    if (!spec.udta.empty()) put(children, box("udta", spec.udta));
    return box("moov", children);
  };
  Bytes out = head;
  if (spec.moov_first) {
    std::uint64_t moov_size = moov(0).size();
    put(out, moov(head.size() + moov_size + 8));
    put(out, box("mdat", mdat_payload));
  } else {
    put(out, box("mdat", mdat_payload));
    put(out, moov(head.size() + 8));
  }
  put(out, spec.root_extra);
  return out;
}

// One record of Canon's timed metadata (CTMD): size and type, little-endian, before the payload.
inline Bytes ctmd_record(std::uint16_t type, const Bytes& payload) {
  return cat({le(payload.size() + 12, 4), le(type, 2), Bytes(6, 0), payload});
}

}  // namespace mm_test
