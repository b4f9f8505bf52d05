/*
 * Wraps dlopen and dlsym so that a library or symbol that can't be found comes back as a not_found
 * error with a readable message instead of a null pointer.
 */
#include "media_metadata/dl.hpp"

#include <dlfcn.h>

#include <fmt/format.h>

#include <string>

#include "common/utf8.hpp"

namespace media_metadata {

Result<void*> dl_open(std::string_view path) {
  // The library is opened by its path's own bytes; the message shows the path's text.
  const std::string bytes(path);
  // The C string ends at its first NUL, so without this check a shorter path would be opened.
  if (bytes.find('\0') != std::string::npos) return fail(error::Error::not_found("路径含 NUL"));
  void* handle = ::dlopen(bytes.c_str(), RTLD_LOCAL | RTLD_LAZY);
  if (!handle) {
    // Reading dlerror also clears it, so the text is taken once and kept.
    const char* e = ::dlerror();
    return fail(error::Error::not_found(
        fmt::format("dlopen {} 失败: {}", common::path_text(path), common::lossy_utf8(e ? e : ""))));
  }
  return handle;
}

Result<void*> dl_symbol(void* library, std::string_view name) {
  std::string text(name);
  if (text.find('\0') != std::string::npos) return fail(error::Error::not_found("符号名含 NUL"));
  void* address = ::dlsym(library, text.c_str());
  if (!address)
    return fail(error::Error::not_found(fmt::format("ARRI Image SDK 缺符号 {}（Resolve 换了 SDK 大版本？）", name)));
  return address;
}

}  // namespace media_metadata
