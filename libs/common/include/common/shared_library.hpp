// A system library loaded when first needed rather than at process start, so that a run that never
// uses it does not pay for loading and binding it (and its dependencies).
//
//   static common::SharedLibrary curl("libcurl.so.4");
//   auto init = curl.symbol<decltype(&curl_easy_init)>("curl_easy_init");  // null when unavailable
#pragma once

#include <mutex>
#include <string>

namespace common {

class SharedLibrary {
public:
  // `soname` is looked up in the system's library path only; it is never a path from outside input.
  explicit SharedLibrary(std::string soname) : soname_(std::move(soname)) {}
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads the library on first call; false (with `error()`) when it cannot be loaded.
  [[nodiscard]] bool load();
  const std::string& error() const { return error_; }
  const std::string& soname() const { return soname_; }

  template <class Fn>
  [[nodiscard]] Fn symbol(const char* name) {
    return reinterpret_cast<Fn>(raw_symbol(name));
  }

private:
  void* raw_symbol(const char* name);
  std::string soname_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace common
