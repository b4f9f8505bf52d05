/*
 * Cuts 16 kHz audio into stretches of speech by classing 30 ms frames with fvad, under the same
 * rules for a whole recording or a stream. segment takes all samples at once, and slice_samples
 * copies out one result. Stream takes chunks through push, then one finish: closed stretches and
 * finished parts queue in decided_, and release pads them and copies their samples. base_ is the
 * position in the recording of the first sample in kept_, so an absolute position minus base_
 * gives the index.
 */
#include "tavrin/asr/vad.hpp"

#include <audio/fvad.hpp>

#include <algorithm>
#include <new>

namespace tavrin_app_lib::asr::vad {

namespace {
constexpr std::size_t kFrame = 480;  // 30 ms at 16 kHz
constexpr std::uint64_t kFrameMs = 30;

// Frees the detector on every way out of segment, exceptions included.
struct Detector {
  Fvad* v = nullptr;
  ~Detector() { fvad_free(v); }
};
}  // namespace

std::vector<VadSegment> segment(std::span<const std::int16_t> samples, const VadConfig& config) {
  if (samples.empty()) return {};
  Detector det;
  det.v = fvad_new();
  if (!det.v) throw std::bad_alloc();
  fvad_set_sample_rate(det.v, 16000);
  fvad_set_mode(det.v, config.mode);
  const std::uint64_t total_ms = samples.size() / 16;

  std::vector<VadSegment> pieces;
  bool in_speech = false;
  std::uint64_t piece_start = 0, silence = 0, silence_start = 0;
  // A last partial frame is not classed, but total_ms counts it: 1000 samples make two frames, and
  // speech still open then ends at 62 ms.
  for (std::size_t k = 0; k + kFrame <= samples.size(); k += kFrame) {
    const std::uint64_t t = k / kFrame * kFrameMs;
    const bool speech = fvad_process(det.v, samples.data() + k, kFrame) == 1;
    if (!in_speech) {
      if (speech) {
        in_speech = true;
        piece_start = t;
        silence = 0;
      }
      continue;
    }
    if (speech) {
      silence = 0;
      continue;
    }
    // Zero means no silence is running, so the start is noted only at its first frame. The stretch
    // later ends there and not where the silence became long enough.
    if (silence == 0) silence_start = t;
    silence += kFrameMs;
    if (silence >= config.min_silence_ms) {
      pieces.push_back({piece_start, silence_start});
      in_speech = false;
      silence = 0;
    }
  }
  if (in_speech) pieces.push_back({piece_start, total_ms});

  std::vector<VadSegment> out;
  for (const auto& p : pieces) {
    // The length is tested before cutting and padding, so padding cannot lift a short noise over
    // the limit.
    if (p.end_ms - p.start_ms < config.min_speech_ms) continue;
    std::uint64_t s = p.start_ms;
    if (config.max_segment_ms > 0)
      while (p.end_ms - s > config.max_segment_ms) {
        out.push_back({s, s + config.max_segment_ms});
        s += config.max_segment_ms;
      }
    out.push_back({s, p.end_ms});
  }
  // Padding comes after cutting, so neighbouring parts overlap: with 30000 ms parts and 100 ms
  // padding, one ends at 30100 and the next starts at 29900.
  for (auto& p : out) {
    p.start_ms = p.start_ms > config.pad_ms ? p.start_ms - config.pad_ms : 0;
    p.end_ms = std::min(p.end_ms + config.pad_ms, total_ms);
  }
  return out;
}

std::vector<std::int16_t> slice_samples(std::span<const std::int16_t> samples, const VadSegment& piece) {
  const std::uint64_t n = samples.size();
  const std::uint64_t first = std::min<std::uint64_t>(piece.start_ms * 16, n);
  const std::uint64_t last = std::min<std::uint64_t>(piece.end_ms * 16, n);
  // Gives nothing for an empty piece or one that starts at or past the end of the samples.
  if (piece.start_ms * 16 >= last) return {};
  return {samples.begin() + static_cast<std::ptrdiff_t>(first), samples.begin() + static_cast<std::ptrdiff_t>(last)};
}

}  // namespace tavrin_app_lib::asr::vad

namespace tavrin_app_lib::asr::vad {

Stream::Stream(const VadConfig& config) : config_(config) {
  detector_ = fvad_new();
  if (!detector_) throw std::bad_alloc();
  fvad_set_sample_rate(detector_, 16000);
  fvad_set_mode(detector_, config.mode);
}

Stream::~Stream() { fvad_free(detector_); }

// A stretch whose bounds are final, before the speech-length filter's and the padding's turn.
void Stream::decide(std::uint64_t start_ms, std::uint64_t end_ms) { decided_.push_back({start_ms, end_ms}); }

// The open stretch of speech ends at `end_ms`: what `segment` does with one stretch, less the
// 30-second parts already given out.
void Stream::close_piece(std::uint64_t end_ms) {
  in_speech_ = false;
  // Measured from the start of the whole stretch, not from next_start_, so a short remainder after
  // parts already queued is kept.
  if (end_ms - piece_start_ < config_.min_speech_ms) return;
  std::uint64_t s = next_start_;
  if (config_.max_segment_ms > 0)
    while (end_ms - s > config_.max_segment_ms) {
      decide(s, s + config_.max_segment_ms);
      s += config_.max_segment_ms;
    }
  decide(s, end_ms);
}

// Hands out the queued pieces in order, then drops samples that no later piece can need.
void Stream::release(std::vector<Piece>& ready, bool at_end) {
  const std::uint64_t total_ms = received_ / 16;
  while (!decided_.empty()) {
    const VadSegment raw = decided_.front();
    // Before the end, a piece waits until its padded end has arrived (and so is not past the end).
    if (!at_end && received_ < (raw.end_ms + config_.pad_ms) * 16) break;
    decided_.pop_front();
    VadSegment p{raw.start_ms > config_.pad_ms ? raw.start_ms - config_.pad_ms : 0, std::min(raw.end_ms + config_.pad_ms, total_ms)};
    Piece piece{p, {}};
    const std::uint64_t first = std::min<std::uint64_t>(p.start_ms * 16, received_);
    const std::uint64_t last = std::min<std::uint64_t>(p.end_ms * 16, received_);
    if (p.start_ms * 16 < last)
      piece.samples.assign(kept_.begin() + static_cast<std::ptrdiff_t>(first - base_), kept_.begin() + static_cast<std::ptrdiff_t>(last - base_));
    ready.push_back(std::move(piece));
  }
  // The earliest sample any piece may still need: the first waiting piece's padded start, else the
  // open stretch's next part's, else that of a stretch starting at the next frame.
  std::uint64_t need_ms = frames_ * kFrameMs;
  if (!decided_.empty()) need_ms = decided_.front().start_ms;
  else if (in_speech_) need_ms = next_start_;
  need_ms = need_ms > config_.pad_ms ? need_ms - config_.pad_ms : 0;
  // Never goes past the first unclassed frame, because push still has to read it from kept_.
  const std::uint64_t need = std::min(need_ms * 16, frames_ * kFrame);
  // Erasing moves the rest of the buffer, so it waits until 65536 samples (about 4 s) or half the
  // buffer can go.
  if (need > base_ && (need - base_ >= (1u << 16) || need - base_ >= kept_.size() / 2)) {
    kept_.erase(kept_.begin(), kept_.begin() + static_cast<std::ptrdiff_t>(need - base_));
    base_ = need;
  }
}

void Stream::push(std::span<const std::int16_t> samples, std::vector<Piece>& ready) {
  kept_.insert(kept_.end(), samples.begin(), samples.end());
  received_ += samples.size();
  // Samples short of a full frame stay in kept_ until a later push completes it, so the chunk size
  // does not change the result.
  while ((frames_ + 1) * kFrame <= received_) {
    const std::uint64_t t = frames_ * kFrameMs;
    const bool speech = fvad_process(detector_, kept_.data() + (frames_ * kFrame - base_), kFrame) == 1;
    ++frames_;
    if (!in_speech_) {
      if (speech) {
        in_speech_ = true;
        piece_start_ = next_start_ = t;
        silence_ = 0;
      }
      continue;
    }
    if (speech) {
      silence_ = 0;
    } else {
      if (silence_ == 0) silence_start_ = t;
      silence_ += kFrameMs;
      if (silence_ >= config_.min_silence_ms) {
        silence_ = 0;
        close_piece(silence_start_);
        continue;
      }
    }
    // Parts of a long stretch that its end, wherever it falls, can no longer change.
    if (config_.max_segment_ms > 0 && config_.max_segment_ms >= config_.min_speech_ms) {
      // The stretch can end no earlier than the start of a running silence, or else the end of the
      // last frame. With a 30000 ms maximum, the first part is queued once this reaches 30030; at
      // exactly 30000 the stretch may still be a single piece.
      const std::uint64_t end_at_least = silence_ > 0 ? silence_start_ : frames_ * kFrameMs;
      while (end_at_least - next_start_ > config_.max_segment_ms) {
        decide(next_start_, next_start_ + config_.max_segment_ms);
        next_start_ += config_.max_segment_ms;
      }
    }
  }
  release(ready, false);
}

// Closes speech that is still open at the last sample, then releases the rest without waiting for
// padding, which is cut at the end. Call it once and last: it empties kept_ but leaves base_, so a
// later push would read from wrong positions.
void Stream::finish(std::vector<Piece>& ready) {
  if (in_speech_) close_piece(received_ / 16);
  release(ready, true);
  kept_.clear();
}

}  // namespace tavrin_app_lib::asr::vad
