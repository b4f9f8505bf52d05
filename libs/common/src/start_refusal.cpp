#include "common/start_refusal.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "common/log.hpp"

namespace common {

void tell_start_refusal(std::string_view target, std::string_view tag, std::string_view reason) {
  log::error(target, "[{}] Start-up refused: {}", tag, reason);
  std::string line = fmt::format("tavrin: cannot start: {}\n", reason);
  std::replace(line.begin(), line.end() - 1, '\n', ' ');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace common
