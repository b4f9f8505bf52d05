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

// Decode times are followed up to here; a sample decoded later is never shown.
constexpr std::int64_t kLatest = std::numeric_limits<std::int64_t>::max() / 2;
// Beyond every sample's composition time and the end of its duration.
constexpr std::int64_t kNever = kLatest + (std::int64_t{1} << 34);

// Samples in decode order of one duration and one composition offset: the first's index, how many, the
// first's decode and composition time (its decode time plus the offset) and the duration of each.
struct Run {
  std::uint32_t index = 0, count = 0;
  std::int64_t decode = 0, shown = 0;
  std::uint32_t duration = 0;
  std::int64_t shown_at(std::uint32_t k) const { return shown + std::int64_t{k} * duration; }
};

// Calls `f(run)` for the runs of the track's table in decode order until `f` answers false. A sample past
// the offsets listed has none.
template <class F>
void for_each_run(const Track& t, F&& f) {
  const std::uint32_t samples = t.tables.stsz->sample_count;
  using Offsets = std::span<const std::pair<std::uint32_t, std::int32_t>>;
  const Offsets offsets = t.ctts ? Offsets(t.ctts->entries) : Offsets();
  std::size_t run = 0;
  std::uint32_t used = 0;  // of the offset run's samples
  std::int64_t time = 0;
  std::uint32_t index = 0;
  for (auto [n, d] : t.stts->entries) {
    for (std::uint32_t left = n; left > 0;) {
      if (index >= samples || time > kLatest) return;
      while (run < offsets.size() && used >= offsets[run].first) {
        ++run;
        used = 0;
      }
      std::uint32_t take = std::min(left, samples - index);
      std::int64_t offset = 0;
      if (run < offsets.size()) {
        offset = offsets[run].second;
        take = std::min(take, offsets[run].first - used);
        used += take;
      }
      if (d > 0) take = static_cast<std::uint32_t>(std::min<std::int64_t>(take, (kLatest - time) / d + 1));
      if (!f(Run{index, take, time, time + offset, d})) return;
      time += std::int64_t{take} * d;
      index += take;
      left -= take;
    }
  }
}

// How many of the times in `v` are at or before `x`, and how many before it.
std::uint64_t up_to(const std::vector<std::int64_t>& v, std::int64_t x) {
  return static_cast<std::uint64_t>(std::upper_bound(v.begin(), v.end(), x) - v.begin());
}
std::uint64_t before(const std::vector<std::int64_t>& v, std::int64_t x) {
  return static_cast<std::uint64_t>(std::lower_bound(v.begin(), v.end(), x) - v.begin());
}

// Over the times `v` (in order), the sum of the run's samples shown at or after each, for a run of samples
// of some duration and at most `most` of the times within its span; none where more of them are.
std::optional<std::uint64_t> shown_from_each(const Run& r, const std::vector<std::int64_t>& v, std::uint64_t most) {
  const std::int64_t last = r.shown_at(r.count - 1);
  const auto from = std::upper_bound(v.begin(), v.end(), r.shown), to = std::upper_bound(from, v.end(), last);
  if (static_cast<std::uint64_t>(to - from) > most) return std::nullopt;
  std::uint64_t sum = std::uint64_t{r.count} * static_cast<std::uint64_t>(from - v.begin());
  // A time within the span: the samples from the first at or after it.
  for (auto x = from; x != to; ++x)
    sum += r.count - static_cast<std::uint64_t>((*x - r.shown + r.duration - 1) / r.duration);
  return sum;
}

}  // namespace

// The samples an edit list shows when it shows less than the whole media: how many, their bytes and the time
// they are shown for, in media units. A part's media time counts composition time, and each part shows the
// samples whose own composition time (decode time plus the sample's own offset) falls in the media its time
// passes through at its rate (a part at half the rate shows half as many samples for as long), as a player
// shows them: a cut whose decode order ends before some of the pictures shown ahead of it shows the pictures
// it holds, no more. A part at rate 0 holds one sample for its time: the one whose time holds its start, or
// the first picture for a start before it. The media spans, in composition time, from its first picture to
// the end of its last; a part is counted up to there (a sample shown twice counted twice). None for a track
// shown whole, or with edits this reader does not follow (a part played backwards among them).
std::optional<Presented> presented_range(const Track& t, std::uint32_t movie_scale) {
  constexpr std::int32_t kOwnRate = 0x10000;
  if (t.edits.empty() || !t.stts || !t.tables.stsz || !t.mdhd || !t.mdhd->timescale || !movie_scale) return std::nullopt;
  const auto shown = static_cast<std::size_t>(
      std::count_if(t.edits.begin(), t.edits.end(), [](const box::EditEntry& e) { return e.media_time != -1; }));
  if (shown == 0) return std::nullopt;
  const auto& sizes = *t.tables.stsz;
  // The media's span in composition time, from its first picture (and that sample's size) to the end of its
  // last, and the least offset, below which no sample is shown ahead of its decode time.
  std::int64_t first = kNever, last = std::numeric_limits<std::int64_t>::min(), least_offset = 0;
  std::uint32_t first_size = 0;
  for_each_run(t, [&](const Run& r) {
    if (r.shown < first) {
      first = r.shown;
      first_size = sizes.size_of(r.index);
    }
    last = std::max(last, r.shown_at(r.count - 1) + std::int64_t{r.duration});
    least_offset = std::min(least_offset, r.shown - r.decode);
    return true;
  });
  if (first >= last || last <= 0) return std::nullopt;
  const auto media_start = static_cast<std::uint64_t>(std::max<std::int64_t>(first, 0)),
             media_end = static_cast<std::uint64_t>(last);
  // Where the parts begin and where they end in composition time, each list in time order: a sample is shown
  // as many times as there are parts begun by its time and not yet ended. The parts that hold a picture:
  // where each holds it. At most two numbers a part, as an edit list may hold millions.
  std::vector<std::int64_t> starts, ends, holds;
  starts.reserve(shown);
  ends.reserve(shown);
  auto time_of = [](std::uint64_t x) { return static_cast<std::int64_t>(std::min<std::uint64_t>(x, kNever)); };
  Presented p;
  for (const auto& e : t.edits) {
    if (e.media_time == -1) continue;  // an empty edit
    if (e.media_time < 0 || e.segment_duration == 0 || e.segment_duration == kUnknownDuration || e.media_rate < 0)
      return std::nullopt;
    auto time = checked::number<std::uint64_t>(static_cast<long double>(e.segment_duration) * t.mdhd->timescale /
                                               movie_scale);
    if (!time || *time == 0) return std::nullopt;
    const auto start = static_cast<std::uint64_t>(e.media_time);
    if (e.media_rate == 0) {
      if (start >= media_end) continue;
      p.duration = checked::saturating_add(p.duration, *time);
      holds.push_back(time_of(start));
      continue;
    }
    auto length = e.media_rate == kOwnRate ? time
                                           : checked::number<std::uint64_t>(static_cast<long double>(*time) *
                                                                            e.media_rate / kOwnRate);
    if (!length || *length == 0) return std::nullopt;
    // One part from the media's first picture, or before it, to the end of its last or beyond shows the
    // track whole.
    if (shown == 1 && first >= 0 && start <= media_start && checked::saturating_add(start, *length) >= media_end)
      return std::nullopt;
    if (start >= media_end) continue;
    const std::uint64_t end = std::min(media_end, checked::saturating_add(start, *length));
    auto showing = e.media_rate == kOwnRate ? std::optional<std::uint64_t>(end - start)
                                            : checked::number<std::uint64_t>(static_cast<long double>(end - start) *
                                                                             kOwnRate / e.media_rate);
    if (!showing) return std::nullopt;
    p.duration = checked::saturating_add(p.duration, *showing);
    starts.push_back(time_of(start));
    ends.push_back(time_of(end));
  }
  std::sort(starts.begin(), starts.end());
  std::sort(ends.begin(), ends.end());
  std::sort(holds.begin(), holds.end());
  // A picture held before the first is the first.
  const std::uint64_t held_first = first >= 0 ? before(holds, first) : 0;
  p.count = held_first;
  p.bytes = checked::saturating_mul(held_first, first_size);
  // No sample is shown at or after where the last part ends and the last held picture is, and none decoded
  // from there less the least offset.
  const std::int64_t reach = std::max(ends.empty() ? 0 : ends.back(), holds.empty() ? 0 : holds.back() + 1);
  auto add = [&](std::uint64_t times, std::uint32_t size) {
    p.count = checked::saturating_add(p.count, times);
    p.bytes = checked::saturating_add(p.bytes, checked::saturating_mul(times, size));
  };
  for_each_run(t, [&](const Run& r) {
    if (r.decode + least_offset >= reach) return false;
    // Samples of one size and no duration: all shown at one time, each as often as the parts open then.
    if (sizes.sample_size != 0 && r.duration == 0) {
      add(checked::saturating_mul(r.count, up_to(starts, r.shown) - up_to(ends, r.shown)), sizes.sample_size);
      return true;
    }
    // Samples of one size, of one duration, with fewer part ends within their span than samples: counted
    // together, each part's samples those from its start less those from its end, each held picture the
    // sample whose time holds it.
    if (sizes.sample_size != 0) {
      const auto from_starts = shown_from_each(r, starts, r.count);
      const auto from_ends = from_starts ? shown_from_each(r, ends, r.count) : std::nullopt;
      if (from_ends) {
        const std::int64_t end = r.shown_at(r.count - 1) + std::int64_t{r.duration};
        add(*from_starts - *from_ends + before(holds, end) - before(holds, r.shown), sizes.sample_size);
        return true;
      }
    }
    for (std::uint32_t k = 0; k < r.count; ++k) {
      if (r.decode + std::int64_t{k} * r.duration + least_offset >= reach) return false;
      const std::int64_t at = r.shown_at(k), until = at + std::int64_t{r.duration};
      // The parts begun by its time less those ended by it, and the held pictures in its time.
      add(up_to(starts, at) - up_to(ends, at) + before(holds, until) - before(holds, at), sizes.size_of(r.index + k));
    }
    return true;
  });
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
