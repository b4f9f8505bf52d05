/*
 * Opens many connections to one Unix socket from several child processes, and holds them until the
 * crowd is destroyed. Each child connects, reports its count through one pipe and then blocks on
 * another; the constructor returns once the reports are in.
 */
#include "test_support/socket_crowd.hpp"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

namespace test_support {

int connect_unix(const char* path, std::chrono::seconds bound) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path, sizeof a.sun_path - 1);
  // The send timeout also bounds `connect` on a Unix socket, which otherwise waits while the
  // listener's backlog is full.
  timeval limit{static_cast<time_t>(bound.count()), 0};
  if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
    return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

SocketCrowd::SocketCrowd(const std::filesystem::path& socket, std::size_t processes, std::size_t per_process,
                         const std::string& first) {
  int ready[2];
  if (::pipe(hold_) != 0 || ::pipe(ready) != 0) return;
  const std::string path = socket.string();
  for (std::size_t p = 0; p < processes; ++p) {
    const pid_t child = ::fork();
    if (child == 0) {
      ::close(hold_[1]);
      ::close(ready[0]);
      std::vector<int> fds;
      for (std::size_t i = 0; i < per_process; ++i) {
        const int fd = connect_unix(path.c_str());
        if (fd < 0) continue;
        fds.push_back(fd);
        if (!first.empty()) {
          [[maybe_unused]] auto n = ::send(fd, first.data(), first.size(), MSG_NOSIGNAL);
        }
      }
      const std::size_t made = fds.size();
      // A count is far smaller than `PIPE_BUF`, so the reports of several children never mix in
      // the pipe.
      [[maybe_unused]] auto w = ::write(ready[1], &made, sizeof made);
      char c;
      [[maybe_unused]] auto n = ::read(hold_[0], &c, 1);  // until the crowd is let go
      for (int fd : fds) ::close(fd);
      ::_exit(0);
    }
    if (child > 0) children_.push_back(child);
  }
  ::close(hold_[0]);
  hold_[0] = -1;
  ::close(ready[1]);
  for (std::size_t p = 0; p < children_.size(); ++p) {
    std::size_t made = 0;
    // The parent has closed its own write end, so a child that died unreported gives an end of
    // file once the others are done, not an endless wait.
    if (::read(ready[0], &made, sizeof made) == static_cast<ssize_t>(sizeof made)) connected_ += made;
  }
  ::close(ready[0]);
}

SocketCrowd::~SocketCrowd() {
  // Closing the write end gives the children their end of file; only then can the waits below
  // finish.
  for (int fd : hold_)
    if (fd >= 0) ::close(fd);
  for (pid_t c : children_) ::waitpid(c, nullptr, 0);
}

}  // namespace test_support
