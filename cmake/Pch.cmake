# Precompiled headers (GCC). Much of a source file's compile time here goes to reading the same standard,
# {fmt} and common headers again. They are compiled once in a small host target, and the targets made
# alike reuse that header: the test programs (one host; they compile unoptimised, with GoogleTest's
# headers in theirs) and, in an unoptimised build such as the sanitizer build, the static and object
# libraries (the other host). GCC takes a precompiled header only when it was made with the same
# options, so a target with options of its own reads the headers as text, as without one.
# tavrin_precompile() is called once at the end of the top-level CMakeLists.txt, when every target exists.
option(TAVRIN_PCH "Precompiled headers for the test programs and the unoptimised libraries (GCC)" ON)

set(TAVRIN_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstdio> <cstring>
  <expected> <filesystem> <fstream> <functional> <map> <memory> <mutex> <optional> <span> <sstream>
  <string> <string_view> <system_error> <thread> <tuple> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h>
  "${PROJECT_SOURCE_DIR}/libs/common/include/common/result.hpp"
  "${PROJECT_SOURCE_DIR}/libs/common/include/common/json.hpp"
  "${PROJECT_SOURCE_DIR}/libs/common/include/common/record_decl.hpp"
  "${PROJECT_SOURCE_DIR}/libs/common/include/common/record.hpp"
  "${PROJECT_SOURCE_DIR}/libs/common/include/common/log.hpp")

# Whether `target` sees the common library's headers and {fmt} as the hosts do: it links the common
# library itself or through the interfaces of what it links (a dependency's own private links, which
# give no headers, do not count).
function(_tavrin_pch_links_common target out)
  set(${out} OFF PARENT_SCOPE)
  set(queue "${target}")
  set(seen "${target}")
  while(queue)
    list(POP_FRONT queue t)
    if(t STREQUAL "tavrin_common")
      set(${out} ON PARENT_SCOPE)
      return()
    elseif(t STREQUAL target)
      get_target_property(items "${t}" LINK_LIBRARIES)
    else()
      get_target_property(items "${t}" INTERFACE_LINK_LIBRARIES)
    endif()
    list(FILTER items EXCLUDE REGEX "LINK_ONLY|-NOTFOUND$")
    foreach(item IN LISTS items)
      _tavrin_layers_item_targets("${item}" found)
      list(REMOVE_ITEM found ${seen})
      list(APPEND seen ${found})
      list(APPEND queue ${found})
    endforeach()
  endwhile()
endfunction()

# Whether `target` is one the precompiled headers can serve: C++ sources only, none of them with
# options of its own, the same options as the host (`host_options`), and the common library linked.
function(_tavrin_pch_fits target host_options out)
  set(${out} OFF PARENT_SCOPE)
  get_target_property(imported "${target}" IMPORTED)
  get_target_property(sources "${target}" SOURCES)
  if(imported OR NOT sources)
    return()
  endif()
  set(has_cxx OFF)
  foreach(s IN LISTS sources)
    if(s MATCHES "\\.(c|S|s)$")
      return()
    elseif(s MATCHES "\\.(cpp|cc|cxx)$")
      set(has_cxx ON)
    endif()
  endforeach()
  get_target_property(options "${target}" COMPILE_OPTIONS)
  get_target_property(visibility "${target}" CXX_VISIBILITY_PRESET)
  if(NOT has_cxx OR NOT options STREQUAL host_options OR visibility)
    return()
  endif()
  _tavrin_pch_links_common("${target}" common)
  set(${out} ${common} PARENT_SCOPE)
endfunction()

# The libraries compile in unity files too, as the test programs do (cmake/Tavrin.cmake): most of a
# library source's compile time is reading the same standard, {fmt}, JSON and Boost headers, which a unity
# file reads once for eight sources. So each source names its own log target and helpers for the file
# (kFooBarTarget in foo_bar.cpp), and shares a helper that two need through a header of the library.
function(_tavrin_unity_libraries targets)
  if(NOT TAVRIN_UNITY)
    return()
  endif()
  # Generated code: each file defines the same internal tables.
  set(separate tavrin_proto)
  foreach(t IN LISTS targets)
    if(t IN_LIST separate)
      continue()
    endif()
    get_target_property(type "${t}" TYPE)
    get_target_property(imported "${t}" IMPORTED)
    get_target_property(test "${t}" TAVRIN_TEST_PROGRAM)
    get_target_property(unity "${t}" UNITY_BUILD)
    if(NOT imported AND NOT test AND NOT unity STREQUAL "OFF" AND (type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY"))
      set_target_properties("${t}" PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    endif()
  endforeach()
endfunction()

function(tavrin_precompile)
  _tavrin_layers_targets("${PROJECT_SOURCE_DIR}" targets)
  _tavrin_unity_libraries("${targets}")
  if(NOT TAVRIN_PCH OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    return()
  endif()
  # Optimised code is compiled without the header: there GCC 12 reports bounds it cannot prove within
  # the standard strings it inlines from a precompiled header (and not from the same headers read as
  # text), which would fail the build with warnings as errors.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" build_type)
  set(libraries OFF)
  if(build_type STREQUAL "DEBUG" OR build_type STREQUAL "")
    set(libraries ON)
  endif()
  # ({fmt}'s own compiled part defines what its headers read.)
  list(REMOVE_ITEM targets tavrin_fmt_impl)
  # The hosts see the common headers and {fmt} as their users do, without linking the common library,
  # which reuses the header itself.
  if(libraries)
    add_library(tavrin_pch_libs OBJECT "${PROJECT_SOURCE_DIR}/cmake/pch/host.cpp")
    target_include_directories(tavrin_pch_libs PRIVATE "${PROJECT_SOURCE_DIR}/libs/common/include")
    target_link_libraries(tavrin_pch_libs PRIVATE tavrin::fmt tavrin_warnings)
    target_precompile_headers(tavrin_pch_libs PRIVATE ${TAVRIN_PCH_HEADERS})
    get_target_property(lib_options tavrin_pch_libs COMPILE_OPTIONS)
  endif()
  if(TAVRIN_TESTS)
    add_executable(tavrin_pch_tests "${PROJECT_SOURCE_DIR}/cmake/pch/host.cpp")
    target_include_directories(tavrin_pch_tests PRIVATE "${PROJECT_SOURCE_DIR}/libs/common/include")
    target_link_libraries(tavrin_pch_tests PRIVATE tavrin::fmt tavrin_warnings GTest::gtest GTest::gmock)
    tavrin_test_program(tavrin_pch_tests)
    target_precompile_headers(tavrin_pch_tests PRIVATE ${TAVRIN_PCH_HEADERS} <gmock/gmock.h> <gtest/gtest.h>)
    get_target_property(test_options tavrin_pch_tests COMPILE_OPTIONS)
  endif()
  foreach(t IN LISTS targets)
    get_target_property(type "${t}" TYPE)
    get_target_property(test "${t}" TAVRIN_TEST_PROGRAM)
    if(test AND TAVRIN_TESTS)
      _tavrin_pch_fits("${t}" "${test_options}" fits)
      if(fits)
        target_precompile_headers("${t}" REUSE_FROM tavrin_pch_tests)
      endif()
    elseif(libraries AND (type STREQUAL "STATIC_LIBRARY" OR type STREQUAL "OBJECT_LIBRARY"))
      _tavrin_pch_fits("${t}" "${lib_options}" fits)
      if(fits)
        target_precompile_headers("${t}" REUSE_FROM tavrin_pch_libs)
      endif()
    endif()
  endforeach()
endfunction()
