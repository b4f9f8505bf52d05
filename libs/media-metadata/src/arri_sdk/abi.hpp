// How the binding reaches the ARRI Image SDK: eleven exported functions by their mangled names, everything else
// by virtual-table entry of the objects the SDK hands out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "media_metadata/arri_sdk/arri_sdk.hpp"

namespace media_metadata::arri_sdk {

// `ArriImageSdk::Result` as the SDK returns it (in memory: it has a destructor); its first word is null on success.
// Only the SDK's own destructor releases it.
struct SdkResult {
  void* words[8] = {};
  ~SdkResult() {}  // NOLINT: user-provided, so the value is returned in memory as the SDK returns it
};
// A shared pointer the SDK fills or takes: the object's address, then its control word. Never released here.
struct Holder {
  void* obj = nullptr;
  void* ctrl = nullptr;
  ~Holder() {}  // NOLINT: see SdkResult
};
struct Rational {
  std::uint32_t num, den;
};

struct ArriImageSdkApi {
  SdkResult (*initialize)(const void* uuids, unsigned long count, Holder* log_listener, const char* folder);
  void (*uninitialize)();
  Holder (*raw_factory)();
  Holder (*core_factory)();
  SdkResult (*from_xml)(const void* text, unsigned long length, Holder* element);
  void* (*device_manager)();
  unsigned long (*platform_id)();
  SdkResult (*make_sample)(unsigned long long frame, const Rational* rate, Holder* capture, Holder* block,
                           Holder* sample);
  const char* (*msg)(const SdkResult* result);
  const char* (*error_code_as_text)(const SdkResult* result);
  void (*result_destructor)(SdkResult* result);
  void* library = nullptr;

  // The mangled names, in the order they are looked up.
  static const std::span<const char* const> symbol_names();
  static Result<ArriImageSdkApi> load(std::string_view path);
};

// Checks and always destroys a Result; InvalidData "ARRI SDK {step}: {code text} {message}" on failure.
Result<void> check_sdk_result(const ArriImageSdkApi& api, std::string_view step, SdkResult& result);
// `folder` is the SDK's folder, handed to its initialisation.
Result<RgbF32Image> decode_with_api(const ArriImageSdkApi& api, const std::filesystem::path& folder, ArriDecoderKind kind,
                                    std::string_view picture_track_descriptor,
                                    std::string_view frame_capture_set,
                                    std::span<const std::uint8_t> frame);

namespace abi {
// With TAVRIN_ARRI_DUMP_VTABLE set: logs the holder's object and its first table entries relative to `base`.
void dump_vtable(std::string_view label, const Holder& holder, std::uintptr_t base);
}  // namespace abi

}  // namespace media_metadata::arri_sdk
