/*
 * Registers the synchronous get_gpu_info command, whose handler takes no arguments and answers
 * successfully with an empty optional.
 */
#include "tavrin/gpu_detection.hpp"

#include "common/result.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::gpu_detection {

void register_commands(shell::CommandTable& t) {
  t.add("get_gpu_info", shell::without_settings(shell::Mode::Sync), {},
        []() -> error::Result<std::optional<GpuInfo>> { return std::optional<GpuInfo>{}; });
}

}  // namespace tavrin_app_lib::gpu_detection
