/*
 * Brings differing spellings of gamma and gamut names to one form and stores them in the video
 * metadata. canonical compares names in the reduced form made by normal_form, aliases first, and
 * project_color_to_video fills only fields that are still unset.
 */
#include "media_metadata/color_name.hpp"

#include "media_metadata/metadata.hpp"
#include "text.hpp"

namespace media_metadata::color_name {

using detail::trim_unicode;

namespace {
std::string normal_form(std::string_view t) {
  std::string out;
  for (char c : t) {
    // Case, spaces and punctuation are dropped, so "s log 3" and "S-Log3" both become "slog3". The
    // plus sign stays because DCI-P3 and DCI-P3+ would otherwise be equal.
    if (c >= 'A' && c <= 'Z') out.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+') out.push_back(c);
  }
  return out;
}

constexpr const char* kCanonical[] = {
    "S-Log", "S-Log2", "S-Log3", "S-Log3.Cine", "S-Cinetone", "Scene Linear", "Cine1", "Cine2", "Cine3", "Cine4",
    "Still", "Camera Log S3", "Rec.709", "Rec.2020", "HLG", "PQ", "SMPTE ST 240", "xvYCC", "Canon Log",
    "Canon Log 2", "Canon Log 3", "V-Log", "V-709", "F-Log", "F-Log2", "I-Log", "D-Log", "D-Log M", "D-Log2",
    "D-Cinelike", "S-Gamut", "S-Gamut3", "S-Gamut3.Cine", "Cinema Gamut", "DCI-P3", "DCI-P3+", "IMF P3D65",
    "Camera Gamut S3", "Camera Gamut SC", "V-Gamut", "Default"};
constexpr std::pair<const char*, const char*> kAliases[] = {
    {"CLogV1", "Canon Log"}, {"CLogV2", "Canon Log 2"}, {"CLogV3", "Canon Log 3"}};

}  // namespace

std::string canonical(std::string_view text) {
  std::string n = normal_form(text);
  for (const auto& [alias, name] : kAliases)
    if (n == normal_form(alias)) return name;
  for (const char* name : kCanonical)
    if (n == normal_form(name)) return name;
  // An unknown name is returned exactly as given, not in its reduced form.
  return std::string(text);
}

void project_color_to_video(metadata::Metadata& m, const std::optional<std::string>& gamma,
                            const std::optional<std::string>& gamut) {
  if (gamma && !m.video.gamma) {
    auto t = trim_unicode(*gamma);
    // Text that is blank after trimming leaves the field unset.
    if (!t.empty()) m.video.gamma = canonical(t);
  }
  if (gamut && !m.video.color_gamut) {
    auto t = trim_unicode(*gamut);
    if (!t.empty()) m.video.color_gamut = canonical(t);
  }
}

}  // namespace media_metadata::color_name
