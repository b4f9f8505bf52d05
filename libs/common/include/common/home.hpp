// The user's home folder, read in one place for every part of the program.
#pragma once

#include <filesystem>
#include <string>

#include "common/result.hpp"

namespace common {

// $HOME when it is an absolute path; otherwise (unset, empty or relative) the home the password
// database gives the user, as GLib takes it, when that is an absolute path to a folder. Without either
// the failure says so, naming the user and what its entry holds: there is no folder of the user's own
// to keep files in, and none is made up (a shared one such as /tmp would be another user's too, and
// cleared at boot).
common::Expected<std::filesystem::path, std::string> home_dir();

// A user as a refusal names them: "user UID (NAME)", or "user UID" where the password database has no
// entry for them.
std::string user_name(unsigned uid);

// `path` quoted for a POSIX shell, its own bytes between single quotes: a command a refusal gives names
// the very file that was checked.
std::string shell_quote(const std::filesystem::path& path);

// The way out a refusal gives for a file (or, with `folder`, a folder and all in it) of another user's
// that is this user's to use: "make it this user's own again: sudo chown [-R ]UID:GID 'PATH'".
std::string chown_advice(const std::filesystem::path& path, bool folder);

}  // namespace common
