/*
 * Checks that a local voice sample is a readable audio file and reports its sample rate, channel
 * count and length from the stream header alone. The first check that fails ends the probe with an
 * invalid-parameters error, and the length is computed with saturating integer arithmetic.
 */
#include "tavrin/tts/sample_probe.hpp"

#include <unistd.h>

#include <limits>

#include "audio/stream_header.hpp"
#include "common/file.hpp"

namespace tavrin_app_lib::tts::sample_probe {

using error::Error;

namespace {
__extension__ typedef __int128 Wide;  // frames × numerator × 1000 fits whatever the stream states
}

// Uses the stream's time base when it is valid and otherwise counts frames at the sample rate;
// with neither, the result is 0. For example, 72,000 frames at 1/48,000 give 1,500 ms. Fractions
// of a millisecond are cut off.
std::int64_t duration_ms(std::int64_t frames, std::int32_t num, std::int32_t den, std::uint32_t sample_rate) {
  if (frames <= 0) return 0;
  Wide ms = 0;
  // The cast comes before the multiplications, so they run in 128 bits; in 64 bits a huge frame
  // count would overflow.
  if (num > 0 && den > 0) ms = static_cast<Wide>(frames) * num * 1000 / den;
  else if (sample_rate > 0) ms = static_cast<Wide>(frames) * 1000 / sample_rate;
  // Caps the value, since narrowing a larger one could turn it negative.
  if (ms > std::numeric_limits<std::int64_t>::max()) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(ms);
}

error::Result<cloud_types::SampleProbe> probe_sample(const std::filesystem::path& path) {
  auto fail = [](std::string t) { return std::unexpected(Error::invalid_parameters(std::move(t))); };
  // 1. The file itself: without waiting on a FIFO or a device, only a regular file.
  if (path.native().find('\0') != std::string::npos) return fail("open sample: file name contained an unexpected NUL byte");
  auto fd = common::open_regular_file(path);
  if (!fd) return fail("open sample: " + Error::io(fd.error()).text());
  ::close(*fd);
  // 2. The container, by its content (the extension is a hint).
  auto header = audio::probe::read_stream_header(path);
  if (!header) return fail("probe sample: " + header.error().message);
  if (!header->has_audio) return fail("no audio track in sample");
  if (!header->has_codec_parameters) return fail("missing audio codec parameters");
  if (header->sample_rate == 0) return fail("missing sample_rate");
  if (!header->channels) return fail("missing channels");
  cloud_types::SampleProbe out;
  out.sample_rate = header->sample_rate;
  out.channels = *header->channels;
  // The length is optional: a header without one still makes a successful probe.
  if (header->duration) {
    out.duration_ms = duration_ms(*header->duration, header->time_base_num, header->time_base_den, header->sample_rate);
  }
  return out;
}

}  // namespace tavrin_app_lib::tts::sample_probe
