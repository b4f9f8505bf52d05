// The program's records of the libraries it can load and the Debian packages that hold them (the
// section "tavrin_packages", one "soname<TAB>package" line each, common/shared_library.hpp), read at
// run time: a library that cannot load because a library under it is missing is told with the missing
// one's package, not with its own (which is installed). Allocation-free, for the loaders' error paths.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

extern "C" {
extern const char __start_tavrin_packages[] __attribute__((weak, visibility("hidden")));
extern const char __stop_tavrin_packages[] __attribute__((weak, visibility("hidden")));
}

namespace common {

// The package the program records for `soname`, or empty when it holds none.
inline std::string_view recorded_package(std::string_view soname) {
  if (!__start_tavrin_packages || !__stop_tavrin_packages || soname.empty()) return {};
  std::string_view all(__start_tavrin_packages, static_cast<std::size_t>(__stop_tavrin_packages - __start_tavrin_packages));
  while (!all.empty()) {
    const std::size_t end = all.find('\n');
    std::string_view line = all.substr(0, end);
    all = end == std::string_view::npos ? std::string_view() : all.substr(end + 1);
    // Records are laid side by side; the padding between them is zeros.
    while (!line.empty() && line.front() == '\0') line.remove_prefix(1);
    const std::size_t tab = line.find('\t');
    if (tab != std::string_view::npos && line.substr(0, tab) == soname) return line.substr(tab + 1);
  }
  return {};
}

// The library a loader's reason names ("libsecret-1.so.0: cannot open shared object file: …",
// "/usr/lib/x86_64-linux-gnu/libsecret-1.so.0: file too short"), by its file name; empty when none.
inline std::string_view reason_library(std::string_view reason) {
  const std::size_t colon = reason.find(": ");
  if (colon == std::string_view::npos) return {};
  std::string_view named = reason.substr(0, colon);
  if (const std::size_t slash = named.rfind('/'); slash != std::string_view::npos) named.remove_prefix(slash + 1);
  if (named.find(".so") == std::string_view::npos) return {};
  return named;
}

}  // namespace common
