# The compiler options that map a checkout's folder and its build's folder out of the objects: set in
# `out`. The source folder becomes ".", the build folder "build"; given after it, the build's map is
# the one used where the build is a folder of the checkout.
function(tavrin_prefix_map_options out source_dir build_dir)
  set(${out} "-ffile-prefix-map=${source_dir}=." "-ffile-prefix-map=${build_dir}=build" PARENT_SCOPE)
endfunction()

# The test `reproducible.one_object_from_two_folders`: one source, with a header of its own folder, that
# names its file (__FILE__, std::source_location, an assertion), compiled with the project's options
# and debugging information from two checkouts in folders of other names and depths (one with a space)
# gives the same object, byte for byte (cmake/check_same_object.cmake).
function(tavrin_prefix_map_test)
  get_directory_property(options DIRECTORY ${PROJECT_SOURCE_DIR} COMPILE_OPTIONS)
  set(flags)
  foreach(o IN LISTS options)
    # (The maps are made for each folder there; an option that holds a generator expression is left out,
    # and so are the sanitizers of a build that is never shipped: clang's keep the source's own path for
    # their reports.)
    if(NOT o MATCHES "^-ffile-prefix-map=" AND NOT o MATCHES "\\$<" AND NOT o MATCHES "^-f(no-)?sanitize")
      list(APPEND flags "${o}")
    endif()
  endforeach()
  string(TOUPPER "${CMAKE_BUILD_TYPE}" type)
  separate_arguments(more UNIX_COMMAND "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${type}}")
  list(PREPEND flags -g ${more} -std=c++23)
  string(REPLACE ";" "|" flags "${flags}")
  add_test(NAME reproducible.one_object_from_two_folders
    COMMAND ${CMAKE_COMMAND} -DCOMPILER=${CMAKE_CXX_COMPILER} "-DFLAGS=${flags}"
            -DWORK=${CMAKE_BINARY_DIR}/reproducible-check -P ${PROJECT_SOURCE_DIR}/cmake/check_same_object.cmake)
  # And the program itself names neither folder (a path given to the compiler as a definition would).
  if(TARGET tavrin AND NOT TAVRIN_SANITIZE)
    add_test(NAME reproducible.the_program_names_no_folder_of_its_build
      COMMAND sh -c "for d in \"$1\" \"$2\"; do if grep -aqF -- \"$d/\" \"$3\"; then echo \"$3 names $d\"; exit 1; fi; done"
              sh ${PROJECT_SOURCE_DIR} ${PROJECT_BINARY_DIR} $<TARGET_FILE:tavrin>)
  endif()
endfunction()
