#pragma once
// Opening a file that a caller named, for reading: without waiting (a FIFO or a device would hold
// the reading thread for good), and only when it is a regular file. Folders of this user only.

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

// The application's folders (data, cache, state, runtime) and what it makes in them are its user's
// alone: folders 0700, files 0600.

// Makes `dir` and each of its parents that is missing, every one made with mode 0700; folders that are
// there keep their mode. Fails as std::filesystem::create_directories does: ENOTDIR (EEXIST for `dir`
// itself) where something that is not a folder stands in the way, else the system's error.
std::error_code create_private_directories(const std::filesystem::path& dir);

// Closes a folder of this user's, and what lies directly in it, to other users, as a version that made
// them with the umask's modes may have left them: each loses its group and other bits (a folder then
// 0700, a file 0600). Never follows a link and touches only folders and regular files of this user;
// what lies deeper is out of other users' reach once the folder is closed. The error is the folder's
// own (ENOENT when it is not there, ENOTDIR for a link or a file); an entry that cannot be changed is
// passed over.
std::error_code close_to_other_users(const std::filesystem::path& dir);
// The same for a whole tree, as a program that kept files there with the umask's modes left it: `dir`
// and every folder and regular file below it. Never follows a link and never enters or changes what
// another user owns; the error is `dir`'s own, as above.
std::error_code close_tree_to_other_users(const std::filesystem::path& dir);

}  // namespace common
