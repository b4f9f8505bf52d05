// How the windows' pages are drawn, chosen before any thread starts: the environment it changes is
// read by WebKit and inherited by its page processes.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "tavrin/window/desktop.hpp"

namespace tavrin_app_lib::window {

bool draw_pages_without_gpu_renderer() {
  if (std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER")) return false;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec))
    if (entry.path().filename().string().starts_with("renderD") && ::access(entry.path().c_str(), R_OK | W_OK) == 0)
      return false;
  return ::setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0) == 0;
}

}  // namespace tavrin_app_lib::window
