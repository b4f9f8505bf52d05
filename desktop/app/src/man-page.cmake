# Writes the manual page tavrin.1 from the program's own help: run at build time as
#   cmake -DPROGRAM=path/to/tavrin -DOUTPUT=tavrin.1 -P man-page.cmake
# The usage lines of `tavrin --help` ("  tavrin WORDS   what they do", the text going on in lines indented
# further) become the page's synopsis and its list of commands, so that the page says what the program
# says. Plain roff, in the man macros.
cmake_policy(SET CMP0054 NEW)
set(ENV{LC_ALL} C.UTF-8)
# A sanitizer build's program too: what it leaves allocated at exit is not this step's business.
set(ENV{ASAN_OPTIONS} "$ENV{ASAN_OPTIONS}:detect_leaks=0")
execute_process(COMMAND "${PROGRAM}" --version OUTPUT_VARIABLE version RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --version failed: ${rc}")
endif()
execute_process(COMMAND "${PROGRAM}" --help OUTPUT_VARIABLE help RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --help failed: ${rc}")
endif()
string(REGEX REPLACE "^[^ ]+ " "" number "${version}")

# Text as roff reads it: backslashes and hyphens escaped, the ellipsis spelt out, and a line that would
# start with a control character kept as text.
function(roff out text)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REPLACE "-" "\\-" text "${text}")
  string(REPLACE "…" "..." text "${text}")
  if(text MATCHES "^[.']")
    set(text "\\&${text}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

# The help's lines, one list element each (a `;` in the text kept).
string(REPLACE ";" "\\;" help "${help}")
string(REPLACE "\n" ";" lines "${help}")
# After the usage lines, the help's "environment:" and "exit status:" lists ("  NAME   what it means", the
# text going on in lines indented further; a name alone on its line has its text on the next ones).
set(synopsis "")
set(commands "")
set(environment "")
set(status "")
set(section commands)
foreach(line IN LISTS lines)
  if(line STREQUAL "environment:")
    set(section environment)
  elseif(line STREQUAL "exit status:")
    set(section status)
  elseif(section STREQUAL "commands" AND line MATCHES "^  (tavrin( [^ ]+)*)( +(.*))?$")
    set(usage "${CMAKE_MATCH_1}")
    set(what "${CMAKE_MATCH_4}")
    roff(usage "${usage}")
    roff(what "${what}")
    string(APPEND synopsis ".B ${usage}\n")
    string(APPEND commands ".TP\n.B ${usage}\n${what}\n")
  elseif(NOT section STREQUAL "commands" AND line MATCHES "^  ([^ ]([^ ]| [^ ])*)(  +(.*))?$")
    roff(name "${CMAKE_MATCH_1}")
    roff(what "${CMAKE_MATCH_4}")
    string(APPEND ${section} ".TP\n.B ${name}\n")
    if(NOT what STREQUAL "")
      string(APPEND ${section} "${what}\n")
    endif()
  elseif(line MATCHES "^    +(.*)$")
    roff(more "${CMAKE_MATCH_1}")
    string(APPEND ${section} "${more}\n")
  endif()
endforeach()
if(environment STREQUAL "" OR status STREQUAL "")
  message(FATAL_ERROR "no environment or exit status list in the help of ${PROGRAM}")
endif()
if(commands STREQUAL "")
  message(FATAL_ERROR "no usage lines in the help of ${PROGRAM}")
endif()
roff(number "${number}")

file(WRITE "${OUTPUT}.tmp" ".TH TAVRIN 1 \"\" \"Tavrin ${number}\" \"User Commands\"
.SH NAME
tavrin \\- the back end of Tavrin, the companion of DaVinci Resolve, and its commands from a terminal
.SH SYNOPSIS
.nf
${synopsis}.fi
.SH DESCRIPTION
.B tavrin run
starts the application; the other forms reach the running instance when there is one, and otherwise
run in a process of their own.
.B tavrin help
.I NAME
shows the arguments and the result of one command, and
.B tavrin commands
lists them all.
.SH COMMANDS
${commands}.SH ENVIRONMENT
${environment}.SH EXIT STATUS
${status}.SH FILES
.TP
.I $XDG_STATE_HOME/app.tavrin.desktop/logs/Tavrin.log
the log (by default under
.IR ~/.local/state ).
.TP
.I $XDG_DATA_HOME/app.tavrin.desktop
the user's data (by default under
.IR ~/.local/share ).
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
