// The HUD's values of a clip: the first-frame probe and the frame-by-frame data.
#include "common/result.hpp"
#include "tavrin/camera_hud/build.hpp"

#include <chrono>
#include <cmath>
#include <cstdio>

#include <common/log.hpp>
#include <fmt/format.h>

#include "common/civil_date.hpp"
#include "media_metadata/metadata.hpp"
#include "media_metadata/present/present.hpp"
#include "media_metadata/session.hpp"
#include "media_metadata/util.hpp"
#include "tavrin/media.hpp"

namespace tavrin_app_lib::resolve::camera_hud::data {

namespace mm = media_metadata::metadata;
namespace model = media_metadata::present::model;
using media_metadata::present::format::format_value_en;

namespace {

constexpr const char* kBuildTarget = "tavrin_app_lib::resolve::camera_hud";

std::string trim(std::string_view s) {
  // The range from '\t' to '\r' takes in tab, line feed, vertical tab, form feed and carriage
  // return. Bytes of multi-byte UTF-8 characters never match, so a non-ASCII name is not cut in
  // the middle of a character.
  auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// The search resumes after the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: it would match at each position and the loop would not
// end.
void replace_all(std::string& s, std::string_view from, std::string_view to) {
  for (std::size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
}

// The date and time as Unix seconds; a time with an offset is taken back to UTC, one without as UTC.
std::int64_t unix_seconds(const mm::Datetime& d) {
  std::int64_t s = common::days_from_civil(d.year, d.month, d.day) * 86400 + d.hour * 3600 + d.minute * 60 + d.second;
  // Local time is UTC plus the offset, so the offset is subtracted. 1970-01-02 01:00:00 is 90000
  // as it stands, and 86400 when it carries an offset of 3600 seconds.
  if (d.kind == mm::Datetime::Kind::WithOffset) s -= d.offset_seconds;
  return s;
}

// "%Y-%m-%d %H:%M:%S" in UTC, for years 0 to 9999.
std::optional<std::string> utc_text(std::int64_t secs) {
  // Division rounds toward negative infinity, so `rem` stays within 0 to 86399 for times before
  // 1970 too. For secs = -1, days is -(86400 / 86400) = -1 and rem is 86399, which is 23:59:59 on
  // 1969-12-31.
  std::int64_t days = secs >= 0 ? secs / 86400 : -((-secs + 86399) / 86400);
  std::int64_t rem = secs - days * 86400;
  const auto date = common::civil_from_days(days);
  if (date.year < 0 || date.year > 9999) return std::nullopt;
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", date.year, date.month, date.day, rem / 3600, rem / 60 % 60,
                     rem % 60);
}

// "%Y-%m-%d %H:%M:%S" read as UTC.
std::optional<std::int64_t> parse_utc(std::string_view t) {
  int y = 0;
  unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0;
  char tail = 0;
  std::string text(t);
  // The last %c matches only when something follows the seconds. The count is then 7 and the text
  // is refused, so "2024-01-02 03:04:05Z" gives none, and so does a trailing space.
  if (std::sscanf(text.c_str(), "%4d-%2u-%2u %2u:%2u:%2u%c", &y, &mo, &d, &h, &mi, &s, &tail) != 6) return std::nullopt;
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  return common::days_from_civil(y, mo, d) * 86400 + h * 3600 + mi * 60 + s;
}

// What clip_info takes from the file-level metadata, once per clip. Both the probe and the full
// build start from it, and header_texts reads it again for the header lines.
struct ClipInfo {
  std::optional<double> recording_start;
  std::optional<std::string> start_timecode;
  // The rate that the frame digits of `start_timecode` count in, which may differ from `fps`.
  // timecode_start_frame converts between the two.
  std::uint32_t timecode_rate = 0;
  // Stays 25 when the file gives no frame rate, or one that is not positive and finite.
  std::uint32_t fps = 25;
  std::optional<std::string> codec;
  std::optional<std::string> resolution;
  std::optional<std::string> bitrate;
  std::optional<std::string> record_mode, capture_fps;
  bool proxy_on = false;
  bool sony = false;
};

// Halves round away from zero: 23.976 gives 24, 29.97 gives 30 and 0.4 gives 0. Callers first
// refuse negative and non-finite rates, because converting those to an unsigned integer is
// undefined.
std::uint32_t round_rate(double r) { return static_cast<std::uint32_t>(std::round(r)); }

ClipInfo clip_info(const mm::Metadata& m) {
  ClipInfo c;
  if (m.general.create_time) c.recording_start = static_cast<double>(unix_seconds(*m.general.create_time));
  if (m.video.frame_rate && *m.video.frame_rate > 0 && std::isfinite(*m.video.frame_rate))
    c.fps = round_rate(*m.video.frame_rate);
  // The clip's own rate serves as the timecode rate unless the timecode record below brings a
  // usable one.
  c.timecode_rate = c.fps;
  if (m.timecode) {
    if (m.timecode->timecode) c.start_timecode = m.timecode->timecode->time_address;
    if (m.timecode->frame_rate && std::isfinite(*m.timecode->frame_rate) && *m.timecode->frame_rate >= 0) {
      std::uint32_t r = round_rate(*m.timecode->frame_rate);
      // A timecode rate that rounds to 0 is ignored, which keeps the clip's rate as the divisor.
      if (r != 0) c.timecode_rate = r;
    }
  }
  c.codec = m.video.codec;
  if (m.video.width && m.video.height) c.resolution = std::to_string(*m.video.width) + "x" + std::to_string(*m.video.height);
  if (m.video.bit_rate) c.bitrate = media_metadata::util::convert_bitrate_bps(*m.video.bit_rate);
  if (m.maker) {
    // Only a Sony record fills these fields. For other makers the optional ones stay empty and the
    // flags stay false.
    if (const auto* s = std::get_if<mm::SonyMeta>(&*m.maker)) {
      c.sony = true;
      c.record_mode = s->recording_mode;
      c.capture_fps = s->capture_fps;
      c.proxy_on = s->is_proxy.value_or(false);
    }
  }
  return c;
}

// The clip's fixed exposure values kept in its maker record (none of the records carries them yet).
FixedExposure fixed_exposure(const mm::Metadata&) { return {}; }

// Gives "gamma/gamut" when both are recorded and the single one when only one is. The text is for
// display; the matching in color_space.cpp does its own reading of the file.
std::optional<std::string> color_space_text(const mm::Metadata& m) {
  if (!m.maker) return std::nullopt;
  auto pair = [](const std::optional<std::string>& gamma, const std::optional<std::string>& gamut) -> std::optional<std::string> {
    if (gamma && gamut) return *gamma + "/" + *gamut;
    if (gamma) return gamma;
    // Reached when gamma is missing. If gamut is missing too, this returns none.
    return gamut;
  };
  if (const auto* p = std::get_if<mm::PanasonicMeta>(&*m.maker)) return pair(p->gamma, p->gamut);
  if (const auto* s = std::get_if<mm::SonyMeta>(&*m.maker)) return pair(s->gamma, s->gamut);
  // The RED record sits behind a Heap wrapper, hence the second dereference, and already carries
  // one finished label.
  if (const auto* r = std::get_if<mm::Heap<mm::RedMeta>>(&*m.maker)) return (*r)->color_space_label;
  return std::nullopt;
}

// Builds up to three lines, each tagged with its slot: 0 for the device model, 1 for the format, 2
// for the colour space. The probe adds the slot to kFieldCount to get a HudElementKey, so the
// numbers must keep step with that enum. A line whose text is empty after trimming is left out,
// and the others keep their slots.
std::vector<HudStaticText> header_texts(const mm::Metadata& m, const ClipInfo& c) {
  std::vector<HudStaticText> out;
  if (m.device && m.device->model) {
    if (auto t = trim(*m.device->model); !t.empty()) out.push_back({t, 0});
  }
  std::vector<std::string> parts;
  if (c.resolution) {
    if (auto r = trim(resolution_label(*c.resolution)); !r.empty()) parts.push_back(r);
  }
  if (c.sony && c.capture_fps) {
    if (auto f = trim(*c.capture_fps); !f.empty()) parts.push_back(f);
  }
  if (m.video.color_sampling) {
    // "YUV 4:2:2 10 bit" loses its prefix and then the space before "bit", which leaves "4:2:2
    // 10bit".
    std::string s = trim(*m.video.color_sampling);
    while (s.starts_with("YUV ")) s.erase(0, 4);
    replace_all(s, " bit", "bit");
    s = trim(s);
    if (!s.empty()) parts.push_back(s);
  }
  std::string format;
  // A space goes in only between parts, so "4K" and "4:2:2 10bit" become "4K 4:2:2 10bit" and a
  // single part stands alone.
  for (const auto& p : parts) format += (format.empty() ? "" : " ") + p;
  if (!format.empty()) out.push_back({format, 1});
  if (auto cs = color_space_text(m)) {
    if (auto t = trim(*cs); !t.empty()) out.push_back({t, 2});
  }
  return out;
}

// Maps a metadata key to its HUD field. Two source keys can share one field, such as ShutterSpeed
// and ShutterTime; frame_fields then keeps the one that comes first in the view. Gamma and gamut
// fall to the default on purpose of the caller, which joins them itself.
std::optional<HudFieldKey> hud_key(model::FieldKey k) {
  using F = model::FieldKey;
  using H = HudFieldKey;
  switch (k) {
    case F::ShutterSpeed:
    case F::ShutterTime: return H::Shutter;
    case F::ApertureF:
    case F::ApertureT: return H::Aperture;
    case F::Iso: return H::Iso;
    case F::ExposureIndex: return H::ExposureIndex;
    case F::WhiteBalance: return H::WhiteBalance;
    case F::ExposureMode: return H::ExposureMode;
    case F::MasterGain: return H::MasterGain;
    case F::ShutterAngle: return H::ShutterAngle;
    case F::ExposureCompensation: return H::ExposureCompensation;
    case F::NdFilter: return H::NdFilter;
    case F::FocalLength: return H::FocalLength;
    case F::FocalLength35mm: return H::FocalLength35mm;
    case F::FocusDistance: return H::FocusPosition;
    case F::FocusMode: return H::FocusMode;
    case F::ZoomPosition: return H::ZoomPosition;
    case F::AutoWbMode: return H::AutoWbMode;
    case F::ImageStabilizer: return H::ImageStabilizer;
    case F::LightingPreset: return H::LightingPreset;
    case F::RecordingTime: return H::RecordingTime;
    case F::FocusArea: return H::FocusArea;
    default: return std::nullopt;
  }
}

// The id of an enumerated value, or none for other kinds of value. Comparing ids keeps the logic
// apart from the English display text.
std::optional<std::string> enum_code(const model::FieldValue& v) {
  if (const auto* e = std::get_if<model::FieldValue::kSemanticEnum>(&v)) return e->id.id;
  return std::nullopt;
}

// `map` is filled only when `valid` is true, while `timecode` can be present even when it is
// false.
struct Probed {
  bool valid = false;
  FrameMap map;
  std::optional<std::string> timecode;
};

Probed probe_frame(media_metadata::session::TimedMetaSession& s, std::uint32_t frame) {
  Probed p;
  if (auto tm = s.frame(frame)) {
    auto view = media_metadata::present::combine::present_frame(*tm);
    // A frame counts as usable only if it presents at least one section. A timecode alone is not
    // enough, and both builders stop when this is false.
    p.valid = !view.sections.empty();
    if (p.valid) p.map = frame_fields(view);
    if (tm->timecode) p.timecode = tm->timecode->time_address;
  }
  common::log::info(kBuildTarget, "[camera-hud] timed-meta probe: first_frame_valid={}", p.valid ? "true" : "false");
  return p;
}

}  // namespace

// Turns the sections of one frame into a map by HUD field, then adds two fields derived from
// others: WbPreset and Gamma. When a field occurs more than once, its first occurrence wins.
FrameMap frame_fields(const media_metadata::present::combine::FrameView& view) {
  FrameMap map;
  std::optional<std::string> gamma, gamut;
  for (const auto& section : view.sections)
    for (const auto& d : section.items) {
      if (!d.key) continue;
      // These two have no HUD field of their own, so they are set aside here and joined after the
      // loop.
      if (*d.key == model::FieldKey::ColorGamma && !gamma) gamma = format_value_en(d.value);
      if (*d.key == model::FieldKey::ColorGamut && !gamut) gamut = format_value_en(d.value);
      auto key = hud_key(*d.key);
      if (!key || map.contains(*key)) continue;
      map.emplace(*key, FrameField{format_value_en(d.value), d.value});
    }
  // Runs after the loop because the lighting preset may come later in the view than the white
  // balance mode.
  if (auto it = map.find(HudFieldKey::AutoWbMode); it != map.end()) {
    if (auto mode = enum_code(it->second.value)) {
      // Remains for a mode that is neither "auto" nor "preset", and for a preset that is absent or
      // not in the list below. Mode "preset" with code "cloudy" gives "cloudy"; with code "flash"
      // it gives "unknown".
      std::string word = "unknown";
      if (*mode == "auto") {
        word = "auto";
      } else if (*mode == "preset") {
        if (auto l = map.find(HudFieldKey::LightingPreset); l != map.end()) {
          if (auto code = enum_code(l->second.value)) {
            for (const char* known : {"other", "cloudy", "custom", "sunLight", "fluorescent", "incandescent"})
              if (*code == known) word = *code;
          }
        }
      }
      map.insert_or_assign(HudFieldKey::WbPreset, FrameField{word, model::FieldValue::semantic(word)});
    }
  }
  std::string g = gamma && gamut ? *gamma + "/" + *gamut : gamma ? *gamma : gamut ? *gamut : std::string();
  if (!g.empty()) map.insert_or_assign(HudFieldKey::Gamma, FrameField{g, model::FieldValue::text(g)});
  return map;
}

// Keeps a frame only when its text differs from the last one kept. The texts "100", "100", none,
// "100", "200" give keyframes at 0 and 4: a frame without the field neither ends the value nor
// repeats it. Positions count from the start of `frames`, not from the start of the source file.
std::vector<HudKeyframe> collect_keyframes(const std::vector<FrameMap>& frames, HudFieldKey key) {
  std::vector<HudKeyframe> out;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto it = frames[i].find(key);
    if (it == frames[i].end()) continue;
    if (!out.empty() && out.back().text == it->second.text) continue;
    out.push_back({it->second.text, it->second.value, static_cast<std::uint32_t>(i)});
  }
  return out;
}

std::string resolution_label(const std::string& resolution) {
  std::string r = resolution;
  // The multiplication sign is replaced only for the lookup. "1920×1080" gives "HD", while a size
  // not in the table comes back as it was passed in.
  replace_all(r, "×", "x");
  static const std::pair<const char*, const char*> kLabels[] = {{"1280x720", "720p"},   {"1920x1080", "HD"},
                                                               {"3840x2160", "4K"},    {"4096x2160", "4K DCI"},
                                                               {"7680x4320", "8K"},    {"8192x4320", "8K DCI"}};
  for (const auto& [res, label] : kLabels)
    if (r == res) return label;
  return resolution;
}

// Converts the start timecode to a frame number at the clip's rate and adds the clip's first
// source frame. "01:00:00:12" at fps 50 and timecode rate 25 gives 50 * 3600 + (50 * 12 + 12) / 25
// = 180024.
std::int64_t timecode_start_frame(const std::optional<std::string>& start_timecode, std::uint32_t fps,
                                  std::uint32_t timecode_rate, std::uint32_t first_frame) {
  std::int64_t start = 0;
  if (start_timecode) {
    std::vector<std::string> parts;
    std::string cur;
    for (char c : *start_timecode) {
      // A semicolon, as drop-frame timecodes are written, separates parts just as a colon does.
      if (c == ':' || c == ';') {
        parts.push_back(cur);
        cur.clear();
      } else {
        cur += c;
      }
    }
    // The last part has no separator after it, so it is added here.
    parts.push_back(cur);
    // With any other number of parts the start stays 0 and the result is `first_frame` alone.
    if (parts.size() == 4) {
      auto h = parse_int_part(parts, 0), m = parse_int_part(parts, 1), s = parse_int_part(parts, 2);
      auto f = parse_int_part(parts, 3);
      // A rate of 0 (a clip below half a frame per second) gives no start frame.
      if (h && m && s && f && timecode_rate != 0) {
        const std::int64_t r = fps, tr = timecode_rate;
        // Adding half of `tr` before dividing rounds the frame part to the nearest frame instead
        // of down.
        start = r * (*h * 3600 + *m * 60 + *s) + (r * *f + tr / 2) / tr;
      }
    }
  }
  return start + first_frame;
}

// Chooses how the recording time is driven. Times recorded per frame come first, as a steady clock
// if a line fits them and otherwise as keyframes. Without them, a clock is built from the file's
// creation time, and failing that there is no source.
std::optional<RecordingTimeSource> recording_time_source(const std::vector<FrameMap>& frames,
                                                         std::optional<double> recording_start,
                                                         std::uint32_t first_frame, std::uint32_t fps) {
  std::vector<std::pair<double, std::int64_t>> points;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    auto it = frames[i].find(HudFieldKey::RecordingTime);
    if (it == frames[i].end()) continue;
    if (auto secs = parse_utc(it->second.text)) points.emplace_back(static_cast<double>(i), *secs);
  }
  if (!points.empty()) {
    std::vector<std::pair<double, std::int64_t>> transitions;
    // The texts hold whole seconds, so only a frame where the second changes tells where in the
    // second the clock stands.
    for (std::size_t k = 1; k < points.size(); ++k)
      if (points[k].second != points[k - 1].second) transitions.push_back(points[k]);
    if (transitions.size() >= 2) {
      // Least-squares line of seconds over frame index, taken around the means. Changes at frames
      // 10, 35 and 60 to seconds 101, 102 and 103 give sxy = 50 and sxx = 1250, so the slope is
      // 0.04, the rate 25 and the base 102 - 35 * 0.04 = 100.6.
      double mi = 0, ms = 0;
      for (const auto& [i, s] : transitions) mi += i, ms += static_cast<double>(s);
      mi /= static_cast<double>(transitions.size());
      ms /= static_cast<double>(transitions.size());
      double sxy = 0, sxx = 0;
      for (const auto& [i, s] : transitions) {
        sxy += (i - mi) * (static_cast<double>(s) - ms);
        sxx += (i - mi) * (i - mi);
      }
      // The clock has to run forward. This test also keeps both divisions below away from zero.
      if (sxx != 0 && sxy > 0) {
        double slope = sxy / sxx;
        double base = ms - mi * slope;
        double rate = 1.0 / slope;
        bool fits = true;
        // Each recorded time must lie within one second of the line. A jump in the camera's clock
        // breaks this, and the keyframes are used instead.
        for (const auto& [i, s] : points)
          if (std::fabs(std::floor(base + i / rate) - static_cast<double>(s)) > 1) fits = false;
        if (fits) return RecordingTimeSource(RecordingClock{base, rate});
      }
    }
    // Also the way out for clips with fewer than two changes of second, which are too short to fit
    // a rate.
    return RecordingTimeSource(collect_keyframes(frames, HudFieldKey::RecordingTime));
  }
  // `recording_start` holds whole seconds, so this bound agrees with the strict test against
  // 946684800 in build_camera_hud_probe.
  if (recording_start && *recording_start >= 946684801) {
    // A rate of 0 or 1 is taken as 1, which avoids a division by zero.
    double f = fps < 2 ? 1.0 : static_cast<double>(fps);
    // The clock starts at the first used frame, not at the start of the file: first_frame 50 at 25
    // fps adds 2 seconds.
    return RecordingTimeSource(RecordingClock{*recording_start + first_frame / f, f});
  }
  return std::nullopt;
}

// Reads the file metadata and a single frame. When either gives nothing, the result goes back with
// only the clip name filled in, so the cause is not reported, unlike in build_camera_hud_data.
CameraHudProbe build_camera_hud_probe(const std::string& path, std::uint32_t frame, const std::string& clip_name,
                                      const media_metadata::Kits& kits) {
  CameraHudProbe out;
  out.clip_name = clip_name;
  auto m = file::parse_media_metadata(path, kits);
  if (!m) return out;
  ClipInfo c = clip_info(*m);
  auto session = media_metadata::session::open_timed_meta_session(path, kits);
  Probed p = probe_frame(*session, frame);
  if (!p.valid) return out;
  // Comes after the validity test, so fixed values cannot make a clip without frame data count as
  // usable.
  fill_fixed_exposure_values(p.map, fixed_exposure(*m));
  std::optional<std::string> rec_sample;
  if (c.recording_start && *c.recording_start > 946684800) {
    double f = c.fps < 2 ? 1.0 : static_cast<double>(c.fps);
    double t = *c.recording_start + frame / f;
    if (std::isfinite(t)) rec_sample = utc_text(static_cast<std::int64_t>(std::floor(t)));
  }
  for (const auto& h : header_texts(*m, c))
    out.elements.push_back({static_cast<HudElementKey>(kFieldCount + h.kind), h.text});
  for (const auto& [key, field] : p.map) out.elements.push_back({element_of(key), field.text});
  // A time recorded in the frame takes precedence; the one computed from the creation time only
  // fills the gap.
  if (!p.map.contains(HudFieldKey::RecordingTime) && rec_sample)
    out.elements.push_back({HudElementKey::RecordingTime, rec_sample});
  // Added even when the frame has no timecode; the element then has no preview value.
  out.elements.push_back({HudElementKey::Timecode, p.timecode});
  if (m->device && m->device->manufacturer) {
    std::string maker = *m->device->manufacturer;
    for (auto& ch : maker)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (maker.find("sony") != std::string::npos) out.presets.push_back(HudPreset::IconOsd);
  }
  out.supported = true;
  return out;
}

// Probes the first frame before walking the range, so an unusable clip costs one frame read. The
// result then carries only the rate and the timecode start.
CameraHudData build_from(const mm::Metadata& m, media_metadata::session::TimedMetaSession& session,
                         std::uint32_t first_frame, std::uint32_t last_frame) {
  CameraHudData data;
  ClipInfo c = clip_info(m);
  data.fps = c.fps;
  data.timecode_start_frame = timecode_start_frame(c.start_timecode, c.fps, c.timecode_rate, first_frame);
  Probed first = probe_frame(session, first_frame);
  if (!first.valid) return data;

  const FixedExposure fixed = fixed_exposure(m);
  std::vector<FrameMap> frames;
  auto started = std::chrono::steady_clock::now();
  // The range includes `last_frame`. The 64-bit counter lets the loop end even when that is the
  // largest 32-bit value.
  for (std::uint64_t f = first_frame; f <= last_frame; ++f) {
    FrameMap map;
    if (auto tm = session.frame(static_cast<std::uint32_t>(f)))
      map = frame_fields(media_metadata::present::combine::present_frame(*tm));
    fill_fixed_exposure_values(map, fixed);
    // A frame that could not be read still gets an entry, so index i stays equal to frame
    // first_frame + i.
    frames.push_back(std::move(map));
  }
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  common::log::info(kBuildTarget, "[camera-hud] 逐帧解析 {} 帧耗时 {}ms", frames.size(), ms);

  for (std::size_t k = 0; k < kFieldCount; ++k) {
    // Relies on the HudFieldKey values running from 0 to kFieldCount - 1 without gaps.
    auto key = static_cast<HudFieldKey>(k);
    auto kf = collect_keyframes(frames, key);
    if (kf.empty()) continue;
    // The copy has to be made before the next line moves the keyframes away.
    if (key == HudFieldKey::Gamma) data.gamma_keyframes = kf;
    data.fields.push_back({std::move(kf), key});
  }
  data.recording_time = recording_time_source(frames, c.recording_start, first_frame, c.fps);

  auto sony = sony_codec_label(c.codec);
  std::vector<std::string> parts;
  if (sony) parts.push_back(sony->family);
  if (c.resolution) {
    if (auto r = trim(resolution_label(*c.resolution)); !r.empty()) parts.push_back(r);
  }
  if (m.video.frame_rate) {
    if (auto f = media_metadata::util::format_fps(*m.video.frame_rate)) {
      std::string rate = *f;
      // A text such as "25 fps" becomes "25p".
      if (rate.ends_with(" fps")) rate.resize(rate.size() - 4);
      parts.push_back(rate + "p");
    }
  }
  if (!parts.empty()) {
    std::string joined;
    for (const auto& p : parts) joined += (joined.empty() ? "" : " ") + p;
    data.format_and_frame_rate = joined;
  }
  if (sony) data.profile = sony->sampling;
  if (!frames.empty()) {
    // Taken from the first frame of the range only; later changes show up just in the field's
    // keyframes.
    if (auto it = frames[0].find(HudFieldKey::FocusArea); it != frames[0].end()) data.focus_area = enum_code(it->second.value);
  }
  data.record_mode = c.record_mode;
  data.capture_fps = c.capture_fps;
  data.bitrate = c.bitrate;
  data.proxy_on = c.proxy_on;
  data.static_texts = header_texts(m, c);
  data.supported = true;
  data.show_timecode = true;
  return data;
}

// Unreadable metadata is returned as an error, while a clip without usable frame data comes back
// as a value whose `supported` was not set.
error::Result<CameraHudData> build_camera_hud_data(const std::string& path, std::uint32_t first_frame,
                                                                 std::uint32_t last_frame,
                                                                 const media_metadata::Kits& kits) {
  auto m = TAVRIN_TRY(file::parse_media_metadata(path, kits));
  auto session = media_metadata::session::open_timed_meta_session(path, kits);
  return build_from(m, *session, first_frame, last_frame);
}

}  // namespace tavrin_app_lib::resolve::camera_hud::data
