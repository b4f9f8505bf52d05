#pragma once
// Removal inside a folder the application owns (a library, a cache, an install folder). Paths often
// come from records or from the caller, and the folder may hold links its user or another program
// planted: the parent of what goes is resolved (links and "..") and must lie inside the owned
// folder, resolved; the removal then walks there by descriptors, never through a link, and a link
// at the end is removed as a link, never its target.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/result.hpp"

namespace tavrin_fs::owned {

enum class What {
  File,         // a file or a link; a folder is refused
  Tree,         // anything; a folder goes with everything below it (links inside removed as links)
  EmptyFolder,  // a folder only when empty; one with entries is left and answers "not removed"
};

struct RemoveOptions {
  What what = What::File;
  // When not empty: the name must end with this text (ASCII case ignored), e.g. ".drx".
  std::string_view extension;
};

enum class Refusal {
  Outside,     // resolved, the path is not inside the owned folder (or is that folder itself)
  NotAllowed,  // inside, but not the kind of entry this removal is for
  Failed,      // the system refused (code says why)
};

struct RemovalError {
  Refusal why;
  std::error_code code;
  // A short text for logs and messages: the reason and the system's text.
  std::string text() const;
};

// Removes `target` when its parent, resolved, lies inside `root`, resolved. A relative `target` is
// taken below `root`. Answers true when something was removed, false when nothing was there (or,
// for EmptyFolder, the folder still has entries).
common::Expected<bool, RemovalError> remove_inside(const std::filesystem::path& root,
                                                              const std::filesystem::path& target,
                                                              RemoveOptions options = {});

// Removes an owned folder and everything below it without following any link; a link standing at
// `dir` goes as a link. False when nothing was there.
common::Expected<bool, RemovalError> remove_tree(const std::filesystem::path& dir);

// Removes the folders from `start` upward that are empty, stopping below `root` (never `root`
// itself) and at the first folder that is not empty, is a link, or lies outside `root`.
void remove_empty_folders(const std::filesystem::path& root, const std::filesystem::path& start);

// True when `path`, resolved as far as it exists, lies at or below `root`, resolved.
bool resolves_inside(const std::filesystem::path& root, const std::filesystem::path& path);

}  // namespace tavrin_fs::owned
