#pragma once
// The desktop portal's file chooser, for the page's file dialogs where a portal runs. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"

namespace tavrin_app_lib::window {

class PortalFileChooser {
 public:
  struct Request {
    bool save = false, multiple = false, directory = false;
    std::string title, current_name, current_folder;
    std::vector<std::pair<std::string, std::vector<std::string>>> filters;  // name, glob patterns
  };
  // Whether org.freedesktop.portal.Desktop runs on the session bus, or the bus starts it when asked.
  static bool available();
  // Asks the portal and waits (in a loop of its own) for the user's answer: the chosen paths, nothing
  // when the user cancelled. `while_open` is given what ends the wait early, and what it returns is
  // kept until the wait ends.
  static common::Expected<std::optional<std::vector<std::string>>, std::string> choose(
      const Request& request, const std::function<std::shared_ptr<void>(std::function<void()>)>& while_open);
};

}  // namespace tavrin_app_lib::window
