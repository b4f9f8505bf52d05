/*
 * Turns a DJI video type into JSON and back. The six named kinds travel as a bare string; any
 * other code travels as an object holding the raw number, so an unrecognised code survives a round
 * trip.
 */
#include "media_metadata/maker_records/dji.hpp"

#include "common/json.hpp"
#include "common/record.hpp"

namespace {
// write indexes this by the enum's value and read pairs it by position with kCodes, so its order
// must match both.
constexpr const char* kNames[] = {"Normal", "SlowMotion", "Timelapse", "HDR", "Hyperlapse", "LoopRecord"};
}

void common::Codec<media_metadata::metadata::DJIVideoType>::write(std::string& out,
                                                                   const media_metadata::metadata::DJIVideoType& v) {
  using K = media_metadata::metadata::DJIVideoTypeKind;
  if (v.kind == K::Unknown) {
    out += "{\"Unknown\":";
    detail::write_uint(out, v.code);
    out += '}';
    return;
  }
  json::write_string(out, kNames[static_cast<int>(v.kind)]);
}

common::ReadResult common::Codec<media_metadata::metadata::DJIVideoType>::read(
    const json::Value& v, media_metadata::metadata::DJIVideoType& out) {
  using media_metadata::metadata::DJIVideoType;
  if (v.is_string()) {
    for (int i = 0; i < 6; ++i)
      if (v.as_string() == kNames[i]) {
        // Code 1 has no name, so positions and codes differ: "SlowMotion" is at index 1 and gives
        // code 2.
        static constexpr std::uint8_t kCodes[] = {0, 2, 3, 4, 5, 6};
        out = DJIVideoType::from_code(kCodes[i]);
        return {};
      }
    return std::unexpected(detail::invalid_value(v, "a DJI video type"));
  }
  if (v.is_object()) {
    // A code above 255 falls to the type error below instead of being cut to eight bits.
    if (const json::Value* code = v.find("Unknown"); code && code->is_integer() && code->as_uint() <= 255) {
      out = {media_metadata::metadata::DJIVideoTypeKind::Unknown, static_cast<std::uint8_t>(code->as_uint())};
      return {};
    }
  }
  return std::unexpected(detail::invalid_type(v, "a DJI video type"));
}
