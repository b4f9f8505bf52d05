/*
 * Holds both directions of the wire format and the text form of the client's error. build_frames
 * lays a whole piece out in memory, while transcribe_streamed writes the same bytes with its own
 * loop, so a change of layout must be made in both. parse_result brings the array form of an
 * answer to the object form, so that one record reader serves both.
 */
#include "common/result.hpp"
#include "sherpa_client/protocol.hpp"

#include <common/json.hpp>
#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "sherpa_client/error.hpp"
#include "common/record.hpp"

namespace sherpa_client {

// Cancelled and Timeout ignore `text`; Timeout shows the limit in its place.
std::string SherpaError::display() const {
  switch (kind) {
    case Kind::Connection: return "connection error: " + text;
    case Kind::Protocol: return "protocol error: " + text;
    case Kind::Server: return "server error: " + text;
    case Kind::Cancelled: return "cancelled";
    case Kind::Timeout: return fmt::format("timeout after {}ms", timeout_ms);
    case Kind::InvalidInput: return "invalid input: " + text;
    case Kind::Json: return "json error: " + text;
    case Kind::Io: return "io error: " + text;
  }
  return text;
}

namespace protocol {

namespace {
void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
}  // namespace

// 3,000 samples are 12,000 bytes: a first message of 8 + 10,232 bytes, then one of 1,768. An empty
// piece still gives one message, the header with a byte count of 0.
std::vector<std::vector<std::uint8_t>> build_frames(std::uint32_t sample_rate, std::span<const float> samples) {
  const std::size_t n = samples.size() * 4;
  std::vector<std::uint8_t> bytes(n);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    // Taking the bytes out by shifts gives little-endian output whatever the host's byte order.
    const auto bits = std::bit_cast<std::uint32_t>(samples[i]);
    for (int b = 0; b < 4; ++b) bytes[i * 4 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  std::vector<std::vector<std::uint8_t>> frames;
  std::vector<std::uint8_t> first;
  first.reserve(kHeaderBytes + std::min(n, kMessageBytes - kHeaderBytes));
  put_u32(first, sample_rate);
  put_u32(first, static_cast<std::uint32_t>(n));
  std::size_t pos = std::min(n, kMessageBytes - kHeaderBytes);
  first.insert(first.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(pos));
  frames.push_back(std::move(first));
  while (pos < n) {
    const std::size_t take = std::min(n - pos, kMessageBytes);
    frames.emplace_back(bytes.begin() + static_cast<std::ptrdiff_t>(pos), bytes.begin() + static_cast<std::ptrdiff_t>(pos + take));
    pos += take;
  }
  return frames;
}

common::Expected<RecognitionResult, std::string> parse_result(std::string_view text) {
  auto v = TAVRIN_TRY(common::json::parse(text));
  // Must keep the order of RecognitionResult's fields, since a value's position in an array answer
  // picks its key.
  static constexpr std::string_view kKeys[] = {"lang", "emotion", "event", "text", "timestamps", "durations", "tokens", "ys_log_probs"};
  if (v.is_array()) {
    // The record's array form: its first values in field order, missing trailing ones empty.
    const auto& a = v.as_array();
    if (a.size() > std::size(kKeys))
      return std::unexpected(fmt::format("invalid length {}, expected struct RecognitionResult with 8 elements", a.size()));
    auto obj = common::json::Value::object();
    // ["zh", "", "", "hi"] becomes lang, emotion, event and text; the four keys not reached stay
    // absent and take their defaults.
    for (std::size_t i = 0; i < a.size(); ++i) obj.as_object().push_back({std::string(kKeys[i]), a[i]});
    return common::from_json<RecognitionResult>(obj);
  }
  return common::from_json<RecognitionResult>(v);
}

}  // namespace protocol
}  // namespace sherpa_client
