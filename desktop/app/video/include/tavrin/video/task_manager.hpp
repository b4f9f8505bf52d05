#pragma once
// Following a video task after its creation: the task stream first, the registry's polling when the
// stream gives up, and on completion the result, the video in the task's cache folder
// ("output.<ext>") and the event "video_task_completed". Also the lookup the history uses.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/record_decl.hpp"
#include "common/result.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
}

namespace tavrin_app_lib::video::task_manager {

// The request facts the completion event repeats.
struct CompletionSnapshot {
  std::string resolution;
  std::string aspect_ratio;
  bool audio = false;
  friend bool operator==(const CompletionSnapshot&, const CompletionSnapshot&) = default;
};

// The payload of "video_task_completed".
struct VideoTaskCompletedEvent {
  std::string task_id;
  std::optional<std::string> local_path;
  std::int32_t video_duration = 0;
  std::string resolution;
  std::string aspect_ratio;
  bool audio = false;
  std::int64_t settled_balance = 0;
};
TAVRIN_RECORD(VideoTaskCompletedEvent, "tavrin_app_lib::video::task_manager",
              " Emitted as `video_task_completed` when video generation finishes.", TAVRIN_FIELD(task_id),
              TAVRIN_FIELD_DOC(local_path, " Absolute local path of the cached video; null when not stored."),
              TAVRIN_FIELD(video_duration), TAVRIN_FIELD(resolution), TAVRIN_FIELD(aspect_ratio), TAVRIN_FIELD(audio),
              TAVRIN_FIELD_DOC(settled_balance, " Settled cost in fen."));

inline constexpr std::string_view kTimeoutText = "生成超时（超过 10 分钟）";

void start_polling(shell::App& app, std::string task_id, CompletionSnapshot snapshot);
CompletionSnapshot snapshot_for(const std::string& task_id);

// One completion: the result, the download, the event. Never fails towards its caller; blocks.
void download_completed_output(shell::App& app, const std::string& task_id);

// Downloads `url` into the task folder as output.<ext>: its path, or the failure as logged.
error::Result<std::string> store_output(const std::filesystem::path& task_dir,
                                                                  const std::string& url);

std::optional<std::filesystem::path> cached_output(const std::filesystem::path& dir);
std::optional<std::string> video_output_path(shell::App& app, const std::string& task_id);
// "mp4", "webm", "mov" or none.
std::optional<std::string> ext_from_content_type(const std::optional<std::string>& content_type);
std::optional<std::string> ext_from_url(std::string_view url);

}  // namespace tavrin_app_lib::video::task_manager
