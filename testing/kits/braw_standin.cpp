// A stand-in for the Blackmagic RAW kit library, built as libBlackmagicRawAPI.so for tests. A clip file
// is a JSON description: size, rate, frame count, camera type, clip metadata as typed variants, the
// processing attributes, audio, a start timecode, per-frame metadata ("{frame}" in a text becomes the
// frame number) and statuses. Notifications of read and decode jobs come from a thread of the kit
// while the codec flushes its jobs, to whichever callback is set at that moment.
#include <exception>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "braw_kit_abi.hpp"

namespace {

using namespace braw_kit;

// Plays a JSON clip description back through reference-counted interfaces, where an object starts
// with one reference for its creator and deletes itself when the last is released. A factory makes
// the codec, the codec opens a clip, a read job delivers a frame, and a decode job made from that
// frame delivers a picture. Submitting only queues a job; nothing runs until FlushJobs, which
// works through the queue on another thread and waits for it. Frames, jobs and audio objects keep
// their clip alive, but the codec is held by plain pointer and must outlive its clips, frames and
// jobs.
template <class Iface>
class Object : public Iface {
 public:
  Status QueryInterface(const Guid& iid, void** out) override {
    if (!out) return kInvalidArgument;
    if (iid == kIidUnknown) {
      this->AddRef();
      *out = this;
      return kOk;
    }
    // An override of `query` must hand back an object that already counts the caller's reference,
    // because nothing is added here.
    return query(iid, out);
  }
  std::uint32_t AddRef() override { return ++refs_; }
  std::uint32_t Release() override {
    // The decremented value is kept in a local, so only the thread that reached zero deletes, and
    // `refs_` is not read after another thread may have freed the object.
    std::uint32_t n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 protected:
  virtual ~Object() = default;
  virtual Status query(const Guid&, void** out) {
    *out = nullptr;
    return kNoInterface;
  }

 private:
  std::atomic<std::uint32_t> refs_{1};
};

// A typed value of the description: {"u8": 1}, {"s16": -2}, {"u16"}, {"s32"}, {"u32"}, {"f32": 1.5},
// {"f64"}, {"str": "text"}, {"empty": null}, {"array": [...]}; {"byKeyOnly": V} is V when asked by key,
// while the iterator cannot read it.
bool to_variant(const nlohmann::json& j, Variant* v, std::uint64_t frame, bool by_key) {
  // Done first, so the variant is initialized even when the function returns false.
  VariantInit(v);
  if (!j.is_object() || j.empty()) return false;
  // Only one key is looked at. nlohmann::json keeps keys sorted by default, so with several the
  // alphabetically first one wins, not the first written.
  auto first = j.begin();
  const std::string type = first.key();
  const nlohmann::json& value = first.value();
  // The inner value is read only for a lookup by key; through an iterator this returns false, and
  // GetData reports a failure for that entry.
  if (type == "byKeyOnly") return by_key && to_variant(value, v, frame, by_key);
  if (type == "u8") v->vt = VariantType::U8, v->u8 = value.get<std::uint8_t>();
  else if (type == "s16") v->vt = VariantType::S16, v->s16 = value.get<std::int16_t>();
  else if (type == "u16") v->vt = VariantType::U16, v->u16 = value.get<std::uint16_t>();
  else if (type == "s32") v->vt = VariantType::S32, v->s32 = value.get<std::int32_t>();
  else if (type == "u32") v->vt = VariantType::U32, v->u32 = value.get<std::uint32_t>();
  else if (type == "f32") v->vt = VariantType::Float32, v->f32 = value.get<float>();
  else if (type == "f64") v->vt = VariantType::Float64, v->f64 = value.get<double>();
  else if (type == "array") v->vt = VariantType::SafeArray, v->array = nullptr;
  else if (type == "empty") v->vt = VariantType::Empty;
  else if (type == "str") {
    std::string s = value.get<std::string>();
    // The token is 7 characters long, and each one is replaced: "A{frame}B{frame}" at frame 12
    // becomes "A12B12". The loop ends because the inserted digits never form a new token.
    for (std::size_t at; (at = s.find("{frame}")) != std::string::npos;) s.replace(at, 7, std::to_string(frame));
    v->vt = VariantType::String;
    v->str = kit_string_create(s.c_str());
  } else {
    return false;
  }
  return true;
}

// The sizes, rate and count are pulled out once by OpenClip, with 0 for missing ones; everything
// optional is looked up in `j` when asked for.
struct Description {
  nlohmann::json j;
  std::uint32_t width = 0, height = 0;
  float rate = 0;
  std::uint64_t frames = 0;
};

class MetadataIterator final : public Object<IMetadataIterator> {
 public:
  // Holds its own copy of the entries, so it does not depend on the clip or frame it came from.
  MetadataIterator(nlohmann::json entries, std::uint64_t frame) : entries_(std::move(entries)), frame_(frame) {}
  Status Next() override {
    // The iterator starts on the first entry, so the caller reads before calling Next. With three
    // entries Next gives kOk, kOk, kFalse, and further calls keep giving kFalse without moving.
    if (pos_ >= entries_.size()) return kFalse;
    return ++pos_ < entries_.size() ? kOk : kFalse;
  }
  Status GetKey(KitString** key) override {
    if (!key || pos_ >= entries_.size()) return kFail;
    *key = kit_string_create(entries_[pos_][0].get<std::string>().c_str());
    return kOk;
  }
  Status GetData(Variant* data) override {
    if (!data || pos_ >= entries_.size()) return kFail;
    return to_variant(entries_[pos_][1], data, frame_, false) ? kOk : kFail;
  }

 private:
  nlohmann::json entries_;
  std::uint64_t frame_;
  std::size_t pos_ = 0;
};

class Codec;
class Clip;

class Job : public Object<IJob> {
 public:
  explicit Job(Codec* codec) : codec_(codec) {}
  Status Submit() override;
  Status Abort() override { return kOk; }
  // Runs on the worker thread of FlushJobs. With a callback set, the job's reference is left to
  // the callback; with none, the job releases itself, since nobody else would.
  virtual void run(ICallback* cb) = 0;

 protected:
  Codec* codec_;
};

class ProcessedImage final : public Object<IProcessedImage> {
 public:
  // The byte count is computed in size_t. An allocation that fails throws from here and is caught
  // in DecodeJob::run.
  ProcessedImage(std::uint32_t w, std::uint32_t h) : w_(w), h_(h), pixels_(std::size_t{w} * h * 4) {
    for (std::uint32_t y = 0; y < h; ++y)
      for (std::uint32_t x = 0; x < w; ++x) {
        std::uint8_t* p = &pixels_[(std::size_t{y} * w + x) * 4];
        // Blue rises from 0 to 255 across the width: for w = 240, x = 120 gives 30600 / 239 = 128
        // and x = 239 gives 255. A single column gets 0 instead of a division by zero.
        p[0] = static_cast<std::uint8_t>(w > 1 ? x * 255 / (w - 1) : 0);
        p[1] = static_cast<std::uint8_t>(h > 1 ? y * 255 / (h - 1) : 0);
        p[2] = 64;
        p[3] = 255;
      }
  }
  Status GetWidth(std::uint32_t* w) override { return w ? (*w = w_, kOk) : kInvalidArgument; }
  Status GetHeight(std::uint32_t* h) override { return h ? (*h = h_, kOk) : kInvalidArgument; }
  // Points into this object's own storage, so it is valid only while the caller keeps the image
  // referenced.
  Status GetResource(void** pixels) override { return pixels ? (*pixels = pixels_.data(), kOk) : kInvalidArgument; }

 private:
  std::uint32_t w_, h_;
  std::vector<std::uint8_t> pixels_;
};

class Frame final : public Object<IFrame> {
 public:
  Frame(Codec* codec, Clip* clip, std::uint64_t index);
  ~Frame() override;
  Status GetFrameIndex(std::uint64_t* index) override { return index ? (*index = index_, kOk) : kInvalidArgument; }
  // Any format or scale is accepted here; an unsupported one shows up later as a failed decode
  // job.
  Status SetResourceFormat(std::uint32_t f) override { return format_ = f, kOk; }
  Status SetResolutionScale(std::uint32_t s) override { return scale_ = s, kOk; }
  Status GetMetadataIterator(IMetadataIterator** it) override;
  Status CreateJobDecodeAndProcessFrame(IClipProcessingAttributes*, void*, IJob** job) override;

  Codec* codec_;
  Clip* clip_;
  std::uint64_t index_;
  std::uint32_t format_ = 0, scale_ = 0;
};

class ClipAttributes final : public Object<IClipProcessingAttributes> {
 public:
  explicit ClipAttributes(nlohmann::json attrs) : attrs_(std::move(attrs)) {}
  Status GetClipAttribute(std::uint32_t code, Variant* value) override {
    if (!value) return kInvalidArgument;
    // Unpacks the code into four characters, highest byte first: 0x41424344 looks up "ABCD".
    char name[5] = {static_cast<char>(code >> 24), static_cast<char>(code >> 16), static_cast<char>(code >> 8),
                    static_cast<char>(code), 0};
    if (!attrs_.is_object() || !attrs_.contains(name)) return kFail;
    return to_variant(attrs_[name], value, 0, true) ? kOk : kFail;
  }

 private:
  nlohmann::json attrs_;
};

class Clip final : public Object<IClip> {
 public:
  Clip(Codec* codec, Description d) : codec_(codec), d_(std::move(d)) {}
  Status GetWidth(std::uint32_t* w) override { return w ? (*w = d_.width, kOk) : kInvalidArgument; }
  Status GetHeight(std::uint32_t* h) override { return h ? (*h = d_.height, kOk) : kInvalidArgument; }
  Status GetFrameRate(float* r) override { return r ? (*r = d_.rate, kOk) : kInvalidArgument; }
  Status GetFrameCount(std::uint64_t* n) override { return n ? (*n = d_.frames, kOk) : kInvalidArgument; }
  Status GetCameraType(KitString** type) override {
    if (!type || !d_.j.contains("cameraType")) return kFail;
    *type = kit_string_create(d_.j["cameraType"].get<std::string>().c_str());
    return kOk;
  }
  Status GetTimecodeForFrame(std::uint64_t frame, KitString** tc) override {
    if (!tc || frame >= d_.frames || !d_.j.contains("startTimecode")) return kFail;
    unsigned h = 0, m = 0, s = 0, f = 0;
    if (std::sscanf(d_.j["startTimecode"].get<std::string>().c_str(), "%u:%u:%u:%u", &h, &m, &s, &f) != 4)
      return kFail;
    // Rounds to the nearest whole rate, so 23.976 counts 24 frames a second, with no drop-frame
    // correction. A base of 0 is refused below, as the arithmetic divides by it.
    auto base = static_cast<std::uint64_t>(d_.rate + 0.5f);
    if (base == 0) return kFail;
    // Everything is counted in frames and split up again: start 01:00:00:00 at 24 and frame 25
    // gives 86400 + 25 = 86425, printed as 01:00:01:01. Hours wrap at 24.
    std::uint64_t total = ((std::uint64_t{h} * 60 + m) * 60 + s) * base + f + frame;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu:%02llu",
                  static_cast<unsigned long long>(total / base / 3600 % 24),
                  static_cast<unsigned long long>(total / base / 60 % 60),
                  static_cast<unsigned long long>(total / base % 60), static_cast<unsigned long long>(total % base));
    *tc = kit_string_create(buf);
    return kOk;
  }
  Status GetMetadataIterator(IMetadataIterator** it) override {
    if (!it) return kInvalidArgument;
    auto entries = d_.j.value("metadata", nlohmann::json::array());
    // Missing or empty metadata fails the call instead of giving an empty iterator, so an iterator
    // from here has at least one entry to read.
    if (entries.empty()) return kFail;
    *it = new MetadataIterator(std::move(entries), 0);
    return kOk;
  }
  Status GetMetadata(KitString* key, Variant* value) override {
    if (!key || !value) return kInvalidArgument;
    // A linear search, so the first of several equal keys wins. Unlike the iterator, it can read
    // byKeyOnly values, and "{frame}" in a text becomes 0.
    for (const auto& e : d_.j.value("metadata", nlohmann::json::array()))
      if (e[0].get<std::string>() == key->utf8) return to_variant(e[1], value, 0, true) ? kOk : kFail;
    return kFail;
  }
  Status CloneClipProcessingAttributes(IClipProcessingAttributes** attrs) override {
    if (!attrs) return kInvalidArgument;
    *attrs = new ClipAttributes(d_.j.value("attributes", nlohmann::json::object()));
    return kOk;
  }
  Status CreateJobReadFrame(std::uint64_t frame, IJob** job) override;

  const Description& description() const { return d_; }

 protected:
  Status query(const Guid& iid, void** out) override;

 private:
  Codec* codec_;
  Description d_;
};

class ClipAudio final : public Object<IClipAudio> {
 public:
  // The reference keeps the clip alive for as long as the audio object is held, even if the caller
  // releases the clip first.
  ClipAudio(Clip* clip, nlohmann::json a) : clip_(clip), a_(std::move(a)) { clip_->AddRef(); }
  ~ClipAudio() override { clip_->Release(); }
  Status GetSampleRate(std::uint32_t* v) override { return get("sampleRate", v); }
  Status GetBitDepth(std::uint32_t* v) override { return get("bitDepth", v); }
  Status GetChannelCount(std::uint32_t* v) override { return get("channels", v); }

 private:
  // A missing key answers 0 with kOk, so the caller has to judge the value itself.
  Status get(const char* key, std::uint32_t* v) {
    if (!v) return kInvalidArgument;
    *v = a_.value(key, 0u);
    return kOk;
  }
  Clip* clip_;
  nlohmann::json a_;
};

Status Clip::query(const Guid& iid, void** out) {
  // The audio interface exists only when the description has an "audio" entry. Each query makes a
  // new object, whose initial reference goes to the caller.
  if (iid == kIidClipAudio && d_.j.contains("audio")) {
    *out = static_cast<IClipAudio*>(new ClipAudio(this, d_.j["audio"]));
    return kOk;
  }
  *out = nullptr;
  return kNoInterface;
}

class Codec final : public Object<ICodec> {
 public:
  Status OpenClip(KitString* path, IClip** clip) override {
    if (!path || !clip) return kInvalidArgument;
    std::ifstream in(path->utf8);
    if (!in) return kFail;
    Description d;
    // The last argument turns exceptions off: bad JSON comes back as a discarded value, which the
    // next line maps to kFail.
    d.j = nlohmann::json::parse(in, nullptr, false);
    if (d.j.is_discarded() || !d.j.is_object()) return kFail;
    d.width = d.j.value("width", 0u);
    d.height = d.j.value("height", 0u);
    d.rate = d.j.value("frameRate", 0.0f);
    d.frames = d.j.value("frameCount", std::uint64_t{0});
    *clip = new Clip(this, std::move(d));
    return kOk;
  }
  Status SetCallback(ICallback* cb) override {
    std::lock_guard lock(m_);
    // Stored without adding a reference, so the caller must keep the callback alive until it is
    // replaced or cleared.
    callback_ = cb;
    return kOk;
  }
  Status FlushJobs() override {
    // Repeats until the queue is found empty, because a callback may submit more jobs, such as a
    // decode from ReadComplete. Those land in the next batch, so one flush carries a clip from
    // read to picture.
    for (;;) {
      std::deque<Job*> batch;
      {
        std::lock_guard lock(m_);
        // Emptying the queue in one swap means the lock is not held while jobs run, so a callback
        // can submit without deadlocking.
        batch.swap(queue_);
      }
      if (batch.empty()) return kOk;
      std::thread worker([&] {
        for (Job* job : batch) {
          // Decoding takes a while; notifications go to the callback set when they are sent.
          std::this_thread::sleep_for(std::chrono::microseconds(300));
          ICallback* cb;
          {
            std::lock_guard lock(m_);
            // Read anew for each job, so a callback replaced in the middle of a batch gets the
            // remaining notifications. The lock is dropped before `run`, as the callback may call
            // SetCallback or Submit, which take the same non-recursive mutex.
            cb = callback_;
          }
          job->run(cb);
        }
      });
      worker.join();
    }
  }
  void enqueue(Job* job) {
    std::lock_guard lock(m_);
    queue_.push_back(job);
  }

 private:
  // Guards `callback_` and `queue_`.
  std::mutex m_;
  ICallback* callback_ = nullptr;
  // Queuing adds no reference, so a submitted job must not lose its last one before it has run.
  std::deque<Job*> queue_;
};

Status Job::Submit() {
  codec_->enqueue(this);
  return kOk;
}

class ReadJob final : public Job {
 public:
  ReadJob(Codec* codec, Clip* clip, std::uint64_t frame) : Job(codec), clip_(clip), frame_(frame) { clip_->AddRef(); }
  ~ReadJob() override { clip_->Release(); }
  void run(ICallback* cb) override {
    auto status = static_cast<Status>(clip_->description().j.value("readStatus", 0));
    // A frame index past the end overrides the scripted status; with 10 frames, index 9 is the
    // last readable one.
    if (frame_ >= clip_->description().frames) status = kFail;
    Frame* frame = status == kOk ? new Frame(codec_, clip_, frame_) : nullptr;
    // The callback is told about failures too, with a null frame. It may release the job, so the
    // members must not be touched after this call.
    if (cb) cb->ReadComplete(this, status, frame);
    else Release();
    // Drops the reference held by this function; a callback that wants to keep the frame has to
    // add its own. It works on a local, as the job may already be gone.
    if (frame) frame->Release();
  }

 private:
  Clip* clip_;
  std::uint64_t frame_;
};

class DecodeJob final : public Job {
 public:
  // The job holds the frame and the frame holds the clip, so the caller can release both right
  // after submitting.
  DecodeJob(Codec* codec, Frame* frame) : Job(codec), frame_(frame) { frame_->AddRef(); }
  ~DecodeJob() override { frame_->Release(); }
  void run(ICallback* cb) override {
    const auto& d = frame_->clip_->description();
    auto status = static_cast<Status>(d.j.value("decodeStatus", 0));
    // Checked when the job runs, not when it is created, so changes made to the frame in between
    // still count. Only BGRA8 at one eighth succeeds.
    if (frame_->format_ != kResourceFormatBgra8 || frame_->scale_ != kResolutionScaleEighth) status = kFail;
    ProcessedImage* image = nullptr;
    // A picture that cannot be held fails the job, as a kit reports running out of memory; nothing is thrown
    // through the interface.
    // A picture past 2^28 pixels fails before any allocation (an instrumented build aborts on a huge one).
    const std::uint64_t pixels = static_cast<std::uint64_t>(d.width / 8) * static_cast<std::uint64_t>(d.height / 8);
    if (status == kOk && pixels > (std::uint64_t{1} << 28)) status = kFail;
    if (status == kOk) {
      try {
        // Integer division gives the one-eighth size: 1920 by 1080 becomes 240 by 135, and a side
        // below 8 becomes 0.
        image = new ProcessedImage(d.width / 8, d.height / 8);
      } catch (const std::exception&) {
        status = kFail;
      }
    }
    if (cb) {
      // The job is used again for ProcessComplete, so its last reference may be released only in
      // that second notification, not in this one.
      cb->DecodeComplete(this, status);
      // The image is null whenever the status is not kOk.
      cb->ProcessComplete(this, status, image);
    } else {
      Release();
    }
    if (image) image->Release();
  }

 private:
  Frame* frame_;
};

Status Clip::CreateJobReadFrame(std::uint64_t frame, IJob** job) {
  if (!job) return kInvalidArgument;
  *job = new ReadJob(codec_, this, frame);
  return kOk;
}

Frame::Frame(Codec* codec, Clip* clip, std::uint64_t index) : codec_(codec), clip_(clip), index_(index) {
  clip_->AddRef();
}
Frame::~Frame() { clip_->Release(); }

Status Frame::GetMetadataIterator(IMetadataIterator** it) {
  if (!it) return kInvalidArgument;
  auto entries = clip_->description().j.value("frameMetadata", nlohmann::json::array());
  if (entries.empty()) return kFail;
  *it = new MetadataIterator(std::move(entries), index_);
  return kOk;
}

// The processing attributes are ignored: the picture depends only on the clip's size.
Status Frame::CreateJobDecodeAndProcessFrame(IClipProcessingAttributes*, void*, IJob** job) {
  if (!job) return kInvalidArgument;
  *job = new DecodeJob(codec_, this);
  return kOk;
}

class Factory final : public Object<IFactory> {
 public:
  Status CreateCodec(ICodec** codec) override {
    if (!codec) return kInvalidArgument;
    // Setting this variable to any value makes codec creation fail, so a client's error path can
    // be exercised.
    if (std::getenv("TAVRIN_BRAW_KIT_NO_CODEC")) return kFail;
    *codec = new Codec;
    return kOk;
  }
};

}  // namespace

// The C linkage keeps the symbol name unmangled, so it can be looked up by name in the loaded
// library. The caller owns the one reference the factory starts with.
extern "C" __attribute__((visibility("default"))) braw_kit::IFactory* BrawKitCreateFactory() { return new Factory; }
