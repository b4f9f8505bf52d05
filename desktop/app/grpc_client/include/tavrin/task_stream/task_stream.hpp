#pragma once
// Following a cloud task over the task event stream, and the one follow-up every task kind uses:
// watch the stream, else poll, then complete.
//
//   task_stream::follow_to_completion(app, task_id, grpc_client::WatchTaskKind::Video, VideoPoller{},
//                                     {"Video", "; no fallback needed"});
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "common/log.hpp"
#include "common/result.hpp"
#include "tavrin/error.hpp"
#include "tavrin/grpc_client/codes.hpp"
#include "tavrin/task_poller/task_poller.hpp"

namespace common::types::v1 {
class TaskEvent;
}

namespace tavrin_app_lib::task_stream {

// What a kind hands to the watch. `on_completed` starts the kind's completion step and returns at once.
struct TaskStreamHandlers {
  std::string_view progress_event;
  std::string_view failed_event;
  std::function<void(shell::App&, const std::string& task_id)> on_completed;
};

inline constexpr int kMaxAttempts = 3;
inline constexpr std::string_view kClosedEarlyText = "stream closed before the task ended";

// Opens WatchTasks for `task_id` (up to 3 attempts, waits of 500 ms and 1,500 ms before the second and
// third) and hands each event to `handle_event`. `done` gets success when the server ended the stream
// after a final event (completed, failed, cancelled, expired) of the task, else the `Network` error of the
// last failed attempt; an end before any final event counts as a failed attempt. Returns at once.
void watch_tasks(std::string task_id, std::int32_t kind, shell::App& app, TaskStreamHandlers handlers,
                 std::function<void(error::Result<void>)> done);

// One event: the progress event, then the completion step (completed) or the failed event (failed).
// Events with a status outside 1 to 8 are skipped with a warning.
void handle_event(shell::App& app, const ::common::types::v1::TaskEvent& event, const TaskStreamHandlers& handlers);

// How a kind's follow-up names itself in its log lines: "[Video:{id}] stream delivered all events; no
// fallback needed".
struct FollowUpLog {
  std::string_view tag;
  std::string_view delivered_suffix;
};

// Watches the task's stream; when the watch fails, polls it with `poller` through the application's
// registry. Returns at once.
template <task_poller::TaskPoller P>
void follow_task(shell::App& app, std::string task_id, grpc_client::WatchTaskKind kind, TaskStreamHandlers handlers,
                 P poller, FollowUpLog log) {
  auto id = task_id;
  watch_tasks(std::move(task_id), static_cast<std::int32_t>(kind), app, std::move(handlers),
              [&app, id = std::move(id), kind = task_poller::poll_kind(std::move(poller)), log](error::Result<void> r) mutable {
                if (r) {
                  common::log::info("tavrin_app_lib::task_stream", "[{}:{}] stream delivered all events{}", log.tag,
                                    id, log.delivered_suffix);
                  return;
                }
                common::log::warn("tavrin_app_lib::task_stream",
                                  "[{}:{}] stream exhausted retries ({}), falling back to polling", log.tag, id,
                                  r.error().display());
                task_poller::registry_of(app).start_kind(app, id, std::move(kind));
              });
}

// Watch, else poll, then complete: the one follow-up of a task kind, made from its poller alone. The
// stream's progress and failed events are the poller's; a completed event on the stream starts the
// poller's completion step on the blocking pool and reads on; when the watch fails the registry polls
// with the same poller, whose loop runs the completion step (on the blocking pool as well) and waits
// for it. Returns at once.
//
//   task_stream::follow_to_completion(app, id, grpc_client::WatchTaskKind::SpeechSynthesis,
//                                     TtsPoller{preview}, {"TTS", "; no fallback needed"});
void follow_kind_to_completion(shell::App& app, std::string task_id, grpc_client::WatchTaskKind kind,
                               task_poller::PollKind poll, FollowUpLog log);

template <task_poller::TaskPoller P>
void follow_to_completion(shell::App& app, std::string task_id, grpc_client::WatchTaskKind kind, P poller,
                          FollowUpLog log) {
  follow_kind_to_completion(app, std::move(task_id), kind, task_poller::poll_kind(std::move(poller)), log);
}

}  // namespace tavrin_app_lib::task_stream
