// Canonical gamma and gamut names, and their projection onto the record's video section.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace media_metadata::metadata {
struct Metadata;
}

namespace media_metadata::color_name {

// The canonical spelling of a known gamma or gamut name ("slog3" gives "S-Log3"); other texts unchanged.
std::string canonical(std::string_view text);
// Sets the video gamma and colour gamut from the texts, each only when not yet set and not blank.
void project_color_to_video(metadata::Metadata& m, const std::optional<std::string>& gamma,
                            const std::optional<std::string>& gamut);

}  // namespace media_metadata::color_name
