// Any bytes as a screenplay: the parser must not crash, and what it gives must hold its own rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/drama/parse.hpp"

namespace parse = tavrin_app_lib::drama::parse;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string script = parse::normalize_line_endings(raw);
  if (script.find('\r') != std::string::npos) std::abort();
  std::size_t total = 0;
  for (const auto& episode : parse::split_episodes(script)) {
    const auto beats = parse::split_beats(episode.text);
    std::vector<std::size_t> weights;
    for (const auto& beat : beats) {
      (void)parse::extract_characters(beat.text);
      (void)parse::extract_scene_name(beat.title);
      weights.push_back(parse::char_count(beat.text));
      // Every beat text built from lines ends with a line feed.
      if (!beat.text.empty() && beat.text.back() != '\n') std::abort();
    }
    for (auto d : parse::allocate_beat_durations(static_cast<std::int64_t>(size) * 997 - 50'000, weights))
      if (d < parse::kMinBeatDurationMs || d > parse::kMaxBeatDurationMs) std::abort();
    total += beats.size();
  }
  (void)total;
  return 0;
}
