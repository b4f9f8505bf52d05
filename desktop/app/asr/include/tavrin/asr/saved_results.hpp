// Saved transcriptions: a subtitle document written to, found in and loaded from the result file of
// its storage name; and the SRT export and Bailian result commands.
#pragma once

#include <common/record_decl.hpp>

#include <string>

#include "tavrin/asr/subtitle_doc.hpp"

namespace tavrin_app_lib::shell {
class CommandTable;
}

namespace tavrin_app_lib::asr::cloud_commands {

struct LoadedTranscription {
  subtitle_doc::SubtitleDocument doc;
  std::string original_path;
  std::string original_name;
};
TAVRIN_RECORD(LoadedTranscription, "tavrin_app_lib::asr::cloud_commands", " 从本地加载的转写结果",
              TAVRIN_FIELD_DOC(doc, " 字幕文档"),
              TAVRIN_FIELD_DOC(original_path, " 原音频路径（无历史记录时为空）"),
              TAVRIN_FIELD_DOC(original_name, " 原音频显示名（无历史记录时为空）"));

// asr_save_transcription, asr_has_local_transcription, asr_load_local_transcription.
void register_saved_result_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::asr::cloud_commands

namespace tavrin_app_lib::asr::subtitle {
// asr_export_srt, asr_parse_bailian_json_content, asr_parse_bailian_json_file.
void register_subtitle_file_commands(shell::CommandTable& table);
}  // namespace tavrin_app_lib::asr::subtitle
