#include "media_metadata/color_name.hpp"

#include "media_metadata/metadata.hpp"

namespace media_metadata::color_name {

namespace {
std::string normal_form(std::string_view t) {
  std::string out;
  for (char c : t) {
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

// Unicode white space at both ends (ASCII and the common multi-byte spaces).
std::string_view trim_unicode(std::string_view s) {
  auto lead = [](std::string_view v) -> std::size_t {
    if (v.empty()) return 0;
    unsigned char c = static_cast<unsigned char>(v[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (v.size() >= 2 && c == 0xC2 && (static_cast<unsigned char>(v[1]) == 0x85 || static_cast<unsigned char>(v[1]) == 0xA0)) return 2;
    if (v.size() >= 3 && c == 0xE3 && static_cast<unsigned char>(v[1]) == 0x80 && static_cast<unsigned char>(v[2]) == 0x80) return 3;
    if (v.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(v[1]) == 0x80) {
      unsigned char d = static_cast<unsigned char>(v[2]);
      if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
    }
    if (v.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(v[1]) == 0x81 && static_cast<unsigned char>(v[2]) == 0x9F) return 3;
    if (v.size() >= 3 && c == 0xE1 && static_cast<unsigned char>(v[1]) == 0x9A && static_cast<unsigned char>(v[2]) == 0x80) return 3;
    return 0;
  };
  for (std::size_t n; (n = lead(s)) > 0;) s.remove_prefix(n);
  // Trailing: test the last one, two or three bytes.
  for (bool changed = true; changed && !s.empty();) {
    changed = false;
    for (std::size_t k = 1; k <= 3 && k <= s.size(); ++k)
      if (lead(s.substr(s.size() - k)) == k) {
        s.remove_suffix(k);
        changed = true;
        break;
      }
  }
  return s;
}
}  // namespace

std::string canonical(std::string_view text) {
  std::string n = normal_form(text);
  for (const auto& [alias, name] : kAliases)
    if (n == normal_form(alias)) return name;
  for (const char* name : kCanonical)
    if (n == normal_form(name)) return name;
  return std::string(text);
}

void project_color_to_video(metadata::Metadata& m, const std::optional<std::string>& gamma,
                            const std::optional<std::string>& gamut) {
  if (gamma && !m.video.gamma) {
    auto t = trim_unicode(*gamma);
    if (!t.empty()) m.video.gamma = canonical(t);
  }
  if (gamut && !m.video.color_gamut) {
    auto t = trim_unicode(*gamut);
    if (!t.empty()) m.video.color_gamut = canonical(t);
  }
}

}  // namespace media_metadata::color_name
