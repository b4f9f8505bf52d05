#include "common/process.hpp"
#include "common/result.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/clock.hpp"
#include "common/fd.hpp"

extern char** environ;

namespace common::process {

namespace {

using common::Fd;

std::error_code errno_code(int e) { return {e, std::generic_category()}; }

common::Expected<std::pair<Fd, Fd>, std::error_code> make_pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return std::unexpected(errno_code(errno));
  return std::pair{Fd(p[0]), Fd(p[1])};
}

// The pieces posix_spawn needs, released in every path.
struct SpawnParts {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnParts() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnParts() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnParts(const SpawnParts&) = delete;
  SpawnParts& operator=(const SpawnParts&) = delete;
};

// The child starts with no blocked signals and the default action for the signals a parent often
// changes (a server ignores SIGPIPE and SIGXFSZ; a signal thread blocks SIGINT and SIGTERM).
void reset_signals(posix_spawnattr_t& attr, short extra_flags) {
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int s : {SIGPIPE, SIGXFSZ, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&defaults, s);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
}

std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// Runs posix_spawn or posix_spawnp: a program name without "/" is looked up on PATH.
int spawn(pid_t* pid, const std::string& program, SpawnParts& parts, char* const* argv, char* const* envp) {
  if (program.find('/') != std::string::npos)
    return ::posix_spawn(pid, program.c_str(), &parts.actions, &parts.attr, argv, envp);
  return ::posix_spawnp(pid, program.c_str(), &parts.actions, &parts.attr, argv, envp);
}

void kill_group(pid_t pgid) {
  if (pgid > 0) ::kill(-pgid, SIGKILL);
}

void fill_end(Result& r, int status) {
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
}

// One captured stream: what has been kept and whether more came.
struct Reader {
  Fd fd;
  std::string* into = nullptr;
  bool* truncated = nullptr;
};

// A write to a pipe whose reader has gone fails with EPIPE instead of raising SIGPIPE in the process.
ssize_t write_no_sigpipe(int fd, const void* data, std::size_t n) {
  sigset_t pipe_set, old;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  ssize_t w = ::write(fd, data, n);
  const int saved = errno;
  if (w < 0 && saved == EPIPE && !was_pending) {
    timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return w;
}

}  // namespace

common::Expected<Result, std::error_code> run(const Options& o) {
  if (o.argv.empty() || o.argv.front().empty()) return std::unexpected(errno_code(ENOENT));
  std::shared_ptr<Clock> clock = o.clock ? o.clock : system_clock();
  const bool system = dynamic_cast<SystemClock*>(clock.get()) != nullptr;

  Result r;
  SpawnParts parts;
  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  if (o.out == Stream::Capture) {
    auto p = TAVRIN_TRY(make_pipe());
    out_r = std::move(p.first);
    out_w = std::move(p.second);
    posix_spawn_file_actions_adddup2(&parts.actions, out_w.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&parts.actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (o.err == Stream::Capture) {
    auto p = TAVRIN_TRY(make_pipe());
    err_r = std::move(p.first);
    err_w = std::move(p.second);
    posix_spawn_file_actions_adddup2(&parts.actions, err_w.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&parts.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (o.input) {
    auto p = TAVRIN_TRY(make_pipe());
    in_r = std::move(p.first);
    in_w = std::move(p.second);
    posix_spawn_file_actions_adddup2(&parts.actions, in_r.get(), 0);
  } else {
    posix_spawn_file_actions_addopen(&parts.actions, 0, "/dev/null", O_RDONLY, 0);
  }
  if (o.cwd) posix_spawn_file_actions_addchdir_np(&parts.actions, o.cwd->c_str());
  // The child leads a process group of its own, so that it and everything it starts can be killed.
  posix_spawnattr_setpgroup(&parts.attr, 0);
  reset_signals(parts.attr, POSIX_SPAWN_SETPGROUP);

  auto argv = c_strings(o.argv);
  std::vector<char*> envp;
  if (o.env) envp = c_strings(*o.env);
  pid_t pid = 0;
  int rc = spawn(&pid, o.argv.front(), parts, argv.data(), o.env ? envp.data() : environ);
  if (rc != 0) return std::unexpected(errno_code(rc));
  r.pid = pid;
  out_w.reset();
  err_w.reset();
  in_r.reset();

  std::size_t in_off = 0;
  if (in_w.get() >= 0) {
    ::fcntl(in_w.get(), F_SETFL, ::fcntl(in_w.get(), F_GETFL) | O_NONBLOCK);
    if (o.input->empty()) in_w.reset();
  }
  Reader readers[2] = {{std::move(out_r), &r.out, &r.out_truncated}, {std::move(err_r), &r.err, &r.err_truncated}};

  const auto start = clock->now();
  const int slice_ms = system ? 20 : 5;
  bool reaped = false;
  bool killed = false;
  int idle_rounds = 0;
  int status = 0;
  char buf[65536];
  // After the child has ended, what is left in the pipes is read for a short while: a process that
  // left the group with the write end open must not hold the run.
  std::optional<std::chrono::steady_clock::time_point> drain_until;

  auto abandon = [&](bool& flag) {
    flag = true;
    if (!killed) kill_group(pid);
    killed = true;
  };

  for (;;) {
    if (!reaped) {
      // Seen ended but not yet reaped: while the leader is a zombie its group id cannot be reused,
      // so the kill of the leftovers reaches only them.
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
        if (o.leftovers == Leftovers::Kill && !killed) kill_group(pid);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
        drain_until = std::chrono::steady_clock::now() + std::chrono::milliseconds(o.leftovers == Leftovers::Kill ? 500 : 100);
      }
    }
    const bool open = readers[0].fd.get() >= 0 || readers[1].fd.get() >= 0;
    if (reaped && (!open || std::chrono::steady_clock::now() >= *drain_until)) break;

    if (!killed) {
      if (o.stop.stop_requested()) abandon(r.stopped);
      else if (o.timeout && clock->now() - start >= *o.timeout) abandon(r.timed_out);
    }

    pollfd fds[3];
    int n = 0;
    int idx[3];
    for (int i = 0; i < 2; ++i)
      if (readers[i].fd.get() >= 0) {
        fds[n] = {readers[i].fd.get(), POLLIN, 0};
        idx[n++] = i;
      }
    if (in_w.get() >= 0) {
      fds[n] = {in_w.get(), POLLOUT, 0};
      idx[n++] = 2;
    }
    if (n == 0) {
      // Nothing to read: wait for the child itself.
      if (reaped) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(idle_rounds++ < 20 ? 1 : slice_ms));
      continue;
    }
    int pr = ::poll(fds, static_cast<nfds_t>(n), slice_ms);
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    for (int k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      if (idx[k] == 2) {
        ssize_t w = write_no_sigpipe(in_w.get(), o.input->data() + in_off, o.input->size() - in_off);
        if (w > 0) in_off += static_cast<std::size_t>(w);
        if ((w < 0 && errno != EAGAIN && errno != EINTR) || in_off >= o.input->size()) in_w.reset();
        continue;
      }
      Reader& rd = readers[idx[k]];
      ssize_t got = ::read(rd.fd.get(), buf, sizeof buf);
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) {
        rd.fd.reset();
        continue;
      }
      std::size_t keep = rd.into->size() < o.output_limit ? std::min<std::size_t>(static_cast<std::size_t>(got), o.output_limit - rd.into->size()) : 0;
      rd.into->append(buf, keep);
      if (keep < static_cast<std::size_t>(got)) {
        *rd.truncated = true;
        if (o.kill_on_overflow && !killed) abandon(r.output_exceeded);
      }
    }
  }

  if (!reaped) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  fill_end(r, status);
  return r;
}

common::Expected<pid_t, std::error_code> spawn_detached(const std::vector<std::string>& args) {
  if (args.empty() || args.front().empty()) return std::unexpected(errno_code(ENOENT));
  SpawnParts parts;
  posix_spawn_file_actions_addopen(&parts.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&parts.actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&parts.actions, 2, "/dev/null", O_WRONLY, 0);
  reset_signals(parts.attr, POSIX_SPAWN_SETSID);
  auto argv = c_strings(args);
  pid_t pid = 0;
  int rc = spawn(&pid, args.front(), parts, argv.data(), environ);
  if (rc != 0) return std::unexpected(errno_code(rc));
  // The reaper of a child that may run for as long as it likes (the application started again): a
  // detached thread of its own rather than a pool worker held until the child ends.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return pid;
}

common::Expected<pid_t, std::error_code> spawn_connected(const std::vector<std::string>& args, int fd) {
  if (args.empty() || args.front().empty()) return std::unexpected(errno_code(ENOENT));
  SpawnParts parts;
  posix_spawn_file_actions_adddup2(&parts.actions, fd, 0);
  posix_spawn_file_actions_adddup2(&parts.actions, fd, 1);
  posix_spawn_file_actions_addopen(&parts.actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_setpgroup(&parts.attr, 0);
  reset_signals(parts.attr, POSIX_SPAWN_SETPGROUP);
  auto argv = c_strings(args);
  pid_t pid = 0;
  int rc = spawn(&pid, args.front(), parts, argv.data(), environ);
  if (rc != 0) return std::unexpected(errno_code(rc));
  return pid;
}

std::string describe_end(const Result& r) {
  if (r.exit_code) return fmt::format("exit status {}", *r.exit_code);
  if (r.signal) return fmt::format("signal {} ({})", *r.signal, ::strsignal(*r.signal));
  return "unknown end";
}

}  // namespace common::process
