// The text of an operating-system error as messages show it: "No such file or directory (os error 2)".
#pragma once

#include <string>
#include <system_error>

namespace common {

inline std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}
// An errno value.
inline std::string os_error_text(int err) { return os_error_text(std::error_code(err, std::generic_category())); }

}  // namespace common
