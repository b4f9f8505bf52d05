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

namespace {
// The commands that run without the settings and without anything found through them (the user data
// folder, a program's path, endpoints, switches): they read and write only what their arguments name,
// the application database, the keyring, Resolve or the cloud. Every other command needs the settings.
constexpr std::string_view kWithoutSettings[] = {
    // The process's own: exit blockers, the window's chrome, the graphics card.
    "register_exit_blocker", "unregister_exit_blocker", "force_exit", "get_gpu_info", "set_traffic_light_visible",
    // Files and folders the arguments name.
    "list_directory_items", "list_directory_items_with_metadata", "list_video_files", "list_video_files_with_metadata",
    "list_folders", "list_folders_with_metadata", "is_video_file_check", "fs_stat", "fs_read_text_file",
    "fs_filter_missing_paths", "show_in_folder", "delete_file_or_folder", "probe_embedded_look", "export_embedded_look",
    "get_default_look_export_dir", "detect_copy_conflicts", "copy_files_resolved", "list_drx_files_grouped",
    "get_media_metadata", "read_clipboard_files", "write_clipboard_files", "write_clipboard_text",
    // Transcripts, subtitles and audio the arguments name or carry.
    "asr_get_audio_duration", "asr_transcode_to_opus", "asr_resegment_document", "asr_align_with_transcript",
    "asr_read_text_file", "asr_export_srt", "asr_parse_bailian_json_file", "asr_parse_bailian_json_content",
    "tts_count_chars", "tts_clone_probe_sample", "media_library_current_parser_version",
    // An endpoint or a presigned address the arguments give.
    "asr_test_sherpa_endpoint", "llm_test_endpoint", "asr_upload_file", "asr_batch_upload_files",
    "tts_clone_upload_sample", "image_upload_bytes",
    // The application database.
    "db_get_render_history_by_id", "db_query_event_trigger_logs_by_source", "db_query_recent_event_trigger_logs",
    "db_clear_all_event_logs", "db_get_webhook_config", "db_save_webhook_config", "db_delete_webhook_config",
    "db_get_migration_info",
    "drama_list_projects", "drama_get_project", "drama_create_project", "drama_update_project", "drama_delete_project",
    "drama_toggle_pin", "drama_mark_opened", "drama_load_outline", "drama_create_episode", "drama_update_episode",
    "drama_delete_episode", "drama_create_beat", "drama_update_beat", "drama_set_beat_duration",
    "drama_set_beat_position", "drama_delete_beat", "drama_set_beat_assets", "drama_create_plan",
    "drama_set_plan_shots", "drama_add_shot", "drama_update_shot", "drama_delete_shot", "drama_set_plan_tasks",
    "drama_add_task", "drama_update_task", "drama_set_task_status", "drama_add_task_output",
    "drama_load_beat_pipeline", "drama_load_project_pipeline", "drama_parse_script", "drama_set_project_duration",
    "drama_set_project_format", "drama_list_beat_plans", "drama_set_current_plan", "drama_restore_task_output",
    "drama_reextract_beat", "drama_skill_list", "drama_skill_save", "drama_skill_delete",
    "drama_set_project_skill_config",
    // Notifications: the database's webhooks and the cloud.
    "send_render_notification", "wechat_get_oauth_url", "send_feishu_test_notification", "create_platform_bind_session",
    "unbind_platform", "list_platform_bindings", "test_webhook", "send_workflow_notification",
    // Sign-in, the account and the wallet: the keyring and the cloud.
    "clear_auth", "generate_login_state", "get_oauth_redirect_uri", "complete_auth_callback", "is_logged_in",
    "get_user_info", "get_wallet_info",
    // The content-pack store's and the creators' cloud calls, and archives the arguments name.
    "store_list_my_purchases", "store_get_purchase_detail", "store_get_download_url", "store_check_updates",
    "store_save_update_info", "store_get_update_cache", "store_clear_product_update",
    "store_list_my_published_products", "store_get_creator_product_download_url",
    "list_pending_uploads", "get_pending_upload_detail", "get_product_upload_token", "confirm_product_upload",
    "create_zip_archive", "read_zip_contents", "validate_zip_for_product_type", "prepare_zip_with_manifest",
    "cleanup_prepared_zip", "upload_product_file", "remove_draft_file", "update_content_format", "publish_new_version",
    // Resolve's own installation, preferences and projects.
    "get_resolve_version", "get_resolve_user_conf", "get_resolve_db_list", "get_resolve_active_db", "list_projects",
    "active_project", "list_media_pool", "get_resolve_media_storage_list", "list_resolve_asset_directories",
    "get_system_fonts", "get_media_storage_locations", "borrowed_ffmpeg_available", "get_resolve_r3d_sdk_info",
    "shutdown_resolve_bridge", "get_render_job_status", "set_render_settings", "get_current_timeline_item_info",
    "apply_grade_from_drx", "media_pool_get_folder_tree", "ai_workflow_import_to_davinci",
    "media_library_import_to_resolve",
};
}  // namespace

bool runs_without_settings(std::string_view command) {
  return std::ranges::find(kWithoutSettings, command) != std::end(kWithoutSettings);
}

std::vector<std::string_view> commands_without_settings() { return {std::begin(kWithoutSettings), std::end(kWithoutSettings)}; }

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

std::optional<int> setup_on_demand(shell::App& app, std::string_view command) {
  // A command that needs the settings (or what is found through them) is refused before it does
  // anything when store.bin is there but cannot be read: on the defaults it would put its work where
  // the user did not choose. One that needs none runs.
  // (No name: no command to run, nothing to refuse.)
  if (!command.empty() && !runs_without_settings(command) && shell::refuse_start_if_unread(app.settings())) return 1;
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
