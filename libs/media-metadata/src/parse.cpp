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

Result<Metadata> Metadata::parse(const std::filesystem::path& path) {
  std::filesystem::path resolved = sequence::resolve_path(path);
  auto ext = lower_extension(resolved);
  if (!ext) return fail(error::Error::unsupported("No file extension"));
  if (*ext != "mxf" && !is_isobmff(*ext)) return fail(error::Error::unsupported(*ext));
  MM_TRY(io::FileReader file, io::FileReader::open(resolved));
  if (is_isobmff(*ext)) return mp4::mp4_read_metadata(file, false);
  MM_TRY(Metadata m, smpte::mxf::mxf_read_metadata(file));
  // The record names the camera maker by its display name when the reader left it open.
  return m;
}

}  // namespace media_metadata::metadata
