#include <cstring>
#include <string>

#include "media_metadata/io.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/sequence.hpp"
#include "media_metadata/mp4/mp4.hpp"
#include "media_metadata/smpte/mxf.hpp"

namespace media_metadata::metadata {

namespace {
// Extensions whose reader is part of this library.
constexpr const char* kReaders[] = {"mp4", "mov", "m4v", "crm", "osv", "insv", "mxf"};
// ISO-BMFF/QuickTime family.
bool is_isobmff(const std::string& e) {
  return e == "mp4" || e == "mov" || e == "m4v" || e == "crm" || e == "osv" || e == "insv";
}

std::optional<std::string> lower_extension(const std::filesystem::path& p) {
  if (!p.has_extension()) return std::nullopt;
  std::string e = p.extension().string();
  e.erase(0, 1);
  if (e.empty()) return std::nullopt;
  for (auto& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return e;
}
}  // namespace

bool has_metadata_parser(std::string_view ext) {
  for (const char* r : kReaders)
    if (ext == r) return true;
  return false;
}

bool is_nikon_isobmff(io::Reader& r) {
  std::uint8_t head[12];
  bool nikon = r.seek(0) && io::read_exact(r, head, sizeof head) && std::memcmp(head + 4, "ftyp", 4) == 0 &&
               std::memcmp(head + 8, "niko", 4) == 0;
  return r.seek(0) && nikon;
}

void nikon_raw_postprocess(Metadata& m) {
  if (!m.maker || !std::holds_alternative<NikonMeta>(*m.maker)) return;
  const auto& n = std::get<NikonMeta>(*m.maker);
  if (!m.general.file && n.original_filename) m.general.file = n.original_filename;
  if (m.video.codec != "N-RAW" && m.video.codec != "R3D NE") return;
  m.general.format = m.video.codec;
  m.video.codec = "Nikon RAW";
  if (n.frame_width && n.frame_height) {
    m.video.width = n.frame_width;
    m.video.height = n.frame_height;
  }
}

[[nodiscard]] Result<Metadata> Metadata::parse(const std::filesystem::path& path) {
  std::filesystem::path resolved = sequence::resolve_path(path);
  auto ext = lower_extension(resolved);
  if (!ext) return fail(error::Error::unsupported("No file extension"));
  bool raw = *ext == "r3d" || *ext == "nev";
  if (*ext != "mxf" && !is_isobmff(*ext) && !raw) return fail(error::Error::unsupported(*ext));
  MM_TRY(io::FileReader file, io::FileReader::open(resolved));
  if (is_isobmff(*ext)) return mp4::mp4_read_metadata(file, false);
  if (raw) {
    // Nikon's N-RAW and R3D NE clips are ISO-BMFF files; other R3D files need the RED reader.
    if (!is_nikon_isobmff(file)) return fail(error::Error::unsupported(*ext));
    MM_TRY(Metadata m, mp4::mp4_read_metadata(file, false));
    nikon_raw_postprocess(m);
    return m;
  }
  MM_TRY(Metadata m, smpte::mxf::mxf_read_metadata(file));
  // The record names the camera maker by its display name when the reader left it open.
  return m;
}

}  // namespace media_metadata::metadata
