#include "common/result.hpp"
#include "tavrin/asr/subtitle_doc.hpp"

#include <common/file.hpp>
#include <common/json.hpp>
#include <common/utf8.hpp>
#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tavrin/asr/recognizer.hpp"
#include "read_text.hpp"
#include "text.hpp"
#include "common/record.hpp"

namespace tavrin_app_lib::asr::subtitle_doc {

__extension__ typedef unsigned __int128 u128;
__extension__ typedef __int128 i128;

TAVRIN_RECORD_CODEC(SubtitleDocument)

namespace {
namespace json = common::json;

// A time value counts only as a non-negative integer; anything else reads as 0.
std::uint64_t time_value(const json::Value* v) {
  if (!v) return 0;
  if (v->type() == json::Type::UInt) return v->as_uint();
  if (v->type() == json::Type::Int && v->as_int() >= 0) return static_cast<std::uint64_t>(v->as_int());
  return 0;
}

std::string string_member(const json::Value& obj, std::string_view key) {
  const auto* v = obj.is_object() ? obj.find(key) : nullptr;
  return v && v->is_string() ? v->as_string() : std::string();
}

// ---- what of a recognition result is read
//
// A result is checked and made compact first (json::compact: parse's checks and errors), and only
// what the reading below looks at is kept before it becomes a document: in each object the last
// member of every name it reads (the one find answers), written as null where the reading would not
// take it by its type, and every other member left out. The reading answers as it would on the whole
// document, and the document costs a small multiple of what the reading takes, whatever else the
// file holds.

enum class Shape { Root, Properties, Transcript, Sentence, Word };

using common::json::value_end;

// What a member of that name is read as: its kind ('n' number, 's' string, '[' a list of the given
// shape's objects, '{' an object of the given shape), or 0 for a member not read.
std::pair<char, Shape> member_kind(Shape in, std::string_view key) {
  switch (in) {
    case Shape::Root:
      if (key == "transcripts") return {'[', Shape::Transcript};
      if (key == "properties") return {'{', Shape::Properties};
      break;
    case Shape::Properties:
      if (key == "original_duration_in_milliseconds") return {'n', in};
      break;
    case Shape::Transcript:
      if (key == "sentences") return {'[', Shape::Sentence};
      break;
    case Shape::Sentence:
      if (key == "begin_time" || key == "end_time" || key == "speaker_id") return {'n', in};
      if (key == "text") return {'s', in};
      if (key == "words") return {'[', Shape::Word};
      break;
    case Shape::Word:
      if (key == "begin_time" || key == "end_time") return {'n', in};
      if (key == "text" || key == "punctuation") return {'s', in};
      break;
  }
  return {0, in};
}

void keep_read_part(std::string& out, std::string_view text, std::size_t pos, Shape shape);

void keep_read_value(std::string& out, std::string_view text, std::size_t pos, std::size_t end, char kind, Shape shape) {
  const char c = text[pos];
  const bool number = c == '-' || (c >= '0' && c <= '9');
  if (kind == 'n' && number) out.append(text, pos, end - pos);
  else if (kind == 's' && c == '"') out.append(text, pos, end - pos);
  else if (kind == '{' && c == '{') keep_read_part(out, text, pos, shape);
  else if (kind == '[' && c == '[') {
    out.push_back('[');
    bool first = true;
    if (text[pos + 1] != ']') {
      for (std::size_t at = pos + 1;;) {
        const std::size_t e = value_end(text, at);
        if (!first) out.push_back(',');
        first = false;
        if (text[at] == '{') keep_read_part(out, text, at, shape);
        else out += "null";
        if (text[e] != ',') break;
        at = e + 1;
      }
    }
    out.push_back(']');
  } else {
    out += "null";
  }
}

// The object at text[pos] of the given shape, with only the members the reading looks at.
void keep_read_part(std::string& out, std::string_view text, std::size_t pos, Shape shape) {
  struct Kept {
    std::string key;
    std::size_t begin, end;
  };
  std::vector<Kept> kept;  // the last member of each name read, in the place of its first
  if (text[pos + 1] != '}') {
    for (std::size_t at = pos + 1;;) {
      std::string key;
      if (!json::read_string(text, at, key)) break;  // never: the text is compact
      const std::size_t b = at + 1, e = value_end(text, b);
      if (member_kind(shape, key).first != 0) {
        auto same = std::find_if(kept.begin(), kept.end(), [&](const Kept& k) { return k.key == key; });
        if (same != kept.end()) *same = Kept{std::move(key), b, e};
        else kept.push_back(Kept{std::move(key), b, e});
      }
      if (text[e] != ',') break;
      at = e + 1;
    }
  }
  out.push_back('{');
  for (std::size_t i = 0; i < kept.size(); ++i) {
    json::write_key(out, kept[i].key, i == 0);
    const auto [kind, inner] = member_kind(shape, kept[i].key);
    keep_read_value(out, text, kept[i].begin, kept[i].end, kind, inner);
  }
  out.push_back('}');
}

// "Speaker {id + 1}", computed without overflow for every 64-bit id.
std::string speaker_label(std::int64_t id) {
  if (id >= 0) return fmt::format("Speaker {}", static_cast<std::uint64_t>(id) + 1);
  return fmt::format("Speaker {}", id + 1);
}


// A cue's text as SRT lines: a blank line ends a cue for every reader, so lines that are empty or
// hold only white space are left out (the lines around them stay apart by one line break), and
// "\r\n" and a lone "\r" count as line breaks.
void append_cue_text(std::string& out, std::string_view text) {
  bool first = true;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t cut = text.find_first_of("\r\n", pos);
    if (cut == std::string_view::npos) cut = text.size();
    const std::string_view line = text.substr(pos, cut - pos);
    pos = cut + (text.compare(cut, 2, "\r\n") == 0 ? 2 : 1);
    if (line.find_first_not_of(" \t\f\v") == std::string_view::npos) continue;
    if (!first) out += '\n';
    out += line;
    first = false;
  }
}

void append_block(std::string& out, std::uint64_t number, std::uint64_t start, std::uint64_t end, const SubtitleSegment& s,
                  bool labels) {
  fmt::format_to(std::back_inserter(out), "{}\n{} --> {}\n", number, format_srt_timestamp(start), format_srt_timestamp(end));
  if (labels && s.speaker) fmt::format_to(std::back_inserter(out), "[{}]: ", *s.speaker);
  append_cue_text(out, s.text);
  out += "\n\n";
}
}  // namespace

void SubtitleDocument::update_stats() {
  if (!segments.empty()) duration_ms = segments.back().end_ms;
  std::set<std::string_view> speakers;
  for (const auto& s : segments)
    if (s.speaker) speakers.insert(*s.speaker);
  speaker_count = static_cast<std::uint32_t>(std::min<std::size_t>(speakers.size(), std::numeric_limits<std::uint32_t>::max()));
}

common::Expected<SubtitleDocument, std::string> SubtitleDocument::from_bailian_json(std::string_view text) {
  std::string read_part;
  {
    const std::string compact = TAVRIN_TRY_MAP(json::compact(text), [&](auto&& e) { return "Invalid JSON: " + e; });
    if (compact.front() == '{') keep_read_part(read_part, compact, 0, Shape::Root);
    else read_part = "null";
  }
  auto root = TAVRIN_TRY_MAP(json::parse(read_part), [&](auto&& e) { return "Invalid JSON: " + e; });
  const json::Value* transcripts = root.is_object() ? root.find("transcripts") : nullptr;
  if (!transcripts || !transcripts->is_array()) return std::unexpected(std::string("Missing 'transcripts' array"));

  std::optional<std::uint64_t> duration;
  if (const auto* props = root.find("properties"); props && props->is_object()) {
    if (const auto* d = props->find("original_duration_in_milliseconds")) {
      if (d->type() == json::Type::UInt) duration = d->as_uint();
      else if (d->type() == json::Type::Int && d->as_int() >= 0) duration = static_cast<std::uint64_t>(d->as_int());
    }
  }

  SubtitleDocument doc;
  doc.language = "auto";
  doc.model_name = "bailian";
  std::vector<SubtitleWord> words;
  std::uint32_t counter = 0;
  for (const auto& transcript : transcripts->as_array()) {
    const json::Value* sentences = transcript.is_object() ? transcript.find("sentences") : nullptr;
    if (!sentences || !sentences->is_array()) continue;
    for (const auto& sentence : sentences->as_array()) {
      const bool is_obj = sentence.is_object();
      const std::uint64_t begin = is_obj ? time_value(sentence.find("begin_time")) : 0;
      const std::uint64_t end = is_obj ? time_value(sentence.find("end_time")) : 0;
      const std::string raw = string_member(sentence, "text");
      const std::string_view trimmed = text::trim(raw);
      if (trimmed.empty()) continue;
      if (const auto* ws = is_obj ? sentence.find("words") : nullptr; ws && ws->is_array()) {
        for (const auto& w : ws->as_array()) {
          std::string joined(text::trim(string_member(w, "text")));
          joined += text::trim(string_member(w, "punctuation"));
          if (joined.empty()) continue;
          const bool wobj = w.is_object();
          words.push_back({std::move(joined), wobj ? time_value(w.find("begin_time")) : 0, wobj ? time_value(w.find("end_time")) : 0});
        }
      }
      std::optional<std::string> speaker;
      if (const auto* id = sentence.find("speaker_id"); id && id->type() == json::Type::Int) speaker = speaker_label(id->as_int());
      if (counter == std::numeric_limits<std::uint32_t>::max()) break;
      ++counter;
      doc.segments.push_back({counter, begin, end, strip_trailing_punctuation(trimmed), std::move(speaker)});
    }
  }
  if (doc.segments.empty()) return std::unexpected(std::string("No valid sentences found in Bailian JSON"));
  if (!words.empty()) doc.words = std::move(words);
  doc.update_stats();
  if (duration && *duration != 0) doc.duration_ms = *duration;
  return doc;
}

common::Expected<SubtitleDocument, std::string> SubtitleDocument::load_bailian_json(const std::filesystem::path& path) {
  auto bytes = TAVRIN_TRY(files::read_utf8_file(path));
  return from_bailian_json(bytes);
}

std::string SubtitleDocument::to_srt(bool include_speaker_labels) const {
  std::string out;
  for (const auto& s : segments) append_block(out, s.index, s.start_ms, s.end_ms, s, include_speaker_labels);
  return out;
}

std::string SubtitleDocument::to_srt_with_offset(std::int64_t offset_ms, bool include_speaker_labels) const {
  // Signed arithmetic wide enough for every u64 time plus every i64 offset; negative results are 0.
  auto shift = [offset_ms](std::uint64_t t) -> std::uint64_t {
    const i128 v = static_cast<i128>(t) + offset_ms;
    if (v < 0) return 0;
    if (v > static_cast<i128>(std::numeric_limits<std::uint64_t>::max())) return std::numeric_limits<std::uint64_t>::max();
    return static_cast<std::uint64_t>(v);
  };
  std::string out;
  std::uint64_t number = 0;
  for (const auto& s : segments) append_block(out, ++number, shift(s.start_ms), shift(s.end_ms), s, include_speaker_labels);
  return out;
}

std::string format_srt_timestamp(std::uint64_t ms) {
  const std::uint64_t hours = ms / 3'600'000;
  const std::uint64_t minutes = (ms / 1000 % 3600) / 60;
  const std::uint64_t seconds = ms / 1000 % 60;
  return fmt::format("{:02}:{:02}:{:02},{:03}", hours, minutes, seconds, ms % 1000);
}

std::string strip_trailing_punctuation(std::string_view s) {
  for (;;) {
    if (s.ends_with("\xE3\x80\x82") || s.ends_with("\xEF\xBC\x8C")) s.remove_suffix(3);  // 。 ，
    else if (s.ends_with('.') || s.ends_with(',')) s.remove_suffix(1);
    else break;
  }
  return std::string(s);
}

}  // namespace tavrin_app_lib::asr::subtitle_doc

namespace tavrin_app_lib::asr::recognizer {

subtitle_doc::SubtitleDocument segments_to_subtitle(std::vector<TranscribeSegment> segments, std::string model_name,
                                                    std::string language, std::uint64_t duration_ms) {
  subtitle_doc::SubtitleDocument doc;
  doc.model_name = std::move(model_name);
  doc.language = std::move(language);
  doc.duration_ms = duration_ms;
  std::vector<subtitle_doc::SubtitleWord> words;
  std::set<std::string> speakers;
  doc.segments.reserve(segments.size());
  std::uint32_t index = 0;
  for (auto& s : segments) {
    if (s.words)
      for (auto& w : *s.words) words.push_back({std::move(w.text), w.start_ms, w.end_ms});
    if (s.speaker) speakers.insert(*s.speaker);
    doc.segments.push_back({++index, s.start_ms, s.end_ms, std::move(s.text), std::move(s.speaker)});
  }
  if (!words.empty()) doc.words = std::move(words);
  doc.speaker_count = static_cast<std::uint32_t>(speakers.size());
  return doc;
}

}  // namespace tavrin_app_lib::asr::recognizer
