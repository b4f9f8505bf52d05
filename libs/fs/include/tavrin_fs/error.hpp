#pragma once
// The file library's error: a kind and one message, and the two existence checks the file commands
// share.

#include <expected>
#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace tavrin_fs::error {

enum class Kind { PathNotFound, InvalidPath, CommandFailed };

struct Error {
  Kind kind;
  std::string message;
  bool operator==(const Error&) const = default;
};

}  // namespace tavrin_fs::error

namespace tavrin_fs {

// A path as text for messages and reports: common::path_text, which leads back to the path's own bytes (two
// names that are not UTF-8 never read alike).
std::string path_text(const std::filesystem::path& p);

// Metadata unreadable (links followed): PathNotFound "Path does not exist: <path>"; not a folder:
// InvalidPath "Path is not a directory: <path>".
common::Expected<void, error::Error> ensure_directory_exists(const std::filesystem::path& p);
// Metadata unreadable (links followed): PathNotFound whose message is the bare path. A folder passes.

}  // namespace tavrin_fs
