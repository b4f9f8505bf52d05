#include "common/local_socket.hpp"
#include "common/file.hpp"
#include "common/assert.hpp"
#include "common/result.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <list>
#include <thread>
#include <vector>

#include "common/log.hpp"

namespace common::local_socket {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

bool fill_address(sockaddr_un& addr, const fs::path& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  const std::string& s = path.native();
  if (s.empty() || s.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return true;
}

bool peer_of(int fd, ucred& cred) {
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
}

// The process's umask is shared by every thread: binds of this library change it one at a time.
std::mutex g_umask_m;

// A socket of this user at `path` that nobody serves any more is an earlier run's: it is replaced.
// A served socket, another user's socket or any other file stays, and binding then fails.
void remove_stale_socket(const fs::path& path, const sockaddr_un& addr) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || !owned_by_me(st)) return;
  int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (probe < 0) return;
  bool served = ::connect(probe, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  int err = errno;
  ::close(probe);
  if (!served && err == ECONNREFUSED) ::unlink(path.c_str());
}

}  // namespace

// ------------------------------------------------------------------------------ OwnedSocketFile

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
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_dev != dev_ || st.st_ino != ino_ ||
      st.st_ctim.tv_sec != ctime_.tv_sec || st.st_ctim.tv_nsec != ctime_.tv_nsec)
    return false;
  return ::unlink(path_.c_str()) == 0;
}

// ------------------------------------------------------------------------------ client side

common::Expected<int, std::error_code> connect_same_user(const fs::path& path) {
  sockaddr_un addr;
  if (!fill_address(addr, path)) return std::unexpected(std::error_code(ENAMETOOLONG, std::generic_category()));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno == EINTR) continue;
    auto e = last_error();
    ::close(fd);
    return std::unexpected(e);
  }
  ucred cred{};
  if (!peer_of(fd, cred) || cred.uid != ::geteuid()) {
    ::close(fd);
    return std::unexpected(std::error_code(EACCES, std::generic_category()));
  }
  return fd;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// ------------------------------------------------------------------------------ Connection

namespace {
// Guards a connection's descriptor number against closing while shut() reads it; taken under a
// connection's write lock.
RankedMutex<LockRank::SocketDescriptor> g_fd_m;
}  // namespace

Connection::Connection(int fd, pid_t pid, std::stop_token stop)
    : fd_(fd), pid_(pid), stop_(std::move(stop)) {}

Connection::~Connection() { close(); }

std::optional<std::chrono::steady_clock::time_point> Connection::waiting_since() const {
  auto since = waiting_since_.load(std::memory_order_relaxed);
  if (since == 0) return std::nullopt;
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(since));
}

Connection::Read Connection::read_line(std::string& line, const ReadOptions& options) {
  int fd;
  {
    std::lock_guard lock(g_fd_m);
    fd = fd_;
  }
  if (fd < 0) return Read::Failed;
  // The server may let a client go that waits here while every place is taken (let_go_idle_at_cap).
  waiting_since_.store(std::max<std::chrono::steady_clock::rep>(std::chrono::steady_clock::now().time_since_epoch().count(), 1),
                       std::memory_order_relaxed);
  struct Waiting {
    std::atomic<std::chrono::steady_clock::rep>& since;
    ~Waiting() { since.store(0, std::memory_order_relaxed); }
  } waiting{waiting_since_};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (options.total_timeout) deadline = std::chrono::steady_clock::now() + *options.total_timeout;
  for (;;) {
    if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
      line.assign(buffer_, 0, nl);
      buffer_.erase(0, nl + 1);
      return Read::Line;
    }
    if (buffer_.size() >= options.max_bytes) return Read::TooLong;
    if (options.timeout || deadline) {
      auto wait = options.timeout.value_or(std::chrono::milliseconds::max());
      if (deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
        wait = std::min(wait, std::max(left, std::chrono::milliseconds(0)));
      }
      pollfd p{fd, POLLIN, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<std::chrono::milliseconds::rep>(wait.count(), INT32_MAX)));
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Read::Failed;
      if (r == 0) return Read::TimedOut;
    }
    char chunk[65536];
    std::size_t want = std::min(sizeof chunk, options.max_bytes - buffer_.size());
    ssize_t n = ::recv(fd, chunk, want, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Read::Failed;
    if (n == 0) {
      if (options.final_line_at_end && !buffer_.empty()) {
        line = std::move(buffer_);
        buffer_.clear();
        return Read::Line;
      }
      return Read::End;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

bool Connection::write(std::string_view data) {
  std::lock_guard lock(write_m_);
  int fd;
  {
    std::lock_guard l(g_fd_m);
    fd = fd_;
  }
  return fd >= 0 && write_all(fd, data);
}

void Connection::wait_for_end() {
  int fd;
  {
    std::lock_guard lock(g_fd_m);
    fd = fd_;
  }
  if (fd < 0) return;
  char c[256];
  for (;;) {
    ssize_t n = ::recv(fd, c, sizeof c, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return;
    if (n == 0) break;
  }
  // The end of what the peer sends: it may only have ended its writing (`shutdown(SHUT_WR)`, as
  // `nc -N` and socat do) and still read. It is gone once both directions are shut (it closed, or
  // the connection was shut here); a stop, which shuts only the reading here, wakes the wait too.
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  {
    // Gone before the eventfd is closed: a stop after it writes to nothing.
    std::stop_callback on_stop(stop_, [wake] {
      if (wake >= 0) {
        [[maybe_unused]] auto n = ::eventfd_write(wake, 1);
      }
    });
    while (!stop_.stop_requested()) {
      pollfd p[2] = {{fd, 0, 0}, {wake, POLLIN, 0}};  // POLLHUP and POLLERR are reported unasked
      // Without an eventfd the stop is looked at every 100 ms.
      int r = ::poll(p, wake >= 0 ? 2 : 1, wake >= 0 ? -1 : 100);
      if (r < 0 && errno != EINTR) break;
      if (r > 0 && (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) break;
    }
  }
  if (wake >= 0) ::close(wake);
}

bool Connection::peer_closed() const {
  int fd;
  {
    std::lock_guard lock(g_fd_m);
    fd = fd_;
  }
  if (fd < 0) return true;
  // Only a connection shut both ways: a peer that ended its writing still reads its answer.
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

void Connection::shut(bool both) {
  std::lock_guard lock(g_fd_m);
  if (fd_ >= 0) ::shutdown(fd_, both ? SHUT_RDWR : SHUT_RD);
}

void Connection::close() {
  shut(true);  // a write blocked on a client that does not read ends here
  std::lock_guard wl(write_m_);
  std::lock_guard lock(g_fd_m);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// ------------------------------------------------------------------------------ Server

namespace {

// Tells a refused client `refusal` and closes it. What it sent is read and dropped first: closing a
// socket with unread bytes resets it, and the client might never see the answer.
void tell_and_close(int fd, std::string_view refusal) {
  if (!refusal.empty()) {
    [[maybe_unused]] auto n = ::send(fd, refusal.data(), refusal.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  ::shutdown(fd, SHUT_WR);
  char drop[4096];
  for (int i = 0; i < 256 && ::recv(fd, drop, sizeof drop, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

}  // namespace

struct Server::State {
  ServerOptions opt;
  Handler handler;
  int listen_fd = -1;
  int wake[2] = {-1, -1};  // a stop request wakes the worker waiting for the next client
  std::stop_source stop;
  // Workers: each waits for a client in turn (one at a time holds `accepting`), serves the client it
  // accepted on its own thread and comes back. A client is served by the thread that accepted it,
  // with no hand-over; a thread is started only when every worker is busy and the cap allows one more.
  RankedMutex<LockRank::SocketAccepting> accepting;
  mutable RankedMutex<LockRank::SocketClients> m;  // taken under `accepting`
  RankedCondition cv;  // a client finished
  struct Worker {
    std::thread thread;
    bool done = false;  // the thread has left its loop (joinable at once)
  };
  std::list<Worker> workers;  // with the ones that have ended until they are joined (reap)
  std::size_t running = 0;    // workers that have not ended
  std::size_t idle = 0;       // workers not serving a client
  struct Client {
    std::shared_ptr<Connection> conn;
  };
  std::list<Client> clients;  // being served now
  bool stopped = false;
  // Clients refused for the per-process bound, told `refusal` once their request comes or their time
  // is up (under `accepting`: the worker waiting for the next client watches them too).
  struct Refused {
    int fd;
    std::chrono::steady_clock::time_point until;
  };
  std::vector<Refused> refused;
  static constexpr std::size_t kMaxRefused = 64;  // more are told at once
  static constexpr std::chrono::milliseconds kRefusalWait{1000};
  // Workers started with the server; idle ones beyond this many end after their client (a burst
  // leaves no crowd of threads).
  static constexpr std::size_t kSpareWorkers = 4;

  ~State() {
    for (auto& r : refused) ::close(r.fd);
    if (listen_fd >= 0) ::close(listen_fd);
    for (int w : wake)
      if (w >= 0) ::close(w);
  }

  void poke() {
    char x = 1;
    [[maybe_unused]] auto n = ::write(wake[1], &x, 1);
  }

  // Joins the workers that have ended (under `m`, the list only; the joins outside it).
  void reap() {
    std::list<Worker> finished;
    {
      std::lock_guard lock(m);
      for (auto it = workers.begin(); it != workers.end();) {
        auto next = std::next(it);
        if (it->done) finished.splice(finished.end(), workers, it);
        it = next;
      }
    }
    for (auto& w : finished)
      if (w.thread.joinable()) w.thread.join();
  }

  std::size_t clients_of(pid_t pid) const {
    std::lock_guard lock(m);
    std::size_t n = 0;
    for (const auto& c : clients) n += c.conn->peer_pid() == pid;
    return n;
  }

  // The client whose handler has waited longest for a line; null when none waits. Called with `m` held.
  std::shared_ptr<Connection> longest_waiting() const {
    std::shared_ptr<Connection> found;
    std::optional<std::chrono::steady_clock::time_point> earliest;
    for (const auto& c : clients) {
      auto since = c.conn->waiting_since();
      if (since && (!earliest || *since < *earliest)) {
        earliest = since;
        found = c.conn;
      }
    }
    return found;
  }

  std::size_t active() const {
    std::lock_guard lock(m);
    return clients.size();
  }

  // The counts, under `m`: a worker that has not ended is idle, serving its client or leaving, and
  // there are never more of them than the cap.
  void check_counts() const {
    TAVRIN_ASSERT(held_by_this_thread(m), "the server's counts are read under its lock");
    std::size_t live = 0;
    for (const auto& w : workers) live += !w.done;
    TAVRIN_ASSERT(live == running && idle + clients.size() <= running && running <= worker_cap(),
                  "every idle or serving worker is one that runs, within the cap on workers");
  }

  // At most this many workers: one for each client served at once, and with let_go_idle_at_cap one
  // more, which takes in a client beyond the cap while the longest idle one is let go.
  std::size_t worker_cap() const { return opt.max_clients + (opt.let_go_idle_at_cap ? 1 : 0); }

  // Starts one more worker; false when no thread could be made. Called with `m` held.
  bool add_worker(const std::shared_ptr<State>& self) {
    auto it = workers.insert(workers.end(), Worker{});
    try {
      it->thread = std::thread([self, it] { self->work(self, it); });
    } catch (const std::system_error& e) {
      common::log::error(opt.log_target, "{} Cannot start a thread to serve clients: {}", opt.log_prefix, e.what());
      workers.erase(it);
      return false;
    }
    ++running;
    ++idle;
    return true;
  }

  // The next client of this user within the per-process bound, its SO_SNDTIMEO set; -1 once the
  // server stops. Called with `accepting` held.
  int next_client(ucred& cred) {
    bool backing_off = false;
    std::vector<pollfd> fds;
    for (;;) {
      fds.assign({{wake[0], POLLIN, 0}, {backing_off ? -1 : listen_fd, POLLIN, 0}});
      int timeout = backing_off ? 100 : -1;
      const auto now = std::chrono::steady_clock::now();
      for (const auto& f : refused) {
        fds.push_back({f.fd, POLLIN, 0});
        auto left = std::chrono::ceil<std::chrono::milliseconds>(f.until - now).count();
        timeout = static_cast<int>(std::clamp<decltype(left)>(left, 0, timeout < 0 ? INT32_MAX : timeout));
      }
      int r = ::poll(fds.data(), fds.size(), timeout);
      if (r < 0 && errno != EINTR) {
        common::log::error(opt.log_target, "{} accept error: {}", opt.log_prefix, std::strerror(errno));
        return -1;
      }
      backing_off = false;
      if (stop.stop_requested()) return -1;
      if (!refused.empty()) {
        // A refused client whose request came (or that went away), or whose time is up, is told.
        const auto later = std::chrono::steady_clock::now();
        std::erase_if(refused, [&](const Refused& f) {
          auto p = std::find_if(fds.begin() + 2, fds.end(), [&](const pollfd& q) { return q.fd == f.fd; });
          bool ready = r > 0 && p != fds.end() && p->revents != 0;
          if (!ready && later < f.until) return false;
          tell_and_close(f.fd, opt.refusal);
          return true;
        });
      }
      if (!(fds[1].revents & POLLIN)) continue;
      int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: wait a little instead of spinning on the pending client.
          common::log::warn(opt.log_target, "{} accept error: {}", opt.log_prefix, std::strerror(errno));
          backing_off = true;
        }
        continue;
      }
      cred = ucred{};
      if (!peer_of(fd, cred) || cred.uid != ::geteuid()) {
        common::log::warn(opt.log_target, "{} Refused a connection from uid {}", opt.log_prefix, cred.uid);
        ::close(fd);
        continue;
      }
      if (opt.max_clients_per_peer > 0 && clients_of(cred.pid) >= opt.max_clients_per_peer) {
        common::log::warn(opt.log_target, "{} Refused a connection: process {} already has {} open", opt.log_prefix,
                          cred.pid, opt.max_clients_per_peer);
        if (opt.refusal.empty()) {
          ::close(fd);
        } else if (refused.size() >= kMaxRefused) {
          tell_and_close(fd, opt.refusal);
        } else {
          refused.push_back({fd, std::chrono::steady_clock::now() + kRefusalWait});
        }
        continue;
      }
      if (opt.write_timeout.count() > 0) {
        timeval tv{static_cast<time_t>(opt.write_timeout.count() / 1000),
                   static_cast<suseconds_t>(opt.write_timeout.count() % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      }
      return fd;
    }
  }

  void work(const std::shared_ptr<State>& self, std::list<Worker>::iterator me) {
    bool counted_idle = true;  // add_worker counted this worker idle
    for (;;) {
      reap();
      std::unique_lock turn(accepting);
      ucred cred{};
      int fd = stop.stop_requested() || listen_fd < 0 ? -1 : next_client(cred);
      if (fd < 0) break;
      auto conn = std::make_shared<Connection>(fd, cred.pid, stop.get_token());
      std::list<Client>::iterator mine;
      std::shared_ptr<Connection> idlest;
      {
        std::lock_guard lock(m);
        mine = clients.insert(clients.end(), Client{conn});
        TAVRIN_ASSERT(idle > 0, "the worker that accepted a client was counted idle");
        --idle;
        counted_idle = false;
        // Somebody must wait for the next client while this one is served: a new worker when none
        // is idle and the cap allows; at the cap, later clients wait in the listen backlog. Workers
        // that have ended count for nothing, joined or not: with them counted, a crowd after a burst
        // took the idle workers and nobody accepted again.
        if (idle == 0 && running < worker_cap()) add_worker(self);
        // Past the cap (the one client more that let_go_idle_at_cap takes in): the longest idle goes.
        if (clients.size() > opt.max_clients) idlest = longest_waiting();
        check_counts();
      }
      turn.unlock();
      // Its worker comes back for the next client as soon as its reading ends.
      if (idlest) idlest->shut(false);
      idlest.reset();
      try {
        handler(conn);
      } catch (const std::exception& e) {
        common::log::error(opt.log_target, "{} A client's handler failed: {}", opt.log_prefix, e.what());
      } catch (...) {
        common::log::error(opt.log_target, "{} A client's handler failed", opt.log_prefix);
      }
      conn->close();
      bool leave;
      {
        std::lock_guard lock(m);
        clients.erase(mine);
        leave = idle >= kSpareWorkers;
        if (leave) {
          // Counted out with the decision, not after it: a client accepted meanwhile that takes the
          // last idle worker starts another one instead of counting on this one, which accepts no more.
          me->done = true;
          --running;
        } else {
          ++idle;
        }
        counted_idle = !leave;
        check_counts();
      }
      cv.notify_all();
      if (leave) return;
    }
    {
      std::lock_guard lock(m);
      if (counted_idle) --idle;  // stopped while waiting for a client
      me->done = true;
      --running;
      check_counts();
    }
    cv.notify_all();
  }

  // Waits until no client is served or the clock passes `deadline`; true when none is.
  bool wait_clients(Clock::steady_time deadline) {
    std::unique_lock lock(m);
    while (!clients.empty()) {
      if (opt.clock->now() >= deadline) return false;
      cv.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
  }
};

common::Expected<std::unique_ptr<Server>, std::error_code> Server::start(ServerOptions options, Handler handler) {
  auto state = std::make_shared<State>();
  state->opt = std::move(options);
  state->handler = std::move(handler);
  if (state->opt.max_clients == 0) state->opt.max_clients = 1;
  if (!state->opt.clock) state->opt.clock = system_clock();
  const fs::path& path = state->opt.path;
  sockaddr_un addr;
  if (!fill_address(addr, path)) return std::unexpected(std::error_code(ENAMETOOLONG, std::generic_category()));
  remove_stale_socket(path, addr);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected(last_error());
  state->listen_fd = fd;
  int bound;
  {
    std::lock_guard lock(g_umask_m);
    mode_t old = ::umask(077);
    bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::umask(old);
  }
  if (bound != 0) return std::unexpected(last_error());
  auto file = OwnedSocketFile::record(path);
  // Private before anyone can connect: connecting needs `listen`.
  if (::chmod(path.c_str(), 0600) != 0 || ::listen(fd, state->opt.backlog) != 0 || ::pipe2(state->wake, O_CLOEXEC) != 0) {
    auto e = last_error();
    file.remove();
    return std::unexpected(e);
  }
  file = OwnedSocketFile::record(path);  // the mode change moved its change time
  {
    // A few workers from the start (clients one after another then never start a thread); more are
    // started as clients come together, and leave again once they are idle.
    std::lock_guard lock(state->m);
    for (std::size_t i = 0; i < std::min(State::kSpareWorkers, state->opt.max_clients); ++i) {
      if (state->add_worker(state)) continue;
      if (i > 0) break;
      file.remove();
      return std::unexpected(std::error_code(EAGAIN, std::generic_category()));
    }
  }
  auto server = std::unique_ptr<Server>(new Server());
  server->state_ = std::move(state);
  server->socket_file_ = std::move(file);
  return server;
}

void Server::stop() {
  if (!state_) return;
  auto& s = *state_;
  {
    std::lock_guard lock(s.m);
    if (s.stopped) return;
    s.stopped = true;
  }
  s.stop.request_stop();
  s.poke();
  {
    // The worker waiting for a client returns at once; after it nobody accepts again.
    std::lock_guard turn(s.accepting);
    ::close(s.listen_fd);  // later clients are refused at once
    s.listen_fd = -1;
  }

  // Waiting handlers wake on the stop token and may still write their answer; readers see the end.
  auto now = s.opt.clock->now();
  auto half = now + s.opt.stop_bound / 2;
  auto deadline = now + s.opt.stop_bound;
  std::vector<std::shared_ptr<Connection>> conns;
  {
    std::lock_guard lock(s.m);
    for (auto& c : s.clients) conns.push_back(c.conn);
  }
  for (auto& c : conns) c->shut(false);
  if (!s.wait_clients(half)) {
    // Handlers blocked on a client that does not read.
    for (auto& c : conns) c->shut(true);
    s.wait_clients(deadline);
  }
  // Idle workers leave as soon as they see the stop.
  {
    std::unique_lock lock(s.m);
    auto idle_gone = [&] {
      std::size_t busy = s.clients.size(), done = 0;
      for (auto& w : s.workers) done += w.done;
      return s.workers.size() - done <= busy;
    };
    while (!idle_gone() && s.opt.clock->now() < deadline) s.cv.wait_for(lock, std::chrono::milliseconds(10));
  }
  s.reap();
  std::lock_guard lock(s.m);
  if (!s.clients.empty()) {
    // A handler still busy (a command that does not return): it keeps the server's state alive and
    // ends on its own; the caller is not held up.
    common::log::warn(s.opt.log_target, "{} {} client(s) still busy after {} ms; not waiting for them", s.opt.log_prefix,
                      s.clients.size(), s.opt.stop_bound.count());
  }
  for (auto& w : s.workers)
    if (w.thread.joinable()) w.thread.detach();
}

Server::~Server() { stop(); }

std::size_t Server::active_clients() const { return state_ ? state_->active() : 0; }

}  // namespace common::local_socket
