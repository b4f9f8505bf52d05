// Audio file operations of the interface: cutting a selection into a WAV file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class CommandTable;
}

namespace tavrin_app_lib::audio_ops {

// "{stem}_{start}ms-{end}ms_{now ms}.wav" for a selection of `input`.
std::string trim_output_name(const std::filesystem::path& input, double start_sec, double end_sec,
                             std::int64_t now_ms);
// The command body: checks, names the output in `out_dir` and trims.
error::Result<std::string> trim_to_wav(const std::string& input_path, double start_sec,
                                                                   double end_sec, const std::filesystem::path& out_dir);

void register_audio_ops_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::audio_ops
