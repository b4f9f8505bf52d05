// The first call of each function through the trampolines: the library's sonames are loaded once for
// the process and the function's address is kept in its slot, so later calls jump straight to it. The
// loader's own search finds the libraries by soname, so a library that a library loaded later depends
// on (libcurl on zlib, libzip on zlib) is the same copy.
#include "lazy_link/library.hpp"

#include <dlfcn.h>
#include <errno.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// No call of the library can go on without it: the process ends with the reason on standard error
// and exit status 1 (a command that failed), not by a signal.
[[noreturn]] void cannot(const lazy_link::Library& library, const char* function, const char* detail) {
  if (!detail) detail = "";
  // The sonames as one list ("libssl.so.3, libcrypto.so.3"), cut short where they would not fit.
  char sonames[256] = "";
  std::size_t used = 0;
  for (const char* s = library.sonames; *s; s += std::strlen(s) + 1) {
    const int n = std::snprintf(sonames + used, sizeof sonames - used, "%s%s", used ? ", " : "", s);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof sonames - used) break;
    used += static_cast<std::size_t>(n);
  }
  if (function)
    std::fprintf(stderr, "%s: cannot find %s in %s (%s, package %s): %s\n", program_invocation_short_name,
                 function, library.title, sonames, library.package, detail);
  else
    std::fprintf(stderr, "%s: cannot load %s (%s, package %s): %s\n", program_invocation_short_name,
                 library.title, sonames, library.package, detail);
  std::_Exit(1);
}

constexpr std::size_t kMaxSonames = sizeof(lazy_link::Library::handles) / sizeof(void*);

// Each soname once for the process; dlopen itself is safe from several threads, and two threads that
// load at once get the same handle.
void load(lazy_link::Library& library) {
  std::size_t i = 0;
  for (const char* soname = library.sonames; *soname && i < kMaxSonames; soname += std::strlen(soname) + 1, ++i) {
    if (__atomic_load_n(&library.handles[i], __ATOMIC_ACQUIRE)) continue;
    void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) cannot(library, nullptr, ::dlerror());
    __atomic_store_n(&library.handles[i], handle, __ATOMIC_RELEASE);
  }
}

}  // namespace

extern "C" void* lazy_link_resolve(lazy_link::Library* library, unsigned long index) noexcept {
  load(*library);
  const char* name = library->names[index];
  // A handle's search covers the libraries it depends on too (libssl's, libcrypto).
  void* address = nullptr;
  for (void* handle : library->handles) {
    if (!handle) break;
    if ((address = ::dlsym(handle, name))) break;
  }
  if (!address) cannot(*library, name, ::dlerror());
  __atomic_store_n(&library->slots[index], address, __ATOMIC_RELEASE);
  return address;
}
