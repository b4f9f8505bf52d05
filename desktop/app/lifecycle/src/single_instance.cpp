#include "tavrin/lifecycle/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/log.hpp"

namespace tavrin_app_lib::lifecycle {

namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "tavrin_app_lib::single_instance";
constexpr size_t kMaxMessage = 1 << 20;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool fill_address(sockaddr_un& addr, const fs::path& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one line (without the line feed), waiting at most `timeout_ms` for each chunk.
std::optional<std::string> read_line(int fd, int timeout_ms) {
  std::string out;
  char buf[4096];
  while (out.size() < kMaxMessage) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out.empty() ? std::nullopt : std::optional(out);
    out.append(buf, static_cast<size_t>(n));
    if (auto nl = out.find('\n'); nl != std::string::npos) {
      out.resize(nl);
      return out;
    }
  }
  return std::nullopt;
}

}  // namespace

OwnedSocketFile OwnedSocketFile::record(fs::path path) {
  OwnedSocketFile f;
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
    f.dev_ = st.st_dev;
    f.ino_ = st.st_ino;
    f.ctime_ = st.st_ctim;
    f.valid_ = true;
  }
  f.path_ = std::move(path);
  return f;
}

bool OwnedSocketFile::remove() const {
  if (!valid_) return false;
  struct stat st {};
  // Inode numbers are reused once a file is gone: the change time tells a new socket apart.
  if (::lstat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_ || st.st_ctim.tv_sec != ctime_.tv_sec ||
      st.st_ctim.tv_nsec != ctime_.tv_nsec)
    return false;
  return ::unlink(path_.c_str()) == 0;
}

std::expected<void, std::string> ensure_private_dir(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno_text("mkdir"));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return std::unexpected(errno_text("stat"));
  if (!S_ISDIR(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  if (st.st_uid != ::getuid()) return std::unexpected(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0) return std::unexpected(dir.string() + " is open to other users");
  return {};
}

std::string encode_launch(const LaunchMessage& m) {
  nlohmann::json j{{"args", m.args}, {"cwd", m.cwd}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::expected<LaunchMessage, std::string> decode_launch(std::string_view line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("args") || !j["args"].is_array())
    return std::unexpected("malformed launch message");
  LaunchMessage m;
  for (const auto& a : j["args"]) {
    if (!a.is_string()) return std::unexpected("malformed launch message");
    m.args.push_back(a.get<std::string>());
  }
  if (j.contains("cwd") && j["cwd"].is_string()) m.cwd = j["cwd"].get<std::string>();
  return m;
}

std::expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(const fs::path& dir,
                                                                                   std::chrono::milliseconds wait) {
  if (auto ok = ensure_private_dir(dir); !ok) return std::unexpected(ok.error());
  std::unique_ptr<SingleInstance> si(new SingleInstance());
  si->dir_ = dir;
  si->socket_path_ = dir / "instance.sock";
  fs::path lock_path = dir / "instance.lock";
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(errno_text("open lock"));
  auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      si->lock_fd_ = fd;
      return si;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) {
      std::string e = errno_text("flock");
      ::close(fd);
      return std::unexpected(e);
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ::close(fd);
  return si;  // secondary
}

std::expected<void, std::string> SingleInstance::serve(OnLaunch on_launch) {
  if (!primary()) return std::unexpected("not the primary instance");
  sockaddr_un addr;
  if (!fill_address(addr, socket_path_)) return std::unexpected("socket path too long");
  // We hold the lock, so a file left at the path is a stale socket of an earlier run.
  ::unlink(socket_path_.c_str());
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return std::unexpected(errno_text("socket"));
  mode_t old = ::umask(077);
  int b = ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (b != 0 || ::listen(listen_fd_, 16) != 0) return std::unexpected(errno_text("bind"));
  socket_file_ = OwnedSocketFile::record(socket_path_);
  if (::pipe2(wake_, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe"));
  thread_ = std::thread([this, on_launch = std::move(on_launch)] { loop(on_launch); });
  return {};
}

void SingleInstance::loop(OnLaunch on_launch) {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || (fds[1].revents & POLLIN)) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      common::log::warn(kTarget, "[SingleInstance] Refused a connection from uid {}", cred.uid);
      ::close(c);
      continue;
    }
    auto line = read_line(c, 2000);
    std::optional<LaunchMessage> msg;
    if (line)
      if (auto m = decode_launch(*line)) msg = std::move(*m);
    write_all(c, msg ? "ok\n" : "error\n");
    ::close(c);
    if (msg && on_launch) on_launch(std::move(*msg));
  }
}

std::expected<void, std::string> SingleInstance::hand_over(const LaunchMessage& message,
                                                           std::chrono::milliseconds timeout) const {
  sockaddr_un addr;
  if (!fill_address(addr, socket_path_)) return std::unexpected("socket path too long");
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The primary may hold the lock but not serve yet: try again until the deadline.
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::unexpected(errno_text("socket"));
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        ::close(fd);
        return std::unexpected("the running instance belongs to another user");
      }
      bool sent = write_all(fd, encode_launch(message));
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto answer = sent ? read_line(fd, static_cast<int>(std::max<int64_t>(ms.count(), 100))) : std::nullopt;
      ::close(fd);
      if (answer && *answer == "ok") return {};
      return std::unexpected("the running instance did not accept the launch");
    }
    ::close(fd);
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(errno_text("connect"));
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

void SingleInstance::release() {
  if (thread_.joinable()) {
    char x = 1;
    [[maybe_unused]] auto n = ::write(wake_[1], &x, 1);
    thread_.join();
  }
  if (listen_fd_ >= 0) {
    ::close(listen_fd_);
    listen_fd_ = -1;
    socket_file_.remove();
  }
  for (int& w : wake_)
    if (w >= 0) {
      ::close(w);
      w = -1;
    }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // releases the lock
    lock_fd_ = -1;
  }
}

SingleInstance::~SingleInstance() { release(); }

}  // namespace tavrin_app_lib::lifecycle
