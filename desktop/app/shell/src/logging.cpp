/*
 * Writes the application's log to a size-limited file in a private folder. install_file_log()
 * opens the sink, hands it to common::log and then fills the globals that write_last_line() reads;
 * before that, write_last_line() does nothing. Ordinary lines are serialised by the sink's mutex,
 * while write_last_line() opens the file by itself and takes no lock of the sink.
 */
#include "tavrin/shell/logging.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "tavrin/build_info.hpp"
#include "tavrin/shell/paths.hpp"

namespace fs = std::filesystem;

namespace tavrin_app_lib::run {

// Matches by prefix, so a target such as "tavrin_shell::app" is dropped too.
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
  // The underscore keeps the current file out of the list, as its name goes on with ".log" right
  // after the product name.
  const std::string prefix = std::string(build_info::kProductName) + "_";
  // With the error code, a folder that cannot be read gives an empty list instead of an exception.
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
  // Works on the open descriptor, so the file checked is the file changed. A mode of 0644 becomes
  // 0600.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0) ::fchmod(fd, st.st_mode & 0700);
  std::FILE* f = ::fdopen(fd, "ab");
  // fdopen owns the descriptor only when it succeeds.
  if (!f) ::close(fd);
  return f;
}

// A null file_ means lines are dropped. size_ is a running count, which spares a file size query
// for each line.
class FileSink {
public:
  FileSink(fs::path dir, std::uintmax_t max) : dir_(std::move(dir)), max_(max) {}

  std::error_code open() {
    if (auto ec = shell::create_private_dir(dir_)) return ec;
    file_ = open_log(current_log_file(dir_));
    if (!file_) return {errno, std::generic_category()};
    std::error_code ec;
    // The file is opened for appending, so what earlier runs left in it counts towards the limit.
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
    // With a limit of 1000, 980 bytes written and a line of 50, 1030 is too much and the file is
    // rotated first. A line longer than the limit still goes into an empty file, where rotating
    // would gain nothing.
    if (size_ + line.size() > max_ && size_ > 0) rotate(tm);
    // rotate() leaves file_ null when the new file cannot be opened.
    if (!file_) return;
    std::fwrite(line.data(), 1, line.size(), file_);
    std::fflush(file_);
    size_ += line.size();
  }

private:
  // Called with m_ held. Earlier rotated files are removed before the current one is renamed, so
  // the listing cannot include the file being rotated now.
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

// The installed log file and local time's offset from UTC, for write_last_line(): set while one thread
// runs (the log is installed before any other starts), read from any later.
char last_line_file[4096] = "";
long last_line_utc_offset = 0;

}  // namespace

void write_last_line(common::log::Level level, const char* target, const char* message) noexcept {
  if (!last_line_file[0]) return;
  // The local time from the offset taken at installation: localtime_r takes the time zone's lock.
  const long long local = static_cast<long long>(std::time(nullptr)) + last_line_utc_offset;
  long long days = local / 86400;
  long long seconds = local % 86400;
  // Division rounds towards zero, so times before 1970 need this: -1 gives day 0 and second -1,
  // corrected to day -1 and 86399, which is 23:59:59.
  if (seconds < 0) seconds += 86400, --days;
  // The civil date of a count of days since 1970-01-01 (H. Hinnant's algorithm).
  days += 719468;
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, which puts the leap day last in the year. For 1970-01-01, doe is
  // 135080, yoe 369, doy 306 and mp 10, giving day 1, month 1 and year 369 + 1600 + 1.
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  const long long year = yoe + era * 400 + (month <= 2);
  const std::string_view level_text = common::log::level_name(level);
  char line[2048];
  int n = std::snprintf(line, sizeof line, "[%04lld-%02lld-%02lld][%02lld:%02lld:%02lld][%.*s][%s] %s\n", year, month, day,
                        seconds / 3600, seconds / 60 % 60, seconds % 60, static_cast<int>(level_text.size()),
                        level_text.data(), target, message);
  if (n <= 0) return;
  // snprintf returns the length it wanted. For 3000, n becomes 2047 and the last byte kept is made
  // a newline, so the next entry starts on its own line.
  if (static_cast<std::size_t>(n) >= sizeof line) {
    n = sizeof line - 1;
    line[n - 1] = '\n';
  }
  // Without O_CREAT, a log file that is gone is not made again here.
  const int fd = ::open(last_line_file, O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  (void)!::write(fd, line, static_cast<std::size_t>(n));
  ::close(fd);
}

std::error_code install_file_log(const fs::path& log_dir, std::uintmax_t max_size) {
  auto sink = std::make_shared<FileSink>(log_dir, max_size);
  // On failure the level, the sink and the globals stay as they were.
  if (auto ec = sink->open()) return ec;
  common::log::set_level(common::log::Level::Info);
  // The copied shared_ptr keeps the sink alive as long as the logger holds this function.
  common::log::set_sink([sink](common::log::Level l, std::string_view target, std::string_view msg) { sink->write(l, target, msg); });
  const std::string file = current_log_file(log_dir).string();
  // A path that does not fit with its terminating zero is not stored, and write_last_line() stays
  // silent.
  if (file.size() < sizeof last_line_file) {
    std::memcpy(last_line_file, file.c_str(), file.size() + 1);
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    last_line_utc_offset = tm.tm_gmtoff;
  }
  return {};
}

}  // namespace tavrin_app_lib::run
