/*
 * Turns failures that nobody caught into a report appended to the panic log and a notice on
 * standard error. run_guarded() reports what a task threw and lets its caller go on, while the
 * handler set by install_panic_hook() reports and ends the process. Both read the exception being
 * handled through info_from_current().
 */
#include "tavrin/shell/panic.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/home.hpp"
#include "tavrin/build_info.hpp"

namespace fs = std::filesystem;

namespace tavrin_app_lib::run {

fs::path panic_log_path() {
  fs::path data;
  // A relative XDG_DATA_HOME is ignored and the home folder is used instead.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x == '/') data = x;
  else if (auto home = common::home_dir()) data = *home / ".local/share";
  else return "panic.log";
  fs::path dir = data / build_info::kBundleId;
  std::error_code ec = common::create_private_directories(dir);
  // Without a usable folder, the report goes to the current directory.
  if (ec || !fs::is_directory(dir, ec)) return "panic.log";
  return dir / "panic.log";
}

void panic_hook(const PanicInfo& info) {
  fs::path path = panic_log_path();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char when[64] = "";
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  if (::localtime_r(&now, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  auto put = [&](const std::string& s) { [[maybe_unused]] auto n = ::write(fd, s.data(), s.size()); };
  put("\n");
  put(std::string(40, '=') + "\n");
  put(fmt::format("[PANIC] {}\n", when));
  put(fmt::format("{}\n", info.description));
  put(fmt::format("Location: {}:{}:{}\n", info.file, info.line, info.column));
  put(std::string(40, '=') + "\n\n");
  std::string line = fmt::format("\n[PANIC] {} - 详细信息已写入: {}\n", when, path.string());
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
  ::close(fd);
}

[[noreturn]] void panic(std::string message, std::source_location loc) { throw Panic(std::move(message), loc); }

namespace {
PanicInfo info_from_current(std::string_view thread_name) {
  PanicInfo info;
  std::string what = "unknown failure";
  try {
    // Rethrows the current exception to learn its type, so one must be active: with none, this
    // would call std::terminate. Only Panic carries a source location.
    throw;
  } catch (const Panic& p) {
    info.file = p.where().file_name();
    info.line = p.where().line();
    info.column = p.where().column();
    what = p.what();
  } catch (const std::exception& e) {
    what = e.what();
    info.file = "<unknown>";
  } catch (...) {
    info.file = "<unknown>";
  }
  info.description = fmt::format("thread '{}' panicked at {}:{}:{}:\n{}", thread_name, info.file, info.line, info.column, what);
  return info;
}
}  // namespace

bool run_guarded(std::string_view thread_name, const std::function<void()>& task) {
  try {
    task();
    return true;
  } catch (...) {
    panic_hook(info_from_current(thread_name));
    return false;
  }
}

void install_panic_hook() {
  std::set_terminate([] {
    // Terminate can also be called with no exception, for instance when a joinable std::thread is
    // destroyed.
    if (std::current_exception()) {
      panic_hook(info_from_current("main"));
    } else {
      panic_hook(PanicInfo{"thread 'main' panicked: terminate called without an active exception", "<unknown>", 0, 0});
    }
    // A terminate handler must not return; _Exit ends the process without running static
    // destructors or atexit handlers.
    std::_Exit(101);
  });
}

}  // namespace tavrin_app_lib::run
