#include "common/file.hpp"
#include "common/result.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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

}  // namespace common
