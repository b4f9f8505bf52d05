/*
 * Turns paths into text for messages and checks with stat, which follows links, that a path is a
 * folder; a failed stat gives PathNotFound, another kind of entry InvalidPath.
 */
#include <sys/stat.h>

#include <common/utf8.hpp>

#include "common/result.hpp"
#include "tavrin_fs/error.hpp"

namespace tavrin_fs {

std::string path_text(const std::filesystem::path& p) { return common::path_text(p.native()); }

common::Expected<void, error::Error> ensure_directory_exists(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::unexpected(error::Error{error::Kind::PathNotFound, "Path does not exist: " + path_text(p)});
  if (!S_ISDIR(st.st_mode))
    return std::unexpected(error::Error{error::Kind::InvalidPath, "Path is not a directory: " + path_text(p)});
  return {};
}

}  // namespace tavrin_fs
