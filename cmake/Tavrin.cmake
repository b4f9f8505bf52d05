# Shared compile settings for every target of the project.
add_library(tavrin_warnings INTERFACE)
target_compile_options(tavrin_warnings INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:-Wall -Wextra -Wpedantic -Wno-missing-field-initializers>
  $<$<BOOL:${TAVRIN_WERROR}>:-Werror>)

# Link only what is used, and keep the start-up relocations compact: every `tavrin invoke` is a process.
add_link_options(-Wl,--as-needed -Wl,-O1)
if(NOT TAVRIN_SANITIZE AND NOT TAVRIN_FUZZ)
  add_link_options(-Wl,-z,pack-relative-relocs)
endif()

if(TAVRIN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
endif()

# tavrin_test(NAME target SOURCES ... LIBS ...): a GoogleTest executable registered with ctest.
function(tavrin_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock tavrin_warnings)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS "${T_LABELS}")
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
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzz)
  else()
    add_executable(${name}_replay ${F_SOURCES} ${PROJECT_SOURCE_DIR}/testing/fuzz_replay.cpp)
    target_link_libraries(${name}_replay PRIVATE ${F_LIBS} tavrin_warnings)
    set_target_properties(${name}_replay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    add_test(NAME fuzz_replay.${name}
      COMMAND ${name}_replay ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name} ${CMAKE_CURRENT_SOURCE_DIR}/regressions/${name})
  endif()
endfunction()
