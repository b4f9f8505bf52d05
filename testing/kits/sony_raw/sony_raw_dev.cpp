// A stand-in of Sony's RAW development library: it checks what the program passes and develops flat planes whose
// 8-bit values are known (red 512 → 0, green 1904 → 136, blue 6080 → 255).
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Checks each argument of a development session, logs the calls and fills the colour planes with
// constants. A session runs create, getBitstreamGroup, getAttribute, initialize, develop,
// deinitialize and destroy; the group reported by the second must appear in the control passed to
// the next two. initialize stores the size that develop checks the planes against. A failing
// method returns a nonzero status and leaves its reason in the object's error text. Environment
// variables choose the log file and a step to fail.
#define KIT_API __attribute__((visibility("default")))

namespace sony_raw_dev {

struct BITSTREAM_GROUP {
  std::uint32_t value;
};
struct RawDevControl6 {
  std::uint32_t words[22];
};
struct RawDevAttribute {
  std::uint8_t bytes[8192];
};
struct RawDevBuffer {
  std::uint16_t* red;
  std::uint16_t* green;
  std::uint16_t* blue;
  // Sizes are in bytes, not samples, and the last field must be 0.
  std::uint32_t red_size, green_size, blue_size, zero;
};

class KIT_API SonyRawDev {
 public:
  static SonyRawDev* create();
  static void destroy(SonyRawDev* dev);
  int getBitstreamGroup(const void* frame, unsigned int length, BITSTREAM_GROUP* group) const;
  int getAttribute(const RawDevControl6* control, RawDevAttribute* attribute) const;
  int initialize(const RawDevControl6* control);
  int develop(const void* frame, unsigned int length, RawDevBuffer* buffer);
  void deinitialize();
#ifndef SONY_STANDIN_NO_LAST_ERROR
  // Defining SONY_STANDIN_NO_LAST_ERROR builds a library without this symbol.
  void getLastError(char* text, unsigned long size) const;
#endif

  std::uint32_t width = 0, height = 0;
  bool initialized = false;
  // Mutable because const methods record their failures here too.
  mutable char error[128] = {};
};

}  // namespace sony_raw_dev

namespace {
using sony_raw_dev::RawDevControl6;
using sony_raw_dev::SonyRawDev;

constexpr std::uint32_t kGroup = 3;

void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Opens and closes the file at each call, so every finished line is on file even if the process
// later crashes.
void note(const char* fmt, ...) {
  const char* path = std::getenv("TAVRIN_KIT_LOG");
  if (!path) return;
  FILE* f = std::fopen(path, "a");
  if (!f) return;
  va_list args;
  va_start(args, fmt);
  std::vfprintf(f, fmt, args);
  va_end(args);
  std::fputc('\n', f);
  std::fclose(f);
}

// The value must equal the method's name exactly, and only one step can be named at a time.
bool failing(const char* step) {
  const char* s = std::getenv("TAVRIN_SONY_FAIL");
  return s && std::strcmp(s, step) == 0;
}

// Hands the status back so that a check can record its reason and return in one statement.
int fail(const SonyRawDev* dev, const char* why, int status) {
  std::snprintf(dev->error, sizeof dev->error, "stand-in: %s", why);
  return status;
}

// The control must be exactly what the program fills.
bool control_ok(const RawDevControl6* c) {
  const std::uint32_t* w = c->words;
  // Words 2 and 3 are width and height, repeated in 4 and 5: for 4096 × 2160 they read 4096, 2160,
  // 4096, 2160.
  if (w[0] != 0x6C6C7663 || w[1] != kGroup || w[2] == 0 || w[3] == 0 || w[4] != w[2] || w[5] != w[3] || w[6] != 256)
    return false;
  for (int i = 7; i < 22; ++i)
    if (w[i] != 0) return false;
  return true;
}

// Runs as the library is loaded, so "load" comes before any method's line.
__attribute__((constructor)) void loaded() { note("load"); }
}  // namespace

namespace sony_raw_dev {

SonyRawDev* SonyRawDev::create() {
  note("create");
  if (failing("create")) return nullptr;
  return new SonyRawDev;
}

void SonyRawDev::destroy(SonyRawDev* dev) {
  note("destroy");
  delete dev;
}

int SonyRawDev::getBitstreamGroup(const void* frame, unsigned int length, BITSTREAM_GROUP* group) const {
  note("getBitstreamGroup %u", length);
  if (failing("getBitstreamGroup")) return fail(this, "getBitstreamGroup failed", 5);
  // The length test comes before memcmp, which keeps the comparison inside the frame.
  if (!frame || length < 12 || std::memcmp(frame, "SBR", 3) != 0) return fail(this, "not an X-OCN frame", 2);
  // The caller must clear the group before each call, because a success leaves it nonzero.
  if (!group || group->value != 0) return fail(this, "group not zeroed", 2);
  group->value = kGroup;
  return 0;
}

int SonyRawDev::getAttribute(const RawDevControl6* control, RawDevAttribute* attribute) const {
  note("getAttribute");
  if (failing("getAttribute")) return fail(this, "getAttribute failed", 6);
  if (!control || !control_ok(control)) return fail(this, "bad control", 4);
  // All 8192 bytes must be zero on entry.
  for (std::uint8_t b : attribute->bytes)
    if (b != 0) return fail(this, "attribute area not zeroed", 4);
  // Leaves the area nonzero, so passing it again without clearing it fails the check above.
  std::memset(attribute->bytes, 0xA5, 64);
  return 0;
}

int SonyRawDev::initialize(const RawDevControl6* control) {
  note("initialize");
  if (failing("initialize")) return fail(this, "initialize failed", 7);
  if (!control || !control_ok(control)) return fail(this, "bad control", 4);
  width = control->words[2];
  height = control->words[3];
  initialized = true;
  return 0;
}

int SonyRawDev::develop(const void* frame, unsigned int length, RawDevBuffer* b) {
  note("develop %u", length);
  if (failing("develop")) return fail(this, "develop failed", 8);
  if (!initialized) return fail(this, "not initialised", 9);
  if (!frame || length < 12 || !b || !b->red || !b->green || !b->blue || b->zero != 0) return fail(this, "bad buffer", 10);
  // Counts 2 × 2 blocks: 4096 × 2160 gives 2048 * 1080 = 2211840, so red and blue take 4423680
  // bytes each and green, with two samples a block, 8847360. The 64-bit factor keeps the product
  // from overflowing.
  const std::uint64_t quarter = std::uint64_t{width / 2} * (height / 2);
  if (b->red_size != quarter * 2 || b->blue_size != quarter * 2 || b->green_size != quarter * 4)
    return fail(this, "plane sizes do not match the control", 10);
  // Checks and writes in one pass, so a nonzero sample midway leaves the earlier ones filled.
  // Planes used for one frame must be cleared before the next.
  for (std::uint64_t i = 0; i < quarter; ++i) {
    if (b->red[i] != 0 || b->blue[i] != 0 || b->green[2 * i] != 0 || b->green[2 * i + 1] != 0)
      return fail(this, "planes not zeroed", 10);
    b->red[i] = 512;
    b->blue[i] = 6080;
    // Two samples a pixel that average to 1904.
    b->green[2 * i] = 1800;
    b->green[2 * i + 1] = 2008;
  }
  return 0;
}

void SonyRawDev::deinitialize() {
  note("deinitialize");
  // develop returns 9 from here until initialize succeeds again.
  initialized = false;
}

#ifndef SONY_STANDIN_NO_LAST_ERROR
void SonyRawDev::getLastError(char* text, unsigned long size) const {
  note("getLastError");
  // Cuts the text to fit and ends it with a NUL. Successful calls do not clear the error, so this
  // gives the latest failure, however old.
  if (text && size > 0) std::snprintf(text, size, "%s", error);
}
#endif

}  // namespace sony_raw_dev
