/*
 * Turns timeline clips into mono 16-bit samples at 16 kHz. decode_clip works out the time range in
 * the source, decode_clip_source picks the reader by the file's first bytes, and the resulting
 * channel planes are mixed, resampled and converted. precheck_clips tries a short piece of each
 * distinct source, and decode_all_clips collects successes and failures side by side.
 */
#include "common/result.hpp"
#include "tavrin/asr/clip_source.hpp"

#include <audio/decode.hpp>
#include <audio/pcm.hpp>
#include <audio/resample.hpp>
#include <fmt/format.h>
#include <media_metadata/io.hpp>
#include <media_metadata/smpte/sound.hpp>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

namespace tavrin_app_lib::asr::clip_source {

namespace {
namespace sound = media_metadata::smpte::sound;

// Goes by content, so the file's extension does not matter. A file that cannot be opened or has
// fewer than four bytes gives false and is left to the general decoder to report.
bool starts_with_smpte_label(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return false;
  unsigned char head[4] = {};
  const std::size_t n = std::fread(head, 1, 4, f);
  std::fclose(f);
  static const unsigned char kLabel[4] = {0x06, 0x0E, 0x2B, 0x34};
  return n == 4 && std::memcmp(head, kLabel, 4) == 0;
}

// Without a channel list all channels are read in one call; with one, each listed channel is read
// on its own and the planes follow the list's order.
common::Expected<SourcePlanes, std::string> read_mxf(const std::string& path,
                                                  const std::optional<std::vector<std::uint16_t>>& channels,
                                                  double start, double duration) {
  auto reader = TAVRIN_TRY_MAP(media_metadata::io::FileReader::open(path, 8192), [](auto&& e) { return e.display(); });
  SourcePlanes out;
  std::uint16_t bits = 0;
  std::vector<std::vector<std::uint8_t>> bytes;
  if (!channels) {
    auto all = TAVRIN_TRY_MAP(sound::read_all_channels_range(reader, start, duration), [](auto&& e) { return e.display(); });
    if (!all) return std::unexpected(std::string("该素材没有音频轨"));
    bytes = std::move(all->channels);
    bits = all->bits_per_sample;
    out.sample_rate = all->sample_rate;
  } else {
    for (std::uint16_t c : *channels) {
      // Channel numbers start at 1 while read_range gets c - 1, so 0 would wrap to a huge index.
      if (c == 0) return std::unexpected(std::string("声道号为 0，不合法"));
      auto one = TAVRIN_TRY_MAP(sound::read_range(reader, c - 1u, start, duration), [](auto&& e) { return e.display(); });
      if (!one) return std::unexpected(std::string("该素材没有音频轨"));
      bytes.push_back(std::move(one->bytes));
      bits = one->bits_per_sample;
      out.sample_rate = one->sample_rate;
    }
  }
  for (const auto& b : bytes) {
    out.planes.push_back(TAVRIN_TRY_MAP(audio::pcm::le_to_f32(b, bits), [](auto&& e) { return e.display(); }));
  }
  out.plane_count = out.planes.size();
  return out;
}

using SourceKey = std::pair<std::string, std::optional<std::vector<std::uint16_t>>>;
}  // namespace

// No channel list means all channels. An empty list is different: it says that the clip's layout
// could not be read, and is refused before the file is touched.
common::Expected<SourcePlanes, std::string> decode_clip_source(const std::string& media_path,
                                                            const std::optional<std::vector<std::uint16_t>>& channels,
                                                            double start, double duration) {
  if (channels && channels->empty()) return std::unexpected(std::string("读不出该 clip 的声道配置（不支持的 stereo/5.1 布局？）"));
  std::error_code ec;
  (void)std::filesystem::status(media_path, ec);  // only its error code is read
  if (ec || media_path.empty() || !std::filesystem::exists(media_path, ec))
    return std::unexpected("找不到源文件（被移动删除，或所在存储没挂载）: " + media_path);
  // Must come before the general decoder, which handles whatever lacks the label.
  if (starts_with_smpte_label(media_path)) return read_mxf(media_path, channels, start, duration);
  audio::decode::ChannelPlanes r =
      TAVRIN_TRY_MAP(channels ? audio::decode::decode_channels(media_path, *channels, start, duration)
                              : audio::decode::decode_all_channels(media_path, start, duration),
                     [](auto&& e) { return e.display(); });
  SourcePlanes out;
  out.plane_count = r.planes.size();
  out.planes = std::move(r.planes);
  out.sample_rate = r.sample_rate;
  return out;
}

common::Expected<ClipPcm, std::string> decode_clip(const TimelineAudioClip& clip, bool use_all_source_channels, float fps) {
  double start = 0, duration = 0;
  if (fps > 0) {
    // Frames become seconds: 50 frames at 25 fps is 2.0 s.
    start = static_cast<double>(clip.source_in_frames) / fps;
    duration = static_cast<double>(clip.duration_frames) / fps;
  }
  std::optional<std::vector<std::uint16_t>> channels;
  // Left unset when all channels are wanted, which decode_clip_source takes as no restriction.
  if (!use_all_source_channels) channels = clip.source_channels;
  auto src = TAVRIN_TRY(decode_clip_source(clip.media_path, channels, start, duration));
  auto& planes = src.planes;
  if (planes.empty() || planes[0].empty()) return std::unexpected(std::string("取到 0 个样本"));
  // With all channels in use, those whose samples are all exactly zero are left out of the mix.
  // One non-zero sample keeps a channel.
  if (use_all_source_channels) {
    std::vector<std::vector<float>> audible;
    for (auto& p : planes) {
      bool any = false;
      for (float v : p)
        if (v != 0.0f) {
          any = true;
          break;
        }
      if (any) audible.push_back(p);
    }
    // If every channel is silent the planes stay as they are, so the clip yields silence of its
    // full length instead of having nothing to mix.
    if (!audible.empty()) planes = std::move(audible);
  }
  auto mono = audio::decode::mix_to_mono(std::move(planes));
  // The assembling step counts positions at 16000 samples per second, so other rates must be
  // converted here.
  if (src.sample_rate != 16000) mono = audio::resample::resample_linear(mono, src.sample_rate, 16000);
  return ClipPcm{audio::decode::convert_to_i16(mono), clip.start_frame, clip.track_index};
}

// Reads only the first 0.1 s of the file, not the clip's own range, so decodable tells that the
// source opens and its channels can be read, not that the clip's part decodes.
std::vector<ClipPrecheck> precheck_clips(const std::vector<TimelineAudioClip>& clips, bool use_all_source_channels) {
  std::set<SourceKey> seen;
  std::vector<ClipPrecheck> out;
  for (const auto& clip : clips) {
    // In all-channels mode the channel list drops out of the key, so clips of one file share a
    // single probe.
    SourceKey key{clip.media_path, use_all_source_channels ? std::nullopt : std::optional(clip.source_channels)};
    if (!seen.insert(key).second) continue;
    ClipPrecheck p;
    p.media_path = clip.media_path;
    // The name and channels reported are those of the first clip with this key.
    p.source_channels = clip.source_channels;
    p.name = clip.name;
    auto r = decode_clip_source(clip.media_path, key.second, 0, 0.1);
    if (!r) p.error = r.error();
    else if (r->planes.empty() || r->planes[0].empty()) p.error = "解码成功但没有取到样本";
    else p.decodable = true;
    out.push_back(std::move(p));
  }
  return out;
}

// One bad clip does not stop the others. Each input clip ends up in exactly one of the two lists,
// and both keep the input order.
DecodedClips decode_all_clips(const std::vector<TimelineAudioClip>& clips, bool use_all_source_channels, float fps) {
  DecodedClips out;
  for (const auto& clip : clips) {
    auto r = decode_clip(clip, use_all_source_channels, fps);
    if (r) out.clips.push_back(std::move(*r));
    else out.failures.push_back({clip.name, clip.media_path, r.error()});
  }
  return out;
}

}  // namespace tavrin_app_lib::asr::clip_source
