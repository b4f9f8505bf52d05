/*
 * Loads a RAW camera kit at run time and turns its reference-counted objects and status codes into
 * standard C++ values, where a failed read becomes zero, an empty text or an empty vector. A codec
 * is made first, and clips are opened from it; opening copies the clip metadata into texts, so
 * later lookups can often skip the kit. Reading a frame is a job whose results arrive through a
 * callback. As all clips of a codec share one callback slot, each such read installs its own
 * callback under the codec's lock, flushes the jobs, clears the callback and only then uses what
 * it collected.
 */
#include "braw.hpp"

#include <dlfcn.h>

#include <cstdio>
#include <mutex>

#include "braw_kit_abi.hpp"
#include "thumbnail.hpp"

namespace braw {

using namespace braw_kit;

struct Codec {
  ICodec* codec = nullptr;
  // The codec has one callback for every clip: a read of one frame holds this lock from setting the
  // callback to clearing it, so that no other read's notifications reach it.
  std::mutex job_lock;
  ~Codec() {
    if (codec) codec->Release();
  }
};
void CodecDeleter::operator()(Codec* c) const { delete c; }

// Holds one reference to the clip and, if present, one to its audio interface. `keys` and `values`
// grow together, so index i in one belongs to index i in the other. `kit` and `codec` are borrowed
// and not released here, which is why the kit must live longer.
struct BrawClip {
  Codec* kit = nullptr;  // the clip's kit, which outlives it
  ICodec* codec = nullptr;  // the kit's codec
  IClip* clip = nullptr;
  IClipAudio* audio = nullptr;
  std::vector<std::string> keys;
  std::vector<std::string> values;
  ~BrawClip() {
    if (audio) audio->Release();
    if (clip) clip->Release();
  }
};

void BrawClipDeleter::operator()(BrawClip* c) const { delete c; }

namespace {

// Loads of the kit, of any owner, one at a time.
std::mutex g_init_lock;

// Opens the kit library in `folder` and asks it for its factory; the library stays loaded.
IFactory* CreateBlackmagicRawFactoryInstanceFromPath(KitString* folder) {
  if (!folder) return nullptr;
  std::string path(folder->utf8, folder->length);
  // "/opt/kit" becomes "/opt/kit/libBlackmagicRawAPI.so". An empty folder gets no slash, so the
  // bare file name goes to the loader's own search path instead of the root directory.
  if (!path.empty() && path.back() != '/') path += '/';
  path += "libBlackmagicRawAPI.so";
  // RTLD_NOW resolves symbols up front, so a library with unresolved dependencies fails here and
  // not in the middle of a later call. RTLD_LOCAL keeps its symbols from being used to resolve
  // other libraries.
  void* lib = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!lib) return nullptr;
  auto create = reinterpret_cast<IFactory* (*)()>(::dlsym(lib, "BrawKitCreateFactory"));
  IFactory* factory = create ? create() : nullptr;
  // Closed only when no factory came out; otherwise the handle is deliberately dropped, since the
  // code behind every kit object has to stay mapped.
  if (!factory) ::dlclose(lib);
  return factory;
}

std::string text_of(const KitString* s) {
  std::size_t length = kit_string_length(s);
  if (!s || length == 0) return {};
  // Sized for the worst case plus the terminating zero: a length of 5 gives 5 * 3 + 1 = 16 bytes.
  // The result then ends at the first zero byte.
  std::vector<char> buf(kit_string_max_utf8_size(length) + 1, 0);
  if (!kit_string_get_utf8(s, buf.data(), buf.size())) return {};
  return std::string(buf.data());
}

// Integers become decimal digits, so a U8 of 65 gives "65" and not "A". Floats get six decimals,
// so 24 gives "24.000000". Empty and array variants fall to the default and give an empty text.
std::string text_of(const Variant& v) {
  char buf[64];
  switch (v.vt) {
    case VariantType::U8: return std::to_string(v.u8);
    case VariantType::S16: return std::to_string(v.s16);
    case VariantType::U16: return std::to_string(v.u16);
    case VariantType::S32: return std::to_string(v.s32);
    case VariantType::U32: return std::to_string(v.u32);
    case VariantType::Float32: std::snprintf(buf, sizeof buf, "%f", static_cast<double>(v.f32)); return buf;
    case VariantType::Float64: std::snprintf(buf, sizeof buf, "%f", v.f64); return buf;
    case VariantType::String: return text_of(v.str);
    default: return {};
  }
}

// Appends every (key, value) of the iterator; a value that cannot be read is the empty text.
template <class Sink>
void walk(IMetadataIterator* it, Sink sink) {
  for (;;) {
    KitString* key = nullptr;
    if (it->GetKey(&key) != kOk) break;
    Variant value;
    // Set to empty first, so that clearing it after a failed GetData frees nothing.
    VariantInit(&value);
    std::string value_text = it->GetData(&value) == kOk ? text_of(value) : std::string();
    sink(text_of(key), std::move(value_text));
    VariantClear(&value);
    kit_string_release(key);
    if (it->Next() != kOk) break;
  }
}

// Lives on the stack of the reading function, so the reference counts are constants and Release
// deletes nothing. It must outlive the time it is installed in the codec. `read_status` starts as
// a failure, so a read that never reports counts as failed.
struct SyncCallback final : ICallback {
  IFrame* frame = nullptr;
  Status read_status = kFail;

  Status QueryInterface(const Guid&, void**) override { return kNoInterface; }
  std::uint32_t AddRef() override { return 1; }
  std::uint32_t Release() override { return 1; }
  void ReadComplete(IJob* job, Status result, IFrame* f) override {
    read_status = result;
    if (result == kOk && f) {
      frame = f;
      // Takes a reference of its own, because the frame is used after this notification has
      // returned; the reading function releases it.
      frame->AddRef();
    }
    // Drops the reference handed over when Submit succeeded. When Submit fails, the submitting
    // function releases the job itself.
    if (job) job->Release();
  }
  void DecodeComplete(IJob*, Status) override {}
  void ProcessComplete(IJob*, Status, IProcessedImage*) override {}
  void TrimProgress(IJob*, float) override {}
};

class CallbackScope {
 public:
  // Members are initialized before the body runs, so the lock is already held when the callback is
  // set.
  CallbackScope(Codec& kit, ICallback* cb) : codec_(kit.codec), lock_(kit.job_lock) { codec_->SetCallback(cb); }
  // The destructor body runs before the members are destroyed, so the callback is removed while
  // the lock is still held. Early returns inside a scope are covered too.
  ~CallbackScope() { clear(); }
  void clear() {
    if (codec_) codec_->SetCallback(nullptr);
    codec_ = nullptr;
  }

 private:
  ICodec* codec_;
  std::lock_guard<std::mutex> lock_;
};

}  // namespace

CodecHandle sdk_initialize(std::string_view folder) {
  std::lock_guard lock(g_init_lock);
  // The view need not end in a zero, but kit_string_create measures its input with strlen, hence
  // the copy.
  std::string dir(folder);
  KitString* s = kit_string_create(dir.c_str());
  IFactory* factory = CreateBlackmagicRawFactoryInstanceFromPath(s);
  kit_string_release(s);
  if (!factory) return {};
  ICodec* codec = nullptr;
  Status st = factory->CreateCodec(&codec);
  // Needed only to create the codec, so it is released whether or not that succeeded.
  factory->Release();
  if (st != kOk || !codec) return {};
  CodecHandle kit(new Codec);
  kit->codec = codec;
  return kit;
}

BrawClipHandle clip_open(Codec& kit, std::string_view path) {
  if (!kit.codec) return {};
  std::string p(path);
  KitString* s = kit_string_create(p.c_str());
  IClip* clip = nullptr;
  Status st = kit.codec->OpenClip(s, &clip);
  kit_string_release(s);
  if (st != kOk || !clip) return {};
  // From here the handle owns the clip, so each later exit releases it.
  BrawClipHandle c(new BrawClip);
  c->kit = &kit;
  c->codec = kit.codec;
  c->clip = clip;
  void* audio = nullptr;
  // Audio is optional: without the interface `audio` stays null, the clip still opens and the
  // audio getters return 0.
  if (clip->QueryInterface(kIidClipAudio, &audio) == kOk && audio) c->audio = static_cast<IClipAudio*>(audio);
  IMetadataIterator* it = nullptr;
  if (clip->GetMetadataIterator(&it) == kOk && it) {
    walk(it, [&](std::string key, std::string value) {
      c->keys.push_back(std::move(key));
      c->values.push_back(std::move(value));
    });
    it->Release();
  }
  return c;
}

std::uint32_t clip_width(const BrawClip& c) {
  std::uint32_t v = 0;
  return c.clip->GetWidth(&v) == kOk ? v : 0;
}
std::uint32_t clip_height(const BrawClip& c) {
  std::uint32_t v = 0;
  return c.clip->GetHeight(&v) == kOk ? v : 0;
}
float clip_frame_rate(const BrawClip& c) {
  float v = 0;
  return c.clip->GetFrameRate(&v) == kOk ? v : 0.0f;
}
std::uint64_t clip_frame_count(const BrawClip& c) {
  std::uint64_t v = 0;
  return c.clip->GetFrameCount(&v) == kOk ? v : 0;
}
std::string clip_camera_type(const BrawClip& c) {
  KitString* s = nullptr;
  if (c.clip->GetCameraType(&s) != kOk) return {};
  std::string out = text_of(s);
  kit_string_release(s);
  return out;
}
bool clip_has_audio(const BrawClip& c) { return c.audio != nullptr; }
std::uint32_t clip_audio_bit_depth(const BrawClip& c) {
  std::uint32_t v = 0;
  return c.audio && c.audio->GetBitDepth(&v) == kOk ? v : 0;
}
std::uint32_t clip_audio_channel_count(const BrawClip& c) {
  std::uint32_t v = 0;
  return c.audio && c.audio->GetChannelCount(&v) == kOk ? v : 0;
}
std::uint32_t clip_audio_sample_rate(const BrawClip& c) {
  std::uint32_t v = 0;
  return c.audio && c.audio->GetSampleRate(&v) == kOk ? v : 0;
}
std::size_t clip_metadata_count(const BrawClip& c) { return c.keys.size(); }
std::string clip_metadata_key(const BrawClip& c, std::size_t i) { return i < c.keys.size() ? c.keys[i] : std::string(); }
std::string clip_metadata_value_string(const BrawClip& c, std::size_t i) {
  return i < c.values.size() ? c.values[i] : std::string();
}

// Searches the copied texts first, and the first of duplicate keys wins. A key not among them is
// asked of the clip directly; if that fails too, the result is empty, just as for a key whose
// value is empty.
std::string clip_metadata_string(const BrawClip& c, std::string_view key) {
  for (std::size_t i = 0; i < c.keys.size(); ++i)
    if (c.keys[i] == key) return c.values[i];
  std::string k(key);
  KitString* s = kit_string_create(k.c_str());
  Variant v;
  VariantInit(&v);
  std::string out = c.clip->GetMetadata(s, &v) == kOk ? text_of(v) : std::string();
  VariantClear(&v);
  kit_string_release(s);
  return out;
}

std::string clip_frame_timecode(const BrawClip& c, std::uint64_t frame) {
  KitString* s = nullptr;
  if (c.clip->GetTimecodeForFrame(frame, &s) != kOk) return {};
  std::string out = text_of(s);
  kit_string_release(s);
  return out;
}

// Returns a flat list with keys at even and values at odd positions, so two entries give four
// texts. A failed read gives an empty list.
std::vector<std::string> clip_frame_all_metadata(const BrawClip& c, std::uint64_t frame) {
  std::vector<std::string> out;
  if (!c.codec) return out;
  // Declared outside the scope below, so it still exists when the codec's pointer to it is
  // cleared.
  SyncCallback cb;
  {
    CallbackScope scope(*c.kit, &cb);
    IJob* job = nullptr;
    if (c.clip->CreateJobReadFrame(frame, &job) != kOk || !job) return out;
    if (job->Submit() != kOk) {
      job->Release();
      return out;
    }
    // The notifications arrive during this call, so the results in `cb` are read only after it.
    c.codec->FlushJobs();
  }
  if (cb.read_status == kOk && cb.frame) {
    IMetadataIterator* it = nullptr;
    if (cb.frame->GetMetadataIterator(&it) == kOk && it) {
      walk(it, [&](std::string key, std::string value) {
        out.push_back(std::move(key));
        out.push_back(std::move(value));
      });
      it->Release();
    }
  }
  if (cb.frame) cb.frame->Release();
  return out;
}

// Works on a clone of the clip's attributes, released on every path once obtained. Only the names
// listed here are known: "gamma" selects kAttributeGamma, and an unlisted name returns an empty
// text.
std::string clip_processing_attribute_string(const BrawClip& c, std::string_view name) {
  IClipProcessingAttributes* attrs = nullptr;
  if (c.clip->CloneClipProcessingAttributes(&attrs) != kOk || !attrs) return {};
  std::uint32_t code = 0;
  if (name == "gamma") code = kAttributeGamma;
  else if (name == "gamut") code = kAttributeGamut;
  else if (name == "color_science_gen") code = kAttributeColorScienceGen;
  else if (name == "post_3d_lut_mode") code = kAttributePost3dLutMode;
  else if (name == "embedded_post_3d_lut_name") code = kAttributeEmbeddedPost3dLutName;
  else if (name == "embedded_post_3d_lut_title") code = kAttributeEmbeddedPost3dLutTitle;
  else {
    attrs->Release();
    return {};
  }
  Variant v;
  VariantInit(&v);
  std::string out = attrs->GetClipAttribute(code, &v) == kOk ? text_of(v) : std::string();
  VariantClear(&v);
  attrs->Release();
  return out;
}

std::vector<std::uint8_t> clip_extract_thumbnail(const BrawClip& c) {
  if (!c.codec || !c.clip) return {};

  // Chains two jobs: a finished read submits the decode from inside its notification, and the
  // processed image arrives in ProcessComplete. If the read or the submission fails,
  // `process_status` keeps its initial failure and no image is encoded.
  struct ThumbnailCallback final : ICallback {
    IFrame* frame = nullptr;
    IProcessedImage* image = nullptr;
    Status read_status = kFail;
    Status process_status = kFail;

    Status QueryInterface(const Guid&, void**) override { return kNoInterface; }
    std::uint32_t AddRef() override { return 1; }
    std::uint32_t Release() override { return 1; }
    void ReadComplete(IJob* job, Status result, IFrame* f) override {
      read_status = result;
      if (result == kOk && f) {
        frame = f;
        frame->AddRef();
        // Format and scale are set before the decode job is created from this frame; the encoder
        // below expects BGRA bytes.
        frame->SetResourceFormat(kResourceFormatBgra8);
        frame->SetResolutionScale(kResolutionScaleEighth);
        IJob* decode = nullptr;
        if (frame->CreateJobDecodeAndProcessFrame(nullptr, nullptr, &decode) == kOk && decode) {
          if (decode->Submit() != kOk) decode->Release();
        }
      }
      if (job) job->Release();
    }
    void DecodeComplete(IJob*, Status) override {}
    void ProcessComplete(IJob* job, Status result, IProcessedImage* img) override {
      process_status = result;
      if (result == kOk && img) {
        image = img;
        image->AddRef();
      }
      if (job) job->Release();
    }
    void TrimProgress(IJob*, float) override {}
  } cb;

  {
    CallbackScope scope(*c.kit, &cb);
    IJob* job = nullptr;
    if (c.clip->CreateJobReadFrame(0, &job) != kOk || !job) return {};
    if (job->Submit() != kOk) {
      job->Release();
      return {};
    }
    // One flush has to cover both the read and the decode that its notification submits.
    c.codec->FlushJobs();
  }
  std::vector<std::uint8_t> out;
  if (cb.process_status == kOk && cb.image) {
    void* pixels = nullptr;
    std::uint32_t w = 0, h = 0;
    // Width and height come from the processed image and not from the clip, since the decode is
    // scaled down.
    if (cb.image->GetResource(&pixels) == kOk && pixels && cb.image->GetWidth(&w) == kOk &&
        cb.image->GetHeight(&h) == kOk && w != 0 && h != 0)
      out = thumbnail::encode_bgra_to_jpeg(static_cast<const std::uint8_t*>(pixels), static_cast<int>(w),
                                           static_cast<int>(h), 80);
  }
  // Released only after encoding, because `pixels` was obtained from this image. A frame can be
  // held without an image when decoding failed, so each is checked separately.
  if (cb.image) cb.image->Release();
  if (cb.frame) cb.frame->Release();
  return out;
}

}  // namespace braw
