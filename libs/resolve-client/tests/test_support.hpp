#pragma once
// Small peers and helpers shared by the Bridge client tests.

#include <common/log.hpp>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include "test_support/log_capture.hpp"
#include "test_support/support.hpp"

namespace test_support {

// A Unix socket server that answers every connection with fixed bytes (after
// reading one request line) and records the requests. With `answer` unset
// it reads and then holds the connection open without answering.
class CannedServer {
 public:
  explicit CannedServer(std::string answer, bool answer_set = true)
      : answer_(std::move(answer)), answer_set_(answer_set) {
    dir_ = test_support::new_socket_dir("tvc");
    path_ = dir_ + "/s.sock";
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, path_.c_str(), sizeof a.sun_path - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    ::setenv("TAVRIN_BRIDGE_SOCKET", path_.c_str(), 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~CannedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    for (int c : held_) ::close(c);
    ::unsetenv("TAVRIN_BRIDGE_SOCKET");
    std::filesystem::remove_all(dir_);
  }
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string line;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      {
        std::lock_guard l(mu_);
        requests_.push_back(line);
      }
      if (!answer_set_) {
        held_.push_back(c);
        continue;
      }
      std::size_t off = 0;
      while (off < answer_.size()) {
        ssize_t n = ::write(c, answer_.data() + off, answer_.size() - off);
        if (n <= 0) break;
        off += static_cast<std::size_t>(n);
      }
      ::close(c);
    }
  }
  std::string answer_;
  bool answer_set_;
  std::string dir_, path_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
};

}  // namespace test_support
