# Checks the run-time package list against the program and writes the list that is installed beside it:
#   cmake -DPROGRAM=<tavrin> -DOBJCOPY=<objcopy> -DREADELF=<readelf> -DLIST=<scripts/packages-run.txt>
#         [-DELSEWHERE=<soname>|…] [-DSHIPPED=ON] [-DOUTPUT=<file>] -P package-list.cmake
# The program names each library it can load and the Debian package that holds it in its section
# "tavrin_packages" (lazy_link_library(… PACKAGE …) and the run-time tables, common/shared_library.hpp).
# It fails, naming them, when the list lacks one of those packages. SHIPPED (the shipped form, with every
# part, whose program loads every library the list's first block names and links only the C library's):
# it fails too when that block, the lines before "# Besides them", names a package the program does not
# declare, or when the program holds a soname that no record names (a library loaded without a declared
# package), other than those the executable links (the C library's, whose package dpkg-shlibdeps finds)
# and the ELSEWHERE ones (not the system's: a Resolve installation's camera kit, loaded from its
# folder). Other forms link libraries and a sanitizer's runtime, which name sonames of their own.
# OUTPUT: every package of the list, one a line, for a package's dependencies.
cmake_minimum_required(VERSION 3.25)
get_filename_component(scratch ${PROGRAM} DIRECTORY)
set(section ${scratch}/.tavrin-packages.section)
execute_process(COMMAND ${OBJCOPY} -O binary --only-section=tavrin_packages ${PROGRAM} ${section}
                RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "cannot read the package records of ${PROGRAM}: ${err}")
endif()
file(STRINGS ${section} records)
file(REMOVE ${section})

# The list's packages: the words of its lines that are not comments; those of the libraries come first.
file(STRINGS ${LIST} lines ENCODING UTF-8)
set(listed "")
set(libraries_listed "")
set(in_libraries ON)
foreach(line IN LISTS lines)
  if(line MATCHES "^# Besides them")
    set(in_libraries OFF)
  endif()
  if(line MATCHES "^#")
    continue()
  endif()
  string(REGEX MATCHALL "[^ \t]+" words "${line}")
  list(APPEND listed ${words})
  if(in_libraries)
    list(APPEND libraries_listed ${words})
  endif()
endforeach()

set(declared "")
set(packages "")
set(missing "")
foreach(record IN LISTS records)
  if(NOT record MATCHES "^([^\t]+)\t([^\t]+)$")
    continue()
  endif()
  list(APPEND declared ${CMAKE_MATCH_1})
  list(APPEND packages ${CMAKE_MATCH_2})
  if(NOT CMAKE_MATCH_2 IN_LIST listed)
    list(APPEND missing "${CMAKE_MATCH_2} (${CMAKE_MATCH_1})")
  endif()
endforeach()
if(NOT declared)
  message(FATAL_ERROR "${PROGRAM} holds no package records (section tavrin_packages)")
endif()
list(REMOVE_DUPLICATES missing)
if(missing)
  list(JOIN missing ", " missing)
  message(FATAL_ERROR "${LIST} lacks the packages of libraries the program loads: ${missing}")
endif()

if(SHIPPED)
  set(stale "")
  foreach(p IN LISTS libraries_listed)
    if(NOT p IN_LIST packages)
      list(APPEND stale ${p})
    endif()
  endforeach()
  if(stale)
    list(JOIN stale ", " stale)
    message(FATAL_ERROR "${LIST} names as libraries' packages some the program does not declare: ${stale} "
                        "(move them below \"# Besides them\" if the program needs them otherwise)")
  endif()

  # Every soname the program holds as a text of its own (what it may hand to dlopen) has a record.
  execute_process(COMMAND ${READELF} -d -W ${PROGRAM} OUTPUT_VARIABLE dynamic RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "cannot read the dynamic section of ${PROGRAM}")
  endif()
  string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]+\\]" needed "${dynamic}")
  set(linked "")
  foreach(n IN LISTS needed)
    string(REGEX REPLACE ".*\\[([^]]+)\\]" "\\1" n "${n}")
    list(APPEND linked ${n})
  endforeach()
  string(REPLACE "|" ";" ELSEWHERE "${ELSEWHERE}")
  file(STRINGS ${PROGRAM} sonames REGEX "^lib[A-Za-z0-9_+.-]+\\.so\\.[0-9]+$")
  set(unnamed "")
  foreach(soname IN LISTS sonames)
    if(NOT soname IN_LIST declared AND NOT soname IN_LIST linked AND NOT soname IN_LIST ELSEWHERE)
      list(APPEND unnamed ${soname})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES unnamed)
  if(unnamed)
    list(JOIN unnamed ", " unnamed)
    message(FATAL_ERROR "${PROGRAM} can load libraries whose package no declaration names: ${unnamed} "
                        "(load them through TAVRIN_LAZY_API or TAVRIN_SHARED_LIBRARY, common/shared_library.hpp)")
  endif()
endif()

if(OUTPUT)
  list(REMOVE_DUPLICATES listed)
  list(JOIN listed "\n" text)
  file(CONFIGURE OUTPUT ${OUTPUT} CONTENT "${text}\n" @ONLY)
endif()
