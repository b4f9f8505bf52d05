#include "app_lib.hpp"

#include <algorithm>
#include <iterator>
#include "tavrin/media_library/background.hpp"
#include "tavrin/media_library/media_library.hpp"
#include "common/result.hpp"

#include "common/log.hpp"
#include "media_metadata/kits.hpp"
#include "instance_channel.hpp"
#include "tavrin/asr/offline_commands.hpp"
#include "tavrin/auth/auth.hpp"
#include "tavrin/bridge/bridge.hpp"
#include "tavrin/bridge/ipc_server.hpp"
#include "tavrin/sql/startup.hpp"
#include "tavrin/drama/commands.hpp"
#include "tavrin/drama/store.hpp"
#include "tavrin/file/system_tools.hpp"
#include "tavrin/install/install.hpp"
#include "tavrin/llm/commands.hpp"
#include "tavrin/media.hpp"
#include "tavrin/resolve/database_state.hpp"
#include "tavrin/resolve_live/live.hpp"
#include "tavrin/storage/secure_storage.hpp"
#include "tavrin/task_poller/task_poller.hpp"
#include "tavrin/tts/cloud_commands.hpp"

namespace tavrin_app_lib {

namespace {
// The features' managed state that costs nothing to make: the same for `tavrin run` and one command.
// A feature whose state is costly to make adds it with `manage_lazy` here instead.
void manage_features(shell::App& app) {
  // Resolve's project libraries: no library until get_resolve_active_db, an empty preview cache.
  resolve::manage_resolve_states(app);
  // The Bridge connection status (disconnected, never checked) and the render-event state.
  resolve::manage_live_states(app);
  // The registry of polled cloud tasks: empty, no task followed.
  app.manage(std::make_shared<task_poller::TaskRegistry>());
  // The voice previews' signed address map: empty.
  tts::cloud_commands::manage_tts_states(app);
  // The media library's shared flags, watcher slot and catch-up map: all lowered and empty.
  media_library::manage_media_library_state(app);
}
}  // namespace

std::optional<int> setup(shell::App& app) { return setup(app, sql::headless_dialogs()); }

std::optional<int> setup(shell::App& app, const sql::StartupDialogs& dialogs) {
  // The camera kits inside Resolve's installation, the metadata readers' kits, first of all.
  app.manage(std::make_shared<media::CameraKits>(media_metadata::Kits(resolve::sdk::init_sdk_paths())));
  // The application database: opened in WAL mode, migrated, offered for rebuild when it does not match.
  auto pool = sql::open_at_startup(app.paths().app_data, dialogs);
  if (!pool) return pool.error();
  app.manage(std::make_shared<sql::Pool>(std::move(*pool)));
  // Drama video tasks an exit interrupted become failed; the built-in skill templates are refreshed.
  drama::startup(app);
  manage_features(app);
  // The user's sherpa-onnx recognition endpoints and the slot of the one offline transcription.
  app.manage(asr::offline_commands::load_offline_asr_state(app));
  // The user's chat endpoints, with their keys from the secret store, before any command runs.
  app.manage(llm::commands::load_llm_state(app));
  return std::nullopt;
}

std::optional<int> setup_on_demand(shell::App& app, const shell::CommandEntry* command) {
  // A command that needs the settings (or what is found through them) is refused before it does
  // anything when store.bin is there but cannot be read: on the defaults it would put its work where
  // the user did not choose. One declared to run without them runs.
  // (No command: nothing to run, nothing to refuse.)
  if (command && command->needs_settings && shell::refuse_start_if_unread(app.settings())) return 1;
  // The same features as `setup`, each made when a command first asks for it. A database that cannot
  // be made usable ends the process with setup's exit code once the command has answered.
  // Should a command that runs without the settings reach them all the same, a store.bin that cannot
  // be read ends the process once it has run: said once, its answer not printed, and without saying
  // that nothing was changed (the command has been at work).
  app.set_settings_check([&app](const shell::SettingsStore& store) {
    if (shell::refuse_start_if_unread(store, false)) app.request_exit(1);
  });
  // The camera kits are looked for when a reader first needs one.
  app.manage(std::make_shared<media::CameraKits>(
      media_metadata::Kits::found_by([] { return resolve::sdk::init_sdk_paths(); })));
  // The pool of this one command: no thread retires its idle connections, which end with the process.
  app.manage_lazy<sql::Pool>([&app]() -> std::shared_ptr<sql::Pool> {
    auto pool = sql::open_at_startup(app.paths().app_data, sql::headless_dialogs(), sql::one_command_pool_options());
    if (!pool) {
      app.request_exit(pool.error());
      return nullptr;
    }
    auto managed = std::make_shared<sql::Pool>(std::move(*pool));
    // Not the application starting: a drama task seen running may be another live process's, so it
    // is left as it is (the repair is `setup`'s, in the process that holds the single-instance lock).
    // Nor is the seeding of the built-in templates this start's to repeat: it writes (and syncs) only
    // when they are missing or stale.
    drama::seed_builtin_skills_if_stale(drama::Store{*managed, app.clock_ptr()});
    return managed;
  });
  // The FFmpeg program is looked for when the media index's fallback first needs it.
  system_tools::install_ffmpeg_discovery(app);
  manage_features(app);
  // The recognition endpoints: read from the settings by the first command that needs them.
  app.manage_lazy<asr::offline_state::OfflineAsrState>([&app] { return asr::offline_commands::load_offline_asr_state(app); });
  // The user's chat endpoints: read (and their keys fetched) only by a command that needs them.
  app.manage_lazy<llm::state::LlmState>([&app] { return llm::commands::load_llm_state(app); });
  return std::nullopt;
}

std::optional<std::filesystem::path> runtime_dir(const shell::Paths& paths) {
  auto t = paths.private_runtime();
  if (!t) return std::nullopt;
  return *t;
}

void manage_sign_in(shell::App& app) {
  app.manage(std::make_shared<run::DeepLinkHandler>(run::DeepLinkHandler{
      [](shell::App& a, const std::string& url) { return auth::handle_deep_link_callback(a, url); }}));
}

run::SetupSteps setup_steps(const shell::CommandTable& commands, sql::StartupDialogs dialogs) {
  run::SetupSteps steps;
  steps.features = [dialogs = std::move(dialogs)](shell::App& app) { return setup(app, dialogs); };
  steps.start_tasks = [](shell::App& app) {
    // Sign-in: a legacy stored access token is deleted, then the access token is made ready. It waits on
    // the keyring and the cloud: on the blocking pool.
    app.spawn_blocking([&app] { auth::sign_in_startup_task(app); });
    // The Bridge installation and launcher-script check, in the background.
    app.spawn_blocking([&app] { bridge::startup_install_task(app); });
    // The Bridge heartbeat: a probe every 2 s.
    common::log::info("tavrin_app_lib", "[Setup] Starting Bridge heartbeat...");
    if (auto r = resolve::start_bridge_heartbeat(app)) common::log::info("tavrin_app_lib", "[Setup] Bridge heartbeat started successfully");
    else common::log::error("tavrin_app_lib", "[Setup] Failed to start Bridge heartbeat: {}", r.error().display());
    if (auto hooks = app.state<run::ExitHooks>()) hooks->add("bridge heartbeat", [&app] { resolve::stop_bridge_heartbeat(app); });
    // Content-pack installs a previous process left unfinished (killed while placing files): what
    // they placed goes, in the background and one at a time with installs.
    app.spawn_blocking([&app] { install::recover_interrupted_installs_at_start(app); });
    // The media library: the folder watcher's watch set once, then the removable-volume watcher.
    app.spawn_blocking([&app] { media_library::sync_watcher(app); });
    // FFmpeg discovery, for the settings page and the media index's last thumbnail fallback (which
    // runs it itself when it needs the program before this has finished).
    system_tools::install_ffmpeg_discovery(app);
    if (auto hooks = app.state<run::ExitHooks>()) hooks->add("ffmpeg discovery", [] { system_tools::remove_ffmpeg_discovery(); });
    app.spawn_blocking([&app] {
      common::log::info("tavrin_app_lib", "[Setup] FFmpeg: {}", system_tools::startup_summary(system_tools::discover_ffmpeg(app)));
    });
    media_library::start_volume_watcher(app);
    if (auto hooks = app.state<run::ExitHooks>()) hooks->add("volume watcher", [&app] { media_library::stop_volume_watcher(app); });
  };
  steps.start_ipc_server = [&commands](shell::App& app) {
    ipc_server::set_signed_in_check(app, []() -> common::Expected<bool, std::string> { return secure_storage::is_signed_in(); });
    ipc_server::start(app);
    if (auto hooks = app.state<run::ExitHooks>()) hooks->add("socket server", [&app] { ipc_server::stop(app); });
    // `tavrin invoke` and `tavrin listen` from a terminal reach this instance.
    if (auto dir = runtime_dir(app.paths())) {
      std::shared_ptr<InstanceChannelServer> server = InstanceChannelServer::start(app, commands, instance_channel_path(*dir));
      if (server)
        if (auto hooks = app.state<run::ExitHooks>()) hooks->add("command socket", [server] { server->stop(); });
    }
  };
  return steps;
}

}  // namespace tavrin_app_lib
