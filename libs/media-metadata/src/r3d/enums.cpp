// RED's integer codes of the R3D enumerations.
#include "media_metadata/maker_records/red.hpp"

namespace media_metadata::r3d::enums {

// Codes 0 to 3 are cast directly, so the enumerators must keep those numbers.
std::optional<AnamorphicMode> anamorphic_mode_from_code(std::uint8_t code) {
  if (code > 3) return std::nullopt;
  return static_cast<AnamorphicMode>(code);
}
std::optional<StereoSetup> stereo_setup_from_code(std::uint8_t code) {
  if (code > 3) return std::nullopt;
  return static_cast<StereoSetup>(code);
}
// Takes 64 bits so wide integers arrive unshortened: 256 gives none, where its low byte alone
// would read as Metric.
std::optional<LensDistanceUnits> lens_distance_units_from_code(std::int64_t code) {
  if (code == 0) return LensDistanceUnits::Metric;
  if (code == 1) return LensDistanceUnits::Imperial;
  return std::nullopt;
}

}  // namespace media_metadata::r3d::enums
