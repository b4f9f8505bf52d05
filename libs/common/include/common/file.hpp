#pragma once
// Opening a file that a caller named, for reading: without waiting (a FIFO or a device would hold
// the reading thread for good), and only when it is a regular file.

#include <expected>
#include <filesystem>
#include <system_error>

#include "common/result.hpp"

namespace common {

// A descriptor open for blocking reads (close it with ::close), or the error: EISDIR for a folder,
// EINVAL for anything else that is not a regular file (FIFO, socket, device), else the system's own.
common::Expected<int, std::error_code> open_regular_file(const std::filesystem::path& path);

// The file that writing to `path` replaces: `path` itself, or the file a symbolic link at `path`
// leads to. Refused when what is there is not a regular file (EISDIR for a folder, EINVAL for a
// device, FIFO or socket): a replacement by rename must never swap out a device node or a FIFO.
common::Expected<std::filesystem::path, std::error_code> replaceable_file(const std::filesystem::path& path);

}  // namespace common
