#pragma once
// Following a long cloud task by polling its status: the task registry, the generic polling loop over a
// poller kind, the payloads of the task events, and the four kinds' status queries.
//
//   struct VideoPoller {                        // a kind: constants, status query, completion step
//     static constexpr std::chrono::milliseconds poll_interval{5000};
//     static constexpr std::uint32_t max_attempts = 120;
//     static constexpr std::string_view progress_event = events::kVideoTaskProgressEvent,
//                                       failed_event = events::kVideoTaskFailedEvent,
//                                       timeout_error = "生成超时（超过 10 分钟）";
//     void query_status(shell::App& app, const std::string& id, StatusCallback done) const {
//       query_video_task_status(app, id, std::move(done));
//     }
//     void on_completed(shell::App& app, const std::string& id, std::function<void()> finished) const;
//   };
//   registry_of(app).start(app, task_id, VideoPoller{});
//
// Loops wait on the application's clock through `TaskRuntime` timers and query by callback: no thread
// waits for a task.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/record_decl.hpp"
#include "common/result.hpp"
#include "tavrin/error.hpp"
#include "tavrin/task_poller/runtime.hpp"

namespace tavrin_app_lib::shell {
class App;
}

namespace tavrin_app_lib::task_poller {

enum class TaskStatus { Pending, Processing, Completed, Failed };
TAVRIN_ENUM(TaskStatus, "tavrin_app_lib::task_poller", "", TAVRIN_VARIANT(Pending, "pending"),
            TAVRIN_VARIANT(Processing, "processing"), TAVRIN_VARIANT(Completed, "completed"),
            TAVRIN_VARIANT(Failed, "failed"));
// "Pending", "Processing", "Completed", "Failed": the status as log lines name it.
std::string_view log_name(TaskStatus status);

// The payload of the progress events ("asr_task_progress" and its twins).
struct TaskProgressPayload {
  std::string task_id;
  TaskStatus status = TaskStatus::Pending;
  std::optional<std::string> lifecycle;
  std::optional<std::int32_t> progress;
  std::optional<std::string> message;
};
TAVRIN_RECORD(TaskProgressPayload, "tavrin_app_lib::task_poller", "", TAVRIN_FIELD(task_id), TAVRIN_FIELD(status),
              TAVRIN_FIELD(lifecycle), TAVRIN_FIELD(progress), TAVRIN_FIELD(message));

// The payload of the failed events.
struct TaskFailedPayload {
  std::string task_id;
  std::string error;
};
TAVRIN_RECORD(TaskFailedPayload, "tavrin_app_lib::task_poller", "", TAVRIN_FIELD(task_id), TAVRIN_FIELD(error));

// What a kind's status query hands to the loop.
struct TaskStatusSnapshot {
  std::optional<std::string> lifecycle;
  std::optional<std::string> message;
  std::optional<std::string> error;  // the failure text when the status is failed
  std::optional<std::int32_t> progress;
  TaskStatus status = TaskStatus::Pending;
  friend bool operator==(const TaskStatusSnapshot&, const TaskStatusSnapshot&) = default;
};

using StatusCallback = std::function<void(error::Result<TaskStatusSnapshot>)>;

// A poller kind. `query_status` reports once through its callback (on any thread, possibly before it
// returns); `on_completed` runs the kind's completion step and calls `finished` when it is over (the
// kind reports its own failures).
template <class P>
concept TaskPoller = std::move_constructible<P> &&
    requires(const P& p, shell::App& app, const std::string& id, StatusCallback done, std::function<void()> finished) {
      { P::poll_interval } -> std::convertible_to<std::chrono::milliseconds>;
      { P::max_attempts } -> std::convertible_to<std::uint32_t>;
      { P::progress_event } -> std::convertible_to<std::string_view>;
      { P::failed_event } -> std::convertible_to<std::string_view>;
      { P::timeout_error } -> std::convertible_to<std::string_view>;
      p.query_status(app, id, done);
      p.on_completed(app, id, finished);
    };

// A kind as the loop runs it.
struct PollKind {
  std::chrono::milliseconds poll_interval{0};
  std::uint32_t max_attempts = 0;
  std::string_view progress_event;
  std::string_view failed_event;
  std::string_view timeout_error;
  std::function<void(shell::App&, const std::string&, StatusCallback)> query_status;
  std::function<void(shell::App&, const std::string&, std::function<void()>)> on_completed;
};

template <TaskPoller P>
PollKind poll_kind(P poller) {
  auto shared = std::make_shared<const P>(std::move(poller));
  return PollKind{std::chrono::milliseconds(P::poll_interval),
                  static_cast<std::uint32_t>(P::max_attempts),
                  P::progress_event,
                  P::failed_event,
                  P::timeout_error,
                  [shared](shell::App& app, const std::string& id, StatusCallback done) {
                    shared->query_status(app, id, std::move(done));
                  },
                  [shared](shell::App& app, const std::string& id, std::function<void()> finished) {
                    shared->on_completed(app, id, std::move(finished));
                  }};
}

// Tasks being polled, by task id. Nothing reads the map: a loop's entry is put in when it starts and
// taken out when it ends; entries never stop a loop.
class TaskRegistry {
 public:
  TaskRegistry();
  // Starts polling `task_id` with `poller` and returns at once. Starting one id twice runs two loops.
  template <TaskPoller P>
  void start(shell::App& app, std::string task_id, P poller) {
    start_kind(app, std::move(task_id), poll_kind(std::move(poller)));
  }
  void start_kind(shell::App& app, std::string task_id, PollKind kind);

  struct Map;

 private:
  std::shared_ptr<Map> tasks_;
};

// The application's registry (managed at setup; made here when a test set up none).
TaskRegistry& registry_of(shell::App& app);

// ---- status queries of the four kinds (their `query_status`). Errors are `Network`.
void query_asr_task_status(shell::App& app, const std::string& task_id, StatusCallback done);
void query_tts_task_status(shell::App& app, const std::string& task_id, StatusCallback done);
void query_image_task_status(shell::App& app, const std::string& task_id, StatusCallback done);
void query_video_task_status(shell::App& app, const std::string& task_id, StatusCallback done);

// The snapshot tables.
TaskStatusSnapshot asr_snapshot(std::int32_t status, std::string message, std::optional<std::string> error,
                                std::int32_t progress);
TaskStatusSnapshot tts_image_snapshot(std::int32_t status);
TaskStatusSnapshot video_snapshot(std::int32_t status, const std::string& error_message);

inline constexpr std::string_view kTaskFailedText = "任务失败";

}  // namespace tavrin_app_lib::task_poller
