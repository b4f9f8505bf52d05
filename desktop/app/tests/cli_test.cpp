// Runs the `tavrin` executable the way a user or script does.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include "test_support/support.hpp"

namespace cli_test {

namespace {

using Result = test_support::CommandResult;  // `out`: standard output and standard error together

using test_support::shell_quote;

// One request line to a Unix socket, one answer line back ("" when nothing came).
std::string ask(const std::filesystem::path& path, const std::string& request) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    while (out.find('\n') == std::string::npos) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// A process's thread count and the kilobytes of its address space and resident set.
struct Footprint {
  long threads = 0, vm_kb = 0, rss_kb = 0;
};
Footprint footprint(pid_t pid) {
  Footprint f;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  long value;
  while (in >> key) {
    if (key == "Threads:" && in >> value) f.threads = value;
    else if (key == "VmSize:" && in >> value) f.vm_kb = value;
    else if (key == "VmRSS:" && in >> value) f.rss_kb = value;
  }
  return f;
}

class Cli : public ::testing::Test {
protected:
  std::filesystem::path home;
  void SetUp() override {
    home = test_support::new_socket_dir("tavrin-cli");
    std::filesystem::create_directory(home / "run");
    std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  }
  void TearDown() override { std::filesystem::remove_all(home); }

  std::string env() const {
    return test_support::isolated_env(home);
  }

  // `tavrin run` in the background: its pid once it prints its address.
  struct Running {
    FILE* out = nullptr;
    pid_t pid = -1;
    bool serving = false;  // it printed its address
  };
  Running start_instance() {
    auto started = test_support::start_instance(env() + "sh -c " + test_support::shell_quote("echo $$; exec " + test_support::shell_quote(TAVRIN_BIN) + " run") + " 2>&1");
    return {started.out, started.pid, started.failure.empty()};
  }

  std::filesystem::path command_socket() const { return home / "run/app.tavrin.desktop/command.sock"; }

  Result tavrin(const std::string& args) { return tavrin_with("", args); }
  Result tavrin_with(const std::string& vars, const std::string& args) {
    std::string cmd = env() + vars + " " + test_support::shell_quote(TAVRIN_BIN) + " " + args + " 2>&1";
    return test_support::run_command({"sh", "-c", cmd});
  }
};

}  // namespace

TEST_F(Cli, InvokeAnswersAndRejectsAsTheShellDoes) {
  struct Case {
    std::string args;
    int status;
    std::vector<std::string> expect;
  };
  const Case cases[] = {
      {"invoke get_gpu_info", 0, {"null\n"}},
      {"invoke get_gpu_info '{\"x\":1}'", 0, {"null\n"}},
      {"invoke Get_gpu_info", 1, {"Get_gpu_info"}},
      {"invoke register_exit_blocker '{}'", 1, {"`id`"}},
      {"invoke register_exit_blocker '{\"id\":1,\"reason\":\"r\"}'", 1, {"`id`", "expected a string"}},
      {"invoke register_exit_blocker '{\"id\":\"a\",\"reason\":\"r\"}'", 0, {"null\n"}},
      {"invoke register_exit_blocker '{\"id\":\"a\"'", 1, {"not valid JSON", "--raw"}},
      {"invoke --raw register_exit_blocker 'text'", 1, {"`id`", "bytes payload"}},
      {"invoke export_diagnostics '{\"outputPath\":\"/etc/passwd\\u0000.zip\"}'", 1, {"`outputPath`", "NUL"}},
      {"invoke force_exit", 0, {"null\n"}},
  };
  for (const auto& c : cases) {
    auto r = tavrin(c.args);
    EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.out;
    for (const auto& e : c.expect) EXPECT_NE(r.out.find(e), std::string::npos) << c.args << "\n" << r.out;
  }
}

TEST_F(Cli, CommandsAndBindings) {
  auto commands = tavrin("commands");
  ASSERT_EQ(commands.status, 0);
  for (const char* s : {"\"name\": \"get_gpu_info\"", "\"asynchronous\": false", "\"docs\": \" 注册退出阻止器\""})
    EXPECT_NE(commands.out.find(s), std::string::npos) << s;
  auto bindings = tavrin("bindings");
  ASSERT_EQ(bindings.status, 0);
  for (const char* s : {"async getGpuInfo()", "async registerExitBlocker(id: string, reason: string)",
                        "toastNotification: {", "export type ToastNotification = { title: string; message: string; type: NotificationType };"})
    EXPECT_NE(bindings.out.find(s), std::string::npos) << s;
}

// A running instance: `invoke` goes through it, `listen` follows its events, an exit request is
// refused under a blocker and `force_exit` ends it with code 0.
TEST_F(Cli, ARunningInstanceAnswersInvokeAndListen) {
  FILE* run = ::popen((env() + "sh -c " + test_support::shell_quote("echo $$; exec " + test_support::shell_quote(TAVRIN_BIN) + " run") + " 2>&1").c_str(), "r");
  ASSERT_NE(run, nullptr);
  char line[1024];
  ASSERT_TRUE(std::fgets(line, sizeof line, run));
  pid_t pid = std::atoi(line);
  ASSERT_TRUE(std::fgets(line, sizeof line, run));
  EXPECT_NE(std::string(line).find("http://127.0.0.1:"), std::string::npos) << line;
  EXPECT_NE(std::string(line).find("/s/"), std::string::npos) << line;  // the token in the capability path

  FILE* listen = ::popen((env() + test_support::shell_quote(TAVRIN_BIN) + " listen 2>&1").c_str(), "r");
  ASSERT_NE(listen, nullptr);
  ASSERT_TRUE(std::fgets(line, sizeof line, listen));
  ASSERT_EQ(std::string(line), "{\"listening\":true}\n");
  // The blocker lives in the running instance, so a later exit request is refused there.
  auto reg = tavrin("invoke register_exit_blocker '{\"id\":\"job\",\"reason\":\"r\"}'");
  EXPECT_EQ(reg.status, 0) << reg.out;
  // Refused by the instance as in a process of its own: one line, a JSON string that names the nearest
  // command; a failure names its path.
  auto unknown = tavrin("invoke get_gpu_inf");
  EXPECT_EQ(unknown.status, 1);
  EXPECT_EQ(unknown.out, "\"command get_gpu_inf not found; did you mean get_gpu_info?\"\n");
  auto stat = tavrin("invoke fs_stat '{\"path\":\"/nonexistent-tavrin/x\"}'");
  EXPECT_EQ(stat.status, 1);
  EXPECT_EQ(stat.out, "{\"kind\":\"io\",\"message\":\"/nonexistent-tavrin/x: No such file or directory (os error 2)\"}\n");
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(std::fgets(line, sizeof line, listen));
  EXPECT_EQ(std::string(line), "{\"event\":\"exit-blocked-event\",\"payload\":{\"blockers\":[{\"id\":\"job\",\"reason\":\"r\"}]}}\n");
  EXPECT_EQ(::kill(pid, 0), 0) << "the instance keeps running under a blocker";
  EXPECT_EQ(tavrin("invoke force_exit").status, 0);
  int st = ::pclose(run);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  ::pclose(listen);
}

// The program without a verb is `tavrin run`: it serves and ends on SIGTERM as run does.
TEST_F(Cli, TheProgramWithoutAVerbRunsTheApplication) {
  FILE* run = ::popen((env() + "sh -c " + test_support::shell_quote("echo $$; exec " + test_support::shell_quote(TAVRIN_BIN)) + " 2>&1").c_str(), "r");
  ASSERT_NE(run, nullptr);
  char line[1024];
  ASSERT_TRUE(std::fgets(line, sizeof line, run));
  pid_t pid = std::atoi(line);
  std::string seen;
  while (seen.find("http://127.0.0.1:") == std::string::npos && std::fgets(line, sizeof line, run)) seen += line;
  EXPECT_NE(seen.find("http://127.0.0.1:"), std::string::npos) << seen;
  ::kill(pid, SIGTERM);
  int st = ::pclose(run);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
}

// Clients one after another on the command socket and on the application socket: the instance's
// threads and memory stay where they were (each finished connection is reaped).
TEST_F(Cli, ConnectionsOneAfterAnotherLeaveNothingBehind) {
#if defined(TAVRIN_SANITIZED)
  // Memory and descriptor figures under AddressSanitizer are its own (quarantine, shadow memory).
  GTEST_SKIP() << "resource bounds are measured in the build without sanitizers";
#endif
  auto run = start_instance();
  ASSERT_GT(run.pid, 0);
  const std::string invoke = "{\"invoke\":\"get_gpu_info\",\"args\":{}}\n";
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"app.ping\"}\n";
  auto round = [&](int n) {
    for (int i = 0; i < n; ++i) {
      ASSERT_EQ(ask(command_socket(), invoke), "{\"ok\":true,\"answer\":null}\n");
      ASSERT_NE(ask(home / "app.sock", ping).find("\"pong\":true"), std::string::npos);
    }
  };
  round(300);  // pools, arenas and caches reach their working size
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto before = footprint(run.pid);
  round(3000);
  // A worker that served the last client ends a moment after its answer.
  Footprint after;
  test_support::wait_until([&] { return (after = footprint(run.pid)).threads <= before.threads; });
  EXPECT_LE(after.threads, before.threads) << "threads before " << before.threads << ", after " << after.threads;
  // A thread left behind per connection would hold 8 MiB of address space each (24 GB here); the
  // allocator may add an arena of 64 MiB when threads contend, once.
  EXPECT_LT(after.vm_kb - before.vm_kb, 256 * 1024) << "address space grew from " << before.vm_kb << " kB";
  EXPECT_LT(after.rss_kb - before.rss_kb, 8 * 1024) << "resident memory grew from " << before.rss_kb << " kB";
  EXPECT_EQ(tavrin("invoke force_exit").status, 0);
  int st = ::pclose(run.out);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// The command socket's bounds on a running instance: one process gets at most 16 clients at once
// (the 17th is closed without an answer, and once the others are gone it is served again), and a
// process of another user is refused on both sockets.
TEST_F(Cli, SocketsRefuseOtherUsersAndBoundOneProcess) {
  auto run = start_instance();
  ASSERT_TRUE(run.serving);
  const std::string invoke = "{\"invoke\":\"get_gpu_info\",\"args\":{}}\n";
  auto open_client = [&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strncpy(a.sun_path, command_socket().c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    return fd;
  };
  std::vector<int> held;
  for (int i = 0; i < 16; ++i) held.push_back(open_client());
  // Connections wait in the backlog until accepted: the last of the 16 is being served once a
  // request on it is read (its answer comes back only for a whole line, so half a line holds it).
  for (int fd : held) ASSERT_EQ(::send(fd, "{", 1, MSG_NOSIGNAL), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ask(command_socket(), invoke), "");  // the 17th of this process
  for (int fd : held) ::close(fd);
  std::string answer;
  test_support::wait_until([&] { return !(answer = ask(command_socket(), invoke)).empty(); }, std::chrono::milliseconds(20));
  EXPECT_EQ(answer, "{\"ok\":true,\"answer\":null}\n");

  if (::geteuid() == 0 && ::access("/usr/bin/setpriv", X_OK) == 0 && ::access("/usr/bin/socat", X_OK) == 0) {
    // The sockets are the owner's only (0600 in a private folder): the other user is let in as far
    // as the kernel allows the superuser's test to, and the server's own peer check must refuse.
    std::filesystem::permissions(home, std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    std::filesystem::permissions(home / "run", std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    std::filesystem::permissions(command_socket().parent_path(), std::filesystem::perms::others_exec,
                                 std::filesystem::perm_options::add);
    for (const auto& [path, request] :
         {std::pair{command_socket(), invoke},
          std::pair{home / "app.sock", std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"app.ping\"}\n")}}) {
      std::filesystem::permissions(path, std::filesystem::perms::others_all, std::filesystem::perm_options::add);
      FILE* p = ::popen(("printf '%s' " + shell_quote(request) + " | setpriv --reuid=65534 --regid=65534 --clear-groups socat - UNIX-CONNECT:" +
                         shell_quote(path) + " 2>&1").c_str(), "r");
      std::string out;
      std::array<char, 4096> buf;
      while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
      ::pclose(p);
      EXPECT_EQ(out.find("\"ok\""), std::string::npos) << path << ": " << out;
      EXPECT_EQ(out.find("pong"), std::string::npos) << path << ": " << out;
      // The owner is still served.
      EXPECT_FALSE(ask(path, request).empty()) << path;
    }
  }
  EXPECT_EQ(tavrin("invoke force_exit").status, 0);
  int st = ::pclose(run.out);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// A relaunch asked of a command run in-process has no application to replace: it fails instead of
// starting "tavrin invoke relaunch_app" again (and that one again, without end).
TEST_F(Cli, RelaunchWithoutARunningInstanceFails) {
  auto r = tavrin("invoke relaunch_app");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("there is no running application to relaunch"), std::string::npos) << r.out;
}

// Ctrl-C or SIGTERM under an exit blocker: the instance stays and says why on its terminal; the
// start-up wrote its heartbeat lines.
TEST_F(Cli, AnInterruptUnderABlockerSaysWhyAndHowToForce) {
  auto run = start_instance();
  ASSERT_GT(run.pid, 0);
  EXPECT_EQ(tavrin("invoke register_exit_blocker '{\"id\":\"render\",\"reason\":\"rendering\"}'").status, 0);
  ::kill(run.pid, SIGINT);
  char line[1024];
  ASSERT_TRUE(std::fgets(line, sizeof line, run.out));
  std::string said = line;
  EXPECT_NE(said.find("render: rendering"), std::string::npos) << said;
  EXPECT_NE(said.find("tavrin invoke force_exit"), std::string::npos) << said;
  EXPECT_EQ(::kill(run.pid, 0), 0);
  EXPECT_EQ(tavrin("invoke force_exit").status, 0);
  int st = ::pclose(run.out);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);

  std::ifstream log(home / ".local/state/app.tavrin.desktop/logs/Tavrin.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  auto starting = text.find("[Setup] Starting Bridge heartbeat...");
  EXPECT_NE(starting, std::string::npos);
  EXPECT_NE(text.find("[Setup] Bridge heartbeat started successfully", starting), std::string::npos);
}

// An interface port that is taken ends the start through the exit hooks: no socket file stays.
TEST_F(Cli, AnOccupiedPortLeavesNoSocketBehind) {
  std::uint16_t port = 0;
  int fd = test_support::listen_loopback(1, port);
  ASSERT_GE(fd, 0);
  auto r = tavrin_with("TAVRIN_PORT=" + std::to_string(port), "run");
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_FALSE(std::filesystem::exists(command_socket()));
  EXPECT_FALSE(std::filesystem::exists(home / "app.sock"));
  EXPECT_FALSE(std::filesystem::exists(home / "run/app.tavrin.desktop/instance.sock"));
  ::close(fd);
}

// An exit with clients waiting (one in the middle of its request, one following events) ends at
// once, and the single-instance lock goes with the process: the next `tavrin run` serves.
TEST_F(Cli, ExitWithWaitingClientsEndsAndReleasesTheLock) {
  auto run = start_instance();
  ASSERT_TRUE(run.serving);
  int half = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, command_socket().c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::connect(half, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_GT(::send(half, "{\"invoke\":", 10, MSG_NOSIGNAL), 0);
  FILE* listen = ::popen((env() + test_support::shell_quote(TAVRIN_BIN) + " listen 2>&1").c_str(), "r");
  char line[1024];
  ASSERT_TRUE(std::fgets(line, sizeof line, listen));

  // Well under the 10 s that the half-sent request could hold the instance if the stop did not wake
  // it; under AddressSanitizer on a loaded machine, starting the `invoke` process alone takes seconds.
#if defined(TAVRIN_SANITIZED)
  constexpr auto kExitBound = std::chrono::seconds(8);
#else
  constexpr auto kExitBound = std::chrono::seconds(5);
#endif
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(tavrin("invoke force_exit").status, 0);
  int st = ::pclose(run.out);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, kExitBound);
  // The listener was let go: after the events it heard before the end (the Bridge's state found at
  // start-up can come late on a loaded machine), the line that says its following ends, and it ends
  // with 0.
  std::string last;
  while (std::fgets(line, sizeof line, listen)) {
    EXPECT_TRUE(last.empty() || last.starts_with(R"({"event":")")) << last;
    last = line;
  }
  EXPECT_EQ(last, "{\"listening\":false}\n");
  EXPECT_EQ(::pclose(listen), 0);
  timeval limit{5, 0};
  ::setsockopt(half, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ssize_t n;
  while ((n = ::recv(half, line, sizeof line, 0)) > 0) {
  }
  EXPECT_EQ(n, 0) << "the half-sent request was not let go";
  ::close(half);

  auto next = start_instance();
  EXPECT_TRUE(next.serving) << "the lock stayed with the ended instance";
  EXPECT_EQ(tavrin("invoke force_exit").status, 0);
  ::pclose(next.out);
}

}  // namespace cli_test
