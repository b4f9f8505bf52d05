// DJI DVTM samples: the protobuf wire decoder, the message tables, the payload decoders and the converters
// into the per-frame record.
#include "common/result.hpp"
#include "media_metadata/maker_formats/dji.hpp"

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/record.hpp"
#include "common/utf8.hpp"

namespace media_metadata::maker_formats::dji::pb {

namespace {

using F = FieldType;

// ---- message tables (field number, name, type, message type)

#define DESC(var, name, ...)                        \
  constexpr FieldDesc var##_fields[] = {__VA_ARGS__}; \
  constexpr MessageDesc var{name, var##_fields};

// Each DESC line makes a field array and a descriptor that refers to it. A nested message must
// come before its user, because its address is taken. Slots follow the order of the fields in the
// table, and decode_hg4181 relies on that order. Field numbers left out here are skipped by merge,
// so a table lists only what is read.
DESC(kFrameMetaHeader, "FrameMetaHeader", {1, "frame_seq_num", F::Uint64}, {2, "frame_timestamp", F::Uint64},
     {3, "stream_id", F::Uint32})
DESC(kIso, "Iso", {1, "iso", F::Float})
DESC(kExposureTime, "ExposureTime", {1, "exposure_time", F::RepeatedInt32})
DESC(kFNumber, "FNumber", {1, "f_number", F::RepeatedUint32})
DESC(kFocalLength, "FocalLength", {1, "focal_length", F::RepeatedInt32})
DESC(kDigitalZoom, "DigitalZoom", {1, "digital_zoom_ratio", F::Float})
DESC(kWhiteBalanceCct, "WhiteBalanceCct", {1, "white_balance_cct", F::Uint32})
DESC(kSensorTemperature, "SensorTemperature", {1, "sensor_temperature", F::Float})
DESC(kShutterAngle, "ShutterAngle", {1, "shutter_angle", F::Float})
DESC(kNdFilter, "NdFilter", {1, "nd_filter_enable", F::Bool}, {2, "nd_density", F::Float})
DESC(kAccelerometer, "Accelerometer", {2, "x", F::Float}, {3, "y", F::Float}, {4, "z", F::Float})
DESC(kVelocity, "Velocity", {1, "velocity_x", F::Float}, {2, "velocity_y", F::Float}, {3, "velocity_z", F::Float})
DESC(kEulerAngle, "EulerAngle", {1, "pitch_decidegree", F::Int32}, {2, "roll_decidegree", F::Int32},
     {3, "yaw_decidegree", F::Int32})
DESC(kPositionCoord, "PositionCoord", {2, "latitude", F::Double}, {3, "longitude", F::Double})
DESC(kGpsBasic, "GpsBasic", {1, "coord", F::Message, &kPositionCoord}, {2, "altitude_mm", F::Int32})
DESC(kRelativeAltitude, "RelativeAltitude", {1, "relative_altitude_mm", F::Float}, {2, "is_valid", F::Bool})
DESC(kQuaternion, "Quaternion", {1, "w", F::Float}, {2, "x", F::Float}, {3, "y", F::Float}, {4, "z", F::Float})
DESC(kTimeCode, "TimeCode", {1, "timecode_run_mode", F::Int32}, {2, "timecode", F::String},
     {3, "sub_second_frame_count", F::Uint32})
DESC(kColorModeMsg, "ColorModeMsg", {1, "color_mode", F::Int32})
DESC(kTuningMsg, "TuningMsg", {1, "value", F::Float})

DESC(kAc203CameraFrame, "Ac203CameraFrame", {3, "iso", F::Message, &kIso},
     {4, "exposure_time", F::Message, &kExposureTime}, {6, "white_balance_cct", F::Message, &kWhiteBalanceCct},
     {10, "accelerometer", F::Message, &kAccelerometer})
DESC(kOq101CameraFrame, "Oq101CameraFrame", {3, "iso", F::Message, &kIso},
     {4, "exposure_time", F::Message, &kExposureTime}, {6, "white_balance_cct", F::Message, &kWhiteBalanceCct},
     {10, "accelerometer", F::Message, &kAccelerometer},
     {16, "sensor_temperature", F::Message, &kSensorTemperature})
DESC(kOsmoPocketCameraFrame, "OsmoPocketCameraFrame", {9, "iso", F::Message, &kIso},
     {10, "exposure_time", F::Message, &kExposureTime}, {11, "f_number", F::Message, &kFNumber},
     {23, "digital_zoom", F::Message, &kDigitalZoom}, {24, "white_balance_cct", F::Message, &kWhiteBalanceCct})
DESC(kNeo2CameraFrame, "Neo2CameraFrame", {3, "iso", F::Message, &kIso},
     {4, "exposure_time", F::Message, &kExposureTime}, {6, "white_balance_cct", F::Message, &kWhiteBalanceCct},
     {14, "f_number", F::Message, &kFNumber})
DESC(kMavic4CameraFrame, "Mavic4CameraFrame", {3, "iso", F::Message, &kIso},
     {4, "exposure_time", F::Message, &kExposureTime}, {5, "f_number", F::Message, &kFNumber},
     {6, "digital_zoom", F::Message, &kDigitalZoom}, {7, "white_balance_cct", F::Message, &kWhiteBalanceCct},
     {11, "focal_length", F::Message, &kFocalLength})
DESC(kFc4280CameraFrame, "Fc4280CameraFrame", {3, "iso", F::Message, &kIso},
     {8, "shutter_angle", F::Message, &kShutterAngle}, {13, "white_balance_cct", F::Message, &kWhiteBalanceCct},
     {19, "time_code", F::Message, &kTimeCode})
DESC(kHg4181CameraFrame, "Hg4181CameraFrame", {3, "iso", F::Message, &kIso},
     {4, "exposure_time", F::Message, &kExposureTime}, {8, "shutter_angle", F::Message, &kShutterAngle},
     {9, "nd_filter", F::Message, &kNdFilter}, {13, "white_balance_cct", F::Message, &kWhiteBalanceCct},
     {19, "time_code", F::Message, &kTimeCode})

DESC(kFrameMetaOfDrone, "FrameMetaOfDrone", {2, "velocity", F::Message, &kVelocity},
     {3, "attitude", F::Message, &kEulerAngle}, {4, "gps", F::Message, &kGpsBasic},
     {5, "relative_altitude", F::Message, &kRelativeAltitude})
DESC(kMavic4ImuFrame, "Mavic4ImuFrame", {4, "single_attitude", F::Message, &kQuaternion})
DESC(kFc4280GimbalFrame, "Fc4280GimbalFrame", {2, "attitude", F::Message, &kQuaternion})
DESC(kHg4181ImuFrame, "Hg4181ImuFrame", {2, "attitude", F::Message, &kQuaternion})

DESC(kNeo2FrameMeta, "Neo2FrameMeta", {1, "header", F::Message, &kFrameMetaHeader},
     {2, "camera", F::Message, &kNeo2CameraFrame}, {4, "drone", F::Message, &kFrameMetaOfDrone})
DESC(kAc203FrameMeta, "Ac203FrameMeta", {1, "header", F::Message, &kFrameMetaHeader},
     {2, "camera", F::Message, &kAc203CameraFrame})
DESC(kOq101FrameMeta, "Oq101FrameMeta", {1, "header", F::Message, &kFrameMetaHeader},
     {2, "camera", F::Message, &kOq101CameraFrame})
DESC(kOsmoPocketFrameMeta, "OsmoPocketFrameMeta", {1, "header", F::Message, &kFrameMetaHeader},
     {2, "camera", F::Message, &kOsmoPocketCameraFrame})
DESC(kMavic4FrameMeta, "Mavic4FrameMeta", {1, "header", F::Message, &kFrameMetaHeader},
     {2, "camera", F::Message, &kMavic4CameraFrame}, {4, "drone", F::Message, &kFrameMetaOfDrone},
     {5, "imu", F::Message, &kMavic4ImuFrame})
DESC(kFc4280FrameMeta, "Fc4280FrameMeta", {1, "header", F::Message, &kFrameMetaHeader},
     {2, "camera", F::Message, &kFc4280CameraFrame}, {3, "gimbal", F::Message, &kFc4280GimbalFrame})
DESC(kHg4181FrameMeta, "Hg4181FrameMeta", {1, "header", F::Message, &kFrameMetaHeader},
     {2, "camera", F::Message, &kHg4181CameraFrame}, {3, "gimbal", F::Message, &kHg4181ImuFrame})
DESC(kHg4181FrameMetaNoImu, "Hg4181FrameMetaNoImu", {1, "header", F::Message, &kFrameMetaHeader},
     {2, "camera", F::Message, &kHg4181CameraFrame})

DESC(kFc4280StringValue, "Fc4280StringValue", {1, "value", F::String})
DESC(kFc4280DeviceHeader, "Fc4280DeviceHeader", {4, "device_name", F::String})
DESC(kFc4280StreamLens, "Fc4280StreamLens", {1, "header", F::Message, &kFc4280DeviceHeader},
     {2, "serial_no", F::Message, &kFc4280StringValue})
DESC(kFc4280StreamCamera, "Fc4280StreamCamera", {2, "lens", F::Message, &kFc4280StreamLens},
     {3, "camera_sn", F::Message, &kFc4280StringValue}, {11, "color_mode", F::Message, &kFc4280StringValue})
DESC(kFc4280StreamMeta, "Fc4280StreamMeta", {2, "camera", F::Message, &kFc4280StreamCamera})
DESC(kOq101StreamMeta, "Oq101StreamMeta", {4, "color_mode", F::Message, &kColorModeMsg})
DESC(kPocket3StreamMeta, "Pocket3StreamMeta", {4, "color_mode", F::Message, &kColorModeMsg})
DESC(kPocket4CameraStream, "Pocket4CameraStream", {3, "color_mode", F::Message, &kColorModeMsg},
     {4, "sharpness", F::Message, &kTuningMsg}, {5, "denoise", F::Message, &kTuningMsg})
DESC(kPocket4StreamMeta, "Pocket4StreamMeta", {2, "camera", F::Message, &kPocket4CameraStream})

DESC(kClipMetaHeader, "ClipMetaHeader", {1, "proto_file_name", F::String}, {2, "library_proto_version", F::String},
     {3, "product_proto_version", F::String}, {5, "product_sn", F::String},
     {6, "product_firmware_version", F::String}, {9, "clip_timestamp", F::Uint64}, {10, "product_name", F::String})
DESC(kClipMeta, "ClipMeta", {1, "clip_meta_header", F::Message, &kClipMetaHeader})

DESC(kClipEnvelope, "ClipEnvelope", {1, "clip_meta", F::Message, &kClipMeta})
DESC(kNeo2Meta, "Neo2Meta", {1, "clip_meta", F::Message, &kClipMeta}, {3, "frame_meta", F::Message, &kNeo2FrameMeta})
DESC(kAc203Meta, "Ac203Meta", {1, "clip_meta", F::Message, &kClipMeta},
     {3, "frame_meta", F::Message, &kAc203FrameMeta})
DESC(kOq101Meta, "Oq101Meta", {1, "clip_meta", F::Message, &kClipMeta},
     {3, "frame_meta", F::Message, &kOq101FrameMeta})
DESC(kOsmoPocketMeta, "OsmoPocketMeta", {1, "clip_meta", F::Message, &kClipMeta},
     {3, "frame_meta", F::Message, &kOsmoPocketFrameMeta})
DESC(kFc4280Meta, "Fc4280Meta", {1, "clip_meta", F::Message, &kClipMeta},
     {3, "frame_meta", F::Message, &kFc4280FrameMeta})
DESC(kHg4181Meta, "Hg4181Meta", {1, "clip_meta", F::Message, &kClipMeta},
     {3, "frame_meta", F::Message, &kHg4181FrameMeta})
DESC(kHg4181MetaNoImu, "Hg4181MetaNoImu", {1, "clip_meta", F::Message, &kClipMeta},
     {3, "frame_meta", F::Message, &kHg4181FrameMetaNoImu})
DESC(kMavic4Meta, "Mavic4Meta", {1, "clip_meta", F::Message, &kClipMeta},
     {3, "frame_meta", F::Message, &kMavic4FrameMeta})
DESC(kFc4280StreamEnvelope, "Fc4280StreamEnvelope", {2, "stream_meta", F::Message, &kFc4280StreamMeta})
DESC(kOq101ColorEnvelope, "Oq101ColorEnvelope", {2, "stream_meta", F::Message, &kOq101StreamMeta})
DESC(kPocket3ColorEnvelope, "Pocket3ColorEnvelope", {2, "stream_meta", F::Message, &kPocket3StreamMeta})
DESC(kPocket4ColorEnvelope, "Pocket4ColorEnvelope", {2, "stream_meta", F::Message, &kPocket4StreamMeta})
#undef DESC

constexpr const MessageDesc* kAll[] = {
    &kFrameMetaHeader, &kIso, &kExposureTime, &kFNumber, &kFocalLength, &kDigitalZoom, &kWhiteBalanceCct,
    &kSensorTemperature, &kShutterAngle, &kNdFilter, &kAccelerometer, &kVelocity, &kEulerAngle, &kPositionCoord,
    &kGpsBasic, &kRelativeAltitude, &kQuaternion, &kTimeCode, &kColorModeMsg, &kTuningMsg, &kAc203CameraFrame,
    &kOq101CameraFrame, &kOsmoPocketCameraFrame, &kNeo2CameraFrame, &kMavic4CameraFrame, &kFc4280CameraFrame,
    &kHg4181CameraFrame, &kFrameMetaOfDrone, &kMavic4ImuFrame, &kFc4280GimbalFrame, &kHg4181ImuFrame,
    &kNeo2FrameMeta, &kAc203FrameMeta, &kOq101FrameMeta, &kOsmoPocketFrameMeta, &kMavic4FrameMeta,
    &kFc4280FrameMeta, &kHg4181FrameMeta, &kHg4181FrameMetaNoImu, &kFc4280StringValue, &kFc4280DeviceHeader,
    &kFc4280StreamLens, &kFc4280StreamCamera, &kFc4280StreamMeta, &kOq101StreamMeta, &kPocket3StreamMeta,
    &kPocket4CameraStream, &kPocket4StreamMeta, &kClipMetaHeader, &kClipMeta, &kClipEnvelope, &kNeo2Meta,
    &kAc203Meta, &kOq101Meta, &kOsmoPocketMeta, &kFc4280Meta, &kHg4181Meta, &kHg4181MetaNoImu, &kMavic4Meta,
    &kFc4280StreamEnvelope, &kOq101ColorEnvelope, &kPocket3ColorEnvelope, &kPocket4ColorEnvelope};

// ---- the wire reader

const char* wire_name(unsigned w) {
  // Indexed by the wire type number; the names end up in the error text of merge_field.
  static constexpr const char* kNames[] = {"Varint", "SixtyFourBit", "LengthDelimited", "StartGroup", "EndGroup",
                                           "ThirtyTwoBit"};
  return w < 6 ? kNames[w] : "?";
}

// The wire type that a single value of each field type must arrive with. Integers, booleans and
// unpacked repeated values fall to the default, varint; merge_field handles packed lists before
// asking.
unsigned wire_of(FieldType t) {
  switch (t) {
    case F::Double: return 1;
    case F::Float: return 5;
    case F::String:
    case F::Message: return 2;
    default: return 0;
  }
}

// A read position over one message's bytes. It never passes the end, so left() cannot wrap. Nested
// messages get a cursor over their own slice, so a wrong inner length cannot reach into the
// parent's bytes.
struct Cursor {
  std::span<const std::uint8_t> b;
  std::size_t i = 0;
  bool done() const { return i >= b.size(); }
  std::size_t left() const { return b.size() - i; }
  // Reads seven bits per byte, lowest group first, until a byte without the high bit. Bytes AC 02
  // give 44 + (2 << 7) = 300.
  common::Expected<std::uint64_t, DecodeError> varint() {
    std::uint64_t v = 0;
    for (int n = 0; n < 10; ++n) {
      if (i >= b.size()) break;
      std::uint8_t c = b[i++];
      // Nine bytes fill 63 bits, so the tenth may add only the last one.
      if (n == 9 && c > 1) break;  // more than 64 bits
      v |= static_cast<std::uint64_t>(c & 0x7F) << (7 * n);
      if (!(c & 0x80)) return v;
    }
    // Reached by input that ends mid-number as well as by a number that is too long.
    return std::unexpected(DecodeError{"invalid varint", {}});
  }
  common::Expected<std::span<const std::uint8_t>, DecodeError> take(std::uint64_t n) {
    // Compared as 64 bits before the cast, so a huge length cannot be narrowed into a small one
    // that passes.
    if (n > left()) return std::unexpected(DecodeError{"buffer underflow", {}});
    auto s = b.subspan(i, static_cast<std::size_t>(n));
    i += static_cast<std::size_t>(n);
    return s;
  }
};

// Declared ahead because skip_group and skip_field call each other.
common::Expected<void, DecodeError> skip_field(Cursor& c, unsigned wire, std::uint32_t number, std::uint32_t budget);

// Splits a key into field number and wire type: 0x1A is 26, so the low three bits give wire type 2
// and the rest gives field 3.
common::Expected<std::pair<std::uint32_t, unsigned>, DecodeError> read_key(Cursor& c) {
  auto key = TAVRIN_TRY(c.varint());
  // A key is limited to 32 bits, which also makes the narrowing of the number below lossless.
  if (key > 0xFFFFFFFFull) return std::unexpected(DecodeError{fmt::format("invalid key value: {}", key), {}});
  unsigned wire = static_cast<unsigned>(key & 7);
  if (wire > 5) return std::unexpected(DecodeError{fmt::format("invalid wire type value: {}", wire), {}});
  auto number = static_cast<std::uint32_t>(key >> 3);
  // Protobuf field numbers start at 1.
  if (number == 0) return std::unexpected(DecodeError{"invalid tag value: 0", {}});
  return std::pair{number, wire};
}

// A group is passed over up to its end-group key; nested groups spend the nesting budget.
common::Expected<void, DecodeError> skip_group(Cursor& c, std::uint32_t number, std::uint32_t budget) {
  // Bounds the recursion, so deeply nested groups give an error instead of exhausting the stack.
  if (budget == 0) return std::unexpected(DecodeError{"recursion limit reached", {}});
  for (;;) {
    // A group must be closed by its own key; running out of bytes is an error, not an end.
    if (c.done()) return std::unexpected(DecodeError{"buffer underflow", {}});
    auto key = TAVRIN_TRY(read_key(c));
    auto [n, w] = key;
    if (w == 4) {
      // The end key must carry the number that opened the group, so crossed groups are refused.
      if (n != number) return std::unexpected(DecodeError{"unexpected end group tag", {}});
      return {};
    }
    // The budget is at least 1 here, so the subtraction cannot wrap.
    if (auto s = skip_field(c, w, n, budget - 1); !s) return s;
  }
}

// Moves past the value of a field that the table does not list, checking only its framing. The
// contents of a length-delimited value are not looked at, which lets decode_hg4181 pass over a
// gimbal message that fails to parse.
common::Expected<void, DecodeError> skip_field(Cursor& c, unsigned wire, std::uint32_t number, std::uint32_t budget) {
  switch (wire) {
    case 0: {
      TAVRIN_TRY_VOID(c.varint());
      return {};
    }
    case 1:
    case 5: {
      TAVRIN_TRY_VOID(c.take(wire == 1 ? 8 : 4));
      return {};
    }
    case 2: {
      auto len = TAVRIN_TRY(c.varint());
      TAVRIN_TRY_VOID(c.take(len));
      return {};
    }
    case 3: return skip_group(c, number, budget);
    // An end-group key reaches this point only when no group is open, since skip_group consumes
    // its own.
    default: return std::unexpected(DecodeError{"unexpected end group tag", {}});
  }
}

// Declared ahead because merge and merge_field recurse into each other for nested messages.
common::Expected<void, DecodeError> merge(Message& m, Cursor& c, std::uint32_t budget);

// Reads the value that follows a known key into its slot. A repeated occurrence replaces a number
// or string, appends to a list, and merges into an existing nested message. The slot is marked
// present only once the value has been read in full.
common::Expected<void, DecodeError> merge_field(Message::Slot& slot, const FieldDesc& f, unsigned wire, Cursor& c,
                                             std::uint32_t budget) {
  bool repeated = f.type == F::RepeatedInt32 || f.type == F::RepeatedUint32;
  // Keeps the low 32 bits and widens them by signedness: all ones becomes -1 in a RepeatedInt32
  // list and 4294967295 in a RepeatedUint32 one.
  auto elem = [&](std::uint64_t v) {
    std::int64_t e = f.type == F::RepeatedInt32 ? static_cast<std::int32_t>(static_cast<std::uint32_t>(v))
                                                : static_cast<std::int64_t>(static_cast<std::uint32_t>(v));
    slot.list.push_back(e);
  };
  // A repeated field may come as one packed block or as one key per element. Both forms fill the
  // same list and can be mixed.
  if (repeated && wire == 2) {  // packed
    auto len = TAVRIN_TRY(c.varint());
    auto bytes = TAVRIN_TRY(c.take(len));
    Cursor in{bytes};
    while (!in.done()) {
      auto v = TAVRIN_TRY(in.varint());
      elem(v);
    }
    // An empty block still marks the field present, with no elements; the converters therefore
    // check the list size.
    slot.present = true;
    return {};
  }
  unsigned want = wire_of(f.type);
  // A known field with another wire type fails the decode, whereas an unknown field is merely
  // skipped.
  if (wire != want)
    return std::unexpected(
        DecodeError{fmt::format("invalid wire type: {} (expected {})", wire_name(wire), wire_name(want)), {}});
  switch (f.type) {
    case F::Uint64:
    case F::Uint32:
    case F::Int32:
    case F::Bool:
    case F::RepeatedInt32:
    case F::RepeatedUint32: {
      auto v = TAVRIN_TRY(c.varint());
      // The bits are stored whole, whatever the declared integer width.
      if (repeated) elem(v);
      else slot.bits = v;
      break;
    }
    case F::Double:
    case F::Float: {
      auto s = TAVRIN_TRY(c.take(f.type == F::Double ? 8 : 4));
      std::uint64_t v = 0;
      // Builds the number from the last byte to the first, so the result does not depend on the
      // host's byte order. Bytes 00 00 C8 42 give 0x42C80000, which f32 reads as 100.0.
      for (std::size_t k = s.size(); k-- > 0;) v = (v << 8) | (s)[k];
      slot.bits = v;
      break;
    }
    case F::String: {
      auto len = TAVRIN_TRY(c.varint());
      auto s = TAVRIN_TRY(c.take(len));
      std::string_view text(reinterpret_cast<const char*>(s.data()), s.size());
      // Invalid text fails the whole decode, so strings taken from a message later are valid
      // UTF-8.
      if (!common::valid_utf8(text))
        return std::unexpected(DecodeError{"invalid string value: data is not UTF-8 encoded", {}});
      slot.text.assign(text);
      break;
    }
    case F::Message: {
      auto len = TAVRIN_TRY(c.varint());
      auto s = TAVRIN_TRY(c.take(len));
      // Each nested message costs one level, and the test must come before budget - 1 to keep it
      // from wrapping.
      if (budget == 0) return std::unexpected(DecodeError{"recursion limit reached", {}});
      // Reused when the field occurs again, so a second occurrence adds to the first instead of
      // replacing it.
      if (!slot.sub) slot.sub = std::make_unique<Message>(*f.message);
      Cursor in{s};
      if (auto r = merge(*slot.sub, in, budget - 1); !r) return r;
      break;
    }
  }
  slot.present = true;
  return {};
}

// Reads keys until the cursor is used up and passes each value to its slot or skips it. Empty
// input is valid and leaves every field absent.
common::Expected<void, DecodeError> merge(Message& m, Cursor& c, std::uint32_t budget) {
  while (!c.done()) {
    auto key = TAVRIN_TRY(read_key(c));
    auto [number, wire] = key;
    std::size_t k = 0;
    while (k < m.desc->fields.size() && m.desc->fields[k].number != number) ++k;
    // Skipping unlisted numbers is what lets several tables read different parts of the same
    // bytes.
    if (k == m.desc->fields.size()) {
      if (wire == 4) return std::unexpected(DecodeError{"unexpected end group tag", {}});
      if (auto s = skip_field(c, wire, number, budget); !s) return s;
      continue;
    }
    const FieldDesc& f = m.desc->fields[k];
    if (auto r = merge_field(m.slots[k], f, wire, c, budget); !r) {
      DecodeError e = std::move(r.error());
      // The innermost level adds its entry first and each caller adds its own on the way out, so
      // the stack runs from the failing field to the root.
      e.stack.emplace_back(m.desc->name, f.name);
      return std::unexpected(std::move(e));
    }
  }
  return {};
}

}  // namespace

// Finds a slot by field number through the index it shares with the table. Null means that the
// table lacks the number, not that the input lacked the field.
const Message::Slot* Message::slot(std::uint32_t number) const {
  for (std::size_t k = 0; k < desc->fields.size(); ++k)
    if (desc->fields[k].number == number) return &slots[k];
  return nullptr;
}
// Null stands for an unlisted number and for a field missing from the input alike, so the
// converters use this as their presence test.
const Message* Message::msg(std::uint32_t number) const {
  const Slot* s = slot(number);
  return s && s->present ? s->sub.get() : nullptr;
}
// Does not look at the present flag, so a caller that must tell 0 from absent has to check the
// slot itself.
std::uint64_t Message::u64(std::uint32_t number) const {
  const Slot* s = slot(number);
  return s ? s->bits : 0;
}
// Reinterprets the stored bits and does not convert the number, so it is meant for fields declared
// Float; f64 does the same for Double.
float Message::f32(std::uint32_t number) const {
  return std::bit_cast<float>(static_cast<std::uint32_t>(u64(number)));
}
double Message::f64(std::uint32_t number) const { return std::bit_cast<double>(u64(number)); }
// The view points into this message's slot and must not outlive the message; the same holds for
// list.
std::string_view Message::str(std::uint32_t number) const {
  const Slot* s = slot(number);
  return s ? std::string_view(s->text) : std::string_view();
}
std::span<const std::int64_t> Message::list(std::uint32_t number) const {
  const Slot* s = slot(number);
  return s ? std::span<const std::int64_t>(s->list) : std::span<const std::int64_t>();
}

// Prints the stack in stored order, innermost first. A bad ISO value in a neo2 sample gives
// "Iso.iso: Neo2CameraFrame.iso: Neo2FrameMeta.camera: Neo2Meta.frame_meta: " and then the reason.
std::string DecodeError::text() const {
  std::string out = "failed to decode Protobuf message: ";
  for (const auto& [msg, field] : stack) out += fmt::format("{}.{}: ", msg, field);
  out += reason;
  return out;
}

// Decodes a whole buffer against one table. On failure the partly filled message is dropped and
// only the error returns. The budget is shared by nested messages and skipped groups.
common::Expected<Message, DecodeError> decode(const MessageDesc& desc, std::span<const std::uint8_t> bytes,
                                              std::uint32_t budget) {
  Message m(desc);
  Cursor c{bytes};
  TAVRIN_TRY_VOID(merge(m, c, budget));
  return m;
}

// Matches the exact name, and finds only tables listed in kAll.
const MessageDesc* message_named(std::string_view name) {
  for (const auto* d : kAll)
    if (name == d->name) return d;
  return nullptr;
}

}  // namespace media_metadata::maker_formats::dji::pb

namespace media_metadata::mp4::box::djmd::dvtm {

namespace {
// Dereferences the lookup unchecked, so the name must belong to a table in kAll. A new table has
// to be added there before it can be used here.
const pb::MessageDesc& named(const char* n) { return *pb::message_named(n); }
std::string lower(std::string_view s) {
  std::string out(s);
  // Changes ASCII letters only, so the result does not depend on the locale.
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
// None covers both a failed decode and a missing header. A header without a file name gives an
// empty string, which matches no product.
std::optional<std::string> proto_name(std::span<const std::uint8_t> bytes) {
  auto clip = decode_clip_header(bytes);
  if (!clip || !clip->clip_meta_header) return std::nullopt;
  return clip->clip_meta_header->proto_file_name;
}
// str returns the same empty view for an absent and an empty string; both become none here, so
// they cannot hide a value from another source.
std::optional<std::string> nonempty(std::string_view s) {
  if (s.empty()) return std::nullopt;
  return std::string(s);
}
}  // namespace

// Uses a table with the clip part alone, so it works for every product before the product is
// known. Frame and stream parts are stepped over as unknown fields, and an error inside them does
// not show up here.
Result<ClipMeta> decode_clip_header(std::span<const std::uint8_t> bytes) {
  auto env = pb::decode(named("ClipEnvelope"), bytes);
  if (!env) return fail(error::Error::invalid_data(env.error().text()));
  ClipMeta out;
  const pb::Message* meta = env->msg(1);
  // Missing clip data is a success with an empty result, so callers must test clip_meta_header
  // before using it.
  if (!meta) return out;
  if (const pb::Message* h = meta->msg(1)) {
    ClipMetaHeader c;
    // Text missing from the header arrives as an empty string, so later code tests for empty and
    // not for absent.
    c.proto_file_name = h->str(1);
    c.library_proto_version = h->str(2);
    c.product_proto_version = h->str(3);
    c.product_sn = h->str(5);
    c.product_firmware_version = h->str(6);
    c.clip_timestamp = h->u64(9);
    c.product_name = h->str(10);
    out.clip_meta_header = std::move(c);
  }
  return out;
}

// This and the decoders below differ only in the product's table. They return the raw message
// tree, with the frame under field 3.
DecodeResult decode_neo2(std::span<const std::uint8_t> b) { return pb::decode(named("Neo2Meta"), b); }
DecodeResult decode_ac203(std::span<const std::uint8_t> b) { return pb::decode(named("Ac203Meta"), b); }
DecodeResult decode_oq101(std::span<const std::uint8_t> b) { return pb::decode(named("Oq101Meta"), b); }
DecodeResult decode_fc4280(std::span<const std::uint8_t> b) { return pb::decode(named("Fc4280Meta"), b); }
DecodeResult decode_mavic4(std::span<const std::uint8_t> b) { return pb::decode(named("Mavic4Meta"), b); }
DecodeResult decode_osmo_pocket(std::span<const std::uint8_t> b) { return pb::decode(named("OsmoPocketMeta"), b); }
// Tries the full layout and, if that fails, a table without the gimbal field. The gimbal bytes are
// then skipped unparsed, so a frame with a broken gimbal part keeps its camera data.
DecodeResult decode_hg4181(std::span<const std::uint8_t> b) {
  auto full = pb::decode(named("Hg4181Meta"), b);
  if (full) return full;
  auto no_imu = pb::decode(named("Hg4181MetaNoImu"), b);
  // Both layouts failed, and the error reported is that of the full one.
  if (!no_imu) return full;
  // The same frame without its gimbal, in the shape of the full message.
  pb::Message out(named("Hg4181Meta"));
  // Slots are moved by index: 0 is clip_meta and 1 is frame_meta. This holds only while both
  // tables list these fields in the same order.
  out.slots[0] = std::move(no_imu->slots[0]);
  if (no_imu->slots[1].present) {
    // Must be set by hand, since msg treats a slot without it as absent even when sub is filled.
    out.slots[1].present = true;
    auto frame = std::make_unique<pb::Message>(named("Hg4181FrameMeta"));
    // Present implies that sub was created during the merge, so it can be dereferenced. Header and
    // camera move over, while the gimbal slot stays absent and leaves the quaternion unset.
    frame->slots[0] = std::move(no_imu->slots[1].sub->slots[0]);
    frame->slots[1] = std::move(no_imu->slots[1].sub->slots[1]);
    out.slots[1].sub = std::move(frame);
  }
  return out;
}

// The raw code is kept in each case, so an unknown one can still be shown by label.
ColorModeType ColorModeType::from_raw(std::int32_t code) {
  using K = Kind;
  switch (code) {
    case 0: return {K::Normal, code};
    case 1: return {K::DCinelike, code};
    case 2: return {K::DLog, code};
    case 9: return {K::Hlg, code};
    case 19: return {K::DLogM, code};
    case 22: return {K::DLog2, code};
    default: return {K::Other, code};
  }
}

std::string ColorModeType::label() const {
  switch (kind) {
    case Kind::Normal: return "普通";
    case Kind::DCinelike: return "D-Cinelike";
    case Kind::DLog: return "D-Log";
    case Kind::Hlg: return "HLG";
    case Kind::DLogM: return "D-Log M";
    case Kind::DLog2: return "D-Log2";
    case Kind::Other: break;
  }
  // Only unknown codes get here; code 5 gives "色彩模式 5".
  return fmt::format("色彩模式 {}", raw);
}

// Reads clip-wide lens, camera and color data from the stream part of an fc4280 sample. Every
// failure gives none and no error, because this data only adds to the frame record.
std::optional<Fc4280ClipInfo> decode_fc4280_clip_info(std::span<const std::uint8_t> bytes) {
  auto name = proto_name(bytes);
  // The name is checked before decoding because field 2 has another layout in other products. Case
  // is ignored here, unlike in the tuning decoders below.
  if (!name || lower(*name) != "dvtm_fc4280.proto") return std::nullopt;
  auto env = pb::decode(named("Fc4280StreamEnvelope"), bytes);
  if (!env) return std::nullopt;
  Fc4280ClipInfo info;
  const pb::Message* stream = env->msg(2);
  // Each step passes null on, so a missing level leaves the later ones null too.
  const pb::Message* camera = stream ? stream->msg(2) : nullptr;
  if (camera) {
    if (const pb::Message* lens = camera->msg(2)) {
      if (const pb::Message* h = lens->msg(1)) info.lens_model = nonempty(h->str(4));
      if (const pb::Message* sn = lens->msg(2)) info.lens_serial_no = nonempty(sn->str(1));
    }
    if (const pb::Message* sn = camera->msg(3)) info.camera_serial_no = nonempty(sn->str(1));
    if (const pb::Message* cm = camera->msg(11)) info.color_mode = nonempty(cm->str(1));
  }
  // An empty result is turned into none, so a returned value holds at least one field.
  if (!info.lens_model && !info.lens_serial_no && !info.camera_serial_no && !info.color_mode) return std::nullopt;
  return info;
}

// Yields the color mode alone, since this product's table has no sharpness or denoise fields. A
// sample without a color mode message gives none.
std::optional<DvtmStreamTuning> decode_oq101_stream_tuning(std::span<const std::uint8_t> bytes) {
  auto name = proto_name(bytes);
  if (!name || *name != "dvtm_oq101.proto") return std::nullopt;
  auto env = pb::decode(named("Oq101ColorEnvelope"), bytes);
  if (!env) return std::nullopt;
  const pb::Message* stream = env->msg(2);
  const pb::Message* cm = stream ? stream->msg(4) : nullptr;
  if (!cm) return std::nullopt;
  DvtmStreamTuning t;
  t.color_mode = ColorModeType::from_raw(cm->i32(1));
  return t;
}

// Two stream layouts share this function and the file name selects one. For "dvtm_PP-101.proto"
// the color mode is field 4 of the stream; for "dvtm_osmo_pocket_4.proto" it is field 3 of the
// camera message, next to sharpness and denoise.
std::optional<DvtmStreamTuning> decode_osmo_pocket_stream_tuning(std::span<const std::uint8_t> bytes) {
  auto name = proto_name(bytes);
  if (!name) return std::nullopt;
  DvtmStreamTuning t;
  if (*name == "dvtm_PP-101.proto") {
    auto env = pb::decode(named("Pocket3ColorEnvelope"), bytes);
    if (!env) return std::nullopt;
    const pb::Message* stream = env->msg(2);
    if (const pb::Message* cm = stream ? stream->msg(4) : nullptr) t.color_mode = ColorModeType::from_raw(cm->i32(1));
  } else if (*name == "dvtm_osmo_pocket_4.proto") {
    auto env = pb::decode(named("Pocket4ColorEnvelope"), bytes);
    if (!env) return std::nullopt;
    const pb::Message* stream = env->msg(2);
    const pb::Message* camera = stream ? stream->msg(2) : nullptr;
    if (camera) {
      if (const pb::Message* cm = camera->msg(3)) t.color_mode = ColorModeType::from_raw(cm->i32(1));
      if (const pb::Message* s = camera->msg(4)) t.sharpness = s->f32(1);
      if (const pb::Message* d = camera->msg(5)) t.noise_reduction = d->f32(1);
    }
  } else {
    // Another file name has no known layout, and guessing one could read unrelated fields as
    // tuning.
    return std::nullopt;
  }
  // Both branches can finish without finding a value, which counts as no tuning.
  if (!t.color_mode && !t.sharpness && !t.noise_reduction) return std::nullopt;
  return t;
}

}  // namespace media_metadata::mp4::box::djmd::dvtm

namespace media_metadata::maker_formats::dji {

namespace {

using pb::Message;
namespace dvtm = mp4::box::djmd::dvtm;

// Needs a non-null frame; the callers check that first. Without a header message frame_time stays
// unset.
void header(const Message* frame, DJITimedMeta& d) {
  if (const Message* h = frame->msg(1)) d.frame_time = h->u64(2);
}

// The field number is a parameter because products place the ISO message differently: 9 on the
// Osmo Pocket table, 3 on the others. The float is limited before the cast, since converting an
// out-of-range value to a 16-bit integer is undefined. NaN and negatives give 0, and 100.4 gives
// 100.
void iso(const Message* cam, std::uint32_t field, DJITimedMeta& d) {
  const Message* m = cam->msg(field);
  if (!m) return;
  float v = m->f32(1);
  if (std::isnan(v) || v < 0) d.iso = 0;
  else if (v >= 65535.0f) d.iso = 65535;
  else d.iso = static_cast<std::uint16_t>(std::round(v));
}

void shutter(const Message* cam, std::uint32_t field, DJITimedMeta& d) {
  const Message* m = cam->msg(field);
  if (!m) return;
  auto l = m->list(1);
  // Both parts must be positive, which also rules out negative elements before they are cast to
  // unsigned. The list {1, 50} becomes 1/50; fewer than two elements leave the speed unset.
  if (l.size() >= 2 && l[0] > 0 && l[1] > 0)
    d.shutter_speed = std::tuple<std::uint32_t, std::uint32_t>{static_cast<std::uint32_t>(l[0]),
                                                               static_cast<std::uint32_t>(l[1])};
}

void aperture(const Message* cam, std::uint32_t field, DJITimedMeta& d) {
  const Message* m = cam->msg(field);
  if (!m) return;
  auto l = m->list(1);
  // The list is a fraction: {28, 10} gives 2.8. A zero denominator leaves the aperture unset.
  if (l.size() >= 2 && l[1] != 0)
    d.aperture = static_cast<float>(static_cast<std::uint32_t>(l[0])) / static_cast<float>(static_cast<std::uint32_t>(l[1]));
}

void focal(const Message* cam, std::uint32_t field, DJITimedMeta& d) {
  const Message* m = cam->msg(field);
  if (!m) return;
  auto l = m->list(1);
  // Like the aperture but with signed parts, matching the RepeatedInt32 table entry: {240, 10}
  // gives 24.0.
  if (l.size() >= 2 && l[1] != 0)
    d.focal_length_mm = static_cast<float>(static_cast<std::int32_t>(l[0])) / static_cast<float>(static_cast<std::int32_t>(l[1]));
}

// Takes a message that wraps a single float in field 1. Use it only for tables that declare field
// 1 as Float, since the bits are reinterpreted.
template <class T>
void wrapped_f32(const Message* cam, std::uint32_t field, std::optional<T>& out) {
  if (const Message* m = cam->msg(field)) out = m->f32(1);
}

void white_balance(const Message* cam, std::uint32_t field, DJITimedMeta& d) {
  if (const Message* m = cam->msg(field)) d.white_balance_cct = m->u32(1);
}

void quaternion(const Message* q, DJITimedMeta& d) {
  // Stored in the order w, x, y, z, as the table numbers them.
  if (q) d.gimbal_quaternion = std::vector<float>{q->f32(1), q->f32(2), q->f32(3), q->f32(4)};
}

void timecode(const Message* cam, std::uint32_t field, DJITimedMeta& d, bool sub_frame) {
  const Message* tc = cam->msg(field);
  // An empty timecode counts as none, and then the sub-frame count is left out too, as it means
  // nothing alone.
  if (!tc || tc->str(2).empty()) return;
  d.timecode = std::string(tc->str(2));
  if (sub_frame) d.timecode_sub_frame = tc->u32(3);
}

// Accepts null, so callers can pass msg(4) directly. Each part is independent, and a missing one
// leaves its fields unset.
void drone(const Message* dr, DJITimedMeta& d) {
  if (!dr) return;
  if (const Message* v = dr->msg(2)) {
    d.speed_x = v->f32(1);
    d.speed_y = v->f32(2);
    d.speed_z = v->f32(3);
  }
  if (const Message* a = dr->msg(3)) {
    // Angles arrive in tenths of a degree, so 125 gives 12.5.
    d.flight_pitch_degree = static_cast<float>(a->i32(1)) / 10.0f;
    d.flight_roll_degree = static_cast<float>(a->i32(2)) / 10.0f;
    d.flight_yaw_degree = static_cast<float>(a->i32(3)) / 10.0f;
  }
  if (const Message* gps = dr->msg(4)) {
    const Message* c = gps->msg(1);
    // Latitude and longitude both at 0 are taken as no position, and the altitude is dropped with
    // them. One non-zero coordinate is enough to keep all three.
    if (c && (c->f64(2) != 0 || c->f64(3) != 0)) {
      d.gps_latitude = c->f64(2);
      d.gps_longitude = c->f64(3);
      // Millimetres to metres: 120500 gives 120.5.
      d.absolute_altitude = static_cast<float>(gps->i32(2)) / 1000.0f;
    }
  }
  if (const Message* r = dr->msg(5)) d.relative_altitude = r->f32(1) / 1000.0f;
}

// Works for each product because their tables all put frame_meta at field 3. The pointer belongs
// to the sample, which must stay alive while it is used.
const Message* frame_of(const Message& sample) { return sample.msg(3); }

Result<metadata::TimedMeta> wrap(DJITimedMeta d) {
  metadata::TimedMeta tm;
  tm.data = metadata::TimedMetaData(std::move(d));
  return tm;
}

error::Error decode_error(const char* product, const pb::DecodeError& e) {
  return error::Error::invalid_data(fmt::format("DVTM {} decode: {}", product, e.text()));
}

}  // namespace

// A null frame gives an empty record and no error, so a sample without frame data still succeeds.
// The field numbers passed below must match kFc4280CameraFrame.
DJITimedMeta from_dvtm_fc4280(const Message* frame) {
  DJITimedMeta d;
  if (!frame) return d;
  header(frame, d);
  if (const Message* cam = frame->msg(2)) {
    iso(cam, 3, d);
    wrapped_f32(cam, 8, d.shutter_angle_degree);
    white_balance(cam, 13, d);
    timecode(cam, 19, d, true);
  }
  // The gimbal message is field 3 of the frame, with its attitude in field 2.
  if (const Message* g = frame->msg(3)) quaternion(g->msg(2), d);
  return d;
}

DJITimedMeta from_dvtm_hg4181(const Message* frame) {
  DJITimedMeta d;
  if (!frame) return d;
  header(frame, d);
  // Absent after the fallback in decode_hg4181, in which case the quaternion simply stays unset.
  if (const Message* g = frame->msg(3)) quaternion(g->msg(2), d);
  if (const Message* cam = frame->msg(2)) {
    iso(cam, 3, d);
    wrapped_f32(cam, 8, d.shutter_angle_degree);
    white_balance(cam, 13, d);
    // Takes the timecode text alone, without the sub-frame count that fc4280 also reports.
    timecode(cam, 19, d, false);
    // The density is reported only while the filter is switched on; otherwise it stays unset, even
    // if the message carries a number.
    if (const Message* nd = cam->msg(9); nd && nd->boolean(1)) d.nd_density = nd->f32(2);
  }
  return d;
}

// Combines camera, aircraft and attitude data, each from its own part of the frame. Any part may
// be missing without affecting the others.
DJITimedMeta from_dvtm_mavic4(const Message* frame) {
  DJITimedMeta d;
  if (!frame) return d;
  header(frame, d);
  if (const Message* cam = frame->msg(2)) {
    iso(cam, 3, d);
    shutter(cam, 4, d);
    aperture(cam, 5, d);
    wrapped_f32(cam, 6, d.digital_zoom);
    white_balance(cam, 7, d);
    focal(cam, 11, d);
  }
  drone(frame->msg(4), d);
  // Here the attitude is field 4 of the imu message, not field 2 as in the gimbal messages.
  if (const Message* imu = frame->msg(5)) quaternion(imu->msg(4), d);
  return d;
}

// Fills gaps only: a value already in the record wins over the stream's. The record is taken by
// value and returned, so the caller must use the result.
DJITimedMeta apply_stream_tuning(DJITimedMeta d, const std::optional<DvtmStreamTuning>& t) {
  if (!t) return d;
  if (!d.color_mode && t->color_mode) d.color_mode = t->color_mode->label();
  if (!d.sharpness) d.sharpness = t->sharpness;
  if (!d.noise_reduction) d.noise_reduction = t->noise_reduction;
  return d;
}

// Changes the record in place and, like apply_stream_tuning, never replaces a value that is set.
// Lens data is not copied here; apply_first_sample puts it on the device.
void apply_fc4280_clip_info(DJITimedMeta& d, const std::optional<Fc4280ClipInfo>& info) {
  if (!info) return;
  if (!d.camera_serial_no) d.camera_serial_no = info->camera_serial_no;
  if (!d.color_mode) d.color_mode = info->color_mode;
}

// Only a decode error fails. A sample that parses but holds no frame gives an empty record.
Result<metadata::TimedMeta> dvtm_neo2_timed_meta(std::span<const std::uint8_t> bytes) {
  auto s = dvtm::decode_neo2(bytes);
  if (!s) return fail(decode_error("neo2", s.error()));
  DJITimedMeta d;
  if (const Message* f = frame_of(*s)) {
    header(f, d);
    if (const Message* cam = f->msg(2)) {
      iso(cam, 3, d);
      shutter(cam, 4, d);
      // The aperture is field 14 in this product's camera message, where mavic4 has it at 5.
      aperture(cam, 14, d);
      white_balance(cam, 6, d);
    }
    drone(f->msg(4), d);
  }
  return wrap(std::move(d));
}

Result<metadata::TimedMeta> dvtm_ac203_timed_meta(std::span<const std::uint8_t> bytes) {
  auto s = dvtm::decode_ac203(bytes);
  if (!s) return fail(decode_error("ac203", s.error()));
  DJITimedMeta d;
  if (const Message* f = frame_of(*s)) {
    header(f, d);
    if (const Message* cam = f->msg(2)) {
      iso(cam, 3, d);
      shutter(cam, 4, d);
      white_balance(cam, 6, d);
      // The axes start at field 2 in the table. All-zero readings are kept here, unlike in the
      // oq101 converter.
      if (const Message* a = cam->msg(10)) d.accelerometer_g = std::vector<float>{a->f32(2), a->f32(3), a->f32(4)};
    }
  }
  return wrap(std::move(d));
}

Result<metadata::TimedMeta> dvtm_oq101_timed_meta(std::span<const std::uint8_t> bytes) {
  auto s = dvtm::decode_oq101(bytes);
  if (!s) return fail(decode_error("oq101", s.error()));
  DJITimedMeta d;
  if (const Message* f = frame_of(*s)) {
    header(f, d);
    if (const Message* cam = f->msg(2)) {
      iso(cam, 3, d);
      shutter(cam, 4, d);
      white_balance(cam, 6, d);
      wrapped_f32(cam, 16, d.sensor_temperature_c);
      // Three zeros are taken as no reading and leave the accelerometer unset; one non-zero axis
      // keeps all three.
      if (const Message* a = cam->msg(10); a && (a->f32(2) != 0 || a->f32(3) != 0 || a->f32(4) != 0))
        d.accelerometer_g = std::vector<float>{a->f32(2), a->f32(3), a->f32(4)};
    }
  }
  // Decodes the same bytes again with the stream table, because the frame table does not list
  // field 2. Plain assignment is enough, as nothing above sets these three values.
  if (auto t = dvtm::decode_oq101_stream_tuning(bytes)) {
    if (t->color_mode) d.color_mode = t->color_mode->label();
    d.sharpness = t->sharpness;
    d.noise_reduction = t->noise_reduction;
  }
  return wrap(std::move(d));
}

// The camera message of this family has its own numbering, from ISO at field 9 to white balance at
// 24, so the numbers of the other converters cannot be reused.
Result<metadata::TimedMeta> dvtm_osmo_pocket_timed_meta(std::span<const std::uint8_t> bytes) {
  auto s = dvtm::decode_osmo_pocket(bytes);
  if (!s) return fail(decode_error("osmo_pocket", s.error()));
  DJITimedMeta d;
  if (const Message* f = frame_of(*s)) {
    header(f, d);
    if (const Message* cam = f->msg(2)) {
      iso(cam, 9, d);
      shutter(cam, 10, d);
      aperture(cam, 11, d);
      wrapped_f32(cam, 23, d.digital_zoom);
      white_balance(cam, 24, d);
    }
  }
  // None for a file name without a known stream layout, which leaves the frame values as they are.
  if (auto t = dvtm::decode_osmo_pocket_stream_tuning(bytes)) {
    if (t->color_mode) d.color_mode = t->color_mode->label();
    d.sharpness = t->sharpness;
    d.noise_reduction = t->noise_reduction;
  }
  return wrap(std::move(d));
}

Result<metadata::TimedMeta> dvtm_fc4280_timed_meta(std::span<const std::uint8_t> bytes) {
  auto s = dvtm::decode_fc4280(bytes);
  if (!s) return fail(decode_error("fc4280", s.error()));
  // The frame record comes first and the clip data is laid under it, so the order decides which
  // source wins.
  DJITimedMeta d = from_dvtm_fc4280(frame_of(*s));
  apply_fc4280_clip_info(d, dvtm::decode_fc4280_clip_info(bytes));
  return wrap(std::move(d));
}

Result<metadata::TimedMeta> dvtm_hg4181_timed_meta(std::span<const std::uint8_t> bytes) {
  auto s = dvtm::decode_hg4181(bytes);
  if (!s) return fail(decode_error("hg4181", s.error()));
  // The pointer from frame_of refers into s, which lives until the converter has copied what it
  // needs.
  return wrap(from_dvtm_hg4181(frame_of(*s)));
}

Result<metadata::TimedMeta> dvtm_mavic4_timed_meta(std::span<const std::uint8_t> bytes) {
  auto s = dvtm::decode_mavic4(bytes);
  if (!s) return fail(decode_error("mavic4", s.error()));
  return wrap(from_dvtm_mavic4(frame_of(*s)));
}

// Selects the converter by product kind. Every branch decodes the sample anew, so bytes must be
// the complete sample and not just its frame part.
Result<metadata::TimedMeta> dvtm_timed_meta(const DvtmProduct& p, std::span<const std::uint8_t> bytes) {
  using K = DvtmProduct::Kind;
  switch (p.kind) {
    case K::Neo2: return dvtm_neo2_timed_meta(bytes);
    case K::Ac203: return dvtm_ac203_timed_meta(bytes);
    case K::Oq101: return dvtm_oq101_timed_meta(bytes);
    case K::Fc4280: return dvtm_fc4280_timed_meta(bytes);
    case K::Hg4181: return dvtm_hg4181_timed_meta(bytes);
    case K::Mavic4: return dvtm_mavic4_timed_meta(bytes);
    // These three kinds share one frame layout; the stream tuning inside still goes by the file
    // name.
    case K::OsmoPocket:
    case K::Wm260:
    case K::Wm261: return dvtm_osmo_pocket_timed_meta(bytes);
    case K::Other: break;
  }
  // The error carries the name kept in the product, so the caller can see which one has no
  // converter.
  return fail(error::Error::not_found("DVTM per-frame not yet mapped for product " + p.other));
}

// Fills device information from the clip header and, for a product with a converter, the per-frame
// record. A header that fails to decode is not an error and changes nothing; a failing frame
// decode is passed on.
Result<void> apply_first_sample(std::span<const std::uint8_t> bytes, metadata::Metadata& m) {
  auto clip = dvtm::decode_clip_header(bytes);
  std::optional<DvtmProduct> product;
  if (clip && clip->clip_meta_header) {
    const auto& h = *clip->clip_meta_header;
    auto& dev = m.device_mut();
    std::string_view model = h.product_name;
    // Drops the maker prefix, so "DJI Mavic" would become "Mavic". The view points into clip,
    // which outlives its use.
    if (model.starts_with("DJI ")) model.remove_prefix(4);
    // Values already known for the device win over the header's here and below, and empty strings
    // are never stored.
    if (!dev.model && !model.empty()) dev.model = std::string(model);
    if (!dev.serial_no && !h.product_sn.empty()) dev.serial_no = h.product_sn;
    if (!dev.firmware && !h.product_firmware_version.empty()) dev.firmware = h.product_firmware_version;
    // Gives none for any other product, so the lens fields are touched only for fc4280.
    if (auto info = dvtm::decode_fc4280_clip_info(bytes)) {
      if (!dev.lens_model) dev.lens_model = info->lens_model;
      if (!dev.lens_serial_no) dev.lens_serial_no = info->lens_serial_no;
    }
    product = DvtmProduct::from_proto_file_name(h.proto_file_name);
  }
  // An unknown product ends quietly here, so the not_found error of dvtm_timed_meta cannot make
  // the whole read fail.
  if (!product || product->kind == DvtmProduct::Kind::Other) return {};
  metadata::TimedMeta tm = TAVRIN_TRY(dvtm_timed_meta(*product, bytes));
  // Replaces an earlier per-frame record, unlike the device fields. If the decode above fails,
  // this is left alone while the device values already set remain.
  m.timed_meta = std::move(tm);
  return {};
}

}  // namespace media_metadata::maker_formats::dji
