#include "common/system_roots.hpp"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstring>

namespace common::system_roots {

std::optional<std::string> first_hashed(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::nullopt;
  std::optional<std::string> found;
  while (const dirent* e = ::readdir(d)) {
    // Eight hexadecimal digits, a dot and the number of the certificate among those of that hash.
    const char* n = e->d_name;
    const std::size_t length = std::strlen(n);
    if (length < 10 || n[8] != '.') continue;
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

}  // namespace common::system_roots
