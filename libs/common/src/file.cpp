#include "common/file.hpp"
#include "common/result.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <string_view>
#include <vector>

namespace common {

common::Expected<int, std::error_code> open_regular_file(const std::filesystem::path& path) {
  // The system would stop at an embedded NUL and open some other file than the one named.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(std::error_code(ENOENT, std::system_category()));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  struct stat st {};
  int err = 0;
  if (::fstat(fd, &st) != 0) err = errno;
  else if (S_ISDIR(st.st_mode)) err = EISDIR;
  else if (!S_ISREG(st.st_mode)) err = EINVAL;
  if (err != 0) {
    ::close(fd);
    return std::unexpected(std::error_code(err, std::system_category()));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

common::Expected<std::filesystem::path, std::error_code> replaceable_file(const std::filesystem::path& path) {
  auto sys = [](int e) { return std::error_code(e, std::system_category()); };
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return path;
    return std::unexpected(sys(errno));
  }
  std::filesystem::path target = path;
  if (S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto resolved = std::filesystem::canonical(path, ec);
    // A link that leads nowhere yet: the new file replaces the link itself.
    if (ec) return path;
    target = resolved;
    if (::stat(target.c_str(), &st) != 0) return std::unexpected(sys(errno));
  }
  if (S_ISDIR(st.st_mode)) return std::unexpected(sys(EISDIR));
  if (!S_ISREG(st.st_mode)) return std::unexpected(sys(EINVAL));
  return target;
}

bool owned_by_me(const struct stat& st) { return st.st_uid == ::geteuid(); }

bool others_can_replace_in(const struct stat& st) {
  if (!owned_by_me(st) && st.st_uid != 0) return true;
  if ((st.st_mode & S_ISVTX) != 0) return false;
  if ((st.st_mode & S_IWOTH) != 0) return true;
  return (st.st_mode & S_IWGRP) != 0 && st.st_gid != ::getegid();
}

std::error_code FolderRefusal::code() const {
  auto sys = [](int e) { return std::error_code(e, std::system_category()); };
  switch (why) {
    case Why::system: return ec ? ec : sys(EIO);
    case Why::link: return sys(ELOOP);
    case Why::not_folder: return sys(dir_itself ? EEXIST : ENOTDIR);
    case Why::other_user:
    case Why::replaceable: return sys(EPERM);
  }
  return sys(EIO);
}

common::Expected<Fd, FolderRefusal> make_own_folder(const std::filesystem::path& asked, OwnFolderOptions options) {
  using Why = FolderRefusal::Why;
  // "a/b/" names the folder "a/b".
  const std::filesystem::path dir = asked.has_filename() || !asked.has_parent_path() ? asked : asked.parent_path();
  const auto refuse = [&dir](const std::filesystem::path& where, Why why, int err = 0, unsigned owner = 0) {
    FolderRefusal r;
    r.where = where;
    r.why = why;
    if (err != 0) r.ec = std::error_code(err, std::system_category());
    r.owner = owner;
    r.dir_itself = where == dir;
    return std::unexpected(std::move(r));
  };
  if (dir.empty() || dir.native().find('\0') != std::string::npos) return refuse(dir, Why::system, ENOENT);
  // The system's refusal of `where`, unless a link of another user's stands there (one the system
  // refuses to follow in a folder open to everyone): that link's owner is named.
  const auto refuse_at = [&refuse](const std::filesystem::path& where, int err) {
    for (std::filesystem::path p = where; !p.empty(); p = p.parent_path()) {
      struct stat link {};
      if (::lstat(p.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && !owned_by_me(link)) return refuse(p, Why::other_user, 0, link.st_uid);
      if (p == p.parent_path()) break;
    }
    return refuse(where, err == ENOTDIR ? Why::not_folder : Why::system, err);
  };
  // `dir` (first) and the missing folders above it, up to the first one that is there.
  std::vector<std::filesystem::path> levels{dir};
  struct stat st {};
  bool found = ::lstat(dir.c_str(), &st) == 0;
  if (!found && errno != ENOENT) {
    if (errno == ENOTDIR) return refuse(dir, Why::system, ENOTDIR);
    return refuse_at(dir, errno);
  }
  // The folder above is only passed through (a link there is followed): a path, never listed. The first
  // one that is there is opened as it is found.
  Fd parent;
  while (!found) {
    std::filesystem::path up = levels.back().parent_path();
    if (up.empty() || up == levels.back()) break;
    parent.reset(::open(up.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (parent.valid()) break;
    const int err = errno;
    if (err == ENOTDIR && ::stat(up.c_str(), &st) == 0) return refuse(up, Why::not_folder);
    if (err != ENOENT) return refuse_at(up, err);
    if (!options.parents) return refuse(up, Why::system, ENOENT);
    levels.push_back(std::move(up));
  }
  const bool dir_was_there = found;
  const std::filesystem::path base = levels.back().parent_path();
  // The root folder itself: nothing above it to make it in.
  if (!base.empty() && base == levels.back()) {
    Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return refuse(dir, Why::system, errno);
    if (::fstat(fd.get(), &st) != 0) return refuse(dir, Why::system, errno);
    if (!owned_by_me(st)) return refuse(dir, Why::other_user, 0, st.st_uid);
    return fd;
  }
  if (!parent.valid()) parent.reset(::open(base.empty() ? "." : base.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!parent.valid()) return refuse_at(base, errno);
  if (options.guard_parent) {
    if (::fstat(parent.get(), &st) != 0) return refuse(base, Why::system, errno);
    if (others_can_replace_in(st)) return refuse(base, Why::replaceable, 0, st.st_uid);
  }
  if (!options.make && !dir_was_there) return Fd();
  for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
    const std::filesystem::path& level = *it;
    const std::string name = level.filename().native();
    const bool was_there = dir_was_there && std::next(it) == levels.rend();
    if (!was_there && ::mkdirat(parent.get(), name.c_str(), 0700) != 0 && errno != EEXIST) return refuse(level, Why::system, errno);
    // Made here or by someone else meanwhile, or found: what it is says the descriptor.
    Fd fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      const int err = errno;
      struct stat there {};
      if (::fstatat(parent.get(), name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return refuse(level, Why::system, err);
      if (!S_ISLNK(there.st_mode)) return refuse(level, S_ISDIR(there.st_mode) ? Why::system : Why::not_folder, err);
      if (!owned_by_me(there)) return refuse(level, Why::other_user, 0, there.st_uid);
      // Only the user's own link that was there before: one that appeared while the levels were made
      // is no folder of the user's.
      if (!was_there) return refuse(level, Why::link);
      fd.reset(::openat(parent.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!fd.valid()) return refuse(level, errno == ENOTDIR ? Why::not_folder : Why::system, errno);
    }
    if (::fstat(fd.get(), &st) != 0) return refuse(level, Why::system, errno);
    if (!S_ISDIR(st.st_mode)) return refuse(level, Why::not_folder);
    if (!owned_by_me(st)) return refuse(level, Why::other_user, 0, st.st_uid);
    parent = std::move(fd);
  }
  return parent;
}

std::error_code create_private_directories(const std::filesystem::path& dir) {
  auto made = make_own_folder(dir);
  return made ? std::error_code() : made.error().code();
}

namespace {

// Takes the group and other bits from the entry `name` of the folder `dirfd` when it is a folder or a
// regular file of this user (never through a link): opened without following, checked to be what was
// looked at, then changed through its descriptor.
void close_entry(int dirfd, const char* name) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !owned_by_me(st) || (st.st_mode & 077) == 0) return;
  if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode)) return;
  const int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return;
  struct stat now {};
  if (::fstat(fd, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino) ::fchmod(fd, now.st_mode & 0700);
  ::close(fd);
}

// Deeper than any tree the program keeps; a folder below is left as it is, out of reach with the one
// above it closed.
constexpr int kTreeDepth = 32;

// Closes what lies in the open folder `fd`; the folders in it, `depth` levels down, are entered and
// closed the same way when they are this user's (entered without following a link, and checked to be
// the folder that was looked at).
void close_entries(int fd, int depth) {
  // The listing takes its own descriptor; `fd` stays for the entries.
  const int listed = ::dup(fd);
  DIR* d = listed < 0 ? nullptr : ::fdopendir(listed);
  if (!d) {
    if (listed >= 0) ::close(listed);
    return;
  }
  while (const dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (depth > 0 && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && owned_by_me(st)) {
      const int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      struct stat now {};
      if (::fstat(sub, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino && owned_by_me(now)) {
        if ((now.st_mode & 077) != 0) ::fchmod(sub, now.st_mode & 0700);
        close_entries(sub, depth - 1);
      }
      ::close(sub);
      continue;
    }
    close_entry(fd, e->d_name);
  }
  ::closedir(d);
}

std::error_code close_folder(const std::filesystem::path& dir, int depth) {
  auto sys = [](int e) { return std::error_code(e, std::system_category()); };
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sys(errno == ELOOP ? ENOTDIR : errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !owned_by_me(st)) {
    ::close(fd);
    return sys(EPERM);
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, st.st_mode & 0700) != 0) {
    const int e = errno;
    ::close(fd);
    return sys(e);
  }
  close_entries(fd, depth);
  ::close(fd);
  return {};
}

}  // namespace

std::error_code close_to_other_users(const std::filesystem::path& dir) { return close_folder(dir, 0); }

std::error_code close_tree_to_other_users(const std::filesystem::path& dir) { return close_folder(dir, kTreeDepth); }

}  // namespace common
