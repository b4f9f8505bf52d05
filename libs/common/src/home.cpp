/*
 * Finds the current user's home folder and builds the texts that name users, paths and ownership
 * repairs in messages. An absolute HOME wins; otherwise the password database is asked, and when
 * both fail the error gives the reason for each.
 */
#include "common/home.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace common {

common::Expected<std::filesystem::path, std::string> home_dir() {
  const char* env = std::getenv("HOME");
  if (env && *env == '/') return std::filesystem::path(env);
  const uid_t uid = ::getuid();
  const std::string why_env = !env ? "HOME is not set" : !*env ? "HOME is empty" : "HOME (\"" + std::string(env) + "\") is not an absolute path";
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  int rc;
  // ERANGE means the entry's strings did not fit. The buffer doubles from 16 KiB to 1 MiB at most,
  // and a last ERANGE stays in rc for the message below.
  while ((rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found)) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  std::string why_entry;
  if (!found) {
    why_entry = rc != 0 ? "the password database cannot be read (" + std::string(std::strerror(rc)) + ")"
                        : "the password database has no entry for user " + std::to_string(uid);
  } else {
    const std::string dir = found->pw_dir ? found->pw_dir : "";
    why_entry = "the password database gives user " + std::to_string(uid) + " (" + found->pw_name + ") the home \"" + dir + "\"";
    if (dir.empty() || dir.front() != '/') {
      why_entry += ", not an absolute path";
    } else {
      // HOME is taken without a look at the disk, but the database's folder has to exist.
      struct stat st {};
      const int err = ::stat(dir.c_str(), &st) != 0 ? errno : S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
      if (err == 0) return std::filesystem::path(dir);
      why_entry += ", which is not a folder (" + std::string(std::strerror(err)) + ")";
    }
  }
  return std::unexpected("no home folder to keep the application's files in: " + why_env + " and " + why_entry +
                         "; set HOME to the absolute path of your home folder");
}

std::string user_name(unsigned uid) {
  passwd entry{};
  passwd* found = nullptr;
  std::vector<char> buf(16384);
  while (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20))
    buf.resize(buf.size() * 2);
  if (found && found->pw_name) return "user " + std::to_string(uid) + " (" + found->pw_name + ")";
  return "user " + std::to_string(uid);
}

// Single quotes keep everything literal except the quote itself, so each one closes the string,
// adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shell_quote(const std::filesystem::path& path) {
  std::string out = "'";
  for (char c : path.native()) {
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

std::string chown_advice(const std::filesystem::path& path, bool folder) {
  return "make it this user's own again: sudo chown " + std::string(folder ? "-R " : "") + std::to_string(::geteuid()) + ":" +
         std::to_string(::getegid()) + " " + shell_quote(path);
}

}  // namespace common
