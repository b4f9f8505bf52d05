#include "tavrin/lifecycle/relaunch.hpp"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "common/log.hpp"
#include "common/process.hpp"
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
  common::process::Detached successor;
  successor.argv.push_back(path);
  for (const auto& a : args)
    if (a.find('\0') == std::string::npos) successor.argv.push_back(a);
  // The successor keeps this process's environment and output, and is told how long to wait for the
  // instance lock. Through the shared runner it gets a session of its own (it outlives this process's
  // terminal group), none of this process's open files (the interface's connections, the instance
  // lock), and starts as any program does: no signal blocked or ignored.
  std::vector<std::string> env;
  const std::size_t name = std::strlen(kWaitEnv);
  for (char** e = environ; e && *e; ++e)
    if (std::strncmp(*e, kWaitEnv, name) != 0 || (*e)[name] != '=') env.emplace_back(*e);
  env.push_back(std::string(kWaitEnv) + "=" + std::to_string(kSuccessorWaitMs));
  successor.env = std::move(env);
  successor.keeps_output = true;
  auto pid = common::process::spawn_detached(std::move(successor));
  if (!pid) {
    common::log::warn(kSpawnTarget, "[Relaunch] 无法启动新进程: {}", pid.error().message());
    return std::nullopt;
  }
  common::log::info(kSpawnTarget, "[Relaunch] 已以独立责任归属重启，新进程 pid={}", *pid);
  return *pid;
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
