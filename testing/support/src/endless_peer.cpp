/*
 * A Unix socket server for tests whose answers never end. One thread accepts connections and
 * starts a feeder thread for each; a feeder reads the request line, then sends either as fast as
 * the socket takes it or a byte per pause. Atop this, the test watches how many connections the
 * clients gave up. A single byte in the stop pipe ends the accept loop and the sending loops.
 */
#include "test_support/endless_peer.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace test_support {

EndlessPeer::EndlessPeer(const std::filesystem::path& socket_path, Pace pace, std::chrono::milliseconds pause)
    : path_(socket_path), pace_(pace), pause_(pause) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The path and its closing zero must both fit in `sun_path`.
  if (path_.native().size() >= sizeof a.sun_path) throw std::runtime_error("socket path too long: " + path_.native());
  std::memcpy(a.sun_path, path_.c_str(), path_.native().size() + 1);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_fd_, 16) != 0 ||
      ::pipe2(stop_pipe_, O_CLOEXEC) != 0)
    throw std::runtime_error("cannot listen on " + path_.native() + ": " + std::strerror(errno));
  thread_ = std::thread([this] { serve(); });
}

EndlessPeer::~EndlessPeer() {
  (void)!::write(stop_pipe_[1], "x", 1);
  // Joined before the feeders, since this thread is the one that adds to `feeders_`.
  thread_.join();
  for (auto& t : feeders_) t.join();
  ::close(listen_fd_);
  ::close(stop_pipe_[0]);
  ::close(stop_pipe_[1]);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

// Looks every 10 ms; the count is checked before the clock, so a count already reached succeeds
// even with a limit of zero.
bool EndlessPeer::wait_closed(int n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (closed_ < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void EndlessPeer::serve() {
  for (;;) {
    pollfd p[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents) return;
    const int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    feeders_.emplace_back([this, c] { feed(c); });
  }
}

void EndlessPeer::feed(int fd) {
  // The request line first, as a Bridge reads it.
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') {
  }
  const std::string flood(1 << 16, 'x');
  // The trickle opens a JSON string that it never closes, so the reader can't find the end of the
  // answer.
  std::string_view out = pace_ == Pace::Flood ? std::string_view(flood) : std::string_view("{\"id\":1,\"result\":\"");
  for (;;) {
    // Flood: wait until the socket takes more; trickle: wait the pause. Either way a stop ends it.
    pollfd p[2] = {{fd, static_cast<short>(pace_ == Pace::Flood ? POLLOUT : 0), 0}, {stop_pipe_[0], POLLIN, 0}};
    const int r = ::poll(p, 2, pace_ == Pace::Flood ? -1 : static_cast<int>(pause_.count()));
    if (r < 0 && errno != EINTR) break;
    if (p[1].revents) {
      ::close(fd);
      // A connection ended by the stop isn't counted in `closed_`; that counts those that ended
      // from the other side or by an error.
      return;
    }
    if (p[0].revents & (POLLERR | POLLHUP)) break;
    if (pace_ == Pace::Flood && !(p[0].revents & POLLOUT)) continue;
    // Doesn't block, so a full socket leads back to the poll, where a stop is seen.
    const ssize_t n = ::send(fd, out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    sent_ += static_cast<std::uint64_t>(n);
    if (pace_ == Pace::Trickle) out = "x";
  }
  ::close(fd);
  ++closed_;
}

}  // namespace test_support
