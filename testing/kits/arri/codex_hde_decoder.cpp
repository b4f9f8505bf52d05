// A stand-in of the Codex HDE decoder over an HDE format of ours: the HDE sample header of an ARRIRAW HDE file
// ("HDE0", version 1, entry count at 10, per entry a little-endian width and height and the sample size), then
// width × height little-endian 16-bit samples right after the entries.
//
// Environment:
//   TAVRIN_KIT_LOG            a file that gets one line per call
//   TAVRIN_HDE_FAIL           a step (ctx_new, image_size, decode_do) that answers status -3
//   TAVRIN_HDE_SHORT_OUTPUT   set: the output buffer size is one byte short of width × height × 2
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define KIT_API extern "C" __attribute__((visibility("default")))

namespace {

void note(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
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

bool failing(const char* step) {
  const char* s = std::getenv("TAVRIN_HDE_FAIL");
  return s && std::strcmp(s, step) == 0;
}

struct Context {
  const std::uint8_t* samples;
  std::uint32_t width, height;
  std::int32_t type16;
};

std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

constexpr std::int32_t kCorrupt = -3, kShort = -2, kArgument = -1;

}  // namespace

KIT_API std::int32_t codex_hde_native_image_type_to_16bit(std::int32_t native) {
  note("native_image_type_to_16bit %d", native);
  return 100 + native;
}

KIT_API std::int32_t codex_hde_decode_ctx_new(void** ctx, const void* data, std::uint64_t length, std::int32_t type16,
                                              std::int32_t one, std::int32_t zero) {
  note("ctx_new %llu %d %d %d", static_cast<unsigned long long>(length), type16, one, zero);
  if (!ctx || *ctx) return kArgument;
  if (failing("ctx_new")) return kCorrupt;
  auto* p = static_cast<const std::uint8_t*>(data);
  if (length < 24 || std::memcmp(p, "HDE0", 4) != 0 || p[4] != 1 || p[10] == 0) return kCorrupt;
  std::uint64_t header = 14 + 10ull * p[10];
  if (length < header) return kShort;
  std::uint32_t w = le32(p + 14), h = le32(p + 18);
  // Sizes too large to hold are taken as they are: the caller must not trust them.
  std::uint64_t need = 0;
  bool huge = __builtin_mul_overflow(static_cast<std::uint64_t>(w) * h, std::uint64_t{2}, &need);
  if (huge || w > 0xFFFF || h > 0xFFFF || need <= length - header) {
    *ctx = new Context{p + header, w, h, type16};
    return 0;
  }
  return kShort;
}

KIT_API std::int32_t codex_hde_decode_image_size(void* ctx, std::uint32_t* width, std::uint32_t* height) {
  note("image_size");
  if (failing("image_size")) return kCorrupt;
  auto* c = static_cast<Context*>(ctx);
  *width = c->width;
  *height = c->height;
  return 0;
}

KIT_API std::uint64_t codex_hde_decode_sizeof_output_buffer(std::int32_t type16, std::uint32_t width,
                                                            std::uint32_t height) {
  note("sizeof_output_buffer %d %u %u", type16, width, height);
  std::uint64_t size = static_cast<std::uint64_t>(width) * height * 2;  // wraps for absurd sizes, as a C library might
  return std::getenv("TAVRIN_HDE_SHORT_OUTPUT") ? size - 1 : size + 64;
}

KIT_API std::int32_t codex_hde_decode_do(void* ctx, void* out, std::uint64_t size, std::int32_t zero) {
  note("decode_do %llu %d", static_cast<unsigned long long>(size), zero);
  if (failing("decode_do")) return kCorrupt;
  auto* c = static_cast<Context*>(ctx);
  std::uint64_t bytes = static_cast<std::uint64_t>(c->width) * c->height * 2;
  if (size < bytes) return kShort;
  std::memcpy(out, c->samples, bytes);
  return 0;
}

KIT_API void codex_hde_decode_destroy(void* ctx) {
  note("destroy");
  delete static_cast<Context*>(ctx);
}

KIT_API const char* codex_hde_strerror(std::int32_t status) {
  switch (status) {
    case kCorrupt: return "stand-in: HDE stream is corrupt";
    case kShort: return "stand-in: HDE data is short";
    case kArgument: return "stand-in: bad argument";
    default: return nullptr;
  }
}
