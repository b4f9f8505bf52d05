// Records of cloud recognition tasks: upload credentials, task creation, task status, the task list and
// results, as the interface exchanges them.
#pragma once

#include <common/record_decl.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tavrin/asr/cloud_types.hpp"
#include "tavrin/media/media_ref.hpp"

namespace tavrin_app_lib::asr::cloud_types {

// Durations are in milliseconds here but estimates further down are in seconds, so a 90-second
// clip is 90000 in this record. Both numbers start at 0, and the type cannot tell a value left
// unset from a real zero.
struct AsrBatchFileInfo {
  std::string filename;
  std::int64_t file_size = 0;
  std::int64_t duration_ms = 0;
};
// The field list is kept apart from the struct: a member added above stays out of this list until
// it is named here too.
TAVRIN_RECORD(AsrBatchFileInfo, "tavrin_app_lib::asr::cloud_types", " 申请上传地址的一个文件",
              TAVRIN_FIELD_DOC(filename, " 文件名（时间戳 + 扩展名，原样转给云端）"),
              TAVRIN_FIELD_DOC(file_size, " 文件大小（字节）"),
              TAVRIN_FIELD_DOC(duration_ms, " 音频时长（毫秒）"));

// The two strings serve successive steps: the bytes go to upload_url, then key identifies the
// uploaded object when the recognition task is created. Equality compares the URL as well, so two
// signings of the same key with different URLs are unequal.
struct BatchUploadFileKey {
  std::string filename;
  std::string key;
  std::string upload_url;
  friend bool operator==(const BatchUploadFileKey&, const BatchUploadFileKey&) = default;
};
TAVRIN_RECORD(BatchUploadFileKey, "tavrin_app_lib::asr::cloud_types", " 批量上传中一个文件的预签名目标",
              TAVRIN_FIELD_DOC(filename, " 对应请求项的文件名"),
              TAVRIN_FIELD_DOC(key, " 云端生成的对象 key（上传后作为 kodoKey 引用该文件）"),
              TAVRIN_FIELD_DOC(upload_url, " 预签名 PUT 地址"));

// The defaulted equality relies on the one in BatchUploadFileKey and is sensitive to the order of
// files.
struct BatchUploadCredentials {
  std::vector<BatchUploadFileKey> files;
  // Test for 0 before comparing with the clock: read as a Unix time, 0 is the start of 1970 and
  // would make undated targets look expired.
  std::int64_t expires_at = 0;
  std::int64_t total_estimated_cost = 0;
  friend bool operator==(const BatchUploadCredentials&, const BatchUploadCredentials&) = default;
};
TAVRIN_RECORD(BatchUploadCredentials, "tavrin_app_lib::asr::cloud_types", " 批量上传的预签名目标",
              TAVRIN_FIELD_DOC(files, " 每个文件一个目标，顺序同请求"),
              TAVRIN_FIELD_DOC(expires_at, " 过期时间（Unix 秒；0 表示未声明）"),
              TAVRIN_FIELD_DOC(total_estimated_cost, " 整批预估费用（分）"));

// An absent option differs from one set to false, 0 or an empty list. Code that collapses them,
// for example with value_or, loses whether the caller made a choice.
struct AsrTranscribeOptions {
  std::optional<AsrModel> model;
  std::optional<std::string> language;
  std::optional<bool> enable_diarization;
  // A present 0 asks for automatic detection, and an optional holding 0 still tests true, so
  // checking the optional itself tells presence and not a positive count.
  std::optional<std::int32_t> speaker_count;
  std::optional<bool> disfluency_removal_enabled;
  std::optional<std::vector<std::string>> hotwords;
};
TAVRIN_RECORD(AsrTranscribeOptions, "tavrin_app_lib::asr::cloud_types", " 识别选项（单个与批量任务共用）",
              TAVRIN_FIELD_DOC(model, " 识别模型；缺省为 qwenAudioAsr"),
              TAVRIN_FIELD_DOC(language, " 语言代码，如 zh、en、ja、auto（原样转发）"),
              TAVRIN_FIELD_DOC(enable_diarization, " 是否区分说话人"),
              TAVRIN_FIELD_DOC(speaker_count, " 预计说话人数；0 表示自动检测"),
              TAVRIN_FIELD_DOC(disfluency_removal_enabled, " 去除口语词（仅 paraformerV2 生效）"),
              TAVRIN_FIELD_DOC(hotwords, " 热词（数量与规则见模型的 maxHotwords 与 hotwordsDescription）"));

// For an uploaded file, file carries the key from BatchUploadFileKey. The filename here is the one
// shown to the user, unlike the timestamp-based name in AsrBatchFileInfo, so the two are not
// interchangeable.
struct AsrFileInput {
  media::MediaRef file;
  std::string filename;
  std::int64_t duration_ms = 0;
};
TAVRIN_RECORD(AsrFileInput, "tavrin_app_lib::asr::cloud_types", " 交给识别任务的一个音频文件",
              TAVRIN_FIELD_DOC(file, " 云端取音频的位置：kodoKey 或 directUrl"),
              TAVRIN_FIELD_DOC(filename, " 用户看到的文件名"),
              TAVRIN_FIELD_DOC(duration_ms, " 音频时长（毫秒）"));

struct AsrTaskCreated {
  std::string task_id;
  std::int64_t estimated_seconds = 0;
};
TAVRIN_RECORD(AsrTaskCreated, "tavrin_app_lib::asr::cloud_types", " 创建单个任务的结果",
              TAVRIN_FIELD_DOC(task_id, " 云端任务 id"),
              TAVRIN_FIELD_DOC(estimated_seconds, " 预计处理时间（秒）"));

// A default-constructed entry reads as rejected with no error text, so success has to be set
// explicitly. Match entries to inputs by file_index: task_id can be shared by the whole batch, and
// nothing here makes filenames unique.
struct AsrBatchFileResult {
  std::int32_t file_index = 0;
  std::string filename;
  std::int64_t estimated_seconds = 0;
  bool success = false;
  std::optional<std::string> error;
  std::string task_id;
};
TAVRIN_RECORD(AsrBatchFileResult, "tavrin_app_lib::asr::cloud_types", " 批量创建中一个文件的结果",
              TAVRIN_FIELD_DOC(file_index, " 文件在请求中的位置（从 0 起）"),
              TAVRIN_FIELD_DOC(filename, " 用户看到的文件名"),
              TAVRIN_FIELD_DOC(estimated_seconds, " 预计处理时间（秒）"),
              TAVRIN_FIELD_DOC(success, " 云端是否接受该文件"),
              TAVRIN_FIELD_DOC(error, " 被拒绝时的错误信息"),
              TAVRIN_FIELD_DOC(task_id, " 处理该文件的任务 id（整批共用一个或每个文件各一个）"));

// The counts are stored, not computed from files, so whoever fills the record keeps them in step:
// three files with one refused give 2 and 1.
struct AsrBatchTaskCreated {
  std::vector<AsrBatchFileResult> files;
  std::int64_t total_estimated_seconds = 0;
  std::int32_t success_count = 0;
  std::int32_t failed_count = 0;
};
TAVRIN_RECORD(AsrBatchTaskCreated, "tavrin_app_lib::asr::cloud_types", " 批量创建任务的结果",
              TAVRIN_FIELD_DOC(files, " 每个输入文件一个结果，顺序同输入"),
              TAVRIN_FIELD_DOC(total_estimated_seconds, " 整批预计处理时间（秒）"),
              TAVRIN_FIELD_DOC(success_count, " 被接受的文件数"),
              TAVRIN_FIELD_DOC(failed_count, " 被拒绝的文件数"));

// The enumerators count from 0, so they do not equal the protocol's numbers: casting 2 would give
// Completed, while state_from_number(2) gives Processing. Convert through that function, and
// remember that an unknown number also comes out as Pending.
enum class AsrTaskState { Pending, Processing, Completed, Failed };
TAVRIN_ENUM(AsrTaskState, "tavrin_app_lib::asr::cloud_types", " ASR 任务状态（对应协议的 AsrTaskStatus）",
            TAVRIN_VARIANT_DOC(Pending, "pending", " 排队中"), TAVRIN_VARIANT_DOC(Processing, "processing", " 处理中"),
            TAVRIN_VARIANT_DOC(Completed, "completed", " 已完成"), TAVRIN_VARIANT_DOC(Failed, "failed", " 失败"));
// 2 processing, 3 completed, 4 failed, every other number pending.
AsrTaskState state_from_number(std::int32_t status);

struct AsrTaskStatusInfo {
  std::string task_id;
  AsrTaskState status = AsrTaskState::Pending;
  std::int32_t progress = 0;
  std::string message;
  std::optional<std::string> error;
};
TAVRIN_RECORD(AsrTaskStatusInfo, "tavrin_app_lib::asr::cloud_types", " ASR 任务状态信息",
              TAVRIN_FIELD_DOC(task_id, " 任务 id"), TAVRIN_FIELD_DOC(status, " 任务状态"),
              TAVRIN_FIELD_DOC(progress, " 进度百分比 0-100"),
              TAVRIN_FIELD_DOC(message, " 服务端状态信息"),
              TAVRIN_FIELD_DOC(error, " 失败时的错误信息"));

struct AsrFileInfo {
  std::int32_t file_index = 0;
  std::string filename;
  std::int64_t duration_ms = 0;
  AsrTaskState status = AsrTaskState::Pending;
  // Absent means no measured duration is given, which a plain 0 could not express; duration_ms is
  // separate and not a substitute for it.
  std::optional<std::int64_t> actual_duration_ms;
  std::optional<std::string> error_message;
};
TAVRIN_RECORD(AsrFileInfo, "tavrin_app_lib::asr::cloud_types", " 任务列表中的单文件信息（精简，不含转写数据）",
              TAVRIN_FIELD(file_index), TAVRIN_FIELD(filename), TAVRIN_FIELD(duration_ms), TAVRIN_FIELD(status),
              TAVRIN_FIELD(actual_duration_ms), TAVRIN_FIELD(error_message));

struct AsrTaskListItem {
  std::string task_id;
  AsrModel model = AsrModel::QwenAudioAsr;
  AsrTaskState status = AsrTaskState::Pending;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> completed_at;
  std::int32_t file_count = 0;
  std::int64_t total_duration_ms = 0;
  std::int64_t total_actual_duration_ms = 0;
  // Absent is distinct from a settlement of 0. AsrTranscriptionResult holds the same amount as a
  // plain integer and cannot show that difference.
  std::optional<std::int64_t> settled_balance;
  std::vector<AsrFileInfo> files;
};
TAVRIN_RECORD(AsrTaskListItem, "tavrin_app_lib::asr::cloud_types", " 历史任务列表项（任务级聚合）",
              TAVRIN_FIELD_DOC(task_id, " 任务 id（服务端业务 id）"), TAVRIN_FIELD_DOC(model, " 使用的模型"),
              TAVRIN_FIELD_DOC(status, " 任务聚合状态"), TAVRIN_FIELD_DOC(created_at, " 创建时间（Unix 秒）"),
              TAVRIN_FIELD_DOC(completed_at, " 完成时间（Unix 秒）"),
              TAVRIN_FIELD_DOC(file_count, " 文件数"),
              TAVRIN_FIELD_DOC(total_duration_ms, " 客户端声明的总时长"),
              TAVRIN_FIELD_DOC(total_actual_duration_ms, " 云端测得的总时长"),
              TAVRIN_FIELD_DOC(settled_balance, " 整个任务的结算金额（分）"),
              TAVRIN_FIELD_DOC(files, " 任务的文件（按 fileIndex 排序）"));

// Page through by total, not by the size of tasks: 45 tasks at 20 per page need three pages, the
// last holding 5.
struct AsrTasksListResponse {
  std::vector<AsrTaskListItem> tasks;
  std::int32_t total = 0;
};
TAVRIN_RECORD(AsrTasksListResponse, "tavrin_app_lib::asr::cloud_types", " ASR 任务列表响应",
              TAVRIN_FIELD_DOC(tasks, " 本页任务"), TAVRIN_FIELD_DOC(total, " 任务总数（分页用）"));

struct AsrFileResultInfo {
  std::int32_t file_index = 0;
  std::string filename;
  std::string transcription_url;
  std::int64_t duration_ms = 0;
  std::int64_t actual_duration_ms = 0;
  // This is text, not an AsrTaskState, so compare it with the words themselves; state_from_number
  // does not apply.
  std::string status;
  std::optional<std::string> error_message;
};
TAVRIN_RECORD(AsrFileResultInfo, "tavrin_app_lib::asr::cloud_types", " 单个文件的转写结果信息",
              TAVRIN_FIELD_DOC(file_index, " 文件在批次中的位置（从 0 起）"),
              TAVRIN_FIELD_DOC(filename, " 文件名"),
              TAVRIN_FIELD_DOC(transcription_url, " 转写 JSON 的下载地址（24 小时有效）"),
              TAVRIN_FIELD_DOC(duration_ms, " 客户端声明的时长"),
              TAVRIN_FIELD_DOC(actual_duration_ms, " 识别服务测得的时长"),
              TAVRIN_FIELD_DOC(status, " completed 或 failed（原样）"),
              TAVRIN_FIELD_DOC(error_message, " 失败时的错误信息"));

// The results keep the service's order, so use file_index to find a file's place in the batch
// instead of its position in the vector.
struct AsrTranscriptionResult {
  std::string task_id;
  AsrModel model = AsrModel::QwenAudioAsr;
  std::string detected_language;
  std::vector<AsrFileResultInfo> results;
  std::int64_t total_duration_ms = 0;
  std::int64_t total_actual_duration_ms = 0;
  // Rounded up, so it cannot be recomputed by integer division: a single file of 61000 ms bills as
  // 2 minutes, while 61000 / 60000 gives 1.
  std::int64_t total_billed_duration_minutes = 0;
  // One amount covers the whole task; adding it once per entry in results would multiply the
  // charge.
  std::int64_t settled_balance = 0;
};
TAVRIN_RECORD(AsrTranscriptionResult, "tavrin_app_lib::asr::cloud_types", " ASR 转写结果（批次结构）",
              TAVRIN_FIELD_DOC(task_id, " 任务 id（服务端业务 id）"), TAVRIN_FIELD_DOC(model, " 使用的模型"),
              TAVRIN_FIELD_DOC(detected_language, " 识别出的语言"),
              TAVRIN_FIELD_DOC(results, " 每个文件一项（服务端顺序）"),
              TAVRIN_FIELD_DOC(total_duration_ms, " 客户端声明的总时长"),
              TAVRIN_FIELD_DOC(total_actual_duration_ms, " 云端测得的总时长"),
              TAVRIN_FIELD_DOC(total_billed_duration_minutes, " 计费时长（整分钟，云端向上取整）"),
              TAVRIN_FIELD_DOC(settled_balance, " 整个任务的结算金额（分，只扣一次）"));

}  // namespace tavrin_app_lib::asr::cloud_types
