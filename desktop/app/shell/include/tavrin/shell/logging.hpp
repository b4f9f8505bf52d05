// The application's log file: "<product>.log" in the log folder, local time stamps, level Info,
// rotated at 10,000,000 bytes keeping one earlier file ("<product>_<time stamp>.log").
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/log.hpp"

namespace tavrin_app_lib::run {

inline constexpr std::uintmax_t kMaxLogFileSize = 10'000'000;

// True keeps the record: records of the shell's own plumbing are dropped.
bool log_filter(std::string_view target);

// Installs the file sink. Returns the system's reason when the folder or file cannot be set up.
std::error_code install_file_log(const std::filesystem::path& log_dir, std::uintmax_t max_size = kMaxLogFileSize);

// Appends one record to the installed log file with no lock and no allocation, from any thread and
// whatever it holds (the log's own lock included): the last line of a process that ends at once. Nothing
// before install_file_log().
void write_last_line(common::log::Level level, const char* target, const char* message) noexcept;

std::filesystem::path current_log_file(const std::filesystem::path& log_dir);
// Earlier (rotated) log files, newest first.
std::vector<std::filesystem::path> rotated_log_files(const std::filesystem::path& log_dir);

}  // namespace tavrin_app_lib::run
