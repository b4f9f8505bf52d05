// The trampolines of one library, through which a program calls a shared library that it loads the
// first time it calls one of the library's functions. The file that lazy_link_library()
// (libs/lazy-link/CMakeLists.txt) writes for each library defines
//   LAZY_LINK_ID         the library's name in symbols (sqlite3),
//   LAZY_LINK_TITLE      its name in messages ("Debian's SQLite"),
//   LAZY_LINK_SONAMES    its sonames, each ended by a NUL ("libsqlite3.so.0\0"),
//   LAZY_LINK_PACKAGE    the package that holds it ("libsqlite3-0"),
//   LAZY_LINK_COUNT      the number of its functions,
//   LAZY_LINK_PACKAGE_RECORDS  a "soname\tpackage\n" line for each soname (the package list's records,
//                        common/shared_library.hpp),
// then includes this file and uses LAZY_LINK_FUNCTION once for each function of its list, with the
// version of its name in the library the build links against ("" for an unversioned name).
//
// Each function is a jump through a slot of its own; the slot first holds a stub that pushes the
// function's index and, with the library's description in %r11, goes to lazy_link_first_call
// (first_call.S), which asks lazy_link_resolve (resolve.cpp) for the function's address, keeps it in
// the slot and jumps there with the caller's arguments and return address untouched, so later calls
// jump straight to the library. x86-64 System V only.
#define LAZY_LINK_CAT_(a, b) a##b
#define LAZY_LINK_CAT(a, b) LAZY_LINK_CAT_(a, b)
#define LAZY_LINK_SYMBOL(part) LAZY_LINK_CAT(LAZY_LINK_CAT(lazy_link_, LAZY_LINK_ID), part)
#define LAZY_LINK_SLOTS LAZY_LINK_SYMBOL(_slots)
#define LAZY_LINK_NAMES LAZY_LINK_SYMBOL(_names)
#define LAZY_LINK_VERSIONS LAZY_LINK_SYMBOL(_versions)
#define LAZY_LINK_LIBRARY LAZY_LINK_SYMBOL(_library)

        .section .note.GNU-stack,"",@progbits

// The slots are written once the library is loaded, so they stay out of the data that is read-only
// after start.
        .section .data.rel.lazy_link_slots,"aw",@progbits
        .p2align 3
LAZY_LINK_SLOTS:

        .section .data.rel.ro.lazy_link_names,"aw",@progbits
        .p2align 3
LAZY_LINK_NAMES:

        .section .data.rel.ro.lazy_link_versions,"aw",@progbits
        .p2align 3
LAZY_LINK_VERSIONS:

// One function: its entry, its stub, its slot, its name and its version. \@ counts the macro's uses
// from 0: the index (no other macro is used in the file).
        .macro LAZY_LINK_FUNCTION name version
        .text
        .globl \name
        .hidden \name
        .type \name, @function
        .p2align 4
\name:
        jmp *LAZY_LINK_SLOTS+8*\@(%rip)
.Lstub_\@:
        pushq $\@
        jmp .Lfirst_call
        .size \name, .-\name

        .section .data.rel.lazy_link_slots,"aw",@progbits
        .quad .Lstub_\@

        .section .rodata.str1.1,"aMS",@progbits,1
.Lname_\@:
        .asciz "\name"

        .section .data.rel.ro.lazy_link_names,"aw",@progbits
        .quad .Lname_\@

        .section .rodata.str1.1,"aMS",@progbits,1
.Lversion_\@:
        .asciz "\version"

        .section .data.rel.ro.lazy_link_versions,"aw",@progbits
        .quad .Lversion_\@
        .endm

// The library's description (struct lazy_link::Library in lazy_link/library.hpp).
        .section .rodata.str1.1,"aMS",@progbits,1
.Ltitle:
        .asciz LAZY_LINK_TITLE
.Lpackage:
        .asciz LAZY_LINK_PACKAGE
        .section .rodata.lazy_link_sonames,"a",@progbits
.Lsonames:
        .ascii LAZY_LINK_SONAMES
        .byte 0

        .section .data.rel.lazy_link_library,"aw",@progbits
        .p2align 3
        .type LAZY_LINK_LIBRARY, @object
LAZY_LINK_LIBRARY:
        .quad .Ltitle
        .quad .Lsonames
        .quad .Lpackage
        .quad LAZY_LINK_NAMES
        .quad LAZY_LINK_VERSIONS
        .quad LAZY_LINK_SLOTS
        .quad LAZY_LINK_COUNT
        .zero 8 * 4  // the handles of the loaded sonames
        .size LAZY_LINK_LIBRARY, .-LAZY_LINK_LIBRARY

// The package list's records, as the run-time tables write theirs (common/shared_library.hpp).
        .section tavrin_packages,"aR",@progbits
        .ascii LAZY_LINK_PACKAGE_RECORDS

// Every library of the program, for lazy_link::load_all(): the linker gathers the section (its name a C
// identifier) between __start_lazy_link_libraries and __stop_lazy_link_libraries, and keeps it whatever
// else of the program it leaves out (R).
        .section lazy_link_libraries,"awR",@progbits
        .p2align 3
        .quad LAZY_LINK_LIBRARY

// The stubs' common tail: the function's index is at (%rsp), the caller's return address above it.
        .text
        .p2align 4
.Lfirst_call:
        leaq LAZY_LINK_LIBRARY(%rip), %r11
        jmp lazy_link_first_call
