// Local recognition's commands: the sherpa-onnx endpoints, the offline transcription (plain and with
// saving) and its task slot, transcript alignment and reading a transcript file.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/result.hpp"

#include "tavrin/asr/offline_state.hpp"
#include "tavrin/asr/offline_types.hpp"
#include "tavrin/asr/subtitle_doc.hpp"
#include "tavrin/error.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::asr::offline_commands {

inline constexpr std::string_view kEndpointsKey = "asr:sherpa-endpoints";
// Where a stored list that could not be read is kept before the next save replaces it.
inline constexpr std::string_view kUnreadableKey = "asr:sherpa-endpoints.unreadable";

// The state made from the stored list at start-up: an undecodable list starts empty, its raw value
// copied to kUnreadableKey first.
std::shared_ptr<offline_state::OfflineAsrState> load_offline_asr_state(shell::App& app);
::tavrin_app_lib::error::Result<void> persist_endpoints(shell::App& app,
                                                                  const std::vector<offline_types::SherpaEndpoint>& endpoints);
std::string language_display_name(std::string_view code);

// One offline transcription's run: probe, prepare, recognise, re-cut, document; progress on the
// channel, the task slot followed when `slot` is given.
::tavrin_app_lib::error::Result<subtitle_doc::SubtitleDocument> run_offline_transcription(
    const std::string& audio_path, const offline_types::SherpaEndpoint& endpoint, const std::shared_ptr<std::atomic<bool>>& cancel,
    const shell::Channel<offline_types::TranscribeProgress>& channel, const std::string& language,
    std::optional<std::uint32_t> max_chars_per_line, offline_state::OfflineAsrState* slot);

void register_offline_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::asr::offline_commands
