// Speech pieces of 16 kHz mono samples by voice-activity detection, and slicing them out.
#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <vector>

struct Fvad;

namespace tavrin_app_lib::asr::vad {

struct VadConfig {
  std::uint64_t min_speech_ms = 250;
  std::uint64_t min_silence_ms = 300;
  std::uint64_t max_segment_ms = 30000;
  std::uint64_t pad_ms = 100;
  std::uint8_t mode = 2;
};

struct VadSegment {
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool operator==(const VadSegment&) const = default;
};

std::vector<VadSegment> segment(std::span<const std::int16_t> samples, const VadConfig& config);
std::vector<std::int16_t> slice_samples(std::span<const std::int16_t> samples, const VadSegment& piece);

// The pieces `segment` finds, found while the samples arrive: each comes out with its samples (as
// slice_samples cuts them from the whole) once no later sample can change it, and only the samples
// a piece may still need are kept, so memory does not grow with the length of the audio.
class Stream {
 public:
  struct Piece {
    VadSegment segment;
    std::vector<std::int16_t> samples;
  };
  // Throws std::bad_alloc when no detector can be made, as `segment` does.
  explicit Stream(const VadConfig& config);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // Appends to `ready` the pieces these samples complete, in order.
  void push(std::span<const std::int16_t> samples, std::vector<Piece>& ready);
  // The samples have ended: appends the remaining pieces.
  void finish(std::vector<Piece>& ready);

 private:
  void decide(std::uint64_t start_ms, std::uint64_t end_ms);
  void close_piece(std::uint64_t end_ms);
  void release(std::vector<Piece>& ready, bool at_end);

  VadConfig config_;
  ::Fvad* detector_ = nullptr;
  std::vector<std::int16_t> kept_;  // samples from index base_ on
  std::uint64_t base_ = 0;
  std::uint64_t received_ = 0;
  std::uint64_t frames_ = 0;  // 30 ms frames classified
  bool in_speech_ = false;
  std::uint64_t piece_start_ = 0, next_start_ = 0, silence_ = 0, silence_start_ = 0;
  std::deque<VadSegment> decided_;  // unpadded, waiting for the samples their padding needs
};

}  // namespace tavrin_app_lib::asr::vad
