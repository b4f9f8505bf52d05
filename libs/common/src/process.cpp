#include "common/process.hpp"
#include "common/result.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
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

// How a child is started: what its standard streams are, where it runs, the group or session it
// leads and whether it dies with the thread that started it. Every descriptor here is the parent's and
// is left open for the caller to close.
struct Launch {
  // The program run, looked up as argv[0] would be; argv[0] itself when absent.
  std::optional<std::string> program;
  int streams[3] = {-1, -1, -1};  // dup'ed onto 0, 1 and 2; -1: /dev/null
  std::optional<std::filesystem::path> cwd;
  enum class Leads { Nothing, Group, Session } leads = Leads::Nothing;
  // The child is killed when the thread that started it ends, whether it ends by a signal or
  // returns, and whatever group or session the program later puts itself in.
  bool dies_with_parent = true;
};


std::vector<char*> c_strings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// The files execve is tried on: the program itself when its name holds a "/", else each folder of
// PATH joined with it, as posix_spawnp looks it up (PATH of this process; the system's default without).
std::vector<std::string> exec_candidates(const std::string& program) {
  if (program.find('/') != std::string::npos) return {program};
  const char* path = std::getenv("PATH");
  std::string_view dirs = path ? path : "/bin:/usr/bin";
  std::vector<std::string> out;
  for (;;) {
    const auto colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    out.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + program);
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return out;
}

// What the forked child runs until exec: only calls that are async-signal-safe, on memory prepared
// before the fork (the files to try, argv and the environment). Never returns; a failure is written to
// `report` as the errno value.
[[noreturn]] void become(const Launch& l, pid_t parent, int dev_null, int report, const std::vector<char*>& files,
                         char* const* argv, char* const* envp) {
  auto fail = [report](int e) {
    while (::write(report, &e, sizeof e) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  };
  if (l.dies_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The parent may have ended before the death signal was asked for.
    if (::getppid() != parent) ::_exit(127);
  }
  if (l.leads == Launch::Leads::Group && ::setpgid(0, 0) != 0) fail(errno);
  if (l.leads == Launch::Leads::Session && ::setsid() < 0) fail(errno);
  for (int target = 0; target < 3; ++target) {
    const int from = l.streams[target] >= 0 ? l.streams[target] : dev_null;
    if (from == target) {
      if (::fcntl(target, F_SETFD, 0) != 0) fail(errno);
    } else if (::dup2(from, target) < 0) {
      fail(errno);
    }
  }
  // No other descriptor goes to the program, whether this process opened it without O_CLOEXEC (the
  // interface's listening socket) or was given it: a browser started here must not keep the port.
  // Closed on exec, so that `report` tells of a failed exec.
  ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
  if (l.cwd && ::chdir(l.cwd->c_str()) != 0) fail(errno);
  // The child starts as any program does: no signal blocked and every one at its default action, whatever
  // this process ignores (a server ignores SIGPIPE and SIGXFSZ) or what started it ignored (a shell's
  // traps), and whatever the forking thread blocks (a signal thread blocks SIGINT and SIGTERM).
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int s = 1; s < NSIG; ++s)
    if (s != SIGKILL && s != SIGSTOP) ::sigaction(s, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // As execvp: a folder where the program is not, or cannot be reached, is passed over; a program
  // found but not executable is what is said when no other is found.
  int err = ENOENT;
  bool denied = false;
  for (char* file : files) {
    if (file == nullptr) break;
    ::execve(file, argv, envp);
    err = errno;
    if (err == EACCES) denied = true;
    else if (err != ENOENT && err != ENOTDIR && err != ESTALE && err != ENODEV && err != ETIMEDOUT) break;
  }
  fail(denied && err != ENOEXEC ? EACCES : err);
  ::_exit(127);
}

// Starts the child that becomes the program: its process id, or -1 with errno set. The child is a
// fork of this process and runs only `become`, on the copy of what `launch` prepared before the fork.
pid_t start_child(const Launch& l, pid_t parent, int dev_null, int report, const std::vector<char*>& files,
                  char* const* argv, char* const* envp) {
  const pid_t pid = ::fork();
  if (pid == 0) become(l, parent, dev_null, report, files, argv, envp);
  return pid;
}

// Starts argv[0] (a path when it holds a "/", else looked up on PATH) as `l` says: its process id, or
// the system's reason it could not be started (the program's own exec failure included).
common::Expected<pid_t, std::error_code> launch(const Launch& l, const std::vector<std::string>& args,
                                                const std::optional<std::vector<std::string>>& env) {
  const auto candidates = exec_candidates(l.program ? *l.program : args.front());
  std::vector<char*> files = c_strings(candidates);
  auto argv = c_strings(args);
  // The environment handed on is taken here, before the fork: the child reads only this array, never
  // `environ`, which another thread's setenv may be moving at the moment of the fork.
  std::vector<char*> envp;
  if (env) {
    envp = c_strings(*env);
  } else {
    for (char** e = environ; e && *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
  }
  Fd dev_null(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (dev_null.get() < 0) return std::unexpected(errno_code(errno));
  auto report = TAVRIN_TRY(make_pipe());
  const pid_t parent = ::getpid();
  // No handler of this process runs in the child before its signals are reset.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = start_child(l, parent, dev_null.get(), report.second.get(), files, argv.data(), envp.data());
  const int fork_errno = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) return std::unexpected(errno_code(fork_errno));
  report.second.reset();
  int err = 0;
  ssize_t got = 0;
  while ((got = ::read(report.first.get(), &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof err)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(errno_code(err));
  }
  return pid;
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
  Launch launch_as;
  Fd out_r, out_w, err_r, err_w, in_r, in_w;
  if (o.out == Stream::Capture) {
    auto p = TAVRIN_TRY(make_pipe());
    out_r = std::move(p.first);
    out_w = std::move(p.second);
    launch_as.streams[1] = out_w.get();
    if (o.output_reserve) r.out.reserve(std::min(o.output_reserve, o.output_limit));
  }
  if (o.err == Stream::Capture) {
    auto p = TAVRIN_TRY(make_pipe());
    err_r = std::move(p.first);
    err_w = std::move(p.second);
    launch_as.streams[2] = err_w.get();
  }
  if (o.input_fd >= 0) {
    launch_as.streams[0] = o.input_fd;
  } else if (o.input) {
    auto p = TAVRIN_TRY(make_pipe());
    in_r = std::move(p.first);
    in_w = std::move(p.second);
    launch_as.streams[0] = in_r.get();
  }
  launch_as.cwd = o.cwd;
  // The child leads a process group of its own, so that it and everything it starts can be killed,
  // and dies with this thread, which waits for it: it cannot outlive a process that was killed.
  launch_as.leads = Launch::Leads::Group;
  const pid_t pid = TAVRIN_TRY(launch(launch_as, o.argv, o.env));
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
  // The progress last answered, when it was asked and when it last changed.
  const bool watched = o.progress && o.stall_limit;
  std::string progress = watched ? o.progress(pid) : std::string();
  auto progress_asked = start, progress_changed = start;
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
      if (o.stop.stop_requested() || (o.stop_if && o.stop_if())) abandon(r.stopped);
      else if (o.timeout && clock->now() - start >= *o.timeout) abandon(r.timed_out);
    }
    if (!killed && !reaped && watched) {
      const auto now = clock->now();
      if (now - progress_asked >= std::chrono::milliseconds(250)) {
        progress_asked = now;
        if (std::string seen = o.progress(pid); seen != progress) {
          progress = std::move(seen);
          progress_changed = now;
        } else if (now - progress_changed >= *o.stall_limit) {
          abandon(r.stalled);
        }
      }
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
      if (idx[k] == 0 && keep > 0 && o.on_output) o.on_output(*rd.into);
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

common::Expected<pid_t, std::error_code> spawn_detached(const std::vector<std::string>& args,
                                                        std::function<void(const Result&)> ended) {
  return spawn_detached(Detached{args, std::nullopt, false, std::move(ended)});
}

common::Expected<pid_t, std::error_code> spawn_detached(Detached d) {
  const auto& args = d.argv;
  auto& ended = d.ended;
  if (args.empty() || args.front().empty()) return std::unexpected(errno_code(ENOENT));
  // The one kind of program meant to outlive the application (a file opener, the application started
  // again): a session of its own and no death signal.
  Launch launch_as;
  launch_as.leads = Launch::Leads::Session;
  launch_as.dies_with_parent = false;
  if (d.keeps_output)
    for (int fd : {STDOUT_FILENO, STDERR_FILENO})
      if (::fcntl(fd, F_GETFD) >= 0) launch_as.streams[fd] = fd;  // a closed one is /dev/null there
  const pid_t pid = TAVRIN_TRY(launch(launch_as, args, d.env));
  // The reaper of a child that may run for as long as it likes (the application started again): a
  // detached thread of its own rather than a pool worker held until the child ends.
  std::thread([pid, ended = std::move(ended)] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!ended) return;
    Result r;
    r.pid = pid;
    fill_end(r, status);
    ended(r);
  }).detach();
  return pid;
}

common::Expected<pid_t, std::error_code> spawn_connected(const std::vector<std::string>& args, int fd,
                                                         const std::optional<std::string>& program) {
  if (args.empty() || args.front().empty()) return std::unexpected(errno_code(ENOENT));
  Launch launch_as;
  launch_as.streams[0] = fd;
  launch_as.streams[1] = fd;
  launch_as.leads = Launch::Leads::Group;
  launch_as.program = program;
  return launch(launch_as, args, std::nullopt);
}

std::string describe_end(const Result& r) {
  if (r.exit_code) return fmt::format("exit status {}", *r.exit_code);
  if (r.signal) return fmt::format("killed by signal {} ({})", signal_name(*r.signal), ::strsignal(*r.signal));
  return "unknown end";
}

std::string signal_name(int signal) {
  if (const char* abbrev = ::sigabbrev_np(signal)) return fmt::format("SIG{}", abbrev);
  if (signal >= SIGRTMIN && signal <= SIGRTMAX) return fmt::format("SIGRTMIN+{}", signal - SIGRTMIN);
  return fmt::format("signal {}", signal);
}

}  // namespace common::process
