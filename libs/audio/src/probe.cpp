/*
 * Answers questions about an audio file without decoding it all: whether its extension is
 * supported, its rate, channels and duration, and whether it is Ogg Opus. General information
 * comes from FFmpeg through Input. The Ogg functions read the bytes directly: the duration path
 * loads the file's tail, finds the last page there and converts its granule position to
 * milliseconds.
 */
#include "audio/probe.hpp"
#include "common/result.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ffmpeg_api.hpp"
#include "input.hpp"

namespace audio::probe {

using error::AudioError;

namespace {
std::optional<std::string> lower_extension(const std::filesystem::path& path) {
  if (!path.has_extension()) return std::nullopt;
  // Drops the leading dot. A name such as "song." has the extension ".", which leaves an empty
  // string and counts as none.
  std::string ext = path.extension().string().substr(1);
  if (ext.empty()) return std::nullopt;
  // Only valid UTF-8 names have an extension here; ASCII letters are lower-cased.
  for (unsigned char c : ext)
    if (c >= 0x80) return std::nullopt;
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}
}  // namespace

bool is_supported_format(const std::filesystem::path& path) {
  auto ext = lower_extension(path);
  if (!ext) return false;
  return std::any_of(std::begin(kSupportedExtensions), std::end(kSupportedExtensions),
                     [&](const char* e) { return *ext == e; });
}

Result<AudioInfo> get_audio_info(const std::filesystem::path& path) {
  auto opened = TAVRIN_TRY(detail::Input::open(path, detail::Input::ProbeFailure::Decode));
  auto& in = *opened;
  const int st = in.default_audio_stream();
  if (st < 0) return std::unexpected(AudioError::decode("No audio track found"));
  if (in.ctx()->streams[st]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
    return std::unexpected(AudioError::decode("Missing audio codec parameters"));
  AudioInfo info;
  info.sample_rate = in.sample_rate(st);
  if (info.sample_rate == 0) return std::unexpected(AudioError::decode("Unknown sample rate"));
  // Assumes stereo when the track declares no channel count.
  info.channels = in.declared_channels(st).value_or(2);
  // With a time base of 1/44100, a duration of 441000 gives 441000 × 1000 / 44100 = 10000 ms.
  // Without a positive duration and time base, duration_ms keeps its initial value and the call
  // still succeeds.
  const AVStream* s = in.ctx()->streams[st];
  // The declared length is the stream's duration in its time base.
  if (s->duration != AV_NOPTS_VALUE && s->duration > 0 && s->time_base.num > 0 && s->time_base.den > 0)
    info.duration_ms = static_cast<std::uint64_t>(
        ffmpeg::util().av_rescale_rnd(s->duration, static_cast<std::int64_t>(s->time_base.num) * 1000, s->time_base.den, AV_ROUND_DOWN));
  return info;
}

Result<std::uint64_t> get_audio_duration_ms(const std::filesystem::path& path) {
  auto info = TAVRIN_TRY(get_audio_info(path));
  return info.duration_ms;
}

Result<std::uint64_t> last_ogg_granule_in(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return std::unexpected(AudioError::decode("No OGG page found"));
  // Walks backwards so that the first match is the last page. The decrement in the condition makes
  // the first p size - 4, the last place four bytes fit, and ends the loop after p = 0 without
  // unsigned wrap-around.
  for (std::size_t p = size - 4 + 1; p-- > 0;) {
    if (std::memcmp(data + p, "OggS", 4) != 0) continue;
    // The granule position occupies bytes 6 to 13 of the page header, so 14 bytes are needed. A
    // cut-off last page is an error; the search does not fall back to an earlier one.
    if (p + 14 > size) return std::unexpected(AudioError::decode("Invalid OGG page"));
    std::uint64_t g = 0;
    // Stored little-endian, so the bytes are taken from the highest down.
    for (int k = 7; k >= 0; --k) g = (g << 8) | data[p + 6 + static_cast<std::size_t>(k)];
    return g;
  }
  return std::unexpected(AudioError::decode("No OGG page found"));
}

Result<std::uint64_t> find_last_ogg_granule(std::FILE* file) {
  if (std::fseek(file, 0, SEEK_END) != 0)
    return std::unexpected(AudioError::decode("Failed to seek: " + error::os_error_text(errno)));
  const off_t len = ::ftello(file);
  if (len < 0) return std::unexpected(AudioError::decode("Failed to seek: " + error::os_error_text(errno)));
  // Limits the read to the tail; a shorter file is read whole. An empty file gives a window of 0,
  // skips the read and ends in "No OGG page found".
  const auto window = static_cast<std::size_t>(std::min<off_t>(len, 65563));
  if (::fseeko(file, len - static_cast<off_t>(window), SEEK_SET) != 0)
    return std::unexpected(AudioError::decode("Failed to seek: " + error::os_error_text(errno)));
  std::vector<std::uint8_t> buf(window);
  if (window > 0 && std::fread(buf.data(), 1, window, file) != window)
    return std::unexpected(AudioError::decode(
        "Failed to read: " + (std::ferror(file) ? error::os_error_text(errno) : std::string("failed to fill whole buffer"))));
  return last_ogg_granule_in(buf.data(), buf.size());
}

Result<std::uint64_t> get_opus_duration_ms(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return std::unexpected(AudioError::decode("Failed to open Opus file: " + error::os_error_text(errno)));
  auto g = find_last_ogg_granule(f);
  // Closed before the result is unwrapped, since that can return early.
  std::fclose(f);
  return TAVRIN_TRY(g) / 48;  // granule × 1000 / 48000
}

bool is_ogg_opus(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rbe");
  if (!f) return false;
  // Room for the fixed header, the longest segment table and the 8-byte signature of the first
  // packet.
  std::uint8_t head[27 + 255 + 8];
  const std::size_t n = std::fread(head, 1, sizeof head, f);
  std::fclose(f);
  if (n < 28 || std::memcmp(head, "OggS", 4) != 0) return false;
  // Byte 26 holds the number of segment table entries, one byte each. With one entry the packet
  // starts at 28, so at least 36 bytes must have been read.
  const std::size_t body = 27 + head[26];
  return n >= body + 8 && std::memcmp(head + body, "OpusHead", 8) == 0;
}

}  // namespace audio::probe
