// A Unix socket peer that never ends its answer: after each connection's first line it writes
// without a line feed until the other side goes away, either as fast as the socket takes (`Flood`)
// or one byte at a time with a pause between (`Trickle`).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>
#include <vector>

namespace test_support {

class EndlessPeer {
public:
  enum class Pace { Flood, Trickle };
  EndlessPeer(const std::filesystem::path& socket_path, Pace pace,
              std::chrono::milliseconds pause = std::chrono::milliseconds(100));
  ~EndlessPeer();
  EndlessPeer(const EndlessPeer&) = delete;
  EndlessPeer& operator=(const EndlessPeer&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Bytes written to every connection so far.
  std::uint64_t bytes_sent() const { return sent_; }
  // Connections whose reader went away (the peer's write failed or it closed its end).
  int closed_by_reader() const { return closed_; }
  // Waits up to `limit` for `n` connections to have been closed by their reader.
  bool wait_closed(int n, std::chrono::milliseconds limit) const;

private:
  void serve();
  void feed(int fd);

  std::filesystem::path path_;
  Pace pace_;
  std::chrono::milliseconds pause_;
  int listen_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<int> closed_{0};
  std::thread thread_;
  std::vector<std::thread> feeders_;
};

}  // namespace test_support
