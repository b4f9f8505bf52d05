/*
 * Fetches the first video sample of an MP4 and shapes it for a thumbnail decoder. The box walk
 * finds the track and sample 0 is resolved through its tables, then the reader seeks again, as the
 * walk has moved it. Each failure gives an empty result, not an error.
 */
#include "../log.hpp"
#include "media_metadata/mp4/mp4.hpp"

namespace media_metadata::mp4::first_sample {

namespace {
constexpr const char* kFirstSampleTarget = "media_metadata::mp4::first_sample";
}

std::optional<FirstFrame> read_first_frame_essence(io::Reader& r) {
  if (!r.seek(0)) return std::nullopt;
  auto info = read_info(r);
  if (!info) return std::nullopt;
  auto vi = info->find_track(fourcc("vide"));
  if (!vi) return std::nullopt;
  const Track& t = info->tracks[*vi];
  if (!t.stsd || t.stsd->entries.empty()) return std::nullopt;
  auto loc = resolve_sample(t.tables, 0);
  if (!loc || loc->size == 0) return std::nullopt;
  if (!r.seek(loc->offset)) return std::nullopt;
  auto sample = io::read_declared_exact(r, loc->size);
  if (!sample) return std::nullopt;
  VideoCoding coding = describe_video_entry(t.stsd->entries.front());
  std::optional<std::string> name = coding.codec;
  // The profile joins the codec name because detect_codec gets a single text beside the sample
  // bytes.
  if (name && coding.profile) *name += " " + *coding.profile;
  auto kind = native_thumbnail::codec::detect_codec(name, *sample);
  if (kind && (kind->kind == native_thumbnail::codec::Kind::ProRes || kind->kind == native_thumbnail::codec::Kind::Dnx))
    return FirstFrame{std::move(*sample), *kind};
  // Other codecs need their configuration record to turn the sample into Annex B; without it there
  // is no frame.
  if (kind && coding.config) {
    if (auto annex_b =
            native_thumbnail::codec::avcc_to_annex_b(*coding.config, *sample, static_cast<std::uint8_t>(kind->kind)))
      return FirstFrame{std::move(*annex_b), *kind};
  }
  MM_DEBUG(kFirstSampleTarget, "[first_sample] {} 没有可用的解码路径（codec={}），本臂让位", fourcc_text(t.entry_code()),
           name.value_or(""));
  return std::nullopt;
}

}  // namespace media_metadata::mp4::first_sample
