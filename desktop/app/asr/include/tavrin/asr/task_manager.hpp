// Following cloud recognition tasks; here the conversion of a result's inline transcript.
#pragma once

#include <common/record_decl.hpp>
#include "common/result.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavrin/asr/subtitle_doc.hpp"
#include "tavrin/error.hpp"

namespace desktop::interface::v1 {
class TranscriptionData;
class AsrFileResultInfo;
}
namespace tavrin_app_lib::shell {
class App;
}

namespace tavrin_app_lib::asr::task_manager {

// The inline transcript of one file (Doubao 2.0 results) as a document: a cue per sentence (trimmed,
// "Speaker {id}" when the sentence names one), words with their punctuation (absent when none),
// language "auto", statistics brought up to date.
subtitle_doc::SubtitleDocument transcription_data_to_subtitle_doc(const desktop::interface::v1::TranscriptionData& data,
                                                                  std::string_view model_name);


// The outcome of one file of a completed task.
struct AsrCompletedFile {
  std::int32_t file_index = 0;
  std::string filename;
  std::string status;
  std::optional<std::string> error_message;
  std::optional<subtitle_doc::SubtitleDocument> subtitles;
};
TAVRIN_RECORD(AsrCompletedFile, "tavrin_app_lib::asr::task_manager", "", TAVRIN_FIELD(file_index), TAVRIN_FIELD(filename),
              TAVRIN_FIELD(status), TAVRIN_FIELD(error_message), TAVRIN_FIELD(subtitles));

// The payload of "asr_task_completed".
struct AsrTaskCompletedEvent {
  std::string task_id;
  std::string detected_language;
  std::string transcription_url;
  std::int32_t file_count = 0;
  std::int64_t total_duration_ms = 0;
  std::int64_t settled_balance = 0;
  std::string filename;
  std::optional<subtitle_doc::SubtitleDocument> subtitles;
  std::vector<AsrCompletedFile> files;
};
TAVRIN_RECORD(AsrTaskCompletedEvent, "tavrin_app_lib::asr::task_manager", "", TAVRIN_FIELD(task_id),
              TAVRIN_FIELD(detected_language), TAVRIN_FIELD(transcription_url), TAVRIN_FIELD(file_count),
              TAVRIN_FIELD(total_duration_ms), TAVRIN_FIELD(settled_balance), TAVRIN_FIELD(filename), TAVRIN_FIELD(subtitles),
              TAVRIN_FIELD(files));

// The largest transcription downloaded.
inline constexpr std::uint64_t kMaxResultBytes = 256ull << 20;

// Follows the task in the background (watch the task stream, else poll every 2 s up to 300 times,
// then the completion work); returns at once.
void start_polling(shell::App& app, std::string task_id, std::string filename);
// The completion work: fetch the result, make and store each file's document, emit "asr_task_completed".
::tavrin_app_lib::error::Result<void> handle_completion(shell::App& app, const std::string& task_id,
                                                                  const std::string& filename);
// A Bailian transcription's text from its address: `Network` failures carry the three texts given
// (not sent, bad status, unreadable body). Only scheme, host and path of the address are ever logged.
struct DownloadTexts {
  std::string_view not_sent;
  std::string_view bad_status;
  std::string_view unreadable;
};
::tavrin_app_lib::error::Result<std::string> download_text(std::string_view url, const DownloadTexts& texts);
// Writes the document compactly to the result file of `storage_name`; the path and its size, or the
// error with the given write-failure text ("Failed to write …: {}").
::tavrin_app_lib::error::Result<std::pair<std::string, std::size_t>> store_result(
    shell::App& app, std::string_view storage_name, const subtitle_doc::SubtitleDocument& doc, std::string_view write_failure);

}  // namespace tavrin_app_lib::asr::task_manager
