/*
 * Defines three tagged unions of plain structs, one for each kind of long operation, and the
 * callback type through which a scan reports. The alternative held by a union picks the event
 * name, and its struct supplies the data; the record macro beside each struct lists the fields by
 * hand, so a new field has to be added in both places. Event structs convert to their union
 * implicitly, so a sender can pass the struct itself to the sink. The types enforce no order
 * between events and no single ending, so the sending code has to keep both.
 */
#pragma once
// Progress of the media library's long operations on a progress channel: a scan, a thumbnail or
// cover batch, a forced re-index of a selection. On the wire {"event": NAME, "data": {FIELDS}}; a
// variant without fields is {"event": NAME} alone.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <common/record_decl.hpp>

namespace media_index::models {

struct ScanStarted {
  // Absent rather than 0 when no watched folder is involved, so a receiver cannot take the default
  // for a row id; the path is then what identifies the scan.
  std::optional<std::int64_t> folder_id;
  std::string folder_path;
};
TAVRIN_RECORD(ScanStarted, "media_index::models", "",
              TAVRIN_FIELD_DOC(folder_id,
                               " 本次扫描所属的监视目录；按路径扫描（可移动卷即如此扫描）、工程扫描与乐观批次为空"),
              TAVRIN_FIELD(folder_path));
// Has no total, so no percentage can be shown from this event; ScanParsing carries both numbers.
struct ScanScanning {
  std::uint32_t discovered = 0;
};
TAVRIN_RECORD(ScanScanning, "media_index::models", "", TAVRIN_FIELD(discovered));
struct ScanParsing {
  std::uint32_t current = 0;
  std::uint32_t total = 0;
  std::string file_name;
};
TAVRIN_RECORD(ScanParsing, "media_index::models", "", TAVRIN_FIELD(current), TAVRIN_FIELD(total),
              TAVRIN_FIELD(file_name));
// The counters overlap and must not all be added up: needs_ffmpeg_cli_prores_raw is part of
// needs_ffmpeg_cli, which is part of unpictured, whose files are already in indexed or skipped.
// With indexed 8, skipped 2, unpictured 3, needs_ffmpeg_cli 2 and the ProRes RAW count 1, ten
// files have rows, not sixteen.
struct ScanCompleted {
  std::optional<std::int64_t> folder_id;
  std::uint32_t indexed = 0;
  std::uint32_t skipped = 0;
  std::uint32_t errors = 0;
  std::uint32_t unavailable = 0;
  // Counts deleted rows, not files the scan worked on, so it stays out of a sum of processed
  // files.
  std::uint32_t removed = 0;
  std::uint32_t needs_ffmpeg_cli = 0;
  std::uint32_t needs_ffmpeg_cli_prores_raw = 0;
  // Speaks for one file only: with unpictured at 12 the other eleven may have failed for different
  // reasons.
  std::optional<std::string> unpictured_reason;
  std::uint32_t unpictured = 0;
  std::uint32_t unreadable_folders = 0;
  // A sample, not the full list: 7 skipped folders give a count of 7 and at most five paths, so
  // take the number from unreadable_folders and not from this vector's size.
  std::vector<std::string> unreadable_folder_paths;
  bool operator==(const ScanCompleted&) const = default;
};
TAVRIN_RECORD(ScanCompleted, "media_index::models", "", TAVRIN_FIELD(folder_id), TAVRIN_FIELD(indexed),
              TAVRIN_FIELD(skipped), TAVRIN_FIELD(errors),
              TAVRIN_FIELD_DOC(unavailable,
                               " 此刻不在盘上而未处理的文件（已删除或所在卷未挂载），既非错误也非跳过"),
              TAVRIN_FIELD_DOC(removed,
                               " 本次目录扫描的清扫删除的行：库中有而本次遍历确认已从盘上消失；路径列表扫描恒为 0"),
              TAVRIN_FIELD_DOC(needs_ffmpeg_cli,
                               " 只有系统 FFmpeg 命令行才能出图、本次未出图且未配置 FFmpeg 的文件数；这些文件也计入 unpictured"),
              TAVRIN_FIELD_DOC(needs_ffmpeg_cli_prores_raw,
                               " 其中需要 FFmpeg 8.0 及以上（ProRes RAW）的文件数；是 needsFfmpegCli 的子集"),
              TAVRIN_FIELD_DOC(unpictured_reason,
                               " unpictured 中第一个文件没能出图的原因（缺少的库或程序、ffmpeg 程序运行失败或超时、解码器拒绝了图片、缩略图写不进缓存）；没有时为 null"),
              TAVRIN_FIELD_DOC(unpictured,
                               " 行与元数据已写入（计入 indexed 或 skipped）、但因缺少库或程序（FFmpeg 的库、ffmpeg 程序）、"
                               "ffmpeg 程序运行失败或超时、解码器拒绝了图片（截断的 JPEG/PNG）或缩略图写不进缓存而没有缩略图的文件数"),
              TAVRIN_FIELD_DOC(unreadable_folders,
                               " 无法读取而跳过的子目录数（另一用户的 0700 目录、盘根的 lost+found），其余照常入库"),
              TAVRIN_FIELD_DOC(unreadable_folder_paths, " 跳过的子目录中的前几个（至多 5 个）的路径"));
struct ScanFailed {
  std::string error;
};
TAVRIN_RECORD(ScanFailed, "media_index::models", "", TAVRIN_FIELD(error));

// Cancellation carries no fields, so std::monostate stands for it. It comes last because a
// default-constructed variant holds its first alternative, here an empty ScanStarted; put first,
// it would make a default value read as cancelled.
struct ScanProgress
    : std::variant<ScanStarted, ScanScanning, ScanParsing, ScanCompleted, ScanFailed, std::monostate> {
  using variant::variant;
};
// The numbers are positions in the variant above. An alternative inserted in the middle shifts the
// later ones, and their tags would then name the wrong structs unless renumbered.
TAVRIN_UNION(ScanProgress, "media_index::models", "", common::adjacently_tagged("event", "data"),
             TAVRIN_ALT(0, Started, "started"), TAVRIN_ALT(1, Scanning, "scanning"), TAVRIN_ALT(2, Parsing, "parsing"),
             TAVRIN_ALT(3, Completed, "completed"), TAVRIN_ALT(4, Failed, "failed"),
             TAVRIN_ALT(5, Cancelled, "cancelled"));

struct CoverStarted {
  std::uint32_t total = 0;
  std::uint32_t rounds = 0;
};
TAVRIN_RECORD(CoverStarted, "media_index::models", "", TAVRIN_FIELD(total), TAVRIN_FIELD(rounds));
struct CoverExtracting {
  std::uint32_t current = 0;
  std::uint32_t total = 0;
  std::string file_name;
};
TAVRIN_RECORD(CoverExtracting, "media_index::models", "", TAVRIN_FIELD(current), TAVRIN_FIELD(total),
              TAVRIN_FIELD(file_name));
struct CoverCompleted {
  std::uint32_t extracted = 0;
  std::uint32_t failed = 0;
  std::optional<std::string> first_error;
};
TAVRIN_RECORD(CoverCompleted, "media_index::models", "", TAVRIN_FIELD(extracted), TAVRIN_FIELD(failed),
              TAVRIN_FIELD_DOC(first_error, " 第一个失败的原因；没有失败时为空"));
// An error that ended the whole batch, unlike the failed count of the other endings, which is
// about single files. If 20 covers were due and 7 were written, extracted is 7 and the event does
// not say how many of the other 13 were tried.
struct CoverFailed {
  std::string error;
  std::uint32_t extracted = 0;
};
TAVRIN_RECORD(CoverFailed, "media_index::models", "", TAVRIN_FIELD(error),
              TAVRIN_FIELD_DOC(extracted, " 中止前已成功写入的缩略图数"));
// Extracted and failed can add up to less than the total announced at the start, since the files
// not reached are in neither.
struct CoverCancelled {
  std::uint32_t extracted = 0;
  std::uint32_t failed = 0;
};
TAVRIN_RECORD(CoverCancelled, "media_index::models", "", TAVRIN_FIELD(extracted), TAVRIN_FIELD(failed));

struct CoverBatchProgress
    : std::variant<CoverStarted, CoverExtracting, CoverCompleted, CoverFailed, CoverCancelled> {
  using variant::variant;
};
// Tags such as "started" and "completed" recur in all three unions, so a receiver must know from
// the channel which operation an event belongs to.
TAVRIN_UNION(CoverBatchProgress, "media_index::models",
             " 批量提取封面（本地缺失缩略图或 DaVinci Resolve 首帧）的进度；已写入的封面在任何结局下都保留，"
             "三个终态都带已提取数",
             common::adjacently_tagged("event", "data"), TAVRIN_ALT(0, Started, "started"),
             TAVRIN_ALT(1, Extracting, "extracting"), TAVRIN_ALT(2, Completed, "completed"),
             TAVRIN_ALT(3, Failed, "failed"),
             TAVRIN_ALT_DOC(4, Cancelled, "cancelled", " 用户取消；已写入的缩略图保留"));

struct ReindexStarted {
  std::uint32_t total = 0;
};
TAVRIN_RECORD(ReindexStarted, "media_index::models", "", TAVRIN_FIELD(total));
// With current 5 and total 5 the last file is still being worked on; the end is known only from
// the completed or cancelled event.
struct ReindexUpdating {
  std::uint32_t current = 0;
  std::uint32_t total = 0;
  std::string file_name;
};
TAVRIN_RECORD(ReindexUpdating, "media_index::models", "",
              TAVRIN_FIELD_DOC(current, " 正在处理的文件的序号（从 1 起），不是已完成数"),
              TAVRIN_FIELD(total), TAVRIN_FIELD(file_name));
struct ReindexCompleted {
  std::uint32_t updated = 0;
  std::uint32_t failed = 0;
  std::optional<std::string> first_error;
};
TAVRIN_RECORD(ReindexCompleted, "media_index::models", "", TAVRIN_FIELD(updated), TAVRIN_FIELD(failed),
              TAVRIN_FIELD_DOC(first_error, " 第一个失败的原因（例如卷已拔出、文件均已删除）；没有失败时为空"));
struct ReindexCancelled {
  std::uint32_t updated = 0;
  std::uint32_t failed = 0;
};
TAVRIN_RECORD(ReindexCancelled, "media_index::models", "", TAVRIN_FIELD(updated), TAVRIN_FIELD(failed));

// There is no failed alternative: a batch in which all 3 files fail and nobody cancels is reported
// as ReindexCompleted with updated 0, failed 3 and the first reason, so a receiver must look at
// the counts before showing success.
struct ReindexBatchProgress : std::variant<ReindexStarted, ReindexUpdating, ReindexCompleted, ReindexCancelled> {
  using variant::variant;
};
TAVRIN_UNION(ReindexBatchProgress, "media_index::models",
             " 批量更新缓存元数据与缩略图的进度；主要产物是重新解析的元数据，故不沿用封面批次的记录；"
             "两个终态都带已更新数，已完成的行不回滚",
             common::adjacently_tagged("event", "data"), TAVRIN_ALT(0, Started, "started"),
             TAVRIN_ALT(1, Updating, "updating"), TAVRIN_ALT(2, Completed, "completed"),
             TAVRIN_ALT_DOC(3, Cancelled, "cancelled", " 用户取消；此前已重新索引的文件保留其新行与缩略图"));

// The sending end of a scan's progress channel: never blocks; what happens to a record there (a
// receiver that went away) is not the scan's concern.
using ScanProgressSink = std::function<void(ScanProgress)>;

}  // namespace media_index::models
