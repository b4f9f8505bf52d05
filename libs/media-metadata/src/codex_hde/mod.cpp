/*
 * Decodes one Codex HDE frame to 16-bit samples through a shared library in the ARRI Image SDK
 * directory named by the kits. decode opens the library, resolves its entry points, skips to the
 * HDE0 marker, then creates a context, asks for the image size and the buffer size, decodes, and
 * copies the samples out. Each step needs the results of the ones before it. is_available checks
 * only that the library file exists, so decode can still fail when loading it or resolving a
 * symbol.
 */
#include "common/result.hpp"
#include "media_metadata/codex_hde/codex_hde.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <system_error>

#include "common/utf8.hpp"
#include "media_metadata/dl.hpp"
#include "media_metadata/thumbnail_norm.hpp"

namespace media_metadata::codex_hde {

namespace {
using CtxNew = std::int32_t (*)(void** ctx, const void* data, std::uint64_t length, std::int32_t type16,
                                std::int32_t one, std::int32_t zero);
using ImageSize = std::int32_t (*)(void* ctx, std::uint32_t* width, std::uint32_t* height);
using SizeofOutput = std::uint64_t (*)(std::int32_t type16, std::uint32_t width, std::uint32_t height);
using DecodeDo = std::int32_t (*)(void* ctx, void* out, std::uint64_t size, std::int32_t zero);
using Destroy = void (*)(void* ctx);
using StrError = const char* (*)(std::int32_t status);
using NativeTo16 = std::int32_t (*)(std::int32_t native_type);

// The order is tied to the casts in decode, where fns[0] becomes CtxNew and so on up to fns[6] as
// NativeTo16. Moving a name here without its cast would call a function through the wrong
// signature.
constexpr std::array<const char*, 7> kSymbols = {
    "codex_hde_decode_ctx_new", "codex_hde_decode_image_size", "codex_hde_decode_sizeof_output_buffer",
    "codex_hde_decode_do",      "codex_hde_decode_destroy",    "codex_hde_strerror",
    "codex_hde_native_image_type_to_16bit"};

std::optional<std::filesystem::path> library_path(const Kits& kits) {
  const auto& dir = kits.paths().arri_image_sdk_dir;
  if (!dir) return std::nullopt;
  auto p = *dir / kLibraryName;
  std::error_code ec;
  // With the error_code overload a file system error counts as no library instead of throwing.
  if (!std::filesystem::is_regular_file(p, ec)) return std::nullopt;
  return p;
}

// The buffer comes from calloc, so it must go back through free and not delete.
struct FreeDeleter {
  void operator()(std::uint8_t* p) const { std::free(p); }
};
}  // namespace

bool is_available(const Kits& kits) { return library_path(kits).has_value(); }

Result<DecodedFrame> decode(const Kits& kits, std::span<const std::uint8_t> data, std::int32_t native_image_type) {
  auto path = library_path(kits);
  if (!path) return fail(error::Error::not_found("Codex HDE 解码器不可用（没装 Resolve / 路径未注入）"));
  void* lib = TAVRIN_TRY(dl_open(path->native()));
  std::array<void*, kSymbols.size()> fns{};
  for (std::size_t i = 0; i < kSymbols.size(); ++i) {
    // All symbols are resolved before the first call, so a library lacking one of them is refused
    // before any work starts.
    fns[i] = TAVRIN_TRY(dl_symbol(lib, kSymbols[i]));
  }
  auto ctx_new = reinterpret_cast<CtxNew>(fns[0]);
  auto image_size = reinterpret_cast<ImageSize>(fns[1]);
  auto sizeof_output = reinterpret_cast<SizeofOutput>(fns[2]);
  auto decode_do = reinterpret_cast<DecodeDo>(fns[3]);
  auto destroy = reinterpret_cast<Destroy>(fns[4]);
  auto strerror_fn = reinterpret_cast<StrError>(fns[5]);
  auto to16 = reinterpret_cast<NativeTo16>(fns[6]);

  std::string_view view(reinterpret_cast<const char*>(data.data()), data.size());
  auto p = view.find("HDE0");
  if (p == std::string_view::npos) return fail(error::Error::invalid_data("HDE essence 里找不到 HDE0 magic"));
  // Bytes before the first marker are dropped: with HDE0 at offset 8 of 100 bytes, the decoder
  // gets the last 92.
  auto hde = data.subspan(p);

  auto step_error = [&](const char* step, std::int32_t status) {
    const char* text = strerror_fn(status);
    return error::Error::invalid_data(
        fmt::format("Codex HDE {}: rc={} {}", step, status, common::lossy_utf8(text ? text : "")));
  };

  // The same 16-bit type goes to ctx_new and to sizeof_output, so the buffer is sized for the
  // format the context decodes to.
  std::int32_t t = to16(native_image_type);
  void* ctx = nullptr;
  if (std::int32_t rc = ctx_new(&ctx, hde.data(), hde.size(), t, 1, 0); rc != 0) return fail(step_error("ctx_new", rc));
  if (!ctx) return fail(error::Error::invalid_data("Codex HDE ctx_new 没给上下文"));
  // Created only once ctx is known to be non-null, so destroy gets a real context on every later
  // return. The sample buffer is declared after it and is freed first.
  struct Guard {
    Destroy destroy;
    void* ctx;
    ~Guard() { destroy(ctx); }
  } guard{destroy, ctx};

  std::uint32_t w = 0, h = 0;
  if (std::int32_t rc = image_size(ctx, &w, &h); rc != 0) return fail(step_error("image_size", rc));
  // w × h × 2 taken without wrapping: a size whose product overflows, or that no decoder of ours would accept,
  // is an invalid size rather than a huge allocation.
  std::uint64_t pixels = 0, minimum = 0;
  if (w == 0 || h == 0 || __builtin_mul_overflow(std::uint64_t{w}, std::uint64_t{h}, &pixels) ||
      pixels > thumbnail_norm::kMaxDecodePixels || __builtin_mul_overflow(pixels, std::uint64_t{2}, &minimum))
    return fail(error::Error::invalid_data(fmt::format("Codex HDE 报了非法尺寸 {}x{}", w, h)));
  std::uint64_t need = sizeof_output(t, w, h);
  // The copy at the end reads minimum bytes from the buffer, so a smaller one would be read past
  // its end. For 1920 × 1080 the minimum is 2073600 pixels × 2 = 4147200 bytes.
  if (need < minimum)
    return fail(error::Error::invalid_data(
        fmt::format("Codex HDE 输出缓冲 {} 小于 {}x{} 的 16-bit 需求 {}", need, w, h, minimum)));
  // The decoder's own size may be far larger than the frame; a failed allocation is an error.
  std::unique_ptr<std::uint8_t, FreeDeleter> buffer(
      need <= SIZE_MAX ? static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(need) + (need == 0), 1))
                       : nullptr);
  if (!buffer)
    return fail(error::Error::invalid_data(fmt::format("Codex HDE 输出缓冲 {} 字节分配失败", need)));
  if (std::int32_t rc = decode_do(ctx, buffer.get(), need, 0); rc != 0) return fail(step_error("decode_do", rc));
  DecodedFrame out;
  // Just the leading two bytes per pixel are kept; whatever extra room the decoder asked for is
  // left out.
  out.samples.assign(buffer.get(), buffer.get() + minimum);
  out.width = w;
  out.height = h;
  return out;
}

}  // namespace media_metadata::codex_hde
