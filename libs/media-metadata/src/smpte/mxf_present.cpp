// What an MXF file cut short holds (a recording or a copy that stopped, its random index pack and footer lost):
// the whole pictures and sound present, which lower the frame count and duration the header states, and the
// level of H.264 essence from its first picture.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <variant>

#include "../log.hpp"
#include "media_metadata/checked.hpp"
#include "mxf_parts.hpp"

namespace media_metadata::smpte::mxf {

namespace {
constexpr const char* kMxfPresentTarget = "media_metadata::smpte::mxf";
using metadata_visitor::MetadataVisitor;

// More KLV items than this between the essence start and the end of a file cut short are not walked.
constexpr std::size_t kMaxPresentItems = 1u << 22;

struct PresentPictures {
  std::uint32_t frames = 0;
  std::uint64_t bytes = 0;  // of the picture elements counted
};

// Where the essence of a file without its random index pack starts, from its first partition that carries
// essence, and where it ends: at the footer, or at the end of the file. The reader is left at the start.
std::optional<std::uint64_t> seek_present_essence(io::Reader& r, const MxfInfo& info) {
  auto size = r.size();
  if (!size) return std::nullopt;
  std::uint64_t end = *size;
  std::optional<std::uint64_t> start;
  for (const auto& p : info.partitions) {
    if (p.kind == PartitionKind::Footer) end = std::min(end, p.offset);
    else if (p.body_sid != 0 && !start) start = essence_start(p);
  }
  if (!start || *start >= end || !r.seek(*start)) return std::nullopt;
  return end;
}

// The picture elements of frame-wrapped essence that are whole in a file without its random index pack,
// with their bytes: the essence is walked item by item from the first partition that carries essence to
// the footer, or to the end of the file where the recording was cut. Only the elements of the first picture
// track met are counted; partition packs, metadata and index segments between are stepped over.
std::optional<PresentPictures> count_present_pictures(io::Reader& r, const MxfInfo& info) {
  auto essence_end = seek_present_essence(r, info);
  if (!essence_end) return std::nullopt;
  const std::uint64_t end = *essence_end;
  PresentPictures out;
  std::optional<std::array<std::uint8_t, 16>> picture_key;
  for (std::size_t i = 0; i < kMaxPresentItems; ++i) {
    if (r.position() >= end) return out;
    auto key = klv::Ul::read(r);
    if (!key) return out;
    auto len = klv::BerLen::read(r);
    if (!len) return out;
    std::uint64_t value = r.position();
    // An item cut by the end of the file ends the walk.
    if (add_overflows(value, len->length()) || value + len->length() > end) return out;
    if (is_picture_element_key(key->bytes()) && (!picture_key || *picture_key == key->bytes())) {
      picture_key = key->bytes();
      if (out.frames == std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
      ++out.frames;
      out.bytes += len->length();
    }
    if (!r.seek(value + len->length())) return out;
  }
  MM_DEBUG(kMxfPresentTarget, "essence of a file cut short not counted: more than {} items", kMaxPresentItems);
  return std::nullopt;
}

// Whether the partitions name the operational pattern OP-Atom, one element per file, which writers clip-wrap
// (ffmpeg and Avid under the frame-wrapping label of VC-3 too).
bool is_op_atom(const MxfInfo& info) {
  static constexpr std::uint8_t label[] = {0x06, 0x0E, 0x2B, 0x34, 0x04}, atom[] = {0x0D, 0x01, 0x02, 0x01, 0x10};
  for (const auto& p : info.partitions)
    if (const auto* op = std::get_if<AUID>(&p.pack.operational_pattern.storage()))
      if (std::memcmp(op->bytes.data(), label, sizeof label) == 0 &&
          std::memcmp(op->bytes.data() + 8, atom, sizeof atom) == 0)
        return true;
  return false;
}

// A clip-wrapped picture element (OP-Atom: the whole clip in one item) that the end of a file without its
// random index pack cuts short: the whole frames in the bytes present, each of the index's edit unit byte
// count or, for essence of one size per frame, of the element's declared length over the header's frame
// count. None for an element that is whole, or pictures whose size neither tells.
std::optional<PresentPictures> count_present_clip_frames(io::Reader& r, const MxfInfo& info,
                                                         std::optional<std::uint32_t> header_frames) {
  auto essence_end = seek_present_essence(r, info);
  if (!essence_end) return std::nullopt;
  const std::uint64_t end = *essence_end, start = r.position();
  auto element = find_picture_element(r, start, 0, 0);
  if (!element) return std::nullopt;
  const std::uint64_t value = start + element->value_relative, declared = element->length;
  if (value >= end || end - value >= declared) return std::nullopt;
  std::uint64_t unit = 0;
  for (const auto& t : info.index_tables)
    for (const auto& s : t.segments)
      if (unit == 0) unit = s.edit_unit_byte_count.uint32_val().value_or(0);
  if (unit == 0 && header_frames && *header_frames != 0 && declared % *header_frames == 0)
    unit = declared / *header_frames;
  // A frame-wrapped picture cut inside itself is no clip of several.
  if (unit == 0 || declared <= unit) return std::nullopt;
  const std::uint64_t frames = (end - value) / unit;
  if (frames > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return PresentPictures{static_cast<std::uint32_t>(frames), frames * unit};
}

// Lowers the frame count to the whole pictures present; their bit rate.
std::optional<std::uint64_t> take_present(const PresentPictures& present, const MetadataVisitor& v,
                                          metadata::Metadata& m) {
  if (!m.video.frame_count || *m.video.frame_count > present.frames) m.video.frame_count = present.frames;
  std::optional<double> rate;
  if (v.edit_rate && v.edit_rate->first >= 1 && v.edit_rate->second >= 1)
    rate = static_cast<double>(v.edit_rate->first) / static_cast<double>(v.edit_rate->second);
  else if (m.video.frame_rate)
    rate = *m.video.frame_rate;
  if (!rate) return std::nullopt;
  double bits = static_cast<double>(present.bytes) * 8.0 * *rate / static_cast<double>(present.frames);
  if (!(bits >= 1.0) || !std::isfinite(bits) || bits >= 18446744073709551615.0) return std::nullopt;
  return static_cast<std::uint64_t>(round_half_away(bits));
}

}  // namespace

// A file without its random index pack may end inside its essence, its header may state more frames than
// arrived (the durations of a header rewritten at the end of the recording), and the index segments of its
// footer may be lost. Where its pictures are not of one constant size (which the index counts from the file's
// length), the whole pictures present give the frame count; the answer is their bit rate, for a file whose
// index does not give one.
std::optional<std::uint64_t> count_what_is_present(io::Reader& r, const MxfInfo& info, const MetadataVisitor& v,
                                                   metadata::Metadata& m) {
  if (!info.random_index_missing || labels_say_clip_wrapped(info, EssenceKind::Picture)) return std::nullopt;
  for (const auto& t : info.index_tables)
    for (const auto& s : t.segments)
      if (s.edit_unit_byte_count.uint32_val().value_or(0) != 0) return std::nullopt;
  auto present = count_present_pictures(r, info);
  if (!present || present->frames == 0) return std::nullopt;
  return take_present(*present, v, m);
}

// The same for the one element of a clip-wrapped file (an interrupted copy of OP-Atom media), once the
// header's frame count is known: the frames present and, unless the descriptor states one, their bit rate
// (the element's declared length over the frames present is none).
void count_clip_present(io::Reader& r, const MxfInfo& info, const MetadataVisitor& v, metadata::Metadata& m) {
  if (!info.random_index_missing || !(labels_say_clip_wrapped(info, EssenceKind::Picture) || is_op_atom(info))) return;
  auto present = count_present_clip_frames(r, info, m.video.frame_count);
  if (!present || present->frames == 0) return;
  if (auto rate = take_present(*present, v, m); rate && !m.video.bit_rate) m.video.bit_rate = rate;
}

namespace {

// The longest key and length of a KLV item.
constexpr std::uint64_t kMaxKeyAndLength = 16 + 9;

// The clip-wrapped sound element of a file without its random index pack, walked to from the start of its
// essence: the bytes of its value that the file holds, when the end of the file (or the footer) cuts it
// short. A file cut before the element (without a footer: before the first partition that carries essence
// too, the walk then starting after the header's metadata and index) holds none of it. None for an element
// that is whole, and where the walk meets anything but whole KLV items before it.
std::optional<std::uint64_t> present_clip_sound_bytes(io::Reader& r, const MxfInfo& info) {
  auto size = r.size();
  if (!size || info.partitions.empty()) return std::nullopt;
  std::uint64_t end = *size;
  bool footer = false;
  std::optional<std::uint64_t> start;
  for (const auto& p : info.partitions) {
    if (p.kind == PartitionKind::Footer) end = std::min(end, p.offset), footer = true;
    else if (p.body_sid != 0 && !start) start = essence_start(p);
  }
  if (!start && !footer && info.partitions.front().kind == PartitionKind::Header)
    start = essence_start(info.partitions.front());
  if (!start || *start > end || !r.seek(*start)) return std::nullopt;
  // Where the file ends before the element, no byte of it arrived; before a footer, there is none.
  const std::optional<std::uint64_t> none_arrived = footer ? std::nullopt : std::optional<std::uint64_t>(0);
  for (int i = 0; i < 256; ++i) {
    const std::uint64_t at = r.position();
    if (at >= end) return none_arrived;
    // An item whose key or length is cut by the end of the file ends the walk there.
    auto key = klv::Ul::read(r);
    if (!key) return end - at < kMaxKeyAndLength ? none_arrived : std::nullopt;
    auto len = klv::BerLen::read(r);
    if (!len) return end - at < kMaxKeyAndLength ? none_arrived : std::nullopt;
    const std::uint64_t value = r.position();
    if (value > end) return std::nullopt;
    const bool whole = !add_overflows(value, len->length()) && value + len->length() <= end;
    if (is_sound_element_key(key->bytes())) {
      if (whole) return std::nullopt;
      return end - value;
    }
    // A partition pack, fill or metadata item cut by the end of the file.
    if (!whole) return none_arrived;
    if (!r.seek(value + len->length())) return std::nullopt;
  }
  return std::nullopt;
}

// How much of the first picture is searched for its sequence parameter set.
constexpr std::uint64_t kAvcHeadBytes = 4096;

}  // namespace

// An interrupted copy of OP-Atom sound: its one element ends early, the footer with its index is gone and
// the header, rewritten at the end of the recording, states the whole clip. PCM is of one size per sample,
// so the duration is that of the whole samples present (all channels of a sample are in one element), when
// it is below the header's.
void count_clip_sound_present(io::Reader& r, const MxfInfo& info, const MetadataVisitor& v, metadata::Metadata& m) {
  if (!info.random_index_missing || !(labels_say_clip_wrapped(info, EssenceKind::Sound) || is_op_atom(info))) return;
  const metadata_visitor::SoundDescriptorInfo* sound = nullptr;
  for (const auto& d : v.sound_descriptors) {
    if (d.channel_count == 0) continue;
    // The elements of several tracks are not one clip.
    if (sound) return;
    sound = &d;
  }
  if (!sound || sound->codec != "PCM" || !sound->sample_rate || *sound->sample_rate == 0) return;
  const std::uint32_t bits = sound->quantization_bits.value_or(0);
  if (bits == 0 || bits > 64) return;
  const std::uint64_t sample_bytes = std::uint64_t{sound->channel_count} * ((bits + 7) / 8);
  auto bytes = present_clip_sound_bytes(r, info);
  if (!bytes) return;
  auto ms = checked::millis(*bytes / sample_bytes, *sound->sample_rate);
  if (ms && (!m.general.duration || *ms < *m.general.duration)) m.general.duration = ms;
}

// The level of H.264 essence whose header metadata states none (AVC-Intra is described by an MPEG video
// descriptor without an AVC sub-descriptor): the level of the sequence parameter set that opens the first
// picture's access unit.
std::optional<std::string> first_picture_avc_level(io::Reader& r, const MxfInfo& info) {
  auto layout = first_content_package_layout(info);
  if (!layout) return std::nullopt;
  auto element = find_picture_element(r, layout->offset, layout->edit_unit_byte_count, layout->element_count);
  if (!element) return std::nullopt;
  auto head = io::read_declared(r, std::min(element->length, kAvcHeadBytes));
  if (!head) return std::nullopt;
  return metadata_visitor::avc_level_in_access_unit(*head);
}

}  // namespace media_metadata::smpte::mxf
