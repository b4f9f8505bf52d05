// The first call of each OpenSSL function through openssl_lazy.S: OpenSSL is loaded from Debian's
// shared libraries (libssl, which brings libcrypto) once for the process, and the function's address
// is kept in its slot, so later calls jump straight to it. The loader's own search finds the libraries,
// and libraries loaded later that use OpenSSL (libcurl) share the one copy.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

extern "C" {
__attribute__((visibility("hidden"))) extern void* tavrin_openssl_slots[];
__attribute__((visibility("hidden"))) extern const char* const tavrin_openssl_names[];
void* tavrin_openssl_resolve(unsigned long index) noexcept;
}

namespace {

// No call of OpenSSL can go on without it: the process ends with the reason on standard error and
// exit status 1 (a command that failed), not by a signal.
[[noreturn]] void cannot(const char* function, const char* detail) {
  if (!detail) detail = "";
  if (function)
    std::fprintf(stderr, "tavrin: cannot find %s in Debian's OpenSSL (libssl.so.3, package libssl3): %s\n", function, detail);
  else
    std::fprintf(stderr, "tavrin: cannot load Debian's OpenSSL (libssl.so.3, package libssl3): %s\n", detail);
  std::_Exit(1);
}

void* openssl() {
  // Loaded once; dlopen itself is safe from several threads.
  static void* handle = [] {
    void* h = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!h) cannot(nullptr, ::dlerror());
    return h;
  }();
  return handle;
}

}  // namespace

extern "C" __attribute__((visibility("hidden"))) void* tavrin_openssl_resolve(unsigned long index) noexcept {
  // libssl's handle searches libcrypto, which it depends on, too.
  void* address = ::dlsym(openssl(), tavrin_openssl_names[index]);
  if (!address) cannot(tavrin_openssl_names[index], ::dlerror());
  __atomic_store_n(&tavrin_openssl_slots[index], address, __ATOMIC_RELEASE);
  return address;
}
