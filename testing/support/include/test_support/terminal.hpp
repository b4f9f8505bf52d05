#pragma once
// What a terminal shows of a program's output, read from a transcript of the terminal (`script`'s).

#include <optional>
#include <string>
#include <string_view>

namespace test_support {

// The last text drawn in place: what follows the last carriage return before the last "clear to the
// end of the line" (ESC [ K), up to it. None where the transcript has no such line.
inline std::optional<std::string> last_drawn_line(std::string_view transcript) {
  const auto cleared = transcript.rfind("\x1b[K");
  if (cleared == std::string_view::npos) return std::nullopt;
  const auto drawn = transcript.rfind('\r', cleared);
  if (drawn == std::string_view::npos) return std::nullopt;
  return std::string(transcript.substr(drawn + 1, cleared - drawn - 1));
}

}  // namespace test_support
