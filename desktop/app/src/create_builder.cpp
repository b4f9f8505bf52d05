#include "app_lib.hpp"

#include "tavrin/auth/auth.hpp"
#include "tavrin/bridge/bridge.hpp"
#include "tavrin/database/commands.hpp"
#include "tavrin/exit_blocker.hpp"
#include "tavrin/gpu_detection.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/lib.hpp"
#include "tavrin/lifecycle/run.hpp"
#include "tavrin/media.hpp"
#include "tavrin/storage/user_data_dir.hpp"
#include "tavrin/wallet/wallet.hpp"

namespace tavrin_app_lib {

void create_builder(shell::Builder& b) {
  // Commands of each feature module; the table orders them by the command list.
  exit_blocker::register_commands(b.commands);
  gpu_detection::register_commands(b.commands);
  run::register_lifecycle_commands(b.commands);
  database::register_database_commands(b.commands);
  storage_paths::register_storage_commands(b.commands);
  bridge::register_bridge_commands(b.commands);
  media::register_media_commands(b.commands);
  auth::register_auth_commands(b.commands);
  wallet::register_wallet_commands(b.commands);

  b.descriptions();

  // Typed events, then the further exported types.
  b.event<ToastNotification>();
  b.event<RenderCompleted>();
  b.event<exit_blocker::ExitBlockedEvent>();
  b.event<grpc_client::NetworkErrorEvent>();
  database::export_database_types(b);
}

}  // namespace tavrin_app_lib
