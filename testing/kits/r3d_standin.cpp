// A stand-in for RED's R3D kit library, built as libREDR3D.so for tests. It exports RED's five identity
// functions and the entry points of the r3d shim's interface. A clip PATH is described by the JSON file
// PATH.json (size, frame count, rate, clip keys with their kinds, per-frame keys, image-processing
// values, statuses); every frame decodes to a gradient. TAVRIN_R3D_KIT_INIT_STATUS sets the status of
// the kit's initialisation.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "r3d_kit_abi.h"

#ifndef KIT_MAJOR
#error "KIT_MAJOR, KIT_MINOR and KIT_PATCH give the kit's version"
#endif

// Serves clip, frame and metadata queries from data parsed once out of a JSON file.
// r3dkit_clip_new loads everything into a heap object whose pointer is the caller's handle; the
// getters then only read from it until r3dkit_clip_delete. Per-frame values need a second handle
// from r3dkit_metadata_new, which r3dkit_clip_get_frame_metadata must fill before its getters find
// a key. That call and the decode share one process-wide counter, so overlapping calls are refused
// even on different clips.
#define KIT_STR2(x) #x
// The extra level lets the argument expand before # quotes it: with KIT_MAJOR defined as 8,
// KIT_STR(KIT_MAJOR) gives "8", while KIT_STR2 alone would give "KIT_MAJOR".
#define KIT_STR(x) KIT_STR2(x)

namespace {

enum class Kind { String, Int, Float };
struct Item {
  Kind kind = Kind::String;
  std::string text;
  double number = 0;
};
using Items = std::map<std::string, Item>;

// Each value is an object whose member name gives the kind, as in {"int": 800}. "string" wins over
// "int" and "int" over "float"; an entry with none of them is dropped, so the key counts as
// missing.
Items read_items(const nlohmann::json& obj) {
  Items out;
  if (!obj.is_object()) return out;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const auto& v = it.value();
    Item item;
    if (v.contains("string")) {
      item.kind = Kind::String;
      item.text = v["string"].get<std::string>();
    } else if (v.contains("int")) {
      item.kind = Kind::Int;
      // Held as a double, so integers are exact up to 2^53.
      item.number = v["int"].get<double>();
    } else if (v.contains("float")) {
      item.kind = Kind::Float;
      item.number = v["float"].get<double>();
    } else {
      continue;
    }
    out.emplace(it.key(), std::move(item));
  }
  return out;
}

// An Int 800 becomes "800". A Float keeps six significant digits: 23.976 stays "23.976", but
// 1234567 becomes "1.23457e+06".
std::string as_string(const Item& i) {
  if (i.kind == Kind::String) return i.text;
  char buf[64];
  if (i.kind == Kind::Int) std::snprintf(buf, sizeof buf, "%lld", static_cast<long long>(i.number));
  else std::snprintf(buf, sizeof buf, "%g", i.number);
  return buf;
}
// Text is read up to its first non-digit, so "800 ISO" gives 800 and "abc" gives 0. Numbers pass
// through a signed 64-bit integer because converting a negative double straight to unsigned is
// undefined; this way -1 wraps to 4294967295.
std::uint32_t as_int(const Item& i) {
  if (i.kind == Kind::String) return static_cast<std::uint32_t>(std::strtoul(i.text.c_str(), nullptr, 10));
  return static_cast<std::uint32_t>(static_cast<std::int64_t>(i.number));
}
float as_float(const Item& i) {
  if (i.kind == Kind::String) return std::strtof(i.text.c_str(), nullptr);
  return static_cast<float>(i.number);
}

struct Clip {
  // Stays 1 when the JSON file is absent or unusable; a loaded description without "status" sets
  // it to 0.
  int status = 1;
  std::uint64_t width = 0, height = 0, frame_count = 0;
  float framerate = 0;
  int decode_status = 0;
  R3dKitImageProcessing processing{};
  Items items;
  // Indexed by frame number; it may be shorter than frame_count.
  std::vector<Items> frames;
  // Tells an absent "everyFrame" from an empty one, which still makes the frame query succeed,
  // with no keys.
  bool has_every_frame = false;
  Items every_frame;
  std::map<std::string, std::string> texts;  // answers of the string getter, kept for the clip's life
};

struct Metadata {
  Items items;
  // Rebuilt at each successful frame query, which ends the life of strings handed out before.
  std::map<std::string, std::string> texts;
};

// Counts the guards alive now, refused ones included.
std::atomic<int> g_busy{0};
const char* g_empty = "";

// The result points into the map, so it holds only while that map is unchanged.
const Item* find(const Items& items, const char* key) {
  if (!key) return nullptr;
  auto it = items.find(key);
  return it == items.end() ? nullptr : &it->second;
}

// RED's decoder is not reentrant: a call that overlaps another is refused.
struct Exclusive {
  bool ok;
  // fetch_add returns the count before the addition: the first caller sees 0 and is let in, an
  // overlapping one sees 1 and is refused. The refused caller has added to the count too, which is
  // why the destructor subtracts without looking at ok.
  Exclusive() : ok(g_busy.fetch_add(1) == 0) {
    // Long enough for an unserialised caller to overlap.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ~Exclusive() { g_busy.fetch_sub(1); }
};

}  // namespace

// C linkage keeps the names unmangled for lookup by symbol, and default visibility exports them
// even when the build hides symbols.
#define KIT_EXPORT extern "C" __attribute__((visibility("default")))

KIT_EXPORT std::uint32_t RED_LIB_ID() { return R3DKIT_LIBRARY_ID; }
KIT_EXPORT std::uint32_t RED_LIB_MAJOR_VERSION() { return KIT_MAJOR; }
KIT_EXPORT std::uint32_t RED_LIB_MINOR_VERSION() { return KIT_MINOR; }
KIT_EXPORT std::uint32_t RED_LIB_PATCH_VERSION() { return KIT_PATCH; }
KIT_EXPORT const char* RED_LIB_BUILD_NAME() {
  return "stand-in " KIT_STR(KIT_MAJOR) "." KIT_STR(KIT_MINOR) "." KIT_STR(KIT_PATCH);
}

// A null folder gives 15 even when the environment sets a status. Text that is not a number reads
// as 0, the same as leaving the variable unset.
KIT_EXPORT int r3dkit_initialize(const char* folder, unsigned) {
  if (!folder) return 15;
  if (const char* s = std::getenv("TAVRIN_R3D_KIT_INIT_STATUS")) return std::atoi(s);
  return 0;
}

KIT_EXPORT const char* r3dkit_sdk_version(void) {
  return "R3D SDK stand-in " KIT_STR(KIT_MAJOR) "." KIT_STR(KIT_MINOR) "." KIT_STR(KIT_PATCH);
}

// Returns a clip even on failure, so the caller must check r3dkit_clip_status and still delete the
// handle. For "a.R3D" the file read is "a.R3D.json".
KIT_EXPORT void* r3dkit_clip_new(const char* path) {
  auto* c = new Clip;
  if (!path) return c;
  std::ifstream in(std::string(path) + ".json");
  if (!in) return c;
  // The last argument turns exceptions off, so malformed JSON comes back as a discarded value.
  auto j = nlohmann::json::parse(in, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return c;
  c->status = j.value("status", 0);
  c->width = j.value("width", std::uint64_t{0});
  c->height = j.value("height", std::uint64_t{0});
  c->frame_count = j.value("frameCount", std::uint64_t{0});
  c->framerate = j.value("framerate", 0.0f);
  c->decode_status = j.value("decodeStatus", 0);
  if (j.contains("imageProcessing")) {
    const auto& p = j["imageProcessing"];
    c->processing.gamma_curve = p.value("gammaCurve", 0);
    c->processing.color_space = p.value("colorSpace", 0);
    c->processing.color_version = p.value("colorVersion", 0);
    c->processing.image_pipeline_mode = p.value("imagePipelineMode", 0);
    c->processing.output_tone_map = p.value("outputToneMap", 0);
    c->processing.highlight_roll_off = p.value("highlightRollOff", 0);
  }
  if (j.contains("clip")) c->items = read_items(j["clip"]);
  // An element that is not an object still adds an empty entry, which keeps later indexes equal to
  // their frame numbers.
  if (j.contains("frames") && j["frames"].is_array())
    for (const auto& f : j["frames"]) c->frames.push_back(read_items(f));
  if (j.contains("everyFrame")) {
    c->has_every_frame = true;
    c->every_frame = read_items(j["everyFrame"]);
  }
  // Converting every value now means the string getter only looks up, and its pointers stay valid
  // until the clip is deleted.
  for (const auto& [k, v] : c->items) c->texts[k] = as_string(v);
  return c;
}

KIT_EXPORT int r3dkit_clip_status(void* clip) { return static_cast<Clip*>(clip)->status; }
KIT_EXPORT void r3dkit_clip_delete(void* clip) { delete static_cast<Clip*>(clip); }
KIT_EXPORT std::uint64_t r3dkit_clip_width(void* clip) { return static_cast<Clip*>(clip)->width; }
KIT_EXPORT std::uint64_t r3dkit_clip_height(void* clip) { return static_cast<Clip*>(clip)->height; }
KIT_EXPORT std::uint64_t r3dkit_clip_frame_count(void* clip) { return static_cast<Clip*>(clip)->frame_count; }
KIT_EXPORT float r3dkit_clip_framerate(void* clip) { return static_cast<Clip*>(clip)->framerate; }

KIT_EXPORT int r3dkit_clip_metadata_exists(void* clip, const char* key) {
  return find(static_cast<Clip*>(clip)->items, key) != nullptr;
}
KIT_EXPORT const char* r3dkit_clip_metadata_string(void* clip, const char* key) {
  auto* c = static_cast<Clip*>(clip);
  auto it = key ? c->texts.find(key) : c->texts.end();
  return it == c->texts.end() ? g_empty : it->second.c_str();
}
// A missing key and a stored 0 both give 0; r3dkit_clip_metadata_exists tells them apart.
KIT_EXPORT std::uint32_t r3dkit_clip_metadata_int(void* clip, const char* key) {
  const Item* i = find(static_cast<Clip*>(clip)->items, key);
  return i ? as_int(*i) : 0;
}
KIT_EXPORT float r3dkit_clip_metadata_float(void* clip, const char* key) {
  const Item* i = find(static_cast<Clip*>(clip)->items, key);
  return i ? as_float(*i) : 0.0f;
}

KIT_EXPORT void r3dkit_clip_image_processing(void* clip, R3dKitImageProcessing* out) {
  if (out) *out = static_cast<Clip*>(clip)->processing;
}

// The order of checks decides which status a caller sees: overlap first, then a null job, the
// frame range, the configured decode status, and last the job's own fields.
KIT_EXPORT int r3dkit_clip_decode_video_frame(void* clip, std::uint64_t frame, R3dKitDecodeJob* job) {
  auto* c = static_cast<Clip*>(clip);
  // Must stay a named local: it holds the count until the function returns, on the error paths as
  // well.
  Exclusive guard;
  if (!guard.ok) return 2;
  if (!job) return 4;
  if (frame >= c->frame_count) return 3;
  if (c->decode_status != 0) return c->decode_status;
  if (job->mode != R3DKIT_DECODE_SIXTEENTH) return 14;
  if (job->pixel_type != R3DKIT_PIXEL_BGRA8) return 11;
  // Division drops the remainder: 4448 × 3096 gives 278 × 193, so the buffer needs 278 * 193 * 4 =
  // 214616 bytes.
  std::uint64_t w = c->width / 16, h = c->height / 16;
  // The mask tests the low four address bits, so the buffer must start on a 16-byte boundary.
  if (!job->output_buffer || (reinterpret_cast<std::uintptr_t>(job->output_buffer) & 15) != 0 ||
      job->output_buffer_size < w * h * 4)
    return 1;
  auto* px = static_cast<std::uint8_t*>(job->output_buffer);
  for (std::uint64_t y = 0; y < h; ++y)
    for (std::uint64_t x = 0; x < w; ++x) {
      // Rows are packed with no padding between them.
      std::uint8_t* p = px + (y * w + x) * 4;
      // Runs from 0 in the first column to 255 in the last; at w = 278, column 100 gives 25500 /
      // 277 = 92. A width of 1 would divide by zero, hence the test.
      p[0] = static_cast<std::uint8_t>(w > 1 ? x * 255 / (w - 1) : 0);  // blue across
      p[1] = static_cast<std::uint8_t>(h > 1 ? y * 255 / (h - 1) : 0);  // green down
      p[2] = 128;
      p[3] = 255;
    }
  return 0;
}

KIT_EXPORT void* r3dkit_metadata_new(void) { return new Metadata; }
KIT_EXPORT void r3dkit_metadata_delete(void* m) { delete static_cast<Metadata*>(m); }

// A frame's own entry replaces "everyFrame" rather than merging with it. With one entry in frames,
// frame 0 uses that entry and frame 1 falls back to "everyFrame", or returns 6 without it. A
// failed call leaves the handle's earlier contents in place.
KIT_EXPORT int r3dkit_clip_get_frame_metadata(void* clip, void* metadata, std::uint64_t frame) {
  auto* c = static_cast<Clip*>(clip);
  auto* m = static_cast<Metadata*>(metadata);
  Exclusive guard;
  if (!guard.ok) return 2;
  if (!m || frame >= c->frame_count) return 3;
  if (frame < c->frames.size()) m->items = c->frames[frame];
  else if (c->has_every_frame) m->items = c->every_frame;
  else return 6;
  // Without this, keys only the previous frame had would still answer the string getter.
  m->texts.clear();
  for (const auto& [k, v] : m->items) m->texts[k] = as_string(v);
  return 0;
}

KIT_EXPORT int r3dkit_metadata_exists(void* metadata, const char* key) {
  return find(static_cast<Metadata*>(metadata)->items, key) != nullptr;
}
// The pointer lasts until the handle is next filled or deleted.
KIT_EXPORT const char* r3dkit_metadata_string(void* metadata, const char* key) {
  auto* m = static_cast<Metadata*>(metadata);
  auto it = key ? m->texts.find(key) : m->texts.end();
  return it == m->texts.end() ? g_empty : it->second.c_str();
}
KIT_EXPORT std::uint32_t r3dkit_metadata_int(void* metadata, const char* key) {
  const Item* i = find(static_cast<Metadata*>(metadata)->items, key);
  return i ? as_int(*i) : 0;
}
KIT_EXPORT float r3dkit_metadata_float(void* metadata, const char* key) {
  const Item* i = find(static_cast<Metadata*>(metadata)->items, key);
  return i ? as_float(*i) : 0.0f;
}
