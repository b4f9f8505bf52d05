// The child-process runner: how runs end, and that nothing of the child's process group is left running.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "common/utf8.hpp"
#include "common/clock.hpp"
#include "common/process.hpp"

namespace {

using namespace std::chrono_literals;
namespace proc = common::process;

// Live (not zombie) processes whose process group is `pgid`.
int live_in_group(pid_t pgid) {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(e.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid && state != 'Z' && state != 'X') ++n;
  }
  return n;
}

struct Case {
  const char* name;
  std::vector<std::string> argv;
  std::size_t limit;
  bool kill_on_overflow;
  std::optional<std::chrono::milliseconds> timeout;
  // expectations
  std::optional<int> exit_code;
  std::optional<int> signal;
  bool timed_out;
  bool output_exceeded;
  bool out_truncated;
  std::string out_prefix;
};

TEST(ProcessRunner, EndsAndLeavesNothingOfTheGroupRunning) {
  const std::vector<Case> cases = {
      {"plain exit with output", {"sh", "-c", "printf hello; printf oops >&2; exit 3"}, 1 << 20, false, std::nullopt, 3,
       std::nullopt, false, false, false, "hello"},
      {"output over the limit, kept head", {"sh", "-c", "head -c 300000 /dev/zero | tr '\\0' x; echo done >&2"}, 1000,
       false, std::nullopt, 0, std::nullopt, false, false, true, "xxxx"},
      {"output over the limit kills", {"sh", "-c", "sleep 1000 & yes"}, 4096, true, std::nullopt, std::nullopt, 9,
       false, true, true, "y\ny\n"},
      {"time-out on the clock", {"sh", "-c", "sleep 1000 & echo started; sleep 1000"}, 1 << 20, false, 10000ms,
       std::nullopt, 9, true, false, false, "started"},
      {"child that forks and hangs", {"sh", "-c", "sleep 1000 & echo parent-done"}, 1 << 20, false, std::nullopt, 0,
       std::nullopt, false, false, false, "parent-done"},
      {"ended by a signal", {"sh", "-c", "kill -TERM $$"}, 1 << 20, false, std::nullopt, std::nullopt, 15, false,
       false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<common::ManualClock>();
    proc::Options o;
    o.argv = c.argv;
    o.output_limit = c.limit;
    o.kill_on_overflow = c.kill_on_overflow;
    o.timeout = c.timeout;
    o.clock = clock;
    std::atomic<bool> done{false};
    std::thread ticker([&] {
      // Time passes only on the manual clock: the run must end when it passes the time-out.
      while (!done) {
        std::this_thread::sleep_for(20ms);
        clock->advance(1s);
      }
    });
    auto r = proc::run(o);
    done = true;
    ticker.join();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->exit_code, c.exit_code) << proc::describe_end(*r);
    EXPECT_EQ(r->signal, c.signal) << proc::describe_end(*r);
    EXPECT_EQ(r->timed_out, c.timed_out);
    EXPECT_EQ(r->output_exceeded, c.output_exceeded);
    EXPECT_EQ(r->out_truncated, c.out_truncated);
    EXPECT_LE(r->out.size(), c.limit);
    EXPECT_EQ(r->out.substr(0, c.out_prefix.size()), c.out_prefix);
    EXPECT_EQ(live_in_group(r->pid), 0);
  }
}

TEST(ProcessRunner, StartFailuresInputAndStop) {
  proc::Options missing;
  missing.argv = {"/nonexistent/program"};
  auto r = proc::run(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), std::errc::no_such_file_or_directory);

  proc::Options not_exec;
  not_exec.argv = {"/etc/hostname"};
  EXPECT_FALSE(proc::run(not_exec));

  // Arguments arrive as they are: nothing is expanded by a shell.
  proc::Options echo;
  echo.argv = {"printf", "%s|", "$(id)", "a b", "'\""};
  echo.input = std::string(200000, 'i');
  auto e = proc::run(echo);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->out, "$(id)|a b|'\"|");

  proc::Options cat;
  cat.argv = {"cat"};
  cat.input = std::string(300000, 'i');
  auto c = proc::run(cat);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->out.size(), 300000u);

  std::stop_source stop;
  proc::Options hang;
  hang.argv = {"sleep", "1000"};
  hang.stop = stop.get_token();
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  auto h = proc::run(hang);
  t.join();
  ASSERT_TRUE(h);
  EXPECT_TRUE(h->stopped);
  EXPECT_EQ(h->signal, 9);
  EXPECT_EQ(live_in_group(h->pid), 0);
}

// What the program has written reaches the caller while the program still runs, all of it kept so far each
// time, and a reserve changes nothing of what is kept; the result still says how the run ended. The
// program writes its process id and waits: the caller, on seeing it, ends the program itself.
TEST(ProcessRunner, OutputReachesTheCallerWhileTheProgramRuns) {
  proc::Options o;
  o.argv = {"sh", "-c", "printf 'id %s.' $$; exec sleep 1000"};
  o.output_reserve = std::size_t{1} << 20;
  std::vector<std::string> seen;
  bool alive_when_seen = false;
  o.on_output = [&](std::string_view out) {
    seen.emplace_back(out);
    if (!out.ends_with('.')) return;
    const pid_t pid = std::stoi(std::string(out.substr(3)));
    alive_when_seen = live_in_group(pid) > 0;
    ::kill(pid, SIGTERM);
  };
  auto r = proc::run(o);
  ASSERT_TRUE(r);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), r->out);
  EXPECT_TRUE(alive_when_seen);
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_FALSE(r->success());
}

// A run whose progress stays the same for the limit is abandoned as stalled, one whose progress moves is
// not, and a stop asked for by a question ends the run as a stop request does; all on the clock given.
TEST(ProcessRunner, AStalledRunAndAStopAskedForAreAbandoned) {
  struct Watch {
    const char* name;
    std::vector<std::string> argv;
    bool moves;  // the progress answered changes each time it is asked
    bool stop_later;
    // expectations
    bool stalled, stopped;
    std::optional<int> exit_code, signal;
  };
  const Watch cases[] = {
      {"no progress", {"sh", "-c", "sleep 1000 & sleep 1000"}, false, false, true, false, std::nullopt, 9},
      {"progress", {"sleep", "1"}, true, false, false, false, 0, std::nullopt},
      {"stop asked for", {"sleep", "1000"}, true, true, false, true, std::nullopt, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clock = std::make_shared<common::ManualClock>();
    std::atomic<bool> done{false}, stop{false};
    proc::Options o;
    o.argv = c.argv;
    o.clock = clock;
    o.stall_limit = 10s;
    int asked = 0;
    pid_t seen = 0;
    o.progress = [&](pid_t pid) {
      seen = pid;
      return c.moves ? std::to_string(++asked) : std::string("same");
    };
    o.stop_if = [&] { return stop.load(); };
    std::thread ticker([&] {
      // Time passes only on the manual clock, ten times the stall limit during the one second of "sleep 1".
      for (int i = 0; !done; ++i) {
        std::this_thread::sleep_for(10ms);
        clock->advance(1s);
        if (c.stop_later && i == 20) stop = true;
      }
    });
    auto r = proc::run(o);
    done = true;
    ticker.join();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->stalled, c.stalled);
    EXPECT_EQ(r->stopped, c.stopped);
    EXPECT_FALSE(r->timed_out);
    EXPECT_EQ(r->exit_code, c.exit_code) << proc::describe_end(*r);
    EXPECT_EQ(r->signal, c.signal) << proc::describe_end(*r);
    EXPECT_EQ(seen, r->pid);
    EXPECT_EQ(live_in_group(r->pid), 0);
  }
}

// A descriptor given as the child's standard input is what the program reads there and as its own
// /proc/self/fd/0, whatever the file's name has become; the caller keeps it open.
TEST(ProcessRunner, AnInheritedInputIsTheFileTheCallerOpened) {
  const auto dir = std::filesystem::temp_directory_path() / ("tavrin-input-fd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto file = dir / "clip name.bin";
  std::ofstream(file) << "opened here";
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::filesystem::remove(file);
  std::ofstream(file) << "put in its place";
  proc::Options o;
  o.argv = {"sh", "-c", "cat /proc/self/fd/0; echo; cat"};
  o.input_fd = fd;
  o.input = "not this";
  auto r = proc::run(o);
  EXPECT_GE(::fcntl(fd, F_GETFD), 0);
  ::close(fd);
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->out, "opened here\nopened here");
}

// A descriptor this process leaves inheritable (a library's socket, one its own parent passed on) is
// not the child's: it holds its three standard streams only.
TEST(ProcessRunner, TheChildHoldsOnlyItsStandardStreams) {
  const int inheritable = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(inheritable, 3);
  proc::Options o;
  o.argv = {"sh", "-c", "[ ! -e /proc/$$/fd/" + std::to_string(inheritable) + " ]"};
  auto r = proc::run(o);
  ::close(inheritable);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0);
}

// What the child resets for the program (every handler to its default, no signal blocked) is the
// program's alone: this process keeps its handlers, its thread's blocked signals and its memory as they
// were, after a start and a failed one.
TEST(ProcessRunner, AStartLeavesThisProcessAsItWas) {
  static std::atomic<int> handled{0};
  struct sigaction ours {}, old_usr1 {};
  ours.sa_handler = [](int) { handled.fetch_add(1); };
  sigemptyset(&ours.sa_mask);
  ASSERT_EQ(::sigaction(SIGUSR1, &ours, &old_usr1), 0);
  sigset_t usr2, old_mask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &usr2, &old_mask), 0);
  std::vector<int> before(1 << 16, 7);

  // The program sees nothing blocked (SIGUSR2 is here): read by the program itself, as a shell blocks
  // signals of its own for a moment while it starts a command.
  proc::Options look;
  look.argv = {"grep", "-q", "^SigBlk:[[:space:]]*0*$", "/proc/self/status"};
  auto blocked = proc::run(look);
  // And SIGUSR1 at its default action (it is caught here).
  proc::Options o;
  o.argv = {"sh", "-c", "kill -USR1 $$; exit 6"};
  auto r = proc::run(o);
  proc::Options missing;
  missing.argv = {"/nonexistent/tavrin-no-such-program"};
  auto failed = proc::run(missing);

  struct sigaction now {};
  ASSERT_EQ(::sigaction(SIGUSR1, nullptr, &now), 0);
  sigset_t mask;
  ASSERT_EQ(::pthread_sigmask(SIG_SETMASK, nullptr, &mask), 0);
  const bool still_blocked = sigismember(&mask, SIGUSR2) == 1;
  ::pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::sigaction(SIGUSR1, &old_usr1, nullptr);

  ASSERT_TRUE(blocked) << blocked.error().message();
  EXPECT_EQ(blocked->exit_code, 0) << proc::describe_end(*blocked);
  ASSERT_TRUE(r) << r.error().message();
  // Killed by its own SIGUSR1 at the default action: the handler of this process never ran there.
  EXPECT_EQ(r->signal, SIGUSR1) << proc::describe_end(*r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(now.sa_handler, ours.sa_handler);
  EXPECT_TRUE(still_blocked);
  EXPECT_EQ(handled.load(), 0);
  EXPECT_EQ(std::count(before.begin(), before.end(), 7), static_cast<long>(before.size()));
}

// A detached program is told of how it ended, on its reaper's thread, and starts with the signals this
// process ignores (SIGPIPE here, as a server's) back at their default.
TEST(ProcessRunner, ADetachedProgramIsReapedAndToldOfItsEnd) {
  std::promise<proc::Result> ended;
  auto told = ended.get_future();
  // Whatever signal this process ignores, not only the ones servers usually do.
  const auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  const auto old_alarm = ::signal(SIGALRM, SIG_IGN);
  auto pid = proc::spawn_detached({"sh", "-c", "grep -q '^SigIgn:[[:space:]]*0*$' /proc/$$/status && exit 3; exit 4"},
                                  [&ended](const proc::Result& r) { ended.set_value(r); });
  ::signal(SIGPIPE, old_pipe);
  ::signal(SIGALRM, old_alarm);
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_EQ(told.wait_for(10s), std::future_status::ready);
  const auto r = told.get();
  EXPECT_EQ(r.pid, *pid);
  EXPECT_EQ(r.exit_code, 3) << proc::describe_end(r);
}

// The environment given is the program's whole environment.
TEST(ProcessRunner, ADetachedProgramTakesTheEnvironmentGiven) {
  std::promise<proc::Result> ended;
  auto told = ended.get_future();
  proc::Detached d;
  d.argv = {"/bin/sh", "-c", "[ \"$GIVEN\" = yes ] && [ -z \"${HOME+set}\" ] && exit 3; exit 4"};
  d.env = std::vector<std::string>{"GIVEN=yes"};
  d.keeps_output = true;
  d.ended = [&ended](const proc::Result& r) { ended.set_value(r); };
  auto pid = proc::spawn_detached(std::move(d));
  ASSERT_TRUE(pid) << pid.error().message();
  ASSERT_EQ(told.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(told.get().exit_code, 3);
}

TEST(ProcessRunner, Utf8Lossy) {
  EXPECT_EQ(common::lossy_utf8("ok \xE4\xB8\xAD"), "ok \xE4\xB8\xAD");
  EXPECT_EQ(common::lossy_utf8("a\xFF"
                             "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(common::lossy_utf8("\xE4\xB8"), "\xEF\xBF\xBD");
  EXPECT_EQ(common::lossy_utf8("\xED\xA0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace

// How a run ended, in words: its exit status, or the signal that ended it by its name.
TEST(ProcessRunner, AnEndIsToldWithTheSignalsName) {
  struct Case {
    const char* script;
    const char* told;
  };
  for (const Case c : {Case{"exit 3", "exit status 3"}, Case{"kill -KILL $$", "killed by signal SIGKILL (Killed)"},
                       Case{"kill -SEGV $$", "killed by signal SIGSEGV (Segmentation fault)"},
                       Case{"kill -USR1 $$", "killed by signal SIGUSR1 (User defined signal 1)"}}) {
    proc::Options o;
    o.argv = {"sh", "-c", c.script};
    auto r = proc::run(o);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(proc::describe_end(*r), c.told);
  }
  EXPECT_EQ(proc::signal_name(SIGTERM), "SIGTERM");
  EXPECT_EQ(proc::signal_name(SIGRTMIN + 2), "SIGRTMIN+2");
  EXPECT_EQ(proc::signal_name(1000), "signal 1000");
}
