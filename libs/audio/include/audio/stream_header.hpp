// What a sound file's container says of its default audio track, read from its headers: nothing is
// decoded, and packets are read only for a track whose container header leaves its rate or channels
// to the frames (MP3, ADTS AAC), so the cost does not grow with the file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "audio/error.hpp"

namespace audio::probe {

struct StreamHeader {
  bool has_audio = false;             // the container has a default audio track
  bool has_codec_parameters = false;  // that track names its codec
  std::uint32_t sample_rate = 0;      // 0 when not stated
  std::optional<std::uint16_t> channels;  // the channel layout's count; none when not stated
  std::optional<std::int64_t> duration;   // the track's length in time-base units; none when not stated
  std::int32_t time_base_num = 0;         // 0/0 when the track states none
  std::int32_t time_base_den = 0;
  std::uint64_t bytes_read = 0;           // bytes read from the file
};

// Opens the file (the file name's extension is a hint only; the content decides) and reads the
// default audio track's header. Errors: Decode "Failed to open file: …", Unsupported with FFmpeg's
// text when no container is recognised.
Result<StreamHeader> read_stream_header(const std::filesystem::path& path);

}  // namespace audio::probe
