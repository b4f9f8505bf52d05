#include "tavrin/llm/openai_stream.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/log.hpp"
#include "common/record.hpp"
#include "common/utf8.hpp"

namespace tavrin_app_lib::llm::openai_client {

namespace {

constexpr std::string_view kTarget = "tavrin_app_lib::llm";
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

}  // namespace

std::string_view trim_unicode(std::string_view t) {
  std::size_t begin = 0;
  while (begin < t.size()) {
    auto [c, len] = decode_at(t, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = t.size();
  while (end > begin) {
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

ChatStreamParser::ChatStreamParser(Sink sink, std::size_t max_line_bytes)
    : sink_(std::move(sink)), max_line_bytes_(std::max<std::size_t>(max_line_bytes, 1)) {}

bool ChatStreamParser::feed(std::string_view bytes) {
  if (finished_) return true;
  if (skipping_long_line_) {
    auto nl = bytes.find('\n');
    if (nl == std::string_view::npos) return false;
    bytes.remove_prefix(nl + 1);
    skipping_long_line_ = false;
  }
  buffer_.append(bytes);
  std::size_t start = 0;
  while (!finished_) {
    const std::size_t nl = buffer_.find('\n', std::max(start, scanned_));
    if (nl == std::string::npos) break;
    line(std::string_view(buffer_).substr(start, nl - start));
    start = nl + 1;
  }
  if (finished_) {
    buffer_.clear();
    buffer_.shrink_to_fit();
    scanned_ = 0;
    return true;
  }
  buffer_.erase(0, start);
  scanned_ = buffer_.size();
  if (buffer_.size() > max_line_bytes_) {
    common::log::warn(kTarget, "[llm] SSE line longer than {} bytes skipped", max_line_bytes_);
    buffer_.clear();
    buffer_.shrink_to_fit();
    scanned_ = 0;
    skipping_long_line_ = true;
  }
  return false;
}

void ChatStreamParser::line(std::string_view raw) {
  // Valid text (nearly every line) is read where it lies; anything else is repaired first.
  std::string repaired;
  std::string_view view = raw;
  if (!common::valid_utf8(raw)) view = repaired = common::lossy_utf8(raw);
  while (!view.empty() && view.back() == '\r') view.remove_suffix(1);
  if (view.empty()) return;
  if (!view.starts_with("data:")) return;
  const std::string_view payload = trim_unicode(view.substr(5));
  if (payload == "[DONE]") {
    finished_ = true;
    return;
  }
  auto chunk = common::from_json_string<ChatCompletionChunk>(payload);
  if (!chunk) {
    common::log::warn(kTarget, "[llm] SSE parse skipped: {} | line: {}", chunk.error(), truncate(payload, kLoggedPayloadBytes));
    return;
  }
  for (const auto& choice : chunk->choices) {
    if (choice.delta.content && !choice.delta.content->empty()) sink_(*choice.delta.content);
    if (choice.finish_reason) {
      finished_ = true;
      return;
    }
  }
}

}  // namespace tavrin_app_lib::llm::openai_client
