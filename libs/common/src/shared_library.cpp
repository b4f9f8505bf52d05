#include "common/shared_library.hpp"

#include <dlfcn.h>

#include "common/package_records.hpp"

namespace common {

bool SharedLibrary::load() {
  std::call_once(once_, [this] {
    handle_ = ::dlopen(soname_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
      // The loader's reason names the file it could not open or bind: the library itself, or one of
      // its dependencies.
      const char* e = ::dlerror();
      error_ = "cannot load " + soname_ + " (package " + package_ + ")";
      // A library under it that is missing, whose record the program holds: named with its own package.
      const std::string_view under = e ? common::reason_library(e) : std::string_view();
      if (const std::string_view package = common::recorded_package(under); !package.empty() && under != soname_)
        error_ += ": it needs " + std::string(under) + " (package " + std::string(package) + "), which cannot be loaded";
      if (e) error_ += std::string(": ") + e;
    }
  });
  return handle_ != nullptr;
}

std::string SharedLibrary::missing(const char* function) const {
  return std::string("cannot find ") + (function ? function : "a function") + " in " + soname_ + " (package " +
         package_ + ")";
}

void* SharedLibrary::raw_symbol(const char* name) {
  if (!load()) return nullptr;
  return ::dlsym(handle_, name);
}

}  // namespace common
