// ISO-BMFF / QuickTime boxes: types, headers, paths, the walk and the readers of box payloads.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include "common/result.hpp"

#include "media_metadata/error.hpp"
#include "media_metadata/io.hpp"

namespace media_metadata::mp4 {

// A four-character code, first character in the most significant byte.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(s[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(s[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[3]));
}
// The code's four bytes as text (bytes as they are; non-printable ones as '.').
std::string fourcc_text(std::uint32_t code);

namespace box {

// The type of one box. Every code compares by its value; `known` tells whether the reader has a name for it.
struct BoxType {
  std::uint32_t code = 0;
  constexpr BoxType() = default;
  constexpr explicit BoxType(std::uint32_t c) : code(c) {}
  constexpr BoxType(const char (&s)[5]) : code(fourcc(s)) {}  // NOLINT: box names read as literals
  bool known() const;
  std::string text() const { return fourcc_text(code); }
  constexpr bool operator==(const BoxType&) const = default;
};

using Uuid = std::array<std::uint8_t, 16>;

struct BoxHeader {
  BoxType type;
  std::uint64_t offset = 0;  // file offset of the box
  std::uint64_t size = 0;    // whole box, header included (a size of 0 is resolved to the end of the parent)
  std::uint8_t header_len = 8;
  std::optional<Uuid> user_type;

  std::uint64_t payload_offset() const { return offset + header_len; }
  std::uint64_t payload_size() const { return size - header_len; }
  std::uint64_t end() const { return offset + size; }
};

// Reads the header of the box at the reader's position; the box must end by `parent_end`.
Result<BoxHeader> read_header(io::Reader& r, std::uint64_t parent_end);

// Canon's metadata box.
inline constexpr Uuid kCanonUuid = {0x85, 0xC0, 0xB6, 0x87, 0x82, 0x0F, 0x11, 0xE0,
                                    0x81, 0x11, 0xF4, 0xCE, 0x46, 0x2B, 0x6A, 0x48};

// ---- payload readers; each starts at the payload and reads at most the payload.

struct FileTypeBox {
  std::uint32_t major_brand = 0;
  std::uint32_t minor_version = 0;
  std::vector<std::uint32_t> compatible_brands;
};
Result<FileTypeBox> read_ftyp(io::Reader& r, const BoxHeader& h);

// A member of a builder that was never given a value.
struct UninitializedField {
  std::string field;
  bool operator==(const UninitializedField&) const = default;
};
// Assembles a FileTypeBox; every member must be set, an empty brand list included.
struct FileTypeBoxBuilder {
  std::optional<std::uint32_t> major_brand, minor_version;
  std::optional<std::vector<std::uint32_t>> compatible_brands;
  common::Expected<FileTypeBox, UninitializedField> build() const;
};

struct HandlerBox {
  std::uint32_t handler_type = 0;
};
Result<HandlerBox> read_hdlr(io::Reader& r, const BoxHeader& h);

struct KeysBox {
  std::vector<std::vector<std::uint8_t>> names;
};
Result<KeysBox> read_keys(io::Reader& r, const BoxHeader& h);

struct IlstItem {
  std::uint32_t key_index = 0;  // 1-based index into the keys box (or the item's own code)
  std::uint32_t data_type = 0;  // well-known type of the data atom (1 = UTF-8)
  std::vector<std::uint8_t> value;
  std::optional<std::string> text() const;  // the value when it is UTF-8 text
};
struct IlstBox {
  std::vector<IlstItem> items;
};
Result<IlstBox> read_ilst(io::Reader& r, const BoxHeader& h);

// The whole payload; used for `xml `, `MVTG`, `fsid` and other opaque boxes.
Result<std::vector<std::uint8_t>> read_payload(io::Reader& r, const BoxHeader& h);
// The text of an `xml ` box, written plain or as a full box (version and flags before the text).
Result<std::vector<std::uint8_t>> read_xml_text(io::Reader& r, const BoxHeader& h);

struct MovieHeader {
  std::uint64_t creation_time = 0;  // seconds since 1904-01-01
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;
};
Result<MovieHeader> read_mvhd(io::Reader& r, const BoxHeader& h);

struct TrackHeader {
  std::uint32_t track_id = 0;
  std::array<std::int32_t, 9> matrix{};
  double width = 0, height = 0;
  // Clockwise display rotation from the matrix: 0, 90, 180 or 270; none for a mirror or another transform.
  std::optional<std::uint16_t> rotation() const;
};
Result<TrackHeader> read_tkhd(io::Reader& r, const BoxHeader& h);

struct MediaHeader {
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;
};
Result<MediaHeader> read_mdhd(io::Reader& r, const BoxHeader& h);

// One sample description: its code and its bytes after the 8-byte box header (reserved and data reference
// index included).
struct SampleEntry {
  std::uint32_t code = 0;
  std::uint64_t offset = 0;  // file offset of the entry's box
  std::vector<std::uint8_t> body;
};
struct SampleDescriptionBox {
  std::vector<SampleEntry> entries;
};
Result<SampleDescriptionBox> read_stsd(io::Reader& r, const BoxHeader& h);

struct TimeToSampleBox {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> entries;  // (count, delta)
};
Result<TimeToSampleBox> read_stts(io::Reader& r, const BoxHeader& h);
// `ctts`: the composition offset of each run of samples in decode order, a sample's composition time being
// its decode time plus its offset. Offsets are read signed in either version, as FFmpeg reads them (a
// version 0 table with offsets below 0 is common); a table whose count runs past its box keeps the runs it
// holds.
struct CompositionOffsetBox {
  std::vector<std::pair<std::uint32_t, std::int32_t>> entries;  // (count, offset): the runs as the file lists them
};
Result<CompositionOffsetBox> read_ctts(io::Reader& r, const BoxHeader& h);

struct SampleSizeBox {
  std::uint32_t sample_size = 0;  // the size of every sample when not 0
  std::uint32_t sample_count = 0;
  std::vector<std::uint32_t> sizes;  // when sample_size is 0
  std::uint64_t total_bytes() const;
  std::uint32_t size_of(std::uint32_t i) const { return sample_size ? sample_size : sizes[i]; }
};
Result<SampleSizeBox> read_stsz(io::Reader& r, const BoxHeader& h);

struct SampleToChunkEntry {
  std::uint32_t first_chunk = 0;
  std::uint32_t samples_per_chunk = 0;
  std::uint32_t sample_description_index = 0;
};
struct SampleToChunkBox {
  std::vector<SampleToChunkEntry> entries;
};
Result<SampleToChunkBox> read_stsc(io::Reader& r, const BoxHeader& h);

struct ChunkOffsetBox {
  std::vector<std::uint64_t> offsets;
};
// `stco` (32-bit offsets) and `co64` (64-bit offsets).
Result<ChunkOffsetBox> read_stco(io::Reader& r, const BoxHeader& h);

// `elst`: the edits of a track, each a span of the movie's time scale showing the media from `media_time`
// (-1: an empty edit, nothing shown) at `media_rate` (16.16 fixed point: 0x10000 at its own pace, 0x8000
// slowed to half, 0 holding the picture at `media_time`).
struct EditEntry {
  std::uint64_t segment_duration = 0;
  std::int64_t media_time = 0;
  std::int32_t media_rate = 0x10000;
};
Result<std::vector<EditEntry>> read_elst(io::Reader& r, const BoxHeader& h);

// ---- movie fragments: only the counts, durations and sizes of the samples, never the samples.

// `mehd`: the duration of the whole fragmented movie in the movie's time scale.
Result<std::uint64_t> read_mehd(io::Reader& r, const BoxHeader& h);

// `trex`: a track's sample defaults for every fragment.
struct TrackExtends {
  std::uint32_t track_id = 0;
  std::uint32_t default_sample_duration = 0;
  std::uint32_t default_sample_size = 0;
};
Result<TrackExtends> read_trex(io::Reader& r, const BoxHeader& h);

// `tfhd`: the track of a fragment and the defaults it sets for its runs.
struct TrackFragmentHeader {
  std::uint32_t track_id = 0;
  std::optional<std::uint32_t> default_sample_duration, default_sample_size;
  std::optional<std::uint64_t> base_data_offset;
  bool base_is_moof = false;  // default-base-is-moof
};
Result<TrackFragmentHeader> read_tfhd(io::Reader& r, const BoxHeader& h);

// The durations of a track's samples, the first few distinct ones counted (a track's samples share one or
// two durations; a muxer stretches the last sample to the sound's end).
class DurationTally {
 public:
  void add(std::uint32_t duration, std::uint64_t samples);
  void merge(const DurationTally& other);
  // The duration more than half of the samples have; none without such a majority.
  std::optional<std::uint32_t> most_common() const;
  // The duration that more than half of the samples have give or take `rounding` (at most a quarter of it:
  // durations that alternate, 1501 and 1502, are one), of those kept the one whose neighbourhood holds the
  // most samples, then the most of its own; none without such a majority.
  std::optional<std::uint32_t> most_common_within(std::uint32_t rounding) const;
  // Samples counted, the sum of their durations (saturating) and the duration of the last one added.
  std::uint64_t samples() const { return samples_; }
  std::uint64_t sum() const { return sum_; }
  std::uint32_t last() const { return last_; }
  // Samples of a duration from `low` to `high` among those kept, and the sum of their durations.
  std::pair<std::uint64_t, std::uint64_t> within(std::uint32_t low, std::uint32_t high) const;

 private:
  static constexpr std::size_t kKept = 8;
  std::array<std::pair<std::uint32_t, std::uint64_t>, kKept> seen_{};
  std::size_t used_ = 0;
  std::uint64_t samples_ = 0, sum_ = 0;
  std::uint32_t last_ = 0;
};

// `trun` summed up: samples, their durations and their bytes, a sample without its own duration or size
// taking the default given.
struct TrackRunTotals {
  std::uint64_t sample_count = 0;
  std::uint64_t duration = 0;
  std::uint64_t bytes = 0;
  DurationTally durations;
  // Where the run's first sample is, from the data's base, and its size (none for a run of no samples).
  std::int64_t data_offset = 0;
  std::optional<std::uint32_t> first_size;
};
Result<TrackRunTotals> read_trun(io::Reader& r, const BoxHeader& h, std::uint32_t default_duration,
                                 std::uint32_t default_size);

// `sidx`: the stream it indexes and the sum of its media references' durations in its own time scale
// (references to further index boxes are left to those boxes).
struct SegmentIndex {
  std::uint32_t reference_id = 0;
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;
};
Result<SegmentIndex> read_sidx(io::Reader& r, const BoxHeader& h);

// The timecode sample description (`tmcd` entry of a timecode track).
struct TimecodeEntry {
  std::uint32_t flags = 0;  // 1 drop frame, 2 wraps at 24 hours, 4 negative times allowed, 8 counter
  std::uint32_t timescale = 0;
  std::uint32_t frame_duration = 0;
  std::uint8_t number_of_frames = 0;
};
Result<TimecodeEntry> read_tmcd_entry(const SampleEntry& e);

}  // namespace box

namespace box::dbgi {

enum class DJIVideoTypeKind { Normal, SlowMotion, Timelapse, HDR, Hyperlapse, LoopRecord, Unknown };
struct DJIVideoType {
  DJIVideoTypeKind kind = DJIVideoTypeKind::Normal;
  std::uint8_t code = 0;  // kept for Unknown
  static DJIVideoType from_code(std::uint8_t code);
  bool operator==(const DJIVideoType&) const = default;
};

// DJI's `©res` atom.
struct QTResolutionAtom {
  std::uint32_t a = 0, b = 0, c = 0;
  std::optional<std::string> tv_system;  // "NTSC" or "PAL"
  DJIVideoType video_type;
  std::uint8_t speed_ratio = 0;
};
Result<QTResolutionAtom> read_qt_resolution(io::Reader& r, const BoxHeader& h);

}  // namespace box::dbgi

namespace path {

// The types of the boxes enclosing a box, outermost first.
class BoxPath {
 public:
  BoxPath() = default;
  BoxPath append(box::BoxType t) const {
    BoxPath p = *this;
    p.types_.push_back(t);
    return p;
  }
  bool ends_with(std::initializer_list<box::BoxType> suffix) const;
  bool empty() const { return types_.empty(); }
  std::size_t size() const { return types_.size(); }
  const std::vector<box::BoxType>& types() const { return types_; }
  std::optional<box::BoxType> parent() const {
    if (types_.empty()) return std::nullopt;
    return types_.back();
  }

 private:
  std::vector<box::BoxType> types_;
};

}  // namespace path

namespace visitor {

enum class Action { Descend, Skip, Stop };

class BoxVisitor {
 public:
  virtual ~BoxVisitor() = default;
  // Called with the reader at the box's payload. On Descend the children are read from the reader's position
  // when this returns (so a visitor may step over a full box's version and flags first).
  virtual Result<Action> visit_box(io::Reader& r, const box::BoxHeader& h, const path::BoxPath& p) = 0;
  // The box of type `box` in `p` runs past the end of the file (none: the end of the file falls between the
  // boxes of `p` or splits a header). Answering true walks the part that is there as a box of that size
  // (visited, then descended when asked); false, the default, ends the walk of its parent there.
  virtual bool cut_short(const path::BoxPath& p, std::optional<box::BoxType> box) {
    (void)p;
    (void)box;
    return false;
  }
};

}  // namespace visitor

// Deepest nesting the walk follows.
inline constexpr int kMaxBoxDepth = 64;

// Walks the boxes of the file from its start. A box that cannot be read at the top level ends the walk
// without an error (logged at debug level); errors inside boxes are returned. A movie box cut short by the
// end of the file is walked as far as the visitor asks (see BoxVisitor::cut_short).
Result<void> parse_with_visitor(io::Reader& r, visitor::BoxVisitor& v);
// Walks the boxes in [start, end) as children of `path` (for boxes inside an in-memory payload).

// Reads a full box's version and flags; the `meta` rule: a QuickTime `meta` has none, so a non-zero word
// is the start of the first child and the reader steps back.
Result<void> skip_meta_version(io::Reader& r, const box::BoxHeader& h);

// Runs `f` and restores the reader's position afterwards, whatever `f` answers.
template <class F>
auto with_position_guard(io::Reader& r, F&& f) -> decltype(f()) {
  std::uint64_t pos = r.position();
  auto out = f();
  auto back = r.seek(pos);
  if (!back && out) return std::unexpected(back.error());
  return out;
}

}  // namespace media_metadata::mp4
