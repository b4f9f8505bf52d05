#include "common/result.hpp"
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

#include "common/file.hpp"
#include "common/home.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"

namespace tavrin_app_lib::lifecycle {

namespace fs = std::filesystem;
namespace {

constexpr const char* kSingleInstanceTarget = "tavrin_app_lib::single_instance";
constexpr size_t kMaxMessage = 1 << 20;

std::string errno_text(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

using common::local_socket::write_all;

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

common::Expected<void, std::string> ensure_private_dir(const fs::path& dir) {
  // Made or found, the folder is what its own descriptor says: never through a link.
  auto made = common::make_own_folder(dir, {.parents = false});
  if (!made) {
    using Why = common::FolderRefusal::Why;
    switch (made.error().why) {
      case Why::link:
      case Why::not_folder: return std::unexpected(dir.string() + " is not a folder");
      case Why::other_user:
      case Why::replaceable:
        return std::unexpected(dir.string() + " belongs to " + common::user_name(made.error().owner) + ", not to " +
                               common::user_name(::geteuid()) + ": set XDG_RUNTIME_DIR to a folder of your own (mode 0700)");
      case Why::system: break;
    }
    errno = made.error().code().value();
    return std::unexpected(errno_text("mkdir"));
  }
  // A link of the user's own is no folder here either.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected(dir.string() + " is not a folder");
  if (::fstat(made->get(), &st) != 0) return std::unexpected(errno_text("stat"));
  if ((st.st_mode & 077) != 0) return std::unexpected(dir.string() + " is open to other users");
  return {};
}

std::string encode_launch(const LaunchMessage& m) {
  // Arguments and folders are bytes; the message carries them as UTF-8 text.
  common::json::Array args;
  args.reserve(m.args.size());
  for (const auto& a : m.args) args.emplace_back(common::lossy_utf8(a));
  common::json::Value j = common::json::Value::object();
  j.set("args", std::move(args));
  j.set("cwd", common::lossy_utf8(m.cwd));
  return common::json::dump(j) + "\n";
}

common::Expected<LaunchMessage, std::string> decode_launch(std::string_view line) {
  // A leading byte-order mark is not part of the document.
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  auto j = common::json::parse(line);
  const common::json::Value* args = j ? j->find("args") : nullptr;
  if (!args || !args->is_array()) return std::unexpected("malformed launch message");
  LaunchMessage m;
  for (const auto& a : args->as_array()) {
    if (!a.is_string()) return std::unexpected("malformed launch message");
    m.args.push_back(a.as_string());
  }
  if (const auto* cwd = j->find("cwd"); cwd && cwd->is_string()) m.cwd = cwd->as_string();
  return m;
}

common::Expected<std::unique_ptr<SingleInstance>, std::string> SingleInstance::acquire(const fs::path& dir,
                                                                                   std::chrono::milliseconds wait) {
  TAVRIN_TRY_VOID(ensure_private_dir(dir));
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

common::Expected<void, std::string> SingleInstance::serve(OnLaunch on_launch, std::function<std::string()> address) {
  if (!primary()) return std::unexpected("not the primary instance");
  if (server_) return std::unexpected("already serving");
  // We hold the lock, so a socket left at the path is a stale one of an earlier run (the server
  // replaces it).
  auto launches = std::make_shared<std::mutex>();
  auto server = TAVRIN_TRY_MAP(common::local_socket::Server::start(
      // A launch is one short line: at the cap the client that has waited longest for its line is let
      // go, so that a crowd of half messages never keeps a second launch out.
      {.path = socket_path_, .log_target = kSingleInstanceTarget, .log_prefix = "[SingleInstance]", .max_clients = 8,
       .let_go_idle_at_cap = true},
      [launches, on_launch = std::move(on_launch),
       address = std::move(address)](const std::shared_ptr<common::local_socket::Connection>& c) {
        std::string line;
        std::optional<LaunchMessage> msg;
        if (c->read_line(line, {.max_bytes = kMaxMessage, .total_timeout = std::chrono::milliseconds(2000)}) ==
            common::local_socket::Connection::Read::Line)
          if (auto m = decode_launch(line)) msg = std::move(*m);
        // The address with its token goes only to this user's processes (the socket is private
        // and its peers are checked): a later launch can show it again.
        std::string shown = msg && address ? address() : std::string();
        c->write(!msg ? "error\n" : shown.empty() ? "ok\n" : "ok " + shown + "\n");
        c->close();
        if (msg && on_launch) {
          std::lock_guard lock(*launches);
          on_launch(std::move(*msg));
        }
      }), [](auto&& e) { return "bind: " + e.message(); });
  server_ = std::move(server);
  return {};
}

common::Expected<std::string, std::string> SingleInstance::hand_over(const LaunchMessage& message,
                                                                  std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The primary may hold the lock but not serve yet: try again until the deadline.
  for (;;) {
    auto fd = common::local_socket::connect_same_user(socket_path_);
    if (fd) {
      bool sent = write_all(*fd, encode_launch(message));
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto answer = sent ? read_line(*fd, static_cast<int>(std::max<int64_t>(ms.count(), 100))) : std::nullopt;
      ::close(*fd);
      if (answer && *answer == "ok") return std::string();
      if (answer && answer->starts_with("ok ")) return answer->substr(3);
      return std::unexpected("the running instance did not accept the launch");
    }
    if (fd.error().value() == EACCES) return std::unexpected("the running instance belongs to another user");
    if (fd.error().value() == ENAMETOOLONG) return std::unexpected("socket path too long");
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected("connect: " + fd.error().message());
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

void SingleInstance::release() {
  if (server_) {
    server_->stop();
    server_->remove_socket_file();
    server_.reset();
  }
  if (lock_fd_ >= 0) {
    ::close(lock_fd_);  // releases the lock
    lock_fd_ = -1;
  }
}

SingleInstance::~SingleInstance() { release(); }

}  // namespace tavrin_app_lib::lifecycle
