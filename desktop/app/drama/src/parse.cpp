/*
 * Turns script text into episodes, beats, cast names, scene names and beat lengths, without
 * keeping state between calls. Text is read as UTF-8 through decode_at, which always advances by
 * at least one byte, so malformed input cannot stall a loop. split_episodes cuts at 第…集 headings,
 * and the text of each chunk is what split_beats takes; a beat's text and title then go to
 * extract_characters and extract_scene_name. Trimmed text and lines are views into the caller's
 * string, while chunks and names own their copies.
 */
#include "tavrin/drama/parse.hpp"

#include <algorithm>
#include <cmath>

namespace tavrin_app_lib::drama::parse {

namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;  // a byte that starts no valid sequence

struct Decoded {
  char32_t c;
  std::size_t len;
};

// Decodes the character at `pos` (which must be inside `s`).
Decoded decode_at(std::string_view s, std::size_t pos) {
  const auto b0 = static_cast<unsigned char>(s[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t len;
  char32_t c;
  char32_t min;
  // The lead byte fixes the length, the first payload bits and the smallest value that needs this
  // length. 场 is E5 9C BA: 5, 0x1C and 0x3A join to 0x573A.
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    return {kInvalid, 1};
  }
  if (s.size() - pos < len) return {kInvalid, 1};
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[pos + i]);
    if ((b & 0xC0) != 0x80) return {kInvalid, 1};
    c = (c << 6) | (b & 0x3F);
  }
  // Rejects overlong forms, values past Unicode and surrogates. C0 80 decodes to 0, below the min
  // of 0x80, so C0 counts as one bad byte and scanning resumes at 80.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return {kInvalid, 1};
  return {c, len};
}

constexpr std::u32string_view kNumerals = U"0123456789一二三四五六七八九十百零两";

bool is_numeral(char32_t c) { return kNumerals.find(c) != std::u32string_view::npos; }

bool starts_with_char(std::string_view s, char32_t c) { return !s.empty() && decode_at(s, 0).c == c; }

// The title of the n-th paragraph-mode chunk of an episode.
std::string unit_title(std::size_t n) { return "叙事单元" + std::to_string(n); }

}  // namespace

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto d = decode_at(text, pos);
    if (!is_white_space(d.c)) break;
    pos += d.len;
  }
  return text.substr(pos);
}

// Decoding only works forwards, so the end is found by remembering the last visible character
// instead of stepping back; all-blank text leaves end at 0.
std::string_view trim(std::string_view text) {
  text = trim_start(text);
  std::size_t end = 0;  // just past the last character that is not white space
  for (std::size_t pos = 0; pos < text.size();) {
    const auto d = decode_at(text, pos);
    pos += d.len;
    if (!is_white_space(d.c)) end = pos;
  }
  return text.substr(0, end);
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) pos += decode_at(text, pos).len;
  return n;
}

// The views point into `text`. A final line feed adds no empty line: "a\n" gives one line. A
// carriage return not followed by a line feed stays in the line.
std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t lf = text.find('\n', start);
    std::size_t next = lf == std::string_view::npos ? text.size() : lf + 1;
    std::string_view line = text.substr(start, (lf == std::string_view::npos ? text.size() : lf) - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    start = next;
  }
  return out;
}

// Each CRLF or lone CR becomes one LF. split_beats finds paragraphs by "\n\n", which "\r\n\r\n"
// does not contain.
std::string normalize_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Accepts 第, at least one numeral, then the suffix with nothing between: 第十二集 passes for 集, while
// 第集 and 第 3 集 do not. Text after the suffix is ignored.
bool is_numbered_heading(std::string_view line, char32_t suffix) {
  std::string_view s = trim_start(line);
  if (!starts_with_char(s, U'第')) return false;
  std::size_t pos = decode_at(s, 0).len;
  std::size_t numerals = 0;
  while (pos < s.size()) {
    const auto d = decode_at(s, pos);
    if (!is_numeral(d.c)) return numerals > 0 && d.c == suffix;
    ++numerals;
    pos += d.len;
  }
  return false;  // the line ends within the numerals
}

std::vector<EpisodeChunk> split_episodes(std::string_view script) {
  std::vector<EpisodeChunk> out;
  std::optional<std::string> title;
  std::string text;
  for (std::string_view line : lines(script)) {
    if (is_numbered_heading(line, U'集')) {
      // Closes the previous episode. Text before the first heading becomes an episode of its own
      // under a default title, unless it is blank.
      if (title) out.push_back({std::move(*title), std::move(text)});
      else if (!trim(text).empty()) out.push_back({"第1集", std::move(text)});
      title = std::string(trim(line));
      // Needed after the move above, which leaves the string in an unspecified state; it also
      // drops a blank preamble.
      text.clear();
      continue;
    }
    text.append(line);
    text.push_back('\n');
  }
  if (title) out.push_back({std::move(*title), std::move(text)});
  else if (!trim(text).empty()) out.push_back({"第1集", std::move(text)});
  return out;
}

std::vector<BeatChunk> split_beats(std::string_view episode_text) {
  std::vector<BeatChunk> out;
  const auto all = lines(episode_text);
  // One scene heading anywhere switches the whole episode to scene mode, so blank lines then no
  // longer divide it.
  const bool scene_mode = std::any_of(all.begin(), all.end(), [](std::string_view l) { return is_numbered_heading(l, U'场'); });

  if (scene_mode) {
    std::optional<BeatChunk> current;
    for (std::string_view line : all) {
      if (is_numbered_heading(line, U'场')) {
        if (current) out.push_back(std::move(*current));
        current = BeatChunk{std::string(trim(line)), {}};
        continue;
      }
      if (!current) continue;  // before the first scene heading
      current->text.append(line);
      current->text.push_back('\n');
    }
    if (current) out.push_back(std::move(*current));
    return out;
  }

  // Paragraph mode: paragraphs end at an empty line; they are packed whole into chunks.
  std::string chunk;
  std::size_t chunk_chars = 0;
  auto emit = [&] {
    out.push_back({unit_title(out.size() + 1), std::move(chunk)});
    chunk.clear();
    chunk_chars = 0;
  };
  std::size_t start = 0;
  for (;;) {
    const std::size_t sep = episode_text.find("\n\n", start);
    const std::string_view piece = episode_text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    const std::string_view para = trim(piece);
    if (!para.empty()) {
      const std::size_t para_chars = char_count(para);
      // Paragraphs are never cut: one longer than the limit fills a chunk alone. After a
      // 10-character paragraph chunk_chars is 11, so a following one of 20 is tested as 31.
      if (!chunk.empty() && chunk_chars + para_chars > kBeatChunkLimit) emit();
      chunk.append(para);
      chunk.push_back('\n');
      chunk_chars += para_chars + 1;
    }
    if (sep == std::string_view::npos) break;
    start = sep + 2;
  }
  if (!trim(chunk).empty()) emit();
  return out;
}

// Returns the names in the order written, repeats included, or nothing when there is no cast line.
// "人物：甲、乙" gives two names.
std::vector<std::string> extract_characters(std::string_view beat_text) {
  static constexpr std::string_view kPrefixes[] = {"出场人物：", "出场人物:", "人物：", "人物:"};
  std::vector<std::string> names;
  for (std::string_view raw : lines(beat_text)) {
    const std::string_view line = trim(raw);
    std::string_view rest;
    bool found = false;
    for (auto p : kPrefixes)
      if (line.starts_with(p)) {
        rest = line.substr(p.size());
        found = true;
        break;
      }
    if (!found) continue;
    // Separators: 、 ， , and the ASCII space.
    std::size_t piece_start = 0;
    auto take = [&](std::size_t end) {
      const std::string_view name = trim(rest.substr(piece_start, end - piece_start));
      if (!name.empty()) names.emplace_back(name);
    };
    for (std::size_t pos = 0; pos < rest.size();) {
      const auto d = decode_at(rest, pos);
      if (d.c == U'、' || d.c == U'，' || d.c == U',' || d.c == U' ') {
        take(pos);
        piece_start = pos + d.len;
      }
      pos += d.len;
    }
    take(rest.size());
    break;  // only the first cast line counts
  }
  return names;
}

std::optional<std::string> extract_scene_name(std::string_view beat_title) {
  const std::string_view title = trim(beat_title);
  if (!is_numbered_heading(title, U'场')) return std::nullopt;
  // The first 场 is the heading's suffix, as only 第 and numerals can precede it: 第3场 客厅 gives 客厅.
  const std::size_t at = title.find("场");
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view name = trim(title.substr(at + std::string_view("场").size()));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

// Shares the target in proportion to the weights, in whole seconds. Rounding and clamping are per
// beat, so the sum may miss the target: 10000 ms over three equal weights is 3 s each before
// clamping, 9000 in all.
std::vector<std::int64_t> allocate_beat_durations(std::int64_t episode_target_ms, std::span<const std::size_t> weights) {
  std::uint64_t sum = 0;
  for (auto w : weights) sum += w;
  // Avoids dividing by zero: with no weight at all, each share is 0 before the clamp.
  const double total = sum == 0 ? 1.0 : static_cast<double>(sum);
  std::vector<std::int64_t> out;
  out.reserve(weights.size());
  for (auto w : weights) {
    const double seconds = static_cast<double>(w) / total * static_cast<double>(episode_target_ms) / 1000.0;
    const double ms = std::round(seconds) * 1000.0;  // halves away from zero
    const double clamped = std::clamp(ms, static_cast<double>(kMinBeatDurationMs), static_cast<double>(kMaxBeatDurationMs));
    out.push_back(static_cast<std::int64_t>(clamped));
  }
  return out;
}

}  // namespace tavrin_app_lib::drama::parse
