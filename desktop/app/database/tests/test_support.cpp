/*
 * Gives the database tests a cap on file growth, shell runs, file access and hex text. Name
 * listings go through the external sqlite3 program and not the access layer, so they do not depend
 * on the code under test. There each call passes from names() to sqlite3_shell() and on to run();
 * a failed command comes back as nullopt, which names() turns into an empty set.
 */
#include "test_support.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include <unistd.h>

#include "test_support/support.hpp"

namespace dbtest {

FileSizeLimit::FileSizeLimit(rlim_t bytes) {
  // By default this signal ends the process; ignored, the write returns an error instead.
  previous_signal_ = ::signal(SIGXFSZ, SIG_IGN);
  ::getrlimit(RLIMIT_FSIZE, &previous_);
  rlimit limit = previous_;
  // Only the soft limit is lowered, so the destructor can raise it again without privileges.
  limit.rlim_cur = bytes;
  ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

FileSizeLimit::~FileSizeLimit() {
  ::setrlimit(RLIMIT_FSIZE, &previous_);
  ::signal(SIGXFSZ, previous_signal_);
}

std::optional<std::string> run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  std::string out;
  std::array<char, 4096> buf{};
  std::size_t n = 0;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  const int status = ::pclose(p);
  // Any non-zero exit discards the output, even if some was read.
  if (status != 0) return std::nullopt;
  return out;
}

std::optional<std::string> sqlite3_shell(const std::filesystem::path& db, std::string_view sql) {
  const auto script = db.parent_path() / ".fixture.sql";
  write_file(script, sql);
  // With -bail the shell stops at the first SQL error and exits non-zero, which run() reports as
  // nullopt.
  auto out = run("sqlite3 -bail '" + db.string() + "' < '" + script.string() + "' 2>&1");
  std::filesystem::remove(script);
  return out;
}

std::string read_file(const std::filesystem::path& p) { return test_support::read_file(p); }

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string hex(const void* data, std::size_t size) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  const auto* b = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) {
    // High half first: 0x3f gives "3f".
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

static std::set<std::string> names(const std::filesystem::path& db, std::string_view query) {
  std::set<std::string> out;
  auto text = sqlite3_shell(db, query);
  if (!text) return out;
  std::istringstream in(*text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.insert(line);
  return out;
}

std::set<std::string> table_names(const std::filesystem::path& db) {
  // `_` is a wildcard in LIKE, hence the escape.
  return names(db, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite\\_%' ESCAPE '\\';");
}

std::set<std::string> index_names(const std::filesystem::path& db) {
  // SQLite's automatic indexes have a NULL `sql`.
  return names(db, "SELECT name FROM sqlite_master WHERE type = 'index' AND sql IS NOT NULL;");
}

}  // namespace dbtest
