#include "app_lib.hpp"

#include "tavrin/ai_workflow/commands.hpp"
#include "tavrin/asr/commands.hpp"
#include "tavrin/asr/subtitle.hpp"
#include "tavrin/assets/commands.hpp"
#include "tavrin/audio_ops.hpp"
#include "tavrin/auth/auth.hpp"
#include "tavrin/camera_hud/commands.hpp"
#include "tavrin/bridge/bridge.hpp"
#include "tavrin/database/commands.hpp"
#include "tavrin/drama/commands.hpp"
#include "tavrin/exit_blocker.hpp"
#include "tavrin/file/file.hpp"
#include "tavrin/gpu_detection.hpp"
#include "tavrin/grade/grade.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/install/install.hpp"
#include "tavrin/lib.hpp"
#include "tavrin/lifecycle/run.hpp"
#include "tavrin/llm/commands.hpp"
#include "tavrin/media.hpp"
#include "tavrin/media_library/media_library.hpp"
#include "tavrin/resolve/database_state.hpp"
#include "tavrin/resolve_live/live.hpp"
#include "tavrin/storage/user_data_dir.hpp"
#include "tavrin/wallet/wallet.hpp"
#include "tavrin/notification/notification.hpp"
#include "tavrin/store/store.hpp"
#include "tavrin/creator/creator.hpp"
#include "tavrin/tts/cloud_commands.hpp"
#include "tavrin/image/commands.hpp"
#include "tavrin/image/task_manager.hpp"
#include "tavrin/video/commands.hpp"
#include "tavrin/model_catalog/commands.hpp"

namespace tavrin_app_lib {

void register_commands(shell::CommandTable& t) {
  // Commands of each feature module; the table orders them by the command list.
  exit_blocker::register_commands(t);
  gpu_detection::register_commands(t);
  run::register_lifecycle_commands(t);
  database::register_database_commands(t);
  storage_paths::register_storage_commands(t);
  bridge::register_bridge_commands(t);
  media::register_media_commands(t);
  resolve::register_resolve_commands(t);
  resolve::register_live_commands(t);
  auth::register_auth_commands(t);
  wallet::register_wallet_commands(t);
  asr::register_asr_commands(t);
  audio_ops::register_audio_ops_commands(t);
  assets::register_assets_commands(t);
  grade::register_grade_commands(t);
  drama::register_drama_commands(t);
  notification::register_notification_commands(t);
  store::register_store_commands(t);
  creator::register_creator_commands(t);
  file::register_file_commands(t);
  llm::commands::register_llm_commands(t);
  ai_workflow::register_ai_workflow_commands(t);
  install::register_install_commands(t);
  tts::cloud_commands::register_tts_commands(t);
  image::commands::register_image_commands(t);
  video::commands::register_video_commands(t);
  resolve::camera_hud::register_camera_hud_commands(t);
  model_catalog::commands::register_model_catalog_commands(t);
  media_library::register_media_library_commands(t);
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
