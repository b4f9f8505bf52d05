// libfvad's interface over the WebRTC detector that Debian's webrtc-audio-processing exports.
#include "audio/fvad.hpp"

#include <mutex>
#include <new>

extern "C" {
typedef struct WebRtcVadInst VadInst;
VadInst* WebRtcVad_Create(void);
void WebRtcVad_Free(VadInst* handle);
int WebRtcVad_Init(VadInst* handle);
int WebRtcVad_set_mode(VadInst* handle, int mode);
int WebRtcVad_Process(VadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length);
}

namespace {
// Guards g_classifier, which is set and copied under this lock.
std::mutex g_mutex;
audio::fvad::Classifier g_classifier;
}  // namespace

// After fvad_new exactly one backend is set: a classifier, with core left null, or an initialised
// core.
struct Fvad {
  VadInst* core = nullptr;
  int rate = 8000;
  audio::fvad::Classifier classifier;
};

namespace audio::fvad {
// Affects only instances created afterwards, because fvad_new copies the classifier into each one.
void set_test_classifier(Classifier f) {
  std::lock_guard lock(g_mutex);
  g_classifier = std::move(f);
}
}  // namespace audio::fvad

extern "C" {

Fvad* fvad_new(void) {
  auto* inst = new (std::nothrow) Fvad();
  if (!inst) return nullptr;
  {
    std::lock_guard lock(g_mutex);
    inst->classifier = g_classifier;
  }
  if (!inst->classifier) {
    inst->core = WebRtcVad_Create();
    if (!inst->core || WebRtcVad_Init(inst->core) != 0) {
      if (inst->core) WebRtcVad_Free(inst->core);
      delete inst;
      return nullptr;
    }
  }
  return inst;
}

void fvad_free(Fvad* inst) {
  if (!inst) return;
  if (inst->core) WebRtcVad_Free(inst->core);
  delete inst;
}

int fvad_set_sample_rate(Fvad* inst, int sample_rate) {
  // A refused rate leaves the previous one in force. The rate is only stored here and reaches the
  // detector with each processed frame.
  if (sample_rate != 8000 && sample_rate != 16000 && sample_rate != 32000 && sample_rate != 48000) return -1;
  inst->rate = sample_rate;
  return 0;
}

int fvad_set_mode(Fvad* inst, int mode) {
  if (mode < 0 || mode > 3) return -1;
  if (inst->core) return WebRtcVad_set_mode(inst->core, mode) == 0 ? 0 : -1;
  return 0;
}

int fvad_process(Fvad* inst, const int16_t* frame, size_t length) {
  const size_t per_ms = static_cast<size_t>(inst->rate / 1000);
  // Frames must last 10, 20 or 30 ms: at 16000 Hz per_ms is 16, so 160, 320 or 480 samples pass
  // and anything else gives -1.
  if (length != per_ms * 10 && length != per_ms * 20 && length != per_ms * 30) return -1;
  if (inst->classifier) return inst->classifier(frame, length);
  int r = WebRtcVad_Process(inst->core, inst->rate, frame, length);
  // Folds every positive detector result into 1, whereas a classifier's result is returned
  // unchanged.
  return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

}  // extern "C"
