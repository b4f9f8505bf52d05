# Run by `cmake --install`, once the program is in place (its rules in CMakeLists.txt set the variables
# TAVRIN_DEBUG_FILE, TAVRIN_READELF, TAVRIN_BINDIR, TAVRIN_DATADIR, TAVRIN_BUNDLE_ID, TAVRIN_PRODUCT_NAME).
# The prefix given to `cmake --install` is known only now: the desktop entry names the installed program,
# and the debugging information goes where gdb looks for it.

set(prefix "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
if(IS_ABSOLUTE "${TAVRIN_BINDIR}")
  set(bindir "${TAVRIN_BINDIR}")
else()
  set(bindir "${CMAKE_INSTALL_PREFIX}/${TAVRIN_BINDIR}")
endif()
set(program "${bindir}/tavrin")

# The debugging information split from the program, as distributions ship it: under lib/debug/.build-id,
# named for the program's build ID (where gdb looks first, with its debug-file-directory at the prefix's
# lib/debug, as Debian's is at /usr/lib/debug), and reached from .debug beside the program through the
# program's debug link, which gdb follows whatever the prefix.
if(EXISTS "${TAVRIN_DEBUG_FILE}")
  set(build_id "")
  if(TAVRIN_READELF)
    execute_process(COMMAND "${TAVRIN_READELF}" -n "$ENV{DESTDIR}${program}" OUTPUT_VARIABLE notes ERROR_QUIET)
    if(notes MATCHES "Build ID: ([0-9a-f][0-9a-f])([0-9a-f]+)")
      set(build_id_dir "${CMAKE_MATCH_1}")
      set(build_id_rest "${CMAKE_MATCH_2}")
      set(build_id "${CMAKE_MATCH_1}${CMAKE_MATCH_2}")
    endif()
  endif()
  set(link "$ENV{DESTDIR}${bindir}/.debug/tavrin.debug")
  file(REMOVE "${link}")
  if(build_id)
    set(debug_dir "${CMAKE_INSTALL_PREFIX}/lib/debug/.build-id/${build_id_dir}")
    file(INSTALL DESTINATION "${debug_dir}" TYPE FILE RENAME "${build_id_rest}.debug" FILES "${TAVRIN_DEBUG_FILE}")
    file(MAKE_DIRECTORY "$ENV{DESTDIR}${bindir}/.debug")
    file(RELATIVE_PATH to "${bindir}/.debug" "${debug_dir}/${build_id_rest}.debug")
    file(CREATE_LINK "${to}" "${link}" SYMBOLIC)
    list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${link}")
  else()
    # Without a build ID only the debug link finds it.
    file(INSTALL DESTINATION "${bindir}/.debug" TYPE FILE FILES "${TAVRIN_DEBUG_FILE}")
  endif()
endif()

# The program as the Exec line's first argument, by the rule of the entry that `tavrin run` writes: as
# it is unless it holds a character the format reserves, else quoted (inside the quotes `"`, `` ` ``, `$`
# and `\` escaped with a backslash, which the value's own escaping doubles); `%` is written `%%` either
# way. Openers that split the line on spaces (xdg-open in its generic mode) then find the plain program.
if(program MATCHES "[\n\r]")
  message(FATAL_ERROR "the install prefix holds a line break, which a desktop entry cannot name")
endif()
if(program MATCHES "[ \t\r\n\"'\\\\><~|&;$*?#()`]")
  string(REPLACE "\\" "\\\\\\\\" exec "${program}")
  string(REPLACE "\"" "\\\\\"" exec "${exec}")
  string(REPLACE "`" "\\\\`" exec "${exec}")
  string(REPLACE "$" "\\\\$" exec "${exec}")
  string(REPLACE "\t" "\\t" exec "${exec}")
  set(exec "\"${exec}\"")
else()
  set(exec "${program}")
endif()
string(REPLACE "%" "%%" exec "${exec}")
set(entry "${prefix}/${TAVRIN_DATADIR}/applications/${TAVRIN_BUNDLE_ID}.desktop")
message(STATUS "Installing: ${entry}")
file(WRITE "${entry}" "[Desktop Entry]
Type=Application
Name=${TAVRIN_PRODUCT_NAME}
Exec=${exec} run %u
Icon=${TAVRIN_BUNDLE_ID}
Terminal=false
NoDisplay=false
StartupNotify=true
Categories=AudioVideo;Video;
MimeType=x-scheme-handler/tavrin;
")
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")
find_program(update_db update-desktop-database)
if(update_db AND "$ENV{DESTDIR}" STREQUAL "")
  execute_process(COMMAND "${update_db}" -q "${prefix}/${TAVRIN_DATADIR}/applications")
endif()
