/*
 * Registers the speech recognition commands with the shell and implements two of them: transcoding
 * a file to Opus and measuring its duration. Both check that the file exists and that its format
 * is supported before any audio code opens it, and both wrap lower-level errors in the app's own
 * error type. The commands that read timelines are thin adapters which pack their arguments and
 * call direct_commands with the shared database state. Extraction also receives a folder for its
 * output and a way to run the decoding through the app.
 */
#include "tavrin/asr/commands.hpp"
#include "common/utf8.hpp"
#include "common/result.hpp"

#include <audio/probe.hpp>
#include <common/log.hpp>
#include <common/record.hpp>
#include <fmt/format.h>

#include <filesystem>

#include "tavrin/asr/cloud_commands.hpp"
#include "tavrin/asr/direct_commands.hpp"
#include "tavrin/asr/local_history.hpp"
#include "tavrin/asr/offline_commands.hpp"
#include "tavrin/asr/saved_results.hpp"
#include "tavrin/asr/subtitle.hpp"
#include "tavrin/asr/upload_commands.hpp"
#include "tavrin/asr/opus_encode.hpp"
#include "tavrin/resolve/database_state.hpp"
#include "tavrin/shell/builder.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::asr {

namespace cloud_commands {
struct TranscodeResult {
  std::string output_path;
  std::uint64_t output_size = 0;
  std::uint64_t input_size = 0;
  double compression_ratio = 0;
  std::uint32_t sample_rate = 0;
};
TAVRIN_RECORD(TranscodeResult, "tavrin_app_lib::asr::cloud_commands", " Transcode result returned to frontend",
              TAVRIN_FIELD_DOC(output_path, " Path to the transcoded opus file"),
              TAVRIN_FIELD_DOC(output_size, " Output file size in bytes"),
              TAVRIN_FIELD_DOC(input_size, " Input file size in bytes"),
              TAVRIN_FIELD_DOC(compression_ratio, " Compression ratio (input/output)"),
              TAVRIN_FIELD_DOC(sample_rate, " Sample rate of the output audio (Hz), needed for Doubao API"));
}  // namespace cloud_commands

namespace {
namespace fs = std::filesystem;
constexpr const char* kCommandsTarget = "tavrin_app_lib::asr::cloud_commands";

// Gives the extension without its dot, for use in an error message. A name ending in a bare dot,
// such as "clip.", has an extension of just ".", which leaves an empty string and also becomes
// "unknown".
std::string ext_or_unknown(const fs::path& p) {
  if (!p.has_extension()) return "unknown";
  std::string e = p.extension().string().substr(1);
  // A byte of 0x80 or above means the extension is not plain ASCII, and the message then shows
  // "unknown" instead.
  for (unsigned char c : e)
    if (c >= 0x80) return "unknown";
  return e.empty() ? "unknown" : e;
}

::tavrin_app_lib::error::Error unsupported(const fs::path& p) {
  std::string list;
  for (const char* e : audio::probe::kSupportedExtensions) list += (list.empty() ? "" : ", ") + std::string(e);
  return ::tavrin_app_lib::error::Error::asr(fmt::format("Unsupported audio format: .{}. Supported: {}", ext_or_unknown(p), list));
}

::tavrin_app_lib::error::Result<cloud_commands::TranscodeResult> transcode_to_opus(const std::string& input_path,
                                                                              std::optional<std::uint32_t> bitrate_kbps,
                                                                              std::optional<bool> is_doubao) {
  const fs::path input(input_path);
  std::error_code ec;
  auto st = fs::status(input, ec);
  // A failed status query, for instance on a parent folder that may not be read, is reported as
  // not found too. The error_code overload keeps such failures from throwing.
  if (ec || !fs::exists(st)) return std::unexpected(::tavrin_app_lib::error::Error::not_found("Input file not found: " + input_path));
  if (!audio::probe::is_supported_format(input)) return std::unexpected(unsupported(input));
  auto in_size = fs::file_size(input, ec);
  // Failing to read the size does not stop the transcode; it only makes the reported input size
  // and ratio 0.
  const std::uint64_t input_size = ec ? 0 : in_size;
  fs::path output = input;
  // The result is placed beside the input: /a/talk.wav gives /a/talk.opus.
  output.replace_extension("opus");
  // The 64 only fills in the log line when no bitrate was given; the optional itself is passed on
  // to the encoder unchanged.
  common::log::info(kCommandsTarget, "[ASR] Transcoding {} to Opus ({}kbps)", input_path, bitrate_kbps.value_or(64));
  auto r = TAVRIN_TRY_MAP(opus_encode::audio_to_opus(input, output, bitrate_kbps, is_doubao.value_or(false)),
                          [&](auto&& e) { return ::tavrin_app_lib::error::Error::asr("Transcode failed: " + e.display()); });
  cloud_commands::TranscodeResult out;
  out.output_path = common::path_text(output.native());
  out.output_size = r.output_size;
  out.input_size = input_size;
  // Input size over output size, so 10,000,000 bytes becoming 1,000,000 gives 10.0. The check for
  // 0 avoids a division that would yield infinity or NaN.
  out.compression_ratio = out.output_size == 0 ? 0.0 : static_cast<double>(input_size) / static_cast<double>(out.output_size);
  out.sample_rate = r.sample_rate;
  common::log::info(kCommandsTarget, "[ASR] Transcode complete: {} -> {} ({:.1f}x compression, {}Hz)", input_path,
                    out.output_path, out.compression_ratio, out.sample_rate);
  return out;
}

::tavrin_app_lib::error::Result<std::uint64_t> get_audio_duration(const std::string& file_path) {
  const fs::path p(file_path);
  std::error_code ec;
  auto st = fs::status(p, ec);
  if (ec || !fs::exists(st)) return std::unexpected(::tavrin_app_lib::error::Error::not_found("File not found: " + file_path));
  if (!audio::probe::is_supported_format(p)) return std::unexpected(unsupported(p));
  std::string ext = p.extension().string();
  // Lower-cased so that ".OGG" takes the Ogg branch as well. The lambda takes an unsigned char
  // because std::tolower is undefined for negative values, which a plain char can hold for
  // non-ASCII bytes.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Only an Ogg file that carries Opus is measured by its last granule; Vorbis and others by
  // their declared length.
  if (ext == ".ogg" && audio::probe::is_ogg_opus(p)) {
    return TAVRIN_TRY_MAP(audio::probe::get_opus_duration_ms(p),
                          [&](auto&& e) { return ::tavrin_app_lib::error::Error::asr("Failed to read Opus file: " + e.display()); });
  }
  return TAVRIN_TRY_MAP(audio::probe::get_audio_duration_ms(p),
                        [&](auto&& e) { return ::tavrin_app_lib::error::Error::asr("Failed to read audio file: " + e.display()); });
}

// Prefers the app's private temporary folder and falls back to the general temporary root when
// there is none. The folder is only named here; extract creates it.
std::filesystem::path direct_dir(shell::App& app) {
  auto tmp = app.paths().private_temp();
  return (tmp ? *tmp : app.paths().temp_root) / "asr_direct";
}
}  // namespace

// Lets each command group add its own entries to the table, then adds the commands implemented or
// adapted here. In the entries below, the listed argument names stand in the same order as the
// lambda's parameters, while the State and App parameters have no name in the list. Keep both
// sides in step when adding an argument.
void register_asr_commands(shell::CommandTable& t) {
  namespace dc = direct_commands;
  offline_commands::register_offline_commands(t);
  cloud_commands::register_cloud_commands(t);
  cloud_commands::register_upload_commands(t);
  subtitle::register_import_commands(t);
  subtitle::register_text_plus_command(t);
  local_history::register_local_history_commands(t);
  cloud_commands::register_saved_result_commands(t);
  subtitle::register_subtitle_file_commands(t);
  // Bitrate and is_doubao are optional; a missing is_doubao counts as false.
  t.add(
      "asr_transcode_to_opus", shell::without_settings(shell::Mode::Blocking), {shell::path_arg("input_path"), "bitrate_kbps", "is_doubao"},
      [](std::string input_path, std::optional<std::uint32_t> bitrate_kbps, std::optional<bool> is_doubao) {
        return transcode_to_opus(input_path, bitrate_kbps, is_doubao);
      },
      " 把音频转成单声道 Ogg/Opus 以便上传（云端可直接接受的格式原样复制）");
  t.add(
      "asr_get_audio_duration", shell::without_settings(shell::Mode::Blocking), {shell::path_arg("file_path")},
      [](std::string file_path) { return get_audio_duration(file_path); }, " 音频时长（毫秒）");

  // A failure inside current_context does not come back as an error here: the returned record is
  // marked unavailable and carries the reason.
  t.add(
      "asr_direct_current_context", shell::Mode::Blocking, {},
      [](shell::State<ResolveDatabaseState> state) -> ::tavrin_app_lib::error::Result<dc::DirectCurrentContext> {
        return dc::current_context(*state);
      },
      " 达芬奇当前打开的项目与时间线（跟随不了时给出原因）");
  t.add(
      "asr_direct_list_timelines", shell::Mode::Blocking, {"project"},
      [](shell::State<ResolveDatabaseState> state, dc::DirectProjectRef project) {
        return dc::list_timelines(*state, project);
      },
      " 项目库里该项目的时间线");
  t.add(
      "asr_direct_list_tracks", shell::Mode::Blocking, {"project", "timeline_id"},
      [](shell::State<ResolveDatabaseState> state, dc::DirectProjectRef project, std::string timeline_id) {
        return dc::list_tracks(*state, project, timeline_id);
      },
      " 时间线的音频轨道");
  // The empty braces fill the mode slot of ExtractArgs. A precheck never reads the mode, since it
  // decodes nothing into an output layout.
  t.add(
      "asr_direct_precheck", shell::Mode::Blocking,
      {"project", "timeline_id", "track_indices", "range", "use_all_source_channels"},
      [](shell::State<ResolveDatabaseState> state, dc::DirectProjectRef project, std::string timeline_id,
         std::vector<std::int32_t> track_indices, std::optional<dc::DirectExtractRange> range,
         bool use_all_source_channels) {
        return dc::precheck(*state, dc::ExtractArgs{std::move(project), std::move(timeline_id), std::move(track_indices),
                                                    {}, range, use_all_source_channels});
      },
      " 检查所选片段的源文件能否解码");
  // The mode travels as plain text and is parsed in extract, which rejects unknown values.
  t.add(
      "asr_direct_extract", shell::Mode::Blocking,
      {"project", "timeline_id", "track_indices", "mode", "range", "use_all_source_channels"},
      [](shell::App& app, shell::State<ResolveDatabaseState> state, dc::DirectProjectRef project,
         std::string timeline_id, std::vector<std::int32_t> track_indices, std::string mode,
         std::optional<dc::DirectExtractRange> range, bool use_all_source_channels) {
        dc::ExtractArgs args{std::move(project), std::move(timeline_id), std::move(track_indices), std::move(mode),
                             range, use_all_source_channels};
        // The decoding step is handed back as a callback, so direct_commands can run it through
        // the app without knowing shell::App. The lambda captures app by reference, which holds
        // because extract calls it before returning.
        return dc::extract(*state, args, direct_dir(app), [&](const auto& work) { return app.run_blocking(work); });
      },
      " 直接从源文件提取时间线音频，写成 16 kHz 单声道 WAV");
}

void export_asr_types(shell::Builder& b) {
  (void)b;
}

}  // namespace tavrin_app_lib::asr
