/*
 * Opens a media file through Input, decodes it with Decoder and turns the buffers into one float
 * plane per channel. The whole-track calls end in stream_default_track_while, which hands buffers
 * to a callback, while decode_range and stream_default_track_from can seek first. After a seek the
 * place comes from the first frame's timestamp, and an unusable landing leads to a second opening
 * and decoding from sample 0. From there on positions are counted from buffer lengths, not read
 * from timestamps again. decode_channels and decode_all_channels build on decode_range, one call
 * per track, and insist on a common sample rate.
 */
#include "audio/decode.hpp"
#include "common/assert.hpp"
#include "common/result.hpp"

#include <common/log.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
}

#include "ffmpeg_api.hpp"
#include "input.hpp"

namespace audio::decode {

using detail::Decoder;
using detail::Input;
using error::AudioError;

namespace {
constexpr const char* kDecodeTarget = "audio::decode";

// Appends one channel to `out`, passing each raw value through `f`. With interleaved stereo and c
// = 1, the pointer starts at the second value and the stride is 2, so values 1, 3, 5 and so on are
// read; planar data has stride 1.
template <class T, class F>
void convert_channel(const Buffer& b, int c, Plane& out, F f) {
  TAVRIN_ASSERT(b.data && c >= 0 && c < b.channels && b.frames >= 0, "a channel the decoded buffer has is read");
  const T* p = b.channel_ptr<T>(c);
  const int stride = b.stride();
  const std::size_t base = out.size();
  out.resize(base + static_cast<std::size_t>(b.frames));
  float* o = out.data() + base;
  // The index is widened before the multiplication, so a long interleaved buffer cannot overflow
  // int.
  for (int i = 0; i < b.frames; ++i) o[i] = f(p[static_cast<std::ptrdiff_t>(i) * stride]);
}

// Rounded to the nearest integer (halves away from zero) into u64, saturating; NaN is 0.
std::uint64_t round_u64(double v) {
  if (!(v > 0)) return 0;
  double r = std::round(v);
  // As a double this limit is 2^64, the first value that no longer fits; converting it or anything
  // larger to u64 would be undefined.
  if (r >= 18446744073709551615.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(r);
}

// Seeks the track to `start` seconds; false when the time cannot be asked for or the reader fails.
bool seek_to_seconds(Input& in, int st, double start) {
  if (!std::isfinite(start) || std::fabs(std::floor(start)) > 9.223372036854775807e18) return false;
  double secs = std::floor(start);
  double nanos = std::round((start - secs) * 1e9);
  // Rounding can fill up the second: 1.9999999999 gives 1 s and 1e9 ns, which is carried over to 2
  // s and 0 ns.
  if (nanos >= 1e9) {
    secs += 1;
    nanos -= 1e9;
  }
  AVStream* s = in.ctx()->streams[st];
  const AVRational tb = s->time_base;
  if (tb.num <= 0 || tb.den <= 0) return false;
  const double t = secs + nanos * 1e-9;
  double ts_d = t * tb.den / tb.num;
  // Written as a negated comparison so that NaN is refused too; the bound keeps large times within
  // what a 64-bit timestamp can hold.
  if (!(ts_d < 9.0e18)) return false;
  std::int64_t ts = static_cast<std::int64_t>(std::floor(ts_d));
  // Stream timestamps need not begin at zero, so the track's own start is added here and
  // position_of takes it off again. For 1.5 s with a time base of 1/44100 and a start of 1000, the
  // target is 66150 + 1000 = 67150.
  if (s->start_time != AV_NOPTS_VALUE) ts += s->start_time;
  // The backward flag asks for a point at or before the target. Callers still check where the
  // first frame really lies.
  return ffmpeg::format().av_seek_frame(in.ctx(), st, ts, AVSEEK_FLAG_BACKWARD) >= 0;
}

// A decoded frame's position in samples from the start of the track.
std::uint64_t position_of(const Input& in, int st, std::int64_t pts, std::uint32_t rate) {
  AVStream* s = in.ctx()->streams[st];
  if (s->start_time != AV_NOPTS_VALUE) pts -= s->start_time;
  // With a time base of 1/1000, a start time of 500 and a rate of 48000, a pts of 1500 is 1 s into
  // the track and so sample 48000. Frames stamped before the track's start count as position 0.
  const double secs = static_cast<double>(pts) * s->time_base.num / s->time_base.den;
  return round_u64(std::max(secs, 0.0) * rate);
}

}  // namespace

// Grows the planes together, so that they stay equally long even when a buffer's channel count
// differs from the number of planes. An empty buffer or an unsupported format adds nothing, and
// counted_frames must agree with that.
void append_samples(const Buffer& b, std::vector<Plane>& planes) {
  if (planes.empty() || b.frames <= 0) return;
  if (b.format == SampleFormat::Other) {
    common::log::warn(kDecodeTarget, "Unsupported sample format, skipping");
    return;
  }
  const std::size_t P = planes.size();
  const std::size_t C = static_cast<std::size_t>(std::max(b.channels, 0));
  const std::size_t n = std::min(C, P);
  for (std::size_t i = 0; i < n; ++i) {
    const int c = static_cast<int>(i);
    switch (b.format) {
      case SampleFormat::U8:
        // Unsigned bytes have their zero at 128: 0 becomes -1.0, 128 becomes 0 and 255 becomes
        // 0.9921875.
        convert_channel<std::uint8_t>(b, c, planes[i], [](std::uint8_t x) { return (static_cast<float>(x) - 128.0f) * 0.0078125f; });
        break;
      case SampleFormat::S16:
        convert_channel<std::int16_t>(b, c, planes[i], [](std::int16_t x) { return static_cast<float>(x) * (1.0f / 32768.0f); });
        break;
      case SampleFormat::S32:
        // A double holds every 32-bit integer exactly, so the only rounding is the final step to
        // float.
        convert_channel<std::int32_t>(b, c, planes[i],
                                      [](std::int32_t x) { return static_cast<float>(static_cast<double>(x) * (1.0 / 2147483648.0)); });
        break;
      case SampleFormat::F32: convert_channel<float>(b, c, planes[i], [](float x) { return x; }); break;
      case SampleFormat::Other: break;
    }
  }
  if (C < P && C > 0) {
    const std::size_t F = static_cast<std::size_t>(b.frames);
    // The last F samples of plane 0 are the ones just appended above, so a mono buffer of 1024
    // frames going into two planes puts the same 1024 samples in both. The loop starts at C, which
    // is at least 1, so plane 0 is never inserted into itself.
    for (std::size_t i = C; i < P; ++i) {
      const Plane& first = planes[0];
      planes[i].insert(planes[i].end(), first.end() - static_cast<std::ptrdiff_t>(F), first.end());
    }
  }
}

Result<TrackFormat> stream_default_track(const std::filesystem::path& path,
                                         const std::function<void(const TrackFormat&)>& on_open,
                                         const std::function<void(const Buffer&)>& sink) {
  return stream_default_track_while(path, on_open, [&](const Buffer& b) {
    sink(b);
    return true;
  });
}

// Calls `on_open` once, after every check and the decoder's creation but before the first buffer,
// so callers can set up their planes there. If opening fails, neither callback runs.
Result<TrackFormat> stream_default_track_while(const std::filesystem::path& path,
                                               const std::function<void(const TrackFormat&)>& on_open,
                                               const std::function<bool(const Buffer&)>& sink) {
  auto opened = TAVRIN_TRY(Input::open(path, Input::ProbeFailure::Unsupported));
  Input& in = *opened;
  const int st = in.default_audio_stream();
  if (st < 0) return std::unexpected(AudioError::decode("No audio track found"));
  if (in.ctx()->streams[st]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
    return std::unexpected(AudioError::decode("Missing audio codec parameters"));
  const std::uint32_t rate = in.sample_rate(st);
  if (rate == 0) return std::unexpected(AudioError::decode("Unknown sample rate"));
  TrackFormat fmt{rate, in.declared_channels(st).value_or(2)};
  auto dec = TAVRIN_TRY(Decoder::create(in, st));
  on_open(fmt);
  bool go_on = true;
  // Any step other than Frame ends the loop, and the format is still returned, so a caller learns
  // how much was decoded only from what its sink received.
  while (go_on && (dec)->next(in, [&](const Buffer& b, std::int64_t) { go_on = sink(b); }) == Decoder::Step::Frame) {
  }
  return fmt;
}

namespace {
// How a track is sought to near its first wanted sample: `back` samples before it, and the samples
// the decoder must have decoded before it for its output from there on to be that of decoding from
// the start (`settle`).
struct SeekLead {
  std::uint64_t back = 0;
  std::uint64_t settle = 0;
};

// Frames of PCM and FLAC decode without their predecessors and carry sample-exact timestamps: a
// little margin keeps rounding before the start. MP3 frames carry sample-exact timestamps in MP3
// files (FFmpeg finds a time by reading the frames before it, not from the file's table of contents)
// but depend on the frames before them: the overlap of the transform and the bit reservoir, up to
// 511 bytes back, which is a few frames of 1152 samples and up to some eighty of the small frames of
// 576 samples at the lowest rates. Once the decoder has decoded past that, its state is again what
// decoding from the start gives, so decoding from there and dropping the samples before the start
// gives the same samples. Other codecs are decoded from the start: AAC fills noise bands from a
// random sequence that runs through the whole file, and the MP1/MP2 decoder carries its rounding
// error from sample to sample.
std::optional<SeekLead> seek_lead(const Input& in, int st, std::uint32_t rate) {
  const AVCodecParameters* par = in.ctx()->streams[st]->codecpar;
  const AVCodecID id = par->codec_id;
  // The range test relies on FFmpeg numbering its PCM codecs in one block that ends before the
  // ADPCM ones. The margin is a tenth of a second, 4800 samples at 48 kHz, and no settling is
  // needed.
  if (id == AV_CODEC_ID_FLAC || (id >= AV_CODEC_ID_PCM_S16LE && id < AV_CODEC_ID_ADPCM_IMA_QT)) return SeekLead{rate / 10, 0};
  const std::string_view container = in.ctx()->iformat && in.ctx()->iformat->name ? in.ctx()->iformat->name : "";
  // MP3 sound inside another container is decoded from the start, because the exact timestamps are
  // counted on only in plain MP3 files.
  if (id != AV_CODEC_ID_MP3 || container != "mp3") return std::nullopt;
  // An unstated frame size is taken as 576, which gives the longer lead: 256 × 576 = 147456
  // samples back, against 64 × 1152 = 73728 for full-size frames.
  const std::uint64_t frame = par->frame_size > 0 ? static_cast<std::uint64_t>(par->frame_size) : 576;
  if (frame >= 1152) return SeekLead{64 * frame, 32 * frame};
  return SeekLead{256 * frame, 128 * frame};
}

// Frames whose samples append_samples keeps (and so counts).
std::uint64_t counted_frames(const Buffer& b) {
  // stream_default_track_from advances its position by this number. Counting a buffer that
  // append_samples drops would shift all later positions away from those of whole-file decoding.
  return b.format == SampleFormat::Other || b.channels <= 0 || b.frames <= 0 ? 0 : static_cast<std::uint64_t>(b.frames);
}
}  // namespace

// Seeks only when seek_lead allows it and `first` lies beyond the lead, then lets the first
// decoded frame prove the landing good before anything reaches `sink`. `on_open` runs once, even
// if the file has to be opened a second time.
Result<TrackFormat> stream_default_track_from(
    const std::filesystem::path& path, const std::function<std::uint64_t(const TrackFormat&)>& on_open,
    const std::function<bool(const Buffer&, std::uint64_t position)>& sink) {
  int st = -1;
  // Also sets `st`, and is used again for the fallback, so both openings go through the same
  // checks.
  auto open_track = [&]() -> Result<std::pair<std::unique_ptr<Input>, std::unique_ptr<Decoder>>> {
    auto opened = TAVRIN_TRY(Input::open(path, Input::ProbeFailure::Unsupported));
    st = (opened)->default_audio_stream();
    if (st < 0) return std::unexpected(AudioError::decode("No audio track found"));
    if ((opened)->ctx()->streams[st]->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
      return std::unexpected(AudioError::decode("Missing audio codec parameters"));
    if ((opened)->sample_rate(st) == 0) return std::unexpected(AudioError::decode("Unknown sample rate"));
    auto dec = TAVRIN_TRY(Decoder::create(*opened, st));
    return std::make_pair(std::move(opened), std::move(dec));
  };
  auto track = TAVRIN_TRY(open_track());
  std::unique_ptr<Input> in = std::move(track.first);
  std::unique_ptr<Decoder> dec = std::move(track.second);
  const std::uint32_t rate = in->sample_rate(st);
  TrackFormat fmt{rate, in->declared_channels(st).value_or(2)};
  const std::uint64_t first = on_open(fmt);

  // Nothing: the position is the first decoded frame's, after a seek.
  std::optional<std::uint64_t> position = 0;
  // After a seek, the first frame must begin this far before the first sample wanted.
  std::uint64_t settle = 0;
  // Requiring `first` to exceed the lead keeps the unsigned subtraction below from wrapping; a
  // start closer to the beginning is simply decoded from there.
  if (const auto lead = first > 0 ? seek_lead(*in, st, rate) : std::nullopt; lead && first > lead->back) {
    const double at = static_cast<double>(first - lead->back) / rate;
    if (seek_to_seconds(*in, st, at)) {
      dec->reset();
      // After the seek, counting from 0 no longer holds. The empty position makes the next
      // buffer's timestamp supply it.
      position.reset();
      settle = lead->settle;
    }
  }
  bool go_on = true, from_start = false;
  while (go_on) {
    const auto step = dec->next(*in, [&](const Buffer& b, std::int64_t pts) {
      if (!position) {
        // INT64_MIN is FFmpeg's mark for a missing timestamp. It becomes the largest position, so
        // that it is treated as a landing past the start.
        const std::uint64_t reached = pts == INT64_MIN ? UINT64_MAX : position_of(*in, st, pts, rate);
        // The first test keeps the subtraction from wrapping. For 1152-sample MP3 frames and first
        // = 100000, the seek aims at sample 26272 and the landing must be no later than 100000 -
        // 36864 = 63136. With a settle of 0 the second test never fails a landing.
        if (reached > first || first - reached < settle) {
          common::log::debug(kDecodeTarget, "The seek for sample {} reached sample {}: decoding from the start", first,
                             reached == UINT64_MAX ? std::string("unknown") : std::to_string(reached));
          // The decoder cannot be replaced while its own `next` is running, so the callback only
          // leaves a flag for the loop.
          from_start = true;
          return;
        }
        common::log::debug(kDecodeTarget, "Decoding from sample {} for sample {}", reached, first);
        position = reached;
      }
      // The sink gets the position of the buffer's first frame; it is moved on only afterwards.
      go_on = sink(b, *position);
      *position += counted_frames(b);
    });
    if (from_start) {
      // The seek landed past the start, too close to it, or without a time: decode from the
      // beginning instead.
      from_start = false;
      // The decoder was created from this input, so it goes first, and both are released before
      // the file is opened again.
      dec.reset();
      in.reset();
      auto again = TAVRIN_TRY(open_track());
      in = std::move(again.first);
      dec = std::move(again.second);
      // A known position skips the landing check, so this fallback happens at most once. The sink
      // has received nothing up to here and sees no sample twice.
      position = 0;
      continue;
    }
    if (step == Decoder::Step::End) break;
  }
  return fmt;
}

// The planes are laid out in the open callback, before any buffer arrives. A later change in the
// buffers' channel count therefore does not change their number.
Result<DecodedAudio> decode_audio(const std::filesystem::path& path) {
  DecodedAudio out;
  auto fmt = TAVRIN_TRY(stream_default_track(
      path, [&](const TrackFormat& f) { out.planes.assign(f.channels, Plane{}); },
      [&](const Buffer& b) { append_samples(b, out.planes); }));
  out.sample_rate = fmt.sample_rate;
  out.channels = fmt.channels;
  return out;
}

// Decodes up to `duration` seconds from `start` of one track, where `track` counts audio tracks
// only and is not FFmpeg's stream index. The seek is tried whatever the codec, and any landing at
// or before the start is accepted; surplus samples are cut off. A range reaching past the track's
// end gives fewer samples, not an error.
Result<DecodedAudio> decode_range(const std::filesystem::path& path, std::size_t track, double start, double duration) {
  auto opened = TAVRIN_TRY(Input::open(path, Input::ProbeFailure::Unsupported));
  std::unique_ptr<Input> in = std::move(opened);
  const auto tracks = in->audio_streams();
  if (track >= tracks.size())
    return std::unexpected(AudioError::decode(
        fmt::format("audio track {} out of range: file has {} audio track(s)", track, tracks.size())));
  const int st = tracks[track];
  const std::uint32_t rate = in->sample_rate(st);
  if (rate == 0) return std::unexpected(AudioError::decode("Unknown sample rate"));
  const std::uint16_t channels = in->declared_channels(st).value_or(2);
  auto dec_r = TAVRIN_TRY(Decoder::create(*in, st));
  std::unique_ptr<Decoder> dec = std::move(dec_r);

  // At 48000 Hz, a start of 1.5 and a duration of 0.25 give frame 72000 and 12000 wanted samples.
  // Negative values become 0, and with nothing wanted the decoding loop does not run.
  const std::uint64_t start_frame = round_u64(std::max(start, 0.0) * rate);
  const std::uint64_t want = round_u64(std::max(duration, 0.0) * rate);

  auto reopen = [&]() -> Result<void> {
    dec.reset();
    in.reset();
    auto again = TAVRIN_TRY(Input::open(path, Input::ProbeFailure::Unsupported));
    in = std::move(again);
    auto d = TAVRIN_TRY(Decoder::create(*in, st));
    dec = std::move(d);
    return {};
  };

  // Nothing: the position is the first decoded frame's, after a seek.
  std::optional<std::uint64_t> position = 0;
  const AVRational tb = in->ctx()->streams[st]->time_base;
  if (start_frame > 0 && tb.num > 0 && tb.den > 0) {
    if (seek_to_seconds(*in, st, start)) {
      dec->reset();
      position.reset();
    } else {
      // After a failed seek the reader's place is not relied on: a fresh input makes position 0
      // true again.
      TAVRIN_TRY_VOID(reopen());
      position = 0;
    }
  }

  DecodedAudio out;
  out.sample_rate = rate;
  out.channels = channels;
  out.planes.assign(channels, Plane{});
  std::vector<Plane> scratch(channels);
  bool fall_back = false;
  while (out.planes[0].size() < want) {
    auto step = dec->next(*in, [&](const Buffer& b, std::int64_t pts) {
      // Each buffer is converted into `scratch` first, so that only the part inside the range is
      // copied to the result. Clearing keeps the allocated memory for the next buffer.
      for (auto& p : scratch) p.clear();
      append_samples(b, scratch);
      const std::uint64_t n = scratch[0].size();
      if (n == 0) return;
      if (!position) {
        std::uint64_t reached = pts == INT64_MIN ? UINT64_MAX : position_of(*in, st, pts, rate);
        // Landing past the start would lose the samples in between, so decoding begins again from
        // 0. A frame without a timestamp is handled the same way.
        if (reached > start_frame) {
          fall_back = true;
          return;
        }
        position = reached;
      }
      std::uint64_t& pos = *position;
      if (pos + n <= start_frame) {
        pos += n;
        return;
      }
      // With start_frame 72000, pos 71680 and n 1024, the first 320 samples are skipped and 704
      // taken. Buffers that end at or before the start have already returned, so skip is less than
      // n and the subtraction below cannot wrap.
      const std::uint64_t skip = start_frame >= pos ? start_frame - pos : 0;
      const std::uint64_t take = std::min<std::uint64_t>(want - out.planes[0].size(), n - skip);
      const std::size_t m = std::min(scratch.size(), out.planes.size());
      for (std::size_t i = 0; i < m; ++i) {
        const Plane& s = scratch[i];
        if (s.size() < skip) continue;
        const std::uint64_t t = std::min<std::uint64_t>(take, s.size() - skip);
        out.planes[i].insert(out.planes[i].end(), s.begin() + static_cast<std::ptrdiff_t>(skip),
                             s.begin() + static_cast<std::ptrdiff_t>(skip + t));
      }
      pos += n;
    });
    if (fall_back) {
      fall_back = false;
      TAVRIN_TRY_VOID(reopen());
      position = 0;
      for (auto& p : out.planes) p.clear();
      continue;
    }
    if (step == Decoder::Step::End) break;
  }
  return out;
}

namespace {
// Channel counts of every audio track; a track without a layout cannot be numbered across.
Result<std::vector<std::uint16_t>> track_channel_counts(const std::filesystem::path& path) {
  auto opened = TAVRIN_TRY(Input::open(path, Input::ProbeFailure::Unsupported));
  std::vector<std::uint16_t> counts;
  for (int st : (opened)->audio_streams()) {
    // The default of 2 used elsewhere will not do here: a wrong count would shift the channel
    // numbers of all later tracks. One such track therefore fails the whole call, even if none of
    // its channels is wanted.
    auto c = (opened)->declared_channels(st);
    if (!c) return std::unexpected(AudioError::decode("音频轨缺失声道数信息，无法确定跨轨声道编号"));
    counts.push_back(*c);
  }
  return counts;
}

AudioError rate_mismatch(std::size_t track, std::uint32_t rate, std::uint32_t first) {
  return AudioError::decode(
      fmt::format("音轨 {} 的采样率 {} 与其余音轨 {} 不一致，暂不支持跨采样率取声道", track, rate, first));
}
}  // namespace

// Turns file-wide channel numbers into pairs of track and channel, decodes each needed track once,
// then picks the planes in the order asked for. All numbers are checked before any decoding
// starts.
Result<ChannelPlanes> decode_channels(const std::filesystem::path& path, std::span<const std::uint16_t> channels,
                                      double start, double duration) {
  if (channels.empty()) return std::unexpected(AudioError::decode("未指定要取的声道"));
  auto counts = TAVRIN_TRY(track_channel_counts(path));
  std::uint64_t total = 0;
  for (auto c : counts) total += c;
  std::vector<std::pair<std::size_t, std::size_t>> wanted;  // (track, channel within track)
  for (std::uint16_t c : channels) {
    if (c == 0) return std::unexpected(AudioError::decode("声道号为 0，不合法"));
    if (c > total)
      return std::unexpected(AudioError::decode(
          fmt::format("声道 {} 越界：该文件共有 {} 路（分布在 {} 条音频轨上）", c, total, counts.size())));
    std::uint64_t before = 0;
    for (std::size_t t = 0; t < counts.size(); ++t) {
      // `before` counts the channels of the earlier tracks. With tracks of 2, 1 and 6 channels,
      // number 4 passes the first two (before = 3) and becomes channel 0 of track 2.
      if (before + (counts)[t] >= c) {
        wanted.emplace_back(t, static_cast<std::size_t>(c - before - 1));
        break;
      }
      before += (counts)[t];
    }
  }
  std::vector<std::size_t> tracks;
  for (auto& w : wanted) tracks.push_back(w.first);
  std::sort(tracks.begin(), tracks.end());
  // `unique` removes only neighbouring duplicates, hence the sort. Without this step, two channels
  // of one track would decode it twice.
  tracks.erase(std::unique(tracks.begin(), tracks.end()), tracks.end());
  std::map<std::size_t, DecodedAudio> decoded;
  std::optional<std::uint32_t> first_rate;
  for (std::size_t t : tracks) {
    auto d = TAVRIN_TRY(decode_range(path, t, start, duration));
    // The result carries a single rate, so planes of different rates cannot share it; the first
    // track decoded sets the rate for the rest.
    if (!first_rate) first_rate = d.sample_rate;
    else if (d.sample_rate != *first_rate) return std::unexpected(rate_mismatch(t, d.sample_rate, *first_rate));
    decoded.emplace(t, std::move(d));
  }
  ChannelPlanes out;
  out.sample_rate = first_rate.value_or(0);
  for (auto& [t, c] : wanted) {
    auto it = decoded.find(t);
    if (it == decoded.end()) return std::unexpected(AudioError::decode(fmt::format("音轨 {} 解码结果缺失", t)));
    // decode_range opened the file anew, so its plane count is checked and not assumed to match
    // the counts read earlier.
    if (c >= it->second.planes.size())
      return std::unexpected(AudioError::decode(
          fmt::format("音轨 {} 的第 {} 路不存在（该轨有 {} 路）", t, c, it->second.planes.size())));
    // Copied, not moved, because a channel may be asked for more than once: {1, 1} gives two equal
    // planes.
    out.planes.push_back(it->second.planes[c]);
  }
  return out;
}

// Joins the tracks' planes in order, so plane i is channel number i + 1 as decode_channels counts
// them. Planes can differ in length when one track ends before the range does.
Result<ChannelPlanes> decode_all_channels(const std::filesystem::path& path, double start, double duration) {
  auto counts = TAVRIN_TRY(track_channel_counts(path));
  if (counts.empty()) return std::unexpected(AudioError::decode("该文件没有任何音频轨"));
  ChannelPlanes out;
  std::optional<std::uint32_t> first_rate;
  for (std::size_t t = 0; t < counts.size(); ++t) {
    auto d = TAVRIN_TRY(decode_range(path, t, start, duration));
    if (!first_rate) first_rate = d.sample_rate;
    else if (d.sample_rate != *first_rate) return std::unexpected(rate_mismatch(t, d.sample_rate, *first_rate));
    for (auto& p : d.planes) out.planes.push_back(std::move(p));
  }
  out.sample_rate = first_rate.value_or(0);
  return out;
}

// Averages the planes over the length of the first one. Longer planes are cut, and shorter ones
// add nothing past their end but still count in the divisor: {1.0, 1.0} with {0.5} gives {0.75,
// 0.5}.
std::vector<float> mix_to_mono(std::vector<Plane> planes) {
  if (planes.empty()) return {};
  if (planes.size() == 1) return std::move(planes[0]);
  const std::size_t n = planes[0].size();
  const float count = static_cast<float>(planes.size());
  std::vector<float> out(n, 0.0f);
  for (const auto& p : planes) {
    const std::size_t m = std::min(n, p.size());
    for (std::size_t i = 0; i < m; ++i) out[i] += p[i];
  }
  for (auto& v : out) v /= count;
  return out;
}

// Scaling by 32767 keeps the range symmetric: -1.0 becomes -32767, and 0.5 becomes 16383 because
// 16383.5 is truncated.
std::vector<std::int16_t> convert_to_i16(std::span<const float> plane) {
  std::vector<std::int16_t> out(plane.size());
  for (std::size_t i = 0; i < plane.size(); ++i) out[i] = to_i16(plane[i]);
  return out;
}

}  // namespace audio::decode
