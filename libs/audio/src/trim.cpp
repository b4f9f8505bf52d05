#include "audio/trim.hpp"

#include <common/log.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

#include "audio/decode.hpp"
#include "audio/resample.hpp"

namespace audio::trim {

using error::AudioError;

namespace {
void put_u32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put_u16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
}  // namespace

[[nodiscard]] Result<void> write_wav_pcm16(const std::filesystem::path& path, std::span<const std::int16_t> samples,
                             std::uint32_t sample_rate, std::uint16_t channels) {
  const std::uint64_t data_size = static_cast<std::uint64_t>(samples.size()) * 2;
  // The RIFF size (data + 36) must fit its 32-bit field; a wrong header would be worse than none.
  if (data_size > std::numeric_limits<std::uint32_t>::max() - 36)
    return std::unexpected(AudioError::io(
        fmt::format("WAV data of {} bytes is beyond the 4 GiB a WAV header can state", data_size)));
  std::FILE* f = std::fopen(path.c_str(), "wbe");
  if (!f) return std::unexpected(AudioError::io(error::os_error_text(errno)));
  std::setvbuf(f, nullptr, _IOFBF, 8192);
  std::uint8_t h[44];
  std::memcpy(h, "RIFF", 4);
  put_u32(h + 4, static_cast<std::uint32_t>(data_size + 36));
  std::memcpy(h + 8, "WAVEfmt ", 8);
  put_u32(h + 16, 16);
  put_u16(h + 20, 1);
  put_u16(h + 22, channels);
  put_u32(h + 24, sample_rate);
  put_u32(h + 28, static_cast<std::uint32_t>(static_cast<std::uint64_t>(sample_rate) * channels * 2));
  put_u16(h + 32, static_cast<std::uint16_t>(channels * 2));
  put_u16(h + 34, 16);
  std::memcpy(h + 36, "data", 4);
  put_u32(h + 40, static_cast<std::uint32_t>(data_size));
  bool ok = std::fwrite(h, 1, sizeof h, f) == sizeof h;
  // Samples go out little-endian in blocks.
  std::uint8_t block[8192];
  std::size_t i = 0;
  while (ok && i < samples.size()) {
    const std::size_t n = std::min<std::size_t>(samples.size() - i, sizeof block / 2);
    for (std::size_t k = 0; k < n; ++k) {
      const auto v = static_cast<std::uint16_t>(samples[i + k]);
      block[2 * k] = static_cast<std::uint8_t>(v);
      block[2 * k + 1] = static_cast<std::uint8_t>(v >> 8);
    }
    ok = std::fwrite(block, 1, n * 2, f) == n * 2;
    i += n;
  }
  int err = ok ? 0 : errno;
  if (std::fflush(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (std::fclose(f) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (!ok) return std::unexpected(AudioError::io(error::os_error_text(err ? err : EIO)));
  return {};
}

[[nodiscard]] Result<TrimResult> trim_to_wav(const std::filesystem::path& input, const std::filesystem::path& output,
                               std::uint32_t start_ms, std::uint32_t end_ms) {
  if (end_ms <= start_ms)
    return std::unexpected(
        AudioError::decode(fmt::format("Invalid trim range: end_ms ({}) <= start_ms ({})", end_ms, start_ms)));
  auto decoded = decode::decode_audio(input);
  if (!decoded) return std::unexpected(decoded.error());
  const std::uint16_t channels = std::max<std::uint16_t>(decoded->channels, 1);
  auto& planes = decoded->planes;
  if (planes.empty() || planes[0].empty()) return std::unexpected(AudioError::decode("Empty audio file"));
  const std::uint64_t rate = decoded->sample_rate;
  const std::uint64_t len = planes[0].size();
  const std::uint64_t start = rate * start_ms / 1000;
  const std::uint64_t end = std::min<std::uint64_t>(rate * end_ms / 1000, len);
  if (start >= end)
    return std::unexpected(
        AudioError::decode(fmt::format("Trim range out of bounds: [{}, {}] in {} samples", start, end, len)));
  for (auto& p : planes) {
    const std::uint64_t e = std::min<std::uint64_t>(p.size(), end);
    const std::uint64_t s = std::min(start, e);
    p = decode::Plane(p.begin() + static_cast<std::ptrdiff_t>(s), p.begin() + static_cast<std::ptrdiff_t>(e));
  }
  std::uint32_t out_rate = decoded->sample_rate;
  if (out_rate > 48000) {
    common::log::info("audio::trim", "Resampling {}Hz -> {}Hz for WAV output", out_rate, 48000);
    for (auto& p : planes) p = resample::resample_linear(p, out_rate, 48000);
    out_rate = 48000;
  }
  const std::size_t frames = planes[0].size();
  std::vector<std::int16_t> interleaved(frames * channels);
  for (std::size_t k = 0; k < frames; ++k)
    for (std::size_t c = 0; c < channels; ++c)
      interleaved[k * channels + c] = c < planes.size() && k < planes[c].size() ? decode::to_i16(planes[c][k]) : 0;
  planes.clear();
  auto w = write_wav_pcm16(output, interleaved, out_rate, channels);
  if (!w) return std::unexpected(w.error());
  TrimResult r;
  r.path = output;
  std::error_code ec;
  auto size = std::filesystem::file_size(output, ec);
  r.file_size = ec ? 0 : size;
  r.duration_ms = out_rate ? static_cast<std::uint64_t>(frames) * 1000 / out_rate : 0;
  r.sample_rate = out_rate;
  r.channels = channels;
  common::log::info("audio::trim", "Audio trim complete: [{},{}]ms -> {} bytes ({}Hz, {}ch)", start_ms, end_ms,
                    r.file_size, out_rate, channels);
  return r;
}

}  // namespace audio::trim
