#include "instance_channel.hpp"
#include "progress_line.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "common/answer_parts.hpp"
#include "common/json.hpp"
#include "common/utf8.hpp"
#include "common/log.hpp"
#include "tavrin/build_info.hpp"
#include "common/local_socket.hpp"
#include "tavrin/lifecycle/run.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"

namespace fs = std::filesystem;

namespace tavrin_app_lib {
namespace {

constexpr std::string_view kInstanceChannelTarget = "tavrin_app_lib::instance_channel";
constexpr std::size_t kMaxLine = 16 * 1024 * 1024;
constexpr std::string_view kExitingMessage = "the application is exiting; the command did not finish";
constexpr std::chrono::milliseconds kRequestTimeout{10000};
// How long the answer waits for the task that gave it to return (normally at once).
constexpr std::chrono::milliseconds kTaskEndWait{5000};
// A follower's last line when the instance ends its following (it is exiting). A follower whose
// connection ends without it was cut off: it took nothing for the write time-out.
constexpr std::string_view kListeningEnds = "{\"listening\":false}\n";
// Followers hold a seat of the command socket (of its 64) for as long as they follow: past this many
// the next is refused, so that the other seats stay for calls, which a crowd of followers would
// otherwise keep waiting in the listen backlog.
constexpr std::size_t kMaxListeners = 48;

using common::local_socket::write_all;

// A successful answer's line is {"ok":true,"answer":ANSWER} or, for work that goes on after it,
// {"ok":true,"answer":ANSWER,"continues":true}: its head and its two possible ends, which no JSON
// value ANSWER ends with.
constexpr std::string_view kAnswerHead = "{\"ok\":true,\"answer\":";
const std::string kContinuesTail = ",\"continues\":true}";

// Reads one line (without its line feed); nullopt at the end of the stream or past the limit. What is
// taken of `buffer` is counted by `taken` and dropped once it is most of it, so a chunk of many short
// lines is not moved once per line.
// With `answer`, a successful answer's line is not read whole: its head is taken, `*answer` set, and
// the rest left for print_answer.
std::optional<std::string> read_line(int fd, std::string& buffer, std::size_t& taken, bool* answer = nullptr) {
  for (;;) {
    if (answer && std::string_view(buffer).substr(taken).starts_with(kAnswerHead)) {
      taken += kAnswerHead.size();
      *answer = true;
      return std::string();
    }
    auto nl = buffer.find('\n', taken);
    if (nl != std::string::npos) {
      std::string line = buffer.substr(taken, nl - taken);
      taken = nl + 1;
      return line;
    }
    buffer.erase(0, taken);
    taken = 0;
    if (buffer.size() > kMaxLine) return std::nullopt;
    char chunk[65536];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Prints the answer of a successful answer's line whose head read_line took, as it comes, on a line of
// its own: held back is only what could be the line's end. A standard output slower than the socket (a
// pager being read) does not hold the instance's command up: the socket is read on, and what standard
// output has not taken yet waits here; else no more than a chunk is held. False when the connection
// ends before the line does (what was printed is cut short) or standard output fails.
bool print_answer(int fd, std::string& buffer, std::size_t& taken, bool& continues) {
  std::fflush(stdout);
  struct stat st {};
  // A pipe, a terminal or a socket takes a write of PIPE_BUF bytes without blocking once poll says it
  // has room; a file takes any.
  const std::size_t most = ::fstat(STDOUT_FILENO, &st) == 0 && S_ISREG(st.st_mode) ? std::size_t{1} << 16 : PIPE_BUF;
  std::string held = buffer.substr(taken);  // read, and maybe the line's end
  std::string out;                          // the answer's, not yet printed
  std::size_t out_at = 0;
  std::string().swap(buffer);
  taken = 0;
  bool ended = false, complete = false;
  auto sort = [&] {
    if (auto nl = held.find('\n'); nl != std::string::npos) {
      std::string_view line(held.data(), nl);
      ended = true;
      continues = line.ends_with(kContinuesTail);
      if (continues) line.remove_suffix(kContinuesTail.size());
      else if (line.ends_with('}')) line.remove_suffix(1);
      else return;
      out.append(line).push_back('\n');
      complete = true;
      return;
    }
    if (held.size() > kContinuesTail.size()) {
      out.append(held, 0, held.size() - kContinuesTail.size());
      held.erase(0, held.size() - kContinuesTail.size());
    }
  };
  sort();
  while (!ended || out_at < out.size()) {
    pollfd p[2] = {{ended ? -1 : fd, POLLIN, 0}, {out_at < out.size() ? STDOUT_FILENO : -1, POLLOUT, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (p[1].revents != 0) {
      const ssize_t n = ::write(STDOUT_FILENO, out.data() + out_at, std::min(most, out.size() - out_at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      out_at += static_cast<std::size_t>(n);
      if (out_at == out.size()) out.clear(), out_at = 0;
      else if (out_at > (std::size_t{1} << 20) && out_at > out.size() / 2) out.erase(0, out_at), out_at = 0;
    }
    if (p[0].revents != 0) {
      char chunk[65536];
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ended = true;
        continue;
      }
      held.append(chunk, static_cast<std::size_t>(n));
      sort();
    }
  }
  return complete;
}

// The message of a line {"channel":MESSAGE}, as the instance writes it, without parsing it.
std::optional<std::string_view> channel_message(std::string_view line) {
  constexpr std::string_view head = "{\"channel\":";
  if (!line.starts_with(head) || !line.ends_with('}')) return std::nullopt;
  return line.substr(head.size(), line.size() - head.size() - 1);
}

std::string line_of(const common::json::Value& v) { return common::json::dump(v) + "\n"; }

// The heads of a failure's line and of the line for a name the instance does not know.
constexpr std::string_view kFailureHead = "{\"ok\":false,\"answer\":";
constexpr std::string_view kUnknownHead = "{\"handled\":false,\"answer\":";

// The answer of an answer's line that begins with `head`, as the instance wrote it, without parsing
// it; `continues` is set from the line's end.
std::optional<std::string_view> answer_of(std::string_view line, std::string_view head, bool& continues) {
  if (!line.starts_with(head)) return std::nullopt;
  line.remove_prefix(head.size());
  continues = line.ends_with(kContinuesTail);
  if (continues) line.remove_suffix(kContinuesTail.size());
  else if (line.ends_with('}')) line.remove_suffix(1);
  else return std::nullopt;
  return line;
}

// JSON text as it goes on a line of its own: as written, which the project's writers keep on one line;
// written again where it holds a line feed (or is empty: null).
std::string_view as_line_text(const std::string& json, std::string& rewritten) {
  if (json.empty()) return "null";
  if (json.find('\n') == std::string::npos) return json;
  auto v = common::json::parse(json);
  rewritten = common::json::dump(v ? *v : common::json::Value(json));
  return rewritten;
}

// Each message of `lines` (JSON texts, each followed by a line feed), as it goes on a line.
template <class F>
void for_each_message(std::string_view lines, F&& f) {
  while (!lines.empty()) {
    const std::size_t end = std::min(lines.find('\n'), lines.size());
    f(std::string_view(lines.substr(0, end)).empty() ? std::string_view("null") : lines.substr(0, end));
    lines.remove_prefix(std::min(end + 1, lines.size()));
  }
}


}  // namespace

fs::path instance_channel_path(const fs::path& runtime_dir) {
  return runtime_dir / build_info::kBundleId / "command.sock";
}

namespace {
// Runs `f` when the last copy of the holder goes away.
struct OnRelease {
  explicit OnRelease(std::function<void()> fn) : f(std::move(fn)) {}
  OnRelease(const OnRelease&) = delete;
  OnRelease& operator=(const OnRelease&) = delete;
  ~OnRelease() {
    if (f) f();
  }
  std::function<void()> f;
};

// What serves one client; shared with the server's handler threads, which may outlive the channel
// object when a command does not return.
struct Serving : std::enable_shared_from_this<Serving> {
  shell::App& app;
  const shell::CommandTable& table;
  // The clients of `tavrin listen`. Besides the application's events they get the progress messages of
  // every command invoked through this channel: work that goes on after its command has answered (a
  // scan) is followed there.
  std::mutex listeners_m;
  std::vector<std::weak_ptr<common::local_socket::Connection>> listeners;
  std::size_t following = 0;  // followers being served, at most kMaxListeners (under listeners_m)

  Serving(shell::App& a, const shell::CommandTable& t, std::chrono::milliseconds w) : app(a), table(t), write_timeout(w) {}
  const std::chrono::milliseconds write_timeout;

  // Lets a follower go that took nothing for the write time-out: it sees the end of its connection
  // without the last line the instance writes when it ends the following itself.
  void cut_off(common::local_socket::Connection& c, std::string_view who) const {
    common::log::warn(kInstanceChannelTarget, "[Command] Cutting off {} (process {}) that took nothing for {} ms", who, c.peer_pid(),
                      write_timeout.count());
    c.shut(true);
  }

  void to_listeners(const std::string& line) {
    std::vector<std::shared_ptr<common::local_socket::Connection>> to;
    {
      std::lock_guard lock(listeners_m);
      std::erase_if(listeners, [](const auto& w) { return w.expired(); });
      for (const auto& w : listeners)
        if (auto c = w.lock()) to.push_back(std::move(c));
    }
    // A listener that takes nothing within the write time-out (a stopped `tavrin listen`) is let go, so
    // that it holds up the work that reports to it once, not at every message.
    for (const auto& c : to) {
      if (c->write(line)) continue;
      cut_off(*c, "a listener");
      std::lock_guard lock(listeners_m);
      std::erase_if(listeners, [&](const auto& w) { return w.expired() || w.lock() == c; });
    }
  }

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
    if (const auto* l = req->find("listen"); l && l->is_bool() && l->as_bool()) return listen(conn);
    const auto* name = req->find("invoke");
    if (!name || !name->is_string()) {
      conn->write("{\"error\":\"bad request\"}\n");
      return;
    }
    invoke(conn, *req, name->as_string());
  }

  // A client of `tavrin listen`: the application's events and the progress of the commands invoked here,
  // until it closes (or the server stops, which ends the reading side).
  void listen(const std::shared_ptr<common::local_socket::Connection>& conn) {
    bool seated = false;
    {
      std::lock_guard lock(listeners_m);
      if (following < kMaxListeners) {
        ++following;
        seated = true;
      }
    }
    if (!seated) {
      common::log::warn(kInstanceChannelTarget, "[Command] Refused a listener (process {}): {} follow already",
                        conn->peer_pid(), kMaxListeners);
      conn->write("{\"error\":\"the running instance is followed by " + std::to_string(kMaxListeners) +
                  " listeners already; end one of them and try again\"}\n");
      return;
    }
    OnRelease seat([this] {
      std::lock_guard lock(listeners_m);
      --following;
    });
    std::weak_ptr<common::local_socket::Connection> weak = conn;
    int id = app.listen([weak, self = shared_from_this()](std::string_view event, const std::string& payload) {
      auto c = weak.lock();
      if (!c) return;
      auto p = common::json::parse(payload);
      common::json::Value v = common::json::Value::object();
      v.set("event", std::string(event));
      v.set("payload", p ? std::move(*p) : common::json::Value(payload));
      if (!c->write(line_of(v))) self->cut_off(*c, "a listener");  // it stopped reading: its listening ends
    });
    {
      std::lock_guard lock(listeners_m);
      listeners.push_back(weak);
    }
    conn->write("{\"listening\":true}\n");
    conn->wait_for_end();
    app.unlisten(id);
    // The instance is exiting: the listener is told its following ends here, not cut short.
    if (conn->stop_token().stop_requested()) conn->write(kListeningEnds);
    std::lock_guard lock(listeners_m);
    std::erase_if(listeners, [&](const auto& w) { return w.expired() || w.lock() == conn; });
  }

  // One call, from its request to its answer's line.
  struct Call {
    std::mutex m;
    std::condition_variable_any cv;
    std::optional<std::pair<bool, std::string>> answer;
    bool told = false;       // the client has its answer (or was told the application is exiting)
    bool task_ended = false;  // the invocation itself is gone: its task has returned
    bool channel_released = false;  // no copy of the command's progress channel is left
    bool cut = false;        // the caller was let go for not reading its messages
    // A long answer written as it is made: its line's head and pieces, as they come (the line's end is
    // written once the task is over). Progress messages sent meanwhile go only to listeners.
    std::optional<common::AnswerParts> in_parts;
  };

  void invoke(const std::shared_ptr<common::local_socket::Connection>& conn, const common::json::Value& req,
              const std::string& name) {
    shell::Invocation inv;
    inv.name = name;
    if (const auto* raw = req.find("raw"); raw && raw->is_string()) inv.raw_bytes = raw->as_string();
    else if (const auto* args = req.find("args")) inv.args = *args;
    else inv.args = common::json::Value::object();
    if (const auto* cwd = req.find("cwd"); cwd && cwd->is_string() && cwd->as_string().starts_with('/'))
      inv.cwd = common::path_bytes(cwd->as_string());
    auto call = std::make_shared<Call>();
    std::weak_ptr<common::local_socket::Connection> client = conn;
    call->in_parts.emplace(std::string(kAnswerHead), std::string(),
                           common::AnswerParts::Carrier{{}, [client, call = call.get()](std::string_view text, bool last) {
                                                          auto c = client.lock();
                                                          call->told = true;
                                                          if (!c || !c->write(text)) {
                                                            if (c) c->shut(true);
                                                            call->answer.emplace(false, std::string());
                                                            call->cv.notify_all();
                                                            return false;
                                                          }
                                                          if (last) {
                                                            call->answer.emplace(true, std::string());
                                                            call->cv.notify_all();
                                                          }
                                                          return true;
                                                        }});
    progress_to(inv, call, client);
    auto released = std::make_shared<OnRelease>([call] {
      std::lock_guard lock(call->m);
      call->task_ended = true;
      call->cv.notify_all();
    });
    inv.respond = [call, released = std::move(released)](bool ok, const std::string& json) {
      std::lock_guard lock(call->m);
      if (call->answer) return;
      call->answer.emplace(ok, json);
      call->cv.notify_all();
    };
    // Handed on, on the command's thread, as the line {"ok":true,"answer":…}: the same line as any
    // answer, never held whole.
    inv.respond_piece = [call](std::string_view piece, bool last) {
      std::lock_guard lock(call->m);
      return !call->answer && call->in_parts->piece(piece, last);
    };
    // A caller that went away (its process ended) while the call waited.
    inv.caller_present = [client] {
      auto c = client.lock();
      return c && !c->peer_closed();
    };
    if (!shell::dispatch(app, table, std::move(inv))) {
      std::string out(kUnknownHead);
      common::json::write_string(out, shell::unknown_command_message(name));
      conn->write(out + "}\n");
      return;
    }
    answer(*conn, *call);
  }

  // The command's progress messages: to the caller while it waits for its answer, in order before it,
  // and to every listener. Passed on as the command wrote them.
  void progress_to(shell::Invocation& inv, const std::shared_ptr<Call>& call,
                   const std::weak_ptr<common::local_socket::Connection>& client) {
    // Held by every copy of the command's progress channel: a channel still held once the command's
    // own task has returned means work it started goes on. The last copy to go says so.
    auto channel_held = std::shared_ptr<char>(new char, [call](char* p) {
      delete p;
      std::lock_guard lock(call->m);
      call->channel_released = true;
      call->cv.notify_all();
    });
    auto lines = [self = shared_from_this(), client, call, channel_held = std::move(channel_held),
                  command = inv.name](const common::json::Value& ref, std::string_view messages) {
      (void)channel_held;  // held, not used: its lifetime is the channel's
      std::string to_caller, to_listeners, command_head = "{\"command\":";
      common::json::write_string(command_head, command);
      command_head += ",\"channel\":";
      for_each_message(messages, [&](std::string_view m) {
        to_caller.append("{\"channel\":").append(m).append("}\n");
        to_listeners.append(command_head).append(m).append("}\n");
      });
      // A channel given as false or null asks the caller's terminal for no messages; listeners still
      // follow the work.
      if (!ref.is_null() && !(ref.is_bool() && !ref.as_bool())) {
        std::lock_guard lock(call->m);
        // A caller that takes nothing for the write time-out is let go at once, not at every message
        // that follows; one that reads holds the command only while it catches up.
        if (auto c = client.lock(); c && !call->told && !call->cut && !c->write(to_caller)) {
          call->cut = true;
          self->cut_off(*c, "a caller");
        }
      }
      self->to_listeners(to_listeners);
    };
    inv.on_channel = [lines](const common::json::Value& ref, const std::string& message) {
      std::string rewritten;
      lines(ref, std::string(as_line_text(message, rewritten)) + "\n");
    };
    inv.on_channel_lines = lines;
  }

  // Waits for the answer, then writes its line (or the end of the line its pieces began).
  void answer(common::local_socket::Connection& conn, Call& call) {
    std::unique_lock lock(call.m);
    call.cv.wait(lock, conn.stop_token(), [&] { return call.answer.has_value(); });
    const bool in_parts = call.in_parts->begun();
    if (!call.answer && in_parts) return;  // exiting in the middle of the answer: the client sees it cut
    if (!call.answer) {
      // The instance is exiting: the caller gets an answer instead of waiting for one that may never come.
      call.told = true;
      std::string out(kFailureHead);
      common::json::write_string(out, kExitingMessage);
      conn.write(out + "}\n");
      return;
    }
    // The task that answered returns right after its answer; what it leaves holding the channel (or a
    // task that is still busy) goes on after the answer.
    call.cv.wait_for(lock, conn.stop_token(), kTaskEndWait, [&] { return call.task_ended; });
    const bool continues = !call.task_ended || !call.channel_released;
    call.told = true;
    const std::string_view end = continues ? std::string_view(kContinuesTail) : std::string_view("}");
    if (in_parts) {
      // A failure after pieces of the answer were written cannot be said on its line: the connection
      // ends without the line's end, and the client knows the answer was cut.
      if (!call.answer->first) return conn.shut(true);
      conn.write(std::string(end) + "\n");
      return;
    }
    // The answer as the command wrote it, on a line between its head and its end.
    const auto& [ok, json] = *call.answer;
    std::string rewritten, line(ok ? kAnswerHead : kFailureHead);
    const std::string_view text = as_line_text(json, rewritten);
    // A long one is not copied to be written.
    if (text.size() > (std::size_t{1} << 16)) {
      if (conn.write(line) && conn.write(text)) conn.write(std::string(end) + "\n");
      return;
    }
    conn.write(line.append(text).append(end).append("\n"));
  }
};
}  // namespace

struct InstanceChannelServer::Impl {
  std::unique_ptr<common::local_socket::Server> server;
};

std::unique_ptr<InstanceChannelServer> InstanceChannelServer::start(shell::App& app, const shell::CommandTable& table,
                                                                    const fs::path& path) {
  common::local_socket::ServerOptions options{.path = path, .log_target = std::string(kInstanceChannelTarget), .log_prefix = "[Command]"};
  options.clock = app.clock_ptr();
  options.max_clients_per_peer = 16;
  // Only a client that has not sent its whole request waits for a line here (callers wait for their
  // answer, followers for their end): at the cap it is the one let go, so that a crowd of half
  // requests never keeps a `tavrin invoke` waiting.
  options.let_go_idle_at_cap = true;
  // Callers and listeners read as the lines come; one that stops reading holds a writer up this long.
  options.write_timeout = run::write_timeout_from_environment().value_or(std::chrono::seconds(5));
  auto serving = std::make_shared<Serving>(app, table, options.write_timeout);
  auto server = common::local_socket::Server::start(
      std::move(options), [serving](const std::shared_ptr<common::local_socket::Connection>& c) { serving->serve_client(c); });
  if (!server) {
    common::log::error(kInstanceChannelTarget, "[Command] Cannot serve {}: {}", path.string(), server.error().message());
    return nullptr;
  }
  auto channel = std::unique_ptr<InstanceChannelServer>(new InstanceChannelServer());
  channel->impl_ = std::make_unique<Impl>(Impl{std::move(*server)});
  common::log::info(kInstanceChannelTarget, "[Command] Listening on {}", path.string());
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

// The command that tells whether the background work `command` started is still running.
std::optional<std::string_view> status_command_of(std::string_view command) {
  static constexpr std::pair<std::string_view, std::string_view> kStatus[] = {
      {"media_library_scan_path", "media_library_get_scan_status"},
      {"media_library_scan_project", "media_library_get_scan_status"},
      {"media_library_scan_watched_folder", "media_library_get_scan_status"},
  };
  for (const auto& [c, s] : kStatus)
    if (c == command) return s;
  return std::nullopt;
}

// Connects to the running instance. nullopt: no instance runs; -1: one runs but cannot be reached
// (said on standard error).
std::optional<int> connect_to(const fs::path& path) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    auto fd = common::local_socket::connect_same_user(path);
    if (fd) return *fd;
    int e = fd.error().value();
    // A path too long for a socket address is one no instance can have bound either.
    bool nobody = e == ENOENT || e == ECONNREFUSED || e == ENAMETOOLONG;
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
                                      bool raw, const std::function<std::string()>& nearest_to_unknown) {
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
  // Relative paths among the arguments mean the terminal's folder, not the instance's; it travels as
  // its path_text, which leads back to its bytes.
  std::error_code ec;
  if (auto cwd = fs::current_path(ec); !ec) req.set("cwd", common::path_text(cwd.native()));
  if (!write_all(fd, line_of(req))) {
    ::close(fd);
    std::fprintf(stderr, "tavrin: the running instance closed the connection before taking the command\n");
    return 1;
  }
  std::string buffer;
  std::size_t taken = 0;
  int status = 1;
  bool answered = false;
  bool continues = false;
  bool cut = false;
  ProgressPrinter progress(stderr, ProgressPrinter::stderr_is_terminal());
  bool at_answer = false;
  while (auto line = read_line(fd, buffer, taken, &at_answer)) {
    if (at_answer) {
      // A successful answer, printed as it comes however long it is.
      progress.finish();
      answered = print_answer(fd, buffer, taken, continues);
      if (answered) status = 0;
      else
        std::fprintf(stderr,
                     "tavrin: the connection to the running instance was dropped in the middle of the answer; "
                     "what was printed is cut short\n");
      cut = !answered;
      break;
    }
    if (auto message = channel_message(*line)) {
      progress.message(*message);
      continue;
    }
    // A failure, printed as the instance wrote it.
    if (auto failure = answer_of(*line, kFailureHead, continues)) {
      progress.finish();
      answered = true;
      std::fprintf(stderr, "%.*s\n", static_cast<int>(failure->size()), failure->data());
      break;
    }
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
    if (const auto* c = v->find("continues"); c && c->is_bool()) continues = c->as_bool();
    const auto* handled = v->find("handled");
    // An unknown name: the instance's refusal, a JSON string, holds the nearest names too.
    std::string text = answer && answer->is_string() && handled && handled->is_bool() && !handled->as_bool() &&
                               nearest_to_unknown
                           ? common::json::dump(common::json::Value(answer->as_string() + nearest_to_unknown()))
                       : answer ? common::json::dump(*answer)
                                : *line;
    if (ok && ok->is_bool() && ok->as_bool()) {
      std::printf("%s\n", text.c_str());
      status = 0;
    } else {
      std::fprintf(stderr, "%s\n", text.c_str());
    }
    break;
  }
  if (!answered && !cut)
    std::fprintf(stderr,
                 "tavrin: the connection to the running instance was dropped before the answer came (the instance "
                 "cuts off a caller that takes nothing of its messages for its write time-out, or it ended); the "
                 "command may or may not have run\n");
  // A command that answers at once and goes on working in the instance (a scan): its progress and
  // its end come to `tavrin listen`.
  if (continues && status == 0) {
    std::fprintf(stderr,
                 "tavrin: %s answered and goes on in the background in the running instance; follow its progress "
                 "with `tavrin listen`",
                 name.c_str());
    if (auto status_command = status_command_of(name))
      std::fprintf(stderr, ", or ask `tavrin invoke %.*s`", static_cast<int>(status_command->size()),
                   status_command->data());
    std::fprintf(stderr, "\n");
  }
  std::fflush(stdout);
  ::close(fd);
  return status;
}

namespace {
// The status `tavrin listen` ends with: 0 when the instance ended the following, else 1, said.
// The instance's refusal to be followed, in its words, when `line` is one.
std::optional<std::string> refusal_in(const std::string& line) {
  auto v = common::json::parse(line);
  const auto* error = v && v->is_object() ? v->find("error") : nullptr;
  if (!error || !error->is_string()) return std::nullopt;
  return error->as_string();
}

int listening_ended(bool by_the_instance) {
  std::fflush(stdout);
  if (by_the_instance) return 0;
  std::fprintf(stderr,
               "tavrin: the running instance cut this listener off: it took nothing of what was sent for the "
               "instance's write time-out (or the instance ended without a word); what followed is not shown\n");
  return 1;
}
}  // namespace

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
  std::size_t taken = 0;
  // Whether the instance ended the following itself (it is exiting), with its last line; else the
  // connection ended without it, and this listener was cut off.
  bool ended = false;
  std::optional<std::string> refused;
  const auto told_refusal = [&] {
    ::close(fd);
    std::fflush(stdout);
    std::fprintf(stderr, "tavrin: %s\n", refused->c_str());
    return 1;
  };
  // For a script: the lines as they come, through a writer of their own, so that a standard output
  // slower than the instance (a reader that pauses) does not stop the socket being read.
  if (::isatty(STDOUT_FILENO) != 1) {
    {
      ProgressPrinter lines(stdout, false);
      while (auto line = read_line(fd, buffer, taken)) {
        if ((refused = refusal_in(*line))) break;
        line->push_back('\n');
        lines.messages(*line);
        if (*line == kListeningEnds) ended = true;
      }
    }
    if (refused) return told_refusal();
    ::close(fd);
    return listening_ended(ended);
  }
  std::unique_ptr<ProgressPrinter> progress;
  std::string progress_of;
  while (auto line = read_line(fd, buffer, taken)) {
    if ((refused = refusal_in(*line))) {
      progress.reset();
      return told_refusal();
    }
    if (*line + '\n' == kListeningEnds) {
      if (progress) progress->finish();
      ended = true;
      std::printf("tavrin: the running instance is exiting; listening ends\n");
      continue;
    }
    auto v = common::json::parse(*line);
    const auto* command = v ? v->find("command") : nullptr;
    const auto* channel = v ? v->find("channel") : nullptr;
    if (command && command->is_string() && channel) {
      if (!progress || progress_of != command->as_string()) {
        progress.reset();
        progress_of = command->as_string();
        progress = std::make_unique<ProgressPrinter>(stdout, true, progress_of + "  ");
      }
      progress->message(common::json::dump(*channel));
      continue;
    }
    if (progress) progress->finish();
    const auto* event = v ? v->find("event") : nullptr;
    if (const auto* l = v ? v->find("listening") : nullptr; l && l->is_bool() && l->as_bool()) {
      std::printf("tavrin: listening to the running instance (Ctrl-C ends)\n");
    } else if (event && event->is_string()) {
      const auto* payload = v->find("payload");
      std::string text = !payload || payload->is_null() ? std::string()
                         : payload->is_string()         ? payload->as_string()
                                                        : common::json::dump(*payload);
      for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
      std::printf("%s%s%s\n", event->as_string().c_str(), text.empty() ? "" : "  ", text.c_str());
    } else {
      std::printf("%s\n", line->c_str());
    }
    std::fflush(stdout);
  }
  progress.reset();
  ::close(fd);
  return listening_ended(ended);
}

}  // namespace tavrin_app_lib
