#include "common/result.hpp"
#include "media_metadata/dng/raw.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <thread>

#include "media_metadata/dng/ljpeg.hpp"
#include "media_metadata/io.hpp"

namespace media_metadata::dng::raw {

namespace {
using exif::tiff::DirectoryGroup;
using exif::tiff::Field;
using exif::tiff::TagNamespace;

error::Error dng_error(std::string_view detail) { return error::Error::invalid_data(fmt::format("DNG: {}", detail)); }

const Field* first_field(const Ifd& ifd, std::uint16_t tag) { return ifd.find(tag, TagNamespace::Tiff); }

// The first field with the tag in the raw IFD, else in the whole list.
const Field* lookup(const Ifd* raw, const std::vector<Ifd>& ifds, std::uint16_t tag) {
  if (raw)
    if (const auto* f = first_field(*raw, tag)) return f;
  for (const auto& i : ifds)
    if (const auto* f = first_field(i, tag)) return f;
  return nullptr;
}

std::optional<std::vector<std::uint64_t>> uints(const Field* f) {
  if (!f) return std::nullopt;
  auto u = f->value.iter_uint();
  if (!u) return std::nullopt;
  std::vector<std::uint64_t> out;
  out.reserve(u->size());
  for (auto x : *u) out.push_back(x);
  return out;
}
}  // namespace

const Ifd* raw_ifd(const std::vector<Ifd>& ifds) {
  for (const auto& i : ifds)
    if (const auto* f = first_field(i, 262)) {
      auto v = f->value.first_uint();
      if (v == 32803u || v == 34892u) return &i;
    }
  for (const auto& i : ifds)
    if (const auto* f = first_field(i, 254); f && f->value.first_uint() == 0u) return &i;
  for (const auto& i : ifds)
    if (i.group.kind == DirectoryGroup::MainIfd || i.group.kind == DirectoryGroup::SubIfd) return &i;
  return nullptr;
}

std::optional<std::uint32_t> uint(const Ifd* raw, const std::vector<Ifd>& ifds, std::uint16_t tag) {
  const Field* f = lookup(raw, ifds, tag);
  return f ? f->value.first_uint() : std::nullopt;
}

std::optional<std::vector<BlockRange>> ranges(const Ifd* raw, const std::vector<Ifd>& ifds, std::uint16_t offsets,
                                              std::uint16_t counts) {
  auto o = uints(lookup(raw, ifds, offsets));
  if (!o) return std::nullopt;
  auto c = uints(lookup(raw, ifds, counts));
  if (!c || o->size() != c->size() || o->empty()) return std::nullopt;
  std::vector<BlockRange> out;
  out.reserve(o->size());
  for (std::size_t i = 0; i < o->size(); ++i) out.emplace_back((*o)[i], (*c)[i]);
  return out;
}

Result<std::vector<std::uint16_t>> decode_block_data(std::span<const std::uint8_t> block, std::uint32_t compression,
                                                     std::uint64_t max_samples) {
  if (compression == 1) {
    std::vector<std::uint16_t> out(block.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i)
      out[i] = static_cast<std::uint16_t>(block[2 * i] | (block[2 * i + 1] << 8));
    return out;
  }
  if (compression == 7) {
    auto img = TAVRIN_TRY(ljpeg::decode(block, max_samples));
    return std::move(img.samples);
  }
  return fail(dng_error(fmt::format("暂不支持 Compression={}", compression)));
}

Result<std::vector<std::vector<std::uint16_t>>> decode_blocks(const std::vector<std::vector<std::uint8_t>>& blocks,
                                                              std::uint32_t compression, std::uint64_t max_samples,
                                                              unsigned threads) {
  using Samples = std::vector<std::vector<std::uint16_t>>;
  const std::size_t n = blocks.size();
  if (n <= 1) {
    Samples out;
    for (const auto& b : blocks) {
      auto s = TAVRIN_TRY(decode_block_data(b, compression, max_samples));
      out.push_back(std::move(s));
    }
    return out;
  }
  unsigned hw = threads ? threads : std::thread::hardware_concurrency();
  std::size_t t = std::min<std::size_t>(n, hw ? hw : 1);
  std::size_t chunk = (n + t - 1) / t;
  struct Chunk {
    Samples samples;
    std::optional<error::Error> error;
  };
  std::vector<Chunk> results((n + chunk - 1) / chunk);
  auto work = [&](std::size_t c) {
    try {
      for (std::size_t k = c * chunk; k < std::min(n, (c + 1) * chunk); ++k) {
        auto s = decode_block_data(blocks[k], compression, max_samples);
        if (!s) {
          results[c].error = s.error();
          return;
        }
        results[c].samples.push_back(std::move(*s));
      }
    } catch (...) {
      // An allocation failure or any other fault of a worker fails the call, never the process.
      results[c].samples.clear();
      results[c].error = dng_error("解压线程 panic");
    }
  };
  {
    // Processor-bound decoding of one picture, one worker a core, joined before the call returns; the
    // application's pools are sized for calls that wait, and this library has none of its own.
    std::vector<std::jthread> workers;
    try {
      for (std::size_t c = 0; c < results.size(); ++c) workers.emplace_back(work, c);
    } catch (...) {
      // Workers that could not start leave their chunks to this thread.
      for (std::size_t c = workers.size(); c < results.size(); ++c) work(c);
    }
  }  // every worker joins here
  Samples out;
  for (auto& c : results) {
    if (c.error) return fail(std::move(*c.error));
    for (auto& s : c.samples) out.push_back(std::move(s));
  }
  return out;
}

Result<RawPlane> read_plane(const std::vector<Ifd>& ifds, io::Reader& r, unsigned threads) {
  const Ifd* raw = raw_ifd(ifds);
  auto width = uint(raw, ifds, 256);
  if (!width) return fail(dng_error("缺 ImageWidth"));
  auto height = uint(raw, ifds, 257);
  if (!height) return fail(dng_error("缺 ImageLength"));
  std::uint32_t compression = uint(raw, ifds, 259).value_or(1);
  auto tw = uint(raw, ifds, 322), tl = uint(raw, ifds, 323);
  std::vector<BlockRange> blocks;
  std::uint32_t bw, bh;
  if (tw && tl) {
    auto rg = ranges(raw, ifds, 324, 325);
    if (!rg) return fail(dng_error("缺 TileOffsets/TileByteCounts"));
    blocks = std::move(*rg);
    bw = *tw;
    bh = *tl;
  } else {
    auto rows = uint(raw, ifds, 278);
    auto rg = ranges(raw, ifds, 273, 279);
    if (!rg) return fail(dng_error("缺 StripOffsets/StripByteCounts"));
    blocks = std::move(*rg);
    bw = *width;
    bh = rows.value_or(*height);
  }
  if (bw == 0 || bh == 0) return fail(dng_error("分块尺寸为 0"));
  const std::uint64_t total = std::uint64_t{*width} * *height;
  if (total > kMaxPlaneSamples)
    return fail(dng_error(fmt::format("画面 {}×{} 超过 {} 个采样的上限", *width, *height, kMaxPlaneSamples)));
  const std::uint32_t across = static_cast<std::uint32_t>((std::uint64_t{*width} + bw - 1) / bw);
  const std::uint64_t down = (std::uint64_t{*height} + bh - 1) / bh;
  // Blocks past the last block row would be placed nowhere: they are neither read nor decoded.
  const std::uint64_t needed = std::uint64_t{across} * down;
  if (needed > 0 && blocks.size() > needed) blocks.resize(static_cast<std::size_t>(needed));
  // Every block decodes to at most its own size, and a lossless JPEG stream may decode past its data
  // as zero bits, so a few bytes can stand for a whole block. Blocks much larger than the image (a
  // column of 16384-sample-wide tiles over a one-sample-wide plane) would then hold many times the
  // plane in memory at once: their sizes together are bounded before anything is read.
  const std::uint64_t block_samples = std::uint64_t{bw} * bh;
  const std::uint64_t per_block = std::min(block_samples, ljpeg::kMaxSamples);
  if (per_block > kMaxBlockSamplesTotal / blocks.size())
    return fail(dng_error(fmt::format("{} 个 {}×{} 的分块超过 {} 个采样的上限", blocks.size(), bw, bh,
                                      kMaxBlockSamplesTotal)));
  // Blocks may not claim more bytes than the file holds (overlapping blocks would multiply memory).
  std::uint64_t file_size = TAVRIN_TRY(r.size());
  std::uint64_t claimed = 0;
  for (const auto& [off, len] : blocks) {
    claimed += len;
    if (claimed > file_size) return fail(dng_error("分块长度之和超过文件大小"));
  }
  RawPlane plane;
  plane.width = *width;
  plane.height = *height;
  plane.samples.assign(static_cast<std::size_t>(total), 0);
  std::vector<std::vector<std::uint8_t>> encoded;
  encoded.reserve(blocks.size());
  for (const auto& [off, len] : blocks) {
    TAVRIN_TRY_VOID(r.seek(off));
    auto bytes = TAVRIN_TRY(io::read_declared_exact(r, len));
    encoded.push_back(std::move(bytes));
  }
  auto decoded = TAVRIN_TRY(decode_blocks(encoded, compression, per_block, threads));
  encoded.clear();
  if (across == 0) return plane;
  for (std::size_t k = 0; k < decoded.size(); ++k) {
    const auto& s = decoded[k];
    std::uint64_t trow = k / across, tcol = k % across;
    std::uint64_t x0 = tcol * bw;
    std::uint64_t copy_w = x0 >= *width ? 0 : std::min<std::uint64_t>(bw, *width - x0);
    for (std::uint64_t rr = 0;; ++rr) {
      std::uint64_t y = trow * bh + rr;
      if (y >= *height || rr * bw >= s.size()) break;
      std::uint64_t n = std::min<std::uint64_t>(s.size() - rr * bw, copy_w);
      std::copy_n(s.begin() + static_cast<std::ptrdiff_t>(rr * bw), n,
                  plane.samples.begin() + static_cast<std::ptrdiff_t>(y * *width + x0));
    }
  }
  return plane;
}

}  // namespace media_metadata::dng::raw
