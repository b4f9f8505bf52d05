// Reading a whole file the user named as UTF-8 text.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include "common/result.hpp"

namespace tavrin_app_lib::asr::files {

// The largest file taken (a transcript, a recognition result): far above any of them.
inline constexpr std::size_t kMaxTextFileBytes = std::size_t{64} << 20;

// The file's bytes when it is a regular file holding valid UTF-8 of at most kMaxTextFileBytes; a
// folder, a FIFO or a device is refused at once. The error is the system's text ("… (os error N)"),
// "stream did not contain valid UTF-8" or "the file is larger than 67108864 bytes".
common::Expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace tavrin_app_lib::asr::files
