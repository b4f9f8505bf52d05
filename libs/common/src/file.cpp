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

std::error_code create_private_directories(const std::filesystem::path& dir) {
  auto sys = [](int e) { return std::error_code(e, std::system_category()); };
  if (dir.empty()) return sys(ENOENT);
  // The missing folders, from `dir` up to the first one that is there.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path cur = dir.has_filename() ? dir : dir.parent_path();
  for (;;) {
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return sys(missing.empty() ? EEXIST : ENOTDIR);
      break;
    }
    if (errno != ENOENT) return sys(errno);
    missing.push_back(cur);
    std::filesystem::path up = cur.parent_path();
    if (up.empty() || up == cur) break;
    cur = std::move(up);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) == 0) continue;
    // Made by someone else meanwhile: fine when it is a folder.
    struct stat st {};
    if (errno != EEXIST) return sys(errno);
    if (::stat(it->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return sys(std::next(it) == missing.rend() ? EEXIST : ENOTDIR);
  }
  return {};
}

namespace {

// Takes the group and other bits from the entry `name` of the folder `dirfd` when it is a folder or a
// regular file of this user (never through a link): opened without following, checked to be what was
// looked at, then changed through its descriptor.
void close_entry(int dirfd, const char* name) {
  struct stat st {};
  if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != ::geteuid() || (st.st_mode & 077) == 0) return;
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
    if (depth > 0 && ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
      const int sub = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      struct stat now {};
      if (::fstat(sub, &now) == 0 && now.st_dev == st.st_dev && now.st_ino == st.st_ino && now.st_uid == ::geteuid()) {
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
  if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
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
