// The rates of the MP4/QuickTime metadata walk: a video track's frame rate from its samples' durations, the
// part of a track an edit list shows, bit rates, and how many frames a timecode frame spans.
#include <algorithm>
#include <cmath>
#include <limits>

#include "media_metadata/checked.hpp"
#include "media_metadata/mp4/metadata_visitor.hpp"
#include "walk.hpp"

namespace media_metadata::mp4 {

namespace walk {

std::optional<std::uint64_t> rate_of(std::uint64_t bytes, std::uint64_t duration, std::uint32_t timescale) {
  if (duration == kUnknownDuration || bytes == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return checked::bits_per_second(bytes, duration, timescale);
}

// The samples an edit list shows when it shows less than the whole media: how many, their bytes and the time
// they are shown for, in media units. Each part shows the media its time passes through at its rate (a part
// at half the rate shows half as many samples for as long), and a part at rate 0 holds the one sample at its
// start for its time. Every part is counted from its own start in the media, as a player shows it: the
// samples that begin in its time, up to the media's end (a sample shown twice counted twice), and a held
// picture the sample at its start; the start of a single part is in composition time, often only the shift
// of the first composition time. None for a track shown whole, or with edits this reader does not follow (a
// part played backwards among them).
std::optional<Presented> presented_range(const Track& t, std::uint32_t movie_scale) {
  constexpr std::int32_t kOwnRate = 0x10000;
  if (t.edits.empty() || !t.stts || !t.tables.stsz || !t.mdhd || !t.mdhd->timescale || !movie_scale) return std::nullopt;
  const std::uint64_t media = t.media_duration();
  const auto shown = static_cast<std::size_t>(
      std::count_if(t.edits.begin(), t.edits.end(), [](const box::EditEntry& e) { return e.media_time != -1; }));
  if (shown == 0) return std::nullopt;
  // Where the parts begin and where they end in media units, each list in time order: a sample is shown as
  // many times as there are parts begun by its start and not yet ended. The parts that hold a picture: where
  // in the media each holds it. At most two numbers a part, as an edit list may hold millions.
  std::vector<std::uint64_t> starts, ends, holds;
  starts.reserve(shown);
  ends.reserve(shown);
  Presented p;
  for (const auto& e : t.edits) {
    if (e.media_time == -1) continue;  // an empty edit
    if (e.media_time < 0 || e.segment_duration == 0 || e.segment_duration == kUnknownDuration || e.media_rate < 0)
      return std::nullopt;
    auto time = checked::number<std::uint64_t>(static_cast<long double>(e.segment_duration) * t.mdhd->timescale /
                                               movie_scale);
    if (!time || *time == 0) return std::nullopt;
    auto start = static_cast<std::uint64_t>(e.media_time);
    // The start of the one part counts composition time, which runs ahead of the samples' own by the first
    // sample's offset.
    if (shown == 1) {
      const std::uint64_t shift = t.first_composition_offset && *t.first_composition_offset > 0
                                      ? static_cast<std::uint64_t>(*t.first_composition_offset) : 0;
      start = start > shift ? start - shift : 0;
    }
    if (e.media_rate == 0) {
      if (start >= media) continue;
      p.duration = checked::saturating_add(p.duration, *time);
      holds.push_back(start);
      continue;
    }
    auto length = e.media_rate == kOwnRate ? time
                                           : checked::number<std::uint64_t>(static_cast<long double>(*time) *
                                                                            e.media_rate / kOwnRate);
    if (!length || *length == 0) return std::nullopt;
    // One part from the media's start for as long as the media or longer shows the track whole.
    if (shown == 1 && start == 0 && *length >= media) return std::nullopt;
    if (start >= media) continue;
    const std::uint64_t end = std::min(media, checked::saturating_add(start, *length));
    auto showing = e.media_rate == kOwnRate ? std::optional<std::uint64_t>(end - start)
                                            : checked::number<std::uint64_t>(static_cast<long double>(end - start) *
                                                                             kOwnRate / e.media_rate);
    if (!showing) return std::nullopt;
    p.duration = checked::saturating_add(p.duration, *showing);
    starts.push_back(start);
    ends.push_back(end);
  }
  std::sort(starts.begin(), starts.end());
  std::sort(ends.begin(), ends.end());
  std::sort(holds.begin(), holds.end());
  const auto& sizes = *t.tables.stsz;
  std::uint64_t time = 0, index = 0, open = 0;
  std::size_t begun = 0, ended = 0, held = 0;
  auto pending = [&] { return ended < ends.size() || held < holds.size(); };
  for (auto [n, d] : t.stts->entries) {
    for (std::uint32_t k = 0; k < n && index < sizes.sample_count && pending(); ++k, ++index) {
      for (; begun < starts.size() && starts[begun] <= time; ++begun) ++open;
      for (; ended < ends.size() && ends[ended] <= time; ++ended) --open;
      const std::uint64_t next = checked::saturating_add(time, d);
      std::uint64_t times = open;
      for (; held < holds.size() && holds[held] < next; ++held) ++times;
      p.count = checked::saturating_add(p.count, times);
      p.bytes = checked::saturating_add(p.bytes, checked::saturating_mul(times, sizes.size_of(static_cast<std::uint32_t>(index))));
      time = next;
    }
    if (index >= sizes.sample_count || !pending()) break;
  }
  if (p.count == 0 || p.duration == 0) return std::nullopt;
  return p;
}

}  // namespace walk

namespace {

// The standard rate, n or n × 1000/1001 frames a second, nearest to that of `intervals` sample durations over
// `units` at `per_second` units a second, if its time for them is within `tolerance` units of theirs. None
// where the tolerance is half the step from one whole rate to the next or more: the time names no one rate.
std::optional<long double> standard_rate(std::uint64_t intervals, std::uint64_t units, std::uint32_t per_second,
                                         long double tolerance) {
  if (intervals == 0 || units == 0 || per_second == 0) return std::nullopt;
  const long double time = static_cast<long double>(intervals) * per_second;
  const long double mean = time / static_cast<long double>(units);
  std::optional<long double> best;
  long double best_off = tolerance;
  for (long double scale : {1.0L, 1000.0L / 1001.0L})
    for (long double n : {std::floor(mean / scale), std::ceil(mean / scale)}) {
      if (n < 1) continue;
      const long double rate = n * scale, off = std::fabs(static_cast<long double>(units) - time / rate);
      if (2 * tolerance >= time / (rate * (rate + 1))) return std::nullopt;
      if (off < best_off || (!best && off <= best_off)) {
        best = rate;
        best_off = off;
      }
    }
  return best;
}

// The frame rate of a video track from its samples' durations at `ts` units a second. The last sample's
// duration is left out where the rate is one: a muxer guesses it, or stretches it to the sound's end.
// - Where all but a few samples, at most one in twenty, have one duration give or take the timestamps'
//   rounding (two units, or a millisecond for a track copied from Matroska: 1501 and 1502 at 90000 units
//   for 59.94 a second are one duration), and the others add at most a
//   tenth of the time beyond the frames they stand for, the rate is theirs: the standard rate (n or
//   n × 1000/1001 a second) their time names, else their own. The others are a join's longer sample in a movie
//   joined from pieces, or a first sample that holds the pictures before it (a short MPEG-4 Visual clip with
//   B-frames, a track that starts after its sound): over a short clip such a sample can bring the time of all
//   the samples to that of another standard rate, which the regular ones do not show.
// - At a time scale that is no multiple of the rate the durations alternate (29.97 a second at 1000 units:
//   33, 33, 34); where they vary beyond that rounding, the time from the first sample to the last is that of
//   a standard rate within the rounding: that rate.
// - Otherwise the rate varies, and is the mean over every sample (as mediainfo gives it).
std::optional<double> video_frame_rate(const box::DurationTally& d, std::uint32_t ts) {
  const std::uint64_t n = d.samples(), sum = d.sum();
  if (n == 0 || sum == 0 || ts == 0 || sum == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  const long double rounding = std::max(2.0L, ts / 1000.0L);
  const bool leave_last = n >= 2 && d.last() < sum;
  if (auto common = d.most_common_within(static_cast<std::uint32_t>(rounding)); common && *common > 0) {
    const std::uint32_t jitter = std::min(static_cast<std::uint32_t>(rounding), *common / 4);
    const std::uint32_t low = *common - jitter,
                        high = *common > std::numeric_limits<std::uint32_t>::max() - jitter ? *common : *common + jitter;
    auto [regular, units] = d.within(low, high);
    std::uint64_t counted = n;
    if (leave_last) {
      --counted;
      if (d.last() >= low && d.last() <= high && regular > 0) {
        --regular;
        units -= std::min<std::uint64_t>(units, d.last());
      }
    }
    const std::uint64_t others = counted - std::min(counted, regular);
    // The time the other samples hold beyond the frames they stand for: a join's sound overhang is short, a
    // gap of a variable rate (a screen recording that paused) long.
    const long double time = static_cast<long double>(leave_last ? sum - d.last() : sum),
                      beyond = time - static_cast<long double>(units) -
                               static_cast<long double>(others) * static_cast<long double>(units) / static_cast<long double>(std::max<std::uint64_t>(regular, 1));
    if (regular > 0 && units > 0 && others <= counted / 20 && beyond <= time / 10) {
      if (auto s = standard_rate(regular, units, ts, rounding * static_cast<long double>(others + 1)))
        return checked::frame_rate(static_cast<double>(*s));
      return checked::rate_of_count(regular, units, ts);
    }
  }
  if (leave_last)
    if (auto s = standard_rate(n - 1, sum - d.last(), ts, rounding)) return checked::frame_rate(static_cast<double>(*s));
  return checked::rate_of_count(n, sum, ts);
}

}  // namespace

}  // namespace media_metadata::mp4

namespace media_metadata::mp4::metadata_visitor {

std::optional<double> track_frame_rate(const Track& t) {
  const std::uint32_t ts = t.mdhd ? t.mdhd->timescale : 0;
  box::DurationTally all;
  if (t.stts)
    for (auto [n, d] : t.stts->entries) all.add(d, n);
  all.merge(t.fragments.durations);
  if (auto rate = video_frame_rate(all, ts)) return rate;
  // No durations listed anywhere: the count over the track's duration, where that is known.
  const std::uint64_t dur = t.total_duration();
  if (all.samples() == 0 && dur != walk::kUnknownDuration) return checked::rate_of_count(t.sample_count(), dur, ts);
  return std::nullopt;
}

std::uint32_t timecode_expansion_ratio(std::optional<double> video_fps, double timecode_fps) {
  if (!video_fps || !std::isfinite(*video_fps) || *video_fps <= 0 || !std::isfinite(timecode_fps) || timecode_fps <= 0)
    return 1;
  // Rates beyond any real clip saturate; the quotient test below then gives 1 anyway.
  auto whole = [](double r) {
    double v = std::max(1.0, std::round(r));
    return v >= 1e18 ? std::uint64_t{1000000000000000000ull} : static_cast<std::uint64_t>(v);
  };
  std::uint64_t video = whole(*video_fps), tc = whole(timecode_fps);
  if (video < tc || video % tc != 0) return 1;
  std::uint64_t q = video / tc;
  return q < 9 ? static_cast<std::uint32_t>(q) : 1;
}

}  // namespace media_metadata::mp4::metadata_visitor
