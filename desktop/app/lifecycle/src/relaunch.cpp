#include "tavrin/lifecycle/relaunch.hpp"

#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "common/log.hpp"
#include "tavrin/exit_blocker.hpp"
#include "tavrin/lifecycle/run.hpp"
#include "tavrin/shell/app.hpp"

extern char** environ;

namespace tavrin_app_lib::relaunch {

namespace fs = std::filesystem;
namespace {
constexpr const char* kRelaunchTarget = "tavrin_app_lib::relaunch";
constexpr const char* kSpawnTarget = "tavrin_app_lib::relaunch::linux";
constexpr int kSuccessorWaitMs = 15000;
}  // namespace

std::optional<fs::path> current_executable() {
  std::error_code ec;
  auto p = fs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

std::vector<std::string> current_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t p = 0;
  while (p < all.size()) {
    size_t z = all.find('\0', p);
    if (z == std::string::npos) z = all.size();
    args.push_back(all.substr(p, z - p));
    p = z + 1;
  }
  if (!args.empty()) args.erase(args.begin());
  return args;
}

std::vector<std::string> successor_arguments() {
  auto args = current_arguments();
  std::erase_if(args, [](const std::string& a) { return !run::deep_links_in_args({a}).empty(); });
  return args;
}

std::optional<pid_t> respawn(const fs::path& exe, const std::vector<std::string>& args) {
  std::string path = exe.string();
  if (path.find('\0') != std::string::npos) {
    common::log::warn(kSpawnTarget, "[Relaunch] 可执行文件路径含 NUL 字节: {}", path);
    return std::nullopt;
  }
  std::vector<std::string> kept;
  for (const auto& a : args)
    if (a.find('\0') == std::string::npos) kept.push_back(a);
  std::vector<char*> argv;
  argv.push_back(path.data());
  for (auto& a : kept) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::string wait = std::string(kWaitEnv) + "=" + std::to_string(kSuccessorWaitMs);
  std::vector<char*> envp;
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, kWaitEnv, std::strlen(kWaitEnv)) != 0 || (*e)[std::strlen(kWaitEnv)] != '=') envp.push_back(*e);
  envp.push_back(wait.data());
  envp.push_back(nullptr);

  posix_spawnattr_t attr;
  if (posix_spawnattr_init(&attr) != 0) {
    common::log::warn(kSpawnTarget, "[Relaunch] posix_spawnattr_init 失败");
    return std::nullopt;
  }
  // The successor gets a session of its own, so it outlives this process's terminal group. It starts as
  // any program does: no signal blocked and none ignored, whatever this process or the one that started
  // it ignores (SIGPIPE, SIGXFSZ) or this thread blocks. (The shared runner's detached start would also
  // put its standard streams on /dev/null and take no environment of its own; the successor keeps this
  // process's output and is told how long to wait for the instance lock.)
  sigset_t none, every;
  sigemptyset(&none);
  sigfillset(&every);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &every);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Nothing of this process's open files (the interface's connections, the instance lock)
  // passes to the successor.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    common::log::warn(kSpawnTarget, "[Relaunch] posix_spawn 失败: {}", rc);
    return std::nullopt;
  }
  common::log::info(kSpawnTarget, "[Relaunch] 已以独立责任归属重启，新进程 pid={}", pid);
  return pid;
}

void relaunch_app(shell::App& app) {
  // The command line refuses the call when no instance runs; a process that still gets here has
  // nothing to replace, and a successor would only do the same again.
  if (!app.state<RunningApplication>()) {
    common::log::warn(kRelaunchTarget, "[Relaunch] No running application to relaunch");
    return;
  }
  // Check the blockers before anything starts: with a blocker the exit would be refused and
  // two instances would remain.
  if (!exit_blocker::check_exit_allowed(app, kRelaunchTarget, "[Relaunch] Relaunch blocked: {} blocker(s) active")) return;
  auto exe = current_executable();
  if (!exe) common::log::warn(kSpawnTarget, "[Relaunch] 无法定位当前可执行文件");
  if (exe && respawn(*exe, successor_arguments())) {
    app.request_exit(0);
    return;
  }
  common::log::warn(kRelaunchTarget, "[Relaunch] 以独立责任归属重启失败，改用默认重启方式");
  app.request_restart();
}

}  // namespace tavrin_app_lib::relaunch
