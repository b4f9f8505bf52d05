/*
 * Loads Sony's RAW development library and turns one compressed frame into a half-size JPEG.
 * load_library collects the entry points in a Library, which closes the handle when its last
 * holder goes. decode_xocn_thumbnail checks the frame, then runs create, getBitstreamGroup,
 * getAttribute, initialize and develop in that order, and tears the object down on each way out.
 * The developed planes then pass through planes_to_bgra and sample_to_8bit to the shared JPEG
 * encoder.
 */
#include "sony_raw.hpp"

#include <dlfcn.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "thumbnail.hpp"

namespace sony_raw {

namespace {
// The library's entry points: members called with the object as first argument, statics without.
using CreateFn = void* (*)();
using DestroyFn = void (*)(void*);
using GroupFn = int (*)(const void*, const void*, unsigned, std::uint32_t*);
using AttributeFn = int (*)(const void*, const void*, void*);
using InitializeFn = int (*)(void*, const void*);
using DevelopFn = int (*)(void*, const void*, unsigned, void*);
using DeinitializeFn = void (*)(void*);
using LastErrorFn = void (*)(const void*, char*, unsigned long);

}  // namespace

// Owns the dlopen handle; the function pointers are valid only while it is open. Copying is
// deleted because two copies would close the same handle.
class Library {
 public:
  void* handle = nullptr;
  CreateFn create = nullptr;
  DestroyFn destroy = nullptr;
  GroupFn getBitstreamGroup = nullptr;
  AttributeFn getAttribute = nullptr;
  InitializeFn initialize = nullptr;
  DevelopFn develop = nullptr;
  DeinitializeFn deinitialize = nullptr;
  LastErrorFn getLastError = nullptr;

  Library() = default;
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;
  ~Library() {
    if (handle) ::dlclose(handle);
  }
};

// Does not check the symbols: a missing one stays null in the returned Library, and
// decode_xocn_thumbnail refuses to work without those it needs.
std::shared_ptr<const Library> load_library(const std::string& path) {
  void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return nullptr;
  auto rec = std::make_shared<Library>();
  rec->handle = h;
  auto sym = [h](const char* name) { return ::dlsym(h, name); };
  // The symbols are C++ member functions, so they are looked up by their mangled names and called
  // with the object as an explicit first argument.
  rec->create = reinterpret_cast<CreateFn>(sym("_ZN12sony_raw_dev10SonyRawDev6createEv"));
  rec->destroy = reinterpret_cast<DestroyFn>(sym("_ZN12sony_raw_dev10SonyRawDev7destroyEPS0_"));
  rec->getBitstreamGroup =
      reinterpret_cast<GroupFn>(sym("_ZNK12sony_raw_dev10SonyRawDev17getBitstreamGroupEPKvjPNS_15BITSTREAM_GROUPE"));
  rec->getAttribute = reinterpret_cast<AttributeFn>(
      sym("_ZNK12sony_raw_dev10SonyRawDev12getAttributeEPKNS_14RawDevControl6EPNS_15RawDevAttributeE"));
  rec->initialize =
      reinterpret_cast<InitializeFn>(sym("_ZN12sony_raw_dev10SonyRawDev10initializeEPKNS_14RawDevControl6E"));
  rec->develop = reinterpret_cast<DevelopFn>(sym("_ZN12sony_raw_dev10SonyRawDev7developEPKvjPNS_12RawDevBufferE"));
  rec->deinitialize = reinterpret_cast<DeinitializeFn>(sym("_ZN12sony_raw_dev10SonyRawDev12deinitializeEv"));
  rec->getLastError = reinterpret_cast<LastErrorFn>(sym("_ZNK12sony_raw_dev10SonyRawDev12getLastErrorEPcm"));
  return rec;
}

namespace {
// The variable only has to exist; its value is not looked at.
bool debugging() { return std::getenv("XOCN_DEBUG") != nullptr; }

// Must run before the object is destroyed, since the library is asked about that object. The last
// byte is forced to zero so that printing ends inside the buffer.
void report_failure(LastErrorFn last_error, const void* object, const char* step) {
  if (!debugging()) return;
  char buffer[512] = {};
  if (last_error) last_error(object, buffer, sizeof buffer);
  buffer[sizeof buffer - 1] = 0;
  std::fprintf(stderr, "[xocn] FAIL @ %s : getLastError=\"%s\"\n", step, buffer);
}

// The control as the library expects it (88 bytes).
struct Control {
  std::uint32_t tag = 0x6C6C7663;
  std::uint32_t group = 0;
  std::uint32_t width = 0, height = 0, width2 = 0, height2 = 0;
  std::uint32_t value_256 = 256;
  std::uint32_t zero[15] = {};
};
static_assert(sizeof(Control) == 88);

// The buffer description (40 bytes): three plane addresses, three 32-bit sizes, a zero word.
struct Buffer {
  std::uint16_t* red = nullptr;
  std::uint16_t* green = nullptr;
  std::uint16_t* blue = nullptr;
  std::uint32_t red_size = 0, green_size = 0, blue_size = 0;
  std::uint32_t zero = 0;
};
static_assert(sizeof(Buffer) == 40);

// a × b × c with a check that the product fits 32 bits.
bool product32(std::uint64_t a, std::uint64_t b, std::uint64_t c, std::uint32_t* out) {
  std::uint64_t ab = 0, abc = 0;
  if (__builtin_mul_overflow(a, b, &ab) || __builtin_mul_overflow(ab, c, &abc) || abc > UINT32_MAX) return false;
  *out = static_cast<std::uint32_t>(abc);
  return true;
}
}  // namespace

std::uint8_t sample_to_8bit(double v) {
  // 3296 gives (3296 - 512) / 5568 = 0.5, then 0.5^(1/2.2) = 0.73, which becomes 186. The 0.5
  // added below rounds, as the cast alone would truncate.
  double p = std::pow(std::max(0.0, std::min(1.0, (v - 512.0) / 5568.0)), 1.0 / 2.2);
  return static_cast<std::uint8_t>(p * 255.0 + 0.5);
}

// Red and blue must hold (w/2) × (h/2) samples and green w × (h/2); nothing here checks the
// pointers or lengths.
std::vector<std::uint8_t> planes_to_bgra(const std::uint16_t* red, const std::uint16_t* green,
                                         const std::uint16_t* blue, std::uint32_t w, std::uint32_t h) {
  const std::size_t hw = w / 2, hh = h / 2;
  std::vector<std::uint8_t> out(hw * hh * 4);
  for (std::size_t y = 0; y < hh; ++y)
    for (std::size_t x = 0; x < hw; ++x) {
      // With w = 8, the pixel at x = 3, y = 1 starts at byte (4 + 3) × 4 = 28 and takes red and
      // blue sample 7 and the mean of green samples 14 and 15.
      std::uint8_t* px = &out[(y * hw + x) * 4];
      double g0 = green[y * w + 2 * x], g1 = green[y * w + 2 * x + 1];
      px[0] = sample_to_8bit(blue[y * hw + x]);
      px[1] = sample_to_8bit((g0 + g1) / 2.0);
      px[2] = sample_to_8bit(red[y * hw + x]);
      px[3] = 255;
    }
  return out;
}

std::vector<std::uint8_t> decode_xocn_thumbnail(const std::function<std::shared_ptr<const Library>()>& library,
                                                std::span<const std::uint8_t> frame, std::uint32_t w, std::uint32_t h) {
  // The sides are checked before the library is loaded: a frame it cannot take never loads it.
  if (w == 0 || h == 0 || w % 2 != 0 || h % 2 != 0 || frame.size() < 12 || frame.size() > UINT32_MAX) return {};
  // Every plane size must fit the buffer description's 32-bit fields; a wrapped size would tell the library a
  // plane smaller than the one it writes.
  std::uint32_t red_size = 0, green_size = 0;
  // Sizes are in bytes, two a sample: 4096 × 2160 gives 4,423,680 for red, and for blue too, and
  // 8,847,360 for green.
  if (!product32(w / 2, h / 2, 2, &red_size) || !product32(w, h / 2, 2, &green_size)) return {};
  // Holding this pointer keeps the library open until the function returns, even if its owner
  // drops it meanwhile.
  const std::shared_ptr<const Library> held = library();
  if (!held) return {};
  const Library& lib = *held;
  // getLastError is not required; without it the debug message just has an empty text.
  if (!lib.handle || !lib.create || !lib.destroy || !lib.getBitstreamGroup || !lib.getAttribute || !lib.initialize ||
      !lib.develop || !lib.deinitialize)
    return {};
  void* object = lib.create();
  if (!object) return {};
  bool destroyed = false;
  // Runs the teardown once. The flag matters when something throws after the normal teardown,
  // because the catch block calls this again.
  auto finish = [&](bool deinitialize) {
    if (destroyed) return;
    if (deinitialize) lib.deinitialize(object);
    lib.destroy(object);
    destroyed = true;
  };
  const auto length = static_cast<unsigned>(frame.size());
  try {
    std::uint32_t group = 0;
    if (lib.getBitstreamGroup(object, frame.data(), length, &group) != 0) {
      report_failure(lib.getLastError, object, "getBitstreamGroup");
      finish(false);
      return {};
    }
    if (debugging()) std::fprintf(stderr, "[xocn] group=%d  %ux%u\n", static_cast<int>(group), w, h);
    Control control;
    control.group = group;
    control.width = control.width2 = w;
    control.height = control.height2 = h;
    auto attribute = std::make_unique<std::uint8_t[]>(8192);  // zeroed
    // Names the first step that failed; initialize is not called once getAttribute has failed.
    const char* failed = nullptr;
    if (lib.getAttribute(object, &control, attribute.get()) != 0) failed = "getAttribute";
    else if (lib.initialize(object, &control) != 0) failed = "initialize";
    if (failed) {
      report_failure(lib.getLastError, object, failed);
      finish(true);
      return {};
    }
    // The description takes bytes, but the arrays hold 16-bit samples, hence the halving.
    const std::size_t red_samples = red_size / 2, green_samples = green_size / 2;
    auto red = std::make_unique<std::uint16_t[]>(red_samples);
    auto green = std::make_unique<std::uint16_t[]>(green_samples);
    auto blue = std::make_unique<std::uint16_t[]>(red_samples);
    Buffer buffer{red.get(), green.get(), blue.get(), red_size, green_size, red_size, 0};
    int status = lib.develop(object, frame.data(), length, &buffer);
    if (status != 0) report_failure(lib.getLastError, object, "develop");
    // The planes belong to this function, so the object can go before they are read; the failure
    // text had to be fetched before this.
    finish(true);
    if (status != 0) return {};
    auto bgra = planes_to_bgra(red.get(), green.get(), blue.get(), w, h);
    return thumbnail::encode_bgra_to_jpeg(bgra.data(), static_cast<std::int32_t>(w / 2), static_cast<std::int32_t>(h / 2),
                                          80);
  } catch (...) {
    // Covers allocation failures as well, so running out of memory gives an empty result instead
    // of an exception.
    finish(true);
    return {};
  }
}

}  // namespace sony_raw
