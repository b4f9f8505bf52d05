#pragma once
// Numeric codes of the cloud messages and their texts. Enumerations travel as plain int32 values;
// a number outside a table is kept by the decoder and read here as each table says.
#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrin_app_lib::grpc_client {

// Task status codes shared by every task message and the task stream.
enum class TaskStatus : std::int32_t {
  Pending = 1,
  Processing = 2,
  Completed = 3,
  Failed = 4,
  Queued = 5,
  Running = 6,
  Cancelled = 7,
  Expired = 8,
};

// "pending" ... "expired" for 1 to 8; nothing for any other number.
std::optional<std::string_view> task_status_text(std::int32_t status);

// How the task stream's follower groups the statuses.
enum class TaskPhase { Waiting, Running, Completed, Failed };
// 1, 5 waiting; 2, 6 running; 3 completed; 4, 7, 8 failed; nothing for any other number.
std::optional<TaskPhase> task_stream_phase(std::int32_t status);

// Readers of recognition, speech-synthesis and image tasks know 1 to 4 and read every other code as pending.
std::string_view basic_task_state(std::int32_t status);

// Readers of video tasks know 2 to 8 and read 1, 0 and every other code as pending.
std::string_view video_task_state(std::int32_t status);
bool video_task_is_final(std::int32_t status);

// The kind of a watched task (`task_type` of WatchTasksRequest).
enum class WatchTaskKind : std::int32_t { Video = 1, Image = 2, SpeechSynthesis = 3, SpeechRecognition = 4 };

// Messaging platforms: 1 "wechat", 2 "feishu"; 0 and other codes have no text (such a binding is skipped).
std::optional<std::string_view> platform_provider_text(std::int32_t code);

// Store codes.
std::string_view product_type_text(std::int32_t code);  // 1 "lut_pack" ... 12 "lottie", else "unknown"
std::int32_t product_type_code(std::string_view text);  // 0 for a text outside the table
std::string_view edition_text(std::int32_t code);       // 1 "basic", 2 "pro", 3 "ultimate", else "unspecified"
std::string_view file_platform_text(std::int32_t code);  // 1 "windows", 2 "macos", else "universal"
std::int32_t file_platform_code(std::string_view text);  // 1, 2, else 0
std::string_view architecture_text(std::int32_t code);   // 1 "x86_64", 2 "arm64", else "universal"
std::int32_t architecture_code(std::string_view text);   // 1, 2, else 0

// Speech-synthesis engines: 0 "TTS_MODEL_UNSPECIFIED", 1 "TTS_MODEL_QWEN3_TTS_FLASH", 2 "TTS_MODEL_DOUBAO_TTS_2".
std::optional<std::string_view> tts_model_name(std::int32_t code);
std::optional<std::int32_t> tts_model_code(std::string_view name);

// Recognition models by their JSON names: 2 "paraformerV2", 3 "doubao2", every other code "qwenAudioAsr".
std::string_view asr_model_name(std::int32_t code);
// qwenAudioAsr 1, paraformerV2 2, doubao2 3; no model (or an unknown name) sends 1.
std::int32_t asr_model_code(std::optional<std::string_view> name);

// Where a generation request comes from (GenerationSource): 1 the generation page, 2 an AI workflow.
enum class GenerationSource : std::int32_t { Studio = 1, Workflow = 2 };

}  // namespace tavrin_app_lib::grpc_client
