#include "instance_channel.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fcntl.h>

#include <atomic>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "common/json.hpp"
#include "common/log.hpp"
#include "tavrin/build_info.hpp"
#include "tavrin/lifecycle/single_instance.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"

namespace fs = std::filesystem;

namespace tavrin_app_lib {
namespace {

constexpr std::string_view kTarget = "tavrin_app_lib::instance_channel";
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;

bool fill_address(sockaddr_un& addr, const fs::path& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string s = path.string();
  if (s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool same_user(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == ::getuid();
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads one line (without its line feed); nullopt at the end of the stream or past the limit.
std::optional<std::string> read_line(int fd, std::string& buffer) {
  for (;;) {
    auto nl = buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    if (buffer.size() > kMaxLine) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

std::string line_of(const common::json::Value& v) { return common::json::dump(v) + "\n"; }

}  // namespace

fs::path instance_channel_path(const fs::path& runtime_dir) {
  return runtime_dir / build_info::kBundleId / "command.sock";
}

struct InstanceChannelServer::Impl {
  shell::App& app;
  const shell::CommandTable& table;
  fs::path path;
  int listen_fd = -1;
  int wake[2] = {-1, -1};
  std::thread acceptor;
  std::mutex m;
  std::list<std::thread> clients;
  std::list<int> client_fds;
  std::atomic<bool> stopping{false};
  lifecycle::OwnedSocketFile socket_file;

  Impl(shell::App& a, const shell::CommandTable& t, fs::path p) : app(a), table(t), path(std::move(p)) {}

  void serve_client(int fd) {
    std::string buffer;
    auto line = read_line(fd, buffer);
    auto req = line ? common::json::parse(*line) : std::unexpected(std::string("no request"));
    if (!req || !req->is_object()) {
      write_all(fd, "{\"error\":\"bad request\"}\n");
      return;
    }
    if (const auto* l = req->find("listen"); l && l->is_bool() && l->as_bool()) {
      auto write_m = std::make_shared<std::mutex>();
      int id = app.listen([fd, write_m](std::string_view event, const std::string& payload) {
        auto p = common::json::parse(payload);
        common::json::Value v = common::json::Value::object();
        v.set("event", std::string(event));
        v.set("payload", p ? std::move(*p) : common::json::Value(payload));
        std::lock_guard lock(*write_m);
        write_all(fd, line_of(v));
      });
      {
        std::lock_guard lock(*write_m);
        write_all(fd, "{\"listening\":true}\n");
      }
      // Until the client closes (or the server stops, which shuts the connection down).
      char c;
      while (::recv(fd, &c, 1, 0) > 0) {
      }
      app.unlisten(id);
      return;
    }
    const auto* name = req->find("invoke");
    if (!name || !name->is_string()) {
      write_all(fd, "{\"error\":\"bad request\"}\n");
      return;
    }
    shell::Invocation inv;
    inv.name = name->as_string();
    if (const auto* raw = req->find("raw"); raw && raw->is_string()) inv.raw_bytes = raw->as_string();
    else if (const auto* args = req->find("args")) inv.args = *args;
    else inv.args = common::json::Value::object();
    auto write_m = std::make_shared<std::mutex>();
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto finished = std::make_shared<bool>(false);
    inv.on_channel = [fd, write_m](const common::json::Value&, const std::string& msg) {
      auto p = common::json::parse(msg);
      common::json::Value v = common::json::Value::object();
      v.set("channel", p ? std::move(*p) : common::json::Value(msg));
      std::lock_guard lock(*write_m);
      write_all(fd, line_of(v));
    };
    inv.respond = [fd, write_m, done, finished](bool ok, const std::string& json) {
      auto p = common::json::parse(json);
      common::json::Value v = common::json::Value::object();
      v.set("ok", ok);
      v.set("answer", p ? std::move(*p) : common::json::Value(json));
      {
        std::lock_guard lock(*write_m);
        write_all(fd, line_of(v));
      }
      std::lock_guard lock(done->first);
      *finished = true;
      done->second.notify_all();
    };
    if (!shell::dispatch(app, table, std::move(inv))) {
      common::json::Value v = common::json::Value::object();
      v.set("handled", false);
      v.set("answer", shell::unknown_command_message(name->as_string()));
      write_all(fd, line_of(v));
      return;
    }
    std::unique_lock lock(done->first);
    done->second.wait(lock, [&] { return *finished || stopping.load(); });
  }

  void accept_loop() {
    for (;;) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 || (fds[1].revents & POLLIN)) return;
      int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      if (!same_user(c)) {
        common::log::warn(kTarget, "[Command] Refused a connection from another user");
        ::close(c);
        continue;
      }
      std::lock_guard lock(m);
      client_fds.push_back(c);
      clients.emplace_back([this, c] {
        serve_client(c);
        std::lock_guard inner(m);
        client_fds.remove(c);
        ::close(c);
      });
    }
  }
};

std::unique_ptr<InstanceChannelServer> InstanceChannelServer::start(shell::App& app, const shell::CommandTable& table,
                                                                    const fs::path& path) {
  auto impl = std::make_unique<Impl>(app, table, path);
  sockaddr_un addr;
  if (!fill_address(addr, path)) return nullptr;
  // The folder is the instance's private folder (0700, ours); a stale socket there is ours too.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != ::getuid()) {
      common::log::error(kTarget, "[Command] {} exists and is not our socket", path.string());
      return nullptr;
    }
    ::unlink(path.c_str());
  }
  impl->listen_fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (impl->listen_fd < 0 || ::bind(impl->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(impl->listen_fd, 16) != 0 || ::pipe2(impl->wake, O_CLOEXEC) != 0) {
    common::log::error(kTarget, "[Command] Cannot serve {}: {}", path.string(), std::strerror(errno));
    if (impl->listen_fd >= 0) ::close(impl->listen_fd);
    return nullptr;
  }
  impl->socket_file = lifecycle::OwnedSocketFile::record(path);
  impl->acceptor = std::thread([raw = impl.get()] { raw->accept_loop(); });
  auto server = std::unique_ptr<InstanceChannelServer>(new InstanceChannelServer());
  server->impl_ = std::move(impl);
  common::log::info(kTarget, "[Command] Listening on {}", path.string());
  return server;
}

void InstanceChannelServer::stop() {
  if (!impl_ || impl_->stopping.exchange(true)) return;
  char x = 1;
  [[maybe_unused]] auto n = ::write(impl_->wake[1], &x, 1);
  impl_->acceptor.join();
  std::list<std::thread> clients;
  {
    std::lock_guard lock(impl_->m);
    for (int fd : impl_->client_fds) ::shutdown(fd, SHUT_RDWR);
    clients.swap(impl_->clients);
  }
  for (auto& t : clients) t.join();
  ::close(impl_->listen_fd);
  ::close(impl_->wake[0]);
  ::close(impl_->wake[1]);
  impl_->socket_file.remove();
}

InstanceChannelServer::~InstanceChannelServer() { stop(); }

namespace {
int connect_to(const fs::path& path) {
  sockaddr_un addr;
  if (!fill_address(addr, path)) return -1;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || !same_user(fd)) {
    ::close(fd);
    return -1;
  }
  return fd;
}
}  // namespace

std::optional<int> invoke_in_instance(const fs::path& path, const std::string& name, const std::string& args_text) {
  int fd = connect_to(path);
  if (fd < 0) return std::nullopt;
  common::json::Value req = common::json::Value::object();
  req.set("invoke", name);
  if (args_text.empty()) req.set("args", common::json::Value::object());
  else if (auto v = common::json::parse(args_text)) req.set("args", std::move(*v));
  else req.set("raw", args_text);
  if (!write_all(fd, line_of(req))) {
    ::close(fd);
    return std::nullopt;
  }
  std::string buffer;
  int status = 1;
  while (auto line = read_line(fd, buffer)) {
    auto v = common::json::parse(*line);
    if (!v) break;
    if (const auto* ch = v->find("channel")) {
      std::fprintf(stderr, "%s\n", common::json::dump(*ch).c_str());
      continue;
    }
    const auto* answer = v->find("answer");
    const auto* ok = v->find("ok");
    std::string text = answer ? common::json::dump(*answer) : *line;
    if (ok && ok->is_bool() && ok->as_bool()) {
      std::printf("%s\n", text.c_str());
      status = 0;
    } else {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
    break;
  }
  std::fflush(stdout);
  ::close(fd);
  return status;
}

std::optional<int> listen_to_instance(const fs::path& path) {
  int fd = connect_to(path);
  if (fd < 0) return std::nullopt;
  if (!write_all(fd, "{\"listen\":true}\n")) {
    ::close(fd);
    return 1;
  }
  std::string buffer;
  while (auto line = read_line(fd, buffer)) {
    std::printf("%s\n", line->c_str());
    std::fflush(stdout);
  }
  ::close(fd);
  return 0;
}

}  // namespace tavrin_app_lib
