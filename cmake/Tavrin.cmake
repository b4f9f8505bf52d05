# Shared compile settings for every target of the project.

# TAVRIN_FUZZ gives the parsers' libFuzzer targets (clang). Alone (scripts/fuzz.sh), it is a build of those
# parsers and their targets only; in the sanitizer build (scripts/test.sh), the targets stand beside the
# whole project and its tests, which are then built once for both.
if(TAVRIN_FUZZ AND NOT TAVRIN_SANITIZE)
  set(TAVRIN_FUZZ_ONLY ON)
else()
  set(TAVRIN_FUZZ_ONLY OFF)
endif()
add_library(tavrin_warnings INTERFACE)
target_compile_options(tavrin_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wno-missing-field-initializers>
  # (clang marks the buffer libstdc++ 12's stable_sort takes as deprecated in C++23, and does not know
  # the GCC warnings some sources silence by name.)
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:Clang>>:-Wno-deprecated-declarations>
  $<$<AND:$<COMPILE_LANGUAGE:CXX>,$<CXX_COMPILER_ID:Clang>>:-Wno-unknown-warning-option>
  $<$<BOOL:${TAVRIN_WERROR}>:-Werror>)

# The same program from a checkout in any folder, built in any folder: the two folders are mapped out of
# every object (__FILE__ and std::source_location, as in an assertion's or a panic's message, and the
# debugging information's file names and folders). A file is then named from the top of the checkout
# ("./libs/common/src/process.cpp"), or of the build for a file made there ("build/proto/...").
# (Where one folder holds the other, the last map that matches is used.)
include(${CMAKE_CURRENT_LIST_DIR}/PrefixMap.cmake)
tavrin_prefix_map_options(tavrin_prefix_maps "${PROJECT_SOURCE_DIR}" "${PROJECT_BINARY_DIR}")
add_compile_options(${tavrin_prefix_maps})

# True (as a generator expression) while linking a program marked with tavrin_startup_link() (below).
set(TAVRIN_STARTUP_FORM "$<BOOL:$<TARGET_PROPERTY:TAVRIN_STARTUP_LINK>>")

# Link only what is used, and keep the start-up relocations compact: every `tavrin invoke` is a process.
add_link_options(-Wl,--as-needed -Wl,-O1)
include(CheckLinkerFlag)
check_linker_flag(CXX "-fuse-ld=lld" TAVRIN_HAVE_LLD)
if(NOT TAVRIN_SANITIZE AND NOT TAVRIN_FUZZ)
  # (lld 14 does not know this option: where lld links, the shipped executable asks for it only of an lld
  # that knows it.)
  if(NOT TAVRIN_HAVE_LLD)
    add_link_options(-Wl,-z,pack-relative-relocs)
  endif()
  # Each function and each object in a section of its own, so that the executable's linker can place
  # the code a short command runs together (desktop/app/src/CMakeLists.txt, the start-up order).
  add_compile_options(-ffunction-sections -fdata-sections)
endif()
# Every program links with lld where it is installed: most of a test program is debugging information,
# which lld copies several times faster than the default linker. Outside the start-up form the debugging
# sections are compressed: a third of the size on disk (gdb and the sanitizers' symbolizer read them), for
# about twice the linker's time, still less than the default linker's without.
option(TAVRIN_COMPRESS_DEBUG "Compress the debugging sections of every program but the shipped executable" ON)
if(TAVRIN_HAVE_LLD AND NOT TAVRIN_FUZZ_ONLY)
  add_link_options(-fuse-ld=lld)
  if(TAVRIN_COMPRESS_DEBUG)
    add_link_options("$<$<NOT:${TAVRIN_STARTUP_FORM}>:LINKER:--compress-debug-sections=zlib>")
  endif()
endif()

# Debugging information at the level of line tables (file, line and function of every address): what
# a backtrace, a sanitizer's report and a fuzzer's crash need, in about two thirds of the full form's
# compile time. gdb then shows no local variables: configure with it OFF to debug a build.
option(TAVRIN_LINE_TABLES "Debugging information of line tables only" OFF)
if(TAVRIN_LINE_TABLES)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options(-gline-tables-only)
  else()
    add_compile_options(-g1)
  endif()
endif()

# A sanitizer report ends the process with an error, in the sanitizer build and in the fuzz build alike:
# a report that lets the run go on would leave the test or the fuzzer passing.
if(TAVRIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  # clang's UBSan also checks the type of every function called through a pointer, which a function of
  # a camera kit (a library loaded at run time, built without that check) can never pass.
  add_compile_options($<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
  # The invariants stated with TAVRIN_ASSERT (common/assert.hpp) are checked whatever the build type.
  # TAVRIN_SANITIZED tells tests whose memory figures are the sanitizers' own (GCC names it
  # __SANITIZE_ADDRESS__, clang does not).
  add_compile_definitions(TAVRIN_ASSERTIONS TAVRIN_SANITIZED)
  add_link_options(-fsanitize=address,undefined)
  # Programs of the sanitizer build load at a fixed address: as position-independent executables they
  # would spend most of each start relocating millions of words (over a second a `tavrin` process, while
  # the process tests start hundreds of them). They are never shipped, so randomisation costs nothing.
  add_link_options("$<$<STREQUAL:$<TARGET_PROPERTY:TYPE>,EXECUTABLE>:-no-pie>")
endif()
if(TAVRIN_FUZZ)
  add_compile_options(-fno-sanitize-recover=all)
endif()

# tavrin_test_timeout(TEST SECONDS): the time a test may take in the plain build. Script tests start dozens
# of `tavrin` processes, each of which takes several times longer in the sanitizer build, so there the
# bound is four times as long. The test finds its limit in TAVRIN_TEST_TIMEOUT (seconds): every wait of a
# test for a peer to start, a process to answer or a file to appear is bounded by it and by nothing
# shorter (test_support::wait_until), or by two thirds of it in the scripts (wait_until in
# testing/support/wait.sh, the window tests' wait_for), so that a script reports the wait that failed
# before ctest ends it; a slow machine makes a test slower, never failing. Call it after any set_tests_properties(... ENVIRONMENT ...) of the
# test, which would replace the variable.
if(TAVRIN_SANITIZE)
  set(TAVRIN_TIMEOUT_SCALE 4)
else()
  set(TAVRIN_TIMEOUT_SCALE 1)
endif()
function(tavrin_test_timeout test seconds)
  math(EXPR scaled "${seconds} * ${TAVRIN_TIMEOUT_SCALE}")
  set_tests_properties(${test} PROPERTIES TIMEOUT ${scaled})
  set_property(TEST ${test} APPEND PROPERTY ENVIRONMENT "TAVRIN_TEST_TIMEOUT=${scaled}")
endfunction()
# The limit of each GoogleTest test (and of the tests without one of their own, through scripts/test.sh):
# twice as long in the sanitizer build.
if(TAVRIN_SANITIZE)
  set(TAVRIN_GTEST_TIMEOUT 600)
else()
  set(TAVRIN_GTEST_TIMEOUT 300)
endif()

# tavrin_test_only(targets...): targets that only tests use, left out of the build without TAVRIN_TESTS.
# They are test code: no product target may link them (cmake/Layers.cmake).
function(tavrin_test_only)
  set_target_properties(${ARGN} PROPERTIES TAVRIN_TEST_ONLY ON)
  if(NOT TAVRIN_TESTS)
    set_target_properties(${ARGN} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()

# tavrin_unoptimised(target): the target's own sources compile without optimisation, in half the time.
# A test program's code needs none; the libraries it tests keep the build's level (the code under test
# runs as it ships), and so do the benchmarks, which measure it.
function(tavrin_unoptimised target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -O0)
  endif()
endfunction()

# tavrin_test_program(target): how a test program compiles. Unoptimised (above), and its sources eight to
# a file (CMake's unity build): they include the same GoogleTest and record code, which is then read
# and instantiated once for the eight. A test file's own names stay in its anonymous namespace or are
# named for the file, so that files can share a unity source; a fixture in a test file's anonymous
# namespace is still that file's own there, which GCC would otherwise warn of. The test programs reuse
# one precompiled header (cmake/Pch.cmake).
option(TAVRIN_UNITY "Compile the sources of the libraries and test programs in unity files" ON)
if(TAVRIN_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # A type of one source's anonymous namespace, used in a class of the next source in the same unity
  # file, is still that source's own.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wno-subobject-linkage>)
endif()
function(tavrin_test_program target)
  tavrin_unoptimised(${target})
  set_target_properties(${target} PROPERTIES TAVRIN_TEST_PROGRAM ON UNITY_BUILD ${TAVRIN_UNITY} UNITY_BUILD_BATCH_SIZE 8)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# The ctest properties of a program's discovered tests: the time limit, handed to the test in
# TAVRIN_TEST_TIMEOUT too, and the labels when there are any (an empty LABELS would take the next
# property's name as its value).
function(tavrin_gtest_properties out labels)
  set(props TIMEOUT ${TAVRIN_GTEST_TIMEOUT} ENVIRONMENT "TAVRIN_TEST_TIMEOUT=${TAVRIN_GTEST_TIMEOUT}")
  if(labels)
    list(JOIN labels "\\;" joined)
    list(APPEND props LABELS "${joined}")
  endif()
  set(${out} ${props} PARENT_SCOPE)
endfunction()

# tavrin_test(NAME target SOURCES ... LIBS ... [PREFIX text] [FILTER gtest-filter]): a GoogleTest executable
# registered with ctest; PREFIX goes before every test name (so that `ctest -R PREFIX` selects them);
# FILTER registers only the tests it selects (the others may be registered by another label). Its sources
# share unity files: a source whose helpers are named as a neighbour's keeps them in a namespace named
# for the file.
# Without TAVRIN_TESTS the program is declared but left out of the build.
function(tavrin_test name)
  cmake_parse_arguments(T "" "PREFIX;FILTER" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock tavrin_warnings)
  tavrin_test_program(${name})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  tavrin_test_only(${name})
  if(NOT TAVRIN_TESTS)
    return()
  endif()
  set(filter)
  if(T_FILTER)
    set(filter TEST_FILTER "${T_FILTER}")
  endif()
  tavrin_gtest_properties(props "${T_LABELS}")
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${T_PREFIX}" ${filter} PROPERTIES ${props})
endfunction()

# tavrin_test_labels(NAME FILTER gtest-filter [LABELS ...] [PREFIX text] [SERIAL]): registers the tests of the
# program NAME that FILTER selects with labels of their own. One program holds a module's tests; those ctest
# labels differently (cloud, process) are registered here and left out of its tavrin_test call by a FILTER
# there. SERIAL: ctest runs each alone, for a test whose client must be scheduled within a time-out of a
# second, which a machine loaded by every other test at once can fail to do.
function(tavrin_test_labels name)
  cmake_parse_arguments(T "SERIAL" "PREFIX;FILTER" "LABELS" ${ARGN})
  if(NOT TAVRIN_TESTS)
    return()
  endif()
  tavrin_gtest_properties(props "${T_LABELS}")
  if(T_SERIAL)
    list(APPEND props RUN_SERIAL TRUE)
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 TEST_PREFIX "${T_PREFIX}" TEST_FILTER "${T_FILTER}" PROPERTIES ${props})
endfunction()

# tavrin_fuzz_target(NAME SOURCES ... LIBS ...): a parser's fuzz entry point (LLVMFuzzerTestOneInput).
# With TAVRIN_FUZZ (clang) it is a libFuzzer program for scripts/fuzz.sh. In every other build it is
# a ctest that replays the committed seeds (fuzz/corpus/NAME/) and the inputs of past crashes
# (fuzz/regressions/NAME/, each file named for what it checks) through the same entry point.
function(tavrin_fuzz_target name)
  cmake_parse_arguments(F "" "" "SOURCES;LIBS" ${ARGN})
  if(TAVRIN_FUZZ)
    add_executable(${name} ${F_SOURCES})
    target_link_libraries(${name} PRIVATE ${F_LIBS} tavrin_warnings)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    # In the unoptimised sanitizer build the fuzz target and the parsers it fuzzes compile at -O1, as a
    # fuzz build does: instrumented code at -O0 runs about a fifth as many inputs a second, and the
    # bounded fuzzing would cover that much less. (Their tests then run the optimised parsers too.)
    foreach(t ${name} ${F_LIBS})
      get_target_property(imported ${t} IMPORTED)
      if(NOT imported)
        target_compile_options(${t} PRIVATE $<$<CONFIG:Debug>:-O1>)
      endif()
    endforeach()
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  else()
    add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/testing/fuzz_replay.cpp)
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS} tavrin_warnings)
    tavrin_unoptimised(${name}_replay)
    set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    tavrin_test_only(${name}_replay)
    # A target without inputs would replay nothing and pass: every target has seeds of its own.
    if(NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name} AND NOT IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/regressions/${name})
      message(FATAL_ERROR "fuzz target ${name} has neither corpus/${name} nor regressions/${name}")
    endif()
    add_test(NAME fuzz_replay.${name}
      COMMAND ${name}_replay ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name} ${CMAKE_CURRENT_SOURCE_DIR}/regressions/${name})
    # Once for the build: the replay itself fails when it is given no input.
    get_property(empty_checked GLOBAL PROPERTY TAVRIN_FUZZ_REPLAY_EMPTY_CHECKED)
    if(NOT empty_checked)
      set_property(GLOBAL PROPERTY TAVRIN_FUZZ_REPLAY_EMPTY_CHECKED ON)
      file(MAKE_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz-empty-corpus)
      # Both the failing exit status and the reason: a required regular expression alone would let
      # ctest ignore the status.
      add_test(NAME fuzz_replay.fails_without_inputs
        COMMAND ${PROJECT_SOURCE_DIR}/testing/expect_failure.sh "no input found in any of the 2 folders given"
                $<TARGET_FILE:${name}_replay> ${CMAKE_BINARY_DIR}/fuzz-empty-corpus ${CMAKE_BINARY_DIR}/fuzz-missing-corpus)
    endif()
  endif()
endfunction()

# C and C++ libraries from Debian's packages that the shipped executable links from their static archives:
# every shared library costs each `tavrin invoke` process its loading and symbol look-ups. Only programs
# marked with tavrin_startup_link() take that form; tests, benchmarks and peers link the shared libraries,
# which keeps each of them small and quick to link.
option(TAVRIN_STATIC_SYSTEM_LIBS "Link the system libraries that ship a static archive from it into the shipped executable" ON)
# The libraries that read what comes from outside (the user's files and stills, Resolve's project
# libraries, the network's answers, downloaded updates) or speak TLS stay Debian's shared libraries in
# every form, so that a security update of the system reaches the installed program without a rebuild:
# OpenSSL, zlib, zstd, brotli, libwebp, libjpeg-turbo, libpng, stb, SQLite, Opus, libsodium and c-ares
# (which gRPC's archives call). Linked, they would cost every `tavrin invoke` their loading before `main`
# (about 1.7 ms for the first ten, libcrypto alone about a millisecond), whatever the command. So the
# shipped executable loads each, by its soname, the first time it calls one of its functions
# (libs/lazy-link: a trampoline for each function the program calls), and only the processes that open
# a database, decode a still or speak TLS pay for what they use. Libraries loaded later that depend on one of them (libcurl on zlib, zstd and
# brotli, libzip on zlib) bind to the same copy. Elsewhere (other processors, the sanitizer and fuzz
# builds, tests and benchmarks) the program links them.
set(TAVRIN_SHARED_SYSTEM_MODULES libcrypto libssl libzstd libbrotlidec libwebp libjpeg libpng16 stb sqlite3 opus libsodium
    libcares)
if(TAVRIN_STATIC_SYSTEM_LIBS AND NOT TAVRIN_SANITIZE AND NOT TAVRIN_FUZZ AND CMAKE_SYSTEM_PROCESSOR STREQUAL "x86_64")
  set(TAVRIN_SYSTEM_LIBS_ON_FIRST_CALL ON)
  # (At the top: the trampolines' objects are linked into programs of other folders.)
  enable_language(ASM)
else()
  set(TAVRIN_SYSTEM_LIBS_ON_FIRST_CALL OFF)
endif()

# tavrin_startup_link(<target>): links the program in the shipped executable's start-up form: the system
# libraries from their static archives (above) and the protocol's descriptors registered on first use
# (proto/lazy_descriptors.cpp), and the shared system libraries loaded on their first call (the
# trampolines of libs/lazy-link, made there as lazy_link_system, and their resolver, lazy_link: objects,
# which a program takes only from what it links itself).
function(tavrin_startup_link target)
  set_target_properties(${target} PROPERTIES TAVRIN_STARTUP_LINK ON)
  if(TAVRIN_SYSTEM_LIBS_ON_FIRST_CALL)
    target_link_libraries(${target} PRIVATE lazy_link lazy_link_system)
  endif()
endfunction()

# The link items of a shared system library loaded on its first call in the start-up form (above): the
# start-up form links none of it (its calls go through lazy_link_system), every other program links it.
function(_tavrin_first_call_links target)
  if(TAVRIN_SYSTEM_LIBS_ON_FIRST_CALL)
    foreach(i IN LISTS ARGN)
      target_link_libraries(${target} INTERFACE "$<$<NOT:${TAVRIN_STARTUP_FORM}>:${i}>")
    endforeach()
  else()
    target_link_libraries(${target} INTERFACE ${ARGN})
  endif()
endfunction()

# tavrin_link_forms(<interface target> STATIC items... SHARED items...): the target links the STATIC items
# into programs of the start-up form and the SHARED items into every other program.
function(tavrin_link_forms target)
  cmake_parse_arguments(L "" "" "STATIC;SHARED" ${ARGN})
  set(items)
  foreach(i IN LISTS L_STATIC)
    list(APPEND items "$<${TAVRIN_STARTUP_FORM}:${i}>")
  endforeach()
  foreach(i IN LISTS L_SHARED)
    list(APPEND items "$<$<NOT:${TAVRIN_STARTUP_FORM}>:${i}>")
  endforeach()
  target_link_libraries(${target} INTERFACE ${items})
endfunction()

# zlib, as one target for all its users: Debian's shared library in every form (it inflates what comes
# from outside), the same one that libraries loaded at run time (libzip, libcurl) bind to; loaded on
# its first call in the start-up form.
find_package(ZLIB REQUIRED)
add_library(tavrin::zlib INTERFACE IMPORTED GLOBAL)
_tavrin_first_call_links(tavrin::zlib ${ZLIB_LIBRARIES})

# tavrin_system_library(<name> <pkg-config module>): the target tavrin::<name>, made once for the whole
# build, with the module's include folders and libraries: in the start-up form, the static archive of each
# library the module's static link line names, where one exists; the shared libraries otherwise; the
# modules of TAVRIN_SHARED_SYSTEM_MODULES are shared in every form, loaded on their first call in the
# start-up form. The C library's own parts (libm, libdl, libpthread, librt) stay shared; zlib is tavrin::zlib.
function(tavrin_system_library name module)
  if(TARGET tavrin::${name})
    return()
  endif()
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(TSL_${name} REQUIRED QUIET ${module})
  add_library(tavrin::${name} INTERFACE IMPORTED GLOBAL)
  target_include_directories(tavrin::${name} INTERFACE ${TSL_${name}_INCLUDE_DIRS})
  target_compile_options(tavrin::${name} INTERFACE ${TSL_${name}_CFLAGS_OTHER})
  if(module IN_LIST TAVRIN_SHARED_SYSTEM_MODULES)
    _tavrin_first_call_links(tavrin::${name} ${TSL_${name}_LINK_LIBRARIES})
    return()
  endif()
  if(NOT TAVRIN_STATIC_SYSTEM_LIBS)
    target_link_libraries(tavrin::${name} INTERFACE ${TSL_${name}_LINK_LIBRARIES})
    return()
  endif()
  set(libs)
  foreach(l IN LISTS TSL_${name}_STATIC_LIBRARIES)
    if(l STREQUAL "z")
      list(APPEND libs tavrin::zlib)
      continue()
    endif()
    if(l MATCHES "^(c|m|dl|pthread|rt)$")
      list(APPEND libs ${l})
      continue()
    endif()
    find_library(TSL_${name}_${l}_ARCHIVE NAMES lib${l}.a HINTS ${TSL_${name}_STATIC_LIBRARY_DIRS})
    if(TSL_${name}_${l}_ARCHIVE)
      list(APPEND libs ${TSL_${name}_${l}_ARCHIVE})
    else()
      list(APPEND libs ${l})
    endif()
  endforeach()
  tavrin_link_forms(tavrin::${name} STATIC ${libs} ${TSL_${name}_STATIC_LDFLAGS_OTHER}
                    SHARED ${TSL_${name}_LINK_LIBRARIES})
endfunction()

# OpenSSL's targets, made here before any find_package(OpenSSL) (which then leaves them as they are), so
# that they take the two forms too.
tavrin_system_library(openssl_crypto libcrypto)
tavrin_system_library(openssl_ssl libssl)
add_library(OpenSSL::Crypto INTERFACE IMPORTED GLOBAL)
add_library(OpenSSL::SSL INTERFACE IMPORTED GLOBAL)
target_link_libraries(OpenSSL::Crypto INTERFACE tavrin::openssl_crypto)
target_link_libraries(OpenSSL::SSL INTERFACE tavrin::openssl_ssl OpenSSL::Crypto)
