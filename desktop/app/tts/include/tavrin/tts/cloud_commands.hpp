#pragma once
// Speech synthesis in the cloud: tasks, their results, the audio files of each task under the user
// data folder ("tts/<task id>/NN_<text>.<ext>"), the models, and the import of the files into Resolve.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "tavrin/error.hpp"
#include "tavrin/tts/cloud_types.hpp"

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::tts::cloud_commands {

using cloud_types::TtsLocalSegment;

// Every command of speech synthesis and voice cloning (the clone and preview commands included).
void register_tts_commands(shell::CommandTable& t);
// Setup: the voice previews' address map, empty.
void manage_tts_states(shell::App& app);

// The first 20 characters (code points) of a text; a text that is not valid UTF-8 is read with its
// bad bytes replaced.
std::string text_preview(std::string_view text);
// Characters for the estimate: code points other than line feeds and carriage returns.
std::int32_t count_chars(std::string_view text);

// A task or voice id used as one path component: not empty, not "." or "..", no "/", no NUL or
// other control character.
bool is_plain_component(std::string_view id);

// ---- files
// "<user data>/tts", made when missing. Network "Cannot get user data dir: …", "Cannot create tts dir: …".
error::Result<std::filesystem::path> get_tts_audio_dir(shell::App& app);
// "<user data>/tts/<task id>", made when missing. InvalidParameters for an id that names no folder.
error::Result<std::filesystem::path> get_tts_task_dir(shell::App& app, std::string_view task_id);
// "NN_<prefix>.<ext>": the index zero-padded to two characters, the sanitised preview or "未命名".
std::string build_segment_filename(std::int32_t index, const std::optional<std::string>& text_preview,
                                   std::string_view extension);
// The preview made fit for a file name; nothing when no usable character remains.
std::optional<std::string> sanitize_filename_segment(std::string_view text);
// The extension files get for the cloud's `format`: the format when it is 1 to 10 ASCII letters and
// digits, else "mp3" (a format such as "mp3/../x" never reaches a path).
std::string extension_for_format(std::string_view format);
// Index to path for the segment files of a task folder ("<index>_…"); the first entry listed for an
// index wins. Hidden files (downloads in progress) are skipped. Never fails: an unreadable folder is empty.
std::map<std::int32_t, std::filesystem::path> scan_segment_files(const std::filesystem::path& dir);
// The index a segment file's name starts with: the text of its stem before the first "_", a signed
// 32-bit decimal ("+3", "-1", "03"); nothing for anything else.
std::optional<std::int32_t> segment_index_of(std::string_view file_name);

struct DownloadOutcome {
  std::string task_id;
  std::string format;  // the extension used
  std::vector<TtsLocalSegment> segments;
};
// GetTtsResult, then each segment not yet on disk fetched into the task folder, in index order.
error::Result<DownloadOutcome> download_audio_internal(
    shell::App& app, const std::string& task_id, const std::optional<std::string>& text_preview);

// ---- the models list (also the catalogue's).
error::Result<cloud_types::TtsModelsResponse> tts_list_models(shell::App& app);

// ---- commands' bodies, callable from other modules and tests.
error::Result<std::vector<TtsLocalSegment>> tts_get_local_audio(shell::App& app,
                                                                                          const std::string& task_id);
error::Result<std::int32_t> tts_import_to_davinci(shell::App& app, const std::string& task_id);

}  // namespace tavrin_app_lib::tts::cloud_commands
