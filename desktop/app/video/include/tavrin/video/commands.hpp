#pragma once
// Video generation commands.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "tavrin/error.hpp"
#include "tavrin/upload/upload.hpp"
#include "tavrin/video/task_manager.hpp"
#include "tavrin/video/types.hpp"

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::video::commands {

void register_video_commands(shell::CommandTable& t);

// The cloud's video models (public: no sign-in).
error::Result<types::VideoModelsResponse> video_list_models(shell::App& app);
// One page of the official Kling elements (public): page 1 and size 500 when not given.
error::Result<types::ListKlingElementsResponse> video_list_kling_elements(
    shell::App& app, std::optional<std::int32_t> page_num, std::optional<std::int32_t> page_size);

// The cloud's status number: 2 processing, 3 completed, 4 failed, 5 queued, 6 running, 7 cancelled,
// 8 expired, every other number pending.
types::VideoTaskState task_state_from_proto(std::int32_t status);
// The request's resolution, aspect ratio and audio, whatever its mode.
task_manager::CompletionSnapshot completion_snapshot(const types::VideoCommand& command);

// Creates the task and hands it to the follow-up.
error::Result<types::VideoTaskCreated> video_create_task(shell::App& app,
                                                                                     types::VideoCreateRequest request);
error::Result<types::VideoTaskStatusInfo> video_get_task_status(shell::App& app,
                                                                                            const std::string& task_id);
error::Result<types::VideoTaskResult> video_get_result(shell::App& app, const std::string& task_id);
enum class UploadKind { Image, Video, Audio };
error::Result<upload::UploadCredentials> video_get_upload_token(shell::App& app, UploadKind kind,
                                                                                          const std::string& filename);
error::Result<types::VideoTasksListResponse> video_list_tasks(
    shell::App& app, std::optional<std::int32_t> limit, std::optional<std::int32_t> offset,
    std::optional<image::types::GenSource> source);
// Fetches the result afresh and makes sure the video is cached: its path. InvalidParameters for a
// task id that may not name a folder; Other "任务未完成，无法下载", "云端产物暂不可用或已过期",
// "下载失败，请稍后重试".
error::Result<std::string> video_redownload(shell::App& app, const std::string& task_id);

}  // namespace tavrin_app_lib::video::commands
