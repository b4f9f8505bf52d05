# Writes the trampolines' source of one library (lazy_link_library() in CMakeLists.txt runs it at build
# time): each listed function with the version of its name in the library the build links against, so
# that the first call binds what a normal link would have bound (dlvsym), not whatever the library at
# run time makes the default. A listed function that the library and its dependencies do not export
# fails the build, naming it.
#   cmake -DID=… -DTITLE=… -DPACKAGE=… -DSONAMES=a|b -DFUNCTIONS=<file> -DLIBRARIES=<file>|… (none: each
#         name is resolved without a version and nothing is checked) -DREADELF=… -DTEMPLATE=<file>
#         -DOUTPUT=<file> -P write_trampolines.cmake
cmake_minimum_required(VERSION 3.25)
string(REPLACE "|" ";" SONAMES "${SONAMES}")
string(REPLACE "|" ";" LIBRARIES "${LIBRARIES}")

file(STRINGS ${FUNCTIONS} lines)
set(names "")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "" OR line MATCHES "^#")
    continue()
  endif()
  if(NOT line MATCHES "^[A-Za-z_][A-Za-z0-9_]*$")
    message(FATAL_ERROR "${FUNCTIONS}: not a function's name: ${line}")
  endif()
  list(APPEND names ${line})
endforeach()

# The functions each library file defines, with their versions: the default one (name@@VERSION, what
# the link binds) or none (an unversioned name). The files the libraries depend on, found beside them
# (libssl's libcrypto), are read after them, as the loader's search of a handle goes.
set(files "")
foreach(library IN LISTS LIBRARIES)
  list(APPEND files ${library})
  execute_process(COMMAND ${READELF} -d -W ${library} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lazy_link_library(${ID}): cannot read ${library}")
  endif()
  get_filename_component(folder ${library} DIRECTORY)
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed "${dynamic}")
  foreach(n IN LISTS needed)
    string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" n "${n}")
    if(NOT n MATCHES "^(libc|libm|libdl|libpthread|librt|ld-linux[^.]*)\\.so" AND EXISTS ${folder}/${n})
      list(APPEND files ${folder}/${n})
    endif()
  endforeach()
endforeach()
list(REMOVE_DUPLICATES files)
foreach(f IN LISTS files)
  execute_process(COMMAND ${READELF} --dyn-syms -W ${f} OUTPUT_VARIABLE symbols RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "lazy_link_library(${ID}): cannot read the symbols of ${f}")
  endif()
  string(REPLACE "\n" ";" symbols "${symbols}")
  foreach(row IN LISTS symbols)
    # Num: Value Size Type Bind Vis Ndx Name: a defined (not UND) global or weak function.
    if(NOT row MATCHES "^ *[0-9]+: [0-9a-f]+ +[0-9]+ (FUNC|IFUNC) +(GLOBAL|WEAK) +[A-Z]+ +[0-9]+ ([A-Za-z_][A-Za-z0-9_]*)(@@?[^ ]+)?$")
      continue()
    endif()
    set(name ${CMAKE_MATCH_3})
    set(version "${CMAKE_MATCH_4}")
    if(version MATCHES "^@@")
      string(SUBSTRING "${version}" 2 -1 version)
    elseif(version MATCHES "^@")
      continue()  # an older version of the name, which a link does not bind
    endif()
    if(NOT DEFINED "defined_${name}")
      set("defined_${name}" "${version}")
    endif()
  endforeach()
endforeach()

set(functions "")
set(absent "")
foreach(name IN LISTS names)
  set(version "")
  if(LIBRARIES)
    if(NOT DEFINED "defined_${name}")
      list(APPEND absent ${name})
      continue()
    endif()
    set(version "${defined_${name}}")
  endif()
  if(version STREQUAL "")
    set(version [[""]])
  endif()
  string(APPEND functions "LAZY_LINK_FUNCTION ${name} ${version}\n")
endforeach()
if(absent)
  list(JOIN absent ", " absent)
  list(JOIN files ", " searched)
  message(FATAL_ERROR "lazy_link_library(${ID}): ${FUNCTIONS} lists functions that ${searched} do not export: ${absent}")
endif()

list(LENGTH names count)
set(sonames "")
set(records "")
foreach(s IN LISTS SONAMES)
  string(APPEND sonames "${s}\\000")
  string(APPEND records "${s}\\t${PACKAGE}\\n")
endforeach()
file(CONFIGURE OUTPUT ${OUTPUT} CONTENT
"// Written by lazy_link_library() from ${FUNCTIONS}.
#define LAZY_LINK_ID ${ID}
#define LAZY_LINK_TITLE \"${TITLE}\"
#define LAZY_LINK_SONAMES \"${sonames}\"
#define LAZY_LINK_PACKAGE \"${PACKAGE}\"
#define LAZY_LINK_COUNT ${count}
#define LAZY_LINK_PACKAGE_RECORDS \"${records}\"
#include \"${TEMPLATE}\"
${functions}")
