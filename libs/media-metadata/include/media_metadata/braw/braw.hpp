// Blackmagic RAW clips, read through the Blackmagic RAW kit of the DaVinci Resolve installation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "media_metadata/error.hpp"
#include "media_metadata/kits.hpp"
#include "media_metadata/metadata.hpp"

namespace media_metadata::braw::clip {

class BrawSdk {
 public:
  // Loads the kit from the kits' folder; the load is attempted once for each owner's kits.
  static Result<void> ensure_initialized(const Kits& kits);
};

struct ShimClip;

class BrawClip {
 public:
  // The clip keeps a copy of the kits it was opened with.
  static Result<BrawClip> open(const std::filesystem::path& path, const Kits& kits);
  BrawClip(BrawClip&&) noexcept;
  BrawClip& operator=(BrawClip&&) noexcept;
  ~BrawClip();

  std::optional<std::string> camera_type() const;
  std::optional<std::string> metadata_string(std::string_view key) const;
  std::optional<std::string> processing_attribute(std::string_view name) const;
  std::optional<std::string> frame_timecode(std::uint64_t frame) const;
  std::optional<std::vector<std::uint8_t>> extract_thumbnail() const;
  std::vector<std::tuple<std::string, std::string>> all_metadata() const;
  std::vector<std::tuple<std::string, std::string>> all_frame_metadata(std::uint64_t frame) const;

  std::uint32_t width() const;
  std::uint32_t height() const;
  float frame_rate() const;
  std::uint64_t frame_count() const;
  bool has_audio() const;
  std::uint32_t audio_channel_count() const;
  std::uint32_t audio_sample_rate() const;
  std::uint32_t audio_bit_depth() const;

 private:
  explicit BrawClip(ShimClip* c) : c_(c) {}
  ShimClip* c_ = nullptr;
};

}  // namespace media_metadata::braw::clip

namespace media_metadata::braw {

Result<metadata::Metadata> braw_read_metadata_impl(const std::filesystem::path& path, bool thumbnail, const Kits& kits);
metadata::TimedMeta clip_frame_timed_meta(const clip::BrawClip& clip, std::uint64_t frame);
Result<metadata::TimedMeta> frame_timed_meta_at(const std::filesystem::path& path, std::uint64_t frame,
                                                const Kits& kits);

}  // namespace media_metadata::braw
