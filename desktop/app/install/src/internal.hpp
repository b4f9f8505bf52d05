// Pieces shared by the sources of the installer.
#pragma once

#include <filesystem>
#include <string>
#include <system_error>

namespace tavrin_app_lib::install::detail {

inline constexpr const char* kTarget = "tavrin_app_lib::install";

// The system's text as the error messages give it: "No such file or directory (os error 2)".
inline std::string os_text(std::error_code ec) { return ec.message() + " (os error " + std::to_string(ec.value()) + ")"; }

// A path in quoted form: in double quotes, quotes and backslashes escaped.
inline std::string quoted(const std::filesystem::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

}  // namespace tavrin_app_lib::install::detail
