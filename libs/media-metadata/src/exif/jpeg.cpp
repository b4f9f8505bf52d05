/*
 * Reads the Exif segment at the start of a JPEG stream and hands its TIFF payload to the parser.
 * The payload stays in memory, so thumbnail offsets index it directly. A bad marker, header or
 * length fails the parse, while an unusable thumbnail is just left empty.
 */
#include "common/result.hpp"
#include "media_metadata/exif/jpeg.hpp"

#include <cstring>

#include "media_metadata/io.hpp"

namespace media_metadata::exif::jpeg {

Result<JpegExif> parse_jpeg_impl(io::Reader& r, std::uint8_t maker, bool with_thumbnail) {
  std::uint8_t head[4];
  TAVRIN_TRY_VOID(io::read_exact(r, head, 4));
  // APP1 must directly follow SOI, so a JPEG that opens with APP0 is rejected.
  if (head[0] != 0xFF || head[1] != 0xD8 || head[2] != 0xFF || head[3] != 0xE1)
    return fail(error::Error::invalid_data("Not Valid JPEG Format"));
  std::uint8_t seg[8];
  TAVRIN_TRY_VOID(io::read_exact(r, seg, 8));
  std::uint16_t length = static_cast<std::uint16_t>(seg[0] << 8 | seg[1]);
  if (std::memcmp(seg + 2, "Exif\0\0", 6) != 0) return fail(error::Error::invalid_data("Not Valid EXIF Header"));
  // The length counts its own two bytes and the six-byte Exif header: 108 leaves 100 bytes of TIFF
  // data, and below 8 the subtraction would wrap.
  if (length <= 7) return fail(error::Error::invalid_data("EXIF APP1 段短于头部"));
  auto tiff_data = TAVRIN_TRY(io::read_declared_exact(r, length - 8u));
  io::MemReader tr(tiff_data);
  tiff::Parser p(true, maker);
  JpegExif out;
  out.ifds = TAVRIN_TRY(p.parse_tiff(tr, false));
  if (with_thumbnail) out.thumbnail = extract_ifd1_thumbnail(tiff_data, out.ifds);
  return out;
}

Result<std::vector<tiff::Ifd>> parse_jpeg(io::Reader& r, std::uint8_t maker) {
  auto j = TAVRIN_TRY(parse_jpeg_impl(r, maker, false));
  return std::move(j.ifds);
}

std::optional<std::vector<std::uint8_t>> extract_ifd1_thumbnail(std::span<const std::uint8_t> tiff_data,
                                                                const std::vector<tiff::Ifd>& ifds) {
  const tiff::Ifd* ifd1 = nullptr;
  for (const auto& i : ifds)
    if (i.group.kind == tiff::DirectoryGroup::MainIfd && i.group.number == 1) {
      ifd1 = &i;
      break;
    }
  if (!ifd1) return std::nullopt;
  const auto* off_f = ifd1->find(513);
  const auto* len_f = ifd1->find(514);
  if (!off_f || !len_f) return std::nullopt;
  auto off = off_f->value.first_uint();
  auto len = len_f->value.first_uint();
  // The minimum of two keeps the SOI check below in bounds.
  if (!off || !len || *len < 2 || *len > 1000000) return std::nullopt;
  // Summed in 64 bits so a huge offset cannot wrap: 900 + 200 fails against 1000 bytes.
  if (std::uint64_t{*off} + *len > tiff_data.size()) return std::nullopt;
  if (tiff_data[*off] != 0xFF || tiff_data[*off + 1] != 0xD8) return std::nullopt;
  return std::vector<std::uint8_t>(tiff_data.begin() + *off, tiff_data.begin() + *off + *len);
}

}  // namespace media_metadata::exif::jpeg
