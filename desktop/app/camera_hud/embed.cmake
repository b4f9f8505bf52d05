# Writes the icon HUD template into a C++ source: the function icon_template_text() answers its text.
file(READ ${INPUT} text)
string(FIND "${text}" ")tavrin_hud\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} holds the raw string's closing delimiter")
endif()
file(WRITE ${OUT}.tmp "// Generated from desktop/app/camera_hud/resources by the build.\n#include <string_view>\n\nnamespace tavrin_app_lib::resolve::camera_hud {\nstd::string_view icon_template_text() {\n  return R\"tavrin_hud(${text})tavrin_hud\";\n}\n}  // namespace tavrin_app_lib::resolve::camera_hud\n")
file(RENAME ${OUT}.tmp ${OUT})
