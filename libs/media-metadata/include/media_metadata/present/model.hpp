// The presentation model: typed, labelled fields of one frame's camera metadata, grouped in titled sections.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "common/record_decl.hpp"
#include "media_metadata/session.hpp"

namespace media_metadata::present::model {

// Coarse class of a field, far coarser than the FieldValue alternatives: six kinds against
// nineteen. It is stored beside the value in FieldDescriptor and nothing in this header derives
// one from the other, so whoever fills a descriptor must keep the two in agreement.
enum class FieldKind { Number, Enum, Timecode, DateTime, Text, Bool };
// Covers only some quantities: ISO, tint and shutter fractions have no entry, which is why
// FieldDescriptor holds its unit as an optional.
enum class Unit { Millimeter, Degree, Kelvin, Decibel, Ev, Fps };
enum class TimeUnit { Ms, Sec };
// Static marks a value fixed for the whole clip, Dynamic one that may change from frame to frame.
// Rows and descriptors start as Dynamic, so a clip-wide value has to be marked explicitly.
enum class Source { Static, Dynamic };
enum class ApertureNotation { F, T };

// A semantic identifier such as "slog3" or "afSpot".
struct EnumId {
  std::string id;
  bool operator==(const EnumId&) const = default;
};

// Adding a key means changing three places together: this list, kFieldKeyCount and the TAVRIN_ENUM
// table below that gives each key its text name.
enum class FieldKey {
  Iso, IsoLong, ExposureIndex, ExposureIndexLong, BaseIso, ShutterSpeed, ShutterTime, ShutterAngle,
  ShutterSpeedSecondary, ApertureF, ApertureT, NdFilter, ExposureCompensation, MasterGain, ExposureMode, FocalLength,
  FocalLength35mm, FocusDistance, FocusMode, FocusArea, ZoomPosition, ImageStabilizer, Anamorphic, WhiteBalance,
  WhiteBalanceTint, AutoWbMode, WbPreset, LightingPreset, ColorGamma, ColorGamut, ColorSpace, Timecode, RecordingTime,
  Duration, UserBit, Tilt, Roll, Manufacturer, Model, Format, Resolution, CaptureFps, RecordingMode, LensModel, IsProxy,
  Scene, Take, Reel, CameraNumber, ClipNumber, GoodTake,
};
// Maintained by hand. The enumerators count from 0 and GoodTake, the last, is 50, hence 51; a key
// added without raising this leaves the last one outside any range built on the count.
inline constexpr std::size_t kFieldKeyCount = 51;

// Density and stops are both double, so the alternative's index is the only thing that tells them
// apart: std::get<double> does not compile here, and readers must use the index. Comparison looks
// at the index first, so density(1.0) and stops(1.0) are unequal. A default-constructed Nd is
// clear.
struct Nd : std::variant<std::monostate, double, double, std::uint16_t> {  // clear, density, stops, wheel
  using variant::variant;
  static Nd clear() { return Nd(std::in_place_index<0>); }
  // Built by index because a bare double matches two alternatives and could not select one.
  static Nd density(double d) { return Nd(std::in_place_index<1>, d); }
  static Nd stops(double s) { return Nd(std::in_place_index<2>, s); }
  static Nd wheel(std::uint16_t w) { return Nd(std::in_place_index<3>, w); }
};

// Kept as two integers, so 1/50 stays exact instead of becoming 0.02. The default is 0/0, so check
// den before dividing.
struct ShutterFraction {
  std::uint32_t num = 0, den = 0;
  bool operator==(const ShutterFraction&) const = default;
};
// The number means nothing without its unit, and equality compares both members as stored: 1500 Ms
// and 1.5 Sec are unequal although they last equally long.
struct DurationValue {
  double value = 0;
  TimeUnit unit = TimeUnit::Ms;
  bool operator==(const DurationValue&) const = default;
};
struct ApertureValue {
  ApertureNotation notation = ApertureNotation::F;
  // A closed iris is a real reading, so it must not be treated as a missing field: the
  // ApertureValue is present and only its number is absent.
  std::optional<double> value;  // none: the iris is closed
  std::optional<std::uint8_t> tenths;
  bool operator==(const ApertureValue&) const = default;
};
// Pairs the semantic identifier with an optional numeric code. Both take part in equality, so the
// same id with and without a code compares unequal.
struct SemanticEnum {
  EnumId id;
  std::optional<std::uint32_t> raw_code;
  bool operator==(const SemanticEnum&) const = default;
};
struct TimecodeValue {
  std::string display;
  // Set from the text only by FieldValue::timecode; code that fills this struct directly must set
  // it to match display.
  bool drop_frame = false;
  bool operator==(const TimecodeValue&) const = default;
};

// Variant order: shutterTime, duration, kelvin, tint, angle, aperture, iso, focalLength, distance, nd, decibels, ev,
// semanticEnum, timecode, dateTime, fps, bool, text, raw.
struct FieldValue
    : std::variant<ShutterFraction, DurationValue, std::uint32_t, std::int32_t, double, ApertureValue, std::uint32_t,
                   double, double, Nd, double, double, SemanticEnum, TimecodeValue, std::int64_t, double, bool,
                   std::string, std::string> {
  using variant::variant;
  // Names the positions in the variant's type list above, and must stay in the same order as that
  // list and the TAVRIN_ALT numbers below. A mismatch can compile unnoticed because types repeat:
  // kKelvin (2) and kIso (6) both hold uint32_t, so swapping them would label a colour temperature
  // as an ISO.
  enum Index : std::size_t {
    kShutterTime, kDuration, kKelvin, kTint, kAngle, kAperture, kIso, kFocalLength, kDistance, kNd, kDecibels, kEv,
    kSemanticEnum, kTimecode, kDateTime, kFps, kBool, kText, kRaw
  };
  // All factories below go through here. Choosing the alternative by index is required, since
  // uint32_t, double and std::string each occur more than once and the type alone cannot decide.
  template <std::size_t I, class... A>
  static FieldValue make(A&&... a) {
    return FieldValue(std::in_place_index<I>, std::forward<A>(a)...);
  }
  // Takes numerator then denominator, so 1/50 is shutter_time(1, 50); neither argument is reduced
  // or checked.
  static FieldValue shutter_time(std::uint32_t num, std::uint32_t den) { return make<kShutterTime>(ShutterFraction{num, den}); }
  static FieldValue duration(double v, TimeUnit u) { return make<kDuration>(DurationValue{v, u}); }
  static FieldValue kelvin(std::uint32_t k) { return make<kKelvin>(k); }
  static FieldValue tint(std::int32_t t) { return make<kTint>(t); }
  static FieldValue angle(double a) { return make<kAngle>(a); }
  // Pass nullopt as v for a closed iris; the notation is still recorded.
  static FieldValue aperture(ApertureNotation n, std::optional<double> v, std::optional<std::uint8_t> tenths) {
    return make<kAperture>(ApertureValue{n, v, tenths});
  }
  static FieldValue iso(std::uint32_t i) { return make<kIso>(i); }
  static FieldValue focal_length(double mm) { return make<kFocalLength>(mm); }
  // Millimetres, like focal_length, so a focus distance of 2.5 m is passed as 2500.
  static FieldValue distance(double mm) { return make<kDistance>(mm); }
  static FieldValue nd(Nd n) { return make<kNd>(std::move(n)); }
  static FieldValue decibels(double d) { return make<kDecibels>(d); }
  static FieldValue ev(double e) { return make<kEv>(e); }
  static FieldValue semantic(std::string id, std::optional<std::uint32_t> raw = std::nullopt) {
    return make<kSemanticEnum>(SemanticEnum{EnumId{std::move(id)}, raw});
  }
  // For example, "01:02:03;04" gives drop_frame true and "01:02:03:04" gives false.
  static FieldValue timecode(std::string display);  // drop frame when the text has ';'
  static FieldValue date_time(std::int64_t secs) { return make<kDateTime>(secs); }
  static FieldValue fps(double f) { return make<kFps>(f); }
  static FieldValue flag(bool b) { return make<kBool>(b); }
  static FieldValue text(std::string t) { return make<kText>(std::move(t)); }
  // Holds a string just as text does; only the index, and so the written tag, separates the two.
  static FieldValue raw(std::string t) { return make<kRaw>(std::move(t)); }
};

// A field ready to show: the finished text in value_display together with the typed value. A
// default one is not meaningful, since its value is the first alternative, a 0/0 shutter fraction,
// while its kind says Text.
struct FieldDescriptor {
  // None for a field that has no registered FieldKey; such a field is identified by its label
  // alone.
  std::optional<FieldKey> key;
  std::string label;
  std::string value_display;
  FieldValue value;
  std::optional<Unit> unit;
  FieldKind kind = FieldKind::Text;
  Source source = Source::Dynamic;
};

// Names its field by key and carries no label or display text, unlike FieldDescriptor.
struct KeyedRow {
  FieldValue value;
  // Has no initializer, so a row declared without braces holds an indeterminate key until one is
  // assigned.
  FieldKey key;
  Source source = Source::Dynamic;
};
// For a field without a FieldKey: it brings its own label and already formatted text, and has no
// typed value or source.
struct FreeRow {
  std::string label;
  std::string value;
};
struct Row : std::variant<KeyedRow, FreeRow> {
  using variant::variant;
};

using Section = std::pair<std::optional<std::string>, std::vector<Row>>;

// constexpr gives the pointer internal linkage, so including this header in several source files
// causes no duplicate definition.
constexpr const char* kModelModule = "media_metadata::present::model";
// The quoted names are the external spelling of the enumerators; renaming a C++ enumerator is
// harmless to readers of the output, changing its string is not.
TAVRIN_ENUM(FieldKind, kModelModule, " 字段的粗分类", TAVRIN_VARIANT(Number, "number"), TAVRIN_VARIANT(Enum, "enum"),
            TAVRIN_VARIANT(Timecode, "timecode"), TAVRIN_VARIANT(DateTime, "dateTime"), TAVRIN_VARIANT(Text, "text"),
            TAVRIN_VARIANT(Bool, "bool"));
TAVRIN_ENUM(Unit, kModelModule, " 数值的单位", TAVRIN_VARIANT(Millimeter, "millimeter"), TAVRIN_VARIANT(Degree, "degree"),
            TAVRIN_VARIANT(Kelvin, "kelvin"), TAVRIN_VARIANT(Decibel, "decibel"), TAVRIN_VARIANT(Ev, "ev"),
            TAVRIN_VARIANT(Fps, "fps"));
TAVRIN_ENUM(TimeUnit, kModelModule, " 时长的单位", TAVRIN_VARIANT(Ms, "ms"), TAVRIN_VARIANT(Sec, "sec"));
TAVRIN_ENUM(Source, kModelModule, " 值是整段固定还是逐帧变化", TAVRIN_VARIANT(Static, "static"),
            TAVRIN_VARIANT(Dynamic, "dynamic"));
TAVRIN_ENUM(ApertureNotation, kModelModule, " 光圈记法：F 值或 T 值", TAVRIN_VARIANT(F, "f"), TAVRIN_VARIANT(T, "t"));
TAVRIN_ENUM(FieldKey, kModelModule, " 已登记的字段", TAVRIN_VARIANT(Iso, "iso"), TAVRIN_VARIANT(IsoLong, "isoLong"),
            TAVRIN_VARIANT(ExposureIndex, "exposureIndex"), TAVRIN_VARIANT(ExposureIndexLong, "exposureIndexLong"),
            TAVRIN_VARIANT(BaseIso, "baseIso"), TAVRIN_VARIANT(ShutterSpeed, "shutterSpeed"),
            TAVRIN_VARIANT(ShutterTime, "shutterTime"), TAVRIN_VARIANT(ShutterAngle, "shutterAngle"),
            TAVRIN_VARIANT(ShutterSpeedSecondary, "shutterSpeedSecondary"), TAVRIN_VARIANT(ApertureF, "apertureF"),
            TAVRIN_VARIANT(ApertureT, "apertureT"), TAVRIN_VARIANT(NdFilter, "ndFilter"),
            TAVRIN_VARIANT(ExposureCompensation, "exposureCompensation"), TAVRIN_VARIANT(MasterGain, "masterGain"),
            TAVRIN_VARIANT(ExposureMode, "exposureMode"), TAVRIN_VARIANT(FocalLength, "focalLength"),
            TAVRIN_VARIANT(FocalLength35mm, "focalLength35mm"), TAVRIN_VARIANT(FocusDistance, "focusDistance"),
            TAVRIN_VARIANT(FocusMode, "focusMode"), TAVRIN_VARIANT(FocusArea, "focusArea"),
            TAVRIN_VARIANT(ZoomPosition, "zoomPosition"), TAVRIN_VARIANT(ImageStabilizer, "imageStabilizer"),
            TAVRIN_VARIANT(Anamorphic, "anamorphic"), TAVRIN_VARIANT(WhiteBalance, "whiteBalance"),
            TAVRIN_VARIANT(WhiteBalanceTint, "whiteBalanceTint"), TAVRIN_VARIANT(AutoWbMode, "autoWbMode"),
            TAVRIN_VARIANT(WbPreset, "wbPreset"), TAVRIN_VARIANT(LightingPreset, "lightingPreset"),
            TAVRIN_VARIANT(ColorGamma, "colorGamma"), TAVRIN_VARIANT(ColorGamut, "colorGamut"),
            TAVRIN_VARIANT(ColorSpace, "colorSpace"), TAVRIN_VARIANT(Timecode, "timecode"),
            TAVRIN_VARIANT(RecordingTime, "recordingTime"), TAVRIN_VARIANT(Duration, "duration"),
            TAVRIN_VARIANT(UserBit, "userBit"), TAVRIN_VARIANT(Tilt, "tilt"), TAVRIN_VARIANT(Roll, "roll"),
            TAVRIN_VARIANT(Manufacturer, "manufacturer"), TAVRIN_VARIANT(Model, "model"),
            TAVRIN_VARIANT(Format, "format"), TAVRIN_VARIANT(Resolution, "resolution"),
            TAVRIN_VARIANT(CaptureFps, "captureFps"), TAVRIN_VARIANT(RecordingMode, "recordingMode"),
            TAVRIN_VARIANT(LensModel, "lensModel"), TAVRIN_VARIANT(IsProxy, "isProxy"), TAVRIN_VARIANT(Scene, "scene"),
            TAVRIN_VARIANT(Take, "take"), TAVRIN_VARIANT(Reel, "reel"), TAVRIN_VARIANT(CameraNumber, "cameraNumber"),
            TAVRIN_VARIANT(ClipNumber, "clipNumber"), TAVRIN_VARIANT(GoodTake, "goodTake"));
// The numbers are variant indices. Adjacent tagging puts the alternative's name under "kind" and
// its content under "data", so wheel(2) becomes {"kind":"wheel","data":2} and density stays
// distinguishable from stops.
TAVRIN_UNION(Nd, kModelModule, " ND 滤镜设置", common::adjacently_tagged("kind", "data"), TAVRIN_ALT(0, Clear, "clear"),
             TAVRIN_ALT(1, Density, "density"), TAVRIN_ALT(2, Stops, "stops"), TAVRIN_ALT(3, Wheel, "wheel"));
TAVRIN_RECORD(ShutterFraction, kModelModule, "", TAVRIN_FIELD(num), TAVRIN_FIELD(den));
TAVRIN_RECORD(DurationValue, kModelModule, "", TAVRIN_FIELD(value), TAVRIN_FIELD(unit));
TAVRIN_RECORD(ApertureValue, kModelModule, "", TAVRIN_FIELD(notation), TAVRIN_FIELD(value), TAVRIN_FIELD(tenths));
TAVRIN_RECORD(SemanticEnum, kModelModule, "", TAVRIN_FIELD(id), TAVRIN_FIELD(raw_code));
TAVRIN_RECORD(TimecodeValue, kModelModule, "", TAVRIN_FIELD(display), TAVRIN_FIELD(drop_frame));
// The tag carries what the C++ type cannot: iso(800) becomes {"kind":"iso","data":800}, while
// kelvin(800) differs only in its kind. An Nd nests its own tagged object inside "data".
TAVRIN_UNION(FieldValue, kModelModule, " 一个字段的类型化取值", common::adjacently_tagged("kind", "data"),
             TAVRIN_ALT(0, ShutterTime, "shutterTime"), TAVRIN_ALT(1, Duration, "duration"),
             TAVRIN_ALT(2, Kelvin, "kelvin"), TAVRIN_ALT(3, Tint, "tint"), TAVRIN_ALT(4, Angle, "angle"),
             TAVRIN_ALT(5, Aperture, "aperture"), TAVRIN_ALT(6, Iso, "iso"), TAVRIN_ALT(7, FocalLength, "focalLength"),
             TAVRIN_ALT(8, Distance, "distance"), TAVRIN_ALT(9, Nd, "nd"), TAVRIN_ALT(10, Decibels, "decibels"),
             TAVRIN_ALT(11, Ev, "ev"), TAVRIN_ALT(12, SemanticEnum, "semanticEnum"),
             TAVRIN_ALT(13, Timecode, "timecode"), TAVRIN_ALT(14, DateTime, "dateTime"), TAVRIN_ALT(15, Fps, "fps"),
             TAVRIN_ALT(16, Bool, "bool"), TAVRIN_ALT(17, Text, "text"), TAVRIN_ALT(18, Raw, "raw"));
// Registered under a module name that differs from the C++ namespace the struct lives in, so
// kModelModule cannot be substituted here.
TAVRIN_RECORD(FieldDescriptor, "media_metadata::present::descriptor", " 一个显示字段", TAVRIN_FIELD(key),
              TAVRIN_FIELD(label), TAVRIN_FIELD(value_display), TAVRIN_FIELD(value), TAVRIN_FIELD(unit),
              TAVRIN_FIELD(kind), TAVRIN_FIELD(source));

}  // namespace media_metadata::present::model

// An identifier is written as its plain string.
template <>
struct common::Codec<media_metadata::present::model::EnumId> {
  static void write(std::string& out, const media_metadata::present::model::EnumId& v) { json::write_string(out, v.id); }
  static ReadResult read(const json::Value& v, media_metadata::present::model::EnumId& out) {
    // Any string is accepted, with no check against known identifiers; any other JSON type is an
    // error and leaves out unchanged.
    if (!v.is_string()) return std::unexpected(detail::invalid_type(v, "a string"));
    out.id = v.as_string();
    return {};
  }
  // Must agree with write: the described type is a plain string, not an object with an id member.
  static typedesc::TypeRef describe(typedesc::Registry&) { return typedesc::TypeRef::primitive(typedesc::Prim::String); }
};

namespace media_metadata::present::combine {

// Holds finished descriptors, where model::Section holds rows; an absent title means an untitled
// group.
struct SourceSection {
  std::optional<std::string> title;
  std::vector<model::FieldDescriptor> items;
};
struct FrameView {
  std::vector<SourceSection> sections;
  // Independent of sections: it may be none while fields are present.
  std::optional<session::MetaSampling> sampling;
};

TAVRIN_RECORD(SourceSection, "media_metadata::present::combine", " 带标题的一组字段", TAVRIN_FIELD(title),
              TAVRIN_FIELD(items));
TAVRIN_RECORD(FrameView, "media_metadata::present::combine", " 一帧元数据的显示视图", TAVRIN_FIELD(sections),
              TAVRIN_FIELD(sampling));

std::string to_json(const FrameView& v);
std::string to_json(const model::FieldValue& v);

}  // namespace media_metadata::present::combine
