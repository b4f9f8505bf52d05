/*
 * Walks the box tree of an MP4 or QuickTime file and decodes single boxes. walk reads each header
 * in a range, hands it to the visitor, and descends where the visitor asks, starting the children
 * wherever the visitor left the reader. The functions that decode a box expect the reader at its
 * payload; they load the rest of the box into memory and take it apart with a cursor, so decoding
 * cannot run into the next box. Fragment runs feed DurationTally, which condenses sample durations
 * into a few counts.
 */
#include "common/result.hpp"
#include "media_metadata/mp4/box.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "media_metadata/checked.hpp"

#include "../log.hpp"
#include "../text.hpp"
#include "cursor.hpp"

namespace media_metadata::mp4 {

namespace {
constexpr const char* kBoxTarget = "media_metadata::mp4";
}

// Used for display only, so unprintable bytes become dots. The byte 0xA9, which opens some
// QuickTime names, becomes "@".
std::string fourcc_text(std::uint32_t code) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) {
    auto c = static_cast<unsigned char>(code >> (24 - 8 * i));
    s[static_cast<std::size_t>(i)] = (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : (c == 0xA9 ? '@' : '.');
  }
  return s;
}

namespace box {

namespace {
constexpr std::uint32_t kKnown[] = {
    fourcc("ftyp"), fourcc("moov"), fourcc("mvhd"), fourcc("trak"), fourcc("tkhd"), fourcc("tref"),
    fourcc("edts"), fourcc("mdia"), fourcc("mdhd"), fourcc("hdlr"), fourcc("minf"), fourcc("stbl"),
    fourcc("stsd"), fourcc("stts"), fourcc("stsz"), fourcc("stsc"), fourcc("stco"), fourcc("co64"),
    fourcc("udta"), fourcc("meta"), fourcc("keys"), fourcc("ilst"), fourcc("xml "), fourcc("uuid"),
    fourcc("mdat"), fourcc("free"), fourcc("skip"), fourcc("wide"), fourcc("dinf"), fourcc("wave"),
    fourcc("sinf"), fourcc("schi"), fourcc("iref"), fourcc("iprp"), fourcc("ipco"), fourcc("NCDT"),
    fourcc("NCTG"), fourcc("CNDA"), fourcc("MVTG"), fourcc("fsid"), fourcc("dbgi"), fourcc("btec"),
    fourcc("\xA9res"), fourcc("GPMF"), fourcc("tmcd"), fourcc("gmhd"), fourcc("vmhd"), fourcc("smhd"),
    fourcc("nmhd"), fourcc("avcC"), fourcc("hvcC"), fourcc("esds"), fourcc("colr"), fourcc("pasp"),
};
}  // namespace

bool BoxType::known() const { return std::find(std::begin(kKnown), std::end(kKnown), code) != std::end(kKnown); }

namespace {
// Leaves the check against the parent's end to read_header, so that walk can still see the
// declared size of a box cut off by the end of the file.
Result<BoxHeader> read_header_unbounded(io::Reader& r, std::uint64_t parent_end) {
  BoxHeader h;
  h.offset = r.position();
  std::uint32_t size32 = TAVRIN_TRY(io::be_u32(r));
  std::uint32_t type = TAVRIN_TRY(io::be_u32(r));
  h.type = BoxType(type);
  h.header_len = 8;
  if (size32 == 1) {
    std::uint64_t wide = TAVRIN_TRY(io::be_u64(r));
    h.header_len = 16;
    // The wide size counts its own header: 4 bytes of size, 4 of type and 8 of wide size.
    if (wide < 16) return fail(error::Error(error::Kind::BoxBadWideSize, ""));
    h.size = wide;
  } else if (size32 == 0) {
    // A size of zero means that the box reaches to the end of its parent.
    h.size = parent_end > h.offset ? parent_end - h.offset : 0;
  } else {
    h.size = size32;
  }
  // A uuid box has its 16-byte type after the ordinary header, which makes the header 24 bytes
  // long, or 32 with a wide size.
  if (type == fourcc("uuid")) {
    Uuid u{};
    TAVRIN_TRY_VOID(io::read_exact(r, u.data(), u.size()));
    h.user_type = u;
    h.header_len = static_cast<std::uint8_t>(h.header_len + 16);
  }
  // Guarantees that the payload size is not negative and that stepping to the end of a box moves
  // forward.
  if (h.size < h.header_len) return fail(error::Error(error::Kind::BoxBadSize, ""));
  return h;
}
}  // namespace

Result<BoxHeader> read_header(io::Reader& r, std::uint64_t parent_end) {
  BoxHeader h = TAVRIN_TRY(read_header_unbounded(r, parent_end));
  // Comparing with the space left avoids adding offset and size, which could overflow for a huge
  // declared size.
  if (h.offset > parent_end || h.size > parent_end - h.offset)
    return fail(error::Error::invalid_data(
        fmt::format("box {} at {} ({} bytes) runs past its parent", h.type.text(), h.offset, h.size)));
  return h;
}

namespace {
// Reads from where the reader stands now to the end of the box, so bytes the caller has already
// consumed are left out. A short read is an error, never a short result.
Result<std::vector<std::uint8_t>> payload(io::Reader& r, const BoxHeader& h) {
  std::uint64_t start = r.position();
  std::uint64_t left = h.end() > start ? h.end() - start : 0;
  auto bytes = TAVRIN_TRY(io::read_declared(r, left));
  if (bytes.size() != left) return fail(error::Error::unexpected_eof());
  return bytes;
}

// A 32-bit duration of all ones ("not known") keeps that meaning in 64 bits.
std::uint64_t wide_duration(std::uint32_t d) {
  return d == 0xFFFFFFFFu ? std::numeric_limits<std::uint64_t>::max() : std::uint64_t{d};
}

Result<void> check_count(std::uint64_t count, std::uint64_t entry, std::size_t remaining, const BoxHeader& h) {
  // Dividing keeps count times entry from overflowing: 799 bytes hold 99 entries of 8, so a count
  // of 100 is refused. Callers rely on this before they reserve memory and before they take values
  // without testing each one.
  if (entry != 0 && count > remaining / entry)
    return fail(error::Error::invalid_data(fmt::format("{} entry count {} runs past its box", h.type.text(), count)));
  return {};
}
}  // namespace

Result<std::vector<std::uint8_t>> read_payload(io::Reader& r, const BoxHeader& h) { return payload(r, h); }

Result<std::vector<std::uint8_t>> read_xml_text(io::Reader& r, const BoxHeader& h) {
  auto bytes = TAVRIN_TRY(payload(r, h));
  // A text never opens with a NUL; a full box's version byte does.
  if (bytes.size() >= 4 && bytes[0] == 0) bytes.erase(bytes.begin(), bytes.begin() + 4);
  return bytes;
}

Result<FileTypeBox> read_ftyp(io::Reader& r, const BoxHeader& h) {
  auto b = TAVRIN_TRY(payload(r, h));
  // Two fixed words and then whole 4-byte brands. This check is why the values below can be taken
  // without a test.
  if (b.size() < 8 || (b.size() - 8) % 4 != 0) return fail(error::Error(error::Kind::FtypBadSize, ""));
  detail::Cursor c(b);
  FileTypeBoxBuilder builder;
  builder.major_brand = *c.u32();
  builder.minor_version = *c.u32();
  // Sets an empty list, because build treats a list that was never set as an error, and a file may
  // name no compatible brands.
  builder.compatible_brands.emplace();
  while (c.remaining() >= 4) builder.compatible_brands->push_back(*c.u32());
  return *builder.build();
}

// Reports the first field not set, in this order.
common::Expected<FileTypeBox, UninitializedField> FileTypeBoxBuilder::build() const {
  if (!major_brand) return std::unexpected(UninitializedField{"major_brand"});
  if (!minor_version) return std::unexpected(UninitializedField{"minor_version"});
  if (!compatible_brands) return std::unexpected(UninitializedField{"compatible_brands"});
  return FileTypeBox{*major_brand, *minor_version, *compatible_brands};
}

Result<HandlerBox> read_hdlr(io::Reader& r, const BoxHeader& h) {
  auto b = TAVRIN_TRY(payload(r, h));
  detail::Cursor c(b);
  TAVRIN_TRY_VOID(c.skip(8));  // version, flags, pre-defined (QuickTime's component type)
  std::uint32_t t = TAVRIN_TRY(c.u32());
  return HandlerBox{t};
}

// Names are kept in file order.
Result<KeysBox> read_keys(io::Reader& r, const BoxHeader& h) {
  auto b = TAVRIN_TRY(payload(r, h));
  detail::Cursor c(b);
  TAVRIN_TRY_VOID(c.skip(4));
  std::uint32_t count = TAVRIN_TRY(c.u32());
  TAVRIN_TRY_VOID(check_count(count, 8, c.remaining(), h));
  KeysBox k;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t size = TAVRIN_TRY(c.u32());
    TAVRIN_TRY_VOID(c.skip(4));  // key namespace
    // An entry's size includes its own 8 bytes of size and namespace, so anything smaller would
    // wrap in the subtraction.
    if (size < 8 || size - 8 > c.remaining())
      return fail(error::Error::invalid_data("keys entry runs past its box"));
    auto name = TAVRIN_TRY(c.bytes(size - 8));
    k.names.emplace_back(name.begin(), name.end());
  }
  return k;
}

// Gives text only for data type 1 with valid UTF-8; other values stay available as raw bytes.
std::optional<std::string> IlstItem::text() const {
  if (data_type != 1) return std::nullopt;
  if (detail::utf8_error_at(value)) return std::nullopt;
  return std::string(value.begin(), value.end());
}

// Fewer than 8 bytes left over at the end are ignored, while an item or atom larger than what
// holds it fails the whole box.
Result<IlstBox> read_ilst(io::Reader& r, const BoxHeader& h) {
  auto b = TAVRIN_TRY(payload(r, h));
  detail::Cursor c(b);
  IlstBox out;
  while (c.remaining() >= 8) {
    std::uint32_t size = TAVRIN_TRY(c.u32());
    std::uint32_t key = TAVRIN_TRY(c.u32());
    if (size < 8 || size - 8 > c.remaining()) return fail(error::Error::invalid_data("ilst item runs past its box"));
    auto body = TAVRIN_TRY(c.bytes(size - 8));
    detail::Cursor ic(body);
    IlstItem item;
    item.key_index = key;
    // The first `data` atom holds the value.
    while (ic.remaining() >= 8) {
      std::uint32_t asize = *ic.u32();
      std::uint32_t atype = *ic.u32();
      if (asize < 8 || asize - 8 > ic.remaining()) return fail(error::Error::invalid_data("ilst atom runs past its item"));
      auto abody = *ic.bytes(asize - 8);
      // The atom body opens with a type byte, a 3-byte type code and 4 more bytes before the
      // value, so the value starts at 8.
      if (atype == fourcc("data") && abody.size() >= 8) {
        item.data_type = (static_cast<std::uint32_t>(abody[1]) << 16) | (static_cast<std::uint32_t>(abody[2]) << 8) |
                         abody[3];
        item.value.assign(abody.begin() + 8, abody.end());
        break;
      }
    }
    // An item without a usable data atom is still added, with its key and no value taken.
    out.items.push_back(std::move(item));
  }
  return out;
}

// Version 1 has 64-bit times and duration, version 0 has 32-bit ones; the timescale is 32 bits in
// both. The skips step over the modification time.
Result<MovieHeader> read_mvhd(io::Reader& r, const BoxHeader& h) {
  auto b = TAVRIN_TRY(payload(r, h));
  detail::Cursor c(b);
  std::uint8_t version = TAVRIN_TRY(c.u8());
  TAVRIN_TRY_VOID(c.skip(3));
  MovieHeader m;
  if (version == 1) {
    m.creation_time = TAVRIN_TRY(c.u64());
    TAVRIN_TRY_VOID(c.skip(8));
    m.timescale = TAVRIN_TRY(c.u32());
    m.duration = TAVRIN_TRY(c.u64());
  } else if (version == 0) {
    std::uint32_t ct = TAVRIN_TRY(c.u32());
    m.creation_time = ct;
    TAVRIN_TRY_VOID(c.skip(4));
    m.timescale = TAVRIN_TRY(c.u32());
    m.duration = wide_duration(TAVRIN_TRY(c.u32()));
  } else {
    return fail(error::Error(error::Kind::UnsupportedBoxVersion, fmt::format("mvhd version {} is not supported", version)));
  }
  return m;
}

std::optional<std::uint16_t> TrackHeader::rotation() const {
  // a b u / c d v / x y w, a..d in 16.16 fixed point.
  auto unit = [](std::int32_t v) -> int {
    if (v == 0x10000) return 1;
    if (v == -0x10000) return -1;
    if (v == 0) return 0;
    // Stands for any other number. It matches none of the cases below, so scaled, sheared or
    // freely rotated matrices give no rotation.
    return 2;
  };
  // The matrix is stored in rows of three, so its second row starts at index 3.
  int a = unit(matrix[0]), b = unit(matrix[1]), c = unit(matrix[3]), d = unit(matrix[4]);
  if (a == 1 && b == 0 && c == 0 && d == 1) return 0;
  // Both signs matter: b = 1 with c = -1 is 90 degrees, and the opposite pair is 270.
  if (a == 0 && b == 1 && c == -1 && d == 0) return 90;
  if (a == -1 && b == 0 && c == 0 && d == -1) return 180;
  if (a == 0 && b == -1 && c == 1 && d == 0) return 270;
  return std::nullopt;
}

Result<TrackHeader> read_tkhd(io::Reader& r, const BoxHeader& h) {
  auto b = TAVRIN_TRY(payload(r, h));
  detail::Cursor c(b);
  std::uint8_t version = TAVRIN_TRY(c.u8());
  TAVRIN_TRY_VOID(c.skip(3));
  TrackHeader t;
  if (version == 1) {
    // Creation and modification times, 8 bytes each here and 4 each in version 0.
    TAVRIN_TRY_VOID(c.skip(16));
    t.track_id = TAVRIN_TRY(c.u32());
    // A reserved word and then the duration, which is not kept.
    TAVRIN_TRY_VOID(c.skip(4 + 8));
  } else if (version == 0) {
    TAVRIN_TRY_VOID(c.skip(8));
    t.track_id = TAVRIN_TRY(c.u32());
    TAVRIN_TRY_VOID(c.skip(4 + 4));
  } else {
    return fail(error::Error(error::Kind::UnsupportedBoxVersion, fmt::format("tkhd version {} is not supported", version)));
  }
  TAVRIN_TRY_VOID(c.skip(8 + 2 + 2 + 2 + 2));  // reserved, layer, alternate group, volume, reserved
  for (auto& m : t.matrix) {
    std::uint32_t v = TAVRIN_TRY(c.u32());
    m = static_cast<std::int32_t>(v);
  }
  std::uint32_t w = TAVRIN_TRY(c.u32());
  std::uint32_t hh = TAVRIN_TRY(c.u32());
  // 16.16 fixed point: 0x07800000 / 65536 is 1920.
  t.width = w / 65536.0;
  t.height = hh / 65536.0;
  return t;
}

Result<MediaHeader> read_mdhd(io::Reader& r, const BoxHeader& h) {
  auto b = TAVRIN_TRY(payload(r, h));
  detail::Cursor c(b);
  std::uint8_t version = TAVRIN_TRY(c.u8());
  TAVRIN_TRY_VOID(c.skip(3));
  MediaHeader m;
  if (version == 1) {
    TAVRIN_TRY_VOID(c.skip(16));
    m.timescale = TAVRIN_TRY(c.u32());
    m.duration = TAVRIN_TRY(c.u64());
  } else if (version == 0) {
    TAVRIN_TRY_VOID(c.skip(8));
    m.timescale = TAVRIN_TRY(c.u32());
    // All ones must be widened through wide_duration; a plain conversion would turn "not known"
    // into a real length.
    m.duration = wide_duration(TAVRIN_TRY(c.u32()));
  } else {
    return fail(error::Error(error::Kind::UnsupportedBoxVersion, fmt::format("mdhd version {} is not supported", version)));
  }
  return m;
}

Result<SampleDescriptionBox> read_stsd(io::Reader& r, const BoxHeader& h) {
  // Taken before the payload is read, since reading moves the reader. Adding the cursor's position
  // then gives each entry's offset in the file.
  std::uint64_t base = r.position();
  auto b = TAVRIN_TRY(payload(r, h));
  detail::Cursor c(b);
  TAVRIN_TRY_VOID(c.skip(4));
  std::uint32_t count = TAVRIN_TRY(c.u32());
  // Eight bytes is the least an entry can take, so this only bounds the count; the real size of
  // each entry is checked in the loop.
  TAVRIN_TRY_VOID(check_count(count, 8, c.remaining(), h));
  SampleDescriptionBox s;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint64_t at = base + c.position();
    std::uint32_t size = TAVRIN_TRY(c.u32());
    std::uint32_t code = TAVRIN_TRY(c.u32());
    if (size < 8 || size - 8 > c.remaining())
      return fail(error::Error::invalid_data("stsd entry runs past its box"));
    auto body = TAVRIN_TRY(c.bytes(size - 8));
    s.entries.push_back(SampleEntry{code, at, std::vector<std::uint8_t>(body.begin(), body.end())});
  }
  return s;
}

Result<TimeToSampleBox> read_stts(io::Reader& r, const BoxHeader& h) {
  auto b = TAVRIN_TRY(payload(r, h));
  detail::Cursor c(b);
  TAVRIN_TRY_VOID(c.skip(4));
  std::uint32_t count = TAVRIN_TRY(c.u32());
  // Must come before the reserve, which would otherwise ask for memory on the word of the file. It
  // also lets the loop take its values untested.
  TAVRIN_TRY_VOID(check_count(count, 8, c.remaining(), h));
  TimeToSampleBox t;
  t.entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t n = *c.u32();
    std::uint32_t delta = *c.u32();
    t.entries.emplace_back(n, delta);
  }
  return t;
}

Result<CompositionOffsetBox> read_ctts(io::Reader& r, const BoxHeader& h) {
  auto b = TAVRIN_TRY(payload(r, h));
  detail::Cursor c(b);
  TAVRIN_TRY_VOID(c.skip(4));
  const std::uint32_t count = TAVRIN_TRY(c.u32());
  CompositionOffsetBox t;
  // Unlike the other tables, a count too large for the box is not an error here: with 10 declared
  // and 3 present, 3 are kept.
  const std::size_t held = std::min<std::size_t>(count, c.remaining() / 8);
  t.entries.reserve(held);
  for (std::size_t i = 0; i < held; ++i) {
    const std::uint32_t n = *c.u32();
    const std::uint32_t offset = *c.u32();
    // Read as signed whatever the version says, so negative offsets keep their sign.
    t.entries.emplace_back(n, static_cast<std::int32_t>(offset));
  }
  return t;
}

std::uint64_t SampleSizeBox::total_bytes() const {
  // Two 32-bit factors always fit in 64 bits, so only the sum below needs to saturate.
  if (sample_size) return static_cast<std::uint64_t>(sample_size) * sample_count;
  std::uint64_t sum = 0;
  for (auto s : sizes) sum = checked::saturating_add(sum, s);
  return sum;
}

Result<SampleSizeBox> read_stsz(io::Reader& r, const BoxHeader& h) {
  auto b = TAVRIN_TRY(payload(r, h));
  detail::Cursor c(b);
  TAVRIN_TRY_VOID(c.skip(4));
  SampleSizeBox s;
  s.sample_size = TAVRIN_TRY(c.u32());
  s.sample_count = TAVRIN_TRY(c.u32());
  // Sizes are listed only when there is no common size. Otherwise sizes stays empty, so a user of
  // this box must look at sample_size first.
  if (s.sample_size == 0) {
    TAVRIN_TRY_VOID(check_count(s.sample_count, 4, c.remaining(), h));
    s.sizes.reserve(s.sample_count);
    for (std::uint32_t i = 0; i < s.sample_count; ++i) s.sizes.push_back(*c.u32());
  }
  return s;
}

Result<SampleToChunkBox> read_stsc(io::Reader& r, const BoxHeader& h) {
  auto b = TAVRIN_TRY(payload(r, h));
  detail::Cursor c(b);
  TAVRIN_TRY_VOID(c.skip(4));
  std::uint32_t count = TAVRIN_TRY(c.u32());
  TAVRIN_TRY_VOID(check_count(count, 12, c.remaining(), h));
  SampleToChunkBox s;
  s.entries.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    SampleToChunkEntry e;
    e.first_chunk = *c.u32();
    e.samples_per_chunk = *c.u32();
    e.sample_description_index = *c.u32();
    s.entries.push_back(e);
  }
  return s;
}

Result<ChunkOffsetBox> read_stco(io::Reader& r, const BoxHeader& h) {
  // One reader serves both offset tables; only the width of the entries differs.
  bool wide = h.type == BoxType("co64");
  auto b = TAVRIN_TRY(payload(r, h));
  detail::Cursor c(b);
  TAVRIN_TRY_VOID(c.skip(4));
  std::uint32_t count = TAVRIN_TRY(c.u32());
  TAVRIN_TRY_VOID(check_count(count, wide ? 8 : 4, c.remaining(), h));
  ChunkOffsetBox s;
  s.offsets.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) s.offsets.push_back(wide ? *c.u64() : *c.u32());
  return s;
}

Result<std::vector<EditEntry>> read_elst(io::Reader& r, const BoxHeader& h) {
  auto b = TAVRIN_TRY(payload(r, h));
  detail::Cursor c(b);
  std::uint8_t version = TAVRIN_TRY(c.u8());
  TAVRIN_TRY_VOID(c.skip(3));
  if (version > 1)
    return fail(error::Error(error::Kind::UnsupportedBoxVersion, fmt::format("elst version {} is not supported", version)));
  std::uint32_t count = TAVRIN_TRY(c.u32());
  // An entry takes 8 + 8 + 4 = 20 bytes in version 1 and 4 + 4 + 4 = 12 in version 0.
  TAVRIN_TRY_VOID(check_count(count, version == 1 ? 20 : 12, c.remaining(), h));
  std::vector<EditEntry> out;
  out.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    EditEntry e;
    if (version == 1) {
      e.segment_duration = *c.u64();
      e.media_time = static_cast<std::int64_t>(*c.u64());
    } else {
      e.segment_duration = wide_duration(*c.u32());
      // The cast through a signed 32-bit type matters: 0xFFFFFFFF must become -1, the mark of an
      // empty edit, and not 4294967295.
      e.media_time = static_cast<std::int32_t>(*c.u32());
    }
    e.media_rate = static_cast<std::int32_t>(*c.u32());
    out.push_back(e);
  }
  return out;
}

Result<std::uint64_t> read_mehd(io::Reader& r, const BoxHeader& h) {
  auto b = TAVRIN_TRY(payload(r, h));
  detail::Cursor c(b);
  std::uint8_t version = TAVRIN_TRY(c.u8());
  TAVRIN_TRY_VOID(c.skip(3));
  if (version == 1) return c.u64();
  if (version != 0)
    return fail(error::Error(error::Kind::UnsupportedBoxVersion, fmt::format("mehd version {} is not supported", version)));
  return wide_duration(TAVRIN_TRY(c.u32()));
}

Result<TrackExtends> read_trex(io::Reader& r, const BoxHeader& h) {
  auto b = TAVRIN_TRY(payload(r, h));
  detail::Cursor c(b);
  TAVRIN_TRY_VOID(c.skip(4));
  TrackExtends t;
  t.track_id = TAVRIN_TRY(c.u32());
  TAVRIN_TRY_VOID(c.skip(4));  // default sample description index
  t.default_sample_duration = TAVRIN_TRY(c.u32());
  t.default_sample_size = TAVRIN_TRY(c.u32());
  return t;
}

Result<TrackFragmentHeader> read_tfhd(io::Reader& r, const BoxHeader& h) {
  auto b = TAVRIN_TRY(payload(r, h));
  detail::Cursor c(b);
  // Version and flags are read as one word. The version sits in the top byte, which the masks
  // below do not touch.
  std::uint32_t flags = TAVRIN_TRY(c.u32());
  TrackFragmentHeader t;
  t.track_id = TAVRIN_TRY(c.u32());
  if (flags & 0x01) t.base_data_offset = TAVRIN_TRY(c.u64());
  t.base_is_moof = flags & 0x020000;
  // Optional fields follow in this order with no markers of their own, so one that is not wanted
  // must still be stepped over or the next would be misread.
  if (flags & 0x02) TAVRIN_TRY_VOID(c.skip(4));  // sample description index
  if (flags & 0x08) {
    t.default_sample_duration = TAVRIN_TRY(c.u32());
  }
  if (flags & 0x10) {
    t.default_sample_size = TAVRIN_TRY(c.u32());
  }
  return t;
}

// Sums up a run without keeping its samples. Durations and sizes come from the run where its flags
// say so, and otherwise from the defaults passed in.
Result<TrackRunTotals> read_trun(io::Reader& r, const BoxHeader& h, std::uint32_t default_duration,
                                 std::uint32_t default_size) {
  auto b = TAVRIN_TRY(payload(r, h));
  detail::Cursor c(b);
  std::uint32_t flags = TAVRIN_TRY(c.u32());
  std::uint32_t count = TAVRIN_TRY(c.u32());
  std::int64_t data_offset = 0;
  if (flags & 0x001) data_offset = static_cast<std::int32_t>(TAVRIN_TRY(c.u32()));
  if (flags & 0x004) TAVRIN_TRY_VOID(c.skip(4));  // first sample flags
  const bool own_duration = flags & 0x100, own_size = flags & 0x200;
  // Per-sample flags and composition offset, which are stepped over for each sample.
  const std::size_t rest = (flags & 0x400 ? 4u : 0u) + (flags & 0x800 ? 4u : 0u);
  const std::size_t per_sample = (own_duration ? 4u : 0u) + (own_size ? 4u : 0u) + rest;
  // When samples have no fields of their own, per_sample is 0 and any count passes, as it takes no
  // room in the box.
  TAVRIN_TRY_VOID(check_count(count, per_sample, c.remaining(), h));
  TrackRunTotals t;
  t.sample_count = count;
  t.data_offset = data_offset;
  if (count > 0 && !own_size) t.first_size = default_size;
  if (!own_duration) {
    // Both factors are 32-bit values, so the product fits.
    t.duration = std::uint64_t{count} * default_duration;
    t.durations.add(default_duration, count);
  }
  if (!own_size) t.bytes = std::uint64_t{count} * default_size;
  // The defaults have already given all totals. Returning here also avoids up to four billion
  // empty rounds for a count that was not bounded above.
  if (per_sample == 0) return t;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (own_duration) {
      std::uint32_t d = *c.u32();
      t.duration = checked::saturating_add(t.duration, d);
      t.durations.add(d, 1);
    }
    if (own_size) {
      std::uint32_t size = *c.u32();
      t.bytes = checked::saturating_add(t.bytes, size);
      if (i == 0) t.first_size = size;
    }
    TAVRIN_TRY_VOID(c.skip(rest));
  }
  return t;
}

// The totals cover every sample, but only the first kKept distinct durations get a count of their
// own. A later new duration shows up in the totals alone.
void DurationTally::add(std::uint32_t duration, std::uint64_t samples) {
  if (samples == 0) return;
  samples_ = checked::saturating_add(samples_, samples);
  sum_ = checked::saturating_add(sum_, checked::saturating_mul(duration, samples));
  last_ = duration;
  for (std::size_t i = 0; i < used_; ++i)
    if (seen_[i].first == duration) {
      seen_[i].second = checked::saturating_add(seen_[i].second, samples);
      return;
    }
  if (used_ < kKept) seen_[used_++] = {duration, samples};
}

void DurationTally::merge(const DurationTally& other) {
  if (other.samples_ == 0) return;
  // The other's samples and time whole, those of durations it did not keep as well.
  const std::uint64_t samples = checked::saturating_add(samples_, other.samples_), sum = checked::saturating_add(sum_, other.sum_);
  for (std::size_t i = 0; i < other.used_; ++i) add(other.seen_[i].first, other.seen_[i].second);
  // The add calls above have changed the totals and the last duration, counting only what the
  // other tally kept. The sums worked out beforehand replace them, so samples of durations it did
  // not keep are still included.
  samples_ = samples;
  sum_ = sum;
  last_ = other.last_;
}

// Both ends are inclusive. Only the durations kept are searched, so the answer may be lower than
// the true number.
std::pair<std::uint64_t, std::uint64_t> DurationTally::within(std::uint32_t low, std::uint32_t high) const {
  std::uint64_t n = 0, sum = 0;
  for (std::size_t i = 0; i < used_; ++i)
    if (seen_[i].first >= low && seen_[i].first <= high) {
      n = checked::saturating_add(n, seen_[i].second);
      sum = checked::saturating_add(sum, checked::saturating_mul(seen_[i].first, seen_[i].second));
    }
  return {n, sum};
}

std::optional<std::uint32_t> DurationTally::most_common() const {
  if (used_ == 0) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < used_; ++i)
    if (seen_[i].second > seen_[best].second) best = i;
  // Needs more than half of all samples, those of durations not kept included: 6 of 10 is enough,
  // 5 of 10 is not.
  if (seen_[best].second <= samples_ / 2) return std::nullopt;
  return seen_[best].first;
}

// Like most_common, but near durations support each other. With rounding 1 and samples 40 of 33,
// 40 of 34 and 20 of 50, neither 33 nor 34 has a majority alone; together they have 80 of 100, and
// 33 is returned as the first of two equals.
std::optional<std::uint32_t> DurationTally::most_common_within(std::uint32_t rounding) const {
  std::optional<std::uint32_t> best;
  std::uint64_t best_near = 0, best_own = 0;
  for (std::size_t i = 0; i < used_; ++i) {
    const auto [d, own] = seen_[i];
    if (d == 0) continue;
    // The quarter cap keeps a large rounding from joining unrelated short durations, and keeps d -
    // jitter from going below zero.
    const std::uint32_t jitter = std::min(rounding, d / 4);
    // Near the 32-bit limit the upper end stays at d, since adding would wrap.
    const std::uint32_t high = d > std::numeric_limits<std::uint32_t>::max() - jitter ? d : d + jitter;
    const std::uint64_t near = within(d - jitter, high).first;
    // On equal support the duration with more samples of its own wins.
    if (near > best_near || (near == best_near && own > best_own)) {
      best = d;
      best_near = near;
      best_own = own;
    }
  }
  if (!best || best_near <= samples_ / 2) return std::nullopt;
  return best;
}

Result<SegmentIndex> read_sidx(io::Reader& r, const BoxHeader& h) {
  auto b = TAVRIN_TRY(payload(r, h));
  detail::Cursor c(b);
  std::uint8_t version = TAVRIN_TRY(c.u8());
  TAVRIN_TRY_VOID(c.skip(3));
  SegmentIndex s;
  s.reference_id = TAVRIN_TRY(c.u32());
  s.timescale = TAVRIN_TRY(c.u32());
  // Two fields of 4 bytes each in version 0, and of 8 bytes each otherwise.
  TAVRIN_TRY_VOID(c.skip(version == 0 ? 8 : 16));  // earliest presentation time, first offset
  TAVRIN_TRY_VOID(c.skip(2));
  std::uint16_t count = TAVRIN_TRY(c.u16());
  TAVRIN_TRY_VOID(check_count(count, 12, c.remaining(), h));
  for (std::uint16_t i = 0; i < count; ++i) {
    std::uint32_t type_and_size = *c.u32();
    std::uint32_t duration = *c.u32();
    TAVRIN_TRY_VOID(c.skip(4));
    // The top bit marks a reference to another index instead of media, and its duration is not
    // added.
    if (!(type_and_size & 0x80000000u)) s.duration = checked::saturating_add(s.duration, duration);
  }
  return s;
}

// The entry's body starts after its size and type, so the offsets here do not count those 8 bytes.
Result<TimecodeEntry> read_tmcd_entry(const SampleEntry& e) {
  detail::Cursor c(e.body);
  TAVRIN_TRY_VOID(c.skip(8 + 4));  // reserved, data reference index, reserved
  TimecodeEntry t;
  t.flags = TAVRIN_TRY(c.u32());
  t.timescale = TAVRIN_TRY(c.u32());
  t.frame_duration = TAVRIN_TRY(c.u32());
  t.number_of_frames = TAVRIN_TRY(c.u8());
  return t;
}

}  // namespace box

namespace box::dbgi {

// The code is kept for every kind, so an unrecognised one such as 1 can still be written out as a
// number.
DJIVideoType DJIVideoType::from_code(std::uint8_t code) {
  switch (code) {
    case 0: return {DJIVideoTypeKind::Normal, code};
    case 2: return {DJIVideoTypeKind::SlowMotion, code};
    case 3: return {DJIVideoTypeKind::Timelapse, code};
    case 4: return {DJIVideoTypeKind::HDR, code};
    case 5: return {DJIVideoTypeKind::Hyperlapse, code};
    case 6: return {DJIVideoTypeKind::LoopRecord, code};
    default: return {DJIVideoTypeKind::Unknown, code};
  }
}

Result<QTResolutionAtom> read_qt_resolution(io::Reader& r, const BoxHeader& h) {
  auto b = TAVRIN_TRY(payload(r, h));
  detail::Cursor c(b);
  QTResolutionAtom q;
  q.a = TAVRIN_TRY(c.u32());
  q.b = TAVRIN_TRY(c.u32());
  q.c = TAVRIN_TRY(c.u32());
  auto tv = TAVRIN_TRY(c.bytes(2));
  // The first letter alone decides; any other letter leaves the field as it was.
  if (tv[0] == 'N') q.tv_system = "NTSC";
  else if (tv[0] == 'P') q.tv_system = "PAL";
  std::uint8_t code = TAVRIN_TRY(c.u8());
  q.video_type = DJIVideoType::from_code(code);
  q.speed_ratio = TAVRIN_TRY(c.u8());
  return q;
}

}  // namespace box::dbgi

namespace path {
bool BoxPath::ends_with(std::initializer_list<box::BoxType> suffix) const {
  // Without this check the start of the comparison would lie before the first element. An empty
  // suffix matches every path.
  if (suffix.size() > types_.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), types_.end() - static_cast<std::ptrdiff_t>(suffix.size()));
}
}  // namespace path

namespace {

// Walks [start, end); answers true when the visitor asked to stop. `cut`: the range ends where the file
// ends, short of where its box said it would; a box there that runs past the end of the file is offered
// to the visitor (BoxVisitor::cut_short), and the visitor is told where the walk ends without one.
Result<bool> walk(io::Reader& r, visitor::BoxVisitor& v, std::uint64_t start, std::uint64_t end,
                  const path::BoxPath& path, int depth, bool cut = false) {
  std::uint64_t pos = start;
  bool told = false;  // the end of the file was met in a box inside, and told there
  while (pos < end) {
    // Fewer than 8 bytes cannot hold a header and are passed over as padding.
    if (end - pos < 8) break;
    // The visitor may leave the reader anywhere, so every round sets its own position.
    TAVRIN_TRY_VOID(r.seek(pos));
    auto header = box::read_header(r, end);
    bool clamped = false;
    if (!header && (cut || depth == 0)) {
      // Only the end of the file is taken here (the last box of the file, or of the box it cuts); a box that
      // is malformed otherwise ends the walk or fails as ever.
      TAVRIN_TRY_VOID(r.seek(pos));
      auto raw = box::read_header_unbounded(r, end);
      std::uint64_t file_end = TAVRIN_TRY(r.size());
      // Accepts only a box whose header lies fully inside the file and whose declared size runs
      // past the file's end. A box that merely overruns its parent in mid-file does not qualify.
      if (raw && end == file_end && raw->size > end - raw->offset && end - raw->offset >= raw->header_len) {
        // A refusal by the visitor ends this walk but does not count as a request to stop.
        if (!v.cut_short(path, raw->type)) return false;
        MM_DEBUG(kBoxTarget, "box {} at {} runs {} bytes past the end of the file", raw->type.text(), raw->offset,
                 raw->size - (end - raw->offset));
        // With the size cut to what is there, the box can be visited like any other. Its children
        // are walked with `cut` set, so a cut box further down is handled the same way.
        raw->size = end - raw->offset;
        header = *raw;
        clamped = told = true;
      } else if (cut && raw && raw->size > end - raw->offset) {
        break;
      }
    }
    if (!header) {
      // At the root a bad header ends the parse without an error, so what was visited before it
      // still counts. Deeper down it fails the whole parse.
      if (depth == 0) {
        MM_DEBUG(kBoxTarget, "Stopping parse at root level due to error: {}", header.error().display());
        return true;
      }
      return fail(header.error());
    }
    const box::BoxHeader& h = *header;
    visitor::Action action = TAVRIN_TRY(v.visit_box(r, h, path));
    if (action == visitor::Action::Stop) return true;
    if (action == visitor::Action::Descend) {
      // Each level is a recursive call, so the limit keeps nested input from using up the stack.
      if (depth + 1 >= kMaxBoxDepth)
        return fail(error::Error::invalid_data(fmt::format("boxes nested deeper than {}", kMaxBoxDepth)));
      // The children start where the visitor left the reader, which lets it consume leading fields
      // first. The check below keeps that position within the box's payload.
      std::uint64_t child = r.position();
      if (child < h.payload_offset() || child > h.end())
        return fail(error::Error::invalid_data(fmt::format("box {} read past its end", h.type.text())));
      bool stopped = TAVRIN_TRY(walk(r, v, child, h.end(), path.append(h.type), depth + 1, clamped));
      if (stopped) return true;
    }
    // Counts from the header, not from the reader, so a visitor need not read a box to its end.
    pos = h.end();
  }
  // The file ended here, before the box's end: what followed is not known.
  if (cut && !told) (void)v.cut_short(path, std::nullopt);  // told only: nothing is left to walk
  return false;
}

}  // namespace

// Starts at offset 0 whatever the reader's position. A stop asked for by the visitor is a success
// like reaching the end.
Result<void> parse_with_visitor(io::Reader& r, visitor::BoxVisitor& v) {
  std::uint64_t size = TAVRIN_TRY(r.size());
  bool stopped = TAVRIN_TRY(walk(r, v, 0, size, path::BoxPath{}, 0));
  (void)stopped;
  return {};
}

// Some meta boxes open with a zero version word and others directly with a child box, whose first
// word is its size and so not zero. The zero word is consumed; any other is put back for the walk.
// Call it with the reader at the start of the payload.
Result<void> skip_meta_version(io::Reader& r, const box::BoxHeader& h) {
  if (h.payload_size() < 4) return {};
  std::uint32_t word = TAVRIN_TRY(io::be_u32(r));
  if (word != 0) {
    TAVRIN_TRY_VOID(io::seek_relative(r, -4));
  }
  return {};
}

}  // namespace media_metadata::mp4
