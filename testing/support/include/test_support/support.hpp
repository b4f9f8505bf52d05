// Small helpers every kind of test needs: a private folder, files, child programs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace test_support {

// A private folder (mode 0700) under the system's temporary folder (or `base`), removed with
// everything in it, folders a test made unreadable or unwritable included.
class TempDir {
public:
  explicit TempDir(std::string_view prefix = "tavrin-test");
  TempDir(std::string_view prefix, const std::filesystem::path& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view child) const { return path_ / child; }

private:
  std::filesystem::path path_;
};

// The folder of one process's life, made at its first use and removed at exit.
const std::filesystem::path& process_temp_dir(std::string_view prefix = "tavrin-test");

std::string read_file(const std::filesystem::path& p);
// Creates the parent folders as needed.
void write_file(const std::filesystem::path& p, std::string_view bytes);

struct ProcessResult {
  int status = -1;  // the exit status, or -1 when killed by a signal
  std::string out;  // standard output (and standard error when the command line joins them)
};
// Runs a command line through /bin/sh and collects its standard output.
ProcessResult run_shell(const std::string& command_line);
// Quotes a text for /bin/sh.
std::string shell_quote(std::string_view s);
// Quotes a path for /bin/sh.
std::string quote_path(const std::filesystem::path& p);
// What the sqlite3 program prints (standard error too) for `statement` on the database file `db`.
std::string sqlite3(const std::filesystem::path& db, std::string_view statement);

// The environment a `tavrin` process of a test runs in: every folder under `home`, the sockets moved
// there, no dialog answered. A prefix for a command line: `env ... `.
std::string isolated_env(const std::filesystem::path& home);

}  // namespace test_support
