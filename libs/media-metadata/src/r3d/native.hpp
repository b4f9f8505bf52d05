// Text rules of the native R3D reader, shared by its clip and per-frame halves.
#pragma once

#include <optional>
#include <string>

namespace media_metadata::r3d::native {

// A lens text whose trimmed form reads "unknown" in any case counts as absent; others stay as they are.
std::optional<std::string> lens_text(const std::optional<std::string>& text);
// The shutter fraction with two decimals, trailing zeros and then a trailing dot removed.
std::string shutter_fraction_text(float fraction);

}  // namespace media_metadata::r3d::native
