#pragma once
// Image generation commands.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/result.hpp"
#include "tavrin/error.hpp"
#include "tavrin/image/types.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/upload/upload.hpp"

namespace tavrin_app_lib::image::commands {

void register_image_commands(shell::CommandTable& t);

// The cloud's image models (public: no sign-in). Network "Failed to create gRPC client: …", or the
// failed call's status message.
error::Result<types::ImageModelsResponse> image_list_models(shell::App& app);

// One-shot queries and the reference uploads.
error::Result<types::ImageTaskStatusInfo> image_get_task_status(shell::App& app,
                                                                                            const std::string& task_id);
error::Result<types::ImageTaskResult> image_get_result(shell::App& app, const std::string& task_id);
error::Result<upload::UploadCredentials> image_get_upload_token(shell::App& app,
                                                                                          const std::string& filename);
// One PUT with "Content-Type: image/png": "started", then "completed" or "failed". Network "Upload
// failed: …" (no answer) or Other "Upload failed with status 403 Forbidden: <body>".
error::Result<std::string> image_upload_bytes(
    const upload::UploadCredentials& credentials, const std::vector<std::uint8_t>& data,
    const shell::Channel<upload::UploadProgress>& on_progress);

// Creates the task and hands it to the follow-up.
error::Result<types::ImageTaskCreated> image_create_task(shell::App& app,
                                                                                     types::ImageCreateRequest request);
// The history page with each task's cached files (limit 50, offset 0 when not given).
error::Result<types::ImageTasksListResponse> image_list_tasks(
    shell::App& app, std::optional<std::int32_t> limit, std::optional<std::int32_t> offset,
    std::optional<types::GenSource> source);
// Fetches the result afresh and downloads the images not yet cached; the paths of the cached ones.
// InvalidParameters for a task id that may not name a folder, Other "任务未完成，无法下载",
// "云端产物暂不可用或已过期", "下载失败，请稍后重试".
error::Result<std::vector<std::string>> image_redownload(shell::App& app,
                                                                                    const std::string& task_id);

}  // namespace tavrin_app_lib::image::commands
