// Per-frame camera metadata of one clip, served frame by frame.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/record_decl.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/braw/braw.hpp"
#include "media_metadata/maker_formats/dji.hpp"
#include "media_metadata/mp4/mp4.hpp"
#include "media_metadata/r3d/chunk.hpp"
#include "media_metadata/r3d/sdk/clip.hpp"
#include "media_metadata/smpte/mxf.hpp"

namespace media_metadata::session {

// How a session samples the clip: which reader answers, how many frames, at what rate.
struct MetaSampling {
  std::string source = "none";  // "mp4", "mxf", "nikonRaw", "dngSequence", "r3d", "braw" or "none"
  std::optional<std::uint32_t> frame_count;
  std::optional<float> frame_rate;
};

class TimedMetaSession {
 public:
  virtual ~TimedMetaSession() = default;
  // The record of frame `index` (from 0), or an error; callers treat an error as no record.
  virtual Result<metadata::TimedMeta> frame(std::uint32_t index) = 0;
  virtual MetaSampling sampling() const = 0;
};

// MP4 clips with a timed-metadata track: frame i is sample i of that track.
class Mp4Session final : public TimedMetaSession {
 public:
  static Result<std::unique_ptr<Mp4Session>> open(const std::filesystem::path& path);
  Result<metadata::TimedMeta> frame(std::uint32_t index) override;
  MetaSampling sampling() const override { return sampling_; }

 private:
  Mp4Session(io::FileReader file, mp4::Track track, MetaSampling s)
      : file_(std::move(file)), track_(std::move(track)), sampling_(std::move(s)) {}
  Result<metadata::TimedMeta> dji_frame(const mp4::SampleLocation& loc);
  io::FileReader file_;
  mp4::Track track_;
  MetaSampling sampling_;
  // DJI clips: the product, Fc4280 clip info and stream tuning, read from the first sample once per clip.
  struct DjiClip {
    mp4::box::djmd::dvtm::DvtmProduct product;
    std::optional<mp4::box::djmd::dvtm::Fc4280ClipInfo> clip_info;
    std::optional<mp4::box::djmd::dvtm::DvtmStreamTuning> tuning;
  };
  std::optional<DjiClip> dji_;
};

// Insta360 files: the per-frame arrays of the trailer, read once when the session opens.
class Insta360Session final : public TimedMetaSession {
 public:
  // Fails with "no Insta360 per-frame records" when the trailer has neither record 4 nor record 9 entries.
  static Result<std::unique_ptr<Insta360Session>> open(const std::filesystem::path& path);
  explicit Insta360Session(maker_formats::insta360::FrameArrays arrays) : arrays_(std::move(arrays)) {}
  // NotFound "Insta360 frame {i} out of range" past the record-4 entries.
  Result<metadata::TimedMeta> frame(std::uint32_t index) override;
  MetaSampling sampling() const override {
    MetaSampling s;
    s.source = "insta360";
    s.frame_count = static_cast<std::uint32_t>(arrays_.primary.size());
    return s;
  }

 private:
  maker_formats::insta360::FrameArrays arrays_;
};

// MXF clips: the content package of each frame.
class MxfSession final : public TimedMetaSession {
 public:
  static Result<std::unique_ptr<MxfSession>> open(const std::filesystem::path& path);
  Result<metadata::TimedMeta> frame(std::uint32_t index) override;
  MetaSampling sampling() const override { return sampling_; }

 private:
  MxfSession(io::FileReader file, smpte::mxf::MxfInfo info, MetaSampling s)
      : file_(std::move(file)), info_(std::move(info)), sampling_(std::move(s)) {}
  io::FileReader file_;
  smpte::mxf::MxfInfo info_;
  MetaSampling sampling_;
};

// Nikon N-RAW clips: the header record inside each video sample.
class NikonRawSession final : public TimedMetaSession {
 public:
  static Result<std::unique_ptr<NikonRawSession>> open(const std::filesystem::path& path);
  Result<metadata::TimedMeta> frame(std::uint32_t index) override;
  MetaSampling sampling() const override { return sampling_; }

 private:
  NikonRawSession(io::FileReader file, mp4::Track track, MetaSampling s)
      : file_(std::move(file)), track_(std::move(track)), sampling_(std::move(s)) {}
  io::FileReader file_;
  mp4::Track track_;
  MetaSampling sampling_;
};

// DNG sequences: frame i is the i-th file of the sequence, from 0.
class DngSequenceSession final : public TimedMetaSession {
 public:
  explicit DngSequenceSession(std::vector<std::filesystem::path> frames);
  Result<metadata::TimedMeta> frame(std::uint32_t index) override;
  MetaSampling sampling() const override;

 private:
  std::vector<std::filesystem::path> frames_;
};

// R3D clips through RED's kit: the clip stays open for the session's life.
class R3dSession final : public TimedMetaSession {
 public:
  static Result<std::unique_ptr<R3dSession>> open(const std::filesystem::path& path, const Kits& kits);
  Result<metadata::TimedMeta> frame(std::uint32_t index) override;
  MetaSampling sampling() const override { return sampling_; }

 private:
  R3dSession(r3d::sdk::clip::SdkClip clip, MetaSampling s) : clip_(std::move(clip)), sampling_(std::move(s)) {}
  r3d::sdk::clip::SdkClip clip_;
  MetaSampling sampling_;
};

// R3D clips without RED's kit: the RII index, read once, and each frame's RDI chunk.
class R3dNativeSession final : public TimedMetaSession {
 public:
  static Result<std::unique_ptr<R3dNativeSession>> open(const std::filesystem::path& path);
  Result<metadata::TimedMeta> frame(std::uint32_t index) override;
  MetaSampling sampling() const override { return sampling_; }

 private:
  R3dNativeSession(io::FileReader file, std::vector<r3d::chunk::RiiChunkPosition> index, MetaSampling s)
      : file_(std::move(file)), index_(std::move(index)), sampling_(std::move(s)) {}
  io::FileReader file_;
  std::vector<r3d::chunk::RiiChunkPosition> index_;
  MetaSampling sampling_;
};

// Blackmagic RAW clips through the kit: the clip stays open for the session's life.
class BrawSession final : public TimedMetaSession {
 public:
  static Result<std::unique_ptr<BrawSession>> open(const std::filesystem::path& path, const Kits& kits);
  Result<metadata::TimedMeta> frame(std::uint32_t index) override;
  MetaSampling sampling() const override { return sampling_; }

 private:
  BrawSession(braw::clip::BrawClip clip, MetaSampling s) : clip_(std::move(clip)), sampling_(std::move(s)) {}
  braw::clip::BrawClip clip_;
  MetaSampling sampling_;
};

// ARRIRAW sequences: one frame file per frame, mapped by the frame's number or position.
class AriSequenceSession final : public TimedMetaSession {
 public:
  explicit AriSequenceSession(std::vector<std::filesystem::path> files) : files_(std::move(files)) {}
  Result<metadata::TimedMeta> frame(std::uint32_t index) override;
  MetaSampling sampling() const override {
    MetaSampling s;
    s.frame_count = static_cast<std::uint32_t>(files_.size());
    return s;
  }

 private:
  std::vector<std::filesystem::path> files_;
};

// Any other file: each frame is read by the reader of the path's extension, when there is one (R3D and BRAW
// frames through the given kits).
class FallbackSession final : public TimedMetaSession {
 public:
  explicit FallbackSession(std::filesystem::path path, Kits kits = {}) : path_(std::move(path)), kits_(std::move(kits)) {}
  Result<metadata::TimedMeta> frame(std::uint32_t index) override;
  MetaSampling sampling() const override { return {}; }

 private:
  std::filesystem::path path_;
  Kits kits_;
};

// Chooses the session of the path; never fails (a reader that cannot open gives the fallback session). Clips
// read through a camera kit use the caller's kits; without any, every kit is missing.
std::unique_ptr<TimedMetaSession> open_timed_meta_session(const std::filesystem::path& path, const Kits& kits = {});

// Canon's per-frame record of frame `frame` of a clip's timed-metadata track: CTMD for "crm" files, cndm samples
// for the others.
Result<metadata::TimedMeta> read_canon_frame_timed_meta(const std::filesystem::path& path,
                                                        std::uint32_t frame);

// The Sony real-time metadata of frame `frame` of an MP4 clip's timed-metadata track.
Result<metadata::TimedMeta> read_mp4_frame_timed_meta(const std::filesystem::path& path,
                                                      std::uint32_t frame);

TAVRIN_RECORD(MetaSampling, "media_metadata::session", " 逐帧元数据的采样方式", TAVRIN_FIELD(source),
              TAVRIN_FIELD(frame_count), TAVRIN_FIELD(frame_rate));

std::string to_json(const MetaSampling& s);

}  // namespace media_metadata::session
