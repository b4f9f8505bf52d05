// RED's R3D kit from the reader's side: finding and initialising the kit, open clips and frame metadata.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media_metadata/error.hpp"
#include "media_metadata/kits.hpp"

namespace media_metadata::r3d::locate {

// A folder holding a usable RED library, with the version it reports.
struct R3dSdkProbe {
  std::filesystem::path dir;
  std::string build_name;
  std::uint32_t major = 0, minor = 0, patch = 0;
};

// The kit generation this program drives.
inline constexpr std::uint32_t kRequiredMajor = 9;
inline constexpr std::uint32_t kRequiredMinor = 1;
// The library file looked for in a kit folder, and the bare name tried after it.
inline constexpr const char* kLibraryName = "libREDR3D.so";
inline constexpr const char* kLibraryFallbackName = "REDR3D.so";

// Loads the folder's RED library, checks its identity and reads its version; none when there is no
// usable library.
std::optional<R3dSdkProbe> probe_r3d_sdk_at(const std::filesystem::path& dir);
// The name of a non-zero initialisation status of the kit.
std::string init_status_name(std::uint8_t status);

}  // namespace media_metadata::r3d::locate

namespace media_metadata::r3d::sdk::clip {

// The shim's objects, owned here.
struct ShimClip;
struct ShimFrameMetadata;
struct ShimClipDeleter {
  void operator()(ShimClip* c) const;
};
struct ShimFrameMetadataDeleter {
  void operator()(ShimFrameMetadata* m) const;
};

class R3DSdk {
 public:
  // Initialises the kit from the kits' R3D SDK folder (once for each owner's kits; a failure is tried
  // again at the next call).
  static Result<bool> ensure_initialized(const Kits& kits);
};

class SdkFrameMetadata {
 public:
  explicit SdkFrameMetadata(std::unique_ptr<ShimFrameMetadata, ShimFrameMetadataDeleter> m)
      : m_(std::move(m)) {}
  std::optional<std::uint32_t> int_value(std::string_view key) const;
  std::optional<float> float_value(std::string_view key) const;
  std::optional<std::string> string(std::string_view key) const;

 private:
  std::unique_ptr<ShimFrameMetadata, ShimFrameMetadataDeleter> m_;
};

class SdkClip {
 public:
  // The clip, and each frame's metadata read from it, keep a copy of the kits it was opened with.
  static Result<SdkClip> open(const std::filesystem::path& path, const Kits& kits);

  std::optional<std::uint32_t> metadata_int(std::string_view key) const;
  std::optional<float> metadata_float(std::string_view key) const;
  std::optional<std::string> metadata_string(std::string_view key) const;
  Result<SdkFrameMetadata> frame_metadata(std::uint64_t index) const;
  std::string gamma_curve_label() const;
  std::string color_space_label() const;
  std::optional<std::vector<std::uint8_t>> extract_thumbnail() const;

  std::uint64_t width() const;
  std::uint64_t height() const;
  std::uint64_t frame_count() const;
  float framerate() const;
  std::uint8_t gamma_curve() const;
  std::uint8_t color_space() const;
  std::uint8_t color_version() const;
  std::uint8_t image_pipeline_mode() const;
  std::uint8_t output_tone_map() const;
  std::uint8_t highlight_roll_off() const;

 private:
  explicit SdkClip(std::unique_ptr<ShimClip, ShimClipDeleter> c) : c_(std::move(c)) {}
  std::unique_ptr<ShimClip, ShimClipDeleter> c_;
};

// The kit's labels of gamma-curve and colour-space values ("Unknown" outside its tables).
std::string gamma_curve_label(std::uint8_t value);
std::string color_space_label(std::uint8_t value);
// The name of a decode status of the thumbnail warning.
std::string decode_status_name(std::uint8_t status);

}  // namespace media_metadata::r3d::sdk::clip
