/*
 * Finds where the trusted root certificates are, from SSL_CERT_DIR and SSL_CERT_FILE, and words
 * the messages about them. The list that folders() returns is in the form first_hashed() takes:
 * folders separated by colons. The environment is read anew at each call, and nothing here opens
 * or parses a certificate.
 */
#include "common/system_roots.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace common::system_roots {

namespace {

// A folder that cannot be opened counts as one without certificates. Which match comes back
// depends on the order readdir lists them in.
std::optional<std::string> first_hashed_in(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* e = ::readdir(d)) {
    // Eight hexadecimal digits, a dot and the number of the certificate among those of that hash.
    const char* n = e->d_name;
    const std::size_t length = std::strlen(n);
    // Ten characters is the shortest match, as in "0a1b2c3d.0"; testing the length first also
    // keeps n[8] within the name.
    if (length < 10 || n[8] != '.') continue;
    // The casts matter: isxdigit and isdigit are undefined for a negative char.
    const auto hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    const auto digit = [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; };
    if (std::all_of(n, n + 8, hex) && std::all_of(n + 9, n + length, digit)) {
      found = folder + "/" + n;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// A variable set to an empty text counts as unset.
std::optional<std::string> set_variable(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

}  // namespace

std::string folders() { return set_variable("SSL_CERT_DIR").value_or(kFolder); }

std::optional<std::string> file() { return set_variable("SSL_CERT_FILE"); }

// An empty result means that no objection was found. The answer rests on stat alone, which follows
// symbolic links.
std::string unreadable_file(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0)
    return "the file of trusted roots " + path + " (SSL_CERT_FILE) cannot be read: " + std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "the file of trusted roots " + path + " (SSL_CERT_FILE) is not a regular file";
  if (st.st_size > kFileLimit)
    return "the file of trusted roots " + path + " (SSL_CERT_FILE) is larger than " + std::to_string(kFileLimit >> 20) +
           " MiB, more than any file of roots holds";
  return {};
}

std::optional<std::string> first_hashed(const std::string& folders) {
  // Empty entries are skipped: "/a::/b" looks in "/a" and then "/b". Past the last entry `at`
  // becomes size + 1, which ends the loop.
  for (std::size_t at = 0; at <= folders.size();) {
    std::size_t end = folders.find(':', at);
    if (end == std::string::npos) end = folders.size();
    if (end > at)
      if (auto found = first_hashed_in(folders.substr(at, end - at))) return found;
    at = end + 1;
  }
  return std::nullopt;
}

// Starts with "; " because it is meant to follow another message.
std::string private_authority_hint(std::string_view variable) {
  if (!variable.empty())
    return "; to trust a private certificate authority, name its certificate (PEM) in " + std::string(variable) +
           " (or in the roots SSL_CERT_FILE or SSL_CERT_DIR name)";
  return "; to trust a private certificate authority, name a file of its certificate (PEM) in SSL_CERT_FILE, or a folder of "
         "such certificates hashed by `openssl rehash` in SSL_CERT_DIR";
}

}  // namespace common::system_roots
