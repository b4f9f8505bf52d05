#pragma once
// One instance per user: a lock file and a Unix socket in a private folder of the user's
// runtime folder. A later launch finds the lock held, hands its arguments to the first
// instance over the socket and exits.
#include <sys/types.h>
#include <time.h>
#include "common/result.hpp"

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/local_socket.hpp"

namespace tavrin_app_lib::lifecycle {

struct LaunchMessage {
  std::vector<std::string> args;
  std::string cwd;
};

// The socket file rule lives with the socket server.
using OwnedSocketFile = common::local_socket::OwnedSocketFile;

// Creates `dir` with mode 0700 when missing; refuses a folder that is a symbolic link,
// belongs to another user or is open to others.
common::Expected<void, std::string> ensure_private_dir(const std::filesystem::path& dir);

class SingleInstance {
 public:
  using OnLaunch = std::function<void(LaunchMessage)>;

  // Takes the lock in `dir`, waiting up to `wait_for_lock` for a predecessor to let go.
  // Returns an instance that is either the primary (holds the lock) or a secondary.
  static common::Expected<std::unique_ptr<SingleInstance>, std::string> acquire(
      const std::filesystem::path& dir, std::chrono::milliseconds wait_for_lock = std::chrono::milliseconds(0));
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  bool primary() const { return lock_fd_ >= 0; }
  const std::filesystem::path& socket_path() const { return socket_path_; }

  // Primary: serves the socket; `on_launch` runs on a server thread for every later launch whose
  // peer is the same user, one launch at a time. `address`, when given, is sent back with the
  // acknowledgement (the interface's address, so that a later launch can show it).
  common::Expected<void, std::string> serve(OnLaunch on_launch, std::function<std::string()> address = {});
  // Secondary: hands the launch to the primary and waits for its acknowledgement; returns the
  // address the primary sent back (empty when none).
  common::Expected<std::string, std::string> hand_over(const LaunchMessage& message,
                                                    std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Primary: stops serving, removes its socket file and releases the lock.
  void release();

 private:
  SingleInstance() = default;
  std::filesystem::path dir_, socket_path_;
  int lock_fd_ = -1;
  std::unique_ptr<common::local_socket::Server> server_;
};

// Encoding of a launch on the socket (one JSON line); exposed for tests.
std::string encode_launch(const LaunchMessage& m);
common::Expected<LaunchMessage, std::string> decode_launch(std::string_view line);

}  // namespace tavrin_app_lib::lifecycle
