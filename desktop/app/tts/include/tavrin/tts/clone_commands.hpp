#pragma once
// Voice cloning: the clone models with the sample requirements, the sample's upload token and upload,
// and clone tasks (followed like any synthesis task).
#include <expected>
#include <filesystem>
#include <string>

#include "common/result.hpp"
#include "tavrin/error.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/tts/cloud_types.hpp"
#include "tavrin/upload/upload.hpp"

namespace tavrin_app_lib::tts::clone_commands {

error::Result<cloud_types::VoiceCloneModelsResponse> tts_clone_list_models(shell::App& app);
error::Result<cloud_types::VoiceCloneUploadToken> tts_clone_get_upload_token(
    shell::App& app, const std::string& file_name);
error::Result<void> tts_clone_upload_sample(const std::filesystem::path& local_path,
                                                                        const std::string& upload_url,
                                                                        const std::string& key,
                                                                        const shell::Channel<upload::UploadProgress>& on_progress);
error::Result<cloud_types::TtsTaskCreated> tts_clone_create_task(
    shell::App& app, const cloud_types::VoiceCloneCreateRequest& request);

}  // namespace tavrin_app_lib::tts::clone_commands
