/*
 * Small helpers for subtitle work: progress events, a timestamp in seconds and file names reduced
 * to plain characters.
 */
#include "tavrin/asr/subtitle.hpp"

#include <chrono>

#include "tavrin/events.hpp"
#include "tavrin/shell/app.hpp"
#include "text.hpp"

namespace tavrin_app_lib::asr::subtitle {

void emit_progress(shell::App& app, std::string_view phase, std::string_view message, float progress, bool cancellable) {
  // The views are copied into strings, so the event does not depend on the caller's buffers.
  app.emit(events::kAsrProgressEvent, AsrProgressEvent{std::string(phase), progress, std::string(message), cancellable});
}

std::uint64_t unix_timestamp() {
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A system clock set before 1970 gives 0 instead of wrapping to a huge unsigned value.
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::string sanitize_filename(std::string_view name) {
  std::string out;
  for (std::size_t p = 0; p < name.size();) {
    const auto d = text::decode_at(name, p);
    // Letters and numbers of any script: ASCII alphanumerics, and every character outside ASCII
    // that is not white space or punctuation of the common blocks.
    const char32_t c = d.c;
    const bool ascii_alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other_letter = c >= 0x80 && !text::is_white_space(c) && !(c >= 0x2000 && c <= 0x206F) &&
                              !(c >= 0x3000 && c <= 0x303F) && !(c >= 0xFF00 && c <= 0xFF0F) && c != 0xFFFD && !(c >= 0x80 && c <= 0xBF);
    // A kept character is copied with all its bytes; a replaced one becomes a single underscore
    // however many bytes it had.
    if (ascii_alnum || other_letter || c == '-' || c == '_' || c == '.') out.append(name.substr(p, d.len));
    else out.push_back('_');
    p += d.len;
  }
  // Outer underscores are trimmed and inner ones stay: "(demo) v1" becomes "_demo__v1", then
  // "demo__v1". An empty name, or one with nothing but underscores left, becomes "timeline".
  const auto first = out.find_first_not_of('_');
  if (first == std::string::npos) return "timeline";
  out = out.substr(first, out.find_last_not_of('_') - first + 1);
  return out;
}

}  // namespace tavrin_app_lib::asr::subtitle
