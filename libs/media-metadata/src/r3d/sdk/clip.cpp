/*
 * Finds the R3D SDK, initialises it once per kits state, and reads clip values, per-frame metadata
 * and a thumbnail through the shim functions. Opening a clip first runs the initialisation, which
 * probes the configured folder for a library of the required major and minor version. The clip and
 * frame objects own their shim handles through deleters that close them, and each holds the kits
 * as well. A missing metadata key comes back as nullopt, while failures to open a clip or fetch a
 * frame come back as errors.
 */
#include "common/result.hpp"
#include "common/utf8.hpp"
#include "media_metadata/r3d/sdk/clip.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include "../../kits_state.hpp"
#include "../../log.hpp"
#include "../../shims/r3d.hpp"
#include "../../text.hpp"

namespace media_metadata::r3d::locate {

// Loads the library just long enough to ask for its identity and version, then unloads it; the SDK
// is not initialised here. nullopt means that no library loaded, the id differed, or one of the
// version symbols was missing.
std::optional<R3dSdkProbe> probe_r3d_sdk_at(const std::filesystem::path& dir) {
  void* lib = nullptr;
  for (const char* name : {kLibraryName, kLibraryFallbackName}) {
    // RTLD_LOCAL keeps the probed library's symbols from resolving references in libraries loaded
    // later.
    lib = ::dlopen((dir / name).c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (lib) break;
  }
  if (!lib) return std::nullopt;
  using U32Fn = std::uint32_t (*)();
  using TextFn = const char* (*)();
  // A symbol that dlsym cannot find gives nullopt instead of a call through a null pointer.
  auto number = [&](const char* symbol) -> std::optional<std::uint32_t> {
    auto fn = reinterpret_cast<U32Fn>(::dlsym(lib, symbol));
    if (!fn) return std::nullopt;
    return fn();
  };
  std::optional<R3dSdkProbe> out;
  auto id = number("RED_LIB_ID");
  // The id is compared before any version is read, so a library that merely shares the file name
  // is not taken for the SDK.
  if (id && *id == 0x52334410u) {
    auto major = number("RED_LIB_MAJOR_VERSION");
    auto minor = number("RED_LIB_MINOR_VERSION");
    auto patch = number("RED_LIB_PATCH_VERSION");
    if (major && minor && patch) {
      R3dSdkProbe p;
      p.dir = dir;
      p.major = *major;
      p.minor = *minor;
      p.patch = *patch;
      // The build name is optional: without it the probe still succeeds. It is converted before
      // dlclose, since the returned pointer may lead into the library's own memory.
      if (auto build = reinterpret_cast<TextFn>(::dlsym(lib, "RED_LIB_BUILD_NAME"))) {
        if (const char* s = build()) {
          std::string_view t(s);
          p.build_name = detail::utf8_lossy({reinterpret_cast<const std::uint8_t*>(t.data()), t.size()});
        }
      }
      out = std::move(p);
    }
  }
  ::dlclose(lib);
  return out;
}

// The status is the index into the table, so the order of the names matters. Entry 0 is only a
// placeholder, because 0 means success to the caller; it and values above 20 give the
// unknown-error text. A new name at the end also needs the bound below raised.
std::string init_status_name(std::uint8_t status) {
  static constexpr const char* kNames[] = {
      "",
      "动态库未加载（可能被系统安全策略阻止，请检查 macOS 隐私与安全性设置）",
      "REDR3D 动态库未找到",
      "RED CUDA 库未找到",
      "RED OpenCL 库未找到",
      "R3D Decoder 库未找到",
      "动态库版本不匹配",
      "REDR3D 动态库无效（可能被系统安全策略阻止，请检查 macOS 隐私与安全性设置）",
      "RED CUDA 库无效",
      "RED OpenCL 库无效",
      "R3D Decoder 库无效",
      "RED CUDA 库初始化失败",
      "RED OpenCL 库初始化失败",
      "R3D Decoder 库初始化失败",
      "REDR3D 动态库初始化失败",
      "无效的库路径",
      "SDK 内部错误",
      "RED Metal 库未找到",
      "RED Metal 库无效",
      "RED Metal 库初始化失败",
      "Metal 不可用（需要支持 Metal 的 GPU）",
  };
  if (status == 0 || status > 20) return "未知错误";
  return kNames[status];
}

}  // namespace media_metadata::r3d::locate

namespace media_metadata::r3d::sdk::clip {

namespace {
constexpr const char* kClipTarget = "media_metadata::r3d::sdk::clip";

// A path as the log and the messages show it; the kit is given the path's own bytes.
using common::display_text;
// The shim's label functions answer a value they have no name for with an empty string, which is
// shown as "Unknown".
std::string or_unknown(std::string s) { return s.empty() ? std::string("Unknown") : s; }
}  // namespace

// Each keeps the kits it came from, whose kit outlives it.
struct ShimClip {
  Kits kits;
  ::r3d::SdkClip* p;
};
struct ShimFrameMetadata {
  Kits kits;
  ::r3d::SdkFrameMetadata* p;
};
// The handle is closed first and the struct deleted second, because deleting it drops the kits
// that the handle depends on.
void ShimClipDeleter::operator()(ShimClip* c) const {
  if (!c) return;
  ::r3d::clip_close(c->p);
  delete c;
}
// Same order as for the clip: close the handle while the kits are still held, then release them.
void ShimFrameMetadataDeleter::operator()(ShimFrameMetadata* m) const {
  if (!m) return;
  ::r3d::frame_metadata_close(m->p);
  delete m;
}

// Returns true at once when the state already holds an initialised SDK. Otherwise it probes the
// candidates, skips those of another version, and initialises the first that fits. With no
// configured folder the candidate list is empty and the call ends in the not-found error.
Result<bool> R3DSdk::ensure_initialized(const Kits& kits) {
  if (detail::KitsState* k = kits.state()) {
    std::lock_guard lock(k->r3d_m);
    // The lock is dropped after this check, so the slower probing below runs without holding it.
    if (k->r3d) return true;
  }
  const auto required = fmt::format("{}.{}", locate::kRequiredMajor, locate::kRequiredMinor);
  // Keeps the folders turned down for their version, so that the final error can tell a wrong
  // version from a missing library.
  std::vector<std::string> rejected;
  std::vector<std::filesystem::path> candidates;
  if (const auto& dir = kits.paths().r3d_sdk_dir) candidates.push_back(*dir);
  for (const auto& folder : candidates) {
    auto probe = locate::probe_r3d_sdk_at(folder);
    if (!probe) continue;
    // Major and minor must both match, while the patch number may differ.
    if (probe->major != locate::kRequiredMajor || probe->minor != locate::kRequiredMinor) {
      auto version = fmt::format("{}.{}.{}", probe->major, probe->minor, probe->patch);
      MM_WARN(kClipTarget, "跳过 {}：REDR3D {} 与静态 loader 的 {} 世代不符", display_text(folder), version, required);
      rejected.push_back(fmt::format("{}（{}）", display_text(folder), version));
      continue;
    }
    MM_DEBUG(kClipTarget, "Found R3D SDK library at: {} ({})", display_text(folder), probe->build_name);
    const std::string folder_text = display_text(folder);
    detail::KitsState& k = *kits.state();
    std::lock_guard lock(k.r3d_m);
    // Another thread may have finished the initialisation while this one was probing, so the state
    // is checked again. The lock is then held through sdk_initialize, which keeps two threads from
    // initialising the same state.
    if (k.r3d) return true;
    std::uint8_t status = ::r3d::sdk_initialize(folder.native(), k.r3d);
    if (status == 0) {
      common::log::info(kClipTarget, "R3D SDK initialized from: {}", folder_text);
      if (auto v = ::r3d::sdk_version(*k.r3d); !v.empty()) common::log::info(kClipTarget, "R3D SDK version: {}", v);
      return true;
    }
    auto name = locate::init_status_name(status);
    common::log::error(kClipTarget, "R3D SDK initialization failed (status {}): {}", status, name);
    // A failed initialisation ends the search with its own error, and no later candidate is tried.
    return fail(error::Error::invalid_data(fmt::format("R3D SDK 初始化失败: {}", name)));
  }
  if (!rejected.empty()) {
    std::string joined;
    // The separator goes before each entry except the first, so one rejected folder is listed
    // without any.
    for (std::size_t i = 0; i < rejected.size(); ++i) joined += (i ? "、" : "") + rejected[i];
    return fail(error::Error::not_found(fmt::format("找到的 R3D SDK 动态库 ({}) 与本程序要求的 {} 世代不符：{}",
                                                    locate::kLibraryName, required, joined)));
  }
  return fail(error::Error::not_found(fmt::format(
      "R3D SDK 动态库 ({}) 不可用，无法用 SDK 解析 R3D/NEV。请确认已安装 DaVinci Resolve（需自带 {} 世代的 R3D "
      "SDK）；调用方未注入 SDK 路径时同样落到这里",
      locate::kLibraryName, required)));
}

// Initialisation must come first, since the line that opens the clip dereferences the SDK handle
// stored in the kits state.
Result<SdkClip> SdkClip::open(const std::filesystem::path& path, const Kits& kits) {
  TAVRIN_TRY_VOID(R3DSdk::ensure_initialized(kits));
  // Initialised by the check above, and never released while the kits live.
  ::r3d::SdkClip* opened = ::r3d::clip_open(*kits.state()->r3d, path.native());
  if (!opened) return fail(error::Error::invalid_data(fmt::format("Failed to open R3D clip: {}", display_text(path))));
  // The unique_ptr takes over the raw handle here; from then on ShimClipDeleter closes it.
  return SdkClip(std::unique_ptr<ShimClip, ShimClipDeleter>(new ShimClip{kits, opened}));
}

// Asking whether the key exists first is what separates a stored 0 from an absent value.
std::optional<std::uint32_t> SdkClip::metadata_int(std::string_view key) const {
  if (!::r3d::clip_metadata_exists(*c_->p, key)) return std::nullopt;
  return ::r3d::clip_metadata_int(*c_->p, key);
}
std::optional<float> SdkClip::metadata_float(std::string_view key) const {
  if (!::r3d::clip_metadata_exists(*c_->p, key)) return std::nullopt;
  return ::r3d::clip_metadata_float(*c_->p, key);
}
// A key that is present but holds empty text counts as absent too, so callers never receive an
// empty string.
std::optional<std::string> SdkClip::metadata_string(std::string_view key) const {
  if (!::r3d::clip_metadata_exists(*c_->p, key)) return std::nullopt;
  auto s = ::r3d::clip_metadata_string(*c_->p, key);
  if (s.empty()) return std::nullopt;
  return s;
}

// The index is zero-based and checked against the clip's frame count: with 240 frames, index 240
// fails and the message names 239 as the maximum.
Result<SdkFrameMetadata> SdkClip::frame_metadata(std::uint64_t index) const {
  std::uint64_t count = ::r3d::clip_frame_count(*c_->p);
  if (index >= count) {
    // A clip without frames names no last frame.
    std::string max = count == 0 ? std::string("none") : std::to_string(count - 1);
    return fail(error::Error::invalid_param(fmt::format("Frame {} out of range (max: {})", index, max)));
  }
  ::r3d::SdkFrameMetadata* m = ::r3d::clip_frame_metadata(*c_->p, index);
  if (!m) return fail(error::Error::invalid_data(fmt::format("Failed to get metadata for frame {}", index)));
  // The frame object shares the kits of its clip but holds no reference to the clip object itself.
  return SdkFrameMetadata(
      std::unique_ptr<ShimFrameMetadata, ShimFrameMetadataDeleter>(new ShimFrameMetadata{c_->kits, m}));
}

std::string SdkClip::gamma_curve_label() const { return or_unknown(::r3d::gamma_curve_label(gamma_curve())); }
std::string SdkClip::color_space_label() const { return or_unknown(::r3d::color_space_label(color_space())); }

// An empty buffer is the sign of failure; `status` is then used only for the log line, and the
// caller just sees nullopt.
std::optional<std::vector<std::uint8_t>> SdkClip::extract_thumbnail() const {
  std::uint8_t status = 0;
  auto jpeg = ::r3d::clip_extract_thumbnail(*c_->p, status);
  if (!jpeg.empty()) return jpeg;
  MM_WARN(kClipTarget, "R3D 首帧解码失败（{}）", fmt::format("DecodeStatus {}: {}", status, decode_status_name(status)));
  return std::nullopt;
}

std::uint64_t SdkClip::width() const { return ::r3d::clip_width(*c_->p); }
std::uint64_t SdkClip::height() const { return ::r3d::clip_height(*c_->p); }
std::uint64_t SdkClip::frame_count() const { return ::r3d::clip_frame_count(*c_->p); }
float SdkClip::framerate() const { return ::r3d::clip_framerate(*c_->p); }
std::uint8_t SdkClip::gamma_curve() const { return ::r3d::clip_gamma_curve(*c_->p); }
std::uint8_t SdkClip::color_space() const { return ::r3d::clip_color_space(*c_->p); }
std::uint8_t SdkClip::color_version() const { return ::r3d::clip_color_version(*c_->p); }
std::uint8_t SdkClip::image_pipeline_mode() const { return ::r3d::clip_image_pipeline_mode(*c_->p); }
std::uint8_t SdkClip::output_tone_map() const { return ::r3d::clip_output_tone_map(*c_->p); }
std::uint8_t SdkClip::highlight_roll_off() const { return ::r3d::clip_highlight_roll_off(*c_->p); }

// Follows the clip lookups: existence is tested first, so nullopt means no such key in this frame.
std::optional<std::uint32_t> SdkFrameMetadata::int_value(std::string_view key) const {
  if (!::r3d::frame_metadata_exists(*m_->p, key)) return std::nullopt;
  return ::r3d::frame_metadata_int(*m_->p, key);
}
std::optional<float> SdkFrameMetadata::float_value(std::string_view key) const {
  if (!::r3d::frame_metadata_exists(*m_->p, key)) return std::nullopt;
  return ::r3d::frame_metadata_float(*m_->p, key);
}
// As with the clip's strings, empty text is reported as nullopt.
std::optional<std::string> SdkFrameMetadata::string(std::string_view key) const {
  if (!::r3d::frame_metadata_exists(*m_->p, key)) return std::nullopt;
  auto s = ::r3d::frame_metadata_string(*m_->p, key);
  if (s.empty()) return std::nullopt;
  return s;
}

std::string gamma_curve_label(std::uint8_t value) { return or_unknown(::r3d::gamma_curve_label(value)); }
std::string color_space_label(std::uint8_t value) { return or_unknown(::r3d::color_space_label(value)); }

// Here 0 is a real entry, unlike in init_status_name. The table holds 17 names for 0 to 16, so the
// bound must move with it.
std::string decode_status_name(std::uint8_t status) {
  static constexpr const char* kNames[] = {"成功",
                                           "输出缓冲区无效（空指针 / 太小 / 未对齐）",
                                           "未知错误",
                                           "请求的帧号超出片段范围",
                                           "参数无效",
                                           "该帧是丢帧，无法解码",
                                           "帧损坏，解码失败",
                                           "内存不足",
                                           "未知错误",
                                           "没有打开的片段",
                                           "读取帧时 I/O 错误",
                                           "不支持的像素格式",
                                           "该片段不是 HDRx",
                                           "解码被取消",
                                           "该片段格式不支持此解码方式",
                                           "动态库太旧，不支持该参数",
                                           "解码器未打开"};
  if (status > 16) return "未知错误";
  return kNames[status];
}

}  // namespace media_metadata::r3d::sdk::clip
