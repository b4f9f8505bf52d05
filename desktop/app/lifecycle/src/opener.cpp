#include "tavrin/lifecycle/opener.hpp"
#include "common/result.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "common/log.hpp"
#include "common/process.hpp"
#include "tavrin/config/access.hpp"
#include "tavrin/config/app_config.hpp"

extern char** environ;

namespace tavrin_app_lib::opener {

namespace {
constexpr const char* kOpenerTarget = "tavrin_app_lib::opener";
constexpr const char* kOperation = "plugin:opener|open_url";
}  // namespace

bool url_allowed(std::string_view url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return false;
  auto granted = config::check_call(kOperation, {config::kMainWindowLabel, "", config::ExecutionContext::Local});
  if (!granted) return false;
  config::Scopes scopes = granted->global_scope;
  for (const auto& e : granted->command_scope.allow) scopes.allow.push_back(e);
  for (const auto& e : granted->command_scope.deny) scopes.deny.push_back(e);
  return config::scope_allows(scopes, "url", url);
}

common::Expected<void, std::string> open_url(std::string_view url) {
  if (!url_allowed(url)) return std::unexpected("Not allowed to open url " + std::string(url));
  std::string program = "xdg-open";
  std::string arg(url);
  std::vector<char*> argv = {program.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The browser started here outlives the instance: it keeps none of its descriptors (the interface's
  // listening socket among them), only its standard streams.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    common::log::warn(kOpenerTarget, "[Opener] cannot start xdg-open: {}", std::strerror(rc));
    return std::unexpected(std::string("cannot start xdg-open: ") + std::strerror(rc));
  }
  // Reaps xdg-open, which may stay until the program it started ends: a detached thread of its own, not a
  // blocking-pool worker held for that long.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
      common::log::warn(kOpenerTarget, "[Opener] xdg-open exited with status {}", WEXITSTATUS(status));
  }).detach();
  return {};
}

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::error_code ec;
  std::filesystem::path abs = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
  std::string out = "file://";
  for (unsigned char c : abs.native()) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

common::Expected<void, std::string> open_path(const std::filesystem::path& path) {
  // The address is made here from a path, never taken from outside: no URL scope applies.
  auto pid = common::process::spawn_detached({"xdg-open", file_uri(path)});
  if (!pid) {
    common::log::warn(kOpenerTarget, "[Opener] cannot start xdg-open: {}", pid.error().message());
    return std::unexpected("cannot start xdg-open: " + pid.error().message());
  }
  return {};
}

common::Expected<void, std::string> show_item(const std::filesystem::path& path) {
  // A GVariant text: the URI needs no escaping beyond its percent-encoding.
  common::process::Options o;
  o.argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
            "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
            "['" + file_uri(path) + "']", ""};
  o.timeout = std::chrono::seconds(3);
  o.out = common::process::Stream::Discard;
  o.err = common::process::Stream::Discard;
  if (std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    auto r = common::process::run(o);
    if (r && r->success()) return {};
  }
  std::filesystem::path parent = path.parent_path();
  return open_path(parent.empty() ? std::filesystem::path(".") : parent);
}

}  // namespace tavrin_app_lib::opener
