#include "media_metadata/metadata.hpp"

#include <fmt/format.h>

#include <charconv>

#include "json_writer.hpp"

namespace media_metadata::metadata {

using detail::JsonWriter;

std::string Datetime::to_string() const {
  std::string s = fmt::format("{:04}-{:02}-{:02}", year, month, day);
  if (kind == Kind::DateOnly) return s;
  s += fmt::format("T{:02}:{:02}:{:02}", hour, minute, second);
  if (nanosecond != 0) {
    if (nanosecond % 1000000 == 0) s += fmt::format(".{:03}", nanosecond / 1000000);
    else if (nanosecond % 1000 == 0) s += fmt::format(".{:06}", nanosecond / 1000);
    else s += fmt::format(".{:09}", nanosecond);
  }
  if (kind == Kind::WithOffset) {
    int off = offset_seconds;
    char sign = off < 0 ? '-' : '+';
    unsigned a = static_cast<unsigned>(off < 0 ? -off : off);
    s += fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
    if (a % 60) s += fmt::format(":{:02}", a % 60);
  }
  return s;
}

namespace {
std::string format_address(unsigned h, unsigned m, unsigned s, unsigned f, bool drop, bool three_digits) {
  return fmt::format("{:02}:{:02}:{:02}{}{:0{}}", h, m, s, drop ? ';' : ':', f, three_digits ? 3 : 2);
}
}  // namespace

std::optional<Timecode> Timecode::make(std::uint32_t n, std::uint32_t flags, std::uint32_t r) {
  if (r == 0) return std::nullopt;
  bool drop = flags & 1u;
  if (drop && r % 30 == 0) {
    std::uint32_t c = r / 30;
    std::uint32_t d = 17982u * c;
    std::uint32_t q = n / d;
    std::uint32_t m = n % d;
    n = n + 18u * c * q + (m < 2 * c ? 0u : (m - 2 * c) / (d / 10)) * 2 * c;
  }
  std::uint64_t rate = r;
  std::uint64_t hours = n / (3600 * rate);
  if (flags & 2u) hours %= 24;
  std::uint64_t minutes = (n / (60 * rate)) % 60;
  std::uint64_t seconds = (n / rate) % 60;
  std::uint64_t frames = n % rate;
  Timecode tc;
  tc.time_address = format_address(static_cast<unsigned>(hours), static_cast<unsigned>(minutes),
                                 static_cast<unsigned>(seconds), static_cast<unsigned>(frames), drop, r > 100);
  tc.hour = static_cast<std::uint8_t>(hours);
  tc.min = static_cast<std::uint8_t>(minutes);
  tc.sec = static_cast<std::uint8_t>(seconds);
  tc.frame = static_cast<std::uint16_t>(frames);
  return tc;
}

std::optional<Timecode> Timecode::from_string(std::string_view text) {
  bool drop = text.find(';') != std::string_view::npos;
  unsigned parts[4];
  std::size_t count = 0;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == ':' || text[i] == ';') {
      if (count == 4) return std::nullopt;
      std::string_view p = text.substr(start, i - start);
      if (!p.empty() && p[0] == '+') p.remove_prefix(1);
      if (p.empty()) return std::nullopt;
      unsigned v = 0;
      auto res = std::from_chars(p.data(), p.data() + p.size(), v);
      if (res.ec != std::errc() || res.ptr != p.data() + p.size()) return std::nullopt;
      parts[count++] = v;
      start = i + 1;
    }
  }
  if (count != 4 || parts[0] > 255 || parts[1] > 255 || parts[2] > 255 || parts[3] > 65535) return std::nullopt;
  Timecode tc;
  tc.hour = static_cast<std::uint8_t>(parts[0]);
  tc.min = static_cast<std::uint8_t>(parts[1]);
  tc.sec = static_cast<std::uint8_t>(parts[2]);
  tc.frame = static_cast<std::uint16_t>(parts[3]);
  tc.time_address = format_address(tc.hour, tc.min, tc.sec, tc.frame, drop, false);
  return tc;
}

Timecode Timecode::from_sony_timed_meta(std::uint8_t hour, std::uint8_t min, std::uint8_t sec, std::uint16_t frame,
                                        std::uint16_t base) {
  Timecode tc;
  tc.hour = hour;
  tc.min = min;
  tc.sec = sec;
  tc.frame = frame;
  tc.time_address = format_address(hour, min, sec, frame, base != 0 && base % 30 == 0, base > 100);
  return tc;
}

const char* manufacturer_display_name(Manufacturers m) {
  switch (m) {
    case Manufacturers::ARRI: return "ARRI";
    case Manufacturers::Atomos: return "Atomos";
    case Manufacturers::Canon: return "Canon";
    case Manufacturers::DJI: return "DJI";
    case Manufacturers::Fujifilm: return "FUJIFILM";
    case Manufacturers::GoPro: return "GoPro";
    case Manufacturers::Insta360: return "Insta360";
    case Manufacturers::Nikon: return "Nikon";
    case Manufacturers::Panasonic: return "Panasonic";
    case Manufacturers::Sony: return "Sony";
    case Manufacturers::Unidentified: return "";
  }
  return "";
}

namespace {

void write_timecode(JsonWriter& w, const std::optional<Timecode>& tc) {
  if (!tc) return w.null();
  w.begin_object();
  w.key("timeAddress");
  w.string(tc->time_address);
  w.end_object();
}

void write_datetime(JsonWriter& w, const std::optional<Datetime>& d) {
  if (!d) return w.null();
  w.string(d->to_string());
}

void write_items(JsonWriter& w, const std::vector<MetadataItem>& items) {
  w.begin_array();
  for (const auto& it : items) {
    w.begin_object();
    w.key("tag");
    w.string(it.tag);
    w.key("valueDisplay");
    w.value(it.value_display);
    w.end_object();
  }
  w.end_array();
}

void write_acquisition(JsonWriter& w, const AcquisitionMetadata& a) {
  w.begin_object();
  w.key("lens");
  write_items(w, a.lens);
  w.key("camera");
  write_items(w, a.camera);
  w.key("userDefinedList");
  write_items(w, a.user_defined_list);
  w.key("udamSections");
  w.begin_array();
  for (const auto& s : a.udam_sections) {
    w.begin_object();
    w.key("name");
    w.opt(s.name);
    w.key("sensorIndex");
    w.opt(s.sensor_index);
    w.key("items");
    write_items(w, s.items);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

void write_canon(JsonWriter& w, const CanonTimedMeta& c) {
  w.begin_object();
  w.key("datetime");
  write_datetime(w, c.datetime);
  w.key("focalLength");
  w.opt(c.focal_length);
  w.key("fNumber");
  w.opt(c.f_number);
  w.key("shutterAngle");
  w.opt(c.shutter_angle);
  w.key("shutterSpeed");
  if (c.shutter_speed) {
    w.begin_array();
    w.uint(c.shutter_speed->first);
    w.uint(c.shutter_speed->second);
    w.end_array();
  } else {
    w.null();
  }
  w.key("iso");
  w.opt(c.iso);
  w.key("colorTemperature");
  w.opt(c.color_temperature);
  w.key("whiteBalance");
  w.opt(c.white_balance);
  w.key("userBit");
  w.opt(c.user_bit);
  w.key("exif");
  w.null();
  w.key("gamut");
  w.opt(c.gamut);
  w.key("gamma");
  w.opt(c.gamma);
  w.key("tilt");
  w.opt(c.tilt);
  w.key("roll");
  w.opt(c.roll);
  w.key("ndFilter");
  w.opt(c.nd_filter);
  w.key("focusDistance");
  w.opt(c.focus_distance);
  w.key("focalLength35mm");
  w.opt(c.focal_length_35mm);
  w.key("baseIso");
  w.opt(c.base_iso);
  w.key("acquisition");
  if (c.acquisition) write_acquisition(w, *c.acquisition);
  else w.null();
  w.end_object();
}

void write_timed_meta(JsonWriter& w, const TimedMeta& t) {
  w.begin_object();
  w.key("timecode");
  write_timecode(w, t.timecode);
  w.key("data");
  if (!t.data) {
    w.null();
  } else {
    w.begin_object();
    if (auto* a = std::get_if<AcquisitionMetadata>(&*t.data)) {
      w.key("acquisition");
      write_acquisition(w, *a);
    } else {
      w.key("canon");
      write_canon(w, std::get<CanonTimedMeta>(*t.data));
    }
    w.end_object();
  }
  w.end_object();
}

void write_metadata(JsonWriter& w, const Metadata& m) {
  w.begin_object();
  w.key("general");
  w.begin_object();
  w.key("file");
  if (m.general.file) w.string(m.general.file->string());
  else w.null();
  w.key("format");
  w.opt(m.general.format);
  w.key("umid");
  w.opt(m.general.umid);
  w.key("duration");
  w.opt(m.general.duration);
  w.key("createTime");
  write_datetime(w, m.general.create_time);
  w.end_object();

  w.key("production");
  if (m.production) {
    const auto& p = *m.production;
    w.begin_object();
    w.key("cameraIndex");
    w.opt(p.camera_index);
    w.key("reel");
    w.opt(p.reel);
    w.key("clipNumber");
    w.opt(p.clip_number);
    w.key("scene");
    w.opt(p.scene);
    w.key("take");
    w.opt(p.take);
    w.end_object();
  } else {
    w.null();
  }

  w.key("audio");
  if (m.audio) {
    w.begin_object();
    w.key("channels");
    w.opt(m.audio->channels);
    w.key("sampleRate");
    w.opt(m.audio->sample_rate);
    w.key("tracks");
    w.begin_array();
    for (const auto& t : m.audio->tracks) {
      w.begin_object();
      w.key("id");
      w.uint(t.id);
      w.key("format");
      w.opt(t.format);
      w.key("channelCount");
      w.uint(t.channel_count);
      w.key("sampleRate");
      w.opt(t.sample_rate);
      w.key("bitDepth");
      w.opt(t.bit_depth);
      w.key("bitRate");
      w.opt(t.bit_rate);
      w.end_object();
    }
    w.end_array();
    w.end_object();
  } else {
    w.null();
  }

  const Video& v = m.video;
  w.key("video");
  w.begin_object();
  w.key("codec");
  w.opt(v.codec);
  w.key("codecProfile");
  w.opt(v.codec_profile);
  w.key("codecLevel");
  w.opt(v.codec_level);
  w.key("chromaSubsampling");
  w.opt(v.chroma_subsampling);
  w.key("bitRate");
  w.opt(v.bit_rate);
  w.key("width");
  w.opt(v.width);
  w.key("height");
  w.opt(v.height);
  w.key("aspectRatio");
  w.opt(v.aspect_ratio);
  w.key("bitDepth");
  w.opt(v.bit_depth);
  w.key("frameCount");
  w.opt(v.frame_count);
  w.key("frameRate");
  w.opt(v.frame_rate);
  w.key("colorGamut");
  w.opt(v.color_gamut);
  w.key("gamma");
  w.opt(v.gamma);
  w.key("colorSampling");
  w.opt(v.color_sampling);
  w.key("rotation");
  w.opt(v.rotation);
  w.key("tracks");
  w.begin_array();
  for (const auto& t : v.tracks) {
    w.begin_object();
    w.key("id");
    w.uint(t.id);
    w.key("codec");
    w.opt(t.codec);
    w.key("width");
    w.opt(t.width);
    w.key("height");
    w.opt(t.height);
    w.key("codecProfile");
    w.opt(t.codec_profile);
    w.key("codecLevel");
    w.opt(t.codec_level);
    w.key("chromaSubsampling");
    w.opt(t.chroma_subsampling);
    w.key("bitDepth");
    w.opt(t.bit_depth);
    w.key("bitRate");
    w.opt(t.bit_rate);
    w.key("frameCount");
    w.opt(t.frame_count);
    w.key("frameRate");
    w.opt(t.frame_rate);
    w.key("rotation");
    w.opt(t.rotation);
    w.end_object();
  }
  w.end_array();
  w.end_object();

  w.key("image");
  w.begin_array();
  for (const auto& [k, val] : m.image) {
    w.begin_array();
    w.string(k);
    w.string(val);
    w.end_array();
  }
  w.end_array();

  w.key("timecode");
  if (m.timecode) {
    w.begin_object();
    w.key("frame_rate");
    w.opt(m.timecode->frame_rate);
    w.key("timecode");
    write_timecode(w, m.timecode->timecode);
    w.end_object();
  } else {
    w.null();
  }

  w.key("device");
  if (m.device) {
    const auto& d = *m.device;
    w.begin_object();
    w.key("manufacturer");
    w.opt(d.manufacturer);
    w.key("model");
    w.opt(d.model);
    w.key("firmware");
    w.opt(d.firmware);
    w.key("serialNo");
    w.opt(d.serial_no);
    w.key("lensModel");
    w.opt(d.lens_model);
    w.key("lensSerialNo");
    w.opt(d.lens_serial_no);
    w.end_object();
  } else {
    w.null();
  }

  w.key("exif");
  w.null();
  w.key("timedMeta");
  if (m.timed_meta) write_timed_meta(w, *m.timed_meta);
  else w.null();
  w.key("maker");
  if (m.maker) {
    const auto& a = std::get<ArriMeta>(*m.maker);
    w.begin_object();
    w.key("arri");
    w.begin_object();
    w.key("cameraModel"); w.opt(a.camera_model);
    w.key("cameraSerialNumber"); w.opt(a.camera_serial_number);
    w.key("cameraSoftwareVersion"); w.opt(a.camera_software_version);
    w.key("lensModel"); w.opt(a.lens_model);
    w.key("lensSerialNumber"); w.opt(a.lens_serial_number);
    w.key("sensorName"); w.opt(a.sensor_name);
    w.key("sensorPixelPitch"); w.opt(a.sensor_pixel_pitch);
    w.key("sensorWidthMm"); w.opt(a.sensor_width_mm);
    w.key("sensorHeightMm"); w.opt(a.sensor_height_mm);
    w.key("storedWidth"); w.opt(a.stored_width);
    w.key("storedHeight"); w.opt(a.stored_height);
    w.key("videoCodec"); w.opt(a.video_codec);
    w.key("clipCreationTime"); w.opt(a.clip_creation_time);
    w.key("scene"); w.opt(a.scene);
    w.key("gamma"); w.opt(a.gamma);
    w.key("gamut"); w.opt(a.gamut);
    w.key("whitePoint"); w.opt(a.white_point);
    w.key("lookFilename"); w.opt(a.look_filename);
    w.key("lookNote"); w.opt(a.look_note);
    w.key("lookIntensity"); w.opt(a.look_intensity);
    w.key("lookModified"); w.opt(a.look_modified);
    w.key("timebase"); w.opt(a.timebase);
    w.key("dropframe"); w.opt(a.dropframe);
    w.key("frameLayout"); w.opt(a.frame_layout);
    w.end_object();
    w.end_object();
  } else {
    w.null();
  }
  w.end_object();
}

}  // namespace

std::string to_json(const Metadata& m) {
  JsonWriter w;
  w.out().reserve(128);
  write_metadata(w, m);
  return w.take();
}

std::string to_json(const TimedMeta& t) {
  JsonWriter w;
  write_timed_meta(w, t);
  return w.take();
}

std::string to_json(const AcquisitionMetadata& a) {
  JsonWriter w;
  write_acquisition(w, a);
  return w.take();
}

std::string to_json(const MetadataItem& item) {
  JsonWriter w;
  w.begin_object();
  w.key("tag");
  w.string(item.tag);
  w.key("valueDisplay");
  w.value(item.value_display);
  w.end_object();
  return w.take();
}

std::string to_json(const Datetime& d) {
  JsonWriter w;
  w.string(d.to_string());
  return w.take();
}

}  // namespace media_metadata::metadata
