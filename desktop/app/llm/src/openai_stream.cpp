#include "tavrin/llm/openai_stream.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/record.hpp"
#include "common/utf8.hpp"

namespace tavrin_app_lib::llm::openai_client {

namespace {

constexpr std::string_view kOpenaiStreamTarget = "tavrin_app_lib::llm";
// Longest part of a skipped payload that a log line shows.
constexpr std::size_t kLoggedPayloadBytes = 2048;

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `i` of valid UTF-8, and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  std::size_t len = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
  if (i + len > s.size()) return {0xFFFD, 1};
  char32_t c = b & (0x7F >> len);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return {c, len};
}

// Where the first newline of `bytes` is (npos: none), and whether every byte before it is ASCII,
// which needs no further check as UTF-8 (false may also mean "not looked at").
std::size_t line_end(std::string_view bytes, bool& ascii) {
#if defined(__SSE2__)
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  const __m128i newline = _mm_set1_epi8('\n');
  unsigned high = 0;  // high bits seen before the newline
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const auto nl = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(w, newline)));
    const auto hi = static_cast<unsigned>(_mm_movemask_epi8(w));
    if (nl != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(nl));
      ascii = high == 0 && (hi & ((1u << at) - 1)) == 0;
      return i + at;
    }
    high |= hi;
  }
  for (; i < n; ++i) {
    if (p[i] == '\n') {
      ascii = high == 0;
      return i;
    }
    high |= static_cast<unsigned char>(p[i]) & 0x80;
  }
  return std::string_view::npos;
#else
  ascii = false;
  return bytes.find('\n');
#endif
}

// The event of one delta's text alone, the one nearly every event of a long answer is: read at once
// by its fixed parts.
constexpr std::string_view kDeltaHead = "data: {\"choices\":[{\"delta\":{\"content\":\"";
constexpr std::string_view kDeltaTail = "\"}}]}\n";
// Longest frame (the bytes of an event before and after its text) kept from one event for the next.
constexpr std::size_t kMaxFrameBytes = 4096;

// Where the run of bytes from `i` that a JSON string holds as they are ends: at a quotation mark, a
// reverse solidus or a control character (a newline included), or at the end. `high`: whether a
// byte of the run is not ASCII.
std::size_t text_run_end(std::string_view bytes, std::size_t i, bool& high) {
  const char* p = bytes.data();
  const std::size_t n = bytes.size();
  unsigned seen = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i flip = _mm_set1_epi8(static_cast<char>(0x80));  // unsigned order through a signed compare
  const __m128i space_flipped = _mm_set1_epi8(static_cast<char>(0x20 ^ 0x80));
  for (; i + 16 <= n; i += 16) {
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i stops = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(w, quote), _mm_cmpeq_epi8(w, backslash)),
                                       _mm_cmplt_epi8(_mm_xor_si128(w, flip), space_flipped));
    const auto stop = static_cast<unsigned>(_mm_movemask_epi8(stops));
    const auto hi = static_cast<unsigned>(_mm_movemask_epi8(w));
    if (stop != 0) {
      const unsigned at = static_cast<unsigned>(__builtin_ctz(stop));
      high = (seen | (hi & ((1u << at) - 1))) != 0;
      return i + at;
    }
    seen |= hi;
  }
#endif
  for (; i < n; ++i) {
    const auto b = static_cast<unsigned char>(p[i]);
    if (b < 0x20 || b == '"' || b == '\\') break;
    seen |= b & 0x80u;
  }
  high = seen != 0;
  return i;
}

// The event of `bytes` when it is `head`, a text without escapes and `tail`: the bytes it takes (0
// where it is not) and its text. `head` and `tail` are valid UTF-8, so the line is when its text is.
std::size_t framed_event(std::string_view bytes, std::string_view head, std::string_view tail, std::string_view& text) {
  const std::size_t h = head.size(), t = tail.size();
  if (bytes.size() < h + t || std::memcmp(bytes.data(), head.data(), h) != 0) return 0;
  bool high = false;
  const std::size_t end = text_run_end(bytes, h, high);
  if (bytes.size() - end < t || std::memcmp(bytes.data() + end, tail.data(), t) != 0) return 0;
  text = bytes.substr(h, end - h);
  if (high && !common::valid_utf8(text)) return 0;
  return end + t;
}

}  // namespace

std::string_view trim_unicode(std::string_view t) {
  // ASCII is looked at as it is; only other characters are decoded.
  auto ascii_space = [](unsigned char b) { return (b >= 0x09 && b <= 0x0D) || b == 0x20; };
  std::size_t begin = 0;
  while (begin < t.size()) {
    const auto b = static_cast<unsigned char>(t[begin]);
    if (b < 0x80) {
      if (!ascii_space(b)) break;
      ++begin;
      continue;
    }
    auto [c, len] = decode_at(t, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = t.size();
  while (end > begin) {
    const auto b = static_cast<unsigned char>(t[end - 1]);
    if (b < 0x80) {
      if (!ascii_space(b)) break;
      --end;
      continue;
    }
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(t[start]) & 0xC0) == 0x80) --start;
    auto [c, len] = decode_at(t, start);
    if (start + len != end || !is_white_space(c)) break;
    end = start;
  }
  return t.substr(begin, end - begin);
}

std::string truncate(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  std::size_t pos = max_bytes;
  while (pos > 0 && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) --pos;
  std::string out(text.substr(0, pos));
  out += "...";
  return out;
}

std::string request_body(const ChatCompletionRequest& request) { return common::to_json_string(request); }

std::vector<openai_types::ModelInfo> parse_model_list(std::string_view body) {
  std::vector<openai_types::ModelInfo> models;
  auto parsed = common::from_json_string<ListModelsResponse>(body);
  if (!parsed) return models;
  models.reserve(parsed->data.size());
  for (auto& m : parsed->data) models.push_back({std::move(m.id)});
  return models;
}

// Reads a payload where it lies, as the record reader reads it into a ChatCompletionChunk, for the
// shapes servers send: keys without escapes, each field of a record given at most once, "choices" an
// array of objects, "delta" an object, "content" and "finish_reason" strings or null. The values of
// other members are checked as the document parser checks them, then passed over. A number with an
// exponent or of more than 300 characters (it might not fit a double) and nesting deeper than 64
// levels are left to the full reader, as is anything else unusual: false means "not read here",
// never "cannot be read". The payload is valid UTF-8.
class ChatStreamParser::QuickReader {
 public:
  QuickReader(std::string_view s, std::vector<QuickChoice>& choices, std::vector<std::string>& decoded,
              std::string& scratch)
      : s_(s), choices_(choices), decoded_(decoded), scratch_(scratch) {}

  bool chunk() {
    choices_.clear();
    ws();
    if (!eat('{')) return false;
    bool seen_choices = false;
    ws();
    if (at('}')) return false;  // no "choices"
    for (;;) {
      std::string_view key;
      if (!member_key(key, "\"choices\"")) return false;
      if (key == "choices") {
        if (seen_choices) return false;
        seen_choices = true;
        if (!choice_list()) return false;
      } else if (!skip(2)) {
        return false;
      }
      ws();
      if (eat(',')) continue;
      if (eat('}')) break;
      return false;
    }
    ws();
    return seen_choices && pos_ == s_.size();
  }

  std::size_t decoded_used() const { return decoded_used_; }

 private:
  static constexpr unsigned kMaxDepth = 64;
  static constexpr std::size_t kMaxNumberChars = 300;

  [[gnu::always_inline]] bool at(char c) const { return pos_ < s_.size() && s_[pos_] == c; }
  [[gnu::always_inline]] bool eat(char c) {
    if (!at(c)) return false;
    ++pos_;
    return true;
  }
  [[gnu::always_inline]] void ws() {
    // Most payloads hold no white space between their tokens.
    if (pos_ < s_.size() && static_cast<unsigned char>(s_[pos_]) > ' ') return;
    while (pos_ < s_.size()) {
      const char c = s_[pos_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }
  [[gnu::always_inline]] bool word(std::string_view w) {
    if (s_.substr(pos_, w.size()) != w) return false;
    pos_ += w.size();
    return true;
  }

  // White space, a key without escapes, white space, the colon and white space. `likely` is the
  // key expected here, with its quotation marks: compared at once before any scanning.
  template <std::size_t N>
  bool member_key(std::string_view& key, const char (&likely)[N]) {
    constexpr std::size_t n = N - 1;
    ws();
    if (!at('"')) return false;
    if (s_.size() - pos_ >= n && std::memcmp(s_.data() + pos_, likely, n) == 0) {
      key = std::string_view(likely + 1, n - 2);
      pos_ += n;
      ws();
      if (!eat(':')) return false;
      ws();
      return true;
    }
    // Keys are short: a plain loop rather than the run scanner.
    std::size_t end = pos_ + 1;
    while (end < s_.size()) {
      const auto d = static_cast<unsigned char>(s_[end]);
      if (d < 0x20 || d == '"' || d == '\\') break;
      ++end;
    }
    if (end >= s_.size() || s_[end] != '"') return false;
    key = s_.substr(pos_ + 1, end - pos_ - 1);
    pos_ = end + 1;
    ws();
    if (!eat(':')) return false;
    ws();
    return true;
  }

  // A string value: where it lies when it has no escapes, else decoded into a kept string.
  bool string_value(QuickChoice& c) {
    const std::size_t end = common::json::plain_run_end(s_, pos_ + 1);
    if (end < s_.size() && s_[end] == '"') {
      c.content = s_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
      return true;
    }
    if (decoded_used_ == decoded_.size()) decoded_.emplace_back();
    std::string& out = decoded_[decoded_used_];
    out.clear();
    if (!common::json::read_string(s_, pos_, out)) return false;
    c.decoded = decoded_used_++;
    return true;
  }

  bool skip_string() {
    const std::size_t end = common::json::plain_run_end(s_, pos_ + 1);
    if (end < s_.size() && s_[end] == '"') {
      pos_ = end + 1;
      return true;
    }
    scratch_.clear();
    return common::json::read_string(s_, pos_, scratch_);
  }

  bool skip_number() {
    const std::size_t start = pos_;
    auto digit = [&] { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    eat('-');
    if (eat('0')) {
    } else if (digit()) {
      while (digit()) ++pos_;
    } else {
      return false;
    }
    if (eat('.')) {
      if (!digit()) return false;
      while (digit()) ++pos_;
    }
    if (at('e') || at('E')) return false;
    return pos_ - start <= kMaxNumberChars;
  }

  // Any value; `depth` is its level should it be an array or an object.
  bool skip(unsigned depth) {
    if (pos_ >= s_.size()) return false;
    switch (s_[pos_]) {
      case '"': return skip_string();
      case 't': return word("true");
      case 'f': return word("false");
      case 'n': return word("null");
      case '[': {
        if (depth > kMaxDepth) return false;
        ++pos_;
        ws();
        if (eat(']')) return true;
        for (;;) {
          ws();
          if (!skip(depth + 1)) return false;
          ws();
          if (eat(',')) continue;
          return eat(']');
        }
      }
      case '{': {
        if (depth > kMaxDepth) return false;
        ++pos_;
        ws();
        if (eat('}')) return true;
        for (;;) {
          ws();
          if (!at('"') || !skip_string()) return false;
          ws();
          if (!eat(':')) return false;
          ws();
          if (!skip(depth + 1)) return false;
          ws();
          if (eat(',')) continue;
          return eat('}');
        }
      }
      default: return skip_number();
    }
  }

  bool choice_list() {
    if (!eat('[')) return false;
    ws();
    if (eat(']')) return true;
    for (;;) {
      ws();
      if (!choice()) return false;
      ws();
      if (eat(',')) continue;
      return eat(']');
    }
  }

  bool choice() {
    if (!eat('{')) return false;
    QuickChoice c;
    bool seen_delta = false, seen_finish = false;
    ws();
    if (at('}')) return false;  // no "delta"
    for (;;) {
      std::string_view key;
      if (!member_key(key, "\"delta\"")) return false;
      if (key == "delta") {
        if (seen_delta || !delta(c)) return false;
        seen_delta = true;
      } else if (key == "finish_reason") {
        if (seen_finish) return false;
        seen_finish = true;
        if (at('"')) {
          const std::size_t start = pos_ + 1;
          if (!skip_string()) return false;
          c.finishes = true;
          c.finish_reason = s_.substr(start, pos_ - 1 - start);
        } else if (!word("null")) {
          return false;
        }
      } else if (!skip(4)) {
        return false;
      }
      ws();
      if (eat(',')) continue;
      if (eat('}')) break;
      return false;
    }
    if (!seen_delta) return false;
    choices_.push_back(c);
    return true;
  }

  bool delta(QuickChoice& c) {
    if (!eat('{')) return false;
    bool seen_content = false;
    ws();
    if (eat('}')) return true;
    for (;;) {
      std::string_view key;
      if (!member_key(key, "\"content\"")) return false;
      if (key == "content") {
        if (seen_content) return false;
        seen_content = true;
        if (at('"')) {
          if (!string_value(c)) return false;
        } else if (!word("null")) {
          return false;
        }
      } else if (!skip(5)) {
        return false;
      }
      ws();
      if (eat(',')) continue;
      return eat('}');
    }
  }

  std::string_view s_;
  std::size_t pos_ = 0;
  std::vector<QuickChoice>& choices_;
  std::vector<std::string>& decoded_;
  std::size_t decoded_used_ = 0;
  std::string& scratch_;
};

ChatStreamParser::ChatStreamParser(Sink sink, std::size_t max_line_bytes)
    : ChatStreamParser(PieceSink([sink = std::move(sink)](std::string_view piece, bool) { sink(piece); }), max_line_bytes) {}

ChatStreamParser::ChatStreamParser(PieceSink sink, std::size_t max_line_bytes)
    : sink_(std::move(sink)), max_line_bytes_(std::max<std::size_t>(max_line_bytes, 1)) {}

bool ChatStreamParser::feed(std::string_view bytes) {
  if (finished_) return true;
  if (skipping_long_line_) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) return false;
    bytes.remove_prefix(nl + 1);
    skipping_long_line_ = false;
  }
  // The held unfinished line is completed first; the lines after it are read where they lie, and
  // only the new unfinished line is kept.
  if (!buffer_.empty()) {
    const std::size_t nl = bytes.find('\n');
    if (nl == std::string_view::npos) {
      buffer_.append(bytes);
      bytes = {};
    } else {
      buffer_.append(bytes.substr(0, nl));
      line(buffer_, false);
      buffer_.clear();
      bytes.remove_prefix(nl + 1);
    }
  }
  if (!finished_) lines(bytes);
  if (finished_) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    return true;
  }
  if (buffer_.size() > max_line_bytes_) {
    common::log::warn(kOpenaiStreamTarget, "[llm] SSE line longer than {} bytes skipped", max_line_bytes_);
    buffer_.clear();
    buffer_.shrink_to_fit();
    skipping_long_line_ = true;
    skipped_long_line_ = true;
  }
  return false;
}

// The event of one delta's text without escapes, whole in `bytes` with its newline, framed as the usual
// event or as the last event read where it lay, is handed on as line() would hand it on; anything else
// is left to line(). The bytes it took, or 0.
std::size_t ChatStreamParser::delta_event(std::string_view bytes) {
  std::string_view text;
  std::size_t taken = framed_event(bytes, kDeltaHead, kDeltaTail, text);
  if (taken == 0 && !frame_head_.empty()) taken = framed_event(bytes, frame_head_, frame_tail_, text);
  if (taken != 0 && !text.empty()) sink_(text, true);
  return taken;
}

// A line of valid UTF-8 whose payload was read where it lay as one choice with a content written without
// escapes: the same bytes around any other such text make an event of the same reading, the text alone
// changed. Servers send every event of an answer with the same fields beside the delta (its id, creation
// time, model, the choice's index), so the next events are read by this frame.
void ChatStreamParser::keep_frame(std::string_view line) {
  if (choices_.size() != 1 || choices_.front().decoded != std::string::npos) return;
  const std::string_view text = choices_.front().content;
  if (text.data() == nullptr) return;  // no content
  const auto head = static_cast<std::size_t>(text.data() - line.data());
  const std::size_t tail = line.size() - head - text.size();
  if (head + tail + 1 > kMaxFrameBytes) return;
  frame_head_.assign(line.substr(0, head));
  frame_tail_.assign(line.substr(head + text.size()));
  frame_tail_.push_back('\n');
}

void ChatStreamParser::lines(std::string_view bytes) {
  while (!finished_) {
    // The blank line after each event, then the usual event, before the general way.
    if (!bytes.empty() && bytes.front() == '\n') {
      bytes.remove_prefix(1);
      continue;
    }
    if (const std::size_t taken = delta_event(bytes)) {
      bytes.remove_prefix(taken);
      continue;
    }
    bool ascii = false;
    const std::size_t nl = line_end(bytes, ascii);
    if (nl == std::string_view::npos) {
      buffer_.append(bytes);
      return;
    }
    line(bytes.substr(0, nl), ascii);
    bytes.remove_prefix(nl + 1);
  }
}

void ChatStreamParser::line(std::string_view raw, bool ascii) {
  // Valid text (nearly every line) is read where it lies; anything else is repaired first.
  std::string repaired;
  std::string_view view = raw;
  if (!ascii && !common::valid_utf8(raw)) view = repaired = common::lossy_utf8(raw);
  while (!view.empty() && view.back() == '\r') view.remove_suffix(1);
  if (view.empty()) {
    error_event_ = false;  // the end of an event
    return;
  }
  if (view.starts_with("event:")) {
    error_event_ = trim_unicode(view.substr(6)) == "error";
    return;
  }
  if (!view.starts_with("data:")) return;
  const std::string_view payload = trim_unicode(view.substr(5));
  if (payload == "[DONE]") {
    finished_ = true;
    return;
  }
  if (error_event_ && read_error(payload)) return;
  if (read_quickly(payload)) {
    // A line read as it came, its payload within it.
    if (repaired.empty()) keep_frame(raw);
    return;
  }
  if (read_error(payload)) return;
  auto chunk = common::from_json_string<ChatCompletionChunk>(payload);
  if (!chunk) {
    common::log::warn(kOpenaiStreamTarget, "[llm] SSE parse skipped: {} | line: {}", chunk.error(), truncate(payload, kLoggedPayloadBytes));
    return;
  }
  for (const auto& choice : chunk->choices) {
    if (choice.delta.content && !choice.delta.content->empty()) sink_(*choice.delta.content, false);
    if (choice.finish_reason) {
      finished_ = true;
      finish_reason_ = *choice.finish_reason;
      return;
    }
  }
}

// A payload that tells of an error rather than a part of the answer: {"error": {"message": …}},
// {"error": "…"}, or any data of an event named "error" (its "message", else the data as it is).
bool ChatStreamParser::read_error(std::string_view payload) {
  // Most payloads are parts of the answer: they are not parsed twice.
  if (!error_event_ && payload.find("\"error\"") == std::string_view::npos) return false;
  auto doc = common::json::parse(payload);
  const common::json::Value* error = nullptr;
  if (doc && doc->is_object()) error = doc->find("error");
  // "error": null (or false) beside the choices is a part of the answer that says it holds none.
  if (error && !error->is_string() && !error->is_object()) error = nullptr;
  if (!error && !error_event_) return false;
  std::string message;
  const common::json::Value* holder = error ? error : (doc ? &*doc : nullptr);
  if (holder && holder->is_string()) {
    message = holder->as_string();
  } else if (holder && holder->is_object()) {
    if (const auto* m = holder->find("message"); m && m->is_string()) message = m->as_string();
  }
  // The message is the server's to choose: a bounded share of it is kept.
  message = truncate(message.empty() ? std::string(payload) : message, kLoggedPayloadBytes);
  common::log::warn(kOpenaiStreamTarget, "[llm] SSE error event: {}", message);
  server_error_ = std::move(message);
  return true;
}

bool ChatStreamParser::read_quickly(std::string_view payload) {
  QuickReader reader(payload, choices_, decoded_, scratch_);
  const bool read = reader.chunk();
  if (read) {
    // As the record reader's result is handed on: each non-empty content in turn, up to the first
    // choice with a finish reason.
    for (const auto& c : choices_) {
      // A content read where it lies is a run without escapes of a valid line: plain.
      const bool plain = c.decoded == std::string::npos;
      const std::string_view text = plain ? c.content : std::string_view(decoded_[c.decoded]);
      if (!text.empty()) sink_(text, plain);
      if (c.finishes) {
        finished_ = true;
        finish_reason_ = std::string(c.finish_reason);
        break;
      }
    }
  }
  // The kept strings keep their room for the next payloads, unless one was unusually long.
  constexpr std::size_t kKeptBytes = 64u << 10;
  if (scratch_.capacity() > kKeptBytes) std::string().swap(scratch_);
  for (std::size_t i = 0; i < reader.decoded_used(); ++i)
    if (decoded_[i].capacity() > kKeptBytes) std::string().swap(decoded_[i]);
  return read;
}

}  // namespace tavrin_app_lib::llm::openai_client
