// A system library loaded when first needed rather than at process start, so that a run that never
// uses it does not pay for loading and binding it (and its dependencies).
//
//   static common::SharedLibrary curl("libcurl.so.4", "libcurl4");
//   auto init = curl.symbol<decltype(&curl_easy_init)>("curl_easy_init");  // null when unavailable
#pragma once

#include <mutex>
#include <string>

namespace common {

class SharedLibrary {
public:
  // `soname` is looked up in the system's library path only; it is never a path from outside input.
  // `package` is the Debian package that holds it, named in the error of a library that cannot load.
  SharedLibrary(std::string soname, std::string package)
      : soname_(std::move(soname)), package_(std::move(package)) {}
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Loads the library on first call; false (with `error()`) when it cannot be loaded.
  [[nodiscard]] bool load();
  // Why it could not be loaded, naming the library, its package and the loader's reason
  // ("cannot load libavcodec.so.59 (package libavcodec59): libwebp.so.7: cannot open shared object
  // file: No such file or directory"); empty once loaded.
  const std::string& error() const { return error_; }
  // The same for one of its functions that it does not export.
  std::string missing(const char* function) const;
  const std::string& soname() const { return soname_; }
  const std::string& package() const { return package_; }

  template <class Fn>
  [[nodiscard]] Fn symbol(const char* name) {
    return reinterpret_cast<Fn>(raw_symbol(name));
  }

private:
  void* raw_symbol(const char* name);
  std::string soname_;
  std::string package_;
  std::once_flag once_;
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace common

// A table of one library's C functions, resolved together on first use:
//
//   #define PQ_FUNCTIONS(X) X(PQfinish) X(PQexec)
//   TAVRIN_LAZY_API(PqApi, "libpq.so.5", "libpq5", PQ_FUNCTIONS)
//   const PqApi& pq = PqApi::get();
//   if (!pq.complete) return failure(pq.error);
//   pq.PQexec(...);
//
// The library's header is included for the functions' types only; the program does not link it. The
// third argument is the Debian package that holds the library; `error` names the library, the package
// and the reason (SharedLibrary::error(), or the first function the library lacks).
// A name that a header renames with a macro (ICU's versioned names) is looked up renamed.
#define TAVRIN_LAZY_STR_(x) #x
#define TAVRIN_LAZY_STR(x) TAVRIN_LAZY_STR_(x)
#define TAVRIN_LAZY_API_MEMBER_(fn) decltype(&::fn) fn = nullptr;
#define TAVRIN_LAZY_API_RESOLVE_(fn)                                                              \
  api.fn = lib.symbol<decltype(&::fn)>(TAVRIN_LAZY_STR_(fn));                                    \
  if (!api.fn && !api.missing) api.missing = TAVRIN_LAZY_STR_(fn);                               \
  api.complete = api.complete && api.fn != nullptr;
#define TAVRIN_LAZY_API(Name, soname, package, LIST)                                             \
  struct Name {                                                                                  \
    LIST(TAVRIN_LAZY_API_MEMBER_)                                                                \
    bool complete = false;                                                                       \
    const char* missing = nullptr;                                                               \
    std::string error;                                                                           \
    static const Name& get() {                                                                   \
      static ::common::SharedLibrary lib(soname, package);                                       \
      static const Name loaded = [] {                                                            \
        Name api;                                                                                \
        api.complete = lib.load();                                                               \
        LIST(TAVRIN_LAZY_API_RESOLVE_)                                                           \
        if (!api.complete)                                                                       \
          api.error = lib.error().empty() ? lib.missing(api.missing) : lib.error();              \
        return api;                                                                              \
      }();                                                                                       \
      return loaded;                                                                             \
    }                                                                                            \
  };
