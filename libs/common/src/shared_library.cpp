#include "common/shared_library.hpp"

#include <dlfcn.h>

namespace common {

bool SharedLibrary::load() {
  std::call_once(once_, [this] {
    handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      const char* e = ::dlerror();
      error_ = e ? e : ("cannot load " + soname_);
    }
  });
  return handle_ != nullptr;
}

void* SharedLibrary::raw_symbol(const char* name) {
  if (!load()) return nullptr;
  return ::dlsym(handle_, name);
}

}  // namespace common
