// Decoding an audio or video file's sound into floating-point sample planes (one per channel),
// of the default audio track, of one track's time range, or of channels numbered across tracks;
// and the small helpers over planes. Every function opens the file itself and blocks.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <vector>

#include "audio/error.hpp"

namespace audio::decode {

using Plane = std::vector<float>;

struct DecodedAudio {
  std::vector<Plane> planes;
  std::uint32_t sample_rate = 0;  // as the track declares it
  std::uint16_t channels = 0;     // planes set up for the track
};

struct ChannelPlanes {
  std::vector<Plane> planes;
  std::uint32_t sample_rate = 0;  // common to every track read; 0 when nothing was read
};

Result<DecodedAudio> decode_audio(const std::filesystem::path& path);
Result<DecodedAudio> decode_range(const std::filesystem::path& path, std::size_t track, double start,
                                  double duration);
// Channel numbers are 1-based over the channels of all audio tracks in track order.
Result<ChannelPlanes> decode_channels(const std::filesystem::path& path,
                                      std::span<const std::uint16_t> channels, double start,
                                      double duration);
Result<ChannelPlanes> decode_all_channels(const std::filesystem::path& path, double start,
                                          double duration);

std::vector<float> mix_to_mono(std::vector<Plane> planes);
// Clamped to [-1, 1], times 32767, truncated; NaN gives 0.
std::vector<std::int16_t> convert_to_i16(std::span<const float> plane);
inline std::int16_t to_i16(float x) {
  if (!(x == x)) return 0;
  if (x > 1.0f) x = 1.0f;
  if (x < -1.0f) x = -1.0f;
  return static_cast<std::int16_t>(x * 32767.0f);
}

// ---- one decoded buffer, as the decoder hands it over

enum class SampleFormat { U8, S16, S32, F32, Other };

struct Buffer {
  SampleFormat format = SampleFormat::Other;
  int channels = 0;
  int frames = 0;
  bool planar = false;
  const std::uint8_t* const* data = nullptr;  // one pointer per channel when planar, else one

  // Raw value of channel c, frame i: u8 as x - 128, integers as they are.
  template <class T>
  const T* channel_ptr(int c) const {
    return reinterpret_cast<const T*>(planar ? data[c] : data[0]) + (planar ? 0 : c);
  }
  int stride() const { return planar ? 1 : channels; }
};

// Converts channel planes of `b` into `planes` as the library does for every decoder output:
// u8 (x - 128) * 2^-7, s16 * 2^-15, s32 (24-bit included) * 2^-31, f32 copied; other formats are
// dropped with a warning. Missing channels are filled with channel 0; extra channels are ignored.
void append_samples(const Buffer& b, std::vector<Plane>& planes);

// The default audio track decoded whole, each buffer handed to `sink` (used by encoders that mix
// while decoding). Opening fails as decode_audio does; the declared rate and channel count
// (2 when the track declares none) come back.
struct TrackFormat {
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
};
Result<TrackFormat> stream_default_track(const std::filesystem::path& path,
                                         const std::function<void(const TrackFormat&)>& on_open,
                                         const std::function<void(const Buffer&)>& sink);
// The default track from sample `first` on (counted as whole-file decoding counts them), where
// `on_open` names `first` once the format is known. Each buffer goes to `sink` with the position of
// its first frame; buffers before `first` may be skipped. Tracks whose frames decode on their own
// and carry exact timestamps (PCM, FLAC) are sought to near `first`; MP3 files are sought far enough
// before it (some dozens of frames) that the decoder's state at `first` is that of decoding from the
// start; others are decoded from the start. Stops after the buffer for
// which `sink` answers false.
Result<TrackFormat> stream_default_track_from(
    const std::filesystem::path& path, const std::function<std::uint64_t(const TrackFormat&)>& on_open,
    const std::function<bool(const Buffer&, std::uint64_t position)>& sink);

// The same, stopping after the buffer for which `sink` answers false.
Result<TrackFormat> stream_default_track_while(const std::filesystem::path& path,
                                               const std::function<void(const TrackFormat&)>& on_open,
                                               const std::function<bool(const Buffer&)>& sink);

}  // namespace audio::decode
