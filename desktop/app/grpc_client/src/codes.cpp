/*
 * Maps integer codes to fixed texts and, for some kinds, texts back to codes. The tables hold
 * their texts in code order, and lookup and reverse convert between a position and a code by the
 * first code of the table. Inserting an entry in the middle would therefore shift the code of each
 * entry after it. Input that matches nothing yields an empty optional in some functions and a
 * default in others.
 */
#include "tavrin/grpc_client/codes.hpp"

#include <array>
#include <utility>

namespace tavrin_app_lib::grpc_client {

namespace {

// Entry i is the text of status i + 1. The two task-state functions index this table directly with
// status - 1, so their ranges depend on its order and length.
constexpr std::array<std::string_view, 8> kStatusTexts = {"pending",  "processing", "completed", "failed",
                                                          "queued",   "running",    "cancelled", "expired"};

constexpr std::array<std::string_view, 12> kProductTypes = {
    "lut_pack", "powergrade_pack", "fusion_template", "fusion_effect",    "fusion_macro", "script",
    "ofx_plugin", "workflow_plugin", "project_template", "bundle", "ograf", "lottie"};

constexpr std::array<std::string_view, 3> kEditions = {"basic", "pro", "ultimate"};
constexpr std::array<std::string_view, 3> kTtsModels = {"TTS_MODEL_UNSPECIFIED", "TTS_MODEL_QWEN3_TTS_FLASH",
                                                        "TTS_MODEL_DOUBAO_TTS_2"};

template <std::size_t N>
std::optional<std::string_view> lookup(const std::array<std::string_view, N>& table, std::int32_t code,
                                       std::int32_t first) {
  // The lower bound is tested first, so the subtraction cannot overflow. With first = 1 and 12
  // entries, code 12 gives index 11, the last one, and code 13 gives nothing.
  if (code < first || code - first >= static_cast<std::int32_t>(N)) return std::nullopt;
  return table[static_cast<std::size_t>(code - first)];
}

template <std::size_t N>
std::optional<std::int32_t> reverse(const std::array<std::string_view, N>& table, std::string_view text,
                                    std::int32_t first) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == text) return static_cast<std::int32_t>(i) + first;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> task_status_text(std::int32_t status) { return lookup(kStatusTexts, status, 1); }

// Folds eight statuses into four phases: 5 waits like 1, 6 runs like 2, and 7 (cancelled) and 8
// (expired) count as failed.
std::optional<TaskPhase> task_stream_phase(std::int32_t status) {
  switch (status) {
    case 1:
    case 5:
      return TaskPhase::Waiting;
    case 2:
    case 6:
      return TaskPhase::Running;
    case 3:
      return TaskPhase::Completed;
    case 4:
    case 7:
    case 8:
      return TaskPhase::Failed;
    default:
      return std::nullopt;
  }
}

std::string_view basic_task_state(std::int32_t status) {
  // Statuses 5 to 8 have texts in the table but read "pending" here.
  if (status >= 1 && status <= 4) return kStatusTexts[static_cast<std::size_t>(status - 1)];
  return "pending";
}

std::string_view video_task_state(std::int32_t status) {
  // Status 1 needs no case of its own: the fallback gives the same "pending".
  if (status >= 2 && status <= 8) return kStatusTexts[static_cast<std::size_t>(status - 1)];
  return "pending";
}

bool video_task_is_final(std::int32_t status) { return status == 3 || status == 4 || status == 7 || status == 8; }

std::optional<std::string_view> platform_provider_text(std::int32_t code) {
  if (code == 1) return "wechat";
  if (code == 2) return "feishu";
  return std::nullopt;
}

std::string_view product_type_text(std::int32_t code) { return lookup(kProductTypes, code, 1).value_or("unknown"); }
std::int32_t product_type_code(std::string_view text) { return reverse(kProductTypes, text, 1).value_or(0); }
std::string_view edition_text(std::int32_t code) { return lookup(kEditions, code, 1).value_or("unspecified"); }

std::string_view file_platform_text(std::int32_t code) {
  return code == 1 ? "windows" : code == 2 ? "macos" : "universal";
}
std::int32_t file_platform_code(std::string_view text) { return text == "windows" ? 1 : text == "macos" ? 2 : 0; }
std::string_view architecture_text(std::int32_t code) {
  return code == 1 ? "x86_64" : code == 2 ? "arm64" : "universal";
}
std::int32_t architecture_code(std::string_view text) { return text == "x86_64" ? 1 : text == "arm64" ? 2 : 0; }

// This table counts from 0, so code 0 has a name while -1 and 3 have none.
std::optional<std::string_view> tts_model_name(std::int32_t code) { return lookup(kTtsModels, code, 0); }
std::optional<std::int32_t> tts_model_code(std::string_view name) { return reverse(kTtsModels, name, 0); }

std::string_view asr_model_name(std::int32_t code) {
  return code == 2 ? "paraformerV2" : code == 3 ? "doubao2" : "qwenAudioAsr";
}

std::int32_t asr_model_code(std::optional<std::string_view> name) {
  // An absent name equals no text, so it ends at 1 just as an unknown name does.
  if (name == "paraformerV2") return 2;
  if (name == "doubao2") return 3;
  return 1;
}

}  // namespace tavrin_app_lib::grpc_client
