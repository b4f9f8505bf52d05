#include "media_metadata/session.hpp"

#include <fmt/format.h>

#include "log.hpp"
#include "media_metadata/fps.hpp"
#include "media_metadata/manu/sony.hpp"
#include "media_metadata/mp4/nrmt.hpp"
#include "media_metadata/sequence.hpp"

namespace media_metadata::session {

namespace {

constexpr const char* kTarget = "media_metadata::session";

std::string lower_ext(const std::filesystem::path& p) {
  std::string e = p.extension().string();
  if (!e.empty()) e.erase(0, 1);
  for (auto& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return e;
}

bool is_isobmff_ext(const std::string& e) {
  return e == "mp4" || e == "mov" || e == "m4v" || e == "crm" || e == "osv" || e == "insv" || e == "r3d" ||
         e == "nev";
}

std::optional<float> video_rate(const mp4::Mp4Info& info) {
  auto vi = info.find_track(mp4::fourcc("vide"));
  if (!vi) return std::nullopt;
  const auto& t = info.tracks[*vi];
  if (!t.tables.stsz || !t.mdhd || !t.mdhd->timescale) return std::nullopt;
  std::uint64_t dur = t.media_duration();
  if (!dur) return std::nullopt;
  double fps = static_cast<double>(t.tables.stsz->sample_count) * t.mdhd->timescale / static_cast<double>(dur);
  return static_cast<float>(normalize_fps(fps));
}

// A per-frame reader that comes with its maker's reader.
error::Error no_reader(std::uint32_t code) {
  return error::Error::unsupported(fmt::format("no per-frame reader for {} samples", mp4::fourcc_text(code)));
}

[[nodiscard]] Result<metadata::TimedMeta> frame_of_track(io::Reader& r, const mp4::Track& t, std::uint32_t index) {
  MM_TRY(mp4::SampleLocation loc, mp4::resolve_sample(t.tables, index));
  std::uint32_t code = t.entry_code();
  switch (code) {
    case mp4::fourcc("CTMD"):
    case mp4::fourcc("cndm"):
    case mp4::fourcc("djmd"):
    case mp4::fourcc("gpmd"): return fail(no_reader(code));
    default: break;
  }
  MM_TRY(auto sample, manu::sony::read_sony_rtmd(r, loc.size, loc.offset));
  return manu::sony::rtmd_to_timed_meta(std::move(sample));
}

[[nodiscard]] Result<metadata::TimedMeta> read_nikon_raw_frame(const std::filesystem::path& path, std::uint32_t frame) {
  MM_TRY(io::FileReader file, io::FileReader::open(path));
  MM_TRY(mp4::SampleLocation loc, mp4::get_video_sample_size_and_offset(file, frame));
  MM_TRY(auto rec, mp4::box::nrmt::read_nikon_raw_sample(file, loc.offset, loc.size));
  metadata::TimedMeta tm;
  if (rec) tm.data = std::move(*rec);
  return tm;
}

}  // namespace

std::string to_json(const MetaSampling& s) { return common::to_json_string(s); }

// ---- Mp4Session

[[nodiscard]] Result<std::unique_ptr<Mp4Session>> Mp4Session::open(const std::filesystem::path& path) {
  MM_TRY(io::FileReader file, io::FileReader::open(path));
  MM_TRY(mp4::Mp4Info info, mp4::read_info(file));
  auto ti = info.timed_meta_track();
  if (!ti) return fail(error::Error::not_found("timed metadata track"));
  MetaSampling s;
  s.source = "mp4";
  mp4::Track track = std::move(info.tracks[*ti]);
  if (track.tables.stsz) s.frame_count = track.tables.stsz->sample_count;
  s.frame_rate = video_rate(info);
  return std::unique_ptr<Mp4Session>(new Mp4Session(std::move(file), std::move(track), std::move(s)));
}

[[nodiscard]] Result<metadata::TimedMeta> Mp4Session::frame(std::uint32_t index) { return frame_of_track(file_, track_, index); }

// ---- MxfSession

[[nodiscard]] Result<std::unique_ptr<MxfSession>> MxfSession::open(const std::filesystem::path& path) {
  MM_TRY(io::FileReader file, io::FileReader::open(path));
  MetaSampling s;
  s.source = "mxf";
  if (auto m = smpte::mxf::mxf_read_metadata(file)) {
    s.frame_count = m->video.frame_count;
    if (m->video.frame_rate) s.frame_rate = static_cast<float>(*m->video.frame_rate);
  }
  MM_CHECK(file.seek(0));
  MM_TRY(smpte::mxf::MxfInfo info, smpte::mxf::mxf_read(file));
  return std::unique_ptr<MxfSession>(new MxfSession(std::move(file), std::move(info), std::move(s)));
}

[[nodiscard]] Result<metadata::TimedMeta> MxfSession::frame(std::uint32_t index) {
  return smpte::mxf::read_mxf_frame_timed_meta(info_, file_, index);
}

// ---- NikonRawSession

[[nodiscard]] Result<std::unique_ptr<NikonRawSession>> NikonRawSession::open(const std::filesystem::path& path) {
  MM_TRY(io::FileReader file, io::FileReader::open(path));
  MM_TRY(mp4::Mp4Info info, mp4::read_info(file));
  auto vi = info.find_track(mp4::fourcc("vide"));
  if (!vi) return fail(error::Error(error::Kind::BoxNotFound, "sample size box"));
  MetaSampling s;
  s.source = "nikonRaw";
  s.frame_rate = video_rate(info);
  mp4::Track track = std::move(info.tracks[*vi]);
  if (track.tables.stsz) s.frame_count = track.tables.stsz->sample_count;
  return std::unique_ptr<NikonRawSession>(new NikonRawSession(std::move(file), std::move(track), std::move(s)));
}

[[nodiscard]] Result<metadata::TimedMeta> NikonRawSession::frame(std::uint32_t index) {
  MM_TRY(mp4::SampleLocation loc, mp4::resolve_sample(track_.tables, index));
  MM_TRY(auto rec, mp4::box::nrmt::read_nikon_raw_sample(file_, loc.offset, loc.size));
  if (!rec) return fail(error::Error::invalid_data(fmt::format("Frame {} has no NRMT metadata", index)));
  metadata::TimedMeta tm;
  tm.data = std::move(*rec);
  return tm;
}

// ---- DngSequenceSession

DngSequenceSession::DngSequenceSession(std::vector<std::filesystem::path> frames) : frames_(std::move(frames)) {}

[[nodiscard]] Result<metadata::TimedMeta> DngSequenceSession::frame(std::uint32_t index) {
  if (index >= frames_.size()) return fail(error::Error::not_found(fmt::format("DNG frame {}", index)));
  // The DNG reader fills the frame's record from frames_[index].
  return fail(error::Error::unsupported(fmt::format("no DNG reader for {}", frames_[index].string())));
}

MetaSampling DngSequenceSession::sampling() const {
  MetaSampling s;
  s.source = "dngSequence";
  s.frame_count = static_cast<std::uint32_t>(frames_.size());
  return s;
}

// ---- FallbackSession

[[nodiscard]] Result<metadata::TimedMeta> FallbackSession::frame(std::uint32_t index) {
  std::string ext = lower_ext(path_);
  if (ext == "mp4") return read_mp4_frame_timed_meta(path_, index);
  if (ext == "mxf") return smpte::mxf::read_frame_timed_meta_at_path(path_, index);
  if (ext == "r3d" || ext == "nev") return read_nikon_raw_frame(path_, index);
  return fail(error::Error::unsupported("Not supported file extension"));
}

// ---- the opener and the path readers

[[nodiscard]] Result<metadata::TimedMeta> read_mp4_frame_timed_meta(const std::filesystem::path& path, std::uint32_t frame) {
  MM_TRY(io::FileReader file, io::FileReader::open(path));
  MM_TRY(mp4::Mp4Info info, mp4::read_info(file));
  auto ti = info.timed_meta_track();
  if (!ti) return fail(error::Error::not_found("timed metadata track"));
  MM_TRY(mp4::SampleLocation loc, mp4::resolve_sample(info.tracks[*ti].tables, frame));
  MM_TRY(auto sample, manu::sony::read_sony_rtmd(file, loc.size, loc.offset));
  return manu::sony::rtmd_to_timed_meta(std::move(sample));
}

std::unique_ptr<TimedMetaSession> open_timed_meta_session(const std::filesystem::path& path) {
  std::string ext = lower_ext(path);
  auto fallback = [&](const error::Error& e) -> std::unique_ptr<TimedMetaSession> {
    MM_DEBUG(kTarget, "{}: fallback session ({})", path.string(), e.display());
    return std::make_unique<FallbackSession>(path);
  };
  if (is_isobmff_ext(ext)) {
    auto file = io::FileReader::open(path);
    if (!file) return fallback(file.error());
    auto info = mp4::read_info(*file);
    if (!info) return fallback(info.error());
    bool nikon = info->ftyp && info->ftyp->major_brand == mp4::fourcc("niko");
    if (nikon) {
      if (auto vi = info->find_track(mp4::fourcc("vide"))) {
        auto loc = mp4::resolve_sample(info->tracks[*vi].tables, 0);
        std::uint8_t head[8];
        if (loc && loc->size >= 16 && file->seek(loc->offset) && io::read_exact(*file, head, 8) && head[4] == 'N' &&
            head[5] == 'R' && head[6] == 'A' && head[7] == 'W') {
          auto s = NikonRawSession::open(path);
          if (s) return std::move(*s);
          return fallback(s.error());
        }
      }
    }
    if (info->timed_meta_track()) {
      auto s = Mp4Session::open(path);
      if (s) return std::move(*s);
      return fallback(s.error());
    }
    return std::make_unique<FallbackSession>(path);
  }
  if (ext == "mxf") {
    auto s = MxfSession::open(path);
    if (s) return std::move(*s);
    return fallback(s.error());
  }
  std::error_code ec;
  if (ext == "dng" || std::filesystem::is_directory(path, ec) || !std::filesystem::exists(path, ec)) {
    std::filesystem::path first = sequence::resolve_path(path);
    if (auto seq = sequence::sequence_of(first); seq && !seq->frames.empty())
      return std::make_unique<DngSequenceSession>(seq->frames);
    if (lower_ext(first) == "dng" && std::filesystem::is_regular_file(first, ec))
      return std::make_unique<DngSequenceSession>(std::vector<std::filesystem::path>{first});
  }
  return std::make_unique<FallbackSession>(path);
}

}  // namespace media_metadata::session
