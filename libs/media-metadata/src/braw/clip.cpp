/*
 * Opens .braw clips through the Blackmagic RAW shim and turns what it reports into Metadata and
 * TimedMeta. BrawClip::open first has BrawSdk::ensure_initialized load the SDK into the shared
 * KitsState, then keeps the clip handle in a ShimClip owned by the BrawClip. The optional
 * accessors map empty strings and buffers to nullopt, which lets braw_read_metadata_impl leave a
 * field unset when the clip has no value for it. The per-frame functions read the timecode and the
 * key/value entries of one frame.
 */
#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "../kits_state.hpp"
#include "../log.hpp"
#include "../shims/braw.hpp"
#include "../text.hpp"
#include "common/result.hpp"
#include "media_metadata/checked.hpp"
#include "media_metadata/braw/braw.hpp"
#include "media_metadata/r3d/r3d.hpp"

namespace media_metadata::braw::clip {

namespace {
constexpr const char* kClipTarget = "media_metadata::braw::clip";
constexpr const char* kLibraryName = "libBlackmagicRawAPI.so";

// A path as the log and the messages show it; the kit is given the path's own bytes.
using common::display_text;
// Lets callers test for presence alone, as an empty string from the shim becomes nullopt.
std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}
}  // namespace

// Member order matters: h is declared last and so destroyed first, which releases the clip handle
// while kits still holds the loaded SDK.
struct ShimClip {
  Kits kits;  // the clip's kit lives as long as the clip
  ::braw::BrawClipHandle h;
};

// Checks for a loaded SDK first, then looks for the library on disk, then loads it under the lock.
// An SDK that is already loaded therefore needs no file check.
Result<void> BrawSdk::ensure_initialized(const Kits& kits) {
  if (detail::KitsState* k = kits.state()) {
    // The lock ends with this block, so it is not held during the disk access below.
    std::lock_guard lock(k->braw_m);
    if (k->braw) return {};
  }
  const auto& dir = kits.paths().braw_sdk_dir;
  std::error_code ec;
  bool present = false;
  if (dir) {
    auto st = std::filesystem::status(*dir / kLibraryName, ec);
    // A status error counts as absent and leads to the same not_found result as a missing
    // directory setting.
    present = !ec && std::filesystem::exists(st);
  }
  if (!present)
    return fail(error::Error::not_found(
        "BRAW SDK 不可用，无法解析 .braw（该格式没有自研兜底）。请确认已安装 DaVinci Resolve；                 "
        "调用方未注入 SDK 路径时同样落到这里"));
  detail::KitsState& k = *kits.state();
  std::lock_guard lock(k.braw_m);
  // Another thread may have finished the load between the two locks.
  if (k.braw) return {};
  const std::string folder = display_text(*dir);
  common::log::info(kClipTarget, "Initializing BRAW SDK from: {}", folder);
  // The load is tried once per state. After a failure k.braw stays empty, and later calls go
  // straight to the error below.
  if (!k.braw_attempted) {
    k.braw_attempted = true;
    k.braw = ::braw::sdk_initialize(dir->native());
  }
  if (!k.braw) return fail(error::Error::invalid_data("Failed to initialize BRAW SDK from: " + folder));
  common::log::info(kClipTarget, "BRAW SDK initialized successfully");
  return {};
}

Result<BrawClip> BrawClip::open(const std::filesystem::path& path, const Kits& kits) {
  TAVRIN_TRY_VOID(BrawSdk::ensure_initialized(kits));
  // Loaded by the check above, and never unloaded while the kits live.
  ::braw::BrawClipHandle h = ::braw::clip_open(*kits.state()->braw, path.native());
  if (!h) return fail(error::Error::invalid_data("Failed to open BRAW clip: " + display_text(path)));
  // The BrawClip takes ownership of the ShimClip and deletes it in its destructor.
  return BrawClip(new ShimClip{kits, std::move(h)});
}

// The source is left null so that its destructor deletes nothing. The accessors dereference c_
// unchecked, so a moved-from clip may only be destroyed or assigned to.
BrawClip::BrawClip(BrawClip&& o) noexcept : c_(o.c_) { o.c_ = nullptr; }
BrawClip& BrawClip::operator=(BrawClip&& o) noexcept {
  // Without this test a self-move would delete the clip it is meant to keep.
  if (this != &o) {
    delete c_;
    c_ = o.c_;
    o.c_ = nullptr;
  }
  return *this;
}
BrawClip::~BrawClip() { delete c_; }

std::optional<std::string> BrawClip::camera_type() const { return non_empty(::braw::clip_camera_type(*c_->h)); }
std::optional<std::string> BrawClip::metadata_string(std::string_view key) const {
  return non_empty(::braw::clip_metadata_string(*c_->h, key));
}
std::optional<std::string> BrawClip::processing_attribute(std::string_view name) const {
  return non_empty(::braw::clip_processing_attribute_string(*c_->h, name));
}
std::optional<std::string> BrawClip::frame_timecode(std::uint64_t frame) const {
  return non_empty(::braw::clip_frame_timecode(*c_->h, frame));
}
std::optional<std::vector<std::uint8_t>> BrawClip::extract_thumbnail() const {
  auto jpeg = ::braw::clip_extract_thumbnail(*c_->h);
  if (jpeg.empty()) return std::nullopt;
  return jpeg;
}

// Keys and values are fetched by the same index. A pair with an empty key or an empty value is
// dropped, so the list can be shorter than the shim's count.
std::vector<std::tuple<std::string, std::string>> BrawClip::all_metadata() const {
  std::vector<std::tuple<std::string, std::string>> out;
  std::size_t n = ::braw::clip_metadata_count(*c_->h);
  for (std::size_t i = 0; i < n; ++i) {
    auto k = ::braw::clip_metadata_key(*c_->h, i);
    auto v = ::braw::clip_metadata_value_string(*c_->h, i);
    if (!k.empty() && !v.empty()) out.emplace_back(std::move(k), std::move(v));
  }
  return out;
}

std::vector<std::tuple<std::string, std::string>> BrawClip::all_frame_metadata(std::uint64_t frame) const {
  auto flat = ::braw::clip_frame_all_metadata(*c_->h, frame);
  std::vector<std::tuple<std::string, std::string>> out;
  // The shim returns key, value, key, value in one flat list. The i + 1 bound drops a key left
  // without a value: five entries give the pairs (0, 1) and (2, 3). Unlike all_metadata, an empty
  // value is kept.
  for (std::size_t i = 0; i + 1 < flat.size(); i += 2)
    if (!flat[i].empty()) out.emplace_back(std::move(flat[i]), std::move(flat[i + 1]));
  return out;
}

// The numeric accessors pass the shim's values through unchanged; treating zero as unknown is left
// to braw_read_metadata_impl.
std::uint32_t BrawClip::width() const { return ::braw::clip_width(*c_->h); }
std::uint32_t BrawClip::height() const { return ::braw::clip_height(*c_->h); }
float BrawClip::frame_rate() const { return ::braw::clip_frame_rate(*c_->h); }
std::uint64_t BrawClip::frame_count() const { return ::braw::clip_frame_count(*c_->h); }
bool BrawClip::has_audio() const { return ::braw::clip_has_audio(*c_->h); }
std::uint32_t BrawClip::audio_channel_count() const { return ::braw::clip_audio_channel_count(*c_->h); }
std::uint32_t BrawClip::audio_sample_rate() const { return ::braw::clip_audio_sample_rate(*c_->h); }
std::uint32_t BrawClip::audio_bit_depth() const { return ::braw::clip_audio_bit_depth(*c_->h); }

}  // namespace media_metadata::braw::clip

namespace media_metadata::braw {

namespace {

// Digits with one optional leading "+", white space trimmed; none for anything else or an overflow.
std::optional<std::uint64_t> parse_bitrate(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  // from_chars accepts no plus sign, so one is removed here: " +120 " becomes 120, while "+" alone
  // is left empty and "++5" fails.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Stopping before the end means trailing text, so "120 Mb" is refused rather than read as 120.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Tries the forms in order, each with a time before those with a date alone, and takes the first
// that parses.
std::optional<metadata::Datetime> parse_creation(std::string_view text) {
  for (const char* form : {"%Y:%m:%d %H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y/%m/%d %H:%M:%S", "%Y:%m:%d", "%Y-%m-%d",
                           "%Y/%m/%d"}) {
    auto f = r3d::layout::parse_layout(text, form);
    if (!f) continue;
    metadata::Datetime d;
    // None of the forms has a zone, so the time is recorded with an offset of zero.
    d.kind = metadata::Datetime::Kind::WithOffset;
    d.offset_seconds = 0;
    d.year = f->year;
    d.month = f->month;
    d.day = f->day;
    if (f->has_time) {
      d.hour = f->hour;
      d.minute = f->minute;
      d.second = f->second;
    }
    return d;
  }
  return std::nullopt;
}

}  // namespace

// Timecode and entries are set independently; a frame with neither gives an empty TimedMeta, not
// an error.
metadata::TimedMeta clip_frame_timed_meta(const clip::BrawClip& clip, std::uint64_t frame) {
  metadata::TimedMeta t;
  if (auto text = clip.frame_timecode(frame)) t.timecode = metadata::Timecode::from_string(*text);
  auto entries = clip.all_frame_metadata(frame);
  if (!entries.empty()) t.data = metadata::TimedMetaData(metadata::BrawFrameMetadata{std::move(entries)});
  return t;
}

// Opens the clip anew on each call, so for many frames of one clip it is cheaper to keep a
// BrawClip open and call clip_frame_timed_meta.
Result<metadata::TimedMeta> frame_timed_meta_at(const std::filesystem::path& path, std::uint64_t frame,
                                                const Kits& kits) {
  clip::BrawClip c = TAVRIN_TRY(clip::BrawClip::open(path, kits));
  return clip_frame_timed_meta(c, frame);
}

// Only opening the clip can make this fail; values missing after that just leave their fields
// unset.
Result<metadata::Metadata> braw_read_metadata_impl(const std::filesystem::path& path, bool thumbnail,
                                                  const Kits& kits) {
  clip::BrawClip c = TAVRIN_TRY(clip::BrawClip::open(path, kits));
  metadata::Metadata m;
  m.general.format = "BRAW";
  m.video.codec = "BRAW";
  m.video.bit_depth = 16;
  m.video.tracks.clear();
  {
    const std::string name = path.filename().native();
    std::span<const std::uint8_t> b(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
    // A name that is not valid UTF-8 leaves the field unset instead of being stored altered.
    if (!name.empty() && !detail::utf8_error_at(b)) m.general.file = name;
  }
  std::uint64_t n = c.frame_count();
  double r = c.frame_rate();
  // Needs both a count and a rate: 240 frames at 24 fps give 10000 ms.
  if (n > 0 && r > 0) m.general.duration = checked::millis_of_frames(static_cast<double>(n), r);
  if (n != 0) m.video.frame_count = checked::count32(n);
  if (auto w = c.width()) m.video.width = static_cast<std::uint16_t>(w);
  if (auto h = c.height()) m.video.height = static_cast<std::uint16_t>(h);
  // The shim's rate is a float, and 23.976 widens to about 23.9759998; the rounding to three
  // decimals brings back 23.976.
  m.video.frame_rate = checked::frame_rate(r);
  m.video.gamma = c.processing_attribute("gamma");
  m.video.color_gamut = c.processing_attribute("gamut");

  if (c.has_audio()) {
    // A clip that reports audio but no channels gets no audio section.
    if (std::uint32_t ch = c.audio_channel_count(); ch != 0) {
      metadata::SoundTrack t;
      t.id = 1;
      t.format = "PCM";
      t.channel_count = ch;
      if (auto s = c.audio_sample_rate()) t.sample_rate = s;
      if (auto b = c.audio_bit_depth()) t.bit_depth = static_cast<std::uint16_t>(b);
      // The PCM rate is channels × sample rate × bit depth, so 2 × 48000 × 24 gives 2304000 bits
      // per second. Widening the first factor keeps the product in 64 bits.
      if (t.sample_rate && t.bit_depth) t.bit_rate = std::uint64_t{ch} * *t.sample_rate * std::uint64_t{*t.bit_depth};
      auto& a = m.audio_mut();
      a.channels = ch;
      a.sample_rate = t.sample_rate;
      a.tracks = {t};
    }
  }

  auto camera = c.camera_type();
  auto firmware = c.metadata_string("firmware_version");
  auto lens = c.metadata_string("lens_type");
  auto serial = c.metadata_string("camera_id");
  // A serial number alone does not create the device record; it is stored when a camera, firmware
  // or lens is known.
  if (camera || firmware || lens) {
    auto& d = m.device_mut();
    d.manufacturer = "Blackmagic Design";
    d.model = camera;
    d.firmware = firmware;
    d.serial_no = serial;
    d.lens_model = lens;
  }
  if (auto rate = c.metadata_string("braw_codec_bitrate")) {
    if (auto v = parse_bitrate(*rate); v && *v != 0) m.video.bit_rate = *v;
  }
  m.image = c.all_metadata();
  // A key whose text is present but does not parse does not end the search; the next key is tried.
  for (const char* key : {"date_recorded", "date", "creation_date"}) {
    auto text = c.metadata_string(key);
    if (!text) continue;
    if (auto d = parse_creation(*text)) {
      m.general.create_time = *d;
      break;
    }
  }
  // Frame 0 is read only if the clip has frames. Its timecode fills both m.timecode and the timed
  // metadata, which is also stored when just one of timecode and entries exists.
  if (n > 0) {
    std::optional<metadata::Timecode> tc;
    if (auto text = c.frame_timecode(0)) tc = metadata::Timecode::from_string(*text);
    auto entries = c.all_frame_metadata(0);
    if (tc) m.timecode = metadata::TimecodeDescription{std::nullopt, tc, {}};
    if (!entries.empty() || tc) {
      metadata::TimedMeta t;
      t.timecode = tc;
      if (!entries.empty()) t.data = metadata::TimedMetaData(metadata::BrawFrameMetadata{std::move(entries)});
      m.timed_meta = std::move(t);
    }
  }
  if (thumbnail) m.thumbnail = c.extract_thumbnail();
  return m;
}

}  // namespace media_metadata::braw
