#include "app_lib.hpp"

#include "common/log.hpp"

namespace tavrin_app_lib {

std::optional<int> setup(shell::App& app) {
  (void)app;
  return std::nullopt;
}

}  // namespace tavrin_app_lib
