// Records of local recognition on the user's sherpa-onnx servers: the endpoints, the model picker's
// entries, the transcription's arguments, progress messages and task state.
#pragma once

#include <common/record_decl.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "tavrin/asr/cloud_types.hpp"

namespace tavrin_app_lib::asr::offline_types {

// The strings below are the serialised form and so become part of the stored endpoint list.
// Renaming one can make an older list undecodable, and load_offline_asr_state starts empty from
// such a list.
enum class SherpaModelKind { SenseVoice, Paraformer, Whisper, Custom };
TAVRIN_ENUM(SherpaModelKind, "tavrin_app_lib::asr::offline_types", " 模型族", TAVRIN_VARIANT(SenseVoice, "senseVoice"),
            TAVRIN_VARIANT(Paraformer, "paraformer"), TAVRIN_VARIANT(Whisper, "whisper"), TAVRIN_VARIANT(Custom, "custom"));

// One record serves the interface, the state in memory and the stored list, so a field change
// affects saved data as well as the commands.
struct SherpaEndpoint {
  std::string id;
  std::string display_name;
  std::string endpoint;
  // Both timeouts start at 0 and the record supplies no usable default, so whoever builds an
  // endpoint has to set them. This one covers the server's response, the next one just the
  // handshake.
  std::uint64_t timeout_ms = 0;
  std::uint64_t connect_timeout_ms = 0;
  SherpaModelKind model_kind = SherpaModelKind::SenseVoice;
  std::vector<std::string> supported_languages;
  // The two flags are not derived from model_kind: a defaulted endpoint is SenseVoice with both
  // false, so they must be set explicitly.
  bool has_emotion = false;
  bool has_event = false;
  // Compares the settings as well as the id, so an endpoint with an edited timeout is unequal to
  // its former self. Match on id to find an endpoint.
  friend bool operator==(const SherpaEndpoint&, const SherpaEndpoint&) = default;
};
TAVRIN_RECORD(SherpaEndpoint, "tavrin_app_lib::asr::offline_types", " 一个已配置的 sherpa-onnx 服务",
              TAVRIN_FIELD_DOC(id, " 稳定 ID（保存时由后端生成 UUID v4，前端不传）"),
              TAVRIN_FIELD_DOC(display_name, " 用户可读的显示名（必填，前端校验）"),
              TAVRIN_FIELD_DOC(endpoint, " WS endpoint，例如 `ws://localhost:6006`"),
              TAVRIN_FIELD_DOC(timeout_ms, " 服务端响应总超时（毫秒）"),
              TAVRIN_FIELD_DOC(connect_timeout_ms, " 握手超时（毫秒）"),
              TAVRIN_FIELD_DOC(model_kind, " 模型族"),
              TAVRIN_FIELD_DOC(supported_languages, " 模型支持的语言代码（preset 给默认值，custom 由用户填）"),
              TAVRIN_FIELD_DOC(has_emotion, " 是否提供情绪检测（仅 SenseVoice）"),
              TAVRIN_FIELD_DOC(has_event, " 是否提供音频事件检测（仅 SenseVoice）"));

// A latency of 0 is also the initial value, so read latency_ms only when reachable is true.
struct EndpointHealthInfo {
  bool reachable = false;
  std::uint64_t latency_ms = 0;
  std::optional<std::string> error;
};
TAVRIN_RECORD(EndpointHealthInfo, "tavrin_app_lib::asr::offline_types", " endpoint 连通性测试结果",
              TAVRIN_FIELD(reachable), TAVRIN_FIELD(latency_ms), TAVRIN_FIELD(error));

// A reduced view of a SherpaEndpoint for the picker. Despite its name, the name field holds the
// endpoint's id: an id of abc is selected as local:abc, while display_name is the text to show.
// Languages are code and name pairs here, where the endpoint stores bare codes.
struct OfflineModelInfo {
  std::string name;
  std::string display_name;
  std::string endpoint;
  std::uint64_t connect_timeout_ms = 0;
  std::vector<cloud_types::AsrLanguageOption> hintable_languages;
};
TAVRIN_RECORD(OfflineModelInfo, "tavrin_app_lib::asr::offline_types", " 模型选择器里的一个本地模型",
              TAVRIN_FIELD_DOC(name, " endpoint id（前端选中的模型 id 为 `local:` 加上它）"),
              TAVRIN_FIELD_DOC(display_name, " 显示名（来自 endpoint.display_name）"),
              TAVRIN_FIELD_DOC(endpoint, " endpoint URL（用于设置页回填和调试展示）"),
              TAVRIN_FIELD_DOC(connect_timeout_ms,
                               " 握手超时（毫秒）——前端提交前预检要用与真实转写完全相同的值，\n"
                               " 否则用户调大过超时的 endpoint 会在预检阶段被误判为不可达。"),
              TAVRIN_FIELD_DOC(hintable_languages, " 支持的语言（用于 UI 语言选择器）"));

struct OfflineTranscribeOptions {
  std::optional<std::string> language;
};
TAVRIN_RECORD(OfflineTranscribeOptions, "tavrin_app_lib::asr::offline_types", " 离线转写选项",
              TAVRIN_FIELD_DOC(language,
                               " UI 选中的语言提示（仅作为字幕文档元数据存档；服务端启动时已决定真实行为）"));

// The model_name here is an endpoint id without the local: prefix, the form that
// OfflineAsrState::find_endpoint looks up.
struct OfflineTranscribeParams {
  std::string audio_path;
  std::string model_name;
  std::string original_name;
  // Two levels can be empty: absent options and present options without a language both mean that
  // no hint was chosen, so check the outer optional before the inner one.
  std::optional<OfflineTranscribeOptions> options;
  // Absent selects the default of 18. An explicit 0 is a present value and does not select it.
  std::optional<std::uint32_t> max_chars_per_line;
};
TAVRIN_RECORD(OfflineTranscribeParams, "tavrin_app_lib::asr::offline_types", " 转写并保存的参数",
              TAVRIN_FIELD_EX(audio_path, " 待转写的音频文件路径", common::kPath),
              TAVRIN_FIELD_DOC(model_name, " sherpa endpoint id（前端从 `local:<endpoint_id>` 形式的模型 id 取得）"),
              TAVRIN_FIELD_DOC(original_name, " 历史记录里显示的文件名"),
              TAVRIN_FIELD_DOC(options, ""),
              TAVRIN_FIELD_DOC(max_chars_per_line, " CJK 字幕单行字符上限。默认 18。"));

// The type admits values up to 255; nothing here clamps to 100, so the sender has to keep the
// range.
struct ProgressPercent {
  std::uint8_t percent = 0;
};
TAVRIN_RECORD(ProgressPercent, "tavrin_app_lib::asr::offline_types", "", TAVRIN_FIELD(percent));
struct ProgressTranscribing {
  std::uint8_t percent = 0;
  std::optional<std::string> current_text;
};
TAVRIN_RECORD(ProgressTranscribing, "tavrin_app_lib::asr::offline_types", "", TAVRIN_FIELD(percent), TAVRIN_FIELD(current_text));
struct ProgressFailed {
  std::string error;
};
TAVRIN_RECORD(ProgressFailed, "tavrin_app_lib::asr::offline_types", "", TAVRIN_FIELD(error));

// {"event":"preprocessing","data":{"percent":0}}, {"event":"transcribing","data":{…}}, {"event":"completed"},
// {"event":"failed","data":{"error":…}}, {"event":"cancelled"}.
struct TranscribeProgress : std::variant<ProgressPercent, ProgressTranscribing, std::monostate, ProgressFailed, std::monostate> {
  using variant::variant;
  // ProgressPercent occurs once among the alternatives, so the inherited converting constructor
  // can pick index 0 from the type alone.
  static TranscribeProgress preprocessing(std::uint8_t p) { return ProgressPercent{p}; }
  // Pass an empty optional when there is no text yet; it stays distinguishable from recognised
  // text that is an empty string.
  static TranscribeProgress transcribing(std::uint8_t p, std::optional<std::string> text) {
    return ProgressTranscribing{p, std::move(text)};
  }
  // std::monostate occurs twice in the variant, at 2 for completed and 4 for cancelled, so the
  // alternative must be chosen by index. For the same reason readers must test index(): std::get
  // or std::holds_alternative with std::monostate does not compile.
  static TranscribeProgress completed() { return TranscribeProgress(std::in_place_index<2>); }
  static TranscribeProgress failed(std::string e) { return ProgressFailed{std::move(e)}; }
  static TranscribeProgress cancelled() { return TranscribeProgress(std::in_place_index<4>); }
};
// The numbers must follow the order of the variant's alternatives. Exchanging 2 and 4 would still
// fit the types, since both hold std::monostate, but a cancelled run would then be reported as
// completed.
TAVRIN_UNION(TranscribeProgress, "tavrin_app_lib::asr::offline_types", " 离线转写进度", common::adjacently_tagged("event", "data"),
             TAVRIN_ALT_DOC(0, Preprocessing, "preprocessing", " 预处理音频"),
             TAVRIN_ALT_DOC(1, Transcribing, "transcribing", " 调用 sherpa-onnx"),
             TAVRIN_ALT_DOC(2, Completed, "completed", " 完成"),
             TAVRIN_ALT_DOC(3, Failed, "failed", " 失败"),
             TAVRIN_ALT_DOC(4, Cancelled, "cancelled", " 已取消"));

// Idle and Saving have no counterpart in TranscribeProgress, so they can be seen by reading the
// task state but not on the progress channel.
enum class TranscriptionPhase { Idle, Preprocessing, Transcribing, Saving, Completed, Failed, Cancelled };
TAVRIN_ENUM(TranscriptionPhase, "tavrin_app_lib::asr::offline_types", " 转写任务阶段", TAVRIN_VARIANT(Idle, "idle"),
            TAVRIN_VARIANT(Preprocessing, "preprocessing"), TAVRIN_VARIANT(Transcribing, "transcribing"),
            TAVRIN_VARIANT(Saving, "saving"), TAVRIN_VARIANT(Completed, "completed"), TAVRIN_VARIANT(Failed, "failed"),
            TAVRIN_VARIANT(Cancelled, "cancelled"));

// OfflineAsrState keeps one of these and hands it out by value, so a reader holds a snapshot that
// does not follow later updates and must ask again. A defaulted state is the idle slot with its
// optionals empty.
struct TranscriptionTaskState {
  TranscriptionPhase phase = TranscriptionPhase::Idle;
  std::uint8_t progress = 0;
  std::string message;
  std::optional<std::string> audio_path;
  std::optional<std::string> original_name;
  std::optional<std::string> model_name;
  std::optional<std::string> error;
  // Passed together with history_id to complete_transcription_task, so both describe a saved
  // result; test them for presence instead of inferring them from progress.
  std::optional<std::string> storage_filename;
  std::optional<std::int64_t> history_id;
  friend bool operator==(const TranscriptionTaskState&, const TranscriptionTaskState&) = default;
};
TAVRIN_RECORD(TranscriptionTaskState, "tavrin_app_lib::asr::offline_types", " 离线转写任务状态",
              TAVRIN_FIELD(phase), TAVRIN_FIELD(progress), TAVRIN_FIELD(message), TAVRIN_FIELD(audio_path),
              TAVRIN_FIELD(original_name), TAVRIN_FIELD_DOC(model_name, " endpoint id"), TAVRIN_FIELD(error),
              TAVRIN_FIELD(storage_filename), TAVRIN_FIELD(history_id));

}  // namespace tavrin_app_lib::asr::offline_types
