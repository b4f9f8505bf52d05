/*
 * Produces a JPEG thumbnail from the first picture of an MXF clip whose frame starts with "SBR",
 * using an external decoder library. The library path is checked before the clip is opened, then
 * the frame header is validated, and only then is the decoder called. The loaded library is kept
 * in the shared kit state under a mutex. Every failure gives an empty optional.
 */
#include "media_metadata/sony_raw.hpp"

#include <cstring>
#include <system_error>

#include "common/utf8.hpp"
#include "kits_state.hpp"
#include "media_metadata/kits.hpp"
#include "media_metadata/smpte/mxf.hpp"
#include "shims/sony_raw.hpp"

namespace media_metadata::sony_raw {

std::optional<std::filesystem::path> configured_library_path(const Kits& kits) {
  const auto& lib = kits.paths().sony_raw_lib;
  if (!lib) return std::nullopt;
  // The error_code overload keeps file system errors from throwing; they count as "no library".
  std::error_code ec;
  if (!std::filesystem::is_regular_file(*lib, ec)) return std::nullopt;
  return *lib;
}

std::optional<std::vector<std::uint8_t>> read_first_essence_bytes(io::Reader& r) {
  auto info = smpte::mxf::mxf_read(r);
  if (!info) return std::nullopt;
  auto layout = smpte::mxf::first_content_package_layout(*info);
  if (!layout) return std::nullopt;
  return smpte::mxf::read_picture_element_at(r, layout->offset, layout->edit_unit_byte_count, layout->element_count);
}

std::optional<std::vector<std::uint8_t>> xocn_extract_thumbnail(const std::filesystem::path& path, const Kits& kits) {
  // Without the kit nothing can decode the frame: the first picture (a whole frame, megabytes for a 4K
  // clip of another codec) is not read for nothing.
  auto lib = configured_library_path(kits);
  if (!lib) return std::nullopt;
  auto file = io::FileReader::open(path);
  if (!file) return std::nullopt;
  auto frame = read_first_essence_bytes(*file);
  // The size test comes first, because bytes up to index 11 are read below.
  if (!frame || frame->size() < 12 || std::memcmp(frame->data(), "SBR", 3) != 0) return std::nullopt;
  // Both sizes are big-endian, and the height is stored halved: bytes 10 00 04 38 mean 4096 wide
  // and 1080 * 2 = 2160 high.
  std::uint32_t width = (static_cast<std::uint32_t>((*frame)[8]) << 8) | (*frame)[9];
  std::uint32_t half_height = (static_cast<std::uint32_t>((*frame)[10]) << 8) | (*frame)[11];
  if (width == 0 || width % 2 != 0 || half_height == 0) return std::nullopt;
  detail::KitsState* state = kits.state();
  if (!state) return std::nullopt;
  auto library = [state, &lib]() -> std::shared_ptr<const ::sony_raw::Library> {
    // The lock makes concurrent callers share one load. If loading gives null, the next call tries
    // again.
    std::lock_guard lock(state->sony_m);
    if (!state->sony) state->sony = ::sony_raw::load_library(lib->native());
    return state->sony;
  };
  auto jpeg = ::sony_raw::decode_xocn_thumbnail(library, *frame, width, half_height * 2);
  if (jpeg.empty()) return std::nullopt;
  return jpeg;
}

}  // namespace media_metadata::sony_raw
