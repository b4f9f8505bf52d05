// The rates of the MP4/QuickTime metadata walk: a video track's frame rate from its samples' durations, the
// part of a track an edit list shows, bit rates, and how many frames a timecode frame spans.
#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

#include "media_metadata/checked.hpp"
#include "media_metadata/mp4/metadata_visitor.hpp"
#include "walk.hpp"

namespace media_metadata::mp4 {

namespace walk {

std::optional<std::uint64_t> rate_of(std::uint64_t bytes, std::uint64_t duration, std::uint32_t timescale) {
  if (duration == kUnknownDuration || bytes == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  return checked::bits_per_second(bytes, duration, timescale);
}

namespace {

// Calls `f(decode time, composition time, duration, index)` for each sample of the track's table in decode
// order until `f` answers false, the composition time its decode time plus its own offset (none for a
// sample past the offsets listed).
template <class F>
void for_each_sample(const Track& t, F&& f) {
  constexpr auto kLatest = std::numeric_limits<std::int64_t>::max() / 2;
  const std::uint32_t samples = t.tables.stsz->sample_count;
  const std::span<const std::pair<std::uint32_t, std::int64_t>> offsets =
      t.ctts ? std::span(t.ctts->entries) : std::span<const std::pair<std::uint32_t, std::int64_t>>();
  std::size_t run = 0;
  std::uint32_t used = 0;  // of the run's samples
  std::uint64_t time = 0;
  std::uint32_t index = 0;
  for (auto [n, d] : t.stts->entries)
    for (std::uint32_t k = 0; k < n; ++k, ++index) {
      if (index >= samples) return;
      while (run < offsets.size() && used >= offsets[run].first) {
        ++run;
        used = 0;
      }
      std::int64_t offset = 0;
      if (run < offsets.size()) {
        offset = offsets[run].second;
        ++used;
      }
      const auto decode = static_cast<std::int64_t>(std::min<std::uint64_t>(time, kLatest));
      if (!f(decode, decode + offset, d, index)) return;
      time = checked::saturating_add(time, d);
    }
}

}  // namespace

// The samples an edit list shows when it shows less than the whole media: how many, their bytes and the time
// they are shown for, in media units. A part's media time counts composition time, and each part shows the
// samples whose own composition time (decode time plus the sample's own offset) falls in the media its time
// passes through at its rate (a part at half the rate shows half as many samples for as long), as a player
// shows them: a cut whose decode order ends before some of the pictures shown ahead of it shows the pictures
// it holds, no more. A part at rate 0 holds one sample for its time: the one shown at its start, or the first
// picture for a start before it. The media spans, in composition time, from its first picture to the end of
// its last; a part is counted up to there (a sample shown twice counted twice). None for a track shown whole,
// or with edits this reader does not follow (a part played backwards among them).
std::optional<Presented> presented_range(const Track& t, std::uint32_t movie_scale) {
  constexpr std::int32_t kOwnRate = 0x10000;
  if (t.edits.empty() || !t.stts || !t.tables.stsz || !t.mdhd || !t.mdhd->timescale || !movie_scale) return std::nullopt;
  const auto shown = static_cast<std::size_t>(
      std::count_if(t.edits.begin(), t.edits.end(), [](const box::EditEntry& e) { return e.media_time != -1; }));
  if (shown == 0) return std::nullopt;
  // A part's start in the media, its time in media units and the media its time passes through (0 for a part
  // that holds a picture); none for a part this reader does not follow.
  struct Span {
    std::uint64_t start = 0, time = 0, length = 0;
  };
  auto span_of = [&](const box::EditEntry& e) -> std::optional<Span> {
    if (e.media_time < 0 || e.segment_duration == 0 || e.segment_duration == kUnknownDuration || e.media_rate < 0)
      return std::nullopt;
    auto time = checked::number<std::uint64_t>(static_cast<long double>(e.segment_duration) * t.mdhd->timescale /
                                               movie_scale);
    if (!time || *time == 0) return std::nullopt;
    Span s{static_cast<std::uint64_t>(e.media_time), *time, 0};
    if (e.media_rate == 0) return s;
    auto length = e.media_rate == kOwnRate ? time
                                           : checked::number<std::uint64_t>(static_cast<long double>(*time) *
                                                                            e.media_rate / kOwnRate);
    if (!length || *length == 0) return std::nullopt;
    s.length = *length;
    return s;
  };
  // Where the parts begin and where they end in composition time, each list in time order: a sample is shown
  // as many times as there are parts begun by its time and not yet ended. The parts that hold a picture:
  // where each holds it. At most two numbers a part, as an edit list may hold millions.
  std::vector<std::uint64_t> starts, ends, holds;
  starts.reserve(shown);
  ends.reserve(shown);
  for (const auto& e : t.edits) {
    if (e.media_time == -1) continue;  // an empty edit
    auto s = span_of(e);
    if (!s) return std::nullopt;
    if (s->length == 0) {
      holds.push_back(s->start);
      continue;
    }
    starts.push_back(s->start);
    ends.push_back(checked::saturating_add(s->start, s->length));
  }
  std::sort(starts.begin(), starts.end());
  std::sort(ends.begin(), ends.end());
  std::sort(holds.begin(), holds.end());
  // No sample is shown at or after where the last part ends and the last held picture is; none is shown
  // ahead of its decode time by more than the least offset.
  constexpr auto kLatest = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 2);
  const std::uint64_t reach = std::min(kLatest, std::max(ends.empty() ? 0 : ends.back(), holds.empty() ? 0 : holds.back() + 1));
  std::int64_t least_offset = 0;
  if (t.ctts)
    for (auto [n, o] : t.ctts->entries)
      if (n > 0) least_offset = std::min(least_offset, o);
  // How many of the times in `v` are at or before `x`, and how many before it.
  auto up_to = [](const std::vector<std::uint64_t>& v, std::uint64_t x) {
    return static_cast<std::uint64_t>(std::upper_bound(v.begin(), v.end(), x) - v.begin());
  };
  auto before = [](const std::vector<std::uint64_t>& v, std::uint64_t x) {
    return static_cast<std::uint64_t>(std::lower_bound(v.begin(), v.end(), x) - v.begin());
  };
  // The samples up to the reach: those shown, and the media's span in composition time, from its first
  // picture (and that picture's size) to the end of its last; past the reach it runs on beyond it.
  const auto& sizes = *t.tables.stsz;
  Presented p;
  std::int64_t first = std::numeric_limits<std::int64_t>::max(), last = std::numeric_limits<std::int64_t>::min();
  std::uint32_t first_size = 0;
  bool beyond = false;
  for_each_sample(t, [&](std::int64_t decode, std::int64_t time, std::uint32_t d, std::uint32_t index) {
    if (decode + least_offset >= static_cast<std::int64_t>(reach)) {
      beyond = true;
      return false;
    }
    if (time < first) {
      first = time;
      first_size = sizes.size_of(index);
    }
    last = std::max(last, time + std::int64_t{d});
    if (time < 0) return true;
    const auto at = static_cast<std::uint64_t>(time), until = checked::saturating_add(at, d);
    // The parts begun by its time less those ended by it, and the held pictures in its time.
    const std::uint64_t times = up_to(starts, at) - up_to(ends, at) + before(holds, until) - before(holds, at);
    p.count = checked::saturating_add(p.count, times);
    p.bytes = checked::saturating_add(p.bytes, checked::saturating_mul(times, sizes.size_of(index)));
    return true;
  });
  if (first >= last || last <= 0) return std::nullopt;
  const auto media_start = static_cast<std::uint64_t>(std::max<std::int64_t>(first, 0));
  const std::uint64_t media_end = beyond ? std::max(static_cast<std::uint64_t>(last), reach + 1) : static_cast<std::uint64_t>(last);
  // A picture held before the first is the first.
  const std::uint64_t held_first = first >= 0 ? before(holds, media_start) : 0;
  p.count = checked::saturating_add(p.count, held_first);
  p.bytes = checked::saturating_add(p.bytes, checked::saturating_mul(held_first, first_size));
  // The time each part is shown for, up to the media's end.
  for (const auto& e : t.edits) {
    if (e.media_time == -1) continue;
    const Span s = *span_of(e);
    if (s.start >= media_end) continue;
    if (s.length == 0) {
      p.duration = checked::saturating_add(p.duration, s.time);
      continue;
    }
    // One part from the media's first picture, or before it, to the end of its last or beyond shows the
    // track whole.
    if (shown == 1 && first >= 0 && s.start <= media_start && checked::saturating_add(s.start, s.length) >= media_end)
      return std::nullopt;
    const std::uint64_t end = std::min(media_end, checked::saturating_add(s.start, s.length));
    auto showing = e.media_rate == kOwnRate ? std::optional<std::uint64_t>(end - s.start)
                                            : checked::number<std::uint64_t>(static_cast<long double>(end - s.start) *
                                                                             kOwnRate / e.media_rate);
    if (!showing) return std::nullopt;
    p.duration = checked::saturating_add(p.duration, *showing);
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
