/*
 * Follows a synthesis task in the background until it ends, then downloads its audio and tells the
 * front end. The poller object carries the text preview from the start of the task to the
 * download, where it names the files. Completion is announced only after the files are on disk.
 */
#include "tavrin/tts/task_manager.hpp"

#include "common/log.hpp"
#include "tavrin/events.hpp"
#include "tavrin/grpc_client/codes.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/task_stream/task_stream.hpp"
#include "tavrin/tts/cloud_commands.hpp"

namespace tavrin_app_lib::tts::task_manager {

namespace {
constexpr std::string_view kTaskManagerTarget = "tavrin_app_lib::tts::task_manager";
}

void TtsPoller::query_status(shell::App& app, const std::string& task_id, task_poller::StatusCallback done) const {
  task_poller::query_tts_task_status(app, task_id, std::move(done));
}

// The download runs to its end before finished is called, and finished is called whether or not
// the download succeeded.
void TtsPoller::on_completed(shell::App& app, const std::string& task_id, std::function<void()> finished) const {
  on_task_completed(app, task_id, text_preview);
  finished();
}

void start_polling(shell::App& app, std::string task_id, std::optional<std::string> text_preview) {
  task_stream::follow_to_completion(app, std::move(task_id), grpc_client::WatchTaskKind::SpeechSynthesis,
                                    TtsPoller{std::move(text_preview)}, {"TTS", "; no fallback needed"});
}

// Ends in exactly one event: completed with the local files, or failed with the reason. A task the
// cloud finished thus still counts as failed for the front end when its audio could not be
// fetched.
void on_task_completed(shell::App& app, const std::string& task_id, const std::optional<std::string>& text_preview) {
  auto done = cloud_commands::download_audio_internal(app, task_id, text_preview);
  if (!done) {
    const std::string why = done.error().display();
    common::log::error(kTaskManagerTarget, "[TTS] Task {} download failed: {}", task_id, why);
    app.emit(events::kTtsTaskFailedEvent, task_poller::TaskFailedPayload{task_id, "音频下载失败: " + why});
    return;
  }
  common::log::info(kTaskManagerTarget, "[TTS] Task {} audio ready: {} segments", task_id, done->segments.size());
  // The segments are moved into the event, so the log line above has to read their number first.
  app.emit(events::kTtsTaskCompletedEvent, TtsTaskCompletedEvent{task_id, std::move(done->segments), done->format});
}

}  // namespace tavrin_app_lib::tts::task_manager
