#include "tavrin/bridge/ipc_server.hpp"

#include <common/log.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace tavrin_app_lib::ipc_server {
namespace {

constexpr const char* kTarget = "tavrin_app_lib::ipc_server";
using common::json::Value;
using ipc_protocol::Response;
using ipc_protocol::RpcError;

std::mutex g_check_mu;
SignedInCheck g_check;

std::string os_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

// UTF-8 with invalid sequences replaced by U+FFFD.
std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 && c >= 0xC2 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E && c <= 0xF4 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 0x2;
    if (ok && len == 3) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
    }
    if (ok && len == 4) {
      auto c1 = static_cast<unsigned char>(s[i + 1]);
      ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool write_all(int fd, std::string_view data) {
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

bool write_response(int fd, const Response& r) {
  std::string line;
  try {
    line = ipc_protocol::serialize(r);
  } catch (const std::exception& e) {
    common::log::error(kTarget, "[IPC] Failed to serialize response: {}", e.what());
    return true;  // the connection goes on without this answer
  }
  line += '\n';
  return write_all(fd, line);
}

// Removes a socket left by an earlier run, but nothing else: /tmp is shared.
void remove_stale_socket(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return;
  if (S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) ::unlink(path.c_str());
}

}  // namespace

std::string app_socket_path() {
  const char* env = std::getenv("TAVRIN_APP_SOCKET");
  if (env && *env) return env;
  return APP_SOCKET_PATH;
}

void set_signed_in_check(SignedInCheck check) {
  std::lock_guard l(g_check_mu);
  g_check = std::move(check);
}

namespace handler {

Value handle_ping() {
  Value v = Value::object();
  v.as_object().emplace_back("pong", true);
  v.as_object().emplace_back("version", "0.7.2");
  v.as_object().emplace_back("protocolVersion", 1);
  return v;
}

Value handle_auth_check(shell::App&) {
  SignedInCheck check;
  {
    std::lock_guard l(g_check_mu);
    check = g_check;
  }
  bool signed_in = false;
  if (check) {
    auto r = check();
    signed_in = r && *r;
  }
  Value v = Value::object();
  v.as_object().emplace_back("authorized", signed_in);
  if (!signed_in) v.as_object().emplace_back("message", "请打开 Tavrin App 并登录后使用此功能");
  return v;
}

std::expected<Value, RpcError> dispatch(const ipc_protocol::Request& req, shell::App& app) {
  if (req.method == "auth.check") {
    auto task = std::make_shared<std::packaged_task<Value()>>([&app] { return handle_auth_check(app); });
    auto fut = task->get_future();
    app.spawn_blocking([task] { (*task)(); });
    try {
      return fut.get();
    } catch (const std::exception& e) {
      return std::unexpected(RpcError{ipc_protocol::INTERNAL_ERROR, e.what()});
    }
  }
  if (req.method == "app.ping") return handle_ping();
  return std::unexpected(RpcError{ipc_protocol::METHOD_NOT_FOUND, "Method not found: " + req.method});
}

}  // namespace handler

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  shell::App& app;
  std::string path;
  int listen_fd = -1;
  dev_t bound_dev = 0;  // the socket file this server bound
  ino_t bound_ino = 0;
  timespec bound_ctime{};  // inode numbers are reused once a file is gone
  bool bound = false;
  std::atomic<bool> stop_flag{false};
  std::thread accept_thread;
  std::mutex mu;
  std::vector<int> conn_fds;
  std::vector<std::thread> conn_threads;

  Impl(shell::App& a, std::string p) : app(a), path(std::move(p)) {}

  // Runs the method under the five-second limit of the injected clock.
  Response answer(const ipc_protocol::Request& req) {
    Value id = req.id ? *req.id : Value(nullptr);
    if (req.method != "auth.check") {
      // Answered at once, without touching the blocking pool.
      auto r = handler::dispatch(req, app);
      if (r) return Response::ok(id, std::move(*r));
      return Response::err(id, r.error().code, r.error().message);
    }
    auto promise = std::make_shared<std::promise<std::expected<Value, RpcError>>>();
    auto fut = promise->get_future();
    auto self = shared_from_this();
    std::thread([self, promise, req] {
      try {
        promise->set_value(handler::dispatch(req, self->app));
      } catch (const std::exception& e) {
        promise->set_value(std::unexpected(RpcError{ipc_protocol::INTERNAL_ERROR, e.what()}));
      }
    }).detach();
    auto& clock = app.clock();
    const auto start = clock.now();
    const auto limit = std::chrono::seconds(HANDLER_TIMEOUT_SECS);
    bool ready;
    if (dynamic_cast<common::SystemClock*>(&clock)) {
      ready = fut.wait_for(limit) == std::future_status::ready;
    } else {
      while (!(ready = fut.wait_for(std::chrono::milliseconds(5)) == std::future_status::ready))
        if (clock.now() - start >= limit) break;
    }
    if (!ready) {
      common::log::error(kTarget, "[IPC] Handler timed out after {}s: {}", HANDLER_TIMEOUT_SECS, req.method);
      return Response::err(id, ipc_protocol::TIMEOUT, "Request timed out");
    }
    auto r = fut.get();
    if (r) return Response::ok(id, std::move(*r));
    return Response::err(id, r.error().code, r.error().message);
  }

  void handle_connection(int fd) {
    std::string buf;
    char chunk[65536];
    bool eof = false;
    for (;;) {
      auto nl = buf.find('\n');
      if (nl == std::string::npos && !eof) {
        if (buf.size() >= MAX_LINE_BYTES) {
          common::log::warn(kTarget, "[IPC] 单条请求超过 {} 字节上限，断开连接", MAX_LINE_BYTES);
          write_response(fd, Response::err(nullptr, ipc_protocol::INVALID_REQUEST, "Request too large"));
          break;
        }
        ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, MAX_LINE_BYTES - buf.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          eof = true;
          if (buf.empty()) break;
          continue;
        }
        buf.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      std::string line = nl == std::string::npos ? std::move(buf) : buf.substr(0, nl);
      buf = nl == std::string::npos ? std::string() : buf.substr(nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      auto req = ipc_protocol::parse_request(lossy_utf8(line));
      Response resp = req ? answer(*req) : Response::err(nullptr, ipc_protocol::PARSE_ERROR, "Parse error");
      if (!write_response(fd, resp)) break;
      if (eof && buf.empty()) break;
    }
    std::lock_guard l(mu);
    std::erase(conn_fds, fd);
    ::close(fd);
  }

  void accept_loop() {
    common::log::info(kTarget, "[IPC] Listening on {}", path);
    while (!stop_flag.load(std::memory_order_relaxed)) {
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (!stop_flag.load(std::memory_order_relaxed)) common::log::error(kTarget, "[IPC] accept error: {}", os_text(errno));
        break;
      }
      // Only processes of this user may ask.
      ucred cred{};
      socklen_t len = sizeof cred;
      if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) {
        common::log::warn(kTarget, "[IPC] Refused a client of uid {}", cred.uid);
        ::close(fd);
        continue;
      }
      std::lock_guard l(mu);
      conn_fds.push_back(fd);
      auto self = shared_from_this();
      conn_threads.emplace_back([self, fd] { self->handle_connection(fd); });
    }
    ::close(listen_fd);
    common::log::info(kTarget, "[IPC] Server task exited");
  }
};

Server::Server(shell::App& app, std::string path) : impl_(std::make_shared<Impl>(app, std::move(path))) {}

Server::~Server() {
  stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard l(impl_->mu);
    for (int fd : impl_->conn_fds) ::shutdown(fd, SHUT_RDWR);
    threads = std::move(impl_->conn_threads);
  }
  for (auto& t : threads) t.join();
}

bool Server::start() {
  auto& s = *impl_;
  remove_stale_socket(s.path);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int err = 0;
  if (fd < 0) {
    err = errno;
  } else if (s.path.size() >= sizeof addr.sun_path) {
    err = ENAMETOOLONG;
  } else {
    std::memcpy(addr.sun_path, s.path.c_str(), s.path.size() + 1);
    // Bound, then made private, and only then listening: nobody else can connect in between.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::chmod(s.path.c_str(), 0600) != 0 ||
        ::listen(fd, 64) != 0)
      err = errno;
  }
  if (err) {
    common::log::error(kTarget, "[IPC] Failed to bind Unix socket at {}: {}", s.path, os_text(err));
    if (fd >= 0) ::close(fd);
    return false;
  }
  s.listen_fd = fd;
  struct stat st {};
  if (::lstat(s.path.c_str(), &st) == 0) {
    s.bound_dev = st.st_dev;
    s.bound_ino = st.st_ino;
    s.bound_ctime = st.st_ctim;
    s.bound = true;
  }
  s.accept_thread = std::thread([self = impl_] { self->accept_loop(); });
  return true;
}

bool Server::remove_own_socket() const {
  const auto& s = *impl_;
  struct stat st {};
  if (!s.bound || ::lstat(s.path.c_str(), &st) != 0) return false;
  if (!S_ISSOCK(st.st_mode) || st.st_dev != s.bound_dev || st.st_ino != s.bound_ino ||
      st.st_ctim.tv_sec != s.bound_ctime.tv_sec || st.st_ctim.tv_nsec != s.bound_ctime.tv_nsec)
    return false;
  return ::unlink(s.path.c_str()) == 0;
}

void Server::stop() {
  auto& s = *impl_;
  if (s.stop_flag.exchange(true)) return;
  if (s.listen_fd >= 0) ::shutdown(s.listen_fd, SHUT_RDWR);
  if (s.accept_thread.joinable()) s.accept_thread.join();
}

namespace {
std::mutex g_server_mu;
std::unique_ptr<Server>* g_server = nullptr;  // set once per process
}  // namespace

void start(shell::App& app) {
  std::lock_guard l(g_server_mu);
  if (g_server) {
    common::log::warn(kTarget, "[IPC] Server already started");
    return;
  }
  g_server = new std::unique_ptr<Server>(std::make_unique<Server>(app, app_socket_path()));
  (*g_server)->start();
}

void stop() {
  {
    // Only the socket this process bound is removed, never one another process put at the path.
    std::lock_guard l(g_server_mu);
    if (g_server && *g_server) {
      (*g_server)->stop();
      (*g_server)->remove_own_socket();
    }
  }
  common::log::info(kTarget, "[IPC] Server stopped");
}

}  // namespace tavrin_app_lib::ipc_server
