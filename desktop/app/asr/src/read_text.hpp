// Reading a whole file the user named as UTF-8 text.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include "common/result.hpp"

namespace tavrin_app_lib::asr::files {

// The file's bytes when it is a regular file holding valid UTF-8; a folder, a FIFO or a device is
// refused at once. The error is the system's text ("… (os error N)") or "stream did not contain valid UTF-8".
common::Expected<std::string, std::string> read_utf8_file(const std::filesystem::path& path);

}  // namespace tavrin_app_lib::asr::files
