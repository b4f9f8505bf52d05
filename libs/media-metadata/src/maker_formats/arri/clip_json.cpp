/*
 * Reads the JSON sections of an ARRI clip into one ArriMeta. apply_clip_json trims the text and
 * picks the record type from the section's name, and apply_section reads that record and hands it
 * to the matching ArriMeta method. Reading has three stages: Pruner checks the syntax and blanks
 * containers nobody reads, json::parse builds the value under a depth limit, and common::from_json
 * fills the record. A failure in any stage leaves ArriMeta as it was, so one bad section does not
 * disturb the others.
 */
#include "common/result.hpp"
#include "media_metadata/maker_formats/arri_clip_json.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

#include "../../log.hpp"
#include "../../text.hpp"
#include "common/record.hpp"

namespace media_metadata::maker_formats::arri {

namespace {
constexpr std::string_view kClipJsonTarget = "media_metadata::maker_formats::arri";
namespace json = common::json;

// Every member name of the fifteen section records. A member named otherwise is passed over by every record.
constexpr std::string_view kKnownNames[] = {
    "cameraModel", "cameraSerialNumber", "cameraSoftwarePackageName", "cameraSoftwarePackageVersion", "cameraVariant",
    "min", "max", "lensModel", "lensSerialNumber", "lensSqueezeFactor", "lensMake", "lensType", "circleOfConfusion",
    "lensProtocol", "lensLimitsFocusMetric", "lensLimitsIris", "lensLimitsZoom", "width", "height", "sensorName",
    "sensorPixelPitch", "sensorDimensions", "colorFilterArrayLayout", "videoCodec", "clipDuration", "clipUmid",
    "clipCreationTime", "clipStartFrameNumber", "arriRawPictureEssenceCoding", "videoCodecVersion", "clipNumber",
    "clipName", "cameraIndex", "scene", "take", "director", "cinematographer", "production", "productionCompany",
    "location", "episode", "season", "shootingDay", "reelName", "reelNumber", "circleTake", "userInfo", "key", "value",
    "mediumType", "mediumModelName", "mediumSerialNumber", "mediumManufacturer", "mediumCapacity",
    "mediumFirmwareVersion", "sceneColorEncoding", "lookInfo", "sceneColorEncodingPrimaries",
    "sceneColorEncodingTransferCurve", "sceneColorEncodingWhitePoint", "lookFilename", "lookNote", "lookIntensity",
    "lookModified", "storedSize", "frameLayout", "timebase", "dropframe"};

// Names are compared exactly, case included. The list is shared by the sections, so a container
// under a name that belongs to another section is kept and counts toward the depth limit.
bool known_name(std::string_view n) {
  // A name written with escapes may still be one of them once decoded: never passed over unread.
  if (n.find('\\') != std::string_view::npos) return true;
  return std::find(std::begin(kKnownNames), std::end(kKnownNames), n) != std::end(kKnownNames);
}

// One pass over the text, without recursion: checks that it is one well-formed JSON value followed only by
// white space, and blanks out the containers held by members no record lists (the first character becomes 0,
// the rest spaces, line feeds kept so positions stay). The strict reader then reads what is left, bounded in depth.
class Pruner {
 public:
  // out_ starts as a full copy and is only overwritten in place, so an offset means the same in
  // both texts.
  explicit Pruner(std::string_view s) : in_(s), out_(s) {}

  // A state machine: `want` says what may come next and `stack` holds the open brackets, its size
  // being the current depth. Nesting therefore costs heap memory and not call stack. The result is
  // the pruned text, or the first error with its position.
  common::Expected<std::string, std::string> run() {
    enum class Want { Value, KeyOrEnd, Key, Colon, CommaOrEnd };
    std::vector<char> stack;
    Want want = Want::Value;
    std::string key;
    // Set by a member's key and used up by the value right after it. An array clears them at its
    // opening bracket, so its elements do not inherit them.
    bool pending_unknown = false, pending_free = false;
    // Depth at which the current blanked or exempt container was opened; npos while there is none.
    std::size_t blank_level = npos, free_level = npos;
    std::size_t blank_start = 0;
    ws();
    while (true) {
      if (want == Want::Value) {
        if (pos_ >= in_.size()) return fail("EOF while parsing a value");
        char c = in_[pos_];
        if (c == '{' || c == '[') {
          // Only the outermost unknown container starts a blank, as those inside it are covered by
          // the same range. Nothing is blanked inside an exempt container. Scalars under unknown
          // names stay, since they add no depth.
          if (blank_level == npos && free_level == npos && pending_unknown) {
            // Taken before the push, so the matching bracket is the one that brings the stack back
            // to this size.
            blank_level = stack.size();
            blank_start = pos_;
          }
          if (free_level == npos && pending_free) free_level = stack.size();
          pending_unknown = pending_free = false;
          stack.push_back(c);
          ++pos_;
          ws();
          want = c == '{' ? Want::KeyOrEnd : Want::Value;
          // An empty array is closed here because the Value state refuses ']'. That same refusal
          // is what rejects "[1,]".
          if (c == '[' && pos_ < in_.size() && in_[pos_] == ']') {
            ++pos_;
            if (!close(stack, blank_level, free_level, blank_start)) return fail("unbalanced");
            want = Want::CommaOrEnd;
          }
          continue;
        }
        pending_unknown = pending_free = false;
        if (c == '"') {
          std::string dummy;
          if (!string(dummy)) return error_;
        } else if (c == 't') {
          if (!word("true")) return error_;
        } else if (c == 'f') {
          if (!word("false")) return error_;
        } else if (c == 'n') {
          if (!word("null")) return error_;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
          if (!number()) return error_;
        } else {
          return fail("expected value");
        }
        want = Want::CommaOrEnd;
      } else if (want == Want::KeyOrEnd || want == Want::Key) {
        if (pos_ >= in_.size()) return fail("EOF while parsing an object");
        // A closing brace is accepted here only straight after the opening one. After a comma the
        // state is Key, so {"a":1,} is refused.
        if (want == Want::KeyOrEnd && in_[pos_] == '}') {
          ++pos_;
          if (!close(stack, blank_level, free_level, blank_start)) return fail("unbalanced");
          want = Want::CommaOrEnd;
        } else {
          if (in_[pos_] != '"') return fail("key must be a string");
          key.clear();
          if (!string(key)) return error_;
          pending_unknown = !known_name(key);
          // This member is kept as a free-form value that squeeze_text interprets later, so names
          // inside it are not held against the list.
          pending_free = key == "lensSqueezeFactor";
          want = Want::Colon;
        }
      } else if (want == Want::Colon) {
        if (pos_ >= in_.size() || in_[pos_] != ':') return fail("expected `:`");
        ++pos_;
        want = Want::Value;
      } else {  // CommaOrEnd
        // An empty stack means that the top-level value is complete. White space has already been
        // skipped, so any character left is an error.
        if (stack.empty()) {
          if (pos_ < in_.size()) return fail("trailing characters");
          // Moves the text out, so run() serves one call per Pruner.
          return std::move(out_);
        }
        if (pos_ >= in_.size()) return fail(stack.back() == '{' ? "EOF while parsing an object" : "EOF while parsing a list");
        char c = in_[pos_];
        if (c == ',') {
          ++pos_;
          ws();
          want = stack.back() == '{' ? Want::Key : Want::Value;
        } else if ((c == '}' && stack.back() == '{') || (c == ']' && stack.back() == '[')) {
          ++pos_;
          if (!close(stack, blank_level, free_level, blank_start)) return fail("unbalanced");
          want = Want::CommaOrEnd;
        } else {
          return fail(stack.back() == '{' ? "expected `,` or `}`" : "expected `,` or `]`");
        }
      }
      ws();
    }
  }

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);

  // Expects pos_ to be just past the closing bracket, because the blanked range ends there. For an
  // unknown member x, "x":{"a":1} becomes "x":0 followed by six spaces: still valid JSON, of the
  // same length, with one level less.
  bool close(std::vector<char>& stack, std::size_t& blank_level, std::size_t& free_level, std::size_t blank_start) {
    if (stack.empty()) return false;
    stack.pop_back();
    if (blank_level != npos && stack.size() == blank_level) {
      out_[blank_start] = '0';
      // Line feeds stay so that the line numbers of later parse errors still fit the original
      // text.
      for (std::size_t i = blank_start + 1; i < pos_; ++i)
        if (out_[i] != '\n') out_[i] = ' ';
      blank_level = npos;
    }
    if (free_level != npos && stack.size() == free_level) free_level = npos;
    return true;
  }

  // Just the four white space characters JSON allows, and not the wider set of isspace.
  void ws() {
    while (pos_ < in_.size() && (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      ++pos_;
  }

  // Matches a prefix only; in "truex" the leftover x is refused by the CommaOrEnd state.
  bool word(std::string_view w) {
    if (in_.substr(pos_, w.size()) != w) {
      fail("expected value");
      return false;
    }
    pos_ += w.size();
    return true;
  }

  // Returns false when there is no digit at all, which is how "1." and "1e" are refused.
  bool digits() {
    std::size_t s = pos_;
    while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') ++pos_;
    return pos_ > s;
  }

  // Follows the JSON grammar. A leading zero stands alone, so in "012" the number ends after the 0
  // and the 1 is refused by the next state.
  bool number() {
    if (in_[pos_] == '-') ++pos_;
    if (pos_ < in_.size() && in_[pos_] == '0') {
      ++pos_;
    } else if (!digits()) {
      fail("invalid number");
      return false;
    }
    if (pos_ < in_.size() && in_[pos_] == '.') {
      ++pos_;
      // The comma operator records the message in error_ and then yields false; run() returns
      // error_ when a helper reports false.
      if (!digits()) return fail("invalid number"), false;
    }
    if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
      ++pos_;
      if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
      if (!digits()) return fail("invalid number"), false;
    }
    return true;
  }

  // The raw text of a string (escapes checked, not decoded: keys are compared only when they hold none).
  bool string(std::string& raw) {
    // Steps over the opening quote, which the caller has already seen.
    ++pos_;
    while (pos_ < in_.size()) {
      auto c = static_cast<unsigned char>(in_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      // JSON requires control characters in strings to be escaped, raw line feeds and tabs
      // included.
      if (c < 0x20) return fail("control character while parsing a string"), false;
      if (c == '\\') {
        if (++pos_ >= in_.size()) break;
        char e = in_[pos_];
        if (e == 'u') {
          for (int i = 1; i <= 4; ++i) {
            // pos_ stands on the 'u' and the digits are the four characters after it. The jump
            // below lands on the last digit, and the common step at the end of the loop moves past
            // it.
            if (pos_ + i >= in_.size() || !std::isxdigit(static_cast<unsigned char>(in_[pos_ + i])))
              return fail("invalid escape"), false;
          }
          pos_ += 4;
        } else if (std::string_view("\"\\/bfnrt").find(e) == std::string_view::npos) {
          return fail("invalid escape"), false;
        }
        // Only the backslash is recorded, not what it escapes. That is enough for known_name to
        // see that the key was written with an escape and keep its value.
        raw.push_back('\\');
      } else {
        raw.push_back(static_cast<char>(c));
      }
      ++pos_;
    }
    fail("EOF while parsing a string");
    return false;
  }

  // Works out line and column, both from 1 and counted in bytes, by rescanning up to pos_. The
  // scan runs only on failure, so normal parsing keeps no line count.
  std::unexpected<std::string> fail(std::string_view what) {
    std::size_t line = 1, col = 1;
    for (std::size_t i = 0; i < pos_ && i < in_.size(); ++i) {
      if (in_[i] == '\n') {
        ++line;
        col = 1;
      } else {
        ++col;
      }
    }
    error_ = std::unexpected(fmt::format("{} at line {} column {}", what, line, col));
    return error_;
  }

  std::string_view in_;
  std::string out_;
  std::size_t pos_ = 0;
  std::unexpected<std::string> error_{std::string()};
};

// Accepts a string as it stands, or an object with two integers: numerator 2 and denominator 1
// give "2/1", without reduction. Of duplicate members the first counts. Any other shape gives
// nullopt.
std::optional<std::string> squeeze_text(const std::optional<json::Value>& v) {
  if (!v) return std::nullopt;
  if (v->is_string()) return v->as_string();
  if (!v->is_object()) return std::nullopt;
  const json::Value* num = nullptr;
  const json::Value* den = nullptr;
  for (const auto& m : v->as_object()) {
    if (m.key == "numerator" && !num) num = &m.value;
    if (m.key == "denominator" && !den) den = &m.value;
  }
  if (!num || !den || num->type() != json::Type::Int || den->type() != json::Type::Int) return std::nullopt;
  return fmt::format("{}/{}", num->as_int(), den->as_int());
}

// Millimetres from 1 up, with -1 for infinity. 0, 65535 and other negative numbers give nullopt,
// which makes the caller skip the range.
std::optional<ArriDistance> focus_end(std::int32_t v) {
  if (v == -1) return ArriDistance::infinity();
  if (v >= 1 && v != 65535) return ArriDistance::millimeters(static_cast<double>(v));
  return std::nullopt;
}

// Unlike the focus end, 0 is a valid linear value here. -1 and anything below -3 give nullopt.
std::optional<ArriIris> iris_end(std::int32_t v) {
  if (v == -3) return ArriIris::near_close();
  if (v == -2) return ArriIris::closed();
  if (v >= 0) return ArriIris::linear(static_cast<std::uint32_t>(v));
  return std::nullopt;
}

// R is deduced from the member pointer, so the chosen apply method also fixes the record type that
// is read. `meta` is touched only after the whole record has been read.
template <class R>
bool apply_section(std::string_view text, std::string_view name, ArriMeta& meta, void (ArriMeta::*apply)(const R&)) {
  auto rec = read_clip_json_section<R>(text);
  if (!rec) {
    MM_WARN(kClipJsonTarget, "ARRI JSON 集反序列化失败，整组丢弃（{}）: {}", name, rec.error());
    return false;
  }
  (meta.*apply)(*rec);
  return true;
}

}  // namespace

template <class R>
common::Expected<R, std::string> read_clip_json_section(std::string_view text) {
  // Pruning comes before parsing so that a deeply nested member nobody reads cannot use up the
  // depth limit and cost the whole section.
  auto pruned = TAVRIN_TRY(Pruner(text).run());
  // The section object is the first level; 128 levels of a value that is read are refused.
  auto doc = TAVRIN_TRY(json::parse(pruned, json::ParseOptions{.max_depth = 127}));
  return common::from_json<R>(doc);
}

// The template's body is in this source file only, so a record type that other files read needs
// its instantiation here.
template common::Expected<ArriCameraDevice, std::string> read_clip_json_section(std::string_view);
template common::Expected<ArriLensDevice, std::string> read_clip_json_section(std::string_view);
template common::Expected<ArriSensorDevice, std::string> read_clip_json_section(std::string_view);
template common::Expected<ArriClipInfo, std::string> read_clip_json_section(std::string_view);
template common::Expected<ArriSlateInfo, std::string> read_clip_json_section(std::string_view);
template common::Expected<ArriRecordingMedium, std::string> read_clip_json_section(std::string_view);
template common::Expected<ArriColor, std::string> read_clip_json_section(std::string_view);
template common::Expected<ArriImageSize, std::string> read_clip_json_section(std::string_view);
template common::Expected<ArriProjectRate, std::string> read_clip_json_section(std::string_view);

void ArriMeta::apply_camera_device(const ArriCameraDevice& s) {
  camera_model = s.camera_model;
  camera_serial_number = s.camera_serial_number;
  // The package name wins; the version is used only when there is no name.
  camera_software_version =
      s.camera_software_package_name ? s.camera_software_package_name : s.camera_software_package_version;
  camera_variant = s.camera_variant;
}

void ArriMeta::apply_lens_device(const ArriLensDevice& s) {
  lens_model = s.lens_model;
  lens_serial_number = s.lens_serial_number;
  lens_make = s.lens_make;
  lens_type = s.lens_type;
  lens_protocol = s.lens_protocol;
  lens_squeeze_factor = squeeze_text(s.lens_squeeze_factor);
  circle_of_confusion = s.circle_of_confusion;
  // A range needs both ends: if either has no meaning, nothing is assigned and the range keeps its
  // earlier value. The iris below works the same way.
  if (const auto& f = s.lens_limits_focus_metric) {
    auto lo = focus_end(f->min), hi = focus_end(f->max);
    if (lo && hi) lens_focus_range = std::tuple{*lo, *hi};
  }
  if (const auto& i = s.lens_limits_iris) {
    auto lo = iris_end(i->min), hi = iris_end(i->max);
    if (lo && hi) lens_iris_range = std::tuple{*lo, *hi};
  }
  // The limits are in thousandths of a millimetre: 24000 becomes 24.0. A 0 or a negative number at
  // either end skips the range.
  if (const auto& z = s.lens_limits_zoom; z && z->min >= 1 && z->max >= 1)
    lens_zoom_range_mm = std::tuple{z->min / 1000.0, z->max / 1000.0};
}

void ArriMeta::apply_sensor_device(const ArriSensorDevice& s) {
  sensor_name = s.sensor_name;
  sensor_pixel_pitch = s.sensor_pixel_pitch;
  sensor_width_mm = s.sensor_dimensions.width;
  sensor_height_mm = s.sensor_dimensions.height;
  color_filter_array_layout = s.color_filter_array_layout;
}

void ArriMeta::apply_clip_info(const ArriClipInfo& s) {
  video_codec = s.video_codec;
  clip_duration = s.clip_duration;
  clip_creation_time = s.clip_creation_time;
  clip_start_frame_number = s.clip_start_frame_number;
}

void ArriMeta::apply_slate_info(const ArriSlateInfo& s) {
  clip_number = s.clip_number;
  clip_name = s.clip_name;
  camera_index = s.camera_index;
  scene = s.scene;
  take = s.take;
  director = s.director;
  cinematographer = s.cinematographer;
  production = s.production;
  production_company = s.production_company;
  location = s.location;
  episode = s.episode;
  season = s.season;
  reel_name = s.reel_name;
  shooting_day = s.shooting_day;
  reel_number = s.reel_number;
  circle_take = s.circle_take;
  // Rebuilt from this section, so applying a slate twice does not double the entries. Entries
  // whose value is only white space are left out.
  user_info.clear();
  for (const auto& u : s.user_info)
    if (!detail::trim_unicode(u.value).empty()) user_info.push_back(ArriUserInfo{u.key, u.value});
}

void ArriMeta::apply_recording_medium(const ArriRecordingMedium& s) {
  medium_type = s.medium_type;
  medium_model_name = s.medium_model_name;
  medium_serial_number = s.medium_serial_number;
  medium_manufacturer = s.medium_manufacturer;
  medium_firmware_version = s.medium_firmware_version;
  // Copied without conversion.
  medium_capacity_mb = s.medium_capacity;
}

// Encoding and look are independent groups. A missing group leaves its fields as they were, while
// a present one overwrites each of its fields, even with an absent value.
void ArriMeta::apply_color(const ArriColor& s) {
  if (const auto& e = s.scene_color_encoding) {
    gamut = e->scene_color_encoding_primaries;
    gamma = e->scene_color_encoding_transfer_curve;
    white_point = e->scene_color_encoding_white_point;
  }
  if (const auto& l = s.look_info) {
    look_filename = l->look_filename;
    look_note = l->look_note;
    look_intensity = l->look_intensity;
    look_modified = l->look_modified;
  }
}

void ArriMeta::apply_image_size(const ArriImageSize& s) {
  // Without a stored size the earlier width and height stay; the frame layout is assigned either
  // way.
  if (s.stored_size) {
    stored_width = s.stored_size->width;
    stored_height = s.stored_size->height;
  }
  frame_layout = s.frame_layout;
}

void ArriMeta::apply_project_rate(const ArriProjectRate& s) {
  timebase = s.timebase;
  dropframe = s.dropframe;
}

// Returns true only when a section was recognised, read and applied. Trailing NUL padding goes
// first, so that white space standing before it can then be trimmed.
bool apply_clip_json(std::string_view text, std::string_view name, ArriMeta& meta) {
  while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  text = detail::trim_unicode(text);
  // Sections are objects, so empty text or any other value is turned away here, before a parse
  // could log a warning.
  if (text.empty() || text.front() != '{') return false;
  // The name is searched for a marker anywhere in it, and the first match in this order wins.
  if (name.find("camera_device") != std::string_view::npos)
    return apply_section(text, name, meta, &ArriMeta::apply_camera_device);
  if (name.find("lens_device") != std::string_view::npos)
    return apply_section(text, name, meta, &ArriMeta::apply_lens_device);
  if (name.find("sensor_device") != std::string_view::npos)
    return apply_section(text, name, meta, &ArriMeta::apply_sensor_device);
  if (name.find("clip_info") != std::string_view::npos) return apply_section(text, name, meta, &ArriMeta::apply_clip_info);
  if (name.find("slate_info") != std::string_view::npos)
    return apply_section(text, name, meta, &ArriMeta::apply_slate_info);
  if (name.find("recording_medium") != std::string_view::npos)
    return apply_section(text, name, meta, &ArriMeta::apply_recording_medium);
  // The marker includes the parent folder, so a name that merely contains "color" does not match.
  if (name.find("processing/color") != std::string_view::npos)
    return apply_section(text, name, meta, &ArriMeta::apply_color);
  if (name.find("image_size") != std::string_view::npos)
    return apply_section(text, name, meta, &ArriMeta::apply_image_size);
  if (name.find("project_rate") != std::string_view::npos)
    return apply_section(text, name, meta, &ArriMeta::apply_project_rate);
  // An unknown section name is no error: nothing is logged and `meta` is unchanged.
  return false;
}

}  // namespace media_metadata::maker_formats::arri
