#pragma once
// Following a synthesis task after its creation: the task stream first, the task registry's polling
// when the stream gives up, and on completion the download of its audio with the event that says so.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record_decl.hpp"
#include "tavrin/events.hpp"
#include "tavrin/task_poller/task_poller.hpp"
#include "tavrin/tts/cloud_types.hpp"

namespace tavrin_app_lib::tts::task_manager {

// The payload of "tts_task_completed".
struct TtsTaskCompletedEvent {
  std::string task_id;
  std::vector<cloud_types::TtsLocalSegment> segments;
  std::string format;
};
TAVRIN_RECORD(TtsTaskCompletedEvent, "tavrin_app_lib::tts::task_manager", "", TAVRIN_FIELD(task_id),
              TAVRIN_FIELD(segments), TAVRIN_FIELD(format));

inline constexpr std::string_view kTimeoutText = "合成超时（超过 4 分钟）";

// The synthesis kind of the registry's poller: it carries the text preview that names the files.
struct TtsPoller {
  std::optional<std::string> text_preview;

  static constexpr std::chrono::milliseconds poll_interval{2000};
  static constexpr std::uint32_t max_attempts = 120;
  static constexpr std::string_view progress_event = events::kTtsTaskProgressEvent;
  static constexpr std::string_view failed_event = events::kTtsTaskFailedEvent;
  static constexpr std::string_view timeout_error = kTimeoutText;

  void query_status(shell::App& app, const std::string& task_id, task_poller::StatusCallback done) const;
  void on_completed(shell::App& app, const std::string& task_id, std::function<void()> finished) const;
};

// Starts the follow-up of a task the cloud accepted and returns at once.
void start_polling(shell::App& app, std::string task_id, std::optional<std::string> text_preview);

// Downloads the task's audio and sends "tts_task_completed", or "tts_task_failed" with
// "音频下载失败: …". Never fails towards its caller; blocks while it downloads.
void on_task_completed(shell::App& app, const std::string& task_id, const std::optional<std::string>& text_preview);

}  // namespace tavrin_app_lib::tts::task_manager
