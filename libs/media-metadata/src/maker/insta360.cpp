#include "media_metadata/maker/insta360.hpp"

namespace media_metadata::manu::insta360 {

std::optional<std::string> Insta360Trailer::log_gamma() const {
  if (!color_mode) return std::nullopt;
  std::string reduced;
  for (char c : *color_mode) {
    if (c >= 'A' && c <= 'Z') reduced.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) reduced.push_back(c);
  }
  if (reduced == "log" || reduced == "ilog") return std::string("i-log");
  return std::nullopt;
}

// The trailer's records are read by the Insta360 reader; until it exists no file has a trailer.
[[nodiscard]] Result<std::optional<Insta360Trailer>> read_trailer(io::Reader&) { return std::optional<Insta360Trailer>{}; }
[[nodiscard]] Result<std::optional<Insta360Trailer>> read_trailer_with_thumbnail(io::Reader&) {
  return std::optional<Insta360Trailer>{};
}

}  // namespace media_metadata::manu::insta360
