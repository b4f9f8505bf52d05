#pragma once
// Opening a file that a caller named, for reading: without waiting (a FIFO or a device would hold
// the reading thread for good), and only when it is a regular file. Folders of this user only.

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <system_error>

#include "common/fd.hpp"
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

// Whether what `st` describes belongs to the user this program runs as.
bool owned_by_me(const struct stat& st);

// Whether someone other than this user and root can rename or remove what lies in the folder `st`
// describes, and put something of their own in its place: the folder is another user's, or open to
// writing by other users (or by a group not the user's own) without the sticky bit that keeps each
// user's entries theirs.
bool others_can_replace_in(const struct stat& st);

// Why a folder cannot be had as this user's own: the level that refused (`where`: `dir` itself or a
// folder above it that was to be made), what stands there, and whose it is.
struct FolderRefusal {
  enum class Why {
    system,       // the system's error, in `ec`
    link,         // a link, not a folder of its own
    not_folder,   // a file or something else that is not a folder
    other_user,   // a folder (or a link) of `owner`'s, one who made it first
    replaceable,  // `where` is the folder the levels are made in, and others can replace what is in it
  };
  std::filesystem::path where;
  Why why = Why::system;
  std::error_code ec;
  unsigned owner = 0;       // other_user, replaceable: whose `where` is
  bool dir_itself = false;  // `where` is `dir` itself
  // As std::filesystem::create_directories would fail: EEXIST (ENOTDIR above `dir`) for something that
  // is not a folder, ELOOP for a link, EPERM for another user's folder, else the system's error.
  std::error_code code() const;
};

struct OwnFolderOptions {
  // The missing folders above `dir` are made too (each a level of this user's, as `dir`); without it a
  // missing folder above fails with ENOENT.
  bool parents = true;
  // The folder the first level is made in (or, where `dir` is there, the folder it is in) is refused
  // where others can replace what lies in it (others_can_replace_in): what this user makes there another
  // user could move away and put a folder of theirs in its place.
  bool guard_parent = false;
  // Without it nothing is made: `dir`, where it is there, and the folder it would be made in are checked
  // as above, and a `dir` that is not there yet is answered with a descriptor that is not valid.
  bool make = true;
};

// Makes the folder `dir` with mode 0700, and the missing folders above it, or finds it. Every level it
// makes, and `dir` itself whether made or found, is opened without following a link (O_DIRECTORY |
// O_NOFOLLOW) from the descriptor of the level above it, and kept only when fstat says it is a folder of
// this user's: a folder someone else made first, or made meanwhile, is refused, and the check and what
// comes after it are on the one descriptor. The folders above that were there are only passed through.
// A `dir` found as a link of this user's that leads to a folder of this user's is taken (the user keeps
// the folder elsewhere). The open descriptor of `dir`, or the refusal.
common::Expected<Fd, FolderRefusal> make_own_folder(const std::filesystem::path& dir, OwnFolderOptions options = {});

// make_own_folder with its descriptor closed: folders that were there keep their mode. Fails as
// FolderRefusal::code says.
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
