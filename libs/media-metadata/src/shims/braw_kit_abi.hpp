// The object interface between the braw shim and the Blackmagic RAW kit library it loads
// (libBlackmagicRawAPI.so). Objects are reference-counted, answer an interface query by a 16-byte
// identifier and report a status word, 0 for success. The library exports one C function,
// BrawKitCreateFactory, which hands out a factory with one reference owned by the caller.
//
// Texts cross as kit strings and values as variants; both are plain structures made and released by the
// inline helpers below, on whichever side of the boundary they are needed.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace braw_kit {

using Status = std::int32_t;
inline constexpr Status kOk = 0;
inline constexpr Status kFalse = 1;  // an iterator past its last item
inline constexpr Status kFail = static_cast<Status>(0x80004005u);
inline constexpr Status kNoInterface = static_cast<Status>(0x80004002u);
inline constexpr Status kInvalidArgument = static_cast<Status>(0x80070057u);

struct Guid {
  std::uint8_t bytes[16];
  bool operator==(const Guid& o) const { return std::memcmp(bytes, o.bytes, 16) == 0; }
};
inline constexpr Guid kIidUnknown = {{0, 0, 0, 0, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid kIidClipAudio = {{'t', 'v', 'r', 'n', 'b', 'r', 'a', 'w', 'c', 'l', 'i', 'p', 'a', 'u', 'd', 'o'}};

// Four-character codes of the kit.
constexpr std::uint32_t fourcc(const char (&s)[5]) {
  return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
         (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}
inline constexpr std::uint32_t kResourceFormatBgra8 = fourcc("bgra");
inline constexpr std::uint32_t kResolutionScaleEighth = fourcc("eith");
inline constexpr std::uint32_t kAttributeGamma = fourcc("gama");
inline constexpr std::uint32_t kAttributeGamut = fourcc("gamt");
inline constexpr std::uint32_t kAttributeColorScienceGen = fourcc("csgn");
inline constexpr std::uint32_t kAttributePost3dLutMode = fourcc("lutm");
inline constexpr std::uint32_t kAttributeEmbeddedPost3dLutName = fourcc("emln");
inline constexpr std::uint32_t kAttributeEmbeddedPost3dLutTitle = fourcc("emlt");

// ---- kit strings: UTF-8 bytes with their length

struct KitString {
  std::size_t length;  // bytes, without the terminating zero
  char* utf8;
};
inline KitString* kit_string_create(const char* utf8) {
  if (!utf8) return nullptr;
  auto* s = static_cast<KitString*>(std::malloc(sizeof(KitString)));
  if (!s) return nullptr;
  s->length = std::strlen(utf8);
  s->utf8 = static_cast<char*>(std::malloc(s->length + 1));
  if (!s->utf8) {
    std::free(s);
    return nullptr;
  }
  std::memcpy(s->utf8, utf8, s->length + 1);
  return s;
}
inline void kit_string_release(KitString* s) {
  if (!s) return;
  std::free(s->utf8);
  std::free(s);
}
inline std::size_t kit_string_length(const KitString* s) { return s ? s->length : 0; }
// Bytes a buffer needs for the UTF-8 form of a string of `length` units.
inline std::size_t kit_string_max_utf8_size(std::size_t length) { return length * 3; }
// Copies the UTF-8 form, zero-terminated, into `buf`; false when it does not fit.
inline bool kit_string_get_utf8(const KitString* s, char* buf, std::size_t capacity) {
  if (!s || !buf || capacity < s->length + 1) return false;
  std::memcpy(buf, s->utf8, s->length + 1);
  return true;
}

// ---- variants

enum class VariantType : std::uint32_t { Empty, U8, S16, U16, S32, U32, Float32, String, SafeArray, Float64 };
struct Variant {
  VariantType vt;
  union {
    std::uint8_t u8;
    std::int16_t s16;
    std::uint16_t u16;
    std::int32_t s32;
    std::uint32_t u32;
    float f32;
    double f64;
    KitString* str;
    void* array;
  };
};
inline void VariantInit(Variant* v) {
  v->vt = VariantType::Empty;
  v->f64 = 0;
}
inline Status VariantClear(Variant* v) {
  if (v->vt == VariantType::String) kit_string_release(v->str);
  VariantInit(v);
  return kOk;
}

// ---- interfaces

struct IUnknownLike {
  virtual Status QueryInterface(const Guid& iid, void** out) = 0;
  virtual std::uint32_t AddRef() = 0;
  virtual std::uint32_t Release() = 0;

 protected:
  ~IUnknownLike() = default;
};

struct ICallback;
struct IClip;
struct IJob;

struct IMetadataIterator : IUnknownLike {
  virtual Status Next() = 0;
  virtual Status GetKey(KitString** key) = 0;
  virtual Status GetData(Variant* data) = 0;
};

struct IClipProcessingAttributes : IUnknownLike {
  virtual Status GetClipAttribute(std::uint32_t attribute, Variant* value) = 0;
};

struct IClipAudio : IUnknownLike {
  virtual Status GetSampleRate(std::uint32_t* rate) = 0;
  virtual Status GetBitDepth(std::uint32_t* bits) = 0;
  virtual Status GetChannelCount(std::uint32_t* channels) = 0;
};

struct IJob : IUnknownLike {
  virtual Status Submit() = 0;
  virtual Status Abort() = 0;
};

struct IProcessedImage : IUnknownLike {
  virtual Status GetWidth(std::uint32_t* width) = 0;
  virtual Status GetHeight(std::uint32_t* height) = 0;
  virtual Status GetResource(void** pixels) = 0;
};

struct IFrame : IUnknownLike {
  virtual Status GetFrameIndex(std::uint64_t* index) = 0;
  virtual Status SetResourceFormat(std::uint32_t format) = 0;
  virtual Status SetResolutionScale(std::uint32_t scale) = 0;
  virtual Status GetMetadataIterator(IMetadataIterator** iterator) = 0;
  virtual Status CreateJobDecodeAndProcessFrame(IClipProcessingAttributes* clip_attributes, void* frame_attributes,
                                                IJob** job) = 0;
};

struct IClip : IUnknownLike {
  virtual Status GetWidth(std::uint32_t* width) = 0;
  virtual Status GetHeight(std::uint32_t* height) = 0;
  virtual Status GetFrameRate(float* rate) = 0;
  virtual Status GetFrameCount(std::uint64_t* count) = 0;
  virtual Status GetCameraType(KitString** type) = 0;
  virtual Status GetTimecodeForFrame(std::uint64_t frame, KitString** timecode) = 0;
  virtual Status GetMetadataIterator(IMetadataIterator** iterator) = 0;
  virtual Status GetMetadata(KitString* key, Variant* value) = 0;
  virtual Status CloneClipProcessingAttributes(IClipProcessingAttributes** attributes) = 0;
  virtual Status CreateJobReadFrame(std::uint64_t frame, IJob** job) = 0;
};

// Notifications of jobs; they arrive on a thread of the kit while the codec flushes its jobs. The job
// given to a notification carries the reference its creator handed over at submission.
struct ICallback : IUnknownLike {
  virtual void ReadComplete(IJob* job, Status result, IFrame* frame) = 0;
  virtual void DecodeComplete(IJob* job, Status result) = 0;
  virtual void ProcessComplete(IJob* job, Status result, IProcessedImage* image) = 0;
  virtual void TrimProgress(IJob* job, float progress) = 0;
};

struct ICodec : IUnknownLike {
  virtual Status OpenClip(KitString* path, IClip** clip) = 0;
  virtual Status SetCallback(ICallback* callback) = 0;
  virtual Status FlushJobs() = 0;
};

struct IFactory : IUnknownLike {
  virtual Status CreateCodec(ICodec** codec) = 0;
};

}  // namespace braw_kit

// The one export of the kit library.
extern "C" braw_kit::IFactory* BrawKitCreateFactory();
