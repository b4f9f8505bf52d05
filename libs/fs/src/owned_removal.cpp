/*
 * Deletes files and folder trees through open folder descriptors, so that what was checked is what
 * gets removed. remove_inside resolves the root and the target's parent, compares them by
 * component, then opens its way down from the root before it unlinks the last name. remove_tree_at
 * does the recursive work for it and for remove_tree. remove_empty_folders calls remove_inside
 * again and again while moving upward, and relies on its refusal at the root to stop. An entry
 * that vanishes along the way generally counts as already gone, not as an error.
 */
#include "common/result.hpp"
#include "tavrin_fs/owned_removal.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "common/fd.hpp"

namespace tavrin_fs::owned {

namespace fsys = std::filesystem;

namespace {

// Deeper than any folder the application makes: a tree beyond it is refused, not walked.
constexpr int kMaxDepth = 512;

std::unexpected<RemovalError> fail(Refusal why, int e) {
  return std::unexpected(RemovalError{why, std::error_code(e, std::generic_category())});
}

// System calls stop reading at a NUL, so such a path would be checked as one name and acted on as
// a shorter one.
bool has_nul(const fsys::path& p) { return p.native().find('\0') != std::string::npos; }

// `err` is written only on failure. realpath allocates the result, which is freed here after
// copying.
std::optional<fsys::path> real_path(const fsys::path& p, int& err) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (!r) {
    err = errno;
    return std::nullopt;
  }
  fsys::path out(r);
  std::free(r);
  return out;
}

// `p` relative to `root` when it lies at or below it (both resolved); none otherwise.
std::optional<std::vector<std::string>> components_below(const fsys::path& root, const fsys::path& p) {
  // With root "/srv/lib", "/srv/lib/a/b" gives {a, b}, "/srv/lib" gives an empty list, which still
  // means inside, and "/srv/library" gives none.
  auto ir = root.begin(), ip = p.begin();
  for (; ir != root.end(); ++ir) {
    if (ir->empty()) continue;  // a trailing "/"
    if (ip == p.end() || *ip != *ir) return std::nullopt;
    ++ip;
  }
  std::vector<std::string> rest;
  for (; ip != p.end(); ++ip)
    if (!ip->empty()) rest.push_back(ip->native());
  return rest;
}

bool ends_with_ignoring_case(std::string_view name, std::string_view ext) {
  if (name.size() <= ext.size()) return false;  // the extension alone is no name
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c); };
  for (std::size_t i = 0; i < ext.size(); ++i)
    if (lower(static_cast<unsigned char>(name[name.size() - ext.size() + i])) != lower(static_cast<unsigned char>(ext[i])))
      return false;
  return true;
}

// Removes `name` below the open folder `dir`: a folder with its contents, anything else (a link
// included) as itself. No link is ever followed.
common::Expected<void, RemovalError> remove_tree_at(int dir, const char* name, int depth) {
  // Each level keeps a descriptor open while its children are removed, so the limit bounds
  // descriptors as well as the stack.
  if (depth > kMaxDepth) return fail(Refusal::Failed, ELOOP);
  // Opening and testing for a folder are one step: a link or a file fails with ELOOP or ENOTDIR
  // and is unlinked as itself below.
  common::Fd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return {};
    if (errno != ENOTDIR && errno != ELOOP) return fail(Refusal::Failed, errno);
    if (::unlinkat(dir, name, 0) != 0 && errno != ENOENT) return fail(Refusal::Failed, errno);
    return {};
  }
  // The names are collected before anything is deleted, so the listing is not read while its
  // folder changes.
  std::vector<std::pair<std::string, unsigned char>> entries;
  {
    // closedir closes the descriptor given to fdopendir, and `fd` is still needed for the
    // removals, so the listing gets a duplicate.
    int listing = ::dup(fd.get());
    if (listing < 0) return fail(Refusal::Failed, errno);
    DIR* d = ::fdopendir(listing);
    if (!d) {
      int e = errno;
      ::close(listing);
      return fail(Refusal::Failed, e);
    }
    errno = 0;
    while (dirent* e = ::readdir(d)) {
      std::string_view n(e->d_name);
      if (n != "." && n != "..") entries.emplace_back(std::string(n), e->d_type);
      // readdir returns null both at the end and on an error; only an errno cleared before each
      // call tells them apart.
      errno = 0;
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return fail(Refusal::Failed, err);
  }
  for (const auto& [entry, type] : entries) {
    bool folder = type == DT_DIR;
    // Some file systems do not report a type with the listing, so it is asked for separately,
    // without following a link.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      folder = ::fstatat(fd.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) {
      if (auto r = remove_tree_at(fd.get(), entry.c_str(), depth + 1); !r) return r;
    } else if (::unlinkat(fd.get(), entry.c_str(), 0) != 0 && errno != ENOENT) {
      // The entry became a folder after the listing was read, so it is removed as one.
      if (errno != EISDIR) return fail(Refusal::Failed, errno);
      if (auto r = remove_tree_at(fd.get(), entry.c_str(), depth + 1); !r) return r;
    }
  }
  // Must come last, since the system removes only empty folders. An entry added meanwhile makes
  // this fail.
  if (::unlinkat(dir, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return fail(Refusal::Failed, errno);
  return {};
}

}  // namespace

std::string RemovalError::text() const {
  switch (why) {
    case Refusal::Outside: return "路径不在所属目录内";
    case Refusal::NotAllowed: return "不是此处可删除的条目";
    case Refusal::Failed: break;
  }
  return code.message();
}

common::Expected<bool, RemovalError> remove_inside(const fsys::path& root, const fsys::path& target, RemoveOptions options) {
  // The order matters: names are checked first, then the parent's place, then the kind of entry.
  // Nothing is deleted until all of these have passed.
  if (root.empty() || has_nul(root) || target.empty() || has_nul(target)) return fail(Refusal::NotAllowed, EINVAL);
  fsys::path full = target.is_absolute() ? target : root / target;
  if (!full.has_filename() && full.has_parent_path()) full = full.parent_path();  // "dir/" names dir
  const fsys::path leaf = full.filename();
  // The last name is not resolved, so "." or ".." here would mean a folder other than an entry of
  // the checked parent.
  if (leaf.empty() || leaf == "." || leaf == "..") return fail(Refusal::Outside, EINVAL);
  if (!options.extension.empty() && !ends_with_ignoring_case(leaf.native(), options.extension))
    return fail(Refusal::NotAllowed, EINVAL);

  int err = 0;
  auto real_root = real_path(root, err);
  if (!real_root) {
    if (err == ENOENT || err == ENOTDIR) return false;  // no folder: nothing inside it either
    return fail(Refusal::Failed, err);
  }
  auto real_parent = real_path(full.parent_path(), err);
  if (!real_parent) {
    if (err == ENOENT || err == ENOTDIR) return false;
    return fail(Refusal::Failed, err);
  }
  // An empty list means the target lies directly in the root, and the loop below then has nothing
  // to open.
  auto below = components_below(*real_root, *real_parent);
  if (!below) return fail(Refusal::Outside, EXDEV);

  // Down from the resolved root, one folder at a time and never through a link: a link swapped in
  // after the check above stops the walk instead of leading elsewhere.
  common::Fd dir(::open(real_root->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // ELOOP or ENOTDIR means something other than a folder now stands where one was resolved, so it
  // is reported as Outside.
  if (dir.get() < 0) return fail(errno == ELOOP || errno == ENOTDIR ? Refusal::Outside : Refusal::Failed, errno);
  for (const auto& c : *below) {
    common::Fd next(::openat(dir.get(), c.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      if (errno == ENOENT) return false;
      return fail(errno == ELOOP || errno == ENOTDIR ? Refusal::Outside : Refusal::Failed, errno);
    }
    dir = std::move(next);
  }

  const char* name = leaf.c_str();
  struct stat st {};
  // A link is judged as itself: one pointing to a folder is accepted by File and refused by
  // EmptyFolder.
  if (::fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return false;
    return fail(Refusal::Failed, errno);
  }
  const bool folder = S_ISDIR(st.st_mode);
  switch (options.what) {
    case What::File:
      if (folder) return fail(Refusal::NotAllowed, EISDIR);
      if (::unlinkat(dir.get(), name, 0) != 0) {
        if (errno == ENOENT) return false;
        return fail(Refusal::Failed, errno);
      }
      return true;
    case What::Tree:
      if (!folder) {
        if (::unlinkat(dir.get(), name, 0) != 0) {
          if (errno == ENOENT) return false;
          return fail(Refusal::Failed, errno);
        }
        return true;
      }
      TAVRIN_TRY_VOID(remove_tree_at(dir.get(), name, 0));
      return true;
    case What::EmptyFolder:
      if (!folder) return fail(Refusal::NotAllowed, ENOTDIR);
      // The system tests for emptiness and removes in one step, so an entry added at the last
      // moment is not lost; a folder with entries answers false.
      if (::unlinkat(dir.get(), name, AT_REMOVEDIR) != 0) {
        if (errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST) return false;
        return fail(Refusal::Failed, errno);
      }
      return true;
  }
  return false;
}

// No root is compared here, so the caller must be sure that `dir` is its own. Links in the
// parent's path are followed; the last name and everything below it are not.
common::Expected<bool, RemovalError> remove_tree(const fsys::path& dir) {
  if (dir.empty() || has_nul(dir)) return fail(Refusal::NotAllowed, EINVAL);
  fsys::path full = dir;
  if (!full.has_filename() && full.has_parent_path()) full = full.parent_path();
  const fsys::path leaf = full.filename();
  if (leaf.empty() || leaf == "." || leaf == "..") return fail(Refusal::NotAllowed, EINVAL);
  struct stat st {};
  if (::lstat(full.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(Refusal::Failed, errno);
  }
  fsys::path parent = full.parent_path();
  // A bare name such as "cache" has no parent part and is taken in the current folder.
  if (parent.empty()) parent = ".";
  common::Fd pfd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (pfd.get() < 0) return fail(Refusal::Failed, errno);
  TAVRIN_TRY_VOID(remove_tree_at(pfd.get(), leaf.c_str(), 0));
  return true;
}

void remove_empty_folders(const fsys::path& root, const fsys::path& start) {
  fsys::path cur = (start.is_absolute() ? start : root / start).lexically_normal();
  if (!cur.has_filename() && cur.has_parent_path()) cur = cur.parent_path();
  // With root "/lib" and start "/lib/a/b", both folders empty, b goes, then a. Next comes "/lib"
  // itself, whose parent is not inside the root, so remove_inside refuses and the loop ends. A
  // start that does not exist ends it at once.
  while (cur.has_filename()) {
    auto r = remove_inside(root, cur, {What::EmptyFolder, {}});
    if (!r || !*r) return;
    cur = cur.parent_path();
  }
}

bool resolves_inside(const fsys::path& root, const fsys::path& path) {
  if (has_nul(root) || has_nul(path) || !path.is_absolute()) return false;
  int err = 0;
  auto real_root = real_path(root, err);
  if (!real_root) return false;
  fsys::path cur = path.lexically_normal(), rest;
  for (;;) {
    // Names that do not exist yet move from `cur` to `rest` until something resolves. With only
    // "/lib" present, "/lib/a/b" resolves as "/lib" with "a/b" put back behind it, and is inside
    // root "/lib".
    if (auto r = real_path(cur, err)) return components_below(*real_root, *r / rest).has_value();
    // Only a missing entry lets the search go up; another error, such as a denied folder, answers
    // false.
    if (err != ENOENT || !cur.has_relative_path()) return false;
    rest = cur.filename() / rest;
    cur = cur.parent_path();
  }
}

}  // namespace tavrin_fs::owned
