// A shared library that a program loads the first time it calls one of its functions, through the
// trampolines of libs/lazy-link (lazy_link_library() in its CMakeLists.txt writes them from the
// library's list of functions). The program is linked against the trampolines instead of the
// library: a process that never calls the library never loads it, and the library stays the system's
// shared one, found by its soname, so that the system's updates reach it. When it cannot be loaded,
// or lacks a function, the process ends with exit status 1 and the reason on standard error (and
// through the program's failure hook, set_failure_hook()). Each function is bound to the version of
// its name that the library the build linked against gave it (dlvsym), as a normal link binds it.
#pragma once

#include <cstddef>

namespace lazy_link {

// One library's description, as trampolines.S lays it out.
struct Library {
  const char* title;            // its name in messages ("Debian's SQLite")
  const char* sonames;          // each ended by a NUL, the list by an empty one
  const char* package;          // the package that holds it
  const char* const* names;     // of its functions, by index
  const char* const* versions;  // of the functions' names, by index ("": unversioned)
  void** slots;                 // where each function's trampoline jumps
  unsigned long count;          // of its functions
  void* handles[4];             // of the loaded sonames, in their order
};

// Loads every library the program calls through trampolines and binds each of their functions, for
// a process that should meet a missing library at its start rather than in the middle of its work.
// True when all could be; else false, with the line a first call would have printed (without the
// program's name and the line's end) in `line`, cut to `size`. The process goes on either way.
bool load_all(char* line, std::size_t size) noexcept;

// Called with that line (program's name included, no line end) by a first call that cannot go on,
// just before the process ends. It runs on the calling thread, whichever that is and with whatever
// locks that thread holds (a logger's own, an allocator's): it must take none, allocate nothing and
// return (write(2) to a descriptor or a file opened with open(2) is the kind of thing it can do).
// Null removes it.
using FailureHook = void (*)(const char* line) noexcept;
void set_failure_hook(FailureHook hook) noexcept;

}  // namespace lazy_link

extern "C" {
// The address of function `index` of `library`, loading the library on its first call; also kept in
// the function's slot. Called by the trampolines only.
__attribute__((visibility("hidden"))) void* lazy_link_resolve(lazy_link::Library* library, unsigned long index) noexcept;
}
