// A small voice-activity detector interface in the form of libfvad, over the WebRTC detector.
// Tests can replace the frame classifier of one detector.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

extern "C" {
typedef struct Fvad Fvad;
// Nothing when no detector can be allocated.
Fvad* fvad_new(void);
void fvad_free(Fvad* inst);
// 8000, 16000, 32000 or 48000; -1 for any other rate.
int fvad_set_sample_rate(Fvad* inst, int sample_rate);
// 0 (least aggressive) to 3; -1 otherwise.
int fvad_set_mode(Fvad* inst, int mode);
// 1 speech, 0 not, -1 for a frame of the wrong length (10, 20 or 30 ms).
int fvad_process(Fvad* inst, const int16_t* frame, size_t length);
}

namespace audio::fvad {
// Frames given to `fvad_process` of every detector made while set are answered by `f` instead.
using Classifier = std::function<int(const std::int16_t* frame, std::size_t length)>;
void set_test_classifier(Classifier f);
}  // namespace audio::fvad
