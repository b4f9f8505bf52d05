// The box walk of the gamma and gamut extraction: the first transfer curve and colour primaries that any camera
// maker's place in an MP4/QuickTime file holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media_metadata/exif/tiff.hpp"
#include "media_metadata/mp4/box.hpp"

namespace media_metadata::color_space {

class GammaGamutVisitor final : public mp4::visitor::BoxVisitor {
 public:
  std::optional<std::string> gamma, gamut;
  std::optional<std::vector<std::string>> keys;
  bool done = false;
  bool arri = false;
  std::optional<std::uint32_t> meta_handler;

  Result<mp4::visitor::Action> visit_box(io::Reader& r, const mp4::box::BoxHeader& h,
                                         const mp4::path::BoxPath& p) override;

  void parse_sony_xml(std::span<const std::uint8_t> text);
  void parse_panasonic_xml(std::span<const std::uint8_t> text);
  void parse_quicktime_keys(const mp4::box::KeysBox& k);
  void parse_quicktime_ilst(const mp4::box::IlstBox& ilst);
  // CanonLogVersion (unless "OFF") and ColorSpace2 of the Canon log information, over every directory.
  void parse_canon_exif(const std::vector<exif::tiff::Ifd>& directories);
  // Fujifilm's VideoRecordingMode, unless "Normal".
  void parse_fujifilm_exif(const std::vector<exif::tiff::Ifd>& directories);
  // Picture Control base "N-LOG" or "RWGLOG3G10".
  void parse_nikon_nctg(const std::optional<std::string>& picture_control_base);

 private:
  void store_gamma(const std::optional<std::string>& v);
  void store_gamut(const std::optional<std::string>& v);
};

}  // namespace media_metadata::color_space
