// Small helpers every kind of test needs: a private folder, files, child programs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <concepts>
#include <filesystem>
#include <functional>
#include <optional>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

namespace test_support {

// A private folder (mode 0700) under the system's temporary folder (or `base`), removed with
// everything in it, folders a test made unreadable or unwritable included.
class TempDir {
public:
  explicit TempDir(std::string_view prefix = "tavrin-test");
  TempDir(std::string_view prefix, const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view child) const { return path_ / child; }

private:
  std::filesystem::path path_;
};

// The time the running test may take: TAVRIN_TEST_TIMEOUT (seconds), which the build's registration of
// each test sets (cmake/Tavrin.cmake); 300 seconds where it is not set (a program run by hand).
std::chrono::seconds time_limit();

// Calls `done` every `step` until it returns true or the test's time limit has passed; true when `done`
// became true. Every wait for a peer to start, a process to answer or a file to appear goes through it
// and is bounded by nothing shorter: a slow machine makes the test slower, never failing.
template <class Done>
bool wait_until(Done&& done, std::chrono::milliseconds step = std::chrono::milliseconds(10)) {
  const auto end = std::chrono::steady_clock::now() + time_limit();
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(step);
  }
  return true;
}

// The folder under which tests make the folders that hold Unix sockets, whose paths have at most 107
// bytes: the system's temporary folder while its path is short enough for the longest socket path a test
// or the program makes below it, /tmp otherwise (a long TMPDIR).
std::filesystem::path socket_base();

// A private folder (as TempDir) under socket_base(): for a test's sockets and for the homes and runtime
// folders in which the program makes its own.
class SocketDir : public TempDir {
public:
  explicit SocketDir(std::string_view prefix = "tvs") : TempDir(prefix, socket_base()) {}
};

// The folder of one process's life, made at its first use and removed at exit.
const std::filesystem::path& process_temp_dir(std::string_view prefix = "tavrin-test");

// A Unix stream socket bound at `path`, however long the path is (a long TMPDIR): bound through a
// descriptor of its folder, so that the address handed to the kernel stays short. The socket's
// descriptor, or -1.
int bind_unix_socket(const std::filesystem::path& path);

// A new private folder (mode 0700) in the folder of the process's life (process_temp_dir()), for a test that
// removes it when done; whatever is left of it goes when the process ends, whether the test passed or not.
std::filesystem::path new_temp_dir(std::string_view prefix);
// The same in a folder of the process's life under socket_base(): for a test's sockets and for the homes and
// runtime folders in which the program makes its own.
std::filesystem::path new_socket_dir(std::string_view prefix);
// A new folder that other users (a test switching to one with setpriv) can reach once the test opens it to
// them: in a folder of the process's life under /tmp (mode 0711: passed through, not listed), whatever TMPDIR
// is, since a private TMPDIR keeps other users out. Its paths are short enough for sockets.
std::filesystem::path new_shared_dir(std::string_view prefix);

// The program at `program` where every user can run it: a copy (mode 0755, in a folder of mode 0755) in
// a folder of the process's life under /tmp, as new_shared_dir's, made at the first call for that
// program. For a test that runs the program as another uid (setpriv): the checkout may lie below a
// folder that other users cannot pass through (a home of mode 0700), the build's own file out of their
// reach. The program needs nothing beside it (its libraries come from the system). Empty where the copy
// cannot be made; the test then says so and skips.
std::filesystem::path binary_for_uid(const std::filesystem::path& program);

// The whole file (empty when it cannot be read), as text or as bytes.
std::string read_file(const std::filesystem::path& p);
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p);
// A size in kB that /proc/<pid>/status gives under `key` ("VmRSS", "VmHWM" the peak resident size); 0
// where the process or the key is not there.
long proc_status_kb(pid_t pid, std::string_view key);
// Sends `request` to 127.0.0.1:`port` on a connection of its own and returns all the peer sent back
// until it closed (empty when the connection failed); each read waits at most 10 s.
std::string loopback_exchange(std::uint16_t port, std::string_view request);
// A TCP socket listening on 127.0.0.1 at a port the kernel chose (`port`), with the backlog given; -1
// when it cannot be made.
int listen_loopback(int backlog, std::uint16_t& port);
// Creates the parent folders as needed.
void write_file(const std::filesystem::path& p, std::string_view bytes);
// A shell script at `at` (its folders made) that runs `program` with its own arguments, for a program
// that must be found under another path.
void write_forwarding_script(const std::filesystem::path& at, const std::filesystem::path& program);
// Distinct clips from one encoded MP4 clip: copy i, written to path_of(i), has two bytes of its picture
// data (past "mdat") set to i. False when the clip has no picture data to change.
bool write_numbered_copies(std::string_view clip, int count, const std::function<std::filesystem::path(int)>& path_of);

// Whether the process `pid` runs: false once it has ended, also while it waits to be reaped (a zombie).
// For a wait on what a child process prints or makes: the wait ends once the child has ended.
bool process_running(pid_t pid);

struct ProcessResult {
  int status = -1;  // the exit status, or -1 when killed by a signal
  std::string out;  // standard output (and standard error when the command line joins them)
};
// Runs a command line through /bin/sh and collects its standard output.
ProcessResult run_shell(const std::string& command_line);

// What a program said and how it ended.
struct CommandResult {
  int status = -1;  // the exit status, or -1 when killed by a signal or not started
  std::string out;  // standard output
  std::string err;  // standard error (or why it could not be started)
};
// Runs argv[0] (looked up on PATH) with these arguments, this process's environment and the variables
// of `env` ("NAME=value") over it, its standard input this process's; waits for it to end and collects
// its two output streams apart.
CommandResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});

// A `tavrin run` started in the background by a command line of the shape
// `ENV sh -c 'echo $$; exec PROGRAM run' 2>&1`: the shell's pid (the program once it execs), its output,
// and the address the program printed (`http://127.0.0.1:PORT/s/TOKEN/`). `failure` says what went wrong
// where no address came: the wait ends as soon as the program has ended, and says its exit status and
// what it printed (standard error too, which the command line joins). The output is still open then.
struct StartedInstance {
  FILE* out = nullptr;
  pid_t pid = -1;
  std::string address, token;
  std::uint16_t port = 0;
  std::string failure;
};
StartedInstance start_instance(const std::string& command_line);
// Kills an instance that start_instance started (SIGKILL) and closes its output; nothing when pid is -1.
void kill_instance(pid_t& pid, FILE*& out);
// Quotes a text for /bin/sh.
std::string shell_quote(std::string_view s);
// Quotes a path for /bin/sh (a path only: a text takes the overload above, without ambiguity).
template <class Path>
  requires std::same_as<std::remove_cvref_t<Path>, std::filesystem::path>
std::string shell_quote(const Path& p) {
  return shell_quote(std::string_view(p.native()));
}
// A path as a page writes it in an address: every byte but letters, digits, '/', '-', '.', '_' and '~'
// percent-escaped.
std::string percent_encoded(std::string_view path);
// The path a "file://" URI names, its percent-escapes decoded (empty for any other URI).
std::filesystem::path file_uri_path(std::string_view uri);
// The address a page the browser form hands the browser leads on to (its refresh's target), empty where
// it leads nowhere.
std::string page_leads_to(std::string_view page);
// What the sqlite3 program prints (standard error too) for `statement` on the database file `db`.
std::string sqlite3(const std::filesystem::path& db, std::string_view statement);

// The environment a `tavrin` process of a test runs in: every folder under `home`, the sockets moved
// there (the runtime folder `run` and the sockets in sockets_of(home)), no dialog answered. A prefix for a
// command line: `env ... `.
std::string isolated_env(const std::filesystem::path& home);
// Where isolated_env(home) puts the runtime folder and the sockets: `home` itself while the program's
// socket paths below it fit a socket address, otherwise (a long TMPDIR) a folder of its own under
// socket_base(), the same one for each call with that home.
std::filesystem::path sockets_of(const std::filesystem::path& home);

}  // namespace test_support
