/*
 * Gives the words of a known transcript the times of recognised speech. align_document calls
 * align_transcript, which cuts the recognised words into units and the transcript into tokens of
 * the same grain, has align_units pair them by dynamic programming, then copies the times of
 * paired units and estimates the others. The single long segment that results is cut again into
 * subtitle lines. Punctuation is left out of the text that is compared but stays in the output. An
 * empty side gives an empty word list, which align_document turns into an error.
 */
#include "common/result.hpp"
#include "tavrin/asr/align.hpp"

#include <common/log.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>

#include "tavrin/asr/resegment.hpp"
#include "text.hpp"

namespace tavrin_app_lib::asr::align {

// Wide enough for products and sums of 64-bit times; __extension__ keeps GCC and Clang from
// warning about the non-standard type in pedantic builds.
__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

namespace {
constexpr const char* kAlignTarget = "tavrin_app_lib::asr::align";
using recognizer::WordTimestamp;

// Han ideographs only: kana, Hangul and ideographs above U+FFFF count as not CJK.
bool is_cjk(char32_t c) { return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0xF900 && c <= 0xFAFF); }

// Needs a strict majority of the characters that are neither white space nor punctuation: 2 of 4
// gives false, 3 of 4 true. Words without such characters also give false.
bool mostly_cjk(const std::vector<subtitle_doc::SubtitleWord>& words) {
  std::size_t total = 0, cjk = 0;
  for (const auto& w : words)
    for (char32_t c : text::code_points(w.text)) {
      if (text::is_white_space(c) || is_align_punctuation(c)) continue;
      ++total;
      if (is_cjk(c)) ++cjk;
    }
  return total > 0 && cjk * 2 > total;
}

// Time of boundary m when d is cut into k parts; k must not be 0. Each end equals the next start,
// so rounding leaves no gaps: start 1000, d 1000, k 3 gives 1000, 1333, 1666 and 2000.
std::uint64_t spread(std::uint64_t start, std::uint64_t d, std::size_t m, std::size_t k) {
  return start + static_cast<std::uint64_t>(static_cast<u128>(m) * d / k);
}

// Recognised words: the document's, else spread evenly over each segment's non-punctuation characters.
std::vector<subtitle_doc::SubtitleWord> recognised_words(const subtitle_doc::SubtitleDocument& doc) {
  if (doc.words && !doc.words->empty()) return *doc.words;
  std::vector<subtitle_doc::SubtitleWord> out;
  for (const auto& s : doc.segments) {
    const auto chars = text::code_points(text::trim(s.text));
    const std::size_t k = static_cast<std::size_t>(std::count_if(chars.begin(), chars.end(), [](char32_t c) { return !is_align_punctuation(c); }));
    // A segment of punctuation alone has nothing to time, and spread would divide by zero.
    if (k == 0) continue;
    // An end before the start would wrap as unsigned, so such a segment puts all its characters at
    // start_ms.
    const std::uint64_t d = s.end_ms > s.start_ms ? s.end_ms - s.start_ms : 0;
    std::size_t m = 0;
    for (char32_t c : chars) {
      if (is_align_punctuation(c)) continue;
      out.push_back({text::encode(c), spread(s.start_ms, d, m, k), spread(s.start_ms, d, m + 1, k)});
      ++m;
    }
  }
  return out;
}

// Works with the gap cost of 1 in align_units: an unrelated pair costs 2, the same as a delete
// plus an insert.
int match_score(float similarity) { return similarity >= 1.0f ? 2 : similarity >= 0.5f ? 1 : -2; }

// Both diagonal values make the same step; keeping them apart lets the trace-back name the
// operation without computing the similarity again.
enum Dir : std::uint8_t { kDiagMatch = 0, kDiagSub = 1, kUp = 2, kLeft = 3 };
}  // namespace

std::string_view op_name(AlignOp op) {
  switch (op) {
    case AlignOp::Match: return "Match";
    case AlignOp::Substitute: return "Substitute";
    case AlignOp::Insert: return "Insert";
    case AlignOp::Delete: return "Delete";
  }
  return "Match";
}

// A fixed list, not a Unicode class: signs such as % and + are absent, so they stay in the
// compared text.
bool is_align_punctuation(char32_t c) {
  switch (c) {
    case 0x21: case 0x22: case 0x23: case 0x26: case 0x27: case 0x28: case 0x29: case 0x2C: case 0x2D: case 0x2E:
    case 0x2F: case 0x3A: case 0x3B: case 0x3F: case 0x40: case 0x5B: case 0x5C: case 0x5D: case 0xB7: case 0x2014:
    case 0x2026: case 0x2018: case 0x2019: case 0x201C: case 0x201D: case 0x3001: case 0x3002: case 0x300A: case 0x300B:
    case 0x3010: case 0x3011: case 0xFF01: case 0xFF08: case 0xFF09: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
      return true;
    default: return false;
  }
}

std::string normalize_char(char32_t c) { return is_align_punctuation(c) ? std::string() : text::to_lower(c); }

// "Don't," becomes "dont", and a text of punctuation alone becomes empty.
std::string normalize_text(std::string_view s) {
  std::string out;
  for (char32_t c : text::code_points(s)) out += normalize_char(c);
  return out;
}

namespace {
// Levenshtein similarity of two texts already decoded into characters.
float similarity(const std::u32string& x, const std::u32string& y) {
  // Two empty texts are equal too, so a punctuation-only token matches a punctuation-only unit
  // fully.
  if (x == y) return 1.0f;
  if (x.empty() || y.empty()) return 0.0f;
  if (x.size() == 1 && y.size() == 1) return 0.0f;  // one substitution of one character
  // Two rows are enough, since a cell looks only at its own row and the one above.
  std::vector<std::size_t> prev(y.size() + 1), cur(y.size() + 1);
  for (std::size_t j = 0; j <= y.size(); ++j) prev[j] = j;
  for (std::size_t i = 1; i <= x.size(); ++i) {
    cur[0] = i;
    for (std::size_t j = 1; j <= y.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  // The last swap left the final row in prev, also when x has one character.
  const float d = static_cast<float>(prev[y.size()]);
  const float l = static_cast<float>(std::max(x.size(), y.size()));
  // Relative to the longer text: "hello" and "hallo" differ by 1 in 5, giving 0.8, which
  // match_score turns into 1.
  return 1.0f - d / l;
}

// By code point, so that a Chinese character counts as one edit and not as its three UTF-8 bytes.
std::u32string decoded(std::string_view s) {
  auto v = text::code_points(s);
  return std::u32string(v.begin(), v.end());
}
}  // namespace

float text_similarity(std::string_view a, std::string_view b) { return similarity(decoded(a), decoded(b)); }

// Global alignment with units as rows and tokens as columns. In the result each unit and each
// token appears exactly once, in its original order. Too many cells or no memory for the direction
// table gives an error string.
common::Expected<std::vector<AlignedPair>, std::string> align_units(const std::vector<AsrUnit>& units,
                                                                const std::vector<TranscriptToken>& tokens) {
  const std::size_t n = units.size(), m = tokens.size();
  // Multiplied in 128 bits so that a huge product cannot wrap round and pass the limit.
  const u128 cells = static_cast<u128>(n + 1) * (m + 1);
  if (cells > kMaxAlignCells)
    return std::unexpected(fmt::format("对齐规模过大：{} 个识别单元 × {} 个文本单元，超过上限 {} 个单元，请分段对齐", n, m, kMaxAlignCells));
  // Scores of two rows and one direction per cell: the trace-back's preference (diagonal, then
  // delete, then insert) is the first candidate that reaches the cell's maximum, kept as it is filled.
  std::vector<std::uint8_t> dir;
  try {
    dir.resize(static_cast<std::size_t>(cells));
  } catch (const std::bad_alloc&) {
    return std::unexpected(fmt::format("对齐所需内存不足：{} × {}", n, m));
  }
  // Cell (i, j) lies at i * w + j; row 0 and column 0 stand for nothing consumed yet.
  const std::size_t w = m + 1;
  // Every text is decoded once, not once per cell.
  std::vector<std::u32string> unit_text, token_text;
  unit_text.reserve(n);
  token_text.reserve(m);
  for (const auto& u : units) unit_text.push_back(decoded(u.text));
  for (const auto& t : tokens) token_text.push_back(decoded(t.normalized));
  std::vector<std::int64_t> prev(w), cur(w);
  for (std::size_t j = 0; j <= m; ++j) {
    // Reaching column j without any unit means j inserts at a cost of 1 each.
    prev[j] = -static_cast<std::int64_t>(j);
    dir[j] = kLeft;
  }
  for (std::size_t i = 1; i <= n; ++i) {
    cur[0] = -static_cast<std::int64_t>(i);
    dir[i * w] = kUp;
    for (std::size_t j = 1; j <= m; ++j) {
      const float sim = similarity(unit_text[i - 1], token_text[j - 1]);
      const std::int64_t diag = prev[j - 1] + match_score(sim);
      const std::int64_t up = prev[j] - 1;
      const std::int64_t left = cur[j - 1] - 1;
      std::int64_t best = diag;
      std::uint8_t d = sim >= 1.0f ? kDiagMatch : kDiagSub;
      // Strictly greater, so ties keep the earlier candidate. For one unrelated unit and token all
      // three candidates are -2, and the pair becomes a substitution instead of a delete and an
      // insert.
      if (up > best) {
        best = up;
        d = kUp;
      }
      if (left > best) {
        best = left;
        d = kLeft;
      }
      cur[j] = best;
      dir[i * w + j] = d;
    }
    std::swap(prev, cur);
  }
  std::vector<AlignedPair> pairs;
  pairs.reserve(n + m);
  // Walks from the far corner to (0, 0). Row 0 holds only kLeft and column 0 below it only kUp, so
  // neither index drops below zero.
  std::size_t i = n, j = m;
  while (i > 0 || j > 0) {
    const std::uint8_t d = dir[i * w + j];
    if (i > 0 && j > 0 && (d == kDiagMatch || d == kDiagSub)) {
      pairs.push_back({j - 1, i - 1, d == kDiagMatch ? AlignOp::Match : AlignOp::Substitute});
      --i;
      --j;
    } else if (i > 0 && (d == kUp || j == 0)) {
      pairs.push_back({std::nullopt, i - 1, AlignOp::Delete});
      --i;
    } else {
      pairs.push_back({j - 1, std::nullopt, AlignOp::Insert});
      --j;
    }
  }
  // The walk collected the pairs from last to first.
  std::reverse(pairs.begin(), pairs.end());
  return pairs;
}

// Returns one word for each transcript token, in transcript order. Empty text or no usable units
// is not an error here and gives an empty list.
common::Expected<std::vector<WordTimestamp>, std::string> align_transcript(const subtitle_doc::SubtitleDocument& doc,
                                                                        std::string_view transcript_in) {
  const std::string_view transcript = text::trim(transcript_in);
  if (transcript.empty()) return std::vector<WordTimestamp>{};
  const auto words = recognised_words(doc);
  // Decided from the recognised words and applied to both sides: single characters against single
  // characters, or words against words. A different grain on each side would seldom match.
  const bool cjk = mostly_cjk(words);

  std::vector<AsrUnit> units;
  for (const auto& w : words) {
    const std::string_view t = text::trim(w.text);
    if (t.empty()) continue;
    if (cjk) {
      const auto chars = text::code_points(t);
      const std::size_t k = static_cast<std::size_t>(std::count_if(chars.begin(), chars.end(), [](char32_t c) { return !is_align_punctuation(c); }));
      if (k == 0) continue;
      const std::uint64_t d = w.end_ms > w.start_ms ? w.end_ms - w.start_ms : 0;
      std::size_t m = 0;
      for (char32_t c : chars) {
        if (is_align_punctuation(c)) continue;
        // A word of several characters shares its time evenly among those that are not
        // punctuation.
        units.push_back({normalize_char(c), spread(w.start_ms, d, m, k), spread(w.start_ms, d, m + 1, k)});
        ++m;
      }
    } else {
      // A word of punctuation alone stays a unit with empty text and its own times.
      units.push_back({normalize_text(t), w.start_ms, w.end_ms});
    }
  }

  std::vector<TranscriptToken> tokens;
  if (cjk) {
    // Punctuation becomes a token with empty normalized text, so it still reaches the output.
    for (char32_t c : text::code_points(transcript))
      if (!text::is_white_space(c)) tokens.push_back({text::encode(c), normalize_char(c)});
  } else {
    std::size_t p = 0, start = std::string_view::npos;
    // Runs one step past the end, where the position counts as white space, so a last word with no
    // space after it is also emitted.
    while (p <= transcript.size()) {
      text::Decoded d{' ', 1};
      if (p < transcript.size()) d = text::decode_at(transcript, p);
      const bool ws = p == transcript.size() || text::is_white_space(d.c);
      if (ws && start != std::string_view::npos) {
        std::string piece(transcript.substr(start, p - start));
        std::string norm = normalize_text(piece);
        tokens.push_back({std::move(piece), std::move(norm)});
        start = std::string_view::npos;
      } else if (!ws && start == std::string_view::npos) {
        start = p;
      }
      p += d.len;
    }
  }
  if (units.empty() || tokens.empty()) return std::vector<WordTimestamp>{};

  auto pairs = TAVRIN_TRY(align_units(units, tokens));

  // The start of the unit of the next matched pair, for every position.
  std::vector<std::optional<std::uint64_t>> next_match(pairs.size() + 1);
  // Filled from the back so that each position inherits the nearest match at or after it. The
  // extra last entry stays empty, which makes k + 1 valid for the last pair.
  for (std::size_t k = pairs.size(); k-- > 0;) {
    const auto& p = (pairs)[k];
    const bool matched = (p.op == AlignOp::Match || p.op == AlignOp::Substitute) && p.asr_idx && *p.asr_idx < units.size();
    next_match[k] = matched ? std::optional<std::uint64_t>(units[*p.asr_idx].start_ms) : next_match[k + 1];
  }
  auto debug_idx = [](const std::optional<std::size_t>& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
  std::vector<WordTimestamp> out;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const auto& p = (pairs)[k];
    switch (p.op) {
      case AlignOp::Match:
      case AlignOp::Substitute:
        if (!p.transcript_idx || !p.asr_idx || *p.transcript_idx >= tokens.size() || *p.asr_idx >= units.size()) {
          common::log::warn(kAlignTarget, "[ASR align] {} 对齐项索引越界或缺失，跳过：asr_idx={} transcript_idx={}", op_name(p.op),
                            debug_idx(p.asr_idx), debug_idx(p.transcript_idx));
          break;
        }
        // The spelling comes from the transcript, the times from the recogniser.
        out.push_back({tokens[*p.transcript_idx].text, units[*p.asr_idx].start_ms, units[*p.asr_idx].end_ms});
        break;
      case AlignOp::Insert: {
        if (!p.transcript_idx || *p.transcript_idx >= tokens.size()) {
          common::log::warn(kAlignTarget, "[ASR align] Insert 项 transcript_idx 越界或缺失，跳过：{}", debug_idx(p.transcript_idx));
          break;
        }
        // The word before may itself be an insert, so a run of inserts moves forward: between an
        // end of 1000 and a start of 1400 the first gets 1200 and the second 1300. With a
        // neighbour on one side only, its time is used; with none, 0.
        const std::optional<std::uint64_t> prev = out.empty() ? std::nullopt : std::optional<std::uint64_t>(out.back().end_ms);
        const std::optional<std::uint64_t> next = next_match[k + 1];
        std::uint64_t t = 0;
        if (prev && next) t = static_cast<std::uint64_t>((static_cast<u128>(*prev) + *next) / 2);
        else if (prev) t = *prev;
        else if (next) t = *next;
        out.push_back({tokens[*p.transcript_idx].text, t, t});
        break;
      }
      // Recognised speech that the transcript lacks yields no word.
      case AlignOp::Delete: break;
    }
  }
  return out;
}

common::Expected<subtitle_doc::SubtitleDocument, std::string> align_document(const subtitle_doc::SubtitleDocument& doc,
                                                                          std::string_view transcript,
                                                                          std::optional<std::uint32_t> max_chars_per_line) {
  auto aligned = TAVRIN_TRY(align_transcript(doc, transcript));
  if (aligned.empty()) return std::unexpected(std::string("对齐结果为空，请确认转写文本与音频内容匹配"));
  recognizer::TranscribeSegment seg;
  for (const auto& w : aligned) seg.text += w.text;
  // Both ends are read before aligned is moved into the segment.
  seg.start_ms = aligned.front().start_ms;
  seg.end_ms = aligned.back().end_ms;
  seg.words = std::move(aligned);
  std::vector<recognizer::TranscribeSegment> segs;
  segs.push_back(std::move(seg));
  auto recut = resegment::resegment_for_subtitle_with_config(std::move(segs), max_chars_per_line);
  return recognizer::segments_to_subtitle(std::move(recut), doc.model_name, doc.language, doc.duration_ms);
}

}  // namespace tavrin_app_lib::asr::align
