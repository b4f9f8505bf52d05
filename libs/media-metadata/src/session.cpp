/*
 * Opens a media file as a session that answers timed metadata frame by frame, choosing the session
 * type by extension and by what the file holds. A session keeps what its opener read, such as
 * sample tables, a frame index or an SDK clip, so later frames need no new parse of the container.
 * When a specific opener fails, the fallback session takes over and works from the path at each
 * call, so the error surfaces on reading a frame. The free functions read single frames straight
 * from a path.
 */
#include "common/result.hpp"
#include "media_metadata/checked.hpp"
#include "media_metadata/session.hpp"

#include <cmath>

#include <fmt/format.h>

#include "log.hpp"
#include "media_metadata/fps.hpp"
#include "media_metadata/maker_formats/arri_header.hpp"
#include "media_metadata/maker_formats/canon.hpp"
#include "media_metadata/maker_formats/sony.hpp"
#include "media_metadata/mp4/metadata_visitor.hpp"
#include "media_metadata/mp4/nrmt.hpp"
#include "media_metadata/r3d/r3d.hpp"
#include "media_metadata/sequence.hpp"
#include "media_metadata/dng/dng.hpp"
#include "common/record.hpp"

namespace media_metadata::session {

namespace {

constexpr const char* kSessionTarget = "media_metadata::session";

std::string lower_ext(const std::filesystem::path& p) {
  std::string e = p.extension().string();
  if (!e.empty()) e.erase(0, 1);
  for (auto& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return e;
}

// "r3d" and "nev" are listed because some of those files are ISO containers; the opener sends the
// others elsewhere before it makes this test.
bool is_isobmff_ext(const std::string& e) {
  return e == "mp4" || e == "mov" || e == "m4v" || e == "crm" || e == "osv" || e == "insv" || e == "r3d" ||
         e == "nev";
}

// Gives no rate when the file has no video track, the track has no sample size table, or the rate
// cannot be worked out or converted.
std::optional<float> video_rate(const mp4::Mp4Info& info) {
  auto vi = info.find_track(mp4::fourcc("vide"));
  if (!vi) return std::nullopt;
  const auto& t = info.tracks[*vi];
  if (!t.tables.stsz) return std::nullopt;
  // The rate the clip's metadata answers, so that frames are timed as the clip is described.
  auto fps = mp4::metadata_visitor::track_frame_rate(t);
  if (!fps) return std::nullopt;
  return checked::number<float>(*fps);
}

// A sample without a record still succeeds here, with `data` left empty; NikonRawSession::frame
// reports the same case as an error.
Result<metadata::TimedMeta> read_nikon_raw_frame(const std::filesystem::path& path, std::uint32_t frame) {
  io::FileReader file = TAVRIN_TRY(io::FileReader::open(path));
  mp4::SampleLocation loc = TAVRIN_TRY(mp4::get_video_sample_size_and_offset(file, frame));
  auto rec = TAVRIN_TRY(mp4::box::nrmt::read_nikon_raw_sample(file, loc.offset, loc.size));
  metadata::TimedMeta tm;
  if (rec) tm.data = std::move(*rec);
  return tm;
}

// One frame of an R3D clip: through RED's kit, else natively.
Result<metadata::TimedMeta> read_r3d_frame(const std::filesystem::path& path, std::uint32_t index, const Kits& kits) {
  auto no_record = [&] { return error::Error::invalid_data(fmt::format("Frame {} not found or has no timed metadata", index)); };
  // Only a failure to open the clip leads on to the native reader. Once the SDK has the clip open,
  // an error on the frame is returned as it is.
  if (auto clip = r3d::sdk::clip::SdkClip::open(path, kits)) {
    auto frame = TAVRIN_TRY(clip->frame_metadata(index));
    auto t = r3d::sdk_frame_to_timed_meta(frame);
    if (!t) return fail(no_record());
    return std::move(*t);
  }
  // The native path looks up the frame through the file's RII index: a missing entry and a record
  // without timed values get separate messages.
  io::FileReader file = TAVRIN_TRY(io::FileReader::open(path));
  auto rec = TAVRIN_TRY(r3d::chunk::read_frame_metadata(file, index));
  if (!rec) return fail(error::Error::invalid_data(fmt::format("Frame {} 超出 RII 索引范围", index)));
  auto t = r3d::native_record_to_timed_meta(*rec);
  if (!t) return fail(error::Error::invalid_data(fmt::format("Frame {} 无逐帧元数据", index)));
  return std::move(*t);
}

}  // namespace

std::string to_json(const MetaSampling& s) { return common::to_json_string(s); }

// ---- Mp4Session

Result<std::unique_ptr<Mp4Session>> Mp4Session::open(const std::filesystem::path& path) {
  // Fails when there is no timed metadata track, which is how the opener can rely on the session
  // having one.
  io::FileReader file = TAVRIN_TRY(io::FileReader::open(path));
  mp4::Mp4Info info = TAVRIN_TRY(mp4::read_info(file));
  auto ti = info.timed_meta_track();
  if (!ti) return fail(error::Error::not_found("timed metadata track"));
  MetaSampling s;
  s.source = "mp4";
  // The track is moved out because the session needs only its tables and entry code; the rest of
  // `info` goes away on return.
  mp4::Track track = std::move(info.tracks[*ti]);
  if (track.tables.stsz) s.frame_count = track.tables.stsz->sample_count;
  // The rate comes from the video track, while the frame count above is the number of samples in
  // the metadata track.
  s.frame_rate = video_rate(info);
  return std::unique_ptr<Mp4Session>(new Mp4Session(std::move(file), std::move(track), std::move(s)));
}

// The tables give the sample's place in the file, and the track's entry code then picks the
// decoder. Codes not listed in the switch are read as RTMD samples.
Result<metadata::TimedMeta> Mp4Session::frame(std::uint32_t index) {
  mp4::SampleLocation loc = TAVRIN_TRY(mp4::resolve_sample(track_.tables, index));
  switch (track_.entry_code()) {
    case mp4::fourcc("CTMD"): {
      auto c = TAVRIN_TRY(maker_formats::canon::read_canon_ctmd(file_, loc.size, loc.offset));
      return maker_formats::canon::ctmd_to_timed_meta(c);
    }
    case mp4::fourcc("cndm"): return maker_formats::canon::read_canon_cndm(file_, loc.size, loc.offset);
    case mp4::fourcc("djmd"): return dji_frame(loc);
    case mp4::fourcc("gpmd"): {
      auto items = TAVRIN_TRY(maker_formats::gopro::read_gopro_gpmd(file_, loc.size, loc.offset));
      metadata::TimedMeta tm;
      tm.data = metadata::TimedMetaData(mp4::metadata_visitor::gpmf_items_to_meta(items));
      return tm;
    }
    default: break;
  }
  auto sample = TAVRIN_TRY(maker_formats::sony::read_sony_rtmd(file_, loc.size, loc.offset));
  return maker_formats::sony::rtmd_to_timed_meta(std::move(sample));
}

// Clip-wide facts sit in the first sample of the track, so they are decoded on the first call and
// kept in `dji_` for later frames. Each frame is then decoded by product and completed with those
// facts.
Result<metadata::TimedMeta> Mp4Session::dji_frame(const mp4::SampleLocation& loc) {
  namespace dvtm = mp4::box::djmd::dvtm;
  if (!dji_) {
    // Sample 0 is read whichever frame was asked for: a first call for frame 50 reads samples 0
    // and 50.
    mp4::SampleLocation first = TAVRIN_TRY(mp4::resolve_sample(track_.tables, 0));
    TAVRIN_TRY_VOID(file_.seek(first.offset));
    auto head = TAVRIN_TRY(io::read_declared_exact(file_, first.size));
    DjiClip clip;
    auto name = dvtm::decode_clip_header(head);
    // A header that cannot be decoded or names no product gives kind Other, which the switch below
    // leaves without adjustments.
    clip.product = name && name->clip_meta_header
                       ? dvtm::DvtmProduct::from_proto_file_name(name->clip_meta_header->proto_file_name)
                       : dvtm::DvtmProduct{dvtm::DvtmProduct::Kind::Other, {}};
    clip.clip_info = dvtm::decode_fc4280_clip_info(head);
    if (clip.product.kind == dvtm::DvtmProduct::Kind::Oq101) clip.tuning = dvtm::decode_oq101_stream_tuning(head);
    else clip.tuning = dvtm::decode_osmo_pocket_stream_tuning(head);
    // Stored only once everything has been read, so a failed read leaves the cache empty and the
    // next call tries again.
    dji_ = std::move(clip);
  }
  // The seek cannot be dropped, since reading the first sample, or an earlier frame, has moved the
  // file position.
  TAVRIN_TRY_VOID(file_.seek(loc.offset));
  auto bytes = TAVRIN_TRY(io::read_declared_exact(file_, loc.size));
  metadata::TimedMeta tm = TAVRIN_TRY(maker_formats::dji::dvtm_timed_meta(dji_->product, bytes));
  auto* d = std::get_if<metadata::DJITimedMeta>(&*tm.data);
  // Data of another kind has nothing to adjust and is returned as decoded.
  if (!d) return tm;
  using K = dvtm::DvtmProduct::Kind;
  switch (dji_->product.kind) {
    case K::Fc4280:
      maker_formats::dji::apply_fc4280_clip_info(*d, dji_->clip_info);
      // Done after the clip info is applied, so the timecode is taken from the completed record.
      if (d->timecode) tm.timecode = metadata::Timecode::from_string(*d->timecode);
      break;
    case K::Oq101:
    case K::OsmoPocket:
    case K::Wm260:
    case K::Wm261: *d = maker_formats::dji::apply_stream_tuning(std::move(*d), dji_->tuning); break;
    default: break;
  }
  return tm;
}

// ---- Insta360Session

Result<std::unique_ptr<Insta360Session>> Insta360Session::open(const std::filesystem::path& path) {
  // Loads the per-frame arrays at once, so that frame() works from memory and the file need not
  // stay open.
  io::FileReader file = TAVRIN_TRY(io::FileReader::open(path));
  auto index = TAVRIN_TRY(maker_formats::insta360::read_index(file));
  if (!index) return fail(error::Error::invalid_data("no Insta360 per-frame records"));
  auto arrays = TAVRIN_TRY(maker_formats::insta360::read_frame_arrays(file, *index));
  // An index whose two arrays are both empty is treated like a missing one, which lets the opener
  // go on to other session types.
  if (arrays.primary.empty() && arrays.aaa.empty()) return fail(error::Error::invalid_data("no Insta360 per-frame records"));
  return std::make_unique<Insta360Session>(std::move(arrays));
}

Result<metadata::TimedMeta> Insta360Session::frame(std::uint32_t index) {
  // No value for this index is reported as out of range.
  auto values = maker_formats::insta360::frame_values(arrays_, index);
  if (!values) return fail(error::Error::not_found(fmt::format("Insta360 frame {} out of range", index)));
  metadata::TimedMeta tm;
  tm.data = metadata::TimedMetaData(std::move(*values));
  return tm;
}

// ---- MxfSession

Result<std::unique_ptr<MxfSession>> MxfSession::open(const std::filesystem::path& path) {
  io::FileReader file = TAVRIN_TRY(io::FileReader::open(path));
  MetaSampling s;
  s.source = "mxf";
  // The metadata only supplies the count and the rate. If it cannot be read, the session still
  // opens with both unset.
  if (auto m = smpte::mxf::mxf_read_metadata(file)) {
    s.frame_count = m->video.frame_count;
    if (m->video.frame_rate) s.frame_rate = checked::number<float>(*m->video.frame_rate);
  }
  // The metadata read has moved the file position, so the file is rewound before it is parsed for
  // frame access.
  TAVRIN_TRY_VOID(file.seek(0));
  smpte::mxf::MxfInfo info = TAVRIN_TRY(smpte::mxf::mxf_read(file));
  return std::unique_ptr<MxfSession>(new MxfSession(std::move(file), std::move(info), std::move(s)));
}

// Uses the parsed structure kept from open(), so a frame does not parse the file again.
Result<metadata::TimedMeta> MxfSession::frame(std::uint32_t index) {
  return smpte::mxf::read_mxf_frame_timed_meta(info_, file_, index);
}

// ---- NikonRawSession

Result<std::unique_ptr<NikonRawSession>> NikonRawSession::open(const std::filesystem::path& path) {
  io::FileReader file = TAVRIN_TRY(io::FileReader::open(path));
  mp4::Mp4Info info = TAVRIN_TRY(mp4::read_info(file));
  auto vi = info.find_track(mp4::fourcc("vide"));
  if (!vi) return fail(error::Error(error::Kind::BoxNotFound, "sample size box"));
  MetaSampling s;
  s.source = "nikonRaw";
  // Must run before the move below: video_rate looks up the same video track, and a moved-from
  // track can no longer be relied on for its tables.
  s.frame_rate = video_rate(info);
  mp4::Track track = std::move(info.tracks[*vi]);
  if (track.tables.stsz) s.frame_count = track.tables.stsz->sample_count;
  return std::unique_ptr<NikonRawSession>(new NikonRawSession(std::move(file), std::move(track), std::move(s)));
}

Result<metadata::TimedMeta> NikonRawSession::frame(std::uint32_t index) {
  mp4::SampleLocation loc = TAVRIN_TRY(mp4::resolve_sample(track_.tables, index));
  auto rec = TAVRIN_TRY(mp4::box::nrmt::read_nikon_raw_sample(file_, loc.offset, loc.size));
  // The sample was read, but it carries no record.
  if (!rec) return fail(error::Error::invalid_data(fmt::format("Frame {} has no NRMT metadata", index)));
  metadata::TimedMeta tm;
  tm.data = std::move(*rec);
  return tm;
}

// ---- DngSequenceSession

DngSequenceSession::DngSequenceSession(std::vector<std::filesystem::path> frames) : frames_(std::move(frames)) {}

Result<metadata::TimedMeta> DngSequenceSession::frame(std::uint32_t index) {
  // The index is a position in the list, not the number in the file name: in a sequence starting
  // at 1001, index 0 is that first file.
  if (index >= frames_.size()) return fail(error::Error::not_found(fmt::format("DNG frame {}", index)));
  return dng::timed::dng_read_timed_meta(frames_[index]);
}

// Sets no frame rate, so callers must cope with its absence.
MetaSampling DngSequenceSession::sampling() const {
  MetaSampling s;
  s.source = "dngSequence";
  s.frame_count = checked::count32(frames_.size());
  return s;
}

// ---- R3dSession, R3dNativeSession, BrawSession

Result<std::unique_ptr<R3dSession>> R3dSession::open(const std::filesystem::path& path, const Kits& kits) {
  auto clip = TAVRIN_TRY(r3d::sdk::clip::SdkClip::open(path, kits));
  MetaSampling s;
  s.source = "r3d";
  s.frame_count = checked::count32(clip.frame_count());
  // Zero, negative, NaN and infinite rates are left unset, so callers do not divide by them.
  if (float fps = clip.framerate(); fps > 0 && std::isfinite(fps)) s.frame_rate = fps;
  return std::unique_ptr<R3dSession>(new R3dSession(std::move(clip), std::move(s)));
}

Result<metadata::TimedMeta> R3dSession::frame(std::uint32_t index) {
  auto frame = TAVRIN_TRY(clip_.frame_metadata(index));
  auto t = r3d::sdk_frame_to_timed_meta(frame);
  // The frame is within range here, since frame_metadata has already checked that; the conversion
  // found nothing to report.
  if (!t) return fail(error::Error::invalid_data(fmt::format("Frame {} not found or has no timed metadata", index)));
  return std::move(*t);
}

// Reads clips without the SDK. The RII index is required because it is the only way this session
// finds a frame, whereas a failed header read costs just the frame rate.
Result<std::unique_ptr<R3dNativeSession>> R3dNativeSession::open(const std::filesystem::path& path) {
  io::FileReader file = TAVRIN_TRY(io::FileReader::open(path));
  auto index = TAVRIN_TRY(r3d::chunk::read_rii_index(file));
  if (index.empty()) return fail(error::Error::invalid_data("R3D 无 RII 索引，无法逐帧"));
  MetaSampling s;
  s.source = "r3d";
  s.frame_count = checked::count32(index.size());
  if (auto header = r3d::chunk::read_header_metadata(file)) {
    // The first rate field wins, then the floating-point one; with neither, 0 fails the test below
    // and no rate is set.
    float rate = header->framerate ? *header->framerate : header->frame_rate_float.value_or(0.0f);
    if (rate > 0 && std::isfinite(rate)) s.frame_rate = rate;
  }
  return std::unique_ptr<R3dNativeSession>(new R3dNativeSession(std::move(file), std::move(index), std::move(s)));
}

Result<metadata::TimedMeta> R3dNativeSession::frame(std::uint32_t index) {
  if (index >= index_.size()) return fail(error::Error::invalid_data(fmt::format("Frame {} 超出 RII 索引范围", index)));
  // Index entries count blocks of 4096 bytes, so block 3 starts at byte 12288. Widening to 64 bits
  // before multiplying matters for large files: block 2000000 lies at 8192000000, beyond 32 bits.
  auto rec = TAVRIN_TRY(r3d::chunk::read_chunk_metadata_at(file_, std::uint64_t{index_[index].block_index} * 4096));
  auto t = r3d::native_record_to_timed_meta(rec);
  if (!t) return fail(error::Error::invalid_data(fmt::format("Frame {} 无逐帧元数据", index)));
  return std::move(*t);
}

// Needs the kits, since the clip is opened through them; a failure here makes the opener fall
// back.
Result<std::unique_ptr<BrawSession>> BrawSession::open(const std::filesystem::path& path, const Kits& kits) {
  auto clip = TAVRIN_TRY(braw::clip::BrawClip::open(path, kits));
  MetaSampling s;
  s.source = "braw";
  s.frame_count = checked::count32(clip.frame_count());
  if (float fps = clip.frame_rate(); fps > 0 && std::isfinite(fps)) s.frame_rate = fps;
  return std::unique_ptr<BrawSession>(new BrawSession(std::move(clip), std::move(s)));
}

Result<metadata::TimedMeta> BrawSession::frame(std::uint32_t index) {
  return braw::clip_frame_timed_meta(clip_, index);
}

// ---- AriSequenceSession

Result<metadata::TimedMeta> AriSequenceSession::frame(std::uint32_t index) {
  // The opener does not check the file list, so an empty one is caught here before an index into
  // it is formed.
  if (files_.empty()) return fail(error::Error::not_found("ARRIRAW frame out of range"));
  return maker_formats::arri::ari_read_timed_meta_file(files_[maker_formats::arri::arriraw_index_for_frame(files_, index)]);
}

// ---- FallbackSession

Result<metadata::TimedMeta> FallbackSession::frame(std::uint32_t index) {
  // Nothing is kept between calls except the path and the kits, so every frame opens the file
  // anew. The extension picks the reader.
  std::string ext = lower_ext(path_);
  if (ext == "mov" || ext == "mp4") {
    // ARRI QuickTime clips carry an ADMD block in each video sample; MP4 clips may carry Sony's samples instead.
    if (ext == "mp4")
      if (auto sony = read_mp4_frame_timed_meta(path_, index)) return sony;
    auto admd = TAVRIN_TRY(maker_formats::arri::read_admd_frame(path_, index));
    // ADMD reading can succeed without finding a block, which is turned into an error here.
    if (!admd.data) return fail(error::Error::not_found("no timed metadata"));
    return admd;
  }
  if (ext == "mxf") return smpte::mxf::read_frame_timed_meta_at_path(path_, index);
  if (ext == "r3d" || ext == "nev") {
    auto nikon = read_nikon_raw_frame(path_, index);
    // The ISO sample reader goes first. Its failure is the normal way for other clips to reach the
    // R3D reader.
    if (nikon) return nikon;
    return read_r3d_frame(path_, index, kits_);
  }
  if (ext == "braw") return braw::frame_timed_meta_at(path_, index, kits_);
  if (ext == "ari" || ext == "arx") return maker_formats::arri::ari_sequence_frame_timed_meta(path_, index);
  return fail(error::Error::unsupported("Not supported file extension"));
}

// ---- the opener and the path readers

Result<metadata::TimedMeta> read_mp4_frame_timed_meta(const std::filesystem::path& path, std::uint32_t frame) {
  io::FileReader file = TAVRIN_TRY(io::FileReader::open(path));
  mp4::Mp4Info info = TAVRIN_TRY(mp4::read_info(file));
  auto ti = info.timed_meta_track();
  if (!ti) return fail(error::Error::not_found("timed metadata track"));
  mp4::SampleLocation loc = TAVRIN_TRY(mp4::resolve_sample(info.tracks[*ti].tables, frame));
  auto sample = TAVRIN_TRY(maker_formats::sony::read_sony_rtmd(file, loc.size, loc.offset));
  return maker_formats::sony::rtmd_to_timed_meta(std::move(sample));
}

Result<metadata::TimedMeta> read_canon_frame_timed_meta(const std::filesystem::path& path,
                                                        std::uint32_t frame) {
  io::FileReader file = TAVRIN_TRY(io::FileReader::open(path));
  mp4::Mp4Info info = TAVRIN_TRY(mp4::read_info(file));
  auto ti = info.timed_meta_track();
  if (!ti) return fail(error::Error::not_found("timed metadata track"));
  mp4::SampleLocation loc = TAVRIN_TRY(mp4::resolve_sample(info.tracks[*ti].tables, frame));
  // The extension decides the sample layout: "crm" means CTMD and others mean CNDM.
  if (lower_ext(path) == "crm") {
    auto c = TAVRIN_TRY(maker_formats::canon::read_canon_ctmd(file, loc.size, loc.offset));
    return maker_formats::canon::ctmd_to_timed_meta(c);
  }
  return maker_formats::canon::read_canon_cndm(file, loc.size, loc.offset);
}

// Always returns a session, never null. The order of the tests matters, since a later branch
// handles what an earlier one declined, and the fallback session takes whatever is left.
std::unique_ptr<TimedMetaSession> open_timed_meta_session(const std::filesystem::path& path, const Kits& kits) {
  std::string ext = lower_ext(path);
  // Logs the reason at debug level and defers the failure: the caller meets an error, if any, when
  // it asks for a frame.
  auto fallback = [&](const error::Error& e) -> std::unique_ptr<TimedMetaSession> {
    MM_DEBUG(kSessionTarget, "{}: fallback session ({})", path.string(), e.display());
    return std::make_unique<FallbackSession>(path, kits);
  };
  if (ext == "r3d" || ext == "nev") {
    auto file = io::FileReader::open(path);
    if (!file) return fallback(file.error());
    // ISO-based files skip this block and are handled with the other ISO containers further down.
    if (!metadata::is_nikon_isobmff(*file)) {
      // The SDK is preferred and the native reader is the second choice. If both fail, only the
      // native error is logged.
      if (auto s = R3dSession::open(path, kits)) return std::move(*s);
      auto s = R3dNativeSession::open(path);
      if (s) return std::move(*s);
      return fallback(s.error());
    }
  }
  if (ext == "braw") {
    auto s = BrawSession::open(path, kits);
    if (s) return std::move(*s);
    return fallback(s.error());
  }
  if (is_isobmff_ext(ext)) {
    auto file = io::FileReader::open(path);
    if (!file) return fallback(file.error());
    auto info = mp4::read_info(*file);
    if (!info) return fallback(info.error());
    // The brand alone is not enough: the first video sample must also carry "NRAW" in its bytes 4
    // to 7. Otherwise the checks below go on as for other ISO files.
    bool nikon = info->ftyp && info->ftyp->major_brand == mp4::fourcc("niko");
    if (nikon) {
      if (auto vi = info->find_track(mp4::fourcc("vide"))) {
        auto loc = mp4::resolve_sample(info->tracks[*vi].tables, 0);
        std::uint8_t head[8];
        // The conditions run left to right, so `head` is examined only after all 8 bytes were
        // read.
        if (loc && loc->size >= 16 && file->seek(loc->offset) && io::read_exact(*file, head, 8) && head[4] == 'N' &&
            head[5] == 'R' && head[6] == 'A' && head[7] == 'W') {
          auto s = NikonRawSession::open(path);
          if (s) return std::move(*s);
          return fallback(s.error());
        }
      }
    }
    if (ext == "insv" || ext == "mp4" || ext == "mov") {
      // Tried before the timed metadata track, so per-frame records win where a file has both.
      // Failure is expected for ordinary clips and is not logged.
      if (auto s = Insta360Session::open(path)) return std::move(*s);
    }
    if (info->timed_meta_track()) {
      auto s = Mp4Session::open(path);
      if (s) return std::move(*s);
      return fallback(s.error());
    }
    // A container without a timed metadata track may still hold per-frame data inside its video
    // samples, which the fallback session looks for.
    return std::make_unique<FallbackSession>(path, kits);
  }
  if (ext == "mxf") {
    auto s = MxfSession::open(path);
    if (s) return std::move(*s);
    return fallback(s.error());
  }
  if (ext == "ari" || ext == "arx") return std::make_unique<AriSequenceSession>(maker_formats::arri::arriraw_frame_files(path));
  std::error_code ec;
  // A path that does not exist is let in as well, because resolve_path can find a sequence in its
  // parent directory.
  if (ext == "dng" || std::filesystem::is_directory(path, ec) || !std::filesystem::exists(path, ec)) {
    std::filesystem::path first = sequence::resolve_path(path);
    // The session covers the whole sequence, so index 0 is its first frame even when `path` names
    // a later one.
    if (auto seq = sequence::sequence_of(first); seq && !seq->frames.empty())
      return std::make_unique<DngSequenceSession>(seq->frames);
    // A single DNG does not count as a sequence, which needs two frames, so it gets a session with
    // one file.
    if (lower_ext(first) == "dng" && std::filesystem::is_regular_file(first, ec))
      return std::make_unique<DngSequenceSession>(std::vector<std::filesystem::path>{first});
  }
  return std::make_unique<FallbackSession>(path, kits);
}

}  // namespace media_metadata::session
