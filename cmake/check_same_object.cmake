# cmake -DCOMPILER=... -DFLAGS=a|b|... -DWORK=<folder> -P check_same_object.cmake
# Writes one source and its header into two checkouts under WORK, compiles each in a build folder of its
# checkout with FLAGS and the prefix maps cmake/PrefixMap.cmake gives for its folders, as the build
# compiles (the source and the header folder by their absolute paths, from inside the build), and fails
# where the two objects differ.
include(${CMAKE_CURRENT_LIST_DIR}/PrefixMap.cmake)
string(REPLACE "|" ";" flags "${FLAGS}")
file(REMOVE_RECURSE ${WORK})
set(objects)
foreach(checkout "${WORK}/one/checkout" "${WORK}/another folder/deeper/checkout two")
  file(WRITE "${checkout}/libs/x/include/x/where.hpp" [=[
#pragma once
#include <source_location>
inline const char* where(std::source_location l = std::source_location::current()) { return l.file_name(); }
]=])
  file(WRITE "${checkout}/libs/x/src/x.cpp" [=[
#undef NDEBUG
#include <cassert>
#include "x/where.hpp"
const char* file_of_x() { return __FILE__; }
const char* where_of_x() { return where(); }
int twice(int v) {
  assert(v > 0);
  return 2 * v;
}
]=])
  set(build "${checkout}/build")
  file(MAKE_DIRECTORY "${build}/libs/x")
  tavrin_prefix_map_options(maps "${checkout}" "${build}")
  execute_process(COMMAND ${COMPILER} ${flags} ${maps} "-I${checkout}/libs/x/include" -c "${checkout}/libs/x/src/x.cpp"
                          -o "${build}/libs/x/x.o"
                  WORKING_DIRECTORY "${build}/libs/x" RESULT_VARIABLE failed ERROR_VARIABLE said)
  if(failed)
    message(FATAL_ERROR "the compiler failed in ${checkout}: ${said}")
  endif()
  list(APPEND objects "${build}/libs/x/x.o")
endforeach()
list(GET objects 0 first)
list(GET objects 1 second)
file(SHA256 "${first}" a)
file(SHA256 "${second}" b)
if(NOT a STREQUAL b)
  file(STRINGS "${first}" named REGEX "checkout")
  message(FATAL_ERROR "one source compiled in two folders gives two objects; the first names its folder: ${named}")
endif()
message(STATUS "the same object from both folders (${a})")
file(REMOVE_RECURSE ${WORK})
