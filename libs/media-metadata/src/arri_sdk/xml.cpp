#include "media_metadata/arri_sdk/xml.hpp"

#include <fmt/format.h>

#include <charconv>
#include <system_error>

namespace media_metadata::arri_sdk::xml {

std::optional<ArriPictureCoding> picture_coding_from(std::uint8_t number) {
  if (number > 5) return std::nullopt;
  return static_cast<ArriPictureCoding>(number);
}

const char* coding_name(ArriPictureCoding c) {
  switch (c) {
    case ArriPictureCoding::Packed12: return "Packed12";
    case ArriPictureCoding::Packed12Reverse: return "Packed12Reverse";
    case ArriPictureCoding::Packed13: return "Packed13";
    case ArriPictureCoding::Hde12: return "Hde12";
    case ArriPictureCoding::Hde13: return "Hde13";
    case ArriPictureCoding::Hde12Reverse: return "Hde12Reverse";
  }
  return "";
}

const char* coding_text(ArriPictureCoding c) {
  switch (c) {
    case ArriPictureCoding::Packed12:
    case ArriPictureCoding::Hde12: return "ARRIRAW Picture Coding 12bit";
    case ArriPictureCoding::Packed12Reverse:
    case ArriPictureCoding::Hde12Reverse: return "ARRIRAW Picture Coding 12bit reverse";
    case ArriPictureCoding::Packed13:
    case ArriPictureCoding::Hde13: return "ARRIRAW Picture Coding 13bit";
  }
  return "";
}

bool is_hde(ArriPictureCoding c) {
  return c == ArriPictureCoding::Hde12 || c == ArriPictureCoding::Hde13 || c == ArriPictureCoding::Hde12Reverse;
}

std::string hex_bytes(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0F]);
  }
  return out;
}

namespace {

// Shortest round-trip form, never with an exponent.
std::string float_text(float v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  if (r.ec != std::errc()) return "0";
  return std::string(buf, r.ptr);
}

class Doc {
 public:
  explicit Doc(std::string_view root) : root_(root) {
    out_ = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<";
    out_ += root;
    out_ += " xmlns=\"urn:ARRI:Metadata:ArriImageSdk\">";
  }
  Doc& el(std::string_view name, std::string_view value, int depth = 1) {
    line(depth);
    out_ += fmt::format("<{0}>{1}</{0}>", name, value);
    return *this;
  }
  Doc& open(std::string_view name, int depth = 1) {
    line(depth);
    out_ += fmt::format("<{}>", name);
    return *this;
  }
  Doc& close(std::string_view name, int depth = 1) {
    line(depth);
    out_ += fmt::format("</{}>", name);
    return *this;
  }
  std::string finish() {
    out_ += "\n</";
    out_ += root_;
    out_ += ">";
    return std::move(out_);
  }

 private:
  void line(int depth) {
    out_.push_back('\n');
    out_.append(static_cast<std::size_t>(depth) * 4, ' ');
  }
  std::string root_;
  std::string out_;
};

template <class T>
std::string num(const std::optional<T>& v) {
  return fmt::format("{}", v ? *v : T{0});
}

void dimensions(Doc& d, const maker_formats::arri::ArriRawDimensions& g) {
  d.el("storedWidth", num(g.stored_width))
      .el("storedHeight", num(g.stored_height))
      .el("sampledWidth", num(g.sampled_width))
      .el("sampledHeight", num(g.sampled_height))
      .el("sampledXOffset", num(g.sampled_x_offset))
      .el("sampledYOffset", num(g.sampled_y_offset))
      .el("displayWidth", num(g.display_width))
      .el("displayHeight", num(g.display_height))
      .el("displayXOffset", num(g.display_x_offset))
      .el("displayYOffset", num(g.display_y_offset));
}

void write_color_space(Doc& d, const ColorSpace& c) {
  d.open("colorSpace")
      .el("primaries", c.primaries, 2)
      .el("whitePoint", c.white_point, 2)
      .el("transferCurve", c.transfer_curve, 2)
      .close("colorSpace");
}

const char* bool_text(bool b) { return b ? "true" : "false"; }

std::string capture_set(std::int64_t ei, std::int64_t nd, std::int64_t ct, double tint) {
  Doc d("arriRawFrameCaptureSet");
  d.el("exposureIndex", fmt::format("{}", ei))
      .el("ndFilterIndex", fmt::format("{}", nd))
      .el("colorTemperature", fmt::format("{}", ct))
      .el("whiteBalanceTint", fmt::format("{:.6f}", tint));
  return d.finish();
}

}  // namespace

std::string PictureTrackDescriptor::to_xml() const {
  Doc d("arriRawPictureTrackDescriptor");
  std::string layout = color_filter_array_layout.value_or("rggb");
  for (char& c : layout)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  d.el("pictureEssenceCoding", coding_text(picture_coding)).el("colorFilterArrayLayout", layout);
  dimensions(d, dims);
  d.el("clipStartFrameNumber", fmt::format("{}", clip_start_frame_number));
  if (max_sample_value) d.el("maxSampleValue", fmt::format("{}", *max_sample_value));
  if (bit_packing_type) d.el("bitPackingType", *bit_packing_type);
  d.el("sensorName", sensor_name).el("colorimetricDataSetIdentifier", colorimetric_data_set_identifier);
  if (!unit_calibration_data.empty()) d.el("unitCalibrationData", hex_bytes(unit_calibration_data));
  d.el("imageProcessingModel", image_processing_model);
  write_color_space(d, color_space);
  if (const auto* g1 = std::get_if<TextureGen1>(&texture)) {
    d.open("textureGen1")
        .el("temporalProcessingApplied", bool_text(g1->temporal_processing_applied), 2)
        .el("noiseReductionMode", g1->noise_reduction_mode, 2)
        .el("noiseReductionStrength", float_text(g1->noise_reduction_strength), 2)
        .el("imageSharpness", float_text(g1->image_sharpness), 2)
        .el("imageDetail", float_text(g1->image_detail), 2)
        .close("textureGen1");
  } else {
    const auto& g2 = std::get<TextureGen2>(texture);
    d.open("textureGen2")
        .el("temporalProcessingApplied", bool_text(g2.temporal_processing_applied), 2)
        .el("textureData", hex_bytes(g2.texture_data), 2)
        .close("textureGen2");
  }
  return d.finish();
}

std::string CorePictureTrackDescriptor::to_xml() const {
  Doc d("arriCorePictureTrackDescriptor");
  dimensions(d, dims);
  const auto& b = base_image;
  d.el("baseImageStoredWidth", num(b.stored_width))
      .el("baseImageStoredHeight", num(b.stored_height))
      .el("baseImageSampledXOffset", num(b.sampled_x_offset))
      .el("baseImageSampledYOffset", num(b.sampled_y_offset))
      .el("baseImageSampledWidth", num(b.sampled_width))
      .el("baseImageSampledHeight", num(b.sampled_height))
      .el("clipStartFrameNumber", fmt::format("{}", clip_start_frame_number))
      .el("maxSampleValue", fmt::format("{}", max_sample_value))
      .el("sensorName", sensor_name)
      .el("imageProcessingModel", image_processing_model)
      .open("textureGen2")
      .el("temporalProcessingApplied", "true", 2)
      .el("textureData", hex_bytes(texture_data), 2)
      .close("textureGen2")
      .el("tbccForwardFilterMap", "0 0 0 0")
      .el("tbccForwardDataSets", hex_bytes(tbcc_forward_data_sets));
  std::string params;
  for (const auto& p : image_processing_model_parameters) {
    if (!params.empty()) params.push_back(' ');
    params += hex_bytes(p);
  }
  d.el("imageProcessingModelParametersDataArray", params);
  write_color_space(d, color_space);
  return d.finish();
}

std::string FrameCaptureSet::to_xml() const {
  return capture_set(exposure_index, nd_filter_index, color_temperature, white_balance_tint);
}

std::string CoreFrameCaptureSet::to_xml() const {
  std::string text = capture_set(exposure_index, nd_filter_index, color_temperature, white_balance_tint);
  static constexpr std::string_view kRaw = "arriRawFrameCaptureSet", kCore = "arriCoreFrameCaptureSet";
  for (std::size_t at = text.find(kRaw); at != std::string::npos; at = text.find(kRaw, at + kCore.size()))
    text.replace(at, kRaw.size(), kCore);
  return text;
}

std::optional<std::string> primaries_short(std::string_view name) {
  auto has = [&](std::string_view s) { return name.find(s) != std::string_view::npos; };
  if (has("Wide Gamut 4") || has("AWG4")) return "AWG4";
  if (has("Wide Gamut 3") || has("AWG3")) return "AWG3";
  if (has("2020")) return "Rec.2020";
  if (has("709")) return "Rec.709";
  return std::nullopt;
}

std::optional<std::string> transfer_curve_short(std::string_view name) {
  auto has = [&](std::string_view s) { return name.find(s) != std::string_view::npos; };
  if (has("LogC4")) return "LogC4";
  if (has("LogC3")) return "LogC3";
  if (has("1886")) return "BT.1886";
  return std::nullopt;
}

std::optional<std::string> colorimetric_identifier(std::uint8_t code) {
  static constexpr const char* kNames[] = {"A3RevB", "A3RevB-FSND", "A3RevC", "A3RevC-FSND", "A2X",
                                           "A2X-FSND", "A3X", "A4RevA", "A4RevA-FSND", "cameraSpecific"};
  if (code < 1 || code > 10) return std::nullopt;
  return kNames[code - 1];
}

std::optional<std::string> processing_model(std::uint8_t code) {
  if (code < 1 || code > 3) return std::nullopt;
  return fmt::format("ImageProcessingGen{}", code);
}

}  // namespace media_metadata::arri_sdk::xml
