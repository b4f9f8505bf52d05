// A shared library that a program loads the first time it calls one of its functions, through the
// trampolines of libs/lazy-link (lazy_link_library() in its CMakeLists.txt writes them from the
// library's list of functions). The program is linked against the trampolines instead of the
// library: a process that never calls the library never loads it, and the library stays the system's
// shared one, found by its soname, so that the system's updates reach it. When it cannot be loaded,
// or lacks a function, the process ends with exit status 1 and the reason on standard error.
#pragma once

namespace lazy_link {

// One library's description, as trampolines.S lays it out.
struct Library {
  const char* title;            // its name in messages ("Debian's SQLite")
  const char* sonames;          // each ended by a NUL, the list by an empty one
  const char* package;          // the package that holds it
  const char* const* names;     // of its functions, by index
  void** slots;                 // where each function's trampoline jumps
  void* handles[4];             // of the loaded sonames, in their order
};

}  // namespace lazy_link

extern "C" {
// The address of function `index` of `library`, loading the library on its first call; also kept in
// the function's slot. Called by the trampolines only.
__attribute__((visibility("hidden"))) void* lazy_link_resolve(lazy_link::Library* library, unsigned long index) noexcept;
}
