// Audio uploads to presigned addresses: one file, or a batch a bounded number at a time with per-file
// and overall progress.
#pragma once

#include <common/record_decl.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tavrin_app_lib::shell {
// Declared without its definition because the register function below only takes a reference to
// it; code that calls into the table must include its full header.
class CommandTable;
}

namespace tavrin_app_lib::asr::cloud_types {

// Address and key come from the caller as a pair, so one entry holds all that is specific to its
// file. `filename` is separate from `file_path` and need not match its last component.
struct BatchUploadFileInput {
  std::string file_path;
  std::string key;
  std::string upload_url;
  std::string filename;
};
TAVRIN_RECORD(BatchUploadFileInput, "tavrin_app_lib::asr::cloud_types", " 批量上传的一个文件",
              TAVRIN_FIELD_EX(file_path, " 本地文件路径", common::kPath), TAVRIN_FIELD_DOC(key, " 云端生成的对象 key"),
              TAVRIN_FIELD_DOC(upload_url, " 预签名 PUT 地址"), TAVRIN_FIELD_DOC(filename, " 显示用文件名"));

// `success` decides which optional is meaningful: `file_key` for an upload that worked, `error`
// for one that did not. `file_index` ties the entry to its input, since two inputs may share a
// filename.
struct BatchUploadFileResult {
  std::uint64_t file_index = 0;
  std::string filename;
  bool success = false;
  std::optional<std::string> file_key;
  std::optional<std::string> error;
};
TAVRIN_RECORD(BatchUploadFileResult, "tavrin_app_lib::asr::cloud_types", " 批量上传中一个文件的结果",
              TAVRIN_FIELD_DOC(file_index, " 文件在输入中的位置（从 0 起）"), TAVRIN_FIELD_DOC(filename, " 显示用文件名"),
              TAVRIN_FIELD_DOC(success, " 是否上传成功"), TAVRIN_FIELD_DOC(file_key, " 成功时的对象 key"),
              TAVRIN_FIELD_DOC(error, " 失败原因"));

struct BatchUploadResult {
  std::vector<BatchUploadFileResult> files;
  std::uint64_t success_count = 0;
  std::uint64_t failed_count = 0;
};
TAVRIN_RECORD(BatchUploadResult, "tavrin_app_lib::asr::cloud_types", " 批量上传结果",
              TAVRIN_FIELD_DOC(files, " 每个文件一项，按 fileIndex 排序"), TAVRIN_FIELD_DOC(success_count, " 成功数"),
              TAVRIN_FIELD_DOC(failed_count, " 失败数"));

struct BatchFileStarted {
  std::uint64_t file_index = 0;
  std::string filename;
  std::uint64_t total_bytes = 0;
};
// The second argument fixes the serialised name in snake_case, whereas the batch result's
// documentation speaks of fileIndex. Listeners depend on these spellings, so keep them when
// renaming a member.
TAVRIN_RECORD(BatchFileStarted, "tavrin_app_lib::asr::cloud_types", "", TAVRIN_FIELD(file_index, "file_index"),
              TAVRIN_FIELD(filename), TAVRIN_FIELD(total_bytes, "total_bytes"));
struct BatchFileProgress {
  std::uint64_t file_index = 0;
  // A whole number, unlike the 0.0 to 1.0 float in AsrProgressEvent: a fraction such as 0.5 stored
  // here would become 0.
  std::uint8_t progress = 0;
  std::uint64_t bytes_uploaded = 0;
  std::uint64_t total_bytes = 0;
};
TAVRIN_RECORD(BatchFileProgress, "tavrin_app_lib::asr::cloud_types", "", TAVRIN_FIELD(file_index, "file_index"),
              TAVRIN_FIELD(progress), TAVRIN_FIELD(bytes_uploaded, "bytes_uploaded"), TAVRIN_FIELD(total_bytes, "total_bytes"));
struct BatchFileCompleted {
  std::uint64_t file_index = 0;
  std::string file_key;
};
TAVRIN_RECORD(BatchFileCompleted, "tavrin_app_lib::asr::cloud_types", "", TAVRIN_FIELD(file_index, "file_index"),
              TAVRIN_FIELD(file_key, "file_key"));
struct BatchFileFailed {
  std::uint64_t file_index = 0;
  std::string error;
};
TAVRIN_RECORD(BatchFileFailed, "tavrin_app_lib::asr::cloud_types", "", TAVRIN_FIELD(file_index, "file_index"), TAVRIN_FIELD(error));
// Carries no `file_index` because it describes the batch, not one file.
struct BatchOverallProgress {
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::uint8_t progress = 0;
};
TAVRIN_RECORD(BatchOverallProgress, "tavrin_app_lib::asr::cloud_types", "", TAVRIN_FIELD(completed),
              TAVRIN_FIELD(total), TAVRIN_FIELD(progress));

// The inherited constructors let any of the five event structs convert straight to this type. A
// default-constructed value holds the first alternative, BatchFileStarted.
struct BatchUploadProgress : std::variant<BatchFileStarted, BatchFileProgress, BatchFileCompleted, BatchFileFailed, BatchOverallProgress> {
  using variant::variant;
};
// The numbers are variant positions, so reordering or inserting alternatives above means
// renumbering here. A BatchFileCompleted is position 2 and is written with "event" as
// "fileCompleted" and its fields under "data".
TAVRIN_UNION(BatchUploadProgress, "tavrin_app_lib::asr::cloud_types", " 批量上传进度", common::adjacently_tagged("event", "data"),
             TAVRIN_ALT(0, FileStarted, "fileStarted"), TAVRIN_ALT(1, FileProgress, "fileProgress"),
             TAVRIN_ALT(2, FileCompleted, "fileCompleted"), TAVRIN_ALT(3, FileFailed, "fileFailed"),
             TAVRIN_ALT(4, OverallProgress, "overallProgress"));

}  // namespace tavrin_app_lib::asr::cloud_types

namespace tavrin_app_lib::asr::cloud_commands {
// asr_upload_file, asr_batch_upload_files.
void register_upload_commands(shell::CommandTable& table);
}  // namespace tavrin_app_lib::asr::cloud_commands
