/*
 * Builds the 3×3 matrix that takes camera colour to linear sRGB from a DNG's colour tags. The tag
 * reader turns the rational or floating-point values into floats; the builder inverts the colour
 * matrix, multiplies it into the XYZ to sRGB matrix and scales the rows by the neutral. Missing or
 * unusable numbers give nullopt, not a default matrix.
 */
#include "media_metadata/dng/color.hpp"

#include <cmath>

namespace media_metadata::dng::color {

using exif::value::SRational;
using exif::value::URational;

// The first directory holding the tag decides: if its value has another type, later directories
// are not tried. A denominator below 2 divides as 1, so 5/0 gives 5 and not infinity.
std::optional<std::vector<float>> tag_values_as_f32(const std::vector<exif::tiff::Ifd>& ifds, std::uint16_t tag) {
  const exif::tiff::Field* f = nullptr;
  for (const auto& i : ifds)
    if ((f = i.find(tag))) break;
  if (!f) return std::nullopt;
  std::vector<float> out;
  if (const auto* r = f->value.as<std::vector<URational>>()) {
    for (auto x : *r) out.push_back(static_cast<float>(x.num) / static_cast<float>(x.den < 2 ? 1 : x.den));
  } else if (const auto* s = f->value.as<std::vector<SRational>>()) {
    for (auto x : *s) out.push_back(static_cast<float>(x.num) / static_cast<float>(x.den < 2 ? 1 : x.den));
  } else if (const auto* d = f->value.as<std::vector<double>>()) {
    for (auto x : *d) out.push_back(static_cast<float>(x));
  } else {
    return std::nullopt;
  }
  return out;
}

std::optional<CameraToSrgb> CameraToSrgb::from_ifds(const std::vector<exif::tiff::Ifd>& ifds) {
  auto cm = tag_values_as_f32(ifds, 50722);
  if (!cm || cm->size() <= 8) cm = tag_values_as_f32(ifds, 50721);
  if (!cm || cm->size() <= 8) return std::nullopt;
  std::array<double, 3> neutral{1, 1, 1};
  // A part near zero, negative or NaN fails these comparisons, and the neutral then stays 1, 1, 1.
  if (auto n = tag_values_as_f32(ifds, 50728); n && n->size() > 2 && (*n)[0] > 1e-6f && (*n)[1] > 1e-6f && (*n)[2] > 1e-6f)
    neutral = {(*n)[0], (*n)[1], (*n)[2]};
  // The colour matrix maps XYZ to camera; its inverse maps camera to XYZ.
  const auto& a = *cm;
  double m[9];
  for (int i = 0; i < 9; ++i) m[i] = a[static_cast<std::size_t>(i)];
  double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) + m[2] * (m[3] * m[7] - m[4] * m[6]);
  // The negated comparison refuses a NaN determinant along with one too near zero to divide by.
  if (!(std::fabs(det) >= 1e-9)) return std::nullopt;
  double inv[9] = {(m[4] * m[8] - m[5] * m[7]) / det, (m[2] * m[7] - m[1] * m[8]) / det, (m[1] * m[5] - m[2] * m[4]) / det,
                   (m[5] * m[6] - m[3] * m[8]) / det, (m[0] * m[8] - m[2] * m[6]) / det, (m[2] * m[3] - m[0] * m[5]) / det,
                   (m[3] * m[7] - m[4] * m[6]) / det, (m[1] * m[6] - m[0] * m[7]) / det, (m[0] * m[4] - m[1] * m[3]) / det};
  static constexpr double kXyzToSrgb[9] = {3.2406, -1.5372, -0.4986, -0.9689, 1.8758, 0.0415, 0.0557, -0.204, 1.057};
  double r[9];
  for (int i = 0; i < 3; ++i)
    for (int j = 0; j < 3; ++j) {
      double s = 0;
      for (int k = 0; k < 3; ++k) s += kXyzToSrgb[i * 3 + k] * inv[k * 3 + j];
      r[i * 3 + j] = s;
    }
  CameraToSrgb out;
  for (int i = 0; i < 3; ++i) {
    double dot = r[i * 3] * neutral[0] + r[i * 3 + 1] * neutral[1] + r[i * 3 + 2] * neutral[2];
    // Dividing a row by its sum over the neutral makes the neutral come out as 1 in each channel.
    // Row 2, 1, 1 with neutral 0.5, 1, 0.5 sums to 2.5 and becomes 0.8, 0.4, 0.4.
    if (!(std::fabs(dot) >= 1e-6)) return std::nullopt;
    for (int j = 0; j < 3; ++j) out.m[static_cast<std::size_t>(i * 3 + j)] = static_cast<float>(r[i * 3 + j] / dot);
  }
  return out;
}

}  // namespace media_metadata::dng::color
