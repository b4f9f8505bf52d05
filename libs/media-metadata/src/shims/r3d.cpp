/*
 * Loads the RED kit library at run time and wraps its C entry points in plain functions over
 * owning handles. sdk_initialize fills a table of function pointers and hands it out inside an
 * SdkKit; clip_open borrows that table for an SdkClip, and clip_frame_metadata passes the same
 * pointer on to an SdkFrameMetadata. The kit must therefore be initialised first and outlive the
 * clips and metadata made from it. Thumbnails decode frame 0 into an aligned buffer and leave as
 * JPEG through the shared encoder.
 */
#include "r3d.hpp"

#include <dlfcn.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "r3d_kit_abi.h"
#include "thumbnail.hpp"

namespace r3d {

namespace {
// One function pointer per entry point, expanded from the list in the ABI header, so an entry
// added there gets its member here and its lookup in resolve without further edits.
struct Kit {
#define R3D_SHIM_MEMBER(ret, name, params) ret(*name) params = nullptr;
  R3DKIT_ENTRY_POINTS(R3D_SHIM_MEMBER)
#undef R3D_SHIM_MEMBER
};
}  // namespace

struct SdkKit {
  Kit entry;
};
// Defined here because SdkKit is incomplete in the header. It frees only the pointer table and
// does not unload the library.
void SdkKitDeleter::operator()(SdkKit* k) const { delete k; }

struct SdkClip {
  // Borrowed from the SdkKit that opened the clip; the destructor still calls through it.
  const Kit* k = nullptr;
  void* kit = nullptr;
  ~SdkClip();
};
struct SdkFrameMetadata {
  const Kit* k = nullptr;
  void* kit = nullptr;
  bool filled = false;
  ~SdkFrameMetadata();
};

namespace {

// The kit's statuses for a library that cannot be loaded, and one that lacks an entry point.
constexpr std::uint8_t kLibraryNotFound = 2;
constexpr std::uint8_t kLibraryInvalid = 7;
// 67,108,864 pixels, the same bound as the JPEG encoder's, so a frame it would refuse for its
// pixel count is not decoded first. At 4 bytes a pixel the buffer stays within 256 MiB.
constexpr std::uint32_t kMaxThumbnailPixels = 1u << 26;

// Initialisations of the kit, of any owner, one at a time.
std::mutex g_init_lock;
// Held just around the kit's frame calls, so buffer allocation and JPEG encoding of different
// clips can overlap.
std::mutex g_decode_lock;

// The kit library in `folder`: the Linux name first, then the bare one.
void* open_library(const std::string& folder) {
  for (const char* name : {"libREDR3D.so", "REDR3D.so"}) {
    std::string path = folder;
    // An empty folder leaves a bare file name, which dlopen looks up on the loader's own search
    // path.
    if (!path.empty() && path.back() != '/') path += '/';
    path += name;
    // RTLD_NOW makes a library with unresolved symbols fail here instead of at a later call;
    // RTLD_LOCAL keeps its symbols from serving other libraries.
    if (void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
  }
  return nullptr;
}

// Returns false if one entry is missing, but still looks up the rest; the caller must then discard
// the table.
bool resolve(void* lib, Kit& kit) {
  bool complete = true;
#define R3D_SHIM_RESOLVE(ret, name, params)                                   \
  kit.name = reinterpret_cast<ret(*) params>(::dlsym(lib, #name));           \
  complete = complete && kit.name != nullptr;
  R3DKIT_ENTRY_POINTS(R3D_SHIM_RESOLVE)
#undef R3D_SHIM_RESOLVE
  return complete;
}

// Asks the kit anew on each call; the struct starts zeroed, so a field the kit leaves alone reads
// as 0.
R3dKitImageProcessing image_processing(const SdkClip& clip) {
  R3dKitImageProcessing s{};
  clip.k->r3dkit_clip_image_processing(clip.kit, &s);
  return s;
}

// Takes ownership of a text that belongs to the kit object, and turns a null into an empty string.
std::string copy(const char* s) { return s ? std::string(s) : std::string(); }

}  // namespace

SdkClip::~SdkClip() {
  if (kit) k->r3dkit_clip_delete(kit);
}
SdkFrameMetadata::~SdkFrameMetadata() {
  if (kit) k->r3dkit_metadata_delete(kit);
}

// `out` changes only on success. Replacing a kit already held there frees its table, so the clips
// opened from it must be closed before.
std::uint8_t sdk_initialize(std::string_view folder, SdkKitHandle& out) {
  std::lock_guard lock(g_init_lock);
  std::string dir(folder);
  void* lib = open_library(dir);
  if (!lib) return kLibraryNotFound;
  Kit k;
  if (!resolve(lib, k)) {
    ::dlclose(lib);
    return kLibraryInvalid;
  }
  int status = k.r3dkit_initialize(dir.c_str(), 0);
  if (status != 0) {
    ::dlclose(lib);
    return static_cast<std::uint8_t>(status);
  }
  // The library stays loaded for the life of the process.
  out.reset(new SdkKit{k});
  return 0;
}

std::string sdk_version(const SdkKit& kit) { return copy(kit.entry.r3dkit_sdk_version()); }

// Null when the kit gives no clip or reports a non-zero status. Until release() the unique_ptr
// owns the clip, so the early return also deletes the kit's object.
SdkClip* clip_open(const SdkKit& kit, std::string_view path) {
  std::string p(path);
  auto clip = std::make_unique<SdkClip>();
  clip->k = &kit.entry;
  clip->kit = kit.entry.r3dkit_clip_new(p.c_str());
  if (!clip->kit || kit.entry.r3dkit_clip_status(clip->kit) != 0) return nullptr;
  return clip.release();
}

void clip_close(SdkClip* clip) { delete clip; }

std::uint64_t clip_width(const SdkClip& c) { return c.k->r3dkit_clip_width(c.kit); }
std::uint64_t clip_height(const SdkClip& c) { return c.k->r3dkit_clip_height(c.kit); }
std::uint64_t clip_frame_count(const SdkClip& c) { return c.k->r3dkit_clip_frame_count(c.kit); }
float clip_framerate(const SdkClip& c) { return c.k->r3dkit_clip_framerate(c.kit); }

bool clip_metadata_exists(const SdkClip& c, std::string_view key) {
  // A string_view need not end in a NUL, so the key is copied; the temporary lives until the kit
  // call has returned.
  return c.k->r3dkit_clip_metadata_exists(c.kit, std::string(key).c_str()) != 0;
}
std::string clip_metadata_string(const SdkClip& c, std::string_view key) {
  return copy(c.k->r3dkit_clip_metadata_string(c.kit, std::string(key).c_str()));
}
std::uint32_t clip_metadata_int(const SdkClip& c, std::string_view key) {
  return c.k->r3dkit_clip_metadata_int(c.kit, std::string(key).c_str());
}
float clip_metadata_float(const SdkClip& c, std::string_view key) {
  return c.k->r3dkit_clip_metadata_float(c.kit, std::string(key).c_str());
}

// Null when the kit cannot create the object or read the frame; the destructor then frees what was
// created.
SdkFrameMetadata* clip_frame_metadata(const SdkClip& c, std::uint64_t frame) {
  auto m = std::make_unique<SdkFrameMetadata>();
  m->k = c.k;
  m->kit = c.k->r3dkit_metadata_new();
  if (!m->kit) return nullptr;
  int status;
  {
    std::lock_guard lock(g_decode_lock);
    status = c.k->r3dkit_clip_get_frame_metadata(c.kit, m->kit, frame);
  }
  if (status != 0) return nullptr;
  m->filled = true;
  return m.release();
}

void frame_metadata_close(SdkFrameMetadata* m) { delete m; }

bool frame_metadata_exists(const SdkFrameMetadata& m, std::string_view key) {
  return m.k->r3dkit_metadata_exists(m.kit, std::string(key).c_str()) != 0;
}
std::string frame_metadata_string(const SdkFrameMetadata& m, std::string_view key) {
  return copy(m.k->r3dkit_metadata_string(m.kit, std::string(key).c_str()));
}
std::uint32_t frame_metadata_int(const SdkFrameMetadata& m, std::string_view key) {
  return m.k->r3dkit_metadata_int(m.kit, std::string(key).c_str());
}
float frame_metadata_float(const SdkFrameMetadata& m, std::string_view key) {
  return m.k->r3dkit_metadata_float(m.kit, std::string(key).c_str());
}

std::uint8_t clip_gamma_curve(const SdkClip& c) { return static_cast<std::uint8_t>(image_processing(c).gamma_curve); }
std::uint8_t clip_color_space(const SdkClip& c) { return static_cast<std::uint8_t>(image_processing(c).color_space); }
std::uint8_t clip_color_version(const SdkClip& c) {
  return static_cast<std::uint8_t>(image_processing(c).color_version);
}
std::uint8_t clip_image_pipeline_mode(const SdkClip& c) {
  return static_cast<std::uint8_t>(image_processing(c).image_pipeline_mode);
}
std::uint8_t clip_output_tone_map(const SdkClip& c) {
  return static_cast<std::uint8_t>(image_processing(c).output_tone_map);
}
std::uint8_t clip_highlight_roll_off(const SdkClip& c) {
  return static_cast<std::uint8_t>(image_processing(c).highlight_roll_off);
}

// Values without a case, such as 6, 13 and 17, fall to "Unknown".
std::string gamma_curve_label(std::uint8_t v) {
  switch (v) {
    case 0: return "Linear";
    case 1: return "Rec.709";
    case 2: return "REDspace";
    case 3: return "REDlog";
    case 4: return "PDlog 685";
    case 5: return "PDlog 985";
    case 7: return "REDgamma";
    case 8: return "sRGB";
    case 9: return "REDlogFilm";
    case 10: return "REDgamma2";
    case 11: return "REDgamma3";
    case 12: return "REDgamma4";
    case 14: return "HDR-2084";
    case 15: return "BT.1886";
    case 16: return "Log 3G12";
    case 18: return "Log 3G10";
    default: return "Unknown";
  }
}

std::string color_space_label(std::uint8_t v) {
  switch (v) {
    case 0: return "CameraRGB";
    case 1: return "Rec.709";
    case 2: return "REDspace";
    case 3: return "REDcolor";
    case 4: return "sRGB";
    case 5: return "Adobe 1998";
    case 6: return "REDcolor2";
    case 8: return "REDcolor3";
    case 9: return "DRAGONcolor";
    case 11: return "REDcolor4";
    case 12: return "DRAGONcolor2";
    case 13: return "Rec.2020";
    case 15: return "REDWideGamutRGB";
    case 16: return "DCI-P3";
    case 17: return "ProPhoto RGB";
    case 18: return "DCI-P3 D65";
    default: return "Unknown";
  }
}

std::vector<std::uint8_t> clip_extract_thumbnail(const SdkClip& c, std::uint8_t& status) {
  // Set first so that each early return below reports 4. A status of 0 with an empty result means
  // that the decode worked but the JPEG encoding did not.
  status = 4;
  std::uint64_t w = clip_width(c), h = clip_height(c);
  // The request is one-sixteenth of each side, so the buffer is sized for exactly that; a side below
  // 16 pixels has no such frame.
  if (w < 16 || h < 16) return {};
  // The shift rounds down: 8192 × 4320 becomes 512 × 270, which needs 552,960 bytes.
  std::uint64_t tw = w >> 4, th = h >> 4;
  if (tw * th > kMaxThumbnailPixels) return {};
  std::size_t bytes = static_cast<std::size_t>(tw * th * 4);
  std::unique_ptr<std::uint8_t[]> raw(new (std::nothrow) std::uint8_t[bytes + 15]);
  if (!raw) return {};
  auto start = reinterpret_cast<std::uintptr_t>(raw.get());
  // Rounds up to a multiple of 16, using at most the 15 spare bytes: an address ending in 0x08
  // moves on by 8. `raw` keeps the original address for freeing.
  auto* aligned = reinterpret_cast<std::uint8_t*>((start + 15) & ~std::uintptr_t{15});
  R3dKitDecodeJob job{};
  job.mode = R3DKIT_DECODE_SIXTEENTH;
  job.pixel_type = R3DKIT_PIXEL_BGRA8;
  job.output_buffer = aligned;
  job.output_buffer_size = bytes;
  int result;
  {
    std::lock_guard lock(g_decode_lock);
    result = c.k->r3dkit_clip_decode_video_frame(c.kit, 0, &job);
  }
  status = static_cast<std::uint8_t>(result);
  if (result != 0) return {};
  return thumbnail::encode_bgra_to_jpeg(aligned, static_cast<int>(tw), static_cast<int>(th), 80);
}

}  // namespace r3d
