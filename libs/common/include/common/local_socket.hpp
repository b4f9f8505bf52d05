// Serving a Unix stream socket to processes of this user.
//
// One server for every socket the application serves (the command socket, the single-instance
// socket, the application socket the Bridge plugin asks):
//   - binding: a stale socket of this user at the path is replaced, anything else is left alone; the
//     file is created under umask 077 and made 0600 before `listen`, so nobody else can connect;
//   - every client's peer uid is checked (SO_PEERCRED) before its handler runs;
//   - at most `max_clients` clients are served at once, each by the worker thread that accepted it
//     (workers are kept between clients: a thread is started only when every worker is busy, and
//     idle ones beyond a couple end); more clients wait in the listen backlog, or, with
//     `let_go_idle_at_cap`, are served while the client that has waited longest for its next line
//     is let go;
//     one process gets at most `max_clients_per_peer` of them, the rest are closed, told `refusal`
//     first when there is one; when descriptors run out, accepting pauses instead of spinning;
//   - `stop` wakes every handler (its stop token is requested, reading ends) and returns within
//     `stop_bound`, however the handlers behave.
// Only the socket file this process bound is ever removed (`OwnedSocketFile`).
#pragma once

#include <sys/types.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>

#include "common/clock.hpp"
#include "common/ranked_mutex.hpp"
#include "common/result.hpp"

namespace common::local_socket {

// A socket file this process bound; removed only while it is still the same file (device, inode and
// change time: inode numbers are reused once a file is gone).
class OwnedSocketFile {
 public:
  OwnedSocketFile() = default;
  // Records the socket file now at `path` (just bound by this process).
  static OwnedSocketFile record(std::filesystem::path path);
  // Removes the file when it is still the one recorded; false otherwise.
  bool remove() const;
  bool valid() const { return valid_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  timespec ctime_{};
  bool valid_ = false;
};

// Connects to the socket at `path` and checks that its peer runs as this user. Returns the
// descriptor (close-on-exec) or the error: ENAMETOOLONG, the system's error, or EACCES for a peer of
// another user.
common::Expected<int, std::error_code> connect_same_user(const std::filesystem::path& path);

// Writes all of `data` (no SIGPIPE); false when the peer is gone.
bool write_all(int fd, std::string_view data);

// One client of a server. Shared: answers may be written from other threads after the handler
// returned; writes after the connection was closed are dropped.
class Connection {
 public:
  enum class Read { Line, End, TooLong, TimedOut, Failed };
  struct ReadOptions {
    std::size_t max_bytes = 1 << 20;  // a line longer than this is TooLong
    std::optional<std::chrono::milliseconds> timeout;  // longest wait for more bytes
    // Longest wait for the whole line, however the bytes trickle in (a slow client holds no
    // thread beyond it).
    std::optional<std::chrono::milliseconds> total_timeout;
    bool final_line_at_end = false;  // bytes without a line feed before the end count as a line
  };

  Connection(int fd, pid_t pid, std::stop_token stop);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The next line, without its line feed (and a carriage return before it kept as sent).
  Read read_line(std::string& line, const ReadOptions& options);
  Read read_line(std::string& line) { return read_line(line, ReadOptions{}); }
  // Writes are serialised; false once the connection is closed or the peer is gone.
  bool write(std::string_view data);
  // Blocks until the peer has closed the connection (or the server stops). A peer that has only ended
  // its writing (`shutdown(SHUT_WR)`) is still there: it may read.
  void wait_for_end();
  // Whether the peer has closed the connection (or it is shut both ways here), without waiting; a peer
  // that has only ended its writing has not.
  bool peer_closed() const;

  pid_t peer_pid() const { return pid_; }
  // Since when the handler has been waiting in read_line (steady clock); nullopt while it is not.
  std::optional<std::chrono::steady_clock::time_point> waiting_since() const;
  // Requested when the server stops: a handler waiting on something else wakes with it
  // (std::condition_variable_any::wait(lock, token, predicate)).
  std::stop_token stop_token() const { return stop_; }

  // For the server: ends reading (and with `both`, writing) so a blocked handler returns.
  void shut(bool both);
  void close();

 private:
  RankedMutex<LockRank::SocketWrite> write_m_;
  int fd_;
  const pid_t pid_;
  std::stop_token stop_;
  std::string buffer_;
  std::atomic<std::chrono::steady_clock::rep> waiting_since_{0};  // 0: not waiting
};

struct ServerOptions {
  std::filesystem::path path;
  std::string log_target = "common::local_socket";
  std::string log_prefix = "[Socket]";  // leads every log line, e.g. "[IPC]"
  std::size_t max_clients = 64;
  // At most this many clients of one process at once (0: no such bound); more are closed.
  std::size_t max_clients_per_peer = 0;
  // What a client closed for that bound is told first (a line of the socket's protocol), once its
  // request has come or after a second at most; with nothing here it is closed at once.
  std::string refusal;
  // A client that comes while `max_clients` are served is served at once all the same, and the client
  // whose handler has waited longest for its next line (read_line) has its reading ended, so that idle
  // clients never keep a new one waiting: for a protocol of short requests, whose clients connect
  // again, or one whose clients wait for a line only until their request has come. (When none of them
  // waits for a line, the new client is served beyond the cap, and later ones wait in the backlog
  // until one leaves.)
  bool let_go_idle_at_cap = false;
  // A write to a client that does not read fails after this long (the handler is not held).
  std::chrono::milliseconds write_timeout{30000};
  int backlog = 64;
  std::chrono::milliseconds stop_bound{2000};  // on `clock`
  std::shared_ptr<Clock> clock;  // the system clock when null
};

class Server {
 public:
  using Handler = std::function<void(const std::shared_ptr<Connection>&)>;

  // Binds, listens and starts accepting on a thread of its own.
  static common::Expected<std::unique_ptr<Server>, std::error_code> start(ServerOptions options, Handler handler);
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Stops accepting, wakes every handler and waits at most `stop_bound` for them. Leaves the socket
  // file in place (see remove_socket_file). Idempotent.
  void stop();
  // Removes the socket file when it is still the one this server bound.
  bool remove_socket_file() const { return socket_file_.remove(); }
  const OwnedSocketFile& socket_file() const { return socket_file_; }
  const std::filesystem::path& path() const { return socket_file_.path(); }
  // Clients being served now (tests).
  std::size_t active_clients() const;

  struct State;

 private:
  Server() = default;
  std::shared_ptr<State> state_;
  OwnedSocketFile socket_file_;
};

}  // namespace common::local_socket
