/*
 * Turns a raw sensor plane into a small RGBA image by averaging square blocks of samples per
 * colour. The block size comes from the target, while black and white levels, neutral and exposure
 * come from tags looked up in the raw directory first and then in the others. Block means are
 * scaled by gains, passed through the camera matrix when one is available, and encoded to bytes.
 * Sums and counts are filled in one pass over the plane, and a second pass over the output pixels
 * reads them.
 */
#include "media_metadata/dng/thumbnail.hpp"

#include <algorithm>
#include <cmath>

#include "media_metadata/dng/color.hpp"

namespace media_metadata::dng::thumbnail {

namespace {
using exif::tiff::Field;
using exif::tiff::TagNamespace;
using exif::value::SRational;
using exif::value::Undefined;
using exif::value::URational;

// The raw directory wins over the others, and among those the first match in list order wins. A
// null raw directory just skips the first step.
const Field* lookup(const raw::Ifd* raw, const std::vector<raw::Ifd>& ifds, std::uint16_t tag) {
  if (raw)
    if (const auto* f = raw->find(tag)) return f;
  for (const auto& i : ifds)
    if (const auto* f = i.find(tag)) return f;
  return nullptr;
}

std::optional<double> value_at(const Field& f, std::size_t i) {
  const auto& v = f.value;
  if (const auto* r = v.as<std::vector<URational>>()) {
    if (i >= r->size()) return std::nullopt;
    auto x = (*r)[i];
    // A zero denominator is read as 1, so 5/0 gives 5 and the result stays finite.
    return static_cast<double>(x.num) / static_cast<double>(x.den <= 1 ? 1 : x.den);
  }
  if (const auto* s = v.as<std::vector<SRational>>()) {
    if (i >= s->size()) return std::nullopt;
    auto x = (*s)[i];
    return static_cast<double>(x.num) / static_cast<double>(x.den < 2 ? 1 : x.den);
  }
  if (const auto* d = v.as<std::vector<double>>()) {
    if (i >= d->size()) return std::nullopt;
    return (*d)[i];
  }
  if (auto u = v.iter_uint()) {
    if (i >= u->size()) return std::nullopt;
    return (*u)[i];
  }
  return std::nullopt;
}

float encode(float v) {
  // NaN has to go before the clamp, because clamp compares with less-than and would hand NaN
  // straight through.
  if (std::isnan(v)) v = 0;
  v = std::clamp(v, 0.0f, 1.0f);
  // This is the sRGB transfer curve, linear near black and a power of 1/2.4 above: 0.5 becomes
  // about 0.735, which to_byte turns into 188.
  v = v <= 0.0031308f ? v * 12.92f : 1.055f * std::pow(v, 0.41666666f) - 0.055f;
  return v;
}

std::uint8_t to_byte(float v) {
  float x = std::round(v * 255.0f);
  // Converting NaN to an integer is undefined, so it is caught before the cast.
  if (std::isnan(x)) return 0;
  return static_cast<std::uint8_t>(std::clamp(x, 0.0f, 255.0f));
}
}  // namespace

// A missing tag and an index past the end both give an empty result, so callers can supply their
// default with value_or.
std::optional<double> rational_at(const raw::Ifd* raw, const std::vector<raw::Ifd>& ifds, std::uint16_t tag,
                                  std::size_t index) {
  const Field* f = lookup(raw, ifds, tag);
  return f ? value_at(*f, index) : std::nullopt;
}

std::optional<RenderedThumbnail> render(const std::vector<raw::Ifd>& ifds, const raw::RawPlane& plane,
                                        std::uint32_t target) {
  const std::size_t width = plane.width, height = plane.height;
  // The sample count is checked here because the loops below index the plane without further
  // bounds checks.
  if (width == 0 || height == 0 || target == 0 || plane.samples.size() < width * height) return std::nullopt;
  // The division rounds up and odd results are raised to even, so a block covers whole 2x2 filter
  // cells. For 6000x4000 and target 256 the step is 24 and the output 250x166; the last 16 rows
  // are left out.
  std::size_t step = (std::max(width, height) + target - 1) / target;
  if (step < 2) step = 1;
  if (step % 2) ++step;
  if (width < step || height < step) return std::nullopt;
  const std::size_t ow = width / step, oh = height / step;

  const raw::Ifd* raw = raw::raw_ifd(ifds);
  // The colour filter pattern, else red-green / green-blue.
  std::size_t prow = 2, pcol = 2;
  std::vector<std::uint8_t> pattern{0, 1, 1, 2};
  {
    const Field* dim = lookup(raw, ifds, 33421);
    const Field* pat = lookup(raw, ifds, 33422);
    auto d = dim ? dim->value.iter_uint() : std::nullopt;
    const auto* p = pat ? pat->value.as<Undefined>() : nullptr;
    // The product must equal the byte count, which keeps the pattern indexing in the loop within
    // bounds. As the bytes are not empty, neither dimension can be zero. The product is taken in
    // 64 bits so it cannot wrap.
    if (d && d->size() == 2 && p && !p->bytes.empty() && std::uint64_t{(*d)[0]} * (*d)[1] == p->bytes.size()) {
      prow = (*d)[0];
      pcol = (*d)[1];
      pattern = p->bytes;
    }
  }
  // Codes index three sums per output pixel, so larger ones are folded onto 2.
  for (auto& c : pattern) c = std::min<std::uint8_t>(c, 2);
  std::vector<std::uint16_t> lin;
  if (const Field* t = lookup(raw, ifds, 50712))
    if (auto u = t->value.iter_uint(); u && u->size() > 0)
      for (auto x : *u) lin.push_back(static_cast<std::uint16_t>(std::min<std::uint32_t>(x, 65535)));
  double black = rational_at(raw, ifds, 50714, 0).value_or(0.0);
  double white = rational_at(raw, ifds, 50717, 0).value_or(65535.0);
  double nr = rational_at(raw, ifds, 50728, 0).value_or(1.0);
  double ng = rational_at(raw, ifds, 50728, 1).value_or(1.0);
  double nb = rational_at(raw, ifds, 50728, 2).value_or(1.0);
  float gain = 1.0f;
  if (auto be = rational_at(raw, ifds, 50730, 0)) gain = std::pow(2.0f, static_cast<float>(*be));

  auto matrix = color::CameraToSrgb::from_ifds(ifds);
  float gr, gg, gb;
  if (matrix) {
    gr = gg = gb = gain;
  } else {
    auto ratio = [](double num, double den) { return static_cast<float>(den > 0.000001 ? num / den : 1.0); };
    // Without a matrix, red and blue are balanced against green: a neutral of 0.5, 1, 0.8 gives
    // factors 2, 1 and 1.25.
    gr = gain * ratio(ng, nr);
    gg = gain * ratio(ng, ng);
    gb = gain * ratio(ng, nb);
  }

  // The floor of 1 keeps the division valid when white does not exceed black.
  const float scale = static_cast<float>(1.0 / std::max(white - black, 1.0));
  const float blackf = static_cast<float>(black);
  std::vector<float> sum(ow * oh * 3, 0.0f);
  std::vector<std::uint32_t> count(ow * oh * 3, 0);
  std::size_t py = 0;
  for (std::size_t y = 0; y < oh * step; ++y) {
    const std::uint16_t* row = plane.samples.data() + y * width;
    const std::uint8_t* prow_codes = pattern.data() + py * pcol;
    const std::size_t oy = y / step;
    std::size_t px = 0;
    for (std::size_t x = 0; x < ow * step; ++x) {
      std::size_t c = prow_codes[px];
      std::uint32_t s = row[x];
      // Samples beyond the end of the table take its last entry.
      if (!lin.empty()) s = s < lin.size() ? lin[s] : lin.back();
      std::size_t o = (oy * ow + x / step) * 3 + c;
      sum[o] += (static_cast<float>(s) - blackf) * scale;
      count[o] += 1;
      if (++px == pcol) px = 0;
    }
    if (++py == prow) py = 0;
  }

  RenderedThumbnail out;
  out.width = static_cast<std::uint32_t>(ow);
  out.height = static_cast<std::uint32_t>(oh);
  // Filling with 255 also sets alpha, which the loop below leaves alone.
  out.rgba.assign(ow * oh * 4, 255);
  for (std::size_t i = 0; i < ow * oh; ++i) {
    float ch[3];
    for (int c = 0; c < 3; ++c) {
      std::size_t o = i * 3 + static_cast<std::size_t>(c);
      ch[c] = count[o] ? sum[o] / static_cast<float>(count[o]) : 0.0f;
    }
    ch[0] *= gr;
    ch[1] *= gg;
    ch[2] *= gb;
    if (matrix) {
      const auto& m = matrix->m;
      float r = m[0] * ch[0] + m[1] * ch[1] + m[2] * ch[2];
      float g = m[3] * ch[0] + m[4] * ch[1] + m[5] * ch[2];
      float b = m[6] * ch[0] + m[7] * ch[1] + m[8] * ch[2];
      ch[0] = r;
      ch[1] = g;
      ch[2] = b;
    }
    for (int c = 0; c < 3; ++c) out.rgba[i * 4 + static_cast<std::size_t>(c)] = to_byte(encode(ch[c]));
  }
  return out;
}

}  // namespace media_metadata::dng::thumbnail
