// DJI's per-frame DVTM samples: a protobuf wire decoder of our own (merge rules, error texts and a nesting
// budget), the messages as tables, the payload decoders of each product and the per-frame record.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "media_metadata/error.hpp"
#include "media_metadata/maker_records/dji.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/mp4/dvtm.hpp"

namespace media_metadata::maker_formats::dji::pb {

enum class FieldType { Uint64, Uint32, Int32, Bool, Double, Float, String, Message, RepeatedInt32, RepeatedUint32 };

struct MessageDesc;
struct FieldDesc {
  std::uint32_t number;
  const char* name;
  FieldType type;
  const MessageDesc* message = nullptr;  // for Message fields
};
struct MessageDesc {
  const char* name;
  std::span<const FieldDesc> fields;
};

// One decoded message: a slot per declared field, in declaration order.
struct Message {
  struct Slot {
    bool present = false;
    std::uint64_t bits = 0;  // varints, and the bit patterns of floats and doubles
    std::string text;
    std::vector<std::int64_t> list;
    std::unique_ptr<Message> sub;
  };
  const MessageDesc* desc = nullptr;
  std::vector<Slot> slots;

  explicit Message(const MessageDesc& d) : desc(&d), slots(d.fields.size()) {}
  const Slot* slot(std::uint32_t number) const;
  // Accessors by field number: a message field when present; scalars read as proto3 defaults when absent.
  const Message* msg(std::uint32_t number) const;
  std::uint64_t u64(std::uint32_t number) const;
  std::uint32_t u32(std::uint32_t number) const { return static_cast<std::uint32_t>(u64(number)); }
  std::int32_t i32(std::uint32_t number) const { return static_cast<std::int32_t>(static_cast<std::uint32_t>(u64(number))); }
  bool boolean(std::uint32_t number) const { return u64(number) != 0; }
  float f32(std::uint32_t number) const;
  double f64(std::uint32_t number) const;
  std::string_view str(std::uint32_t number) const;
  std::span<const std::int64_t> list(std::uint32_t number) const;
};

struct DecodeError {
  std::string reason;
  std::vector<std::pair<std::string, std::string>> stack;  // (message, field), innermost first
  // "failed to decode Protobuf message: Msg.field: …: reason"
  std::string text() const;
};

inline constexpr std::uint32_t kRecursionBudget = 100;

// Decodes `bytes` as `desc`, merging repeated occurrences; undeclared fields are skipped by wire type.
common::Expected<Message, DecodeError> decode(const MessageDesc& desc, std::span<const std::uint8_t> bytes,
                                              std::uint32_t budget = kRecursionBudget);

// The declared messages by name ("Neo2Meta", "FrameMetaHeader" ...), for tests and tools.
const MessageDesc* message_named(std::string_view name);

}  // namespace media_metadata::maker_formats::dji::pb

namespace media_metadata::mp4::box::djmd::dvtm {

namespace pb = maker_formats::dji::pb;
using DecodeResult = common::Expected<pb::Message, pb::DecodeError>;

DecodeResult decode_neo2(std::span<const std::uint8_t> bytes);
DecodeResult decode_ac203(std::span<const std::uint8_t> bytes);
DecodeResult decode_oq101(std::span<const std::uint8_t> bytes);
DecodeResult decode_fc4280(std::span<const std::uint8_t> bytes);
DecodeResult decode_mavic4(std::span<const std::uint8_t> bytes);
DecodeResult decode_osmo_pocket(std::span<const std::uint8_t> bytes);
// Hg4181Meta, else Hg4181MetaNoImu answered in the same shape without a gimbal; the first error when both fail.
DecodeResult decode_hg4181(std::span<const std::uint8_t> bytes);

// A colour mode from the raw ColorModeMsg code.
struct ColorModeType {
  enum class Kind { Normal, DCinelike, DLog, Hlg, DLogM, DLog2, Other };
  Kind kind = Kind::Normal;
  std::int32_t raw = 0;
  static ColorModeType from_raw(std::int32_t code);
  std::string label() const;
  bool operator==(const ColorModeType&) const = default;
};

struct DvtmStreamTuning {
  std::optional<float> sharpness, noise_reduction;
  std::optional<ColorModeType> color_mode;
};

struct Fc4280ClipInfo {
  std::optional<std::string> lens_model, lens_serial_no, camera_serial_no, color_mode;
};

std::optional<Fc4280ClipInfo> decode_fc4280_clip_info(std::span<const std::uint8_t> bytes);
std::optional<DvtmStreamTuning> decode_oq101_stream_tuning(std::span<const std::uint8_t> bytes);
std::optional<DvtmStreamTuning> decode_osmo_pocket_stream_tuning(std::span<const std::uint8_t> bytes);

}  // namespace media_metadata::mp4::box::djmd::dvtm

namespace media_metadata::maker_formats::dji {

using metadata::DJITimedMeta;
using mp4::box::djmd::dvtm::DvtmProduct;
using mp4::box::djmd::dvtm::DvtmStreamTuning;
using mp4::box::djmd::dvtm::Fc4280ClipInfo;

// One sample into a TimedMeta holding the "dJI" variant (no timecode), or InvalidData "DVTM <product> decode: …".
Result<metadata::TimedMeta> dvtm_neo2_timed_meta(std::span<const std::uint8_t> bytes);
Result<metadata::TimedMeta> dvtm_ac203_timed_meta(std::span<const std::uint8_t> bytes);
Result<metadata::TimedMeta> dvtm_oq101_timed_meta(std::span<const std::uint8_t> bytes);
Result<metadata::TimedMeta> dvtm_fc4280_timed_meta(std::span<const std::uint8_t> bytes);
Result<metadata::TimedMeta> dvtm_hg4181_timed_meta(std::span<const std::uint8_t> bytes);
Result<metadata::TimedMeta> dvtm_mavic4_timed_meta(std::span<const std::uint8_t> bytes);
Result<metadata::TimedMeta> dvtm_osmo_pocket_timed_meta(std::span<const std::uint8_t> bytes);

// The converter of a product; NotFound "DVTM per-frame not yet mapped for product …" for an unknown one.
Result<metadata::TimedMeta> dvtm_timed_meta(const DvtmProduct& product, std::span<const std::uint8_t> bytes);

DJITimedMeta from_dvtm_fc4280(const pb::Message* frame);
DJITimedMeta from_dvtm_hg4181(const pb::Message* frame);
DJITimedMeta from_dvtm_mavic4(const pb::Message* frame);
DJITimedMeta apply_stream_tuning(DJITimedMeta record, const std::optional<DvtmStreamTuning>& tuning);
void apply_fc4280_clip_info(DJITimedMeta& record, const std::optional<Fc4280ClipInfo>& info);

// What the clip-level reader takes from the first sample: device fields from the clip header and the
// Fc4280 lens values (each only where still empty), then the product's record as the clip's timed metadata.
Result<void> apply_first_sample(std::span<const std::uint8_t> bytes, metadata::Metadata& m);

}  // namespace media_metadata::maker_formats::dji
