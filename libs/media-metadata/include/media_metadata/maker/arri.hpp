// ARRI's per-frame record (ARRIRAW and ARRI MXF frames). The clip record `ArriMeta` stands in metadata.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>

#include "common/record.hpp"

namespace media_metadata::manu::arri {

// Carries what one ARRI frame recorded and binds it to the JSON names and descriptions at the end.
// Fields of the frame record are optional, so a value the frame lacks stays distinct from a
// recorded zero. Iris and distance are variants, which keeps states such as closed or infinity
// apart from the numbers. A default rational is 0/0, so check the denominator before dividing.
struct ArriRational {
  std::uint32_t numerator = 0, denominator = 0;
};

// The iris: linear with a value in thousandths of a stop, closed, or near close.
struct ArriIris : std::variant<std::uint32_t, std::monostate, std::monostate> {
  using variant::variant;
  static ArriIris linear(std::uint32_t v) { return ArriIris(std::in_place_index<0>, v); }
  // Built by index because std::monostate stands twice in the variant: by type the compiler could
  // not tell closed from near close. Readers must test index() too, 1 for closed and 2 for near
  // close.
  static ArriIris closed() { return ArriIris(std::in_place_index<1>); }
  static ArriIris near_close() { return ArriIris(std::in_place_index<2>); }
};

// The focus distance: millimetres, or infinity.
struct ArriDistance : std::variant<float, std::monostate> {
  using variant::variant;
  static ArriDistance millimeters(float v) { return ArriDistance(std::in_place_index<0>, v); }
  // A state of its own, so no float has to stand for infinity; check the index before doing
  // arithmetic on the distance.
  static ArriDistance infinity() { return ArriDistance(std::in_place_index<1>); }
};

struct ArriFrameMetadata {
  std::optional<ArriIris> iris;
  std::optional<ArriDistance> focus_distance;
  std::optional<float> focal_length_mm;
  std::optional<std::uint32_t> exposure_index;
  std::optional<ArriRational> exposure_time;
  std::optional<float> shutter_angle_deg;
  std::optional<ArriRational> sensor_sample_rate;
  std::optional<std::uint32_t> averaged_frames;
  std::optional<std::uint32_t> color_temperature;
  std::optional<float> white_balance_tint;
  std::optional<float> nd_filter_density;
  std::optional<float> tilt, roll;
  std::optional<bool> optical_image_stabilization;
};

constexpr const char* kArriModule = "media_metadata::manu::arri";
TAVRIN_RECORD(ArriRational, kArriModule, " 有理数", TAVRIN_FIELD(numerator, "num"), TAVRIN_FIELD(denominator, "den"));
// The numbers are variant indexes and must follow the order of the alternatives. With adjacent
// tagging linear(2800) has the kind "linear" and the data 2800.
TAVRIN_UNION(ArriIris, kArriModule, " 光圈：线性值（千分之一档）、关闭或接近关闭",
             common::adjacently_tagged("kind", "data"), TAVRIN_ALT(0, Linear, "linear"),
             TAVRIN_ALT(1, Closed, "closed"), TAVRIN_ALT(2, NearClose, "nearClose"));
TAVRIN_UNION(ArriDistance, kArriModule, " 对焦距离：毫米或无穷远", common::adjacently_tagged("kind", "data"),
             TAVRIN_ALT(0, Millimeters, "millimeters"), TAVRIN_ALT(1, Infinity, "infinity"));
// Names each member of the struct; a member added there needs an entry here as well to become part
// of the record.
TAVRIN_RECORD(ArriFrameMetadata, kArriModule, " ARRI 逐帧元数据", TAVRIN_FIELD(iris), TAVRIN_FIELD(focus_distance),
              TAVRIN_FIELD(focal_length_mm), TAVRIN_FIELD(exposure_index), TAVRIN_FIELD(exposure_time),
              TAVRIN_FIELD(shutter_angle_deg), TAVRIN_FIELD(sensor_sample_rate), TAVRIN_FIELD(averaged_frames),
              TAVRIN_FIELD(color_temperature), TAVRIN_FIELD(white_balance_tint), TAVRIN_FIELD(nd_filter_density),
              TAVRIN_FIELD(tilt), TAVRIN_FIELD(roll), TAVRIN_FIELD(optical_image_stabilization));

}  // namespace media_metadata::manu::arri
