/*
 * Finds the ARRIRAW file that holds a requested frame of an image sequence and reads timed
 * metadata from its header. A path is first expanded to a file list, the frame number is mapped to
 * an index in that list, and the chosen file is then read. A path that yields no list is read as a
 * single file.
 */
#include <cstring>
#include <system_error>

#include "common/result.hpp"
#include "common/utf8.hpp"
#include "media_metadata/maker_formats/arri_header.hpp"
#include "media_metadata/sequence.hpp"

namespace media_metadata::maker_formats::arri {

namespace {
// The number after the last dot of the name without its extension: an unsigned 32-bit decimal, "+" allowed.
std::optional<std::uint32_t> frame_number(const std::filesystem::path& p) {
  // "A001.0001234.ari" has the stem "A001.0001234", which gives 1234.
  std::string stem = p.stem().native();
  if (!common::valid_utf8(stem)) return std::nullopt;
  auto dot = stem.rfind('.');
  std::string_view t = dot == std::string::npos ? std::string_view(stem) : std::string_view(stem).substr(dot + 1);
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps v far below the 64-bit limit.
    if (v > UINT32_MAX) return std::nullopt;
  }
  return static_cast<std::uint32_t>(v);
}
}  // namespace

std::vector<std::filesystem::path> arriraw_frame_files(const std::filesystem::path& path) {
  std::error_code ec;
  auto seq = std::filesystem::is_directory(path, ec) ? sequence::primary_in_dir(path) : sequence::sequence_of(path);
  if (!seq) return {};
  return seq->frames;
}

std::size_t arriraw_index_for_frame(const std::vector<std::filesystem::path>& files, std::uint32_t frame) {
  // Needed before front() and before size() - 1, which would wrap.
  if (files.empty()) return 0;
  std::uint32_t start = frame_number(files.front()).value_or(0);
  // With 100 files starting at 1001, frame 1005 is taken as a file number and gives index 4, while
  // frame 5 stays index 5.
  std::uint32_t offset = files.size() < start && frame >= start ? start : 0;
  std::size_t index = frame - offset;
  // A frame past the end gets the last file.
  return std::min(index, files.size() - 1);
}

Result<metadata::TimedMeta> ari_read_timed_meta_file(const std::filesystem::path& path) {
  io::FileReader file = TAVRIN_TRY(io::FileReader::open(path));
  std::vector<std::uint8_t> header(kAriHeaderSize);
  TAVRIN_TRY_VOID(io::read_exact(file, header.data(), header.size()));
  // The same two checks as the clip reader, with its texts.
  if (std::memcmp(header.data(), "ARRI", 4) != 0 && std::memcmp(header.data(), "CDXA", 4) != 0) {
    // The full reader runs again only to obtain its error; if it accepts the header, reading goes
    // on.
    io::MemReader again(header);
    auto refused = ari_read_metadata(again);
    if (!refused) return fail(refused.error());
  }
  // Assembled low byte first, so bytes 12 34 56 78 give 0x78563412.
  std::uint32_t order = header[4] | (header[5] << 8) | (header[6] << 16) | (static_cast<std::uint32_t>(header[7]) << 24);
  if (order != 0x78563412u) return fail(error::Error::unsupported("Unsupported ARRIRAW byte order"));
  metadata::TimedMeta tm;
  tm.data = metadata::TimedMetaData(parse_ari_frame_metadata(header));
  tm.timecode = parse_ari_header_timecode(header);
  return tm;
}

Result<metadata::TimedMeta> ari_sequence_frame_timed_meta(const std::filesystem::path& path, std::uint32_t frame) {
  auto files = arriraw_frame_files(path);
  if (files.empty()) return ari_read_timed_meta_file(path);
  return ari_read_timed_meta_file(files[arriraw_index_for_frame(files, frame)]);
}

}  // namespace media_metadata::maker_formats::arri
