// Helpers of the database tests: private temporary folders and fixtures made with the sqlite3 shell.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <signal.h>
#include <sys/resource.h>

#include "test_support/support.hpp"

namespace dbtest {

using test_support::TempDir;

// While it lives, no file of this process can grow past `bytes`: writes beyond fail the way they
// fail on a full disk (SIGXFSZ is ignored meanwhile).
class FileSizeLimit {
public:
  explicit FileSizeLimit(rlim_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool ok() const { return ok_; }

private:
  rlimit previous_{};
  sighandler_t previous_signal_{};
  bool ok_ = false;
};

// Runs `sqlite3 <db>` with the SQL on its standard input; returns its standard output, or nullopt
// when the shell failed.
std::optional<std::string> sqlite3_shell(const std::filesystem::path& db, std::string_view sql);
// Standard output of a command line (tests only: arguments are our own temporary paths).
std::optional<std::string> run(const std::string& command);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, std::string_view bytes);
std::string hex(const void* data, std::size_t size);

// Names of the application's tables and of its own indexes (not SQLite's automatic ones).
std::set<std::string> table_names(const std::filesystem::path& db);
std::set<std::string> index_names(const std::filesystem::path& db);

}  // namespace dbtest
