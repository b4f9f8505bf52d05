// Subtitles on the Resolve timeline: the progress event of the imports and its emitter, and the
// helpers of the SRT import.
#pragma once

#include <common/record_decl.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
}

namespace tavrin_app_lib::asr::subtitle {

struct AsrProgressEvent {
  std::string phase;
  float progress = 0;
  std::string message;
  bool cancellable = false;
};
TAVRIN_RECORD(AsrProgressEvent, "tavrin_app_lib::asr::subtitle", " ASR progress event for frontend updates",
              TAVRIN_FIELD_DOC(phase, " Current phase: \"exporting\", \"converting\", \"transcribing\", \"complete\""),
              TAVRIN_FIELD_DOC(progress, " Overall progress 0.0 - 1.0"),
              TAVRIN_FIELD_DOC(message, " Current status message"),
              TAVRIN_FIELD_DOC(cancellable, " Whether the operation can be cancelled"));

// Emits the event under the name "asr-progress" (the typed event is described as "asr-progress-event").
void emit_progress(shell::App& app, std::string_view phase, std::string_view message, float progress, bool cancellable);
// Whole seconds since the Unix epoch from the system clock; 0 before it.
std::uint64_t unix_timestamp();
// Letters, numbers, "-", "_" and "." kept, everything else "_"; "_" trimmed at both ends; "timeline" when empty.
std::string sanitize_filename(std::string_view name);
// asr_import_subtitle.
void register_import_commands(shell::CommandTable& table);
// asr_import_text_plus.
void register_text_plus_command(shell::CommandTable& table);

}  // namespace tavrin_app_lib::asr::subtitle

namespace tavrin_app_lib::asr::types {

struct SubtitleImportResult {
  std::int32_t inserted_count = 0;
  std::int32_t track_index = 0;
  bool reloaded = false;
};
TAVRIN_RECORD(SubtitleImportResult, "tavrin_app_lib::asr::types", " Result of subtitle import to Resolve",
              TAVRIN_FIELD_DOC(inserted_count, " Number of subtitles inserted"),
              TAVRIN_FIELD_DOC(track_index, " Track index where subtitles were inserted"),
              TAVRIN_FIELD_DOC(reloaded, " Whether the project was reloaded"));

}  // namespace tavrin_app_lib::asr::types
