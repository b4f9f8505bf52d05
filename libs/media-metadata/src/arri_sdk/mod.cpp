// The thumbnail of an ARRI clip from its first frame: the four kinds of clip, the descriptors each needs, HDE
// unpacking, and the picture turned into a WebP.
#include <fmt/format.h>

#include <cmath>
#include <cstring>
#include <system_error>

#include "common/record.hpp"
#include "common/utf8.hpp"
#include "../log.hpp"
#include "media_metadata/arri_sdk/arri_sdk.hpp"
#include "media_metadata/codex_hde/codex_hde.hpp"
#include "media_metadata/io.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/session.hpp"
#include "media_metadata/smpte/mxf.hpp"
#include "media_metadata/thumbnail_norm.hpp"

namespace media_metadata::arri_sdk {

namespace {
constexpr const char* kModTarget = "media_metadata::arri_sdk";
using Bytes = std::vector<std::uint8_t>;
using maker_formats::arri::ArriMeta;
using maker_formats::arri::ArriSdkBlobs;
using xml::ArriPictureCoding;

using common::display_text;

// The first "HDE0" that lies wholly within the first `window` bytes.
std::optional<std::size_t> find_hde0(std::span<const std::uint8_t> bytes, std::size_t window) {
  // With a window of 64 the last start tried is 60. Adding 4 to i, where subtracting it from n
  // could wrap, lets input shorter than four bytes fall straight through.
  std::size_t n = std::min(bytes.size(), window);
  for (std::size_t i = 0; i + 4 <= n; ++i)
    if (std::memcmp(bytes.data() + i, "HDE0", 4) == 0) return i;
  return std::nullopt;
}

// Opens a reader of its own, so the position of a reader held by the caller neither matters nor
// moves. A failed open and a failed read both end as none.
std::optional<Bytes> first_essence(const std::filesystem::path& path) {
  auto file = io::FileReader::open(path, 8192);
  if (!file) return std::nullopt;
  auto essence = smpte::mxf::read_first_picture_essence_with_codec(*file);
  if (!essence) return std::nullopt;
  return std::move(essence->first);
}

// Gamut and gamma must both be present and have a short name; the white point is the one part with
// a default.
std::optional<xml::ColorSpace> color_space_of(const ArriMeta& meta) {
  if (!meta.gamut || !meta.gamma) return std::nullopt;
  auto primaries = xml::primaries_short(*meta.gamut);
  auto curve = xml::transfer_curve_short(*meta.gamma);
  if (!primaries || !curve) return std::nullopt;
  return xml::ColorSpace{*primaries, meta.white_point.value_or(xml::kDefaultWhitePoint), *curve};
}

std::string quoted(std::string_view s) { return fmt::format("{:?}", s); }
}  // namespace

// ---- building blocks ----

Result<RgbF32Image> decode_frame(const Kits& kits, const xml::PictureTrackDescriptor& descriptor,
                                 const xml::FrameCaptureSet& capture, std::span<const std::uint8_t> frame) {
  // Serves the ArriRaw kind alone. The ARRICORE route builds other descriptor types and calls
  // decode_frame_with itself.
  std::string d = descriptor.to_xml();
  std::string c = capture.to_xml();
  return decode_frame_with(kits, ArriDecoderKind::ArriRaw, d, c, frame);
}

// Builds the two XML inputs of a first generation frame, or none as soon as one value is absent or
// outside the accepted ranges. The coding, dimensions, start frame and packing are parameters
// because the frame file takes dimensions and start frame from its header, while the MXF route
// takes them from its blobs.
std::optional<std::pair<xml::PictureTrackDescriptor, xml::FrameCaptureSet>> first_gen_descriptor(
    const ArriMeta& meta, const maker_formats::arri::ArriHeaderGeometry& codes, const maker_formats::arri::ArriRawDimensions& dims,
    std::uint64_t clip_start_frame_number, ArriPictureCoding coding, const std::string& sensor_name,
    std::optional<std::string> bit_packing_type) {
  // 0xFFFFFFFF and everything above it counts as unset; 0xFFFFFFFE is the last number accepted.
  if (clip_start_frame_number >= 0xFFFFFFFFull) {
    MM_DEBUG(kModTarget, "arri_sdk: Gen1 的 clipStartFrameNumber 是未设置哨兵，降级");
    return std::nullopt;
  }
  std::string identifier;
  // Type 9 has an identifier of its own and types 2 to 8 share one. Types 0, 1 and 10 upwards end
  // the attempt, so a wrong identifier is not passed on for them.
  if (codes.camera_type == 9) identifier = "A2X-FSND";
  else if (codes.camera_type >= 2 && codes.camera_type <= 8) identifier = "A2X";
  else {
    MM_DEBUG(kModTarget, "arri_sdk: Gen1 机型 ID {} 未验证，降级", codes.camera_type);
    return std::nullopt;
  }
  // Only generation 2 selects the second model; every other code falls to the first.
  std::string model = codes.processing_generation == 2 ? "ImageProcessingGen2" : "ImageProcessingGen1";
  auto colors = color_space_of(meta);
  if (!colors) return std::nullopt;
  float strength;
  // The header keeps the strength as the bit pattern of a float, so it is copied and not
  // converted: 0x3F800000 becomes 1.0, where a cast would give 1065353216.
  std::memcpy(&strength, &codes.noise_reduction_bits, sizeof strength);

  xml::PictureTrackDescriptor d;
  d.picture_coding = coding;
  d.color_filter_array_layout = meta.color_filter_array_layout;
  d.dims = dims;
  d.clip_start_frame_number = clip_start_frame_number;
  d.bit_packing_type = std::move(bit_packing_type);
  d.sensor_name = sensor_name;
  d.colorimetric_data_set_identifier = identifier;
  d.image_processing_model = model;
  d.color_space = *colors;
  d.texture = xml::TextureGen1{false, "off", strength, 0.0f, 0.0f};

  if (!meta.nd_filter_index) return std::nullopt;
  // Accepted indexes 1 to 3 go into the capture set as 0 to 2, by the subtraction below. The other
  // routes pass the index from the frame metadata on unchanged.
  if (*meta.nd_filter_index < 1 || *meta.nd_filter_index > 3) {
    MM_DEBUG(kModTarget, "arri_sdk: Gen1 的 ND filter type {} 超出已验证范围，降级", *meta.nd_filter_index);
    return std::nullopt;
  }
  if (!meta.exposure_index || !meta.color_temperature || !meta.white_balance_tint) return std::nullopt;
  xml::FrameCaptureSet c{static_cast<std::int64_t>(*meta.exposure_index),
                         static_cast<std::int64_t>(*meta.nd_filter_index) - 1,
                         static_cast<std::int64_t>(*meta.color_temperature), *meta.white_balance_tint};
  return std::pair{std::move(d), c};
}

// Unpacks HDE data that starts at `offset` and reports which coding it was, since the descriptor
// must name the same coding that the samples had. Every obstacle ends as none with a log line,
// apart from data too short to hold the depth byte.
std::optional<std::pair<Bytes, ArriPictureCoding>> unpack_first_gen_hde(const Kits& kits, std::span<const std::uint8_t> bytes,
                                                                        std::size_t offset,
                                                                        const std::string& sensor_name,
                                                                        std::string_view label) {
  // The first test keeps the subtraction from wrapping, the second makes sure the byte at offset +
  // 22 exists: with an offset of 100, at least 123 bytes are needed.
  if (offset >= bytes.size() || bytes.size() - offset <= 22) return std::nullopt;
  std::uint8_t bits = bytes[offset + 22];
  ArriPictureCoding coding;
  std::int32_t native_type;
  // A depth of 13 settles the coding for every sensor. A depth of 12 leaves open whether the
  // samples are reversed, so it is accepted only for the one sensor named here. The native types
  // must agree with the mapping in rdd54_route.
  if (bits == 13) {
    coding = ArriPictureCoding::Hde13;
    native_type = 2;
  } else if (bits == 12 && sensor_name == "ALEV III A2X") {
    coding = ArriPictureCoding::Hde12Reverse;
    native_type = 1;
  } else {
    MM_DEBUG(kModTarget, "arri_sdk: {} HDE 编码档判不定（位深 {}，传感器 {}），降级", label, bits, sensor_name);
    return std::nullopt;
  }
  if (!codex_hde::is_available(kits)) {
    MM_DEBUG(kModTarget, "arri_sdk: {} 是 HDE，但 Codex 解码器不可用，降级", label);
    return std::nullopt;
  }
  // The decoder is given the data from the magic onwards, so whatever precedes it in the file or
  // element is left out.
  auto decoded = codex_hde::decode(kits, bytes.subspan(offset), native_type);
  if (!decoded) {
    MM_DEBUG(kModTarget, "arri_sdk: {} HDE 解包失败，降级 → {}", label, decoded.error().display());
    return std::nullopt;
  }
  return std::pair{std::move(decoded->samples), coding};
}

std::optional<common::json::Value> frame0_capture_json(const std::filesystem::path& path, const Kits& kits) {
  auto session = session::open_timed_meta_session(path, kits);
  auto frame = session->frame(0);
  // The session is closed before the frame is looked at, so the frame must hold its own data and
  // not point into the session.
  session.reset();
  if (!frame) return std::nullopt;
  if (frame->data)
    if (const auto* arri = std::get_if<maker_formats::arri::ArriFrameMetadata>(&*frame->data)) return common::to_json(*arri);
  MM_DEBUG(kModTarget, "arri_sdk: {} 第 0 帧没有 ARRI 逐帧元数据，跳过", display_text(path));
  return std::nullopt;
}

// Whole numbers only: an unsigned value is taken up to INT64_MAX, and a number stored as a
// floating-point value gives none, even 800.0.
std::optional<std::int64_t> json_i64_member(const common::json::Value& object, std::string_view name) {
  const auto* v = object.is_object() ? object.find(name) : nullptr;
  if (!v) return std::nullopt;
  if (v->type() == common::json::Type::Int) return v->as_int();
  if (v->type() == common::json::Type::UInt && v->as_uint() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v->as_uint());
  return std::nullopt;
}

// All four members must be present. The tint may be any kind of number, while the other three must
// be whole.
std::optional<xml::FrameCaptureSet> capture_set_from_json(const common::json::Value& object) {
  auto ei = json_i64_member(object, "exposureIndex");
  auto nd = json_i64_member(object, "ndFilterIndex");
  auto ct = json_i64_member(object, "colorTemperature");
  const auto* tint = object.is_object() ? object.find("whiteBalanceTint") : nullptr;
  if (!ei || !nd || !ct || !tint || !tint->is_number()) return std::nullopt;
  return xml::FrameCaptureSet{*ei, *nd, *ct, tint->as_double()};
}

// Scales by picking one source pixel for each target pixel, without blending, and encodes at the
// final size. Alpha is set to opaque throughout.
std::optional<Bytes> rgb_f32_to_webp(const RgbF32Image& image) {
  auto [tw, th] = thumbnail_norm::fit_size(image.width, image.height);
  if (tw == 0 || th == 0) return std::nullopt;
  std::uint64_t w = image.width, h = image.height;
  // Dividing the buffer's length, where multiplying the pixel count by 3 might wrap, keeps the
  // comparison exact; w × h itself fits because both sides are 32-bit values.
  if (image.pixels.size() / 3 < w * h) return std::nullopt;
  Bytes rgba(static_cast<std::size_t>(tw) * th * 4);
  auto byte_of = [](float v) -> std::uint8_t {
    if (!(v > 0.0f)) return 0;  // below 0 and NaN
    if (v > 1.0f) v = 1.0f;
    // The cast drops the fraction, so 0.5 becomes 127 and only 1.0 or more reaches 255.
    return static_cast<std::uint8_t>(v * 255.0f);
  };
  std::size_t o = 0;
  for (std::uint64_t j = 0; j < th; ++j) {
    // For 1920 × 1080 shrunk to 384 × 216, row 215 reads source row 1075 and column 1 reads source
    // column 5. As j stays below th, the result stays below h, and columns work alike.
    std::uint64_t sy = j * h / th;
    for (std::uint64_t i = 0; i < tw; ++i) {
      std::uint64_t sx = i * w / tw;
      const float* px = image.pixels.data() + (sy * w + sx) * 3;
      rgba[o++] = byte_of(px[0]);
      rgba[o++] = byte_of(px[1]);
      rgba[o++] = byte_of(px[2]);
      rgba[o++] = 255;
    }
  }
  return thumbnail_norm::encode_rgba_to_webp(rgba, tw, th);
}

// ---- routes ----

std::optional<Bytes> thumbnail_from_frame_file(const Kits& kits, const ArriMeta& meta, std::span<const std::uint8_t> file) {
  // The geometry comes from the frame's own header. Without an HDE0 in the first 8192 bytes the
  // route ends with none; it has no branch for samples that are merely packed, as the MXF route
  // below does.
  auto geometry = maker_formats::arri::arriraw_header_dimensions(file);
  if (!geometry || !meta.sensor_name) return std::nullopt;
  auto p = find_hde0(file, 8192);
  if (!p) return std::nullopt;
  auto unpacked = unpack_first_gen_hde(kits, file, *p, *meta.sensor_name, ".arx");
  if (!unpacked) return std::nullopt;
  // The decoder's output is unpacked samples, so the descriptor must carry the unpacked bit
  // packing and not the packing of the file.
  auto described = first_gen_descriptor(meta, *geometry, geometry->dims, geometry->clip_start_frame_number,
                                        unpacked->second, *meta.sensor_name, std::string(xml::kUnpackedLsb16));
  if (!described) return std::nullopt;
  auto picture = decode_frame(kits, described->first, described->second, unpacked->first);
  if (!picture) {
    MM_DEBUG(kModTarget, "arri_sdk: .arx 解码失败，降级 → {}", picture.error().display());
    return std::nullopt;
  }
  return rgb_f32_to_webp(*picture);
}

// Combines two sources: camera codes from the embedded ARI header, and dimensions and start frame
// from the MXF's blobs. The element is either HDE, found by its magic, or packed samples whose
// depth is worked out from the element's size.
std::optional<Bytes> thumbnail_from_first_gen_mxf(const Kits& kits, const std::filesystem::path& path, const ArriMeta& meta,
                                                  const ArriSdkBlobs& blobs,
                                                  std::span<const std::uint8_t> legacy_header) {
  std::string label = display_text(path);
  auto geometry = maker_formats::arri::arriraw_header_dimensions(legacy_header);
  if (!geometry) {
    MM_DEBUG(kModTarget, "arri_sdk: {} Gen1 MXF 的 ARI 头只有 {} 字节，拼不出描述符，降级", label, legacy_header.size());
    return std::nullopt;
  }
  if (!meta.sensor_name) return std::nullopt;
  const std::string& sensor = *meta.sensor_name;
  auto essence = first_essence(path);
  if (!essence) return std::nullopt;
  if (!blobs.dims.stored_width || !blobs.dims.stored_height) return std::nullopt;
  std::uint64_t w = *blobs.dims.stored_width, h = *blobs.dims.stored_height;
  std::uint64_t n = essence->size();

  Bytes frame;
  ArriPictureCoding coding;
  std::optional<std::string> packing;
  // The magic counts only within the first 64 bytes, which allows for a short prefix while keeping
  // four matching bytes deep inside packed samples from being taken for it.
  if (auto p = find_hde0(*essence, 64)) {
    auto unpacked = unpack_first_gen_hde(kits, *essence, *p, sensor, label);
    if (!unpacked) return std::nullopt;
    coding = unpacked->second;
    MM_DEBUG(kModTarget, "arri_sdk: {} Gen1 MXF {} {}x{}，HDE 解包出 {} 字节", label, quoted(xml::coding_name(coding)), w,
             h, unpacked->first.size());
    frame = std::move(unpacked->first);
    packing = xml::kUnpackedLsb16;
  } else {
    // ⌊w × h × bits / 8⌋ without wrapping: a product past 64 bits cannot describe essence that was read.
    std::uint64_t pixels = 0, bits13 = 0;
    if (__builtin_mul_overflow(w, h, &pixels) || __builtin_mul_overflow(pixels, std::uint64_t{13}, &bits13)) {
      MM_DEBUG(kModTarget, "arri_sdk: {} Gen1 MXF 的尺寸 {}x{} 不合理，降级", label, w, h);
      return std::nullopt;
    }
    std::uint64_t bits;
    // For 2880 × 1620 the 13-bit size is 7,581,600 bytes and the 12-bit size 6,998,400. An element
    // of 6,998,420 bytes is too small for 13 bits, so it is read as 12 bits if the sensor allows
    // it, with a prefix of 20 bytes.
    if (n >= bits13 / 8) {
      coding = ArriPictureCoding::Packed13;
      bits = 13;
    } else if (sensor == "ALEV III A2X") {
      coding = ArriPictureCoding::Packed12Reverse;
      bits = 12;
    } else {
      MM_DEBUG(kModTarget, "arri_sdk: {} Gen1 MXF 编码档判不定（传感器 {}，未验证 reverse 与否），降级", label, sensor);
      return std::nullopt;
    }
    std::uint64_t g = pixels * bits / 8;  // pixels × 13 fits, so pixels × 12 does too
    if (n < g) {
      MM_DEBUG(kModTarget, "arri_sdk: {} Gen1 MXF essence 只有 {} 字节、不足未压缩的 {}，又没有 HDE0 magic，降级", label,
               n, g);
      return std::nullopt;
    }
    // n is at least g after the test above, so this cannot wrap. The surplus is taken to lie in
    // front of the samples.
    std::uint64_t prefix = n - g;
    // A surplus of 48 bytes or more means the depth guessed from the size does not fit, so a
    // prefix of 47 is the longest accepted.
    if (prefix >= 48) {
      MM_DEBUG(kModTarget, "arri_sdk: {} Gen1 MXF essence 前缀 {} 字节超出预期，降级", label, prefix);
      return std::nullopt;
    }
    MM_DEBUG(kModTarget, "arri_sdk: {} Gen1 MXF {} {}x{}，essence 前缀 {} 字节", label, quoted(xml::coding_name(coding)),
             w, h, prefix);
    // Only the prefix is cut, and `packing` stays unset: these samples are still packed as the
    // coding says.
    frame.assign(essence->begin() + static_cast<std::ptrdiff_t>(prefix), essence->end());
  }
  if (!blobs.clip_start_frame_number) return std::nullopt;
  auto described =
      first_gen_descriptor(meta, *geometry, blobs.dims, *blobs.clip_start_frame_number, coding, sensor, packing);
  if (!described) return std::nullopt;
  auto picture = decode_frame(kits, described->first, described->second, frame);
  if (!picture) {
    MM_DEBUG(kModTarget, "arri_sdk: {} Gen1 MXF 解码失败，降级 → {}", label, picture.error().display());
    return std::nullopt;
  }
  return rgb_f32_to_webp(*picture);
}

// The essence goes to the SDK as it was read, with no HDE step. The capture values come from frame
// 0, which the caller has already fetched.
std::optional<Bytes> thumbnail_from_arricore_mxf(const Kits& kits, const std::filesystem::path& path, const ArriMeta& meta,
                                                 const ArriSdkBlobs& blobs, const common::json::Value& frame0) {
  std::string label = display_text(path);
  if (!blobs.is_complete_for_arricore()) {
    MM_DEBUG(kModTarget, "arri_sdk: {} ARRICORE 数据不全，跳过 → {}", label, blobs.diagnostic_text());
    return std::nullopt;
  }
  // The SDK takes the parameter blobs last-read first.
  std::vector<Bytes> params(blobs.image_processing_params.rbegin(), blobs.image_processing_params.rend());
  if (!blobs.clip_start_frame_number || !blobs.max_sample_value || !meta.sensor_name) return std::nullopt;
  // Byte 13 of the label, counted from 0, selects the model; a value without a known model ends
  // the route.
  auto model = xml::processing_model((*blobs.image_processing_model_ul)[13]);
  if (!model) return std::nullopt;
  auto colors = color_space_of(meta);
  if (!colors || !blobs.texture_data || !blobs.tbcc_forward_data_sets) return std::nullopt;
  auto capture = capture_set_from_json(frame0);
  if (!capture) return std::nullopt;
  // The essence is read after the metadata tests, so a clip that lacks a value does not cost the
  // reading of a frame.
  auto essence = first_essence(path);
  if (!essence) return std::nullopt;

  xml::CorePictureTrackDescriptor d;
  d.dims = blobs.dims;
  d.base_image = blobs.base_image;
  d.clip_start_frame_number = *blobs.clip_start_frame_number;
  d.max_sample_value = *blobs.max_sample_value;
  d.sensor_name = *meta.sensor_name;
  d.image_processing_model = *model;
  d.texture_data = *blobs.texture_data;
  d.tbcc_forward_data_sets = *blobs.tbcc_forward_data_sets;
  d.image_processing_model_parameters = std::move(params);
  d.color_space = *colors;
  xml::CoreFrameCaptureSet c{capture->exposure_index, capture->nd_filter_index, capture->color_temperature,
                             capture->white_balance_tint};
  auto picture = decode_frame_with(kits, ArriDecoderKind::ArriCore, d.to_xml(), c.to_xml(), *essence);
  if (!picture) {
    MM_DEBUG(kModTarget, "arri_sdk: {} ARRICORE 解码失败，降级 → {}", label, picture.error().display());
    return std::nullopt;
  }
  return rgb_f32_to_webp(*picture);
}

namespace {

// The route for clips with a complete set of blobs. HDE essence is unpacked first and anything
// else is handed over as read; the descriptor then has to describe whichever form `frame` is in.
std::optional<Bytes> rdd54_route(const Kits& kits, const std::filesystem::path& path, const ArriMeta& meta,
                                 const ArriSdkBlobs& blobs) {
  std::string label = display_text(path);
  auto frame0 = frame0_capture_json(path, kits);
  if (!frame0 || !blobs.picture_coding) return std::nullopt;
  auto coding = xml::picture_coding_from(*blobs.picture_coding);
  if (!coding) return std::nullopt;
  auto essence = first_essence(path);
  if (!essence) return std::nullopt;

  Bytes frame;
  std::optional<std::string> packing;
  if (xml::is_hde(*coding)) {
    if (!codex_hde::is_available(kits)) {
      MM_DEBUG(kModTarget, "arri_sdk: {} HDE 素材但 Codex 解码器不可用，降级", label);
      return std::nullopt;
    }
    // Hde12 is 0, Hde12Reverse 1 and the remaining HDE coding 2, the same numbers that
    // unpack_first_gen_hde uses for the codings it knows.
    std::int32_t native = *coding == ArriPictureCoding::Hde12 ? 0 : *coding == ArriPictureCoding::Hde12Reverse ? 1 : 2;
    auto decoded = codex_hde::decode(kits, *essence, native);
    if (!decoded) {
      MM_DEBUG(kModTarget, "arri_sdk: {} HDE 解包失败，降级 → {}", label, decoded.error().display());
      return std::nullopt;
    }
    frame = std::move(decoded->samples);
    packing = xml::kUnpackedLsb16;
  } else {
    // `packing` is left unset here, so the descriptor gets a bit packing type only when the
    // samples were unpacked above.
    frame = std::move(*essence);
  }

  if (!blobs.clip_start_frame_number || !meta.sensor_name || !blobs.colorimetric_dataset_ul) return std::nullopt;
  // As with the processing model below, byte 13 of the label selects the text, and an unknown
  // value ends the route.
  auto identifier = xml::colorimetric_identifier((*blobs.colorimetric_dataset_ul)[13]);
  if (!identifier || !blobs.image_processing_model_ul) return std::nullopt;
  auto model = xml::processing_model((*blobs.image_processing_model_ul)[13]);
  if (!model) return std::nullopt;
  auto colors = color_space_of(meta);
  if (!colors || !blobs.unit_calibration_data || !blobs.texture_data) return std::nullopt;

  xml::PictureTrackDescriptor d;
  d.picture_coding = *coding;
  d.color_filter_array_layout = meta.color_filter_array_layout;
  d.dims = blobs.dims;
  d.clip_start_frame_number = *blobs.clip_start_frame_number;
  d.bit_packing_type = packing;
  d.sensor_name = *meta.sensor_name;
  d.colorimetric_data_set_identifier = *identifier;
  d.unit_calibration_data = *blobs.unit_calibration_data;
  d.image_processing_model = *model;
  d.color_space = *colors;
  d.texture = xml::TextureGen2{*blobs.texture_data, true};
  // The filter index from the frame metadata is used as it stands, without the subtraction that
  // the first generation needs.
  auto capture = capture_set_from_json(*frame0);
  if (!capture) return std::nullopt;
  auto picture = decode_frame(kits, d, *capture, frame);
  if (!picture) {
    MM_DEBUG(kModTarget, "arri_sdk: {} 解码失败，降级 → {}", label, picture.error().display());
    return std::nullopt;
  }
  return rgb_f32_to_webp(*picture);
}

}  // namespace

// Chooses the route by a series of tests, cheap ones first. A frame file is recognised by its
// first four bytes and is handled or refused on the spot; everything else is read as MXF and
// sorted by codec, then by which blobs it carries. Each failure ends as none, so the caller learns
// that there is no thumbnail but not why.
std::optional<Bytes> arriraw_extract_thumbnail(const std::filesystem::path& path, const Kits& kits) {
  const auto& dir = kits.paths().arri_image_sdk_dir;
  if (!dir) return std::nullopt;
  std::error_code ec;
  // Tested before parsing, so that a host without the library does not pay for reading the clip.
  // The error-code form keeps an unreadable folder from throwing.
  if (!std::filesystem::is_regular_file(*dir / kSdkLibraryName, ec)) return std::nullopt;

  std::string label = display_text(path);
  auto parsed = metadata::Metadata::parse(path, kits);
  if (!parsed || !parsed->maker) return std::nullopt;
  const auto* meta = std::get_if<ArriMeta>(&*parsed->maker);
  if (!meta) return std::nullopt;
  const auto& codec = parsed->video.codec;
  // A ProRes clip can carry ARRI metadata and so get this far, but its essence is not raw data
  // that the SDK routes below could take.
  if (codec && codec->size() >= 12 && codec->starts_with("Apple ProRes")) {
    MM_DEBUG(kModTarget, "arri_sdk: {} 是带 ARI 头的 ProRes MXF（非 RAW），本臂跳过", label);
    return std::nullopt;
  }

  if (auto probe = io::FileReader::open(path, 8192)) {
    std::uint8_t magic[4];
    // A file shorter than four bytes fails this read and goes on to the MXF attempt, as does one
    // with another magic.
    if (io::read_exact(*probe, magic, 4) &&
        (std::memcmp(magic, "ARRI", 4) == 0 || std::memcmp(magic, "CDXA", 4) == 0)) {
      // A frame file is read whole; one far larger than any ARRIRAW frame is not.
      auto size = probe->size();
      if (!size) return std::nullopt;
      // The limit is checked against the size before the read that is sized by it.
      if (*size > kMaxFrameFileBytes) {
        MM_DEBUG(kModTarget, "arri_sdk: {} 有 {} 字节，超出帧文件上限 {}，跳过", label, *size, kMaxFrameFileBytes);
        return std::nullopt;
      }
      // The magic test has moved the reader by four bytes. Without going back, the header would be
      // read four bytes out of place and the declared length would run past the end.
      if (!probe->seek(0)) return std::nullopt;
      auto bytes = io::read_declared_exact(*probe, *size);
      if (!bytes) return std::nullopt;
      return thumbnail_from_frame_file(kits, *meta, *bytes);
    }
  }

  auto file = io::FileReader::open(path, 8192);
  if (!file) return std::nullopt;
  auto blobs = smpte::mxf::read_arri_sdk_blobs(*file);
  if (!blobs) return std::nullopt;

  // The codec is tested ahead of the blobs because ARRICORE has its own completeness rule, applied
  // inside its route.
  if (codec && *codec == "ARRICORE") {
    auto frame0 = frame0_capture_json(path, kits);
    if (!frame0) return std::nullopt;
    return thumbnail_from_arricore_mxf(kits, path, *meta, *blobs, *frame0);
  }
  // A complete set of blobs wins over an embedded ARI header, so a clip with both takes the newer
  // route and the header serves only when the set is incomplete.
  if (blobs->is_complete()) return rdd54_route(kits, path, *meta, *blobs);
  if (blobs->legacy_header) return thumbnail_from_first_gen_mxf(kits, path, *meta, *blobs, *blobs->legacy_header);
  // Both remaining cases give none; the test only decides which reason is logged.
  if (!blobs->picture_coding)
    MM_DEBUG(kModTarget, "arri_sdk: {} 不是 ARRIRAW（无 RDD 54 essence 标签），本臂跳过", label);
  else
    MM_DEBUG(kModTarget, "arri_sdk: {} 拼输入描述符的数据不全，跳过 → {}", label, blobs->diagnostic_text());
  return std::nullopt;
}

}  // namespace media_metadata::arri_sdk
