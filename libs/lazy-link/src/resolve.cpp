// The first call of each function through the trampolines: the library's sonames are loaded once for
// the process and the function's address is kept in its slot, so later calls jump straight to it. The
// loader's own search finds the libraries by soname, so a library that a library loaded later depends
// on (libcurl on zlib, libzip on zlib) is the same copy.
#include "lazy_link/library.hpp"

#include <dlfcn.h>
#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/package_records.hpp"

// Every library's description (the sections that trampolines.S writes); none in a program without any.
extern "C" {
extern lazy_link::Library* const __start_lazy_link_libraries[] __attribute__((weak, visibility("hidden")));
extern lazy_link::Library* const __stop_lazy_link_libraries[] __attribute__((weak, visibility("hidden")));
}

namespace {

lazy_link::FailureHook failure_hook = nullptr;

// Why `library` cannot serve (`function` null: it cannot be loaded), as one line in `out`, cut short
// where it would not fit.
void describe(char* out, std::size_t size, const lazy_link::Library& library, const char* function, const char* detail) {
  if (!detail) detail = "";
  // The sonames as one list ("libssl.so.3, libcrypto.so.3"), cut short where they would not fit.
  char sonames[256] = "";
  std::size_t used = 0;
  for (const char* s = library.sonames; *s; s += std::strlen(s) + 1) {
    const int n = std::snprintf(sonames + used, sizeof sonames - used, "%s%s", used ? ", " : "", s);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof sonames - used) break;
    used += static_cast<std::size_t>(n);
  }
  if (function) {
    std::snprintf(out, size, "cannot find %s in %s (%s, package %s): %s", function, library.title, sonames,
                  library.package, detail);
    return;
  }
  // A library under it that is missing, whose record the program holds, is named with its own package
  // (the library's own is installed).
  const std::string_view under = common::reason_library(detail);
  bool own = under.empty();
  for (const char* s = library.sonames; *s && !own; s += std::strlen(s) + 1) own = under == s;
  const std::string_view package = own ? std::string_view() : common::recorded_package(under);
  if (!package.empty())
    std::snprintf(out, size, "cannot load %s (%s, package %s): it needs %.*s (package %.*s), which cannot be loaded: %s",
                  library.title, sonames, library.package, static_cast<int>(under.size()), under.data(),
                  static_cast<int>(package.size()), package.data(), detail);
  else
    std::snprintf(out, size, "cannot load %s (%s, package %s): %s", library.title, sonames, library.package, detail);
}

// No call of the library can go on without it: the process ends with the reason on standard error (and
// through the program's hook) and exit status 1 (a command that failed), not by a signal.
[[noreturn]] void cannot(const lazy_link::Library& library, const char* function, const char* detail) {
  char reason[1024];
  describe(reason, sizeof reason, library, function, detail);
  char line[1100];
  const int n = std::snprintf(line, sizeof line, "%s: %s\n", program_invocation_short_name, reason);
  const std::size_t length = n > 0 ? std::min(static_cast<std::size_t>(n), sizeof line - 1) : 0;
  if (length) line[length - 1] = '\n';
  // Straight to the descriptor: the calling thread may hold standard error's own lock.
  if (length) (void)!::write(2, line, length);
  if (length) line[length - 1] = '\0';
  if (lazy_link::FailureHook hook = __atomic_load_n(&failure_hook, __ATOMIC_ACQUIRE)) hook(line);
  std::_Exit(1);
}

constexpr std::size_t kMaxSonames = sizeof(lazy_link::Library::handles) / sizeof(void*);

// Each soname once for the process; dlopen itself is safe from several threads, and two threads that
// load at once get the same handle. The loader's reason when one cannot be loaded.
const char* load(lazy_link::Library& library) {
  std::size_t i = 0;
  for (const char* soname = library.sonames; *soname && i < kMaxSonames; soname += std::strlen(soname) + 1, ++i) {
    if (__atomic_load_n(&library.handles[i], __ATOMIC_ACQUIRE)) continue;
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* e = ::dlerror();
      return e ? e : "";
    }
    __atomic_store_n(&library.handles[i], handle, __ATOMIC_RELEASE);
  }
  return nullptr;
}

// The address of function `index`, and kept in its slot; null with the loader's reason in `why`. A
// handle's search covers the libraries it depends on too (libssl's, libcrypto). The version recorded at
// build time binds what the link would have; an unversioned name takes the library's only one.
void* bind(lazy_link::Library& library, unsigned long index, const char** why) {
  const char* name = library.names[index];
  const char* version = library.versions[index];
  void* address = nullptr;
  for (void* handle : library.handles) {
    if (!handle) break;
    if ((address = *version ? ::dlvsym(handle, name, version) : ::dlsym(handle, name))) break;
  }
  if (!address) {
    const char* e = ::dlerror();
    *why = e ? e : "";
    return nullptr;
  }
  __atomic_store_n(&library.slots[index], address, __ATOMIC_RELEASE);
  return address;
}

}  // namespace

namespace lazy_link {

void set_failure_hook(FailureHook hook) noexcept { __atomic_store_n(&failure_hook, hook, __ATOMIC_RELEASE); }

bool load_all(char* line, std::size_t size) noexcept {
  if (!__start_lazy_link_libraries) return true;
  for (Library* const* l = __start_lazy_link_libraries; l < __stop_lazy_link_libraries; ++l) {
    Library& library = **l;
    if (const char* why = load(library)) {
      describe(line, size, library, nullptr, why);
      return false;
    }
    // Each function's slot, whose trampoline then jumps straight to it.
    for (unsigned long i = 0; i < library.count; ++i) {
      const char* why = nullptr;
      if (!bind(library, i, &why)) {
        describe(line, size, library, library.names[i], why);
        return false;
      }
    }
  }
  return true;
}

}  // namespace lazy_link

extern "C" void* lazy_link_resolve(lazy_link::Library* library, unsigned long index) noexcept {
  if (const char* why = load(*library)) cannot(*library, nullptr, why);
  const char* why = nullptr;
  void* address = bind(*library, index, &why);
  if (!address) cannot(*library, library->names[index], why);
  return address;
}
