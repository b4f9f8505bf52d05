/*
 * Defines plain value records for the interface and two translations of cloud numbers into local
 * terms. A synthesis task goes from TtsCreateRequest through TtsTaskCreated and TtsTaskStatusInfo
 * to a result, whose segments turn from download addresses into TtsLocalSegment paths. Cloning
 * adds a model list with sample requirements, an upload token and its own create request, and its
 * new task is reported as the same TtsTaskCreated. Several records are filled by position in the
 * command files, so the order of their fields matters to that code.
 */
#pragma once
// The records speech synthesis and voice cloning exchange with the interface.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/record_decl.hpp"

namespace tavrin_app_lib::tts::cloud_types {

// The enumerators count from 0 while the cloud counts from 1, so a cast would shift the meaning:
// wire 2 is Processing, but the value 2 here is Completed. Convert with state_from_wire.
enum class TtsTaskState { Pending, Processing, Completed, Failed };
TAVRIN_ENUM(TtsTaskState, "tavrin_app_lib::tts::cloud_types", " TTS task status (matches proto TtsTaskStatus enum)",
            TAVRIN_VARIANT(Pending, "pending"), TAVRIN_VARIANT(Processing, "processing"),
            TAVRIN_VARIANT(Completed, "completed"), TAVRIN_VARIANT(Failed, "failed"));

// The cloud's status number: 1 to 4 as named, anything else pending.
TtsTaskState state_from_wire(std::int32_t status);

struct TtsCreateRequest {
  std::string text;
  std::string voice_id;
  std::optional<double> speed_ratio;
  std::optional<double> pitch_ratio;
};
TAVRIN_RECORD(TtsCreateRequest, "tavrin_app_lib::tts::cloud_types", " TTS task creation request (from frontend)",
              TAVRIN_FIELD(text), TAVRIN_FIELD(voice_id), TAVRIN_FIELD(speed_ratio), TAVRIN_FIELD(pitch_ratio));

// tts_clone_create_task fills this by position. The last two fields share a type, so swapping them
// would still compile and report the cost as the character count.
struct TtsTaskCreated {
  std::string task_id;
  TtsTaskState status = TtsTaskState::Pending;
  std::int64_t character_count = 0;
  // In fen, a hundredth of a yuan: 250 means 2.50 yuan.
  std::int64_t estimated_cost = 0;
};
TAVRIN_RECORD(TtsTaskCreated, "tavrin_app_lib::tts::cloud_types", " TTS task creation response", TAVRIN_FIELD(task_id),
              TAVRIN_FIELD(status), TAVRIN_FIELD(character_count),
              TAVRIN_FIELD_DOC(estimated_cost, " Estimated cost in RMB fen"));

struct TtsTaskStatusInfo {
  std::string task_id;
  TtsTaskState status = TtsTaskState::Pending;
  std::optional<std::string> error_message;
};
TAVRIN_RECORD(TtsTaskStatusInfo, "tavrin_app_lib::tts::cloud_types", " TTS task status info", TAVRIN_FIELD(task_id),
              TAVRIN_FIELD(status), TAVRIN_FIELD(error_message));

struct TtsTaskListItem {
  std::string task_id;
  std::int64_t character_count = 0;
  std::string voice_id;
  TtsTaskState status = TtsTaskState::Pending;
  std::string format;
  // A cost, in spite of the name: what the user pays for the task in fen, not what remains in an
  // account.
  std::int64_t settled_balance = 0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> completed_at;
  std::optional<std::string> error_message;
  bool is_voice_clone = false;
  std::optional<std::string> sample_file_name;
  std::optional<std::int64_t> expires_at;
};
TAVRIN_RECORD(TtsTaskListItem, "tavrin_app_lib::tts::cloud_types", " TTS task list item (for history)",
              TAVRIN_FIELD(task_id), TAVRIN_FIELD(character_count), TAVRIN_FIELD(voice_id), TAVRIN_FIELD(status),
              TAVRIN_FIELD(format), TAVRIN_FIELD_DOC(settled_balance, " User cost in RMB fen"),
              TAVRIN_FIELD(created_at), TAVRIN_FIELD(completed_at), TAVRIN_FIELD(error_message),
              TAVRIN_FIELD(is_voice_clone),
              TAVRIN_FIELD_DOC(sample_file_name, " 仅 is_voice_clone=true 时有值"),
              TAVRIN_FIELD_DOC(expires_at, " 音频访问截止时间（unix seconds，统一 24h 过期）"));

struct TtsTasksListResponse {
  std::vector<TtsTaskListItem> tasks;
  std::int32_t total = 0;
};
TAVRIN_RECORD(TtsTasksListResponse, "tavrin_app_lib::tts::cloud_types", " TTS task list response",
              TAVRIN_FIELD(tasks), TAVRIN_FIELD(total));

struct TtsAudioSegment {
  // The key that links a cloud segment to its file: download_audio_internal sorts by it and writes
  // it at the front of the file name, and segment_index_of reads it back.
  std::int32_t sequence_index = 0;
  std::string audio_url;
  std::int64_t audio_duration_ms = 0;
  std::int64_t char_count = 0;
};
TAVRIN_RECORD(TtsAudioSegment, "tavrin_app_lib::tts::cloud_types", "",
              TAVRIN_FIELD_DOC(sequence_index, " 段序号，0 起，决定播放顺序"),
              TAVRIN_FIELD_DOC(audio_url, " 本段下载 URL（24h 有效）"),
              TAVRIN_FIELD_DOC(audio_duration_ms, " 本段时长（毫秒），未知时为 0"),
              TAVRIN_FIELD_DOC(char_count, " 本段字符数（rune count）"));

struct TtsTaskResult {
  std::string task_id;
  TtsTaskState status = TtsTaskState::Pending;
  std::vector<TtsAudioSegment> audio_segments;
  std::int64_t character_count = 0;
  std::string format;
  std::int64_t settled_balance = 0;
  std::optional<std::string> error_message;
  std::optional<std::int64_t> expires_at;
};
TAVRIN_RECORD(TtsTaskResult, "tavrin_app_lib::tts::cloud_types", " TTS task result", TAVRIN_FIELD(task_id),
              TAVRIN_FIELD(status),
              TAVRIN_FIELD_DOC(audio_segments, " 音频段列表（按 sequence_index 升序）"),
              TAVRIN_FIELD(character_count), TAVRIN_FIELD(format),
              TAVRIN_FIELD_DOC(settled_balance, " Settled cost in RMB fen"),
              TAVRIN_FIELD(error_message),
              TAVRIN_FIELD_DOC(expires_at, " 音频访问截止时间（unix seconds，统一 24h 过期）"));

struct TtsLocalSegment {
  std::int32_t sequence_index = 0;
  // Text made by common::path_text, meant for passing on; the import into Resolve takes the native
  // bytes from a fresh scan instead.
  std::string local_path;
  friend bool operator==(const TtsLocalSegment&, const TtsLocalSegment&) = default;
};
TAVRIN_RECORD(TtsLocalSegment, "tavrin_app_lib::tts::cloud_types", " 已下载到本地的单个音频段",
              TAVRIN_FIELD_DOC(sequence_index, " 段序号，0 起，决定播放顺序"),
              TAVRIN_FIELD(local_path));

struct TtsDownloadResult {
  std::string task_id;
  std::string format;
  std::vector<TtsLocalSegment> segments;
};
TAVRIN_RECORD(TtsDownloadResult, "tavrin_app_lib::tts::cloud_types", "", TAVRIN_FIELD(task_id),
              TAVRIN_FIELD(format), TAVRIN_FIELD(segments));

// Shared by synthesis and clone models. Both command files build it by position, so reordering
// neighbouring strings or the two 32-bit numbers would still compile, and the interface would get
// a price as a character limit or a name as a description.
struct TtsModelInfo {
  // A name from tts_model_name for synthesis models but the cloud's own model id for clone models,
  // so the two lists do not share one naming scheme.
  std::string model;
  std::string display_name;
  std::string description;
  std::int32_t price_per_thousand_chars = 0;
  std::int32_t max_chars_per_request = 0;
  std::vector<std::string> output_formats;
  bool is_recommended = false;
  std::string group;
  std::string group_display_name;
  friend bool operator==(const TtsModelInfo&, const TtsModelInfo&) = default;
};
TAVRIN_RECORD(TtsModelInfo, "tavrin_app_lib::tts::cloud_types", " TTS 模型信息（从服务端获取）", TAVRIN_FIELD(model),
              TAVRIN_FIELD(display_name), TAVRIN_FIELD(description),
              TAVRIN_FIELD_DOC(price_per_thousand_chars, " 每千字价格（RMB 分）"),
              TAVRIN_FIELD_DOC(max_chars_per_request, " 单次请求最大字符数"),
              TAVRIN_FIELD(output_formats), TAVRIN_FIELD(is_recommended), TAVRIN_FIELD(group),
              TAVRIN_FIELD(group_display_name));

struct TtsModelsResponse {
  std::vector<TtsModelInfo> models;
  // Made by the same tts_model_name as the entries' model, so the two can be compared as text.
  // Numbers that function does not know become TTS_MODEL_UNSPECIFIED in both places and cannot be
  // told apart by name.
  std::string default_model;
  friend bool operator==(const TtsModelsResponse&, const TtsModelsResponse&) = default;
};
TAVRIN_RECORD(TtsModelsResponse, "tavrin_app_lib::tts::cloud_types", " TTS 模型列表响应", TAVRIN_FIELD(models),
              TAVRIN_FIELD(default_model));

// "TTS_MODEL_QWEN3_TTS_FLASH" for 1, "TTS_MODEL_DOUBAO_TTS_2" for 2, "TTS_MODEL_UNSPECIFIED" for anything else.
std::string tts_model_name(std::int32_t value);

// Filled by position from the cloud's reply. The six 32-bit limits follow one another, so a
// changed order would compile and silently swap limits.
struct VoiceCloneSampleRequirements {
  std::vector<std::string> allowed_formats;
  std::int64_t max_size_bytes = 0;
  std::int32_t min_duration_ms = 0;
  std::int32_t max_duration_ms = 0;
  std::int32_t recommended_min_duration_ms = 0;
  std::int32_t recommended_max_duration_ms = 0;
  std::int32_t min_sample_rate_hz = 0;
  std::int32_t max_channels = 0;
};
TAVRIN_RECORD(VoiceCloneSampleRequirements, "tavrin_app_lib::tts::cloud_types",
              " 样本音频要求（服务端下发所有 clone model 的交集）", TAVRIN_FIELD(allowed_formats),
              TAVRIN_FIELD(max_size_bytes), TAVRIN_FIELD(min_duration_ms), TAVRIN_FIELD(max_duration_ms),
              TAVRIN_FIELD(recommended_min_duration_ms), TAVRIN_FIELD(recommended_max_duration_ms),
              TAVRIN_FIELD(min_sample_rate_hz), TAVRIN_FIELD(max_channels));

struct VoiceCloneModelsResponse {
  std::vector<TtsModelInfo> models;
  // Absent is not the same as a default record, whose zeros would read as a maximum size and
  // length of 0.
  std::optional<VoiceCloneSampleRequirements> sample_requirements;
};
TAVRIN_RECORD(VoiceCloneModelsResponse, "tavrin_app_lib::tts::cloud_types", " Clone 模型列表 + 样本要求（前端一次性拿到）",
              TAVRIN_FIELD(models),
              TAVRIN_FIELD_DOC(sample_requirements,
                               " 服务端未下发时为 None，前端使用内置兜底要求"));

struct SampleProbe {
  std::int64_t duration_ms = 0;
  // Unsigned, while min_sample_rate_hz is signed: in a direct comparison C++ converts the signed
  // side, so a negative limit would become a huge one.
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  friend bool operator==(const SampleProbe&, const SampleProbe&) = default;
};
TAVRIN_RECORD(SampleProbe, "tavrin_app_lib::tts::cloud_types", " 样本音频 probe 结果", TAVRIN_FIELD(duration_ms),
              TAVRIN_FIELD(sample_rate), TAVRIN_FIELD(channels));

struct VoiceCloneUploadToken {
  std::string upload_url;
  std::string key;
  // 0 when the cloud states no expiry, so 0 means unknown and not long expired.
  std::int64_t expires_at = 0;
};
TAVRIN_RECORD(VoiceCloneUploadToken, "tavrin_app_lib::tts::cloud_types", " Upload sample 凭证", TAVRIN_FIELD(upload_url),
              TAVRIN_FIELD(key), TAVRIN_FIELD(expires_at));

struct VoiceCloneCreateRequest {
  std::string clone_model;
  std::string sample_audio_key;
  std::string sample_file_name;
  // Sent in this order; the first also supplies the preview that names the audio files.
  std::vector<std::string> texts;
  // Absent is sent to the cloud as 1.0, as is an absent pitch_ratio.
  std::optional<double> speed_ratio;
  std::optional<double> pitch_ratio;
};
TAVRIN_RECORD(VoiceCloneCreateRequest, "tavrin_app_lib::tts::cloud_types", " 创建 clone 任务请求（前端 → 后端）",
              TAVRIN_FIELD(clone_model), TAVRIN_FIELD(sample_audio_key), TAVRIN_FIELD(sample_file_name),
              TAVRIN_FIELD(texts), TAVRIN_FIELD(speed_ratio), TAVRIN_FIELD(pitch_ratio));

}  // namespace tavrin_app_lib::tts::cloud_types
