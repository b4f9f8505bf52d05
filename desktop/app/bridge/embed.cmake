# Writes a C++ source holding the plugin's files as byte strings.
# Input: PLUGIN_DIR, OUT, FILES (list of names).
set(body "")
foreach(name ${FILES})
  file(READ ${PLUGIN_DIR}/${name} hex HEX)
  string(LENGTH "${hex}" hexlen)
  math(EXPR len "${hexlen} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  string(MAKE_C_IDENTIFIER "${name}" id)
  string(APPEND decls "static const char k_${id}[] = {${bytes} 0};\n")
  string(APPEND body "    {\"${name}\", std::string_view(k_${id}, ${len})},\n")
endforeach()
file(WRITE ${OUT}.tmp "// Generated from desktop/app/bridge/plugin by the build.\n#include \"tavrin/bridge/bridge.hpp\"\n\nnamespace tavrin_app_lib::bridge {\nnamespace {\n${decls}}\n\nstd::span<const EmbeddedFile> embedded_plugin_files() {\n  static const EmbeddedFile files[] = {\n${body}  };\n  return files;\n}\n\n}  // namespace tavrin_app_lib::bridge\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
