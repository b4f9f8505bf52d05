#include "audio/stream_header.hpp"
#include "common/result.hpp"

#include "ffmpeg_api.hpp"
#include "input.hpp"

extern "C" {
#include <libavformat/avformat.h>
}

namespace audio::probe {

Result<StreamHeader> read_stream_header(const std::filesystem::path& path) {
  auto opened = TAVRIN_TRY(detail::Input::open(path, detail::Input::ProbeFailure::Unsupported, /*read_stream_info=*/false));
  detail::Input& in = *opened;
  StreamHeader h;
  int stream = in.default_audio_stream();
  // A track whose rate or channels only its first frames tell (MP3, ADTS) is not chosen until they
  // are read; their headers are parsed, not decoded.
  if (stream < 0 && !in.audio_streams().empty()) {
    in.read_stream_info();
    stream = in.default_audio_stream();
    if (stream < 0) stream = in.audio_streams().front();
  }
  h.bytes_read = in.bytes_read();
  if (stream < 0) return h;
  h.has_audio = true;
  const AVStream* st = in.ctx()->streams[stream];
  h.has_codec_parameters = st->codecpar && st->codecpar->codec_id != AV_CODEC_ID_NONE;
  if (!h.has_codec_parameters) return h;
  h.sample_rate = in.sample_rate(stream);
  h.channels = in.declared_channels(stream);
  if (st->duration != AV_NOPTS_VALUE && st->duration >= 0) h.duration = st->duration;
  if (st->time_base.num > 0 && st->time_base.den > 0) {
    h.time_base_num = st->time_base.num;
    h.time_base_den = st->time_base.den;
  }
  return h;
}

}  // namespace audio::probe
