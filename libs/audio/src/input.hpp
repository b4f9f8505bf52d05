// The one place where FFmpeg's demuxers and decoders meet the library's decoder model:
// the file is opened by us and read through a 64 KiB I/O context (FFmpeg never opens a path or
// a nested resource itself), the default track is av_find_best_stream's, and the read-error kinds
// map as: AVERROR_INVALIDDATA is a packet's decode error (warn, go on), anything else ends decoding.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "audio/decode.hpp"
#include "audio/error.hpp"

struct AVFormatContext;
struct AVCodecContext;
struct AVStream;
struct AVPacket;
struct AVFrame;

namespace audio::detail {

std::string av_error_text(int err);

// An opened and probed container.
class Input {
 public:
  enum class ProbeFailure { Unsupported, Decode };
  // "Failed to open file: {}" (Decode); a probe failure is Unsupported with the probe's text, or
  // Decode "Failed to probe file: {}" for the prober.
  // Without `read_stream_info` only the container's headers are read: no packet, no decoder.
  static Result<std::unique_ptr<Input>> open(const std::filesystem::path& path, ProbeFailure on_probe_failure,
                                             bool read_stream_info = true);
  ~Input();
  Input(const Input&) = delete;
  Input& operator=(const Input&) = delete;

  AVFormatContext* ctx() const { return ctx_; }
  // Indices of the audio streams, in container order.
  std::vector<int> audio_streams() const;
  // The default audio stream, or -1.
  int default_audio_stream() const;
  // Channel count from the layout; nothing when the track declares none.
  std::optional<std::uint16_t> declared_channels(int stream) const;
  std::uint32_t sample_rate(int stream) const;
  // Bytes read from the file so far.
  std::uint64_t bytes_read() const;
  // Reads the first packets for parameters the headers left out (an MP3 track's rate and channels).
  void read_stream_info();

  struct Impl;

 private:
  Input() = default;
  AVFormatContext* ctx_ = nullptr;
  std::unique_ptr<Impl> impl_;
};

// A decoder for one stream.
class Decoder {
 public:
  // "Failed to create decoder: {}".
  static Result<std::unique_ptr<Decoder>> create(const Input& in, int stream);
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  void reset();

  enum class Step { Frame, End };
  // Reads and decodes until a frame is ready (handed to `on_frame` with its start in stream time
  // base units, or INT64_MIN when unknown) or the stream ends, following the library's error rules.
  // Returns End once nothing more will come.
  Step next(Input& in, const std::function<void(const decode::Buffer&, std::int64_t pts)>& on_frame);

 private:
  Decoder() = default;
  AVCodecContext* codec_ = nullptr;
  AVPacket* packet_ = nullptr;
  AVFrame* frame_ = nullptr;
  int stream_ = -1;
  bool draining_ = false;
  bool done_ = false;
  int invalid_run_ = 0;
  std::int64_t last_invalid_pos_ = -1;
};

}  // namespace audio::detail
