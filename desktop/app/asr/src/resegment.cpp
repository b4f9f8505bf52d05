/*
 * Regroups timed words into subtitle lines. resegment_words cuts the word stream after sentence
 * marks, splits long sentences by character count when a limit is given and then by duration,
 * joins brief lines to a neighbour, and finally moves leading punctuation back a line. Words keep
 * their order and times through these stages, so a line's times come from its first and last word.
 * The two functions at the end feed it from a subtitle document or from recognizer segments and
 * turn the lines into cues.
 */
#include "tavrin/asr/resegment.hpp"

#include <algorithm>
#include <utility>

#include "text.hpp"

namespace tavrin_app_lib::asr::resegment {

// __extension__ keeps pedantic builds from warning about the non-standard 128-bit types.
__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

namespace {

// Looks at one character without context, so a word ending in an abbreviation's dot also ends a
// sentence.
bool is_sentence_end(char32_t c) { return c == '!' || c == '.' || c == '?' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F; }
bool is_clause_punctuation(char32_t c) {
  return c == ',' || c == ':' || c == ';' || c == 0x2014 || c == 0x2026 || c == 0x3001 || c == 0xFF0C || c == 0xFF1A ||
         c == 0xFF1B;
}
bool is_break(char32_t c) { return c != 0 && (is_sentence_end(c) || is_clause_punctuation(c)); }

std::string joined(const WordTimestamp* first, const WordTimestamp* last) {
  std::string s;
  for (auto* w = first; w != last; ++w) s += w->text;
  return s;
}
// Measures the words as one trimmed text: " Hello" and " world" give 11, since the leading space
// is dropped and the inner one counts.
std::size_t run_length(const WordTimestamp* first, const WordTimestamp* last) {
  return count_display_chars(text::trim(joined(first, last)));
}
std::size_t line_length(const Line& l) { return run_length(l.data(), l.data() + l.size()); }
// Spans from the first start to the last end, pauses included. An empty run, or an end not after
// the start, gives 0 instead of wrapping the unsigned subtraction.
std::uint64_t run_duration(const WordTimestamp* first, const WordTimestamp* last) {
  if (first == last) return 0;
  const auto end = (last - 1)->end_ms;
  return end > first->start_ms ? end - first->start_ms : 0;
}
std::uint64_t line_duration(const Line& l) { return run_duration(l.data(), l.data() + l.size()); }
// Words that touch or overlap have a pause of 0.
std::uint64_t pause(const WordTimestamp& before, const WordTimestamp& after) {
  return after.start_ms > before.end_ms ? after.start_ms - before.end_ms : 0;
}
// Mid-point of a word, without overflow.
u128 middle(std::uint64_t a, std::uint64_t b) {
  // Widening one operand before the addition makes the whole sum 128-bit.
  return (static_cast<u128>(a) + b) / 2;
}

bool cjk_range(char32_t c, bool with_punctuation) {
  if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF)) return true;
  return with_punctuation && ((c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF));
}

Line slice(const Line& run, std::size_t from, std::size_t to) {
  return Line(run.begin() + static_cast<std::ptrdiff_t>(from), run.begin() + static_cast<std::ptrdiff_t>(to));
}

}  // namespace

// Ordinary spaces count, other white space does not: "a b" followed by a newline is 3.
std::size_t count_display_chars(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t p = 0; p < s.size();) {
    const auto d = text::decode_at(s, p);
    p += d.len;
    if (d.c == ' ' || !text::is_white_space(d.c)) ++n;
  }
  return n;
}

// Samples at most the first 20 words and needs a strict majority of their non-space characters, so
// 5 of 10 is not enough. No characters at all gives false.
bool is_mostly_cjk(const std::vector<WordTimestamp>& words) {
  std::size_t total = 0, cjk = 0;
  const std::size_t n = std::min<std::size_t>(words.size(), 20);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& s = words[i].text;
    for (std::size_t p = 0; p < s.size();) {
      const auto d = text::decode_at(s, p);
      p += d.len;
      if (text::is_white_space(d.c)) continue;
      ++total;
      if (cjk_range(d.c, true)) ++cjk;
    }
  }
  return total > 0 && cjk * 2 > total;
}

// A given limit is meant for CJK text and is scaled by 55/15 for other text: 15 becomes 55 and 20
// becomes 73, rounded down. The cast comes before the multiplication so a large limit cannot
// overflow 32 bits.
std::uint64_t max_chars_for(std::optional<std::uint32_t> m, bool cjk) {
  if (!m) return cjk ? 15 : 55;
  return cjk ? *m : static_cast<std::uint64_t>(*m) * 55 / 15;
}

void split_by_char_limit(std::vector<WordTimestamp> words, const ResegmentConfig& config, std::vector<Line>& out) {
  // The cut-off rest of a run is split again; written as a loop so a long run cannot deepen the stack.
  std::size_t begin = 0;
  const std::size_t n = words.size();
  while (begin < n) {
    const WordTimestamp* run = words.data() + begin;
    const std::size_t len = n - begin;
    if (run_length(run, run + len) <= config.max_chars) {
      out.push_back(slice(words, begin, n));
      return;
    }
    // The first word that makes the running total exceed the limit.
    std::size_t stop = len, total = 0;
    // With a limit of 10 and words of 4, 4 and 4 characters, the totals run 4, 8, 12, so stop is 2
    // and the first two words may stay.
    for (std::size_t i = 0; i < len; ++i) {
      total += count_display_chars(run[i].text);
      if (total > config.max_chars) {
        stop = i;
        break;
      }
    }
    // The number of words kept in this line; 0 means no place has been found, and each fallback
    // below runs only then.
    std::size_t cut = 0;
    // Punctuation: right after the last break mark before the stopping word.
    for (std::size_t i = 0; i < stop; ++i)
      if (is_break(text::last_char(run[i].text))) cut = i + 1;
    // Pause: before the word after the longest pause (first on ties), when longer than 99 ms.
    if (cut == 0) {
      std::uint64_t best = 0;
      std::size_t at = 0;
      for (std::size_t i = 1; i < stop; ++i) {
        const auto p = pause(run[i - 1], run[i]);
        // at == 0 accepts the first candidate even when its pause is 0. Index 0 is never a
        // candidate, so it can serve as the "none yet" value.
        if (at == 0 || p > best) {
          best = p;
          at = i;
        }
      }
      if (at != 0 && best > 99) cut = at;
    }
    // Count: before the stopping word, after at least one word.
    if (cut == 0) cut = std::max<std::size_t>(stop, 1);
    if (cut >= len) {
      out.push_back(slice(words, begin, n));
      return;
    }
    out.push_back(slice(words, begin, begin + cut));
    begin += cut;
  }
}

void split_by_duration(std::vector<WordTimestamp> words, const ResegmentConfig& config, std::vector<Line>& out) {
  // Runs still to split, the next one last: the part before a cut is split (completely) before the
  // part after it, as the recursive form would, without the recursion.
  std::vector<std::pair<std::size_t, std::size_t>> pending;
  if (!words.empty()) pending.emplace_back(0, words.size());
  while (!pending.empty()) {
    const auto [b, e] = pending.back();
    pending.pop_back();
    const WordTimestamp* run = words.data() + b;
    const std::size_t len = e - b;
    // A single word cannot be cut: it stays a line of its own, however long it lasts.
    if (len < 2 || run_duration(run, run + len) <= config.max_duration_ms) {
      out.push_back(slice(words, b, e));
      continue;
    }
    // The run's mid-point in time. For a run from 0 to 8000 ms it is 4000; break words centred on
    // 2500 and 5000 lie 1500 and 1000 away, so the cut goes after the second.
    const u128 mid = run[0].start_ms + static_cast<u128>(run_duration(run, run + len)) / 2;
    std::size_t cut = 0;
    u128 best = 0;
    // The last word is left out, because a cut after it would leave an empty second part.
    for (std::size_t i = 0; i + 1 < len; ++i) {
      if (!is_break(text::last_char(run[i].text))) continue;
      const u128 m = middle(run[i].start_ms, run[i].end_ms);
      const u128 dist = m > mid ? m - mid : mid - m;
      // The strict comparison keeps the earlier word on equal distances.
      if (cut == 0 || dist < best) {
        best = dist;
        cut = i + 1;
      }
    }
    // Without punctuation the longest pause decides, with no minimum length, so a cut is always
    // found here. Both parts then hold at least one word, which makes the splitting end.
    if (cut == 0) {
      std::uint64_t longest = 0;
      for (std::size_t i = 0; i + 1 < len; ++i) {
        const auto p = pause(run[i], run[i + 1]);
        if (cut == 0 || p > longest) {
          longest = p;
          cut = i + 1;
        }
      }
    }
    // The later part is pushed first so that the earlier one is popped next and lines come out in
    // time order.
    pending.emplace_back(b + cut, e);
    pending.emplace_back(b, b + cut);
  }
}

// Two passes: a short line first tries to join the line before it, then one that is still short
// tries to take in the line after it. Both need a small enough gap and a combined length within
// max_chars.
std::vector<Line> merge_short_segments(std::vector<Line> lines, const ResegmentConfig& config) {
  if (lines.size() <= 1) return lines;
  auto fits = [&](const Line& a, const Line& b) {
    return pause(a.back(), b.front()) <= config.max_merge_gap_ms && line_length(a) + line_length(b) <= config.max_chars;
  };
  std::vector<Line> merged;
  for (auto& line : lines) {
    // The emptiness tests come before fits, which calls back() and front() on the lines.
    if (!line.empty() && !merged.empty() && !merged.back().empty() && line_duration(line) < config.min_duration_ms &&
        fits(merged.back(), line)) {
      // Later lines are compared with this grown line, so several short ones in a row can gather
      // in it until it no longer fits.
      auto& last = merged.back();
      last.insert(last.end(), std::make_move_iterator(line.begin()), std::make_move_iterator(line.end()));
      continue;
    }
    merged.push_back(std::move(line));
  }
  if (merged.size() < 2) return merged;
  std::vector<Line> out;
  for (std::size_t i = 0; i < merged.size(); ++i) {
    auto& line = merged[i];
    if (i + 1 < merged.size() && !line.empty() && !merged[i + 1].empty() && line_duration(line) < config.min_duration_ms &&
        fits(line, merged[i + 1])) {
      auto& next = merged[i + 1];
      line.insert(line.end(), std::make_move_iterator(next.begin()), std::make_move_iterator(next.end()));
      out.push_back(std::move(line));
      // Skips the line just absorbed, whose words have been moved out.
      ++i;
      continue;
    }
    out.push_back(std::move(line));
  }
  return out;
}

// Moves whole words that begin with a break mark to the end of the previous line, without checking
// the length or duration limits again. The first line has no predecessor and stays as it is.
void fix_leading_punctuation(std::vector<Line>& lines) {
  for (std::size_t i = 1; i < lines.size(); ++i) {
    auto& line = lines[i];
    std::size_t moved = 0;
    while (moved < line.size() && is_break(text::first_char(line[moved].text))) ++moved;
    if (moved == 0) continue;
    auto& prev = lines[i - 1];
    prev.insert(prev.end(), std::make_move_iterator(line.begin()), std::make_move_iterator(line.begin() + static_cast<std::ptrdiff_t>(moved)));
    line.erase(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(moved));
  }
  // Emptied lines are removed only after the loop, so indexes stay valid while it runs. Callers
  // rely on this when they take front() and back() of a line.
  std::erase_if(lines, [](const Line& l) { return l.empty(); });
}

// Converts in one direction per call: a comma becomes U+FF0C for CJK text, and U+FF0C becomes a
// comma otherwise. Characters outside the table, such as U+3001, keep their original bytes.
std::string normalize_punctuation_width(std::string_view s, bool cjk) {
  static constexpr std::pair<char, char32_t> kPairs[] = {{'!', 0xFF01}, {'(', 0xFF08}, {')', 0xFF09}, {',', 0xFF0C},
                                                         {'.', 0x3002}, {':', 0xFF1A}, {';', 0xFF1B}, {'?', 0xFF1F}};
  std::string out;
  out.reserve(s.size());
  for (std::size_t p = 0; p < s.size();) {
    const auto d = text::decode_at(s, p);
    bool done = false;
    for (const auto& [ascii, wide] : kPairs) {
      if (cjk && d.c == static_cast<char32_t>(ascii)) {
        out += text::encode(wide);
        done = true;
      } else if (!cjk && d.c == wide) {
        out += ascii;
        done = true;
      }
      if (done) break;
    }
    if (!done) out.append(s.substr(p, d.len));
    p += d.len;
  }
  return out;
}

Resegmented resegment_words(std::vector<WordTimestamp> words, std::optional<std::uint32_t> max_chars_per_line) {
  Resegmented result;
  result.mostly_cjk = is_mostly_cjk(words);
  std::vector<Line> sentences;
  Line current;
  for (auto& w : words) {
    // Read before the word is moved into current, which may leave w.text empty.
    const bool ends = is_sentence_end(text::last_char(w.text));
    current.push_back(std::move(w));
    if (ends) sentences.push_back(std::exchange(current, {}));
  }
  // Words after the last sentence mark form a final sentence of their own.
  if (!current.empty()) sentences.push_back(std::move(current));

  ResegmentConfig config;
  // Needed even without a given limit, because merging also checks max_chars.
  config.max_chars = max_chars_for(max_chars_per_line, result.mostly_cjk);
  std::vector<Line> lines;
  for (auto& sentence : sentences) {
    if (max_chars_per_line) {
      std::vector<Line> by_chars;
      split_by_char_limit(std::move(sentence), config, by_chars);
      for (auto& l : by_chars) split_by_duration(std::move(l), config, lines);
    } else {
      split_by_duration(std::move(sentence), config, lines);
    }
  }
  // Sentence borders are no longer known here, so a short sentence can be merged with its
  // neighbour. Punctuation is fixed afterwards, on the final line borders.
  result.lines = merge_short_segments(std::move(lines), config);
  fix_leading_punctuation(result.lines);
  return result;
}

// Only the displayed text is changed; the words in the line keep their own text.
std::string cue_text(const Line& line, bool cjk) {
  const std::string all = joined(line.data(), line.data() + line.size());
  return subtitle_doc::strip_trailing_punctuation(normalize_punctuation_width(text::trim(all), cjk));
}

void resegment_subtitle_document(subtitle_doc::SubtitleDocument& doc, std::optional<std::uint32_t> max_chars_per_line) {
  // Without words there is nothing to regroup, and the existing segments stay.
  if (!doc.words || doc.words->empty()) return;
  std::vector<WordTimestamp> words;
  words.reserve(doc.words->size());
  for (const auto& w : *doc.words) words.push_back(WordTimestamp::from(w));
  auto r = resegment_words(std::move(words), max_chars_per_line);
  std::vector<subtitle_doc::SubtitleSegment> segments;
  std::uint32_t number = 0;
  for (const auto& line : r.lines) {
    // Raised before the empty-cue test, so a skipped line leaves a gap: if the second of three is
    // empty, the numbers are 1 and 3.
    ++number;
    auto cue = cue_text(line, r.mostly_cjk);
    if (cue.empty()) continue;
    segments.push_back({number, line.front().start_ms, line.back().end_ms, std::move(cue), std::nullopt});
  }
  doc.segments = std::move(segments);
}

std::vector<recognizer::TranscribeSegment> resegment_for_subtitle_with_config(std::vector<recognizer::TranscribeSegment> segments,
                                                                              std::optional<std::uint32_t> max_chars_per_line) {
  const bool any_words = std::any_of(segments.begin(), segments.end(), [](const auto& s) { return s.words.has_value(); });
  if (!any_words) return segments;
  std::vector<WordTimestamp> words;
  for (auto& s : segments)
    if (s.words) words.insert(words.end(), std::make_move_iterator(s.words->begin()), std::make_move_iterator(s.words->end()));
  // Reached when word lists exist but are all empty; the result is then empty, unlike the case
  // above, which returns the input.
  if (words.empty()) return {};
  auto r = resegment_words(std::move(words), max_chars_per_line);
  std::vector<recognizer::TranscribeSegment> out;
  for (auto& line : r.lines) {
    auto cue = cue_text(line, r.mostly_cjk);
    if (cue.empty()) continue;
    recognizer::TranscribeSegment seg;
    seg.text = std::move(cue);
    seg.start_ms = line.front().start_ms;
    seg.end_ms = line.back().end_ms;
    // Moved last, since the cue text and both times are read from the line first.
    seg.words = std::move(line);
    out.push_back(std::move(seg));
  }
  return out;
}

}  // namespace tavrin_app_lib::asr::resegment
