/*
 * Ties a child process, its socket folder and an environment variable to the lifetime of one
 * object. Construction makes the folder, spawns node and blocks until the child prints READY, so a
 * constructed object has a child that reported itself up. The test helpers each build a small JSON
 * command and pass it to control(), which makes one connection per command and turns a refusal
 * into an exception. stop() and crash() both reap the child and reset pid_, after which either may
 * be called again.
 */
#pragma once
// Starts the real Bridge plugin under Node.js on a private socket, with the
// in-memory Resolve behind it, and drives the stand-in through its control
// socket. The Bridge socket is exported as TAVRIN_BRIDGE_SOCKET while it runs.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "test_support/support.hpp"

extern char** environ;

namespace fake_bridge {

using Json = nlohmann::ordered_json;

class FakeBridge {
 public:
  explicit FakeBridge(std::vector<std::string> extra_args = {}) {
    dir_ = test_support::new_socket_dir("tvb");
    socket_ = dir_ + "/bridge.sock";
    // Runs before the variable is exported, so TAVRIN_BRIDGE_SOCKET is set only once the child has
    // reported READY.
    start(std::move(extra_args));
    ::setenv("TAVRIN_BRIDGE_SOCKET", socket_.c_str(), 1);
  }

  ~FakeBridge() {
    stop();
    ::unsetenv("TAVRIN_BRIDGE_SOCKET");
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  FakeBridge(const FakeBridge&) = delete;
  FakeBridge& operator=(const FakeBridge&) = delete;

  const std::string& socket_path() const { return socket_; }
  const std::string& dir() const { return dir_; }

  // Ends the plugin process (the socket file goes with it).
  void stop() {
    // Reached with -1 on a second call or after crash(); kill() with pid -1 would signal every
    // process this user may signal.
    if (pid_ <= 0) return;
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // Closed only after the wait, so the child still has a reader for its output while it shuts
    // down.
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    stdout_fd_ = -1;
  }

  // Kills the plugin without letting it clean up: the socket file stays.
  void crash() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    stdin_fd_ = stdout_fd_ = -1;
  }

  // Sends one command as a line of JSON to the socket path plus ".ctl" and returns the "value" of
  // the one-line reply. Throws when the socket cannot be reached, the reply is not JSON (an empty
  // one included), or "ok" is absent or false.
  Json control(const Json& cmd) const {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string p = socket_ + ".ctl";
    std::strncpy(addr.sun_path, p.c_str(), sizeof addr.sun_path - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      throw std::runtime_error("control socket unreachable");
    }
    std::string line = cmd.dump() + "\n";
    (void)!::write(fd, line.data(), line.size());
    std::string in;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      // A reply may arrive in several reads; the newline ends it without waiting for the other
      // side to close.
      if (in.find('\n') != std::string::npos) break;
    }
    ::close(fd);
    auto j = Json::parse(in);
    if (!j.value("ok", false)) throw std::runtime_error("control failed: " + in);
    // For a reply without "value", operator[] adds the key as null, so such commands yield null.
    return j["value"];
  }

  void fault(const std::string& name, bool on) const { control({{"cmd", "fault"}, {"name", name}, {"on", on}}); }
  void script(const std::string& path, const Json& reply, int times = 1) const {
    control({{"cmd", "script"}, {"path", path}, {"reply", reply}, {"times", times}});
  }
  // The answer to the next call of `path` carries exactly this result text.
  void script_raw(const std::string& path, const std::string& result_text) const {
    control({{"cmd", "script"}, {"path", path}, {"raw", result_text}});
  }
  Json raw_requests(const std::string& path) const { return control({{"cmd", "rawRequests"}, {"path", path}}); }
  Json requests(const std::string& path) const { return control({{"cmd", "requests"}, {"path", path}}); }
  int count(const std::string& path) const { return control({{"cmd", "count"}, {"path", path}}).get<int>(); }
  void fire(const std::string& event) const { control({{"cmd", "fire"}, {"event", event}}); }
  int live_handles() const { return control({{"cmd", "handles"}}).get<int>(); }
  // A method that fails ("error") or answers false or null ("false", "null") after `skip` good
  // answers, until cleared with an empty mode.
  void method_fault(const std::string& path, const std::string& mode, int skip = 0) const {
    // An empty mode travels as JSON null, not as an empty string.
    control({{"cmd", "methodFault"}, {"path", path}, {"mode", mode.empty() ? Json() : Json(mode)}, {"skip", skip}});
  }
  // A project setting: a text, a number, {"fail":true} for a failing read, null to unset it.
  void setting(const std::string& name, const Json& value) const {
    control({{"cmd", "setting"}, {"name", name}, {"value", value}});
  }
  Json history() const { return control({{"cmd", "history"}}); }
  Json order() const { return control({{"cmd", "order"}}); }
  Json clip() const { return control({{"cmd", "clip"}}); }
  int stills() const { return control({{"cmd", "stills"}}).get<int>(); }
  void close_project() const { control({{"cmd", "closeProject"}}); }
  void set(const std::string& key, const Json& value) const {
    control({{"cmd", "set"}, {"key", key}, {"value", value}});
  }

 private:
  void start(std::vector<std::string> extra) {
    int in_pipe[2], out_pipe[2];
    // Close-on-exec keeps the parent's pipe ends out of the child, so closing stdin_fd_ really
    // ends its input; the copies dup2 makes on 0 and 1 stay open.
    if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    std::vector<std::string> args = {"node", TAVRIN_FAKE_BRIDGE_RUNNER, "--socket", socket_, "--quiet"};
    for (auto& a : extra) args.push_back(std::move(a));
    std::vector<char*> argv;
    // These pointers refer into the strings of args, which must stay unchanged until the spawn
    // returns.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int rc = ::posix_spawnp(&pid_, "node", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    stdout_fd_ = out_pipe[0];
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error("cannot start node");
    }
    std::string got;
    pollfd pfd{stdout_fd_, POLLIN, 0};
    // Output accumulates across reads, so "REA" followed by "DY\n" is still recognised.
    while (got.find("READY\n") == std::string::npos) {
      // The 15 seconds apply to each wait for output, not to the whole start.
      if (::poll(&pfd, 1, 15000) <= 0) throw std::runtime_error("fake Bridge did not start");
      char buf[256];
      ssize_t n = ::read(stdout_fd_, buf, sizeof buf);
      if (n <= 0) throw std::runtime_error("fake Bridge exited: " + got);
      got.append(buf, static_cast<std::size_t>(n));
    }
  }

  std::string dir_, socket_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1, stdout_fd_ = -1;
};

}  // namespace fake_bridge
