# The layers of the tree, checked when the build is configured (tavrin_check_layers, called once at the
# end of the top-level CMakeLists.txt, when every target exists):
#   - a target under libs/ (a library, its tests, its tools), and a target under proto/, links nothing
#     under desktop/ and includes no folder of it: the libraries sit below the application and take what
#     they need from it as parameters or interfaces;
#   - a feature module (a library under desktop/app/<module>/) does not link the composition nor include
#     its folders: the targets of desktop/app/src (tavrin_app_lib) and the targets that mark themselves
#     with the property TAVRIN_COMPOSITION (the run loop and its server);
#   - a product target (every target of the tree that is not test code) links no test code and includes
#     none of its folders. Test code is what stands under testing/ or bench/ or in a tests/ or fuzz/
#     folder, a test program (tavrin_test_program), a target that only tests use (tavrin_test_only), and
#     GoogleTest and Google Benchmark. Test programs, fuzz targets and benchmarks take what they need;
#   - a product target compiles no test code: no file under testing/, bench/ or a tests/ or fuzz/
#     folder in its SOURCES or INTERFACE_SOURCES (target_sources), and no objects of a test target.
# The first two rules hold for include lines too, as the compiler follows them: a file of the tree that a
# target compiles, or that such a file includes, names in an include line (quoted or in angle brackets, in
# a source or a header) no file of the tree that the rule forbids its place (a file under libs/ or proto/
# none under desktop/, a feature module's own file none of the composition). Each name is taken where the
# compiler finds it first: a quoted one from the including file's folder, then every name from the
# target's include folders in their order (`#include "../../desktop/…"` through a library's include
# folder counts as much as from the file's own).
# "Links" is transitive, over LINK_LIBRARIES and INTERFACE_LINK_LIBRARIES (both branches of a
# generator expression count). "Includes" is a folder in the target's own INCLUDE_DIRECTORIES or
# INTERFACE_INCLUDE_DIRECTORIES, or in the INTERFACE_INCLUDE_DIRECTORIES of anything it links, directly or
# through others (a target named in an include entry, as $<TARGET_PROPERTY:t,...>, counts as linked).
# Every broken rule of the tree is reported in one configure, each target with the chain that breaks it.
# A target's place is its SOURCE_DIR: the folder whose CMakeLists.txt made it; a folder's place is its
# path in the source tree or the build tree (the folders of a module whose libraries are all marked
# TAVRIN_COMPOSITION are the composition's). Imported targets and folders outside both trees are not
# classified.
#
# Each rule is one walk, from the forbidden targets and folders back over the links to everything that
# reaches them, so the check grows with the size of the link graph, not with its square.

# The tokens of `items` with generator expressions taken apart, each once. (A namespace's "::" stays
# inside its name; every other ':' ends a token.)
function(_tavrin_layers_tokens items out)
  string(REPLACE "::" "_TAVRIN_SCOPE_" tokens "${items}")
  string(REGEX REPLACE "[$<>:,]" ";" tokens "${tokens}")
  string(REPLACE "_TAVRIN_SCOPE_" "::" tokens "${tokens}")
  list(REMOVE_DUPLICATES tokens)
  list(REMOVE_ITEM tokens "")
  set(${out} "${tokens}" PARENT_SCOPE)
endfunction()

# The targets named by the items of `items` (links or include entries): every token of an item
# (generator expressions taken apart) that is a target, aliases resolved; with `folders` ON, also every
# absolute path inside the source or the build tree, normalised.
function(_tavrin_layers_item_nodes items folders out)
  _tavrin_layers_tokens("${items}" tokens)
  set(found)
  foreach(t IN LISTS tokens)
    if(folders AND IS_ABSOLUTE "${t}")
      _tavrin_layers_folder("${t}" node)
      if(node)
        list(APPEND found "${node}")
      endif()
    elseif(TARGET "${t}")
      get_target_property(aliased "${t}" ALIASED_TARGET)
      if(aliased)
        set(t "${aliased}")
      endif()
      list(APPEND found "${t}")
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The targets named by one link item (cmake/Pch.cmake reads the links with it too).
function(_tavrin_layers_item_targets item out)
  _tavrin_layers_item_nodes("${item}" OFF found)
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The node of a folder (or file) of the tree: its normalised path, classified on first sight; "" for a
# path outside the source and the build tree.
function(_tavrin_layers_folder path out)
  cmake_path(SET path NORMALIZE "${path}")
  string(REGEX REPLACE "(.)/$" "\\1" path "${path}")
  get_property(known GLOBAL PROPERTY _TAVRIN_LAYERS_REL_${path} SET)
  if(known)
    get_property(rel GLOBAL PROPERTY _TAVRIN_LAYERS_REL_${path})
    if(rel STREQUAL "")
      set(path "")
    endif()
    set(${out} "${path}" PARENT_SCOPE)
    return()
  endif()
  # The build tree first: it often lies inside the source tree.
  set(rel "")
  cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${path}" in_build)
  cmake_path(IS_PREFIX PROJECT_SOURCE_DIR "${path}" in_source)
  if(in_build)
    file(RELATIVE_PATH rel "${PROJECT_BINARY_DIR}" "${path}")
  elseif(in_source)
    file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${path}")
  endif()
  if(rel STREQUAL "" AND NOT (in_build OR in_source))
    set_property(GLOBAL PROPERTY _TAVRIN_LAYERS_REL_${path} "")
    set(${out} "" PARENT_SCOPE)
    return()
  endif()
  if(rel STREQUAL "")
    set(rel ".")
  endif()
  set(place "")
  if(rel MATCHES "^(libs|proto)(/|$)")
    set(place "${CMAKE_MATCH_1}")
  elseif(rel MATCHES "^desktop/app/src(/|$)")
    set(place "composition")
  elseif(NOT rel MATCHES "^desktop/app/tests(/|$)" AND rel MATCHES "^(desktop/app/[^/]+)")
    get_property(folder GLOBAL PROPERTY _TAVRIN_LAYERS_MODULE_${CMAKE_MATCH_1})
    if(folder STREQUAL "composition")
      set(place "composition")
    else()
      set(place "module")
    endif()
  elseif(rel MATCHES "^desktop(/|$)")
    set(place "desktop")
  endif()
  _tavrin_layers_test_path("${rel}" test)
  set_property(GLOBAL PROPERTY _TAVRIN_LAYERS_REL_${path} "${rel}")
  set_property(GLOBAL PROPERTY _TAVRIN_LAYERS_PLACE_${path} "${place}")
  set_property(GLOBAL PROPERTY _TAVRIN_LAYERS_TEST_${path} "${test}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

# Whether a folder of the tree (relative to its top) holds test code.
function(_tavrin_layers_test_path rel out)
  if(rel MATCHES "^(testing|bench)(/|$)" OR rel MATCHES "(^|/)(tests|fuzz)(/|$)")
    set(${out} ON PARENT_SCOPE)
  else()
    set(${out} OFF PARENT_SCOPE)
  endif()
endfunction()

# The place of a target of the tree: "libs", "proto", "composition", "module" (a library of a feature
# module), "desktop" (anything else under desktop/) or "" (outside these); and whether it is test code.
function(_tavrin_layers_classify target)
  set(place "")
  get_target_property(dir "${target}" SOURCE_DIR)
  file(RELATIVE_PATH rel "${PROJECT_SOURCE_DIR}" "${dir}")
  get_target_property(composition "${target}" TAVRIN_COMPOSITION)
  get_target_property(type "${target}" TYPE)
  if(rel MATCHES "^(libs|proto)(/|$)")
    set(place "${CMAKE_MATCH_1}")
  elseif(composition OR rel MATCHES "^desktop/app/src(/|$)")
    set(place "composition")
  elseif(rel MATCHES "^desktop/app/[^/]+" AND NOT rel MATCHES "^desktop/app/tests(/|$)"
         AND type MATCHES "_LIBRARY$")
    set(place "module")
  elseif(rel MATCHES "^desktop(/|$)")
    set(place "desktop")
  endif()
  get_target_property(program "${target}" TAVRIN_TEST_PROGRAM)
  get_target_property(only "${target}" TAVRIN_TEST_ONLY)
  _tavrin_layers_test_path("${rel}" test)
  if(program OR only)
    set(test ON)
  endif()
  # The folders of a module whose libraries (its tests' aside) are all the composition's are the
  # composition's too.
  if(type MATCHES "_LIBRARY$" AND NOT test AND rel MATCHES "^(desktop/app/[^/]+)")
    set(key "_TAVRIN_LAYERS_MODULE_${CMAKE_MATCH_1}")
    get_property(folder GLOBAL PROPERTY ${key})
    if(NOT place STREQUAL "composition")
      set_property(GLOBAL PROPERTY ${key} "module")
    elseif(NOT folder STREQUAL "module")
      set_property(GLOBAL PROPERTY ${key} "composition")
    endif()
  endif()
  set_property(GLOBAL PROPERTY _TAVRIN_LAYERS_PLACE_${target} "${place}")
  set_property(GLOBAL PROPERTY _TAVRIN_LAYERS_TEST_${target} "${test}")
endfunction()

# The edges of a target: what it links and what its interface includes (the users of the target get
# both), and what it includes for itself alone (INCLUDE_DIRECTORIES).
function(_tavrin_layers_edges target)
  get_target_property(type "${target}" TYPE)
  get_target_property(imported "${target}" IMPORTED)
  set(links)
  if(NOT type STREQUAL "INTERFACE_LIBRARY")
    get_target_property(l "${target}" LINK_LIBRARIES)
    if(l)
      list(APPEND links ${l})
    endif()
  endif()
  get_target_property(l "${target}" INTERFACE_LINK_LIBRARIES)
  if(l)
    list(APPEND links ${l})
  endif()
  get_target_property(includes "${target}" INTERFACE_INCLUDE_DIRECTORIES)
  set(own)
  if(NOT imported)
    get_target_property(own "${target}" INCLUDE_DIRECTORIES)
  endif()
  _tavrin_layers_item_nodes("${links}" OFF direct)
  if(includes)
    _tavrin_layers_item_nodes("${includes}" ON more)
    list(APPEND direct ${more})
  endif()
  list(REMOVE_DUPLICATES direct)
  list(REMOVE_ITEM direct "${target}")
  if(own)
    _tavrin_layers_item_nodes("${own}" ON own)
  else()
    set(own)
  endif()
  list(REMOVE_DUPLICATES own)
  list(REMOVE_ITEM own "${target}")
  set_property(GLOBAL PROPERTY _TAVRIN_LAYERS_DIRECT_${target} "${direct}")
  set_property(GLOBAL PROPERTY _TAVRIN_LAYERS_OWN_${target} "${own}")
endfunction()

# Every target defined in `dir` and the folders below it.
function(_tavrin_layers_targets dir out)
  get_property(targets DIRECTORY "${dir}" PROPERTY BUILDSYSTEM_TARGETS)
  get_property(subdirs DIRECTORY "${dir}" PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _tavrin_layers_targets("${sub}" more)
    list(APPEND targets ${more})
  endforeach()
  set(${out} "${targets}" PARENT_SCOPE)
endfunction()

# One walk back from `sources` over the users' edges: every node that reaches one of them gets, in
# _TAVRIN_LAYERS_<tag>_<node>, its next step towards the nearest (a source gets ""); nodes in
# `barriers` get "-" and are not passed (what lies beyond them is another fault, reported for them).
function(_tavrin_layers_walk tag sources barriers)
  foreach(b IN LISTS barriers)
    set_property(GLOBAL PROPERTY _TAVRIN_LAYERS_${tag}_${b} "-")
  endforeach()
  foreach(s IN LISTS sources)
    set_property(GLOBAL PROPERTY _TAVRIN_LAYERS_${tag}_${s} "")
  endforeach()
  set(queue "${sources}")
  while(queue)
    list(POP_FRONT queue n)
    get_property(users GLOBAL PROPERTY _TAVRIN_LAYERS_USERS_${n})
    foreach(u IN LISTS users)
      get_property(seen GLOBAL PROPERTY _TAVRIN_LAYERS_${tag}_${u} SET)
      if(NOT seen)
        set_property(GLOBAL PROPERTY _TAVRIN_LAYERS_${tag}_${u} "${n}")
        list(APPEND queue "${u}")
      endif()
    endforeach()
  endwhile()
endfunction()

# The chain "a -> b -> folder" from `node` along the steps of walk `tag`.
function(_tavrin_layers_chain tag node out)
  set(chain "")
  set(n "${node}")
  while(NOT n STREQUAL "")
    get_property(rel GLOBAL PROPERTY _TAVRIN_LAYERS_REL_${n})
    if(rel)
      set(name "${rel}")
    else()
      set(name "${n}")
    endif()
    if(chain STREQUAL "")
      set(chain "${name}")
    else()
      string(APPEND chain " -> ${name}")
    endif()
    get_property(n GLOBAL PROPERTY _TAVRIN_LAYERS_${tag}_${n})
  endwhile()
  set(${out} "${chain}" PARENT_SCOPE)
endfunction()

# What `target` compiles: the files of its SOURCES and INTERFACE_SOURCES (relative ones taken from its
# SOURCE_DIR; generator expressions taken apart), as normalised absolute paths, and the targets named
# there ($<TARGET_OBJECTS:...>).
function(_tavrin_layers_compiled target files_out targets_out)
  get_target_property(dir "${target}" SOURCE_DIR)
  set(items)
  foreach(property SOURCES INTERFACE_SOURCES)
    get_target_property(s "${target}" ${property})
    if(s)
      list(APPEND items ${s})
    endif()
  endforeach()
  _tavrin_layers_tokens("${items}" tokens)
  set(files)
  set(targets)
  foreach(t IN LISTS tokens)
    if(TARGET "${t}")
      list(APPEND targets "${t}")
    else()
      cmake_path(ABSOLUTE_PATH t BASE_DIRECTORY "${dir}" NORMALIZE OUTPUT_VARIABLE file)
      list(APPEND files "${file}")
    endif()
  endforeach()
  set(${files_out} "${files}" PARENT_SCOPE)
  set(${targets_out} "${targets}" PARENT_SCOPE)
endfunction()

# The test code that `target` compiles: the files it compiles that stand in a folder of test code, as
# paths in the tree, and the test targets whose objects it takes.
function(_tavrin_layers_test_sources target out)
  _tavrin_layers_compiled("${target}" files targets)
  set(found)
  foreach(t IN LISTS targets)
    get_property(test GLOBAL PROPERTY _TAVRIN_LAYERS_TEST_${t})
    if(test)
      list(APPEND found "${t}")
    endif()
  endforeach()
  foreach(file IN LISTS files)
    _tavrin_layers_folder("${file}" node)
    if(node)
      get_property(test GLOBAL PROPERTY _TAVRIN_LAYERS_TEST_${node})
      if(test)
        get_property(rel GLOBAL PROPERTY _TAVRIN_LAYERS_REL_${node})
        list(APPEND found "${rel}")
      endif()
    endif()
  endforeach()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# The folders of the tree that `target`'s files are compiled with, in the order the compiler searches
# them: the target's own include folders, then the interface include folders of what it links, nearest
# first (a target that hands its sources to its users is searched with its own interface folders too).
function(_tavrin_layers_search target out)
  get_property(own GLOBAL PROPERTY _TAVRIN_LAYERS_OWN_${target})
  get_property(direct GLOBAL PROPERTY _TAVRIN_LAYERS_DIRECT_${target})
  set(dirs)
  set(queue)
  foreach(n IN LISTS own direct)
    if(TARGET "${n}")
      list(APPEND queue "${n}")
    else()
      list(APPEND dirs "${n}")
    endif()
  endforeach()
  set(seen ";${target};")
  while(queue)
    list(POP_FRONT queue n)
    string(FIND "${seen}" ";${n};" at)
    if(NOT at EQUAL -1)
      continue()
    endif()
    string(APPEND seen "${n};")
    get_property(direct GLOBAL PROPERTY _TAVRIN_LAYERS_DIRECT_${n})
    foreach(d IN LISTS direct)
      if(TARGET "${d}")
        list(APPEND queue "${d}")
      else()
        list(APPEND dirs "${d}")
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES dirs)
  set(${out} "${dirs}" PARENT_SCOPE)
endfunction()

# The include lines of a file, each "q:name" (quoted) or "a:name" (angle brackets), read once.
function(_tavrin_layers_include_lines file out)
  get_property(known GLOBAL PROPERTY _TAVRIN_LAYERS_LINES_${file} SET)
  if(NOT known)
    file(STRINGS "${file}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]+[\">]")
    set(names)
    foreach(line IN LISTS lines)
      if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
        list(APPEND names "q:${CMAKE_MATCH_1}")
      elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
        list(APPEND names "a:${CMAKE_MATCH_1}")
      endif()
    endforeach()
    set_property(GLOBAL PROPERTY _TAVRIN_LAYERS_LINES_${file} "${names}")
  endif()
  get_property(names GLOBAL PROPERTY _TAVRIN_LAYERS_LINES_${file})
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

# Whether a path is a file (not a folder), asked of the file system once.
function(_tavrin_layers_is_file path out)
  get_property(known GLOBAL PROPERTY _TAVRIN_LAYERS_ISFILE_${path} SET)
  if(NOT known)
    if(EXISTS "${path}" AND NOT IS_DIRECTORY "${path}")
      set_property(GLOBAL PROPERTY _TAVRIN_LAYERS_ISFILE_${path} ON)
    else()
      set_property(GLOBAL PROPERTY _TAVRIN_LAYERS_ISFILE_${path} OFF)
    endif()
  endif()
  get_property(is GLOBAL PROPERTY _TAVRIN_LAYERS_ISFILE_${path})
  set(${out} "${is}" PARENT_SCOPE)
endfunction()

# The include lines of the tree (the rules above), as the compiler follows them: every file the targets of
# `tree` compile, and every file of the tree those include, each include taken where the compiler finds it
# first (a quoted name from the including file's own folder, then, as a name in angle brackets, from the
# target's include folders in their order). A header is followed once for each set of folders it is
# compiled with. Each include that crosses a layer is said, in `out`, as "file -> included file", with the
# include folder that led there when it was not the file's own.
function(_tavrin_layers_include_faults tree out)
  set(faults)
  foreach(t IN LISTS tree)
    _tavrin_layers_compiled("${t}" queue targets)
    if(NOT queue)
      continue()
    endif()
    _tavrin_layers_search("${t}" dirs)
    string(MD5 context "${dirs}")
    while(queue)
      list(POP_FRONT queue file)
      get_property(read GLOBAL PROPERTY _TAVRIN_LAYERS_READ_${context}_${file} SET)
      if(read OR NOT file MATCHES "\\.(c|cc|cpp|cxx|h|hh|hpp|hxx|inc|ipp|tpp)$")
        continue()
      endif()
      set_property(GLOBAL PROPERTY _TAVRIN_LAYERS_READ_${context}_${file} ON)
      _tavrin_layers_is_file("${file}" is)
      if(NOT is)
        continue()
      endif()
      _tavrin_layers_folder("${file}" node)
      if(NOT node)
        continue()
      endif()
      get_property(place GLOBAL PROPERTY _TAVRIN_LAYERS_PLACE_${node})
      get_property(test GLOBAL PROPERTY _TAVRIN_LAYERS_TEST_${node})
      get_property(rel GLOBAL PROPERTY _TAVRIN_LAYERS_REL_${node})
      cmake_path(GET file PARENT_PATH here)
      _tavrin_layers_include_lines("${file}" names)
      foreach(entry IN LISTS names)
        string(SUBSTRING "${entry}" 2 -1 name)
        set(included "")
        if(entry MATCHES "^q:")
          cmake_path(ABSOLUTE_PATH name BASE_DIRECTORY "${here}" NORMALIZE OUTPUT_VARIABLE candidate)
          _tavrin_layers_is_file("${candidate}" is)
          if(is)
            set(included "${candidate}")
            set(through "${here}")
          endif()
        endif()
        if(included STREQUAL "")
          # Where the target's folders lead a name, looked up once for each set of folders (most names
          # are the system's and lead to none of them).
          get_property(known GLOBAL PROPERTY _TAVRIN_LAYERS_FOUND_${context}_${name} SET)
          if(NOT known)
            set(found "")
            foreach(d IN LISTS dirs)
              cmake_path(ABSOLUTE_PATH name BASE_DIRECTORY "${d}" NORMALIZE OUTPUT_VARIABLE candidate)
              _tavrin_layers_is_file("${candidate}" is)
              if(is)
                set(found "${candidate};${d}")
                break()
              endif()
            endforeach()
            set_property(GLOBAL PROPERTY _TAVRIN_LAYERS_FOUND_${context}_${name} "${found}")
          endif()
          get_property(found GLOBAL PROPERTY _TAVRIN_LAYERS_FOUND_${context}_${name})
          if(found STREQUAL "")
            continue()
          endif()
          list(GET found 0 included)
          list(GET found 1 through)
        endif()
        _tavrin_layers_folder("${included}" inode)
        if(NOT inode)
          continue()
        endif()
        list(APPEND queue "${included}")
        get_property(iplace GLOBAL PROPERTY _TAVRIN_LAYERS_PLACE_${inode})
        if(NOT ((place MATCHES "^(libs|proto)$" AND iplace MATCHES "^(composition|module|desktop)$")
                OR (place STREQUAL "module" AND NOT test AND iplace STREQUAL "composition")))
          continue()
        endif()
        # Each crossing once, however many targets compile it.
        get_property(told GLOBAL PROPERTY _TAVRIN_LAYERS_TOLD_${file}|${included} SET)
        if(told)
          continue()
        endif()
        set_property(GLOBAL PROPERTY _TAVRIN_LAYERS_TOLD_${file}|${included} ON)
        get_property(irel GLOBAL PROPERTY _TAVRIN_LAYERS_REL_${inode})
        set(how "")
        if(NOT through STREQUAL here)
          _tavrin_layers_folder("${through}" tnode)
          get_property(trel GLOBAL PROPERTY _TAVRIN_LAYERS_REL_${tnode})
          if(entry MATCHES "^q:")
            set(spelled "\"${name}\"")
          else()
            set(spelled "<${name}>")
          endif()
          set(how " (${spelled}, found in the include folder ${trel} of ${t})")
        endif()
        if(place MATCHES "^(libs|proto)$")
          string(APPEND faults "\n  a file under ${place}/ includes a file under desktop/: ${rel} -> ${irel}${how}")
        else()
          string(APPEND faults
            "\n  a file of a feature module includes a file of the composition (desktop/app/src, TAVRIN_COMPOSITION): ${rel} -> ${irel}${how}")
        endif()
      endforeach()
    endwhile()
  endforeach()
  set(${out} "${faults}" PARENT_SCOPE)
endfunction()

function(tavrin_check_layers)
  _tavrin_layers_targets("${PROJECT_SOURCE_DIR}" tree)
  foreach(t IN LISTS tree)
    _tavrin_layers_classify("${t}")
    set_property(GLOBAL PROPERTY _TAVRIN_LAYERS_NODE_${t} ON)
  endforeach()
  # The graph: every target of the tree, the imported targets they reach and the folders of the tree
  # they include; each node with its users.
  set(nodes "${tree}")
  set(queue "${tree}")
  while(queue)
    list(POP_FRONT queue t)
    _tavrin_layers_edges("${t}")
    get_property(direct GLOBAL PROPERTY _TAVRIN_LAYERS_DIRECT_${t})
    get_property(own GLOBAL PROPERTY _TAVRIN_LAYERS_OWN_${t})
    foreach(d IN LISTS direct own)
      get_property(known GLOBAL PROPERTY _TAVRIN_LAYERS_NODE_${d} SET)
      if(NOT known)
        set_property(GLOBAL PROPERTY _TAVRIN_LAYERS_NODE_${d} ON)
        list(APPEND nodes "${d}")
        if(TARGET "${d}")
          # Imported: not classified, but GoogleTest and Google Benchmark are test code.
          if(d MATCHES "^(GTest|benchmark)::")
            set_property(GLOBAL PROPERTY _TAVRIN_LAYERS_TEST_${d} ON)
          endif()
          list(APPEND queue "${d}")
        endif()
      endif()
    endforeach()
    foreach(d IN LISTS direct)
      set_property(GLOBAL APPEND PROPERTY _TAVRIN_LAYERS_USERS_${d} "${t}")
    endforeach()
  endwhile()

  # What each rule forbids: the lower layers (libs/, proto/) everything under desktop/, the modules the
  # composition, the product test code; targets and folders apart.
  foreach(list lower_targets lower_folders module_targets module_folders product_targets product_folders)
    set(${list})
  endforeach()
  foreach(n IN LISTS nodes)
    if(TARGET "${n}")
      set(kind targets)
    else()
      set(kind folders)
    endif()
    get_property(place GLOBAL PROPERTY _TAVRIN_LAYERS_PLACE_${n})
    get_property(test GLOBAL PROPERTY _TAVRIN_LAYERS_TEST_${n})
    if(place MATCHES "^(composition|module|desktop)$")
      list(APPEND lower_${kind} "${n}")
    endif()
    if(place STREQUAL "composition")
      list(APPEND module_${kind} "${n}")
    endif()
    if(test)
      list(APPEND product_${kind} "${n}")
    endif()
  endforeach()

  set(faults)
  foreach(rule lower module product)
    if(rule STREQUAL "lower")
      set(links "links a target under desktop/")
      set(includes "includes a folder under desktop/")
    elseif(rule STREQUAL "module")
      set(links "links the composition (desktop/app/src, TAVRIN_COMPOSITION)")
      set(includes "includes a folder of the composition (desktop/app/src, TAVRIN_COMPOSITION)")
    else()
      set(links "links test code (testing/, bench/, tests/, fuzz/, test programs, tavrin_test_only, GoogleTest)")
      set(includes "includes a folder of test code (testing/, bench/, tests/, fuzz/)")
    endif()
    # The forbidden targets and the forbidden folders, each walked back on its own, so that a target
    # that both links and includes across the line is told of both.
    _tavrin_layers_walk(${rule}_links "${${rule}_targets}" "")
    _tavrin_layers_walk(${rule}_includes "${${rule}_folders}" "${${rule}_targets}")
    foreach(t IN LISTS tree)
      get_property(place GLOBAL PROPERTY _TAVRIN_LAYERS_PLACE_${t})
      get_property(test GLOBAL PROPERTY _TAVRIN_LAYERS_TEST_${t})
      if(rule STREQUAL "lower" AND place MATCHES "^(libs|proto)$")
        set(who "a target under ${place}/")
      elseif(rule STREQUAL "module" AND place STREQUAL "module")
        set(who "a feature module")
      elseif(rule STREQUAL "product" AND NOT test)
        set(who "a product target")
      else()
        continue()
      endif()
      get_property(own GLOBAL PROPERTY _TAVRIN_LAYERS_OWN_${t})
      foreach(kind links includes)
        # Reported where the chain first crosses; what lies beyond is the same fault.
        get_property(next GLOBAL PROPERTY _TAVRIN_LAYERS_${rule}_${kind}_${t})
        set(chain "")
        if(next)
          _tavrin_layers_chain(${rule}_${kind} "${t}" chain)
        else()
          # What the target includes for itself alone.
          foreach(o IN LISTS own)
            get_property(reaches GLOBAL PROPERTY _TAVRIN_LAYERS_${rule}_${kind}_${o} SET)
            get_property(step GLOBAL PROPERTY _TAVRIN_LAYERS_${rule}_${kind}_${o})
            if(reaches AND NOT step STREQUAL "-")
              _tavrin_layers_chain(${rule}_${kind} "${o}" chain)
              set(chain "${t} -> ${chain}")
              break()
            endif()
          endforeach()
        endif()
        if(chain)
          string(APPEND faults "\n  ${who} ${${kind}}: ${chain}")
        endif()
      endforeach()
    endforeach()
  endforeach()
  # What the product targets compile.
  foreach(t IN LISTS tree)
    get_property(test GLOBAL PROPERTY _TAVRIN_LAYERS_TEST_${t})
    if(test)
      continue()
    endif()
    _tavrin_layers_test_sources("${t}" compiled)
    foreach(c IN LISTS compiled)
      string(APPEND faults "\n  a product target compiles test code (testing/, bench/, tests/, fuzz/): ${t} -> ${c}")
    endforeach()
  endforeach()
  # What the files include by a path of their own.
  _tavrin_layers_include_faults("${tree}" included)
  string(APPEND faults "${included}")
  if(faults)
    message(FATAL_ERROR "The layers of the tree do not hold (cmake/Layers.cmake says why they must):${faults}\n"
      "A library takes what it needs from the application as parameters or interfaces; a helper that "
      "a module needs moves down into the module it belongs to; what only tests use stands with the "
      "tests (testing/, a tests/ folder, tavrin_test_only) and only tests link or compile it.")
  endif()
endfunction()

# The check's own tests: cmake/layers-fixture configured once per case, a clean tree passing and each
# kind of fault failing with the chain of links that makes it.
function(tavrin_layers_tests)
  set(fixture ${PROJECT_SOURCE_DIR}/cmake/layers-fixture)
  set(cases
    clean "layers hold"
    library_over_desktop
      "a target under libs/ links a target under desktop/: index -> index_helper -> shell"
    module_over_composition "a feature module links the composition [^\n]*: feature -> app_lib"
    module_over_marked_composition "a feature module links the composition [^\n]*: feature -> runloop"
    library_includes_desktop
      "a target under libs/ includes a folder under desktop/: index -> desktop/app/shell/include\n"
    library_includes_desktop_through_link
      "a target under libs/ includes a folder under desktop/: index -> generated -> desktop/app/shell/src\n"
    proto_over_desktop "a target under proto/ links a target under desktop/: generated -> shell\n"
    library_includes_desktop_by_path
      "a file under libs/ includes a file under desktop/: libs/index/decoy/index.hpp -> desktop/app/shell/include/shell.hpp\n"
    library_includes_desktop_through_include_folder
      "a file under libs/ includes a file under desktop/: libs/index/src/impl/through_include_folder.cpp -> desktop/app/shell/include/shell.hpp [(]\"[.][.]/[.][.]/[.][.]/desktop/app/shell/include/shell.hpp\", found in the include folder libs/index/include of index[)]\n"
    library_includes_desktop_in_angle_brackets
      "a file under libs/ includes a file under desktop/: libs/index/src/impl/angle.cpp -> desktop/app/shell/include/shell.hpp [(]<[.][.]/[.][.]/[.][.]/desktop/app/shell/include/shell.hpp>, found in the include folder libs/index/include of index[)]\n"
    library_header_includes_desktop
      "a file under libs/ includes a file under desktop/: libs/index/include/index/public.hpp -> desktop/app/shell/include/shell.hpp\n"
    module_includes_composition_by_path
      "a file of a feature module includes a file of the composition [^\n]*: desktop/app/feature/decoy/feature.cpp -> desktop/app/src/include/app.hpp\n"
    module_includes_composition
      "a feature module includes a folder of the composition [^\n]*: feature -> desktop/app/src/include\n"
    module_includes_marked_composition
      "a feature module includes a folder of the composition [^\n]*: feature -> desktop/app/runloop/include\n"
    product_links_testing "a product target links test code [^\n]*: feature -> fake_bridge\n"
    product_links_test_only "a product target links test code [^\n]*: feature -> feature_fixture\n"
    product_links_googletest "a product target links test code [^\n]*: base -> GTest::gtest\n"
    product_includes_testing
      "a product target includes a folder of test code [^\n]*: shell -> testing/support/include\n"
    product_includes_tests_folder
      "a product target includes a folder of test code [^\n]*: feature -> feature_headers -> desktop/app/feature/tests\n"
    product_compiles_testing
      "a product target compiles test code [^\n]*: feature -> testing/support/src/support.cpp\n"
    product_compiles_tests_folder
      "a product target compiles test code [^\n]*: feature_headers -> desktop/app/feature/tests/fixture.cpp\n"
    product_compiles_test_objects "a product target compiles test code [^\n]*: base -> fake_bridge\n"
    # One configure names every fault, of every rule, not only the first.
    several
      "index -> index_helper -> shell\n(.|\n)*feature -> desktop/app/src/include\n(.|\n)*feature -> fake_bridge\n(.|\n)*feature -> testing/support/src/support.cpp\n(.|\n)*feature_headers -> desktop/app/feature/tests/fixture.cpp\n(.|\n)*libs/index/decoy/index.hpp -> desktop/app/shell/include/shell.hpp\n")
  while(cases)
    list(POP_FRONT cases case expected)
    add_test(NAME layers.${case}
      COMMAND ${CMAKE_COMMAND} -S ${fixture} -B ${CMAKE_BINARY_DIR}/layers-fixture/${case} -DCASE=${case})
    set_tests_properties(layers.${case} PROPERTIES PASS_REGULAR_EXPRESSION "${expected}")
  endwhile()
endfunction()
