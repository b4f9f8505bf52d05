#pragma once
// Following an image task after its creation: the task stream first, the registry's polling when the
// stream gives up, and on completion the result, the images in the task's cache folder and the event
// "image_task_completed". Also the cache lookups the history and the redownload use.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record_decl.hpp"

namespace tavrin_app_lib::shell {
class App;
}

namespace tavrin_app_lib::image::task_manager {

// The request facts the completion event repeats (the cloud's result does not carry them).
struct CompletionSnapshot {
  std::string resolution;
  std::string aspect_ratio;
  friend bool operator==(const CompletionSnapshot&, const CompletionSnapshot&) = default;
};

// The payload of "image_task_completed".
struct ImageTaskCompletedEvent {
  std::string task_id;
  std::vector<std::string> local_paths;
  std::string resolution;
  std::string aspect_ratio;
  std::int64_t settled_balance = 0;
};
TAVRIN_RECORD(ImageTaskCompletedEvent, "tavrin_app_lib::image::task_manager",
              " Emitted as `image_task_completed` when a task finishes.", TAVRIN_FIELD(task_id),
              TAVRIN_FIELD_DOC(local_paths, " Absolute local paths of the downloaded output images."),
              TAVRIN_FIELD(resolution), TAVRIN_FIELD(aspect_ratio),
              TAVRIN_FIELD_DOC(settled_balance, " Settled cost in fen."));

inline constexpr std::string_view kTimeoutText = "生成超时（超过 3 分钟）";

// Stores the snapshot and starts the follow-up; returns at once.
void start_polling(shell::App& app, std::string task_id, CompletionSnapshot snapshot);
// Takes the task's snapshot out of the map; the empty one when none is stored.
CompletionSnapshot snapshot_for(const std::string& task_id);

// One completion: the result, the downloads, the event. Never fails towards its caller; blocks.
void download_completed_outputs(shell::App& app, const std::string& task_id);
// Makes sure each address's image is in the task folder; the paths there afterwards, in address order.
std::vector<std::string> download_outputs(shell::App& app, const std::string& task_id, const std::vector<std::string>& urls);

std::optional<std::filesystem::path> cached_output_with_stem(const std::filesystem::path& dir, std::string_view stem);
// "jpg", "png", "webp", "gif" or none.
std::optional<std::string> ext_from_content_type(const std::optional<std::string>& content_type);
std::optional<std::string> ext_from_url(std::string_view url);
std::optional<std::string> ext_from_bytes(std::string_view head);
// Leading bytes, then Content-Type, then address, else "png".
std::string choose_ext(std::string_view head, const std::optional<std::string>& content_type, std::string_view url);
// Every regular file of the task's folder, sorted by name; empty when there is none (or the id may
// not name a folder).
std::vector<std::string> image_output_paths(shell::App& app, const std::string& task_id);

}  // namespace tavrin_app_lib::image::task_manager
