#include "app_lib.hpp"

#include "feature_modules.hpp"
#include "tavrin/asr/commands.hpp"
#include "tavrin/asr/subtitle.hpp"
#include "tavrin/database/commands.hpp"
#include "tavrin/exit_blocker.hpp"
#include "tavrin/gpu_detection.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/image/task_manager.hpp"
#include "tavrin/lib.hpp"
#include "tavrin/lifecycle/run.hpp"
#include "tavrin/media_library/media_library.hpp"
#include "tavrin/resolve/database_state.hpp"
#include "tavrin/resolve_live/live.hpp"
#include "tavrin/video/task_manager.hpp"

namespace tavrin_app_lib {

void register_commands(shell::CommandTable& t) {
  // The shell's own commands, then each feature module's (as declared in its CMakeLists.txt); the table
  // orders them by the command list.
  exit_blocker::register_commands(t);
  gpu_detection::register_commands(t);
  feature_modules::register_commands(t);
}

void create_builder(shell::Builder& b) {
  register_commands(b.commands);
  // The commands' types are described first: their order is the order of the bindings.
  b.descriptions();

  // Typed events, then the further exported types.
  b.event<asr::subtitle::AsrProgressEvent>();
  b.event<ToastNotification>();
  b.event<RenderCompleted>();
  b.event<resolve::BridgeConnectionChanged>();
  b.event<exit_blocker::ExitBlockedEvent>();
  b.event<grpc_client::NetworkErrorEvent>();
  // The addresses the application was opened with, sign-in callbacks among them.
  b.event<std::vector<std::string>>(std::string(run::kNewUrlEvent), "deepLinkNewUrl");
  database::export_database_types(b);
  // The payloads of the untyped generation events, after the database's types.
  b.export_type<image::task_manager::ImageTaskCompletedEvent>();
  b.export_type<video::task_manager::VideoTaskCompletedEvent>();
  resolve::export_resolve_types(b);
  resolve::export_live_types(b);
  asr::export_asr_types(b);
  media_library::export_media_library_types(b);
}

}  // namespace tavrin_app_lib
