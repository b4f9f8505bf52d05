# The feature modules of the application declare themselves here, each once, in its own CMakeLists.txt:
#
#   tavrin_feature_module(<target> [INCLUDE <header>...] [REGISTER <function>...])
#
# <target> is linked into the composition (tavrin_app_lib); each REGISTER function
# (`void f(shell::CommandTable&)`, named from namespace tavrin_app_lib, e.g. asr::register_asr_commands)
# is called when the command table is built, declared by the INCLUDE headers. The composition's list is
# written by tavrin_feature_modules_write() into the build tree: the modules in the order their folders
# are read (desktop/app/CMakeLists.txt: by name), each module's functions in the order given.
function(tavrin_feature_module target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "INCLUDE;REGISTER")
  if(arg_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "tavrin_feature_module(${target}): unknown arguments ${arg_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "tavrin_feature_module(${target}): no such target (declare the module after its add_library)")
  endif()
  if(arg_REGISTER AND NOT arg_INCLUDE)
    message(FATAL_ERROR "tavrin_feature_module(${target}): REGISTER needs the INCLUDE that declares its functions")
  endif()
  foreach(fn IN LISTS arg_REGISTER)
    if(NOT fn MATCHES "^[A-Za-z_][A-Za-z0-9_]*(::[A-Za-z_][A-Za-z0-9_]*)*$")
      message(FATAL_ERROR "tavrin_feature_module(${target}): \"${fn}\" is not a function name")
    endif()
  endforeach()
  set_property(GLOBAL APPEND PROPERTY TAVRIN_APP_MODULES ${target})
  set_property(GLOBAL APPEND PROPERTY TAVRIN_APP_MODULE_INCLUDES ${arg_INCLUDE})
  set_property(GLOBAL APPEND PROPERTY TAVRIN_APP_MODULE_REGISTERS ${arg_REGISTER})
endfunction()

# Writes <file>: the headers of the declared modules and
# `tavrin_app_lib::feature_modules::register_commands(shell::CommandTable&)`, which calls every REGISTER
# function. The file is rewritten only when its text changes.
function(tavrin_feature_modules_write file)
  get_property(includes GLOBAL PROPERTY TAVRIN_APP_MODULE_INCLUDES)
  get_property(registers GLOBAL PROPERTY TAVRIN_APP_MODULE_REGISTERS)
  list(REMOVE_DUPLICATES includes)
  set(text "// Made by cmake/FeatureModules.cmake from the modules' tavrin_feature_module() declarations.\n")
  string(APPEND text "#pragma once\n\n#include \"tavrin/shell/commands.hpp\"\n")
  foreach(h IN LISTS includes)
    string(APPEND text "#include \"${h}\"\n")
  endforeach()
  string(APPEND text "\nnamespace tavrin_app_lib::feature_modules {\n\n")
  string(APPEND text "// The commands of each feature module; the table orders them by the command list.\n")
  string(APPEND text "inline void register_commands(shell::CommandTable& t) {\n")
  foreach(fn IN LISTS registers)
    string(APPEND text "  ${fn}(t);\n")
  endforeach()
  string(APPEND text "}\n\n}  // namespace tavrin_app_lib::feature_modules\n")
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
endfunction()

# The tests of the declarations: cmake/feature-modules-fixture configured once per case.
function(tavrin_feature_modules_tests)
  set(fixture ${PROJECT_SOURCE_DIR}/cmake/feature-modules-fixture)
  foreach(case order register_without_include no_such_target not_a_function)
    add_test(NAME feature_modules.${case}
      COMMAND ${CMAKE_COMMAND} -S ${fixture} -B ${CMAKE_BINARY_DIR}/feature-modules-fixture/${case} -DCASE=${case})
  endforeach()
  set_tests_properties(feature_modules.order PROPERTIES PASS_REGULAR_EXPRESSION "declarations kept in order")
  set_tests_properties(feature_modules.register_without_include PROPERTIES PASS_REGULAR_EXPRESSION
    "REGISTER needs the INCLUDE")
  set_tests_properties(feature_modules.no_such_target PROPERTIES PASS_REGULAR_EXPRESSION "tavrin_c.: no such target")
  set_tests_properties(feature_modules.not_a_function PROPERTIES PASS_REGULAR_EXPRESSION "is not a function")
endfunction()
