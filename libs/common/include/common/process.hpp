// Running a child process: an argument vector (never a shell), standard output and standard error
// captured up to a size limit, a time-out read on an injectable clock, and the kill of the child's
// whole process group when the run is abandoned (time-out, stop request, too much output) or, by
// default, when the child ends and leaves processes of its own behind.
//
//   common::process::Options o;
//   o.argv = {"ffmpeg", "-version"};
//   o.timeout = std::chrono::seconds(10);
//   auto r = common::process::run(o);   // unexpected: the program could not be started
//   if (r && r->timed_out) ...; else if (r && r->exit_code == 0) ... r->out ...
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/result.hpp"

namespace common {
class Clock;
}

namespace common::process {

enum class Stream {
  Capture,  // read into the result
  Discard,  // connected to /dev/null
};

enum class Leftovers {
  Kill,   // when the child ends, whatever it left running in its process group is killed
  Leave,  // processes the child left running keep going (a clipboard tool that serves its selection)
};

struct Options {
  // argv[0] is the program: a path when it holds a "/", else looked up on PATH.
  std::vector<std::string> argv;
  std::optional<std::filesystem::path> cwd;
  // The child's whole environment as "NAME=value" texts; the process's own when absent.
  std::optional<std::vector<std::string>> env;
  // Written to the child's standard input, which is then closed; /dev/null when absent.
  std::optional<std::string> input;
  // A descriptor of this process (left open) that the child has as its standard input, in place of
  // `input` or /dev/null: a file opened and checked here, which the program reads through its own
  // /proc/self/fd/0 without ever opening the file's name.
  int input_fd = -1;
  Stream out = Stream::Capture;
  Stream err = Stream::Capture;
  // Bytes kept of each captured stream. Beyond it the rest is read and dropped (`out_truncated`),
  // or, with `kill_on_overflow`, the process group is killed (`output_exceeded`).
  std::size_t output_limit = std::size_t{16} << 20;
  // Room made for standard output before the run, for a program that writes about this much (within
  // the limit): its output is then not copied again and again as it grows.
  std::size_t output_reserve = 0;
  // Called with all of standard output kept so far each time more of it has come, on the thread that
  // runs the program, while the program still runs: a caller can begin on an answer the program has
  // finished writing before it has exited (the run's result still says how it ended).
  std::function<void(std::string_view)> on_output;
  bool kill_on_overflow = false;
  // Measured on `clock` (the system clock when null); no limit when absent.
  std::optional<std::chrono::milliseconds> timeout;
  std::shared_ptr<Clock> clock;
  // A stop request abandons the run: the process group is killed.
  std::stop_token stop;
  // Asked as often as `stop` is: true abandons the run as a stop request does (`stopped`). For a stop
  // that is a question, such as whether the one who asked for the run is still there.
  std::function<bool()> stop_if;
  // A text that changes as the program gets on (the bytes it has read, the frames it has made), asked
  // with the child's process id on the thread that runs it, about every quarter second of `clock`. Once
  // it has answered the same text for `stall_limit`, the run is abandoned (`stalled`). No limit when
  // either is absent.
  std::function<std::string(pid_t)> progress;
  std::optional<std::chrono::milliseconds> stall_limit;
  Leftovers leftovers = Leftovers::Kill;
};

struct Result {
  std::optional<int> exit_code;  // set when the child exited
  std::optional<int> signal;     // set when a signal ended it
  std::string out;
  std::string err;
  bool out_truncated = false;
  bool err_truncated = false;
  bool timed_out = false;
  bool stopped = false;
  bool stalled = false;  // no progress for `stall_limit`
  bool output_exceeded = false;
  pid_t pid = 0;  // also the process group's id

  bool success() const { return exit_code && *exit_code == 0; }
};

// Runs the program to its end (or until abandoned) and answers how it ended. The child dies with the
// thread that runs it, also when this process is killed, whatever group or session it moves to (not a
// set-user-ID program such as pkexec: the kernel clears the death signal when one starts). The error is the
// system's reason the program could not be started (no such file, not executable, ...).
common::Expected<Result, std::error_code> run(const Options& options);

// Starts the program in a session of its own with its standard streams on /dev/null and does not
// wait for it: a thread reaps it when it ends and tells `ended`, when given, how it ended. Unlike every
// other child it is not ended with this process (a file opener, the application started again).
// Answers its process id.
common::Expected<pid_t, std::error_code> spawn_detached(const std::vector<std::string>& argv,
                                                        std::function<void(const Result&)> ended = {});

// A detached start (as above) that says more of the program's surroundings.
struct Detached {
  std::vector<std::string> argv;
  // The environment given; this process's own when absent.
  std::optional<std::vector<std::string>> env;
  // Standard output and error stay this process's (the application started again writes where this one
  // did); /dev/null otherwise. Standard input is /dev/null either way.
  bool keeps_output = false;
  std::function<void(const Result&)> ended;
};
common::Expected<pid_t, std::error_code> spawn_detached(Detached detached);

// Starts the program in a process group of its own (its id the child's) with `fd` as its standard input
// and output and /dev/null as its standard error, and does not wait for it: the caller talks to it through
// `fd`'s other end, and kills and reaps it. The child dies with the thread that started it. `program`,
// when given, is the file run, and argv[0] only the name it is shown by. Answers its process id.
common::Expected<pid_t, std::error_code> spawn_connected(const std::vector<std::string>& argv, int fd,
                                                         const std::optional<std::string>& program = std::nullopt);

// A short description of how a run ended, for logs and messages: "exit status 1", "killed by signal
// SIGKILL (Killed)".
std::string describe_end(const Result& r);

// A signal's name ("SIGKILL"); "signal N" for a number the system has no name for.
std::string signal_name(int signal);

}  // namespace common::process
