/*
 * Finds the largest embedded picture outside the raw directory and returns it as encoded image
 * bytes. A compressed picture is handed on as stored, while uncompressed pixels are joined from
 * their blocks and encoded as WebP. Whatever is missing, oversized or unsupported gives nullopt,
 * which leaves the caller free to render from the raw plane.
 */
#include "media_metadata/dng/preview.hpp"

#include "media_metadata/io.hpp"
#include "media_metadata/thumbnail_norm.hpp"

namespace media_metadata::dng::preview {

namespace {
using exif::tiff::TagNamespace;
// 64 MiB for one block, and below it 67108864 pixels for the whole picture.
constexpr std::uint64_t kMaxBlock = 64ull << 20;
constexpr std::uint64_t kMaxPreviewPixels = 1ull << 26;

std::optional<std::vector<std::uint64_t>> values(const raw::Ifd& ifd, std::uint16_t tag) {
  const auto* f = ifd.find(tag, TagNamespace::Tiff);
  if (!f) return std::nullopt;
  auto u = f->value.iter_uint();
  if (!u) return std::nullopt;
  std::vector<std::uint64_t> out;
  for (auto x : *u) out.push_back(x);
  return out;
}

std::optional<std::vector<raw::BlockRange>> pairs(const raw::Ifd& ifd, std::uint16_t offsets, std::uint16_t counts) {
  auto o = values(ifd, offsets);
  auto c = values(ifd, counts);
  // Offsets and counts belong together by index, so lists of different lengths can't be used.
  if (!o || !c || o->size() != c->size() || o->empty()) return std::nullopt;
  std::vector<raw::BlockRange> out;
  for (std::size_t i = 0; i < o->size(); ++i) out.emplace_back((*o)[i], (*c)[i]);
  return out;
}
}  // namespace

std::optional<std::uint32_t> uint(const raw::Ifd& ifd, std::uint16_t tag) {
  const auto* f = ifd.find(tag, TagNamespace::Tiff);
  return f ? f->value.first_uint() : std::nullopt;
}

// Tiles are tried first, then strips.
std::optional<std::vector<raw::BlockRange>> image_blocks(const raw::Ifd& ifd) {
  if (auto t = pairs(ifd, 324, 325)) return t;
  return pairs(ifd, 273, 279);
}

const raw::Ifd* best_preview_ifd(const std::vector<raw::Ifd>& ifds, const raw::Ifd* exclude) {
  const raw::Ifd* best = nullptr;
  std::uint64_t best_size = 0;
  for (const auto& i : ifds) {
    // The test compares addresses, so exclude must point into this same list.
    if (&i == exclude) continue;
    auto pi = uint(i, 262);
    // A missing value equals neither number, so a directory without the tag is skipped.
    if (pi != 2u && pi != 6u) continue;
    if (!image_blocks(i)) continue;
    std::uint64_t size = std::uint64_t{uint(i, 256).value_or(0)} * uint(i, 257).value_or(0);
    // With equal sizes the later directory wins. A missing width or height counts as size 0, which
    // is chosen only while nothing larger is found.
    if (!best || size >= best_size) {
      best = &i;
      best_size = size;
    }
  }
  return best;
}

std::optional<std::vector<std::uint8_t>> read_at(io::Reader& r, std::uint64_t offset, std::uint64_t length) {
  // The length is a claim made by the file, so it is bounded before any reading.
  if (length == 0 || length > kMaxBlock) return std::nullopt;
  if (!r.seek(offset)) return std::nullopt;
  auto bytes = io::read_declared_exact(r, length);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

std::optional<std::vector<std::uint8_t>> read(const std::vector<raw::Ifd>& ifds, io::Reader& r) {
  const raw::Ifd* ifd = best_preview_ifd(ifds, raw::raw_ifd(ifds));
  if (!ifd) return std::nullopt;
  std::uint32_t compression = uint(*ifd, 259).value_or(1);
  auto blocks = image_blocks(*ifd);
  if (!blocks) return std::nullopt;
  // Only the first block is read, and its bytes are returned undecoded for the caller to
  // normalise.
  if (compression == 6 || compression == 7) return read_at(r, blocks->front().first, blocks->front().second);
  if (compression != 1) return std::nullopt;
  auto w = uint(*ifd, 256), h = uint(*ifd, 257);
  std::uint32_t spp = uint(*ifd, 277).value_or(3);
  if (!w || !h) return std::nullopt;
  // A missing bit depth is accepted; a present one must start with 8, because the samples are
  // copied as single bytes.
  if (const auto* bps = ifd->find(258, TagNamespace::Tiff); bps && bps->value.first_uint() != 8u) return std::nullopt;
  if (spp <= 2 || *w == 0 || *h == 0) return std::nullopt;
  const std::uint64_t pixels = std::uint64_t{*w} * *h;
  // Blocks may repeat one region: the joined pixels are bounded, not the blocks' sum.
  if (pixels > kMaxPreviewPixels) return std::nullopt;
  // With at most 2^26 pixels and a 32-bit sample count, the product stays within 64 bits.
  const std::uint64_t need = pixels * spp;
  std::vector<std::uint8_t> joined;
  for (const auto& [off, len] : *blocks) {
    auto b = read_at(r, off, len);
    if (!b) return std::nullopt;
    joined.insert(joined.end(), b->begin(), b->end());
    if (joined.size() >= need) break;  // what follows is not used
  }
  // Blocks that end early give no picture rather than a partly filled one.
  if (joined.size() < need) return std::nullopt;
  std::vector<std::uint8_t> rgba(static_cast<std::size_t>(pixels * 4));
  for (std::uint64_t p = 0; p < pixels; ++p) {
    // Samples past the third are stepped over: with 4 per pixel, pixel 10 starts at byte 40 and
    // bytes 40 to 42 are copied.
    const std::uint8_t* src = joined.data() + p * spp;
    std::uint8_t* dst = rgba.data() + p * 4;
    dst[0] = src[0];
    dst[1] = src[1];
    dst[2] = src[2];
    dst[3] = 255;
  }
  return thumbnail_norm::encode_rgba_to_webp(rgba, *w, *h);
}

}  // namespace media_metadata::dng::preview
