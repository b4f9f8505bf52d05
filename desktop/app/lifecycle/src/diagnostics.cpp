#include "tavrin/lifecycle/diagnostics.hpp"
#include "common/result.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <memory>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/zip.hpp"
#include "tavrin/build_info.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/logging.hpp"

namespace tavrin_app_lib::diagnostics {

namespace fs = std::filesystem;
using error::Error;

namespace {

constexpr const char* kDiagnosticsTarget = "tavrin_app_lib::diagnostics";

std::string os_release_version() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("VERSION_ID=")) continue;
    std::string v = line.substr(11);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'')) v = v.substr(1, v.size() - 2);
    return v;
  }
  return {};
}

std::string build_arch() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

std::string local_time_now() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

DiagnosticInfo gather_system_info() {
  DiagnosticInfo d;
  d.app_version = build_info::kVersion;
  d.build_mode = "release";
  d.arch = build_arch();
  utsname u{};
  if (::uname(&u) == 0) {
    d.os_name = u.sysname;
    d.os_version = os_release_version();
    if (d.os_version.empty()) d.os_version = u.release;
  }
  if (d.os_name.empty()) d.os_name = "Unknown";
  if (d.os_version.empty()) d.os_version = "Unknown";
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) == 0 && host[0]) d.hostname = host;
  else d.hostname = "Unknown";
  std::ifstream cpu("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpu, line)) {
    if (line.starts_with("processor")) ++d.cpu_cores;
    if (d.cpu_model.empty() && line.starts_with("model name")) {
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        d.cpu_model = line.substr(colon + 1);
        while (!d.cpu_model.empty() && d.cpu_model.front() == ' ') d.cpu_model.erase(0, 1);
      }
    }
  }
  if (d.cpu_model.empty()) d.cpu_model = "Unknown";
  struct sysinfo si {};
  if (::sysinfo(&si) == 0) d.total_memory_mb = to_mebibytes(static_cast<uint64_t>(si.totalram) * si.mem_unit);
  d.exported_at = local_time_now();
  return d;
}

std::string to_pretty_json(const DiagnosticInfo& info) {
  auto text = common::to_json_string(info);
  auto doc = common::json::parse(text);
  // Gathered text that is not UTF-8 (a host or processor name) keeps the record's compact form.
  return doc ? common::json::dump_pretty(*doc) : text;
}

std::vector<std::pair<std::string, fs::path>> collect_log_files(const shell::Paths& paths) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  if (!paths.logs.empty() && fs::is_directory(paths.logs, ec)) {
    fs::path current = run::current_log_file(paths.logs);
    if (fs::is_regular_file(current, ec)) out.emplace_back("app.log", current);
    auto earlier = run::rotated_log_files(paths.logs);
    if (!earlier.empty() && fs::is_regular_file(earlier.front(), ec)) out.emplace_back("app.log.0", earlier.front());
  }
  if (!paths.app_data.empty()) {
    fs::path panic = paths.app_data / "panic.log";
    if (fs::is_regular_file(panic, ec)) out.emplace_back("panic.log", panic);
  }
  return out;
}

error::Result<std::string> write_archive(const std::string& output_path, const std::string& json,
                                                const std::vector<std::pair<std::string, fs::path>>& logs) {
  // The archive is written to a new file beside the target and renamed over it at the end: the
  // target is never opened (a FIFO would block, a symbolic link would lead the write elsewhere), and
  // a failure leaves what was there. A missing folder or permission fails here, as an I/O failure.
  struct stat target {};
  if (::lstat(output_path.c_str(), &target) == 0 && !S_ISREG(target.st_mode) && !S_ISLNK(target.st_mode))
    return std::unexpected(Error::io_text(output_path + " exists and is not a regular file"));
  fs::path out(output_path);
  fs::path folder = out.has_parent_path() ? out.parent_path() : fs::path(".");
  std::string temp_name = (folder / ("." + out.filename().string() + ".XXXXXX")).string();
  int temp_fd = ::mkostemp(temp_name.data(), O_CLOEXEC);
  // Failures name the folder or file they met: "cannot write into /a/b: Permission denied (os error 13)".
  if (temp_fd < 0) {
    const int e = errno;
    return std::unexpected(Error::io_text("cannot write into " + folder.string() + ": " + common::os_error_text(e)));
  }
  ::close(temp_fd);
  struct TempFile {
    std::string path;
    bool keep = false;
    ~TempFile() {
      if (!keep) ::unlink(path.c_str());
    }
  } temp{temp_name};
  const std::string& archive_path = temp.path;
  // One modification time for every entry: now, in UTC.
  common::zip::EntryOptions options;
  options.mtime = common::zip::DosTime::utc(std::time(nullptr));

  auto writer = TAVRIN_TRY_MAP(common::zip::Writer::create(archive_path), Error::io_text);
  if (auto r = writer.add_buffer("system_info.json", json, options); !r)
    return std::unexpected(Error::other("Failed to create zip entry: " + r.error()));

  for (const auto& [name, path] : logs) {
    // A log file that cannot be opened (gone since it was listed, unreadable) is left out.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      common::log::warn(kDiagnosticsTarget, "[Diagnostics] Failed to read log file {}: {}", name,
                        std::error_code(errno, std::generic_category()).message());
      if (fd >= 0) ::close(fd);
      continue;
    }
    ::close(fd);
    if (static_cast<uint64_t>(st.st_size) >= (uint64_t{1} << 32))
      return std::unexpected(Error::io_text("log file too large for the archive: " + path.string()));
    // The file is streamed into the archive when it is finished.
    if (auto r = writer.add_file("logs/" + name, path, options); !r)
      return std::unexpected(Error::other("Failed to create zip entry: " + r.error()));
    common::log::info(kDiagnosticsTarget, "[Diagnostics] Added log file: {} ({} bytes)", name, static_cast<uint64_t>(st.st_size));
  }
  if (auto r = writer.close(); !r) return std::unexpected(Error::other("Failed to finalize zip: " + r.error()));
  // On disk before it takes the target's name.
  if (int fd = ::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
  // It carries the logs, which are the user's only: it keeps the temporary file's mode, 0600.
  if (::rename(archive_path.c_str(), output_path.c_str()) != 0) {
    const int e = errno;
    return std::unexpected(Error::io_text("cannot write " + output_path + ": " + common::os_error_text(e)));
  }
  temp.keep = true;
  return output_path;
}

error::Result<std::string> export_diagnostics(shell::App& app, std::string output_path) {
  common::log::info(kDiagnosticsTarget, "[Diagnostics] Starting diagnostics export to: {}", output_path);
  DiagnosticInfo info = gather_system_info();
  if (auto src = app.state<ResolveVersionSource>(); src && src->get) info.resolve_version = src->get();
  // The Bridge record kept by the Bridge module under "bridge".
  if (auto bridge = app.settings().get("bridge"); bridge && bridge->is_object())
    if (const auto* v = bridge->find("version"); v && v->is_string()) info.bridge_version = v->as_string();
  std::string json = to_pretty_json(info);
  auto logs = collect_log_files(app.paths());
  auto r = write_archive(output_path, json, logs);
  if (r) common::log::info(kDiagnosticsTarget, "[Diagnostics] Export completed: {}", output_path);
  return r;
}

}  // namespace tavrin_app_lib::diagnostics
