// The library root: the camera kits (kits.hpp) and the gamma and gamut extraction.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "media_metadata/error.hpp"
#include "media_metadata/kits.hpp"

namespace media_metadata {

struct GammaGamut {
  std::optional<std::string> gamma;
  std::optional<std::string> gamut;
  bool not_applicable = false;
};

// The transfer curve and colour primaries a camera recorded into an MP4/QuickTime clip, as written.
Result<GammaGamut> extract_gamma_gamut(const std::filesystem::path& path);

}  // namespace media_metadata
