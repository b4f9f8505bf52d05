/*
 * Registers the shell commands that keep transcriptions as JSON files in the results directory,
 * and those that export SRT or parse Bailian JSON. Saving, probing and loading all turn the
 * caller's name into a path through result_files, so a document saved under a name is found again
 * under that name. Handlers report failure as an AppError value, and the steps are ordered so that
 * names are checked and text is built before a file is written. Loading also asks the history
 * table for the original audio's path and name, but works without them.
 */
#include "common/result.hpp"
#include "tavrin/asr/saved_results.hpp"

#include <common/log.hpp>
#include <fmt/format.h>

#include <filesystem>
#include <tuple>

#include "common/os_error.hpp"
#include "read_text.hpp"
#include "tavrin/asr/result_files.hpp"
#include "tavrin/database/pool.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::asr {

namespace {
namespace fs = std::filesystem;
using AppError = ::tavrin_app_lib::error::Error;
using subtitle_doc::SubtitleDocument;
// Both registration functions log under this target, the subtitle file commands included.
constexpr const char* kSavedResultsTarget = "tavrin_app_lib::asr::cloud_commands";


::tavrin_app_lib::error::Result<void> refuse_nul(const std::string& name) {
  // Turns the yes/no check into an error for saving and loading; asr_has_local_transcription calls
  // the check directly because it answers false instead.
  if (result_files::is_refused_name(name)) return std::unexpected(AppError::asr("存储文件名不能包含 NUL 字符"));
  return {};
}
}  // namespace

namespace cloud_commands {

void register_saved_result_commands(shell::CommandTable& t) {
  using shell::App;
  using shell::Mode;

  t.add(
      "asr_save_transcription", Mode::Blocking, {"filename", "doc"},
      [](App& app, std::string filename, SubtitleDocument doc) -> ::tavrin_app_lib::error::Result<void> {
        // Checked before the directory is looked up or created, so a refused name changes nothing
        // on disk.
        if (auto ok = refuse_nul(filename); !ok) return ok;
        auto dir = TAVRIN_TRY(result_files::results_dir(app));
        std::error_code ec;
        fs::create_directories(dir, ec);
        // The error code is tested, not the return value: create_directories also returns false
        // when the directory already exists.
        if (ec) return std::unexpected(AppError::asr("Failed to create asr_results directory: " + common::os_error_text(ec)));
        // The whole document is serialized before the file is touched; the size logged below is
        // this string's byte count.
        const std::string json = common::to_json_string(doc);
        const auto path = result_files::result_path(dir, filename);
        if (auto w = result_files::write_atomically(path, json); !w) {
          // The failure carries the step it happened in, which picks the message: creating the
          // file, or writing its content.
          const bool create = w.error().step == result_files::WriteFailure::Step::Create;
          return std::unexpected(AppError::asr((create ? "Failed to create local file: " : "Failed to write JSON to file: ") + w.error().text));
        }
        common::log::info(kSavedResultsTarget, "[ASR] Saved edited transcription to: {} ({} bytes)", path.string(), json.size());
        return {};
      },
      " 保存编辑后的转写结果到本地");

  t.add(
      "asr_has_local_transcription", Mode::Blocking, {"filename"},
      [](App& app, std::string filename) -> ::tavrin_app_lib::error::Result<bool> {
        // No file can be stored under a refused name, so the answer is a plain false rather than
        // an error.
        if (result_files::is_refused_name(filename)) return false;
        auto dir = TAVRIN_TRY(result_files::results_dir(app));
        std::error_code ec;
        // The overload taking ec does not throw, so a missing file comes back as a status and
        // gives false. Status follows symbolic links, so a link whose target is gone counts as
        // missing.
        return fs::exists(fs::status(result_files::result_path(dir, filename), ec));
      },
      " 检查本地是否有该文件的转写结果");

  t.add(
      "asr_load_local_transcription", Mode::Blocking, {"filename"},
      [](App& app, std::string filename) -> ::tavrin_app_lib::error::Result<LoadedTranscription> {
        TAVRIN_TRY_VOID(refuse_nul(filename));
        auto dir = TAVRIN_TRY(result_files::results_dir(app));
        const auto path = result_files::result_path(dir, filename);
        std::error_code ec;
        // Tested apart from the read so that a deleted file gets its own message. If the file
        // disappears after this check, the read below reports it.
        if (!fs::exists(fs::status(path, ec))) return std::unexpected(AppError::asr("Transcription file not found. It may have been deleted."));
        common::log::info(kSavedResultsTarget, "[ASR] Loading transcription from: {}", path.string());
        auto text = TAVRIN_TRY_MAP(files::read_utf8_file(path),
                                   [&](auto&& e) { return AppError::asr("Failed to read transcription file: " + e); });
        auto doc = TAVRIN_TRY_MAP(common::from_json_string<SubtitleDocument>(text),
                                  [&](auto&& e) { return AppError::asr("Failed to parse transcription JSON: " + e); });
        // Logged before the move below, which leaves doc without its segments.
        common::log::info(kSavedResultsTarget, "[ASR] Loaded {} segments, {} speakers", doc.segments.size(), doc.speaker_count);
        LoadedTranscription out;
        out.doc = std::move(doc);
        // The history row is an extra. With no pool, a failed query or no matching row, both
        // original_ fields keep their defaults and the load still succeeds.
        if (auto pool = database::managed_pool(app)) {
          auto row = pool->fetch_optional<std::tuple<std::string, std::string>>(
              "SELECT original_path, original_name FROM asr_local_history WHERE filename = ?", filename);
          // The first test is for a query that ran, the second for a row that was found; only then
          // is the double dereference valid.
          if (row && *row) std::tie(out.original_path, out.original_name) = std::move(**row);
        }
        return out;
      },
      " 加载本地转写结果（附带历史记录里的原音频信息）");
}

}  // namespace cloud_commands

namespace subtitle {

void register_subtitle_file_commands(shell::CommandTable& t) {
  using shell::Mode;
  t.add(
      "asr_export_srt", shell::without_settings(Mode::Blocking), {"subtitles", shell::changed_path_arg("output_path"), "include_speaker_labels"},
      [](SubtitleDocument subtitles, std::string output_path, bool include_speaker_labels) -> ::tavrin_app_lib::error::Result<void> {
        // Built before the path is examined, so the write below gets the complete text in one
        // piece.
        const std::string srt = subtitles.to_srt(include_speaker_labels);
        // Written whole or not at all: a failed export never leaves a cut file where an earlier one was.
        fs::path path(output_path);
        std::error_code ec;
        // A symbolic link keeps pointing where it did: the file it names gets the new content.
        if (fs::is_symlink(fs::symlink_status(path, ec))) {
          // If the link cannot be resolved, path stays as the caller gave it.
          auto target = fs::weakly_canonical(path, ec);
          if (!ec) path = target;
        }
        // Checked after the link is resolved, so a link to a directory is refused too. A path that
        // does not exist yet gives false here and goes on to the write.
        if (fs::is_directory(path, ec))
          return std::unexpected(AppError::asr("Failed to write SRT file: " + common::os_error_text(std::make_error_code(std::errc::is_a_directory))));
        if (auto w = result_files::write_atomically(path, srt); !w) return std::unexpected(AppError::asr("Failed to write SRT file: " + w.error().text));
        // Logs the path the caller gave, which for a symbolic link differs from the file written.
        common::log::info(kSavedResultsTarget, "SRT exported to: {}", output_path);
        return {};
      },
      " 导出 SRT 字幕文件");

  t.add(
      "asr_parse_bailian_json_content", shell::without_settings(Mode::Async), {"content"},
      [](std::string content) -> ::tavrin_app_lib::error::Result<SubtitleDocument> {
        // Parsing fails when the transcripts array is missing or no sentence has text, so a
        // returned document has at least one segment. Nothing is stored; the caller gets the
        // document only.
        auto doc = TAVRIN_TRY_MAP(SubtitleDocument::from_bailian_json(content),
                                  [&](auto&& e) { return AppError::asr("Failed to parse Bailian JSON content: " + e); });
        common::log::info(kSavedResultsTarget, "Parsed Bailian JSON content: {} segments, {} speakers, duration={}ms", doc.segments.size(),
                          doc.speaker_count, doc.duration_ms);
        return doc;
      },
      " 解析百炼转写结果 JSON 文本");

  t.add(
      "asr_parse_bailian_json_file", shell::without_settings(Mode::Blocking), {shell::path_arg("file_path")},
      [](std::string file_path) -> ::tavrin_app_lib::error::Result<SubtitleDocument> {
        std::error_code ec;
        const auto st = fs::status(file_path, ec);
        // A status that cannot be read is reported as not found as well. A file that exists but
        // cannot be read or parsed gets the parse message below.
        if (ec || !fs::exists(st)) return std::unexpected(AppError::asr("File not found: " + file_path));
        auto doc = TAVRIN_TRY_MAP(SubtitleDocument::load_bailian_json(file_path),
                                  [&](auto&& e) { return AppError::asr("Failed to parse Bailian JSON file: " + e); });
        common::log::info(kSavedResultsTarget, "Parsed Bailian JSON file: {} segments, {} speakers, duration={}ms", doc.segments.size(),
                          doc.speaker_count, doc.duration_ms);
        return doc;
      },
      " 解析百炼转写结果 JSON 文件");
}

}  // namespace subtitle
}  // namespace tavrin_app_lib::asr
