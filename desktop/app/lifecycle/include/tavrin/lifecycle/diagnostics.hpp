#pragma once
// The diagnostics archive: "system_info.json" and, under "logs/", the application's current
// and previous log files and the panic record.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>
#include "common/result.hpp"

#include "common/record_decl.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
struct Paths;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::diagnostics {

struct DiagnosticInfo {
  std::string app_version;
  std::string build_mode;
  std::string os_name;
  std::string os_version;
  std::string arch;
  std::string hostname;
  std::string cpu_model;
  uint64_t cpu_cores = 0;
  uint64_t total_memory_mb = 0;
  std::optional<std::string> resolve_version;
  std::optional<std::string> bridge_version;
  std::string exported_at;
};
TAVRIN_RECORD(DiagnosticInfo, "tavrin_app_lib::diagnostics", "",
              TAVRIN_FIELD(app_version), TAVRIN_FIELD(build_mode),
              TAVRIN_FIELD(os_name), TAVRIN_FIELD(os_version), TAVRIN_FIELD(arch),
              TAVRIN_FIELD(hostname), TAVRIN_FIELD(cpu_model),
              TAVRIN_FIELD(cpu_cores), TAVRIN_FIELD(total_memory_mb),
              TAVRIN_FIELD(resolve_version), TAVRIN_FIELD(bridge_version),
              TAVRIN_FIELD(exported_at));

// Where the running DaVinci Resolve's version comes from; the Bridge module manages one.
struct ResolveVersionSource {
  std::function<std::optional<std::string>()> get;
};

// Entry name ("app.log", "app.log.0", "panic.log") and path, in archive order.
std::vector<std::pair<std::string, std::filesystem::path>> collect_log_files(const shell::Paths& paths);

// The system's part of the record (OS, host, CPUs, memory).
DiagnosticInfo gather_system_info();
// Mebibytes, rounded down.
constexpr uint64_t to_mebibytes(uint64_t bytes) { return bytes >> 20; }
// Two-space indented JSON, keys in declaration order, no final line feed.
std::string to_pretty_json(const DiagnosticInfo& info);

// Writes the archive; returns `output_path` unchanged.
error::Result<std::string> write_archive(
    const std::string& output_path, const std::string& system_info_json,
    const std::vector<std::pair<std::string, std::filesystem::path>>& log_files);

// The command body of `export_diagnostics`.
error::Result<std::string> export_diagnostics(shell::App& app, std::string output_path);

}  // namespace tavrin_app_lib::diagnostics
