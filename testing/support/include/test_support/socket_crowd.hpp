// Other processes of the user crowding a Unix socket: each holds its connections, each connection
// having sent the same first bytes (maybe none, maybe half a request), until the crowd is let go.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

// A connection to the Unix socket at `path`, or -1. The connect waits at most `bound` for room in the
// listen queue (a socket that stopped accepting fails a test instead of holding it). Only system
// calls: also used in a forked child.
int connect_unix(const char* path, std::chrono::seconds bound = std::chrono::seconds(5));

class SocketCrowd {
 public:
  // Forks `processes` processes, each of which makes `per_process` connections to `socket` and sends
  // `first` on each; returns once every process has made its connections (or given up on them).
  SocketCrowd(const std::filesystem::path& socket, std::size_t processes, std::size_t per_process, const std::string& first);
  // Lets the crowd go: its processes close their connections and end.
  ~SocketCrowd();
  SocketCrowd(const SocketCrowd&) = delete;
  SocketCrowd& operator=(const SocketCrowd&) = delete;

  // How many connections the crowd made.
  std::size_t connected() const { return connected_; }

 private:
  int hold_[2] = {-1, -1};
  std::vector<pid_t> children_;
  std::size_t connected_ = 0;
};

}  // namespace test_support
