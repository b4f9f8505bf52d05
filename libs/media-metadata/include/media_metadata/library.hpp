// The library root: the camera kits' folders and the gamma and gamut extraction.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "media_metadata/error.hpp"

namespace media_metadata {

// Where the camera vendors' kits live; registered once at start-up.
struct SdkPaths {
  std::optional<std::filesystem::path> r3d_sdk_dir;
  std::optional<std::filesystem::path> sony_raw_lib;
  std::optional<std::filesystem::path> braw_sdk_dir;
  std::optional<std::filesystem::path> ffmpeg_lib_dir;
  std::optional<std::filesystem::path> arri_image_sdk_dir;
};

// Stores the paths when none were stored yet and answers true; otherwise drops them and answers false.
bool set_sdk_paths(SdkPaths paths);
// The stored paths; all absent before `set_sdk_paths`.
const SdkPaths& sdk_paths();
// A function run once, at the first `sdk_paths()` before any paths were stored, that finds and stores
// them (a process that never reads a kit never looks for one).
void set_sdk_paths_source(std::function<void()> source);
// Moves on at every change of the setting (paths stored, a scope made or dropped): what is made from the
// folders, such as a loaded kit, is made again when it has moved since.
std::uint64_t sdk_paths_generation();

// A setting of the kit folders of its own, for as long as it lives: it starts with no paths stored and no
// source (or with the given paths stored), `set_sdk_paths` stores once within it, and its end puts back the
// setting that was there before, paths, source and all. Tests make one per test, so that each starts as a
// fresh process does. Made and dropped while no other thread reads the paths; scopes nest, innermost first.
class SdkPathsScope {
 public:
  SdkPathsScope();
  explicit SdkPathsScope(SdkPaths paths);
  ~SdkPathsScope();
  SdkPathsScope(const SdkPathsScope&) = delete;
  SdkPathsScope& operator=(const SdkPathsScope&) = delete;

 private:
  bool stored_ = false;
  SdkPaths paths_;
  std::function<void()> source_;
  bool source_ran_ = false;
};

struct GammaGamut {
  std::optional<std::string> gamma;
  std::optional<std::string> gamut;
  bool not_applicable = false;
};

// The transfer curve and colour primaries a camera recorded into an MP4/QuickTime clip, as written.
Result<GammaGamut> extract_gamma_gamut(const std::filesystem::path& path);

}  // namespace media_metadata
