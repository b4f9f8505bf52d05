#include "tavrin/shell/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "tavrin/build_info.hpp"
#include "tavrin/shell/paths.hpp"

namespace fs = std::filesystem;

namespace tavrin_app_lib::run {

bool log_filter(std::string_view target) {
  // The shell, its web layer and the event bridge log under these prefixes.
  for (std::string_view prefix : {"tavrin_shell", "tavrin_webview", "tavrin_event_bridge"})
    if (target.size() >= prefix.size() && target.substr(0, prefix.size()) == prefix) return false;
  return true;
}

fs::path current_log_file(const fs::path& log_dir) {
  return log_dir / (std::string(build_info::kProductName) + ".log");
}

std::vector<fs::path> rotated_log_files(const fs::path& log_dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  const std::string prefix = std::string(build_info::kProductName) + "_";
  for (const auto& e : fs::directory_iterator(log_dir, ec)) {
    auto name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && e.path().extension() == ".log") out.push_back(e.path());
  }
  // The time stamp in the name sorts chronologically.
  std::sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return a.filename() > b.filename(); });
  return out;
}

namespace {

// The log file for appending, created 0600 (the log names the user's files and what was done with them);
// one an earlier version left open to others is closed. Never through a link.
std::FILE* open_log(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return nullptr;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  std::FILE* f = ::fdopen(fd, "ab");
  if (!f) ::close(fd);
  return f;
}

class FileSink {
public:
  FileSink(fs::path dir, std::uintmax_t max) : dir_(std::move(dir)), max_(max) {}

  std::error_code open() {
    if (auto ec = shell::create_private_dir(dir_)) return ec;
    file_ = open_log(current_log_file(dir_));
    if (!file_) return {errno, std::generic_category()};
    std::error_code ec;
    size_ = fs::file_size(current_log_file(dir_), ec);
    if (ec) size_ = 0;
    return {};
  }

  void write(common::log::Level level, std::string_view target, std::string_view message) {
    if (!log_filter(target)) return;
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char date[16], time[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &tm);
    std::strftime(time, sizeof time, "%H:%M:%S", &tm);
    std::string line = fmt::format("[{}][{}][{}][{}] {}\n", date, time, common::log::level_name(level), target, message);
    std::lock_guard lock(m_);
    if (!file_) return;
    if (size_ + line.size() > max_ && size_ > 0) rotate(tm);
    if (!file_) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
    size_ += line.size();
  }

private:
  void rotate(const std::tm& tm) {
    std::fclose(file_);
    file_ = nullptr;
    std::error_code ec;
    for (const auto& old : rotated_log_files(dir_)) fs::remove(old, ec);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d_%H-%M-%S", &tm);
    fs::rename(current_log_file(dir_), dir_ / fmt::format("{}_{}.log", build_info::kProductName, stamp), ec);
    file_ = open_log(current_log_file(dir_));
    size_ = 0;
  }

  fs::path dir_;
  std::uintmax_t max_;
  std::mutex m_;
  std::FILE* file_ = nullptr;
  std::uintmax_t size_ = 0;
};

}  // namespace

std::error_code install_file_log(const fs::path& log_dir, std::uintmax_t max_size) {
  auto sink = std::make_shared<FileSink>(log_dir, max_size);
  if (auto ec = sink->open()) return ec;
  common::log::set_level(common::log::Level::Info);
  common::log::set_sink([sink](common::log::Level l, std::string_view target, std::string_view msg) { sink->write(l, target, msg); });
  return {};
}

}  // namespace tavrin_app_lib::run
