/*
 * Turns a parsed MXF file into clip metadata, per-frame timed metadata, ARRI SDK blobs or the
 * first picture's bytes. Each route starts from the MxfInfo given by mxf_read and runs a
 * MetadataVisitor over the header metadata of partitions until one reads whole; the visitor writes
 * into a Metadata object and also keeps facts of its own, such as the timecode component and the
 * camera kind. Those facts then choose how frame data is read: ARRI first, then Canon, otherwise
 * the Sony content package. Clip reading tolerates gaps after the header, while reading one
 * requested frame reports most failures to the caller.
 */
#include "common/result.hpp"
#include "media_metadata/checked.hpp"
#include "media_metadata/smpte/mxf.hpp"
#include "media_metadata/maker_formats/arri_header.hpp"

#include <fmt/format.h>

#include "../log.hpp"
#include "media_metadata/session.hpp"
#include "mxf_parts.hpp"

namespace media_metadata::smpte::mxf {

namespace {
constexpr const char* kMxfTarget = "media_metadata::smpte::mxf";
using metadata_visitor::MetadataVisitor;
}  // namespace

// Adds the offset to the track's start position and keeps the low 32 bits as the frame number:
// start 90000 with offset 25 gives frame 90025. A component with a missing or mistyped field, or a
// zero base, gives an error instead of a timecode.
Result<metadata::Timecode> calc_timecode(const TimecodeComponent& tc, std::int32_t frame_offset) {
  // This holds an optional flag, so the test below asks whether the field is a boolean at all; a
  // stored false passes and is read later through *drop.
  auto drop = tc.drop_frame.boolean();
  if (!drop)
    return fail(error::Error::invalid_data(fmt::format("timecode drop_frame is not a boolean: {}", tc.drop_frame.debug())));
  std::int64_t start = TAVRIN_TRY(tc.start_timecode.position());
  std::uint16_t base = TAVRIN_TRY(tc.rounded_timecode_base.uint16_val());
  if (base == 0) return fail(error::Error::invalid_data("timecode rounded_timecode_base is 0"));
  std::uint32_t frames = static_cast<std::uint32_t>(static_cast<std::uint64_t>(start) + static_cast<std::uint64_t>(
                                                                                            static_cast<std::int64_t>(frame_offset)));
  // Bit 1 of the flags is set on every call and bit 0 follows drop-frame, so the value is 3 for
  // drop-frame and 2 otherwise.
  auto t = metadata::Timecode::make(frames, (*drop ? 1u : 0u) | 2u, base);
  if (!t) return fail(error::Error::invalid_data("timecode rounded_timecode_base is 0"));
  return *t;
}

// The codec leads: "A" and "B" give "A B", a codec alone is returned as it is, and a profile
// without a codec gives nothing.
std::optional<std::string> join_codec_and_profile(const std::optional<std::string>& codec,
                                                  const std::optional<std::string>& profile) {
  if (codec && profile) return *codec + " " + *profile;
  return codec;
}

std::optional<std::string> read_video_codec(io::Reader& r, const MxfInfo& info) {
  metadata::Metadata scratch;
  auto read = read_first_whole_header_metadata(info, [&](const PartitionInfo& part) -> Result<void> {
    // Starts each attempt from an empty object, so values from a partition that failed halfway
    // cannot mix with those of the next one.
    scratch = metadata::Metadata{};
    MetadataVisitor v(scratch);
    TAVRIN_TRY_VOID(traverse_header_metadata_with_visitor(r, part, v));
    return {};
  });
  if (!read) return std::nullopt;
  return join_codec_and_profile(scratch.video.codec, scratch.video.codec_profile);
}

// ---- Pipeline and completion ----

namespace {

// The first item with the tag decides: if its value is not text or is empty, the search ends with
// null and later duplicates are not tried. The pointer returned refers into the list, so it is
// valid only while that list is unchanged; the caller below copies it at once.
const char* item_text(const metadata::AcquisitionMetadata& a, std::string_view name, bool& stop) {
  for (const auto& it : a.user_defined_list) {
    if (it.tag != name) continue;
    const std::string* s = it.value_display.as_string();
    if (s && !s->empty()) return s->c_str();
    stop = true;
    return nullptr;
  }
  return nullptr;
}

void canon_device_fields(metadata::Metadata& m, const metadata::AcquisitionMetadata& a) {
  auto& dev = m.device_mut();
  auto get = [&](std::string_view name) -> std::optional<std::string> {
    bool stop = false;
    const char* t = item_text(a, name, stop);
    if (!t) return std::nullopt;
    return std::string(t);
  };
  if (auto s = get("Camera Serial Number"); s && !dev.serial_no) dev.serial_no = *s;
  // Firmware from the acquisition items replaces what is already there, unlike the other fields
  // here, which are filled only when still unset.
  if (auto s = get("Camera Firmware Version")) dev.firmware = *s;
  if (auto s = get("Lens Model"); s && !dev.lens_model) dev.lens_model = *s;
  if (auto s = get("Lens Serial Number"); s && !dev.lens_serial_no) {
    // A serial made up only of zeros, such as "0000", counts as absent, while "0012" is kept with
    // its leading zeros.
    if (s->find_first_not_of('0') != std::string::npos) dev.lens_serial_no = *s;
  }
}

// Fills what the header left open, mostly keeping values already set. It returns nothing, so a
// failed read here leaves a field empty rather than failing the whole clip.
void complete(io::Reader& r, const MxfInfo& info, MetadataVisitor& v, metadata::Metadata& m) {
  std::optional<metadata::Timecode> start;
  if (v.timecode_component) {
    if (auto t = calc_timecode(*v.timecode_component, 0)) start = *t;
  }
  if (!v.has_picture_descriptor && !v.sound_descriptors.empty()) {
    // Sound only: no video frames, and the duration is the sound track's.
    if (!m.general.duration && v.sound_duration_sec) {
      // Seconds become milliseconds, so 12.5 gives 12500. A negative length is skipped, which
      // leaves the duration unset for the unit count below to supply.
      if (*v.sound_duration_sec >= 0) m.general.duration = checked::number<std::int64_t>(*v.sound_duration_sec * 1000.0);
    }
    if (!m.general.duration)
      if (auto units = compute_frame_count(r, info)) m.general.duration = compute_duration_ms(info, *units, std::nullopt);
    count_clip_sound_present(r, info, v, m);
  } else {
    if (m.video.codec == "H.264" && !m.video.codec_level) m.video.codec_level = first_picture_avc_level(r, info);
    // This result is held back as the last resort for the bit rate, used only if neither the
    // header nor compute_video_bit_rate gives one.
    auto present_bit_rate = count_what_is_present(r, info, v, m);
    // The frame count has to be settled before the bit rate and the duration, since both are
    // computed from it further down.
    if (!m.video.frame_count) m.video.frame_count = compute_frame_count(r, info);
    // Neither the descriptor nor the index (a recording cut short keeps no index): the length of the
    // material's timecode track, when the header was closed with it.
    if (!m.video.frame_count && v.timecode_component) {
      const auto& fields = v.timecode_component->other_fields;
      if (auto it = fields.find("duration"); it != fields.end())
        if (auto d = it->second.length(); d && *d >= 1) m.video.frame_count = checked::number<std::uint32_t>(*d);
    }
    count_clip_present(r, info, v, m);
    if (!m.video.bit_rate) m.video.bit_rate = compute_video_bit_rate(r, info, m.video.frame_count);
    if (!m.video.bit_rate) m.video.bit_rate = present_bit_rate;
    if (m.video.frame_count && !m.general.duration)
      m.general.duration = compute_duration_ms(info, *m.video.frame_count, m.video.frame_rate);
  }
  // Without a timecode component no timed metadata is stored, whatever the camera kind.
  if (!v.timecode_component) return;
  if (!m.timecode && start) {
    metadata::TimecodeDescription d;
    d.timecode = start;
    d.frame_rate = m.video.frame_rate;
    m.timecode = d;
  }
  metadata::TimedMeta tm;
  tm.timecode = start;
  if (v.is_arri) {
    if (auto arri = read_arri_frame_data(r, info, 0); arri && *arri) tm.data = metadata::TimedMetaData(std::move(**arri));
  } else if (v.is_canon) {
    auto pairs = read_canon_frame_data(r, info.partitions, info.index_tables, 0);
    // A failed read and a frame without a pack both end up as an empty optional, so the
    // acquisition items alone can still produce Canon metadata.
    std::optional<CanonPairs> pack = pairs ? *pairs : std::nullopt;
    std::optional<metadata::AcquisitionMetadata> acq;
    if (auto cp = read_content_package(r, info.partitions, info.index_tables, 0, acquisition::kMakerCanon)) {
      auto a = acquisition::to_acquisition_metadata(cp->sets);
      // A set without items counts as absent; otherwise it would create an empty Canon entry even
      // when there is no pack.
      if (a.has_items()) acq = std::move(a);
    }
    if (acq) canon_device_fields(m, *acq);
    if (pack || acq) {
      metadata::CanonTimedMeta c = pack ? canon_mxf_pack_to_timed_meta(*pack) : metadata::CanonTimedMeta{};
      c.acquisition = acq;
      tm.data = std::move(c);
    }
  } else {
    auto cp = read_content_package(r, info.partitions, info.index_tables, 0, acquisition::kMakerSony);
    if (!cp) {
      MM_TRACE(kMxfTarget, "Content package read failed ({}), using calculated timecode", cp.error().display());
    } else {
      tm.data = acquisition::to_acquisition_metadata(cp->sets);
      // A timecode carried in the frame's own package takes precedence over the one calculated
      // from the track start.
      if (cp->timecode) tm.timecode = cp->timecode;
    }
  }
  m.timed_meta = std::move(tm);
}

// Visits the header metadata of the first partition whose header metadata reads whole: `read` is left
// holding the visitor of that reading, which writes into `scratch`.
Result<void> visit_first_whole_header_metadata(const MxfInfo& info, io::Reader& r, metadata::Metadata& scratch,
                                               std::optional<MetadataVisitor>& read) {
  return read_first_whole_header_metadata(info, [&](const PartitionInfo& part) -> Result<void> {
    scratch = metadata::Metadata{};
    // The visitor writes into scratch, so the caller must keep scratch alive as long as it uses
    // the visitor. On failure the optional may be empty or hold a partial reading, so the result
    // must be checked before dereferencing it.
    read.emplace(scratch);
    TAVRIN_TRY_VOID(traverse_header_metadata_with_visitor(r, part, *read));
    return {};
  });
}

}  // namespace

Result<metadata::Metadata> mxf_read_metadata(io::Reader& r) {
  MxfInfo info = TAVRIN_TRY(mxf_read(r));
  metadata::Metadata m;
  TAVRIN_TRY_VOID(read_first_whole_header_metadata(info, [&](const PartitionInfo& part) -> Result<void> {
    m = metadata::Metadata{};
    // Must follow the reset above, which would otherwise wipe the format.
    m.general.format = "MXF";
    MetadataVisitor v(m);
    if (auto read = traverse_header_metadata_with_visitor(r, part, v); !read) {
      MM_DEBUG(kMxfTarget, "header metadata of the partition at 0x{:x} not read whole: {}", part.offset,
               read.error().display());
      return fail(std::move(read.error()));
    }
    // Both finalize steps need the whole traversal behind them, and they run before complete so
    // that it works on the finished values.
    v.finalize_arri_metadata();
    v.finalize_sound_tracks();
    complete(r, info, v, m);
    return {};
  }));
  return m;
}

// Gives the timed metadata of one frame, reading the header again on each call. A missing timecode
// component is an error here, but a timecode that cannot be calculated just stays empty.
Result<metadata::TimedMeta> read_mxf_frame_timed_meta(const MxfInfo& info, io::Reader& r, std::uint32_t frame) {
  metadata::Metadata scratch;
  std::optional<MetadataVisitor> read;
  TAVRIN_TRY_VOID(visit_first_whole_header_metadata(info, r, scratch, read));
  MetadataVisitor& v = *read;
  if (!v.timecode_component) return fail(error::Error::invalid_data("TimecodeComponent not found in MXF"));
  metadata::TimedMeta tm;
  if (auto t = calc_timecode(*v.timecode_component, static_cast<std::int32_t>(frame))) tm.timecode = *t;
  if (v.is_arri) {
    auto arri = TAVRIN_TRY(read_arri_frame_data(r, info, frame));
    if (arri) tm.data = metadata::TimedMetaData(std::move(*arri));
    return tm;
  }
  if (v.is_canon) {
    // A failed pack read ends the call with an error, whereas a failed content package read below
    // only leaves the acquisition part out.
    auto pack = TAVRIN_TRY(read_canon_frame_data(r, info.partitions, info.index_tables, frame));
    std::optional<metadata::AcquisitionMetadata> acq;
    if (auto cp = read_content_package(r, info.partitions, info.index_tables, frame, acquisition::kMakerCanon)) {
      auto a = acquisition::to_acquisition_metadata(cp->sets);
      if (a.has_items()) acq = std::move(a);
    }
    if (pack || acq) {
      metadata::CanonTimedMeta c = pack ? canon_mxf_pack_to_timed_meta(*pack) : metadata::CanonTimedMeta{};
      c.acquisition = acq;
      tm.data = std::move(c);
    }
    return tm;
  }
  // On this path the package is the sole source of data, so its failure is returned instead of
  // falling back to the calculated timecode as complete does.
  auto cp = TAVRIN_TRY(read_content_package(r, info.partitions, info.index_tables, frame, acquisition::kMakerSony));
  tm.data = acquisition::to_acquisition_metadata(cp.sets);
  if (cp.timecode) tm.timecode = cp.timecode;
  return tm;
}

// The extension alone picks the reader, not the content. It is compared without its dot and with
// ASCII letters lowered, so "CLIP.MXF" is read as mxf; a name without an extension is unsupported.
Result<metadata::TimedMeta> read_frame_timed_meta_at_path(const std::filesystem::path& path, std::uint32_t frame) {
  std::string ext = path.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (ext == "mp4") return session::read_mp4_frame_timed_meta(path, frame);
  if (ext != "mxf") return fail(error::Error::unsupported("Not supported file extension"));
  io::FileReader file = TAVRIN_TRY(io::FileReader::open(path));
  MxfInfo info = TAVRIN_TRY(mxf_read(file));
  return read_mxf_frame_timed_meta(info, file, frame);
}

Result<maker_formats::arri::ArriSdkBlobs> read_arri_sdk_blobs(io::Reader& r) {
  MxfInfo info = TAVRIN_TRY(mxf_read(r));
  metadata::Metadata scratch;
  std::optional<MetadataVisitor> read;
  TAVRIN_TRY_VOID(visit_first_whole_header_metadata(info, r, scratch, read));
  MetadataVisitor& v = *read;
  maker_formats::arri::ArriSdkBlobs blobs = std::move(v.arri_sdk_blobs);
  // Cleared first so that the value can come only from the timecode track below. Negative starts
  // are left out because -1 would turn into a huge unsigned number.
  blobs.clip_start_frame_number.reset();
  if (v.timecode_component)
    if (auto p = v.timecode_component->start_timecode.position(); p && *p >= 0)
      blobs.clip_start_frame_number = static_cast<std::uint64_t>(*p);
  return blobs;
}

// Any failure gives an empty result without a reason. The predicate may be null, which accepts
// every codec, and it must cope with an empty codec, since that is passed on when the header does
// not yield one.
std::optional<std::pair<std::vector<std::uint8_t>, std::optional<std::string>>> read_first_picture_essence_with_codec(
    io::Reader& r, bool (*wanted)(const std::optional<std::string>& codec)) {
  auto info = mxf_read(r);
  if (!info) return std::nullopt;
  auto codec = read_video_codec(r, *info);
  // Asked before the picture is read, so an unwanted codec costs no essence read.
  if (wanted && !wanted(codec)) return std::nullopt;
  auto bytes = read_first_picture(r, *info);
  if (!bytes) return std::nullopt;
  return std::pair{std::move(*bytes), std::move(codec)};
}

}  // namespace media_metadata::smpte::mxf
