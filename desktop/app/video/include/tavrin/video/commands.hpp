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
common::Expected<types::VideoModelsResponse, error::Error> video_list_models(shell::App& app);
// One page of the official Kling elements (public): page 1 and size 500 when not given.
common::Expected<types::ListKlingElementsResponse, error::Error> video_list_kling_elements(
    shell::App& app, std::optional<std::int32_t> page_num, std::optional<std::int32_t> page_size);

// The cloud's status number: 2 processing, 3 completed, 4 failed, 5 queued, 6 running, 7 cancelled,
// 8 expired, every other number pending.
types::VideoTaskState task_state_from_proto(std::int32_t status);
// The request's resolution, aspect ratio and audio, whatever its mode.
task_manager::CompletionSnapshot completion_snapshot(const types::VideoCommand& command);

// Creates the task and hands it to the follow-up.
common::Expected<types::VideoTaskCreated, error::Error> video_create_task(shell::App& app,
                                                                                     types::VideoCreateRequest request);
common::Expected<types::VideoTaskStatusInfo, error::Error> video_get_task_status(shell::App& app,
                                                                                            const std::string& task_id);
common::Expected<types::VideoTaskResult, error::Error> video_get_result(shell::App& app, const std::string& task_id);
enum class UploadKind { Image, Video, Audio };
common::Expected<upload::UploadCredentials, error::Error> video_get_upload_token(shell::App& app, UploadKind kind,
                                                                                          const std::string& filename);
common::Expected<types::VideoTasksListResponse, error::Error> video_list_tasks(
    shell::App& app, std::optional<std::int32_t> limit, std::optional<std::int32_t> offset,
    std::optional<image::types::GenSource> source);
// Fetches the result afresh and makes sure the video is cached: its path. InvalidParameters for a
// task id that may not name a folder; Other "任务未完成，无法下载", "云端产物暂不可用或已过期",
// "下载失败，请稍后重试".
common::Expected<std::string, error::Error> video_redownload(shell::App& app, const std::string& task_id);

}  // namespace tavrin_app_lib::video::commands
