// The tracks of the MP4/QuickTime metadata walk: a video track's coding, count and rates, a sound track's
// coding, and the first samples of the timecode and timed-metadata tracks.
#include <cmath>
#include <cstring>

#include "../log.hpp"
#include "cursor.hpp"
#include "media_metadata/checked.hpp"
#include "media_metadata/color_name.hpp"
#include "media_metadata/maker_formats/canon.hpp"
#include "media_metadata/maker_formats/dji.hpp"
#include "media_metadata/maker_formats/sony.hpp"
#include "media_metadata/mp4/metadata_visitor.hpp"
#include "walk.hpp"

namespace media_metadata::mp4 {

namespace {

constexpr const char* kTracksTarget = "media_metadata::mp4::metadata_visitor";

// Channels of an AC-3 (`dac3`) or E-AC-3 (`dec3`, first independent substream) configuration.
std::optional<std::uint32_t> ac3_channels(std::span<const std::uint8_t> cfg, bool enhanced) {
  static constexpr std::uint32_t kAcmod[] = {2, 1, 2, 3, 3, 4, 4, 5};
  walk::BitReader br(std::vector<std::uint8_t>(cfg.begin(), cfg.end()));
  if (enhanced) {
    if (!br.bits(13) || !br.bits(3) || !br.bits(2) || !br.bits(5) || !br.bits(1) || !br.bits(1) || !br.bits(3))
      return std::nullopt;
  } else {
    if (!br.bits(2) || !br.bits(5) || !br.bits(3)) return std::nullopt;
  }
  auto acmod = br.bits(3);
  auto lfe = br.bits(1);
  if (!acmod || !lfe) return std::nullopt;
  return kAcmod[*acmod] + *lfe;
}

// Channels from the header of an MPEG audio frame.
std::optional<std::uint32_t> mpeg_audio_channels(io::Reader& r, const Track& t) {
  auto loc = resolve_sample(t.tables, 0);
  if (!loc || loc->size < 4 || !r.seek(loc->offset)) return std::nullopt;
  std::uint8_t h[4];
  if (!io::read_exact(r, h, 4)) return std::nullopt;
  if (h[0] != 0xFF || (h[1] & 0xE0) != 0xE0) return std::nullopt;
  return (h[3] >> 6) == 3 ? 1u : 2u;
}

}  // namespace

namespace walk {

void add_video_track(io::Reader& r, const Track& t, bool fragmented, std::uint32_t movie_scale,
                     metadata::Metadata& m) {
  metadata::VideoTrack vt;
  if (t.tkhd) {
    vt.id = t.tkhd->track_id;
    vt.rotation = t.tkhd->rotation();
  }
  if (t.stsd && !t.stsd->entries.empty()) {
    VideoCoding c = describe_video_entry(t.stsd->entries.front());
    // MPEG and DV video whose sample entry does not hold the stream's headers (QuickTime's codes, an `esds`
    // without them): those at the head of the first sample.
    if (has_stream_headers(c) && !c.chroma && !c.level)
      if (auto head = first_sample_head(r, t)) describe_stream_headers(*head, c);
    vt.codec = c.codec;
    vt.codec_profile = c.profile;
    vt.codec_level = c.level;
    vt.chroma_subsampling = c.chroma;
    vt.bit_depth = c.bit_depth;
    vt.width = c.width;
    vt.height = c.height;
    if (vt.codec == "H.264" && !vt.codec_level && t.tables.stsz) vt.codec_level = first_sample_avc_level(r, t);
  }
  // A fragmented movie's samples are in its fragments as well; with none counted anywhere its count is
  // unknown rather than 0.
  std::optional<std::uint32_t> frames_shown;
  const std::uint64_t count = t.sample_count();
  if (t.tables.stsz && !(fragmented && count == 0)) {
    std::uint64_t dur = t.total_duration(), bytes = t.total_bytes(), shown_count = count;
    // An edit list that shows a part of the media: the frames and bit rate of that part, as the movie's
    // duration gives it; the track's count stays its samples'. The rate stays the samples' own: the part's
    // span is seldom a whole number of frames.
    if (!fragmented)
      if (auto shown = presented_range(t, movie_scale)) {
        shown_count = shown->count;
        dur = shown->duration;
        bytes = shown->bytes;
      }
    vt.frame_count = checked::count32(count);
    frames_shown = checked::count32(shown_count);
    // The rate is the samples' own, whatever part of them an edit list shows.
    vt.frame_rate = metadata_visitor::track_frame_rate(t);
    vt.bit_rate = rate_of(bytes, dur, t.mdhd ? t.mdhd->timescale : 0);
  }
  // A DNxHD/DNxHR picture's header names its profile, DNxHD's at the rate.
  if (t.stsd && !t.stsd->entries.empty())
    if (const std::uint32_t code = t.stsd->entries.front().code; code == fourcc("AVdn") || code == fourcc("AVdh"))
      describe_dnx_frame(r, t, vt);
  if (m.video.tracks.empty()) {
    m.video.codec = vt.codec;
    m.video.codec_profile = vt.codec_profile;
    m.video.codec_level = vt.codec_level;
    m.video.chroma_subsampling = vt.chroma_subsampling;
    m.video.bit_depth = vt.bit_depth;
    m.video.width = vt.width;
    m.video.height = vt.height;
    m.video.frame_count = frames_shown;
    m.video.frame_rate = vt.frame_rate;
    m.video.bit_rate = vt.bit_rate;
    m.video.rotation = vt.rotation;
  }
  m.video.tracks.push_back(std::move(vt));
}

// Names the coding of a sound track and adds it to the audio section.
void flush_current_track(io::Reader& r, const Track& t, metadata::Metadata& m) {
  if (!t.stsd || t.stsd->entries.empty()) return;
  const auto& e = t.stsd->entries.front();
  std::span<const std::uint8_t> body(e.body);
  metadata::SoundTrack st;
  if (t.tkhd) st.id = t.tkhd->track_id;
  std::size_t children = 28;
  std::uint16_t field_bits = 0;
  if (body.size() >= 28) {
    std::uint16_t version = static_cast<std::uint16_t>((body[8] << 8) | body[9]);
    st.channel_count = static_cast<std::uint32_t>((body[16] << 8) | body[17]);
    field_bits = static_cast<std::uint16_t>((body[18] << 8) | body[19]);
    std::uint32_t rate = (static_cast<std::uint32_t>(body[24]) << 8) | body[25];
    st.sample_rate = rate;
    if (version == 1) {
      children = 44;
    } else if (version == 2 && body.size() >= 64) {
      children = 64;
      detail::Cursor c(body.subspan(32));
      std::uint64_t bits = *c.u64();
      double r;
      std::memcpy(&r, &bits, sizeof r);
      if (std::isfinite(r) && r > 0 && r < 4294967296.0) st.sample_rate = static_cast<std::uint32_t>(std::llround(r));
      st.channel_count = *c.u32();
      (void)c.u32();  // always 0x7F000000
      field_bits = static_cast<std::uint16_t>(*c.u32());
    }
  }
  // The 16-bit field holds no rate above 65535 Hz: a sampling rate box, where there is one, states it whole.
  if (auto srat = find_child(body, children, fourcc("srat")); srat && srat->size() >= 8 && (*srat)[0] == 0)
    if (auto rate = detail::Cursor(srat->subspan(4)).u32(); rate && *rate != 0) st.sample_rate = *rate;
  std::optional<std::uint8_t> oti;
  if (e.code == fourcc("mp4a")) {
    if (auto esds = find_child(body, children, fourcc("esds"))) {
      EsdsInfo info = read_esds(*esds);
      oti = info.object_type;
      // Both from the audio configuration, or both from the sample entry: never a pair of the two.
      if (info.channels && info.sample_rate) {
        st.channel_count = *info.channels;
        st.sample_rate = *info.sample_rate;
      }
    }
    if (oti && (*oti == 0x69 || *oti == 0x6B))
      if (auto ch = mpeg_audio_channels(r, t)) st.channel_count = *ch;
  } else if (e.code == fourcc("ac-3")) {
    if (auto cfg = find_child(body, children, fourcc("dac3")))
      if (auto ch = ac3_channels(*cfg, false)) st.channel_count = *ch;
  } else if (e.code == fourcc("ec-3")) {
    if (auto cfg = find_child(body, children, fourcc("dec3")))
      if (auto ch = ac3_channels(*cfg, true)) st.channel_count = *ch;
  } else if (e.code == fourcc("alac")) {
    // The magic cookie: version and flags, the frame length (4 bytes), the compatible version, the bit depth,
    // and last (24 bytes in) the sample rate in 32 bits.
    if (auto cfg = find_child(body, children, fourcc("alac"))) {
      if (cfg->size() >= 10 && (*cfg)[9]) st.bit_depth = (*cfg)[9];
      if (auto rate = detail::Cursor(cfg->subspan(std::min<std::size_t>(cfg->size(), 24))).u32(); rate && *rate != 0)
        st.sample_rate = *rate;
    }
  } else if (e.code == fourcc("fLaC")) {
    // Version and flags, then the stream-information block: 10 bytes in, the sample rate (20 bits), the
    // channels less one (3 bits) and the bits per sample less one (5 bits).
    if (auto cfg = find_child(body, children, fourcc("dfLa")); cfg && cfg->size() >= 8 + 14 && ((*cfg)[4] & 0x7F) == 0) {
      const auto* info = cfg->data() + 8;
      st.bit_depth = static_cast<std::uint16_t>((((info[12] & 1u) << 4) | (info[13] >> 4)) + 1);
      const std::uint32_t rate = (std::uint32_t{info[10]} << 12) | (std::uint32_t{info[11]} << 4) | (info[12] >> 4);
      if (rate != 0) st.sample_rate = rate;
    }
  }
  // Nothing states the rate (a field of 0 left by a writer): the media's timescale, as sound tracks count
  // their samples in it.
  if (st.sample_rate.value_or(0) == 0 && t.mdhd && t.mdhd->timescale > 1) st.sample_rate = t.mdhd->timescale;
  st.format = sound_format_name(e.code, oti);
  if (!st.format && e.code != fourcc("mp4a")) st.format = fourcc_text(e.code);
  switch (e.code) {
    case fourcc("in24"): st.bit_depth = 24; break;
    case fourcc("in32"):
    case fourcc("fl32"): st.bit_depth = 32; break;
    case fourcc("fl64"): st.bit_depth = 64; break;
    case fourcc("lpcm"):
    case fourcc("sowt"):
    case fourcc("twos"):
    case fourcc("raw "):
      if (field_bits) st.bit_depth = field_bits;
      break;
    default: break;
  }
  if ((t.tables.stsz || t.fragment_runs) && t.mdhd)
    st.bit_rate = rate_of(t.total_bytes(), t.total_duration(), t.mdhd->timescale);
  auto& a = m.audio_mut();
  a.channels = a.channels.value_or(0) + st.channel_count;
  if (a.tracks.empty()) a.sample_rate = st.sample_rate;
  a.tracks.push_back(std::move(st));
}

Result<void> read_timecode_track(io::Reader& r, const Track& t, metadata::Metadata& m) {
  if (!t.stsd || t.stsd->entries.empty() || t.stsd->entries.front().code != fourcc("tmcd")) return {};
  box::TimecodeEntry e = TAVRIN_TRY(box::read_tmcd_entry(t.stsd->entries.front()));
  if (e.number_of_frames == 0) return {};
  // In a fragmented movie the sample is in the first fragment.
  auto in_table = resolve_sample(t.tables, 0);
  if (!in_table && !t.first_fragment_sample) return fail(in_table.error());
  SampleLocation loc = in_table ? *in_table : *t.first_fragment_sample;
  if (loc.size < 4) return {};
  TAVRIN_TRY_VOID(r.seek(loc.offset));
  std::uint32_t n = TAVRIN_TRY(io::be_u32(r));
  std::uint32_t flags = (e.flags & 1u) | (e.flags & 2u);
  auto tc = metadata::Timecode::make(n, flags, e.number_of_frames);
  if (!tc) return {};
  metadata::TimecodeDescription d;
  d.frame_rate = static_cast<double>(e.number_of_frames);
  d.timecode = *tc;
  m.timecode = std::move(d);
  return {};
}

// The clip-level record of the timed-metadata track, from its first sample; the reader's position is kept.
Result<void> read_timed_meta(io::Reader& r, const Mp4Info& info, metadata::Metadata& m) {
  auto i = info.timed_meta_track();
  if (!i) return {};
  const Track& t = info.tracks[*i];
  std::uint32_t code = t.entry_code();
  return with_position_guard(r, [&]() -> Result<void> {
    SampleLocation loc = TAVRIN_TRY(resolve_sample(t.tables, 0));
    if (code == fourcc("rtmd")) {
      auto s = TAVRIN_TRY(maker_formats::sony::read_sony_rtmd(r, loc.size, loc.offset));
      m.timed_meta = maker_formats::sony::rtmd_to_timed_meta(std::move(s));
      return {};
    }
    switch (code) {
      case fourcc("CTMD"): {
        auto c = TAVRIN_TRY(maker_formats::canon::read_canon_ctmd(r, loc.size, loc.offset));
        color_name::project_color_to_video(m, c.gamma, c.gamut);
        m.timed_meta = maker_formats::canon::ctmd_to_timed_meta(c);
        return {};
      }
      case fourcc("cndm"): {
        m.timed_meta = TAVRIN_TRY(maker_formats::canon::read_canon_cndm(r, loc.size, loc.offset));
        return {};
      }
      case fourcc("djmd"): {
        TAVRIN_TRY_VOID(r.seek(loc.offset));
        auto bytes = TAVRIN_TRY(io::read_declared_exact(r, loc.size));
        return maker_formats::dji::apply_first_sample(bytes, m);
      }
      case fourcc("gpmd"): {
        auto items = TAVRIN_TRY(maker_formats::gopro::read_gopro_gpmd(r, loc.size, loc.offset));
        metadata::TimedMeta tm;
        tm.data = metadata::TimedMetaData(metadata_visitor::gpmf_items_to_meta(items));
        m.timed_meta = std::move(tm);
        return {};
      }
      default: break;
    }
    MM_DEBUG(kTracksTarget, "timed metadata track {} has no reader here", fourcc_text(code));
    return {};
  });
}

}  // namespace walk

}  // namespace media_metadata::mp4
