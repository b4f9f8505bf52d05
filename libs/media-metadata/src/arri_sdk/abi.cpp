/*
 * Loads the ARRI Image SDK's library, drives one frame through it and hands back the picture as
 * packed float RGB. The library's names are resolved into a function table, and decode_with_api
 * then walks a chain in which later objects come from earlier ones: factory, instance, device,
 * sample, output block. SDK calls that return a result pass through check_sdk_result, so the first
 * failure ends the chain. One mutex covers the stretch from initialize to uninitialize, because
 * both act on the library as a whole and one decode could otherwise shut it down under another.
 */
#include "abi.hpp"
#include "common/result.hpp"

#include <dlfcn.h>
#include <link.h>

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "common/unicode.hpp"
#include "common/utf8.hpp"
#include "../log.hpp"
#include "media_metadata/dl.hpp"

namespace media_metadata::arri_sdk {

namespace {
constexpr const char* kAbiTarget = "media_metadata::arri_sdk::abi";

// The position of a name is its meaning: load() casts entry 0 to initialize and entry 10 to the
// Result destructor, so a name moved here must move there too.
constexpr std::array<const char*, 11> kSymbols = {
    "_ZN12ArriImageSdk10initializeEPKNS_5Types4UUIDEmNS_9SharedPtrINS_12ILogListenerEEEPKc",
    "_ZN12ArriImageSdk12uninitializeEv",
    "_ZN12ArriImageSdk9Transform14ArriRawDecoder11makeFactoryEv",
    "_ZN12ArriImageSdk9Transform15ArriCoreDecoder11makeFactoryEv",
    "_ZN12ArriImageSdk8Metadata8from_xmlEPKvmRNS_9SharedPtrINS0_12IMetaElementEEE",
    "_ZN12ArriImageSdk13deviceManagerEv",
    "_ZN12ArriImageSdk8Platform3Cpu10platformIdEv",
    "_ZN12ArriImageSdk9Transform10makeSampleEyRKNS_5Types8RationalENS_9SharedPtrIKNS_8Metadata12IMetaElementEEENS5_"
    "INS_8Platform12IMemoryBlockEEERNS5_INS0_12IAsyncSampleEEE",
    "_ZNK12ArriImageSdk6Result3msgEv",
    "_ZNK12ArriImageSdk6Result15errorCodeAsTextEv",
    "_ZN12ArriImageSdk6ResultD1Ev",
};

// A function-local static is built on first use, which the language makes thread safe, so two
// first decodes still meet at the same mutex.
std::mutex& sdk_mutex() {
  static std::mutex m;
  return m;
}

// Entry `slot` of the object's virtual table, called with the object first.
template <class R, class... A>
R vcall(void* object, std::size_t slot, A... args) {
  // The object's first word is the address of its table. The argument types are deduced from the
  // call, so the width of an integer at the call site decides how it is passed; that is what the
  // explicit std::uint64_t and std::uint32_t at the calls are for.
  void* const* table = *static_cast<void* const* const*>(object);
  auto fn = reinterpret_cast<R (*)(void*, A...)>(table[slot]);
  return fn(object, args...);
}

// A null pointer counts as empty text, so an error message can still be put together without it.
std::string c_text(const char* s) { return common::lossy_utf8(s ? s : ""); }

// An entry above the base prints as an offset, which does not depend on where the library was
// loaded: base 0x1000 and entry 0x1a40 give +0xa40. An entry at or below the base prints as its
// plain address with a mark for outside.
std::string slot_text(std::uintptr_t e, std::uintptr_t base) {
  if (e == 0) return "null";
  if (e > base) return fmt::format("+0x{:x}", e - base);
  return fmt::format("0x{:x}(外)", e);
}

// The load address of the library behind a handle (what its table entries are relative to).
std::uintptr_t load_base(void* library) {
  // When dlinfo gives no link map, the handle's own value serves as the base, and the logged
  // offsets are then relative to that number.
  link_map* map = nullptr;
  if (library && ::dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map) return static_cast<std::uintptr_t>(map->l_addr);
  return reinterpret_cast<std::uintptr_t>(library);
}

// Takes the first element whose start tag is written exactly so, without attributes. The text "
// +1920 " reads as 1920; "-1", "12.5", an empty element and 4294967296 give none.
std::optional<std::uint32_t> element_number(std::string_view xml, std::string_view name) {
  std::string open = fmt::format("<{}>", name), close = fmt::format("</{}>", name);
  auto at = xml.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  auto from = at + open.size();
  auto end = xml.find(close, from);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view v = common::unicode_trim(xml.substr(from, end - from));
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint32_t n = 0;
  // Only digits are left at this point, so what can still fail is a value above 4294967295.
  auto r = std::from_chars(v.data(), v.data() + v.size(), n);
  if (r.ec != std::errc() || r.ptr != v.data() + v.size()) return std::nullopt;
  return n;
}

}  // namespace

const char* kind_name(ArriDecoderKind kind) { return kind == ArriDecoderKind::ArriRaw ? "ArriRaw" : "ArriCore"; }

const std::span<const char* const> ArriImageSdkApi::symbol_names() { return kSymbols; }

Result<ArriImageSdkApi> ArriImageSdkApi::load(std::string_view path) {
  void* lib = TAVRIN_TRY(dl_open(path));
  std::array<void*, kSymbols.size()> found{};
  for (std::size_t i = 0; i < kSymbols.size(); ++i) {
    // One name that does not resolve ends the load, so a table that is returned is never half
    // filled.
    found[i] = TAVRIN_TRY(dl_symbol(lib, kSymbols[i]));
  }
  ArriImageSdkApi api{};
  api.initialize = reinterpret_cast<decltype(api.initialize)>(found[0]);
  api.uninitialize = reinterpret_cast<decltype(api.uninitialize)>(found[1]);
  api.raw_factory = reinterpret_cast<decltype(api.raw_factory)>(found[2]);
  api.core_factory = reinterpret_cast<decltype(api.core_factory)>(found[3]);
  api.from_xml = reinterpret_cast<decltype(api.from_xml)>(found[4]);
  api.device_manager = reinterpret_cast<decltype(api.device_manager)>(found[5]);
  api.platform_id = reinterpret_cast<decltype(api.platform_id)>(found[6]);
  api.make_sample = reinterpret_cast<decltype(api.make_sample)>(found[7]);
  api.msg = reinterpret_cast<decltype(api.msg)>(found[8]);
  api.error_code_as_text = reinterpret_cast<decltype(api.error_code_as_text)>(found[9]);
  api.result_destructor = reinterpret_cast<decltype(api.result_destructor)>(found[10]);
  // The handle travels with the table so that load_base can turn addresses into offsets for the
  // log.
  api.library = lib;
  return api;
}

Result<void> check_sdk_result(const ArriImageSdkApi& api, std::string_view step, SdkResult& result) {
  if (result.words[0] == nullptr) {
    api.result_destructor(&result);
    return {};
  }
  // Both texts are copied before the destructor runs, since the SDK's pointers may lead into the
  // result itself.
  std::string detail = c_text(api.error_code_as_text(&result)) + " " + c_text(api.msg(&result));
  api.result_destructor(&result);
  return fail(error::Error::invalid_data(fmt::format("ARRI SDK {}: {}", step, common::unicode_trim(detail))));
}

// Both sides must be present; a width without a height gives none.
std::optional<std::pair<std::uint32_t, std::uint32_t>> descriptor_display_size(std::string_view xml) {
  auto w = element_number(xml, "displayWidth");
  auto h = element_number(xml, "displayHeight");
  if (!w || !h) return std::nullopt;
  return std::pair{*w, *h};
}

Result<RgbF32Image> decode_frame_with(const Kits& kits, ArriDecoderKind kind, std::string_view picture_track_descriptor,
                                      std::string_view frame_capture_set, std::span<const std::uint8_t> frame) {
  // The text is the one users have always seen for kits without an ARRI folder.
  const auto& dir = kits.paths().arri_image_sdk_dir;
  if (!dir) return fail(error::Error::not_found("ARRI Image SDK 路径未注入（宿主没调 set_sdk_paths）"));
  ArriImageSdkApi api = TAVRIN_TRY(ArriImageSdkApi::load((*dir / kSdkLibraryName).native()));
  return decode_with_api(api, *dir, kind, picture_track_descriptor, frame_capture_set, frame);
}

Result<RgbF32Image> decode_with_api(const ArriImageSdkApi& api, const std::filesystem::path& dir, ArriDecoderKind kind,
                                    std::string_view picture_track_descriptor, std::string_view frame_capture_set,
                                    std::span<const std::uint8_t> frame) {
  const std::string& folder = dir.native();  // the SDK reads its folder by the path's own bytes
  // c_str() ends at the first NUL for its reader, so a folder with one inside would reach the SDK
  // cut short.
  if (folder.find('\0') != std::string::npos) return fail(error::Error::not_found("路径含 NUL"));

  // Locals are destroyed in reverse order, so the lock must stay declared ahead of uninit; the
  // other way round, another thread could initialise while this one is still shutting down.
  std::lock_guard lock(sdk_mutex());
  // SdkResult's own destructor does nothing, so the release inside check_sdk_result is the only
  // one each temporary gets.
  auto check = [&](std::string_view step, SdkResult&& r) { return check_sdk_result(api, step, r); };

  // The SDK's shared pointer is a class passed by value, which the Itanium C++ ABI turns into an
  // address, so an empty holder and not a null pointer stands for no listener.
  Holder no_listener;
  TAVRIN_TRY_VOID(check("initialize", api.initialize(nullptr, 0, &no_listener, folder.c_str())));
  // From here every ending calls uninitialize once, before the lock is released.
  struct Uninit {
    // The guard is built after initialize has passed its check, so a failed initialize returns
    // without calling uninitialize.
    const ArriImageSdkApi& api;
    ~Uninit() { api.uninitialize(); }
  } uninit{api};

  // The kind picks the factory and nothing else; both factories are then driven through the same
  // slot numbers.
  Holder factory = kind == ArriDecoderKind::ArriRaw ? api.raw_factory() : api.core_factory();
  if (!factory.obj) return fail(error::Error::not_found(fmt::format("{}::makeFactory 返回空", kind_name(kind))));

  Holder descriptor;
  TAVRIN_TRY_VOID(check("from_xml(pictureTrackDescriptor)",
                        api.from_xml(picture_track_descriptor.data(), picture_track_descriptor.size(), &descriptor)));
  // The slot numbers here and below are positions in the SDK's own class layouts. Neither the
  // compiler nor the loader notices a wrong one, so they may change only together with the
  // library.
  TAVRIN_TRY_VOID(check("setInputDescriptor", vcall<SdkResult>(factory.obj, 4, &descriptor)));
  TAVRIN_TRY_VOID(check("validate", vcall<SdkResult>(factory.obj, 8)));
  Holder output_descriptor;
  TAVRIN_TRY_VOID(check("getOutputDescriptor", vcall<SdkResult>(factory.obj, 10, std::uint64_t{0}, &output_descriptor)));
  Holder abstraction;
  // This entry takes the bare object address where others take the address of a holder, so .obj
  // and & cannot be swapped.
  TAVRIN_TRY_VOID(check("createAbstraction", vcall<SdkResult>(factory.obj, 11, output_descriptor.obj, &abstraction)));
  // The same platform id goes into the instance and into the device request, which keeps both on
  // one platform.
  unsigned long p = api.platform_id();
  Holder instance;
  TAVRIN_TRY_VOID(check("createInstance", vcall<SdkResult>(abstraction.obj, 10, p, p, p, std::uint64_t{1}, &instance)));
  void* manager = api.device_manager();
  if (!manager) return fail(error::Error::not_found("deviceManager 返回空"));
  Holder device;
  TAVRIN_TRY_VOID(check("getDevice", vcall<SdkResult>(manager, 6, p, std::uint64_t{0}, &device)));
  Holder queues;
  TAVRIN_TRY_VOID(check("getCommandQueueProvider",
                        vcall<SdkResult>(device.obj, 8, &queues, std::uint32_t{2935}, std::uint32_t{1})));
  Holder allocator;
  TAVRIN_TRY_VOID(check("getMemoryAllocator", vcall<SdkResult>(device.obj, 9, std::uint32_t{0x80000000u}, &allocator)));
  Holder input;
  TAVRIN_TRY_VOID(check("alloc", vcall<SdkResult>(allocator.obj, 3, static_cast<std::uint64_t>(frame.size()), &input)));
  abi::dump_vtable("输入 IMemoryBlock", input, load_base(api.library));

  // Slot 4 gives a block's data pointer and slot 3 its size in bytes; the output block below is
  // read through the same two.
  void* in_ptr = vcall<void*>(input.obj, 4);
  auto in_size = vcall<std::uint64_t>(input.obj, 3);
  if (!in_ptr || in_size < frame.size())
    return fail(error::Error::invalid_data(fmt::format("输入 IMemoryBlock 拿不到可写指针（ptr={} len={} 需 {}）",
                                                       fmt::ptr(in_ptr), in_size, frame.size())));
  // memcpy may not be given a null source even for zero bytes, and an empty span can hold one.
  if (!frame.empty()) std::memcpy(in_ptr, frame.data(), frame.size());

  Holder capture;
  TAVRIN_TRY_VOID(check("from_xml(frameCaptureSet)", api.from_xml(frame_capture_set.data(), frame_capture_set.size(), &capture)));
  const Rational rate{24, 1};
  Holder sample;
  TAVRIN_TRY_VOID(check("makeSample", api.make_sample(0, &rate, &capture, &input, &sample)));
  Holder output;
  TAVRIN_TRY_VOID(check("process", vcall<SdkResult>(instance.obj, 14, &sample, queues.obj, allocator.obj, allocator.obj,
                                                    &output)));
  // A successful result and a filled holder are two separate things, so the output, its block and
  // the data pointer are each tested before use.
  if (!output.obj) return fail(error::Error::invalid_data("process 没给输出 sample"));
  Holder out_block = vcall<Holder>(output.obj, 5);
  if (!out_block.obj) return fail(error::Error::invalid_data("输出 sample 没有 memoryBlock"));
  void* out_ptr = vcall<void*>(out_block.obj, 4);
  auto out_size = vcall<std::uint64_t>(out_block.obj, 3);
  if (!out_ptr) return fail(error::Error::invalid_data(fmt::format("输出 IMemoryBlock 拿不到指针（len={}）", out_size)));

  auto size = descriptor_display_size(picture_track_descriptor);
  if (!size) return fail(error::Error::invalid_data("描述符里没有 displayWidth/Height"));
  auto [w, h] = *size;
  // w × h cannot wrap in 64 bits; × 12 can, and a product that wraps is larger than any block.
  std::uint64_t pixels = std::uint64_t{w} * h, need = 0;
  bool wraps = __builtin_mul_overflow(pixels, std::uint64_t{12}, &need);
  // A 1920 × 1080 picture has 2,073,600 pixels and needs 24,883,200 bytes at three 4-byte floats
  // each. A larger block passes, and its extra bytes are ignored.
  if (wraps || need > out_size) {
    std::string need_text = wraps ? fmt::format("{}×12", pixels) : fmt::format("{}", need);
    return fail(error::Error::invalid_data(
        fmt::format("输出块 {} 字节装不下 {}x{} 的 rgb/f32（需 {} 字节）", out_size, w, h, need_text)));
  }
  RgbF32Image image;
  image.width = w;
  image.height = h;
  // This is a quarter of the byte count that passed the check above, so it cannot wrap. A side of
  // 0 gives an image without pixels.
  std::size_t count = static_cast<std::size_t>(w) * h * 3;
  image.pixels.resize(count);
  // The pixels are copied while the SDK is still initialised; out_ptr must not leave this
  // function.
  if (count) std::memcpy(image.pixels.data(), out_ptr, count * sizeof(float));
  return image;
}

namespace abi {

// The object is read as an array of words, word 0 being its table address. Without debug logging
// nothing is read at all.
void dump_vtable(std::string_view label, const Holder& holder, std::uintptr_t base) {
  if (!std::getenv("TAVRIN_ARRI_DUMP_VTABLE") || !holder.obj) return;
  if (!common::log::enabled(common::log::Level::Debug)) return;
  auto* object = static_cast<const std::uintptr_t*>(holder.obj);
  auto table = reinterpret_cast<const std::uintptr_t*>(object[0]);
  MM_DEBUG(kAbiTarget, "{}: obj=0x{:x} vtable=+0x{:x}", label, reinterpret_cast<std::uintptr_t>(holder.obj),
           object[0] - base);
  for (int i = 0; i < 16; ++i) MM_DEBUG(kAbiTarget, "  slot[{:2}] = {}", i, slot_text(table[i], base));
  // A fourth word of 4096 or less, such as null or a small count, is not followed as a pointer.
  if (object[3] > 4096) {
    auto* inner = reinterpret_cast<const std::uintptr_t*>(object[3]);
    auto inner_table = reinterpret_cast<const std::uintptr_t*>(inner[0]);
    MM_DEBUG(kAbiTarget, "{}: inner=0x{:x} vtable=+0x{:x}", label, object[3], inner[0] - base);
    for (int i = 0; i < 10; ++i) MM_DEBUG(kAbiTarget, "  inner slot[{:2}] = {}", i, slot_text(inner_table[i], base));
  }
}

}  // namespace abi

}  // namespace media_metadata::arri_sdk
