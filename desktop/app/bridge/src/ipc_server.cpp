#include "tavrin/bridge/ipc_server.hpp"

#include <common/local_socket.hpp>
#include <common/log.hpp>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "common/home.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "tavrin/lib.hpp"

namespace tavrin_app_lib::ipc_server {
namespace {

constexpr const char* kIpcServerTarget = "tavrin_app_lib::ipc_server";
using common::json::Value;
using ipc_protocol::Response;
using ipc_protocol::RpcError;

// The application's signed-in check and its one server (start/stop below), kept in its state.
struct SignedIn {
  std::mutex m;
  SignedInCheck check;
};
struct Running {
  std::mutex m;
  std::unique_ptr<Server> server;
  // The notice of a socket path another user holds is offered until a page has heard it; `stopping`
  // (under notice_m) ends the wait.
  std::mutex notice_m;
  std::condition_variable notice_cv;
  bool stopping = false;
};

// How often a notice nobody has heard yet is offered to the pages again.
constexpr std::chrono::milliseconds kNoticeRetry{500};

// The owner of what stands at `path` where that is another user's; none otherwise.
std::optional<uid_t> held_by_another_user(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return std::nullopt;
  return st.st_uid;
}

// The socket's path is another user's: the Bridge plugin, which calls that path, cannot reach this
// application. Told in the log and to the page, as a toast that stays offered until a page is there to
// show it (the server starts before any page has connected).
void tell_socket_taken(shell::App& app, const std::shared_ptr<Running>& running, const std::string& path, uid_t owner) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string own_place = (runtime && *runtime ? std::string(runtime) : "/run/user/" + std::to_string(::geteuid())) +
                                "/tavrin_app.sock";
  const std::string message = fmt::format(
      "{} belongs to {}, not to {} who runs this program: the Bridge plugin in DaVinci Resolve cannot reach "
      "Tavrin through it. Start both Tavrin and DaVinci Resolve with TAVRIN_APP_SOCKET set to a path of this user's "
      "(such as TAVRIN_APP_SOCKET={}), or have {} remove {}",
      path, common::user_name(owner), common::user_name(::geteuid()), own_place, common::user_name(owner), path);
  common::log::warn(kIpcServerTarget, "[IPC] The application's socket is taken: {}", message);
  // The page shows UTF-8 only: a path's other bytes as U+FFFD.
  const std::string payload =
      common::to_json_string(ToastNotification{"Resolve 插件通道被占用", common::lossy_utf8(message), NotificationType::Warn});
  app.spawn_blocking([&app, running, payload] {
    for (;;) {
      if (app.emit_to_pages(kToastEvent, payload) > 0) return;
      std::unique_lock lock(running->notice_m);
      if (running->notice_cv.wait_for(lock, kNoticeRetry, [&] { return running->stopping; })) return;
    }
  });
}

bool write_response(common::local_socket::Connection& c, const Response& r) {
  std::string line;
  try {
    line = ipc_protocol::serialize(r);
  } catch (const std::exception& e) {
    common::log::error(kIpcServerTarget, "[IPC] Failed to serialize response: {}", e.what());
    return true;  // the connection goes on without this answer
  }
  line += '\n';
  return c.write(line);
}

}  // namespace

std::string app_socket_path() {
  const char* env = std::getenv("TAVRIN_APP_SOCKET");
  if (env && *env) return env;
  return APP_SOCKET_PATH;
}

void set_signed_in_check(shell::App& app, SignedInCheck check) {
  app.manage(std::make_shared<SignedIn>());
  auto state = app.state<SignedIn>();
  std::lock_guard l(state->m);
  state->check = std::move(check);
}

namespace handler {

Value handle_ping() {
  Value v = Value::object();
  v.as_object().emplace_back("pong", true);
  v.as_object().emplace_back("version", "0.7.2");
  v.as_object().emplace_back("protocolVersion", 1);
  return v;
}

Value handle_auth_check(shell::App& app) {
  SignedInCheck check;
  if (auto state = app.state<SignedIn>()) {
    std::lock_guard l(state->m);
    check = state->check;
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

common::Expected<Value, RpcError> dispatch(const ipc_protocol::Request& req, shell::App& app, std::stop_token stop) {
  if (req.method == "auth.check") {
    // The secure store may wait on the keyring: on the blocking pool, at most five seconds.
    auto r = app.run_blocking_for(std::chrono::seconds(HANDLER_TIMEOUT_SECS), [&app] { return handle_auth_check(app); }, stop);
    if (!r) return std::unexpected(RpcError{ipc_protocol::TIMEOUT, "Request timed out"});
    return std::move(*r);
  }
  if (req.method == "app.ping") return handle_ping();
  return std::unexpected(RpcError{ipc_protocol::METHOD_NOT_FOUND, "Method not found: " + req.method});
}

}  // namespace handler

struct Server::Impl {
  shell::App& app;
  std::string path;
  std::chrono::milliseconds idle_timeout;
  std::unique_ptr<common::local_socket::Server> server;
  common::local_socket::OwnedSocketFile socket_file;  // kept after stop, for remove_own_socket

  Impl(shell::App& a, std::string p, std::chrono::milliseconds idle) : app(a), path(std::move(p)), idle_timeout(idle) {}
};

namespace {

// Runs the method: auth.check waits on the blocking pool under the five-second limit of the injected
// clock (or until the server stops), the rest is answered at once.
Response answer(shell::App& app, const ipc_protocol::Request& req, const std::stop_token& stop) {
  Value id = req.id ? *req.id : Value(nullptr);
  auto r = handler::dispatch(req, app, stop);
  if (r) return Response::ok(id, std::move(*r));
  if (r.error().code == ipc_protocol::TIMEOUT)
    common::log::error(kIpcServerTarget, "[IPC] Handler timed out after {}s: {}", HANDLER_TIMEOUT_SECS, req.method);
  return Response::err(id, r.error().code, r.error().message);
}

void handle_connection(shell::App& app, common::local_socket::Connection& c, std::chrono::milliseconds idle) {
  using Read = common::local_socket::Connection::Read;
  std::string line;
  for (;;) {
    // A client that sends nothing (or trickles a line) for the idle bound holds its place no longer.
    auto r = c.read_line(line, {.max_bytes = MAX_LINE_BYTES, .total_timeout = idle, .final_line_at_end = true});
    if (r == Read::TooLong) {
      common::log::warn(kIpcServerTarget, "[IPC] 单条请求超过 {} 字节上限，断开连接", MAX_LINE_BYTES);
      write_response(c, Response::err(nullptr, ipc_protocol::INVALID_REQUEST, "Request too large"));
      return;
    }
    if (r != Read::Line) return;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto req = ipc_protocol::parse_request(common::lossy_utf8(line));
    Response resp = req ? answer(app, *req, c.stop_token()) : Response::err(nullptr, ipc_protocol::PARSE_ERROR, "Parse error");
    if (!write_response(c, resp)) return;
  }
}

}  // namespace

Server::Server(shell::App& app, std::string path, std::chrono::milliseconds idle_timeout)
    : impl_(std::make_shared<Impl>(app, std::move(path), idle_timeout)) {}

Server::~Server() { stop(); }

bool Server::start() {
  auto& s = *impl_;
  if (s.server) return true;
  common::local_socket::ServerOptions options{.path = s.path, .log_target = kIpcServerTarget, .log_prefix = "[IPC]"};
  options.clock = s.app.clock_ptr();
  options.max_clients_per_peer = MAX_CLIENTS_PER_PROCESS;
  options.refusal = ipc_protocol::serialize(Response::err(nullptr, ipc_protocol::TOO_MANY_CONNECTIONS,
                                                          "Too many connections")) + "\n";
  options.let_go_idle_at_cap = true;
  auto server = common::local_socket::Server::start(
      std::move(options), [app = &s.app, idle = s.idle_timeout](const std::shared_ptr<common::local_socket::Connection>& c) {
        handle_connection(*app, *c, idle);
      });
  if (!server) {
    int err = server.error().value();
    common::log::error(kIpcServerTarget, "[IPC] Failed to bind Unix socket at {}: {}", s.path, common::os_error_text(err));
    return false;
  }
  s.server = std::move(*server);
  s.socket_file = s.server->socket_file();
  common::log::info(kIpcServerTarget, "[IPC] Listening on {}", s.path);
  return true;
}

bool Server::remove_own_socket() const { return impl_->socket_file.remove(); }

void Server::stop() {
  auto& s = *impl_;
  if (!s.server) return;
  s.server->stop();
  s.server.reset();
  common::log::info(kIpcServerTarget, "[IPC] Server task exited");
}

void start(shell::App& app) {
  auto running = std::make_shared<Running>();
  if (!app.manage(running)) {
    common::log::warn(kIpcServerTarget, "[IPC] Server already started");
    return;
  }
  std::lock_guard l(running->m);
  const std::string path = app_socket_path();
  running->server = std::make_unique<Server>(app, path);
  if (!running->server->start())
    if (auto owner = held_by_another_user(path)) tell_socket_taken(app, running, path, *owner);
}

void stop(shell::App& app) {
  if (auto running = app.state<Running>()) {
    {
      std::lock_guard notice(running->notice_m);
      running->stopping = true;
    }
    running->notice_cv.notify_all();
    // Only the socket this application bound is removed, never one another process put at the path.
    std::lock_guard l(running->m);
    if (running->server) {
      running->server->stop();
      running->server->remove_own_socket();
    }
  }
  common::log::info(kIpcServerTarget, "[IPC] Server stopped");
}

}  // namespace tavrin_app_lib::ipc_server
