#include "instance_channel.hpp"
#include "progress_line.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include "common/json.hpp"
#include "common/log.hpp"
#include "tavrin/build_info.hpp"
#include "common/local_socket.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"

namespace fs = std::filesystem;

namespace tavrin_app_lib {
namespace {

constexpr std::string_view kTarget = "tavrin_app_lib::instance_channel";
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;
constexpr std::string_view kExitingMessage = "the application is exiting; the command did not finish";
constexpr std::chrono::milliseconds kRequestTimeout{10000};

using common::local_socket::write_all;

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

namespace {
// What serves one client; shared with the server's handler threads, which may outlive the channel
// object when a command does not return.
struct Serving {
  shell::App& app;
  const shell::CommandTable& table;

  void serve_client(const std::shared_ptr<common::local_socket::Connection>& conn) {
    using common::local_socket::Connection;
    std::string line;
    // A client that connects and does not send its request in time holds no thread.
    auto read = conn->read_line(line, {.max_bytes = kMaxLine, .total_timeout = kRequestTimeout});
    auto req = read == Connection::Read::Line ? common::json::parse(line) : std::unexpected(std::string("no request"));
    if (!req || !req->is_object()) {
      conn->write("{\"error\":\"bad request\"}\n");
      return;
    }
    if (const auto* l = req->find("listen"); l && l->is_bool() && l->as_bool()) {
      std::weak_ptr<Connection> weak = conn;
      int id = app.listen([weak](std::string_view event, const std::string& payload) {
        auto c = weak.lock();
        if (!c) return;
        auto p = common::json::parse(payload);
        common::json::Value v = common::json::Value::object();
        v.set("event", std::string(event));
        v.set("payload", p ? std::move(*p) : common::json::Value(payload));
        c->write(line_of(v));
      });
      conn->write("{\"listening\":true}\n");
      // Until the client closes (or the server stops, which ends the reading side).
      conn->wait_for_end();
      app.unlisten(id);
      return;
    }
    const auto* name = req->find("invoke");
    if (!name || !name->is_string()) {
      conn->write("{\"error\":\"bad request\"}\n");
      return;
    }
    shell::Invocation inv;
    inv.name = name->as_string();
    if (const auto* raw = req->find("raw"); raw && raw->is_string()) inv.raw_bytes = raw->as_string();
    else if (const auto* args = req->find("args")) inv.args = *args;
    else inv.args = common::json::Value::object();
    if (const auto* cwd = req->find("cwd"); cwd && cwd->is_string() && cwd->as_string().starts_with('/'))
      inv.cwd = cwd->as_string();
    struct Done {
      std::mutex m;
      std::condition_variable_any cv;
      bool finished = false;
    };
    auto done = std::make_shared<Done>();
    inv.on_channel = [conn](const common::json::Value&, const std::string& msg) {
      auto p = common::json::parse(msg);
      common::json::Value v = common::json::Value::object();
      v.set("channel", p ? std::move(*p) : common::json::Value(msg));
      conn->write(line_of(v));
    };
    inv.respond = [conn, done](bool ok, const std::string& json) {
      std::lock_guard lock(done->m);
      if (done->finished) return;  // the client was already told the application is exiting
      done->finished = true;
      auto p = common::json::parse(json);
      common::json::Value v = common::json::Value::object();
      v.set("ok", ok);
      v.set("answer", p ? std::move(*p) : common::json::Value(json));
      conn->write(line_of(v));
      done->cv.notify_all();
    };
    if (!shell::dispatch(app, table, std::move(inv))) {
      common::json::Value v = common::json::Value::object();
      v.set("handled", false);
      v.set("answer", shell::unknown_command_message(name->as_string()));
      conn->write(line_of(v));
      return;
    }
    std::unique_lock lock(done->m);
    done->cv.wait(lock, conn->stop_token(), [&] { return done->finished; });
    if (!done->finished) {
      // The instance is exiting: the caller gets an answer instead of waiting for one that may never come.
      done->finished = true;
      common::json::Value v = common::json::Value::object();
      v.set("ok", false);
      v.set("answer", std::string(kExitingMessage));
      conn->write(line_of(v));
    }
  }
};
}  // namespace

struct InstanceChannelServer::Impl {
  std::unique_ptr<common::local_socket::Server> server;
};

std::unique_ptr<InstanceChannelServer> InstanceChannelServer::start(shell::App& app, const shell::CommandTable& table,
                                                                    const fs::path& path) {
  auto serving = std::make_shared<Serving>(Serving{app, table});
  common::local_socket::ServerOptions options{.path = path, .log_target = std::string(kTarget), .log_prefix = "[Command]"};
  options.clock = app.clock_ptr();
  options.max_clients_per_peer = 16;
  auto server = common::local_socket::Server::start(
      std::move(options), [serving](const std::shared_ptr<common::local_socket::Connection>& c) { serving->serve_client(c); });
  if (!server) {
    common::log::error(kTarget, "[Command] Cannot serve {}: {}", path.string(), server.error().message());
    return nullptr;
  }
  auto channel = std::unique_ptr<InstanceChannelServer>(new InstanceChannelServer());
  channel->impl_ = std::make_unique<Impl>(Impl{std::move(*server)});
  common::log::info(kTarget, "[Command] Listening on {}", path.string());
  return channel;
}

void InstanceChannelServer::stop() {
  if (!impl_ || !impl_->server) return;
  impl_->server->stop();
  impl_->server->remove_socket_file();
}

InstanceChannelServer::~InstanceChannelServer() { stop(); }

namespace {

// Whether a process holds the single-instance lock beside `socket_path`: read from the kernel's
// lock table, without taking the lock (which would race with an instance that is starting).
bool instance_lock_held(const fs::path& socket_path) {
  struct stat st {};
  if (::stat((socket_path.parent_path() / "instance.lock").c_str(), &st) != 0) return false;
  char want[64];
  std::snprintf(want, sizeof want, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                static_cast<unsigned long>(st.st_ino));
  std::ifstream locks("/proc/locks");
  std::string line;
  while (std::getline(locks, line))
    if (line.find(" FLOCK ") != std::string::npos && line.find("->") == std::string::npos &&
        line.find(std::string(" ") + want + " ") != std::string::npos)
      return true;
  return false;
}

// Connects to the running instance. nullopt: no instance runs; -1: one runs but cannot be reached
// (said on standard error).
std::optional<int> connect_to(const fs::path& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto fd = common::local_socket::connect_same_user(path);
    if (fd) return *fd;
    int e = fd.error().value();
    bool nobody = e == ENOENT || e == ECONNREFUSED;
    if (nobody && !instance_lock_held(path)) return std::nullopt;
    // An instance that is starting (it holds the lock, its socket comes next) or busy: wait a little.
    if ((nobody || e == EAGAIN) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    if (e == EACCES)
      std::fprintf(stderr, "tavrin: the command socket %s belongs to another user; not running the command\n", path.c_str());
    else if (nobody)
      std::fprintf(stderr,
                   "tavrin: an instance is running but its command socket %s does not answer; not running the "
                   "command in a second process. Quit the instance (or end it) and try again\n",
                   path.c_str());
    else
      std::fprintf(stderr, "tavrin: cannot reach the running instance at %s: %s; not running the command\n",
                   path.c_str(), fd.error().message().c_str());
    return -1;
  }
}
}  // namespace

std::optional<int> invoke_in_instance(const fs::path& path, const std::string& name, const std::string& args_text,
                                      bool raw) {
  auto connected = connect_to(path);
  if (!connected) return std::nullopt;
  if (*connected < 0) return 1;
  int fd = *connected;
  common::json::Value req = common::json::Value::object();
  req.set("invoke", name);
  if (raw) req.set("raw", args_text);
  else if (args_text.empty()) req.set("args", common::json::Value::object());
  else if (auto v = common::json::parse(args_text)) req.set("args", std::move(*v));
  else req.set("raw", args_text);
  // Relative paths among the arguments mean the terminal's folder, not the instance's.
  std::error_code ec;
  if (auto cwd = fs::current_path(ec); !ec) req.set("cwd", cwd.string());
  if (!write_all(fd, line_of(req))) {
    ::close(fd);
    std::fprintf(stderr, "tavrin: the running instance closed the connection before taking the command\n");
    return 1;
  }
  std::string buffer;
  int status = 1;
  bool answered = false;
  auto progress = ProgressPrinter::for_stderr();
  while (auto line = read_line(fd, buffer)) {
    auto v = common::json::parse(*line);
    if (!v) break;
    if (const auto* ch = v->find("channel")) {
      progress.message(common::json::dump(*ch));
      continue;
    }
    progress.finish();
    answered = true;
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
  if (!answered)
    std::fprintf(stderr,
                 "tavrin: the connection to the running instance was dropped before the answer came; the "
                 "command may or may not have run\n");
  // A command given a progress channel may answer at once and go on working in the instance (a
  // scan): its progress and its end then come as the instance's events.
  if (answered && status == 0 && ::isatty(STDERR_FILENO) == 1)
    if (const auto* args = req.find("args"); args && args->is_object())
      for (const auto& member : args->as_object())
        if (member.key.find("rogress") != std::string::npos || member.key.find("hannel") != std::string::npos) {
          std::fprintf(stderr,
                       "tavrin: %s answered; work it started goes on in the running instance. Follow it with "
                       "`tavrin listen`, or ask the command's status command.\n",
                       name.c_str());
          break;
        }
  std::fflush(stdout);
  ::close(fd);
  return status;
}

std::optional<int> listen_to_instance(const fs::path& path) {
  auto connected = connect_to(path);
  if (!connected) return std::nullopt;
  if (*connected < 0) return 1;
  int fd = *connected;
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
