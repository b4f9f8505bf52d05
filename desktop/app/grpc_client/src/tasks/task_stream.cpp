/*
 * Follows a task over a server stream, retries when the stream breaks, and falls back to polling
 * when the retries run out. A Watch opens the stream on a worker, passes each event to
 * handle_event and remembers whether a final status was seen. Its done callback gets success only
 * for a stream that closes cleanly after such a status. follow_kind_to_completion ties both ways
 * together, so a task reports through the same event names and completion step whichever way is
 * used.
 */
#include "tavrin/task_stream/task_stream.hpp"

#include <atomic>

#include "tavrin/grpc_client/callback_call.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib::task_stream {

namespace {

constexpr std::string_view kTaskStreamTarget = "tavrin_app_lib::task_stream";
using task_poller::TaskStatus;

// An unknown status has no phase and so does not count as final.
bool is_final(std::int32_t status) {
  auto phase = grpc_client::task_stream_phase(status);
  return phase == grpc_client::TaskPhase::Completed || phase == grpc_client::TaskPhase::Failed;
}

// No one holds a Watch from outside: it lives through the callbacks and timers that capture it,
// and goes when the last of them does.
class Watch : public std::enable_shared_from_this<Watch> {
 public:
  Watch(shell::App& app, std::string id, std::int32_t kind, TaskStreamHandlers handlers,
        std::function<void(error::Result<void>)> done)
      : app_(app),
        rt_(task_poller::TaskRuntime::of(app)),
        id_(std::move(id)),
        kind_(kind),
        handlers_(std::move(handlers)),
        done_(std::move(done)) {}

  void start_attempt() {
    // Counted before the client is created, so failing to obtain one uses up an attempt as well.
    ++attempt_;
    // Obtaining the client may refresh the token: off the caller's and the timer's thread.
    rt_->post([self = shared_from_this()] { self->open(); });
  }

 private:
  void open() {
    auto scope = rt_->enter();
    if (!scope) return;
    auto client = grpc_client::create_authenticated_streaming_client(app_);
    if (!client) return failed("create stream client: " + client.error());
    ::desktop::interface::v1::WatchTasksRequest request;
    request.set_task_type(kind_);
    request.add_task_ids(id_);
    // Reset for each attempt, so each stream that opens is logged once.
    opened_logged_ = false;
    auto self = shared_from_this();
    auto call = grpc_client::read_stream_async<::common::types::v1::TaskEvent>(
        *client, grpc_client::TaskStreamServiceClient::path_of_watch_tasks(), request,
        [self](::common::types::v1::TaskEvent event) -> std::optional<grpc_client::Status> {
          auto inner = self->rt_->enter();
          if (!inner) return grpc_client::Status{grpc_client::StatusCode::Cancelled, "stopped", {}};
          self->log_opened();
          handle_event(self->app_, event, self->handlers_);
          // Set after the event is handled; it decides below whether a clean close means success.
          if (is_final(event.status())) self->saw_final_ = true;
          return std::nullopt;
        },
        [self](grpc_client::StreamEnd end) {
          auto inner = self->rt_->enter();
          // After a stop nothing more is reported: done is not called, so the polling fallback
          // does not start either.
          if (!inner) return;
          // Covers a stream that opened but ended before its first event.
          if (end.opened) self->log_opened();
          if (end.status.ok()) {
            common::log::info(kTaskStreamTarget, "[TaskStream:{}] stream closed by server", self->id_);
            // The cloud ends a watch once the task has ended; an earlier end leaves the task unfollowed.
            if (self->saw_final_) return self->finish(error::Result<void>{});
            return self->failed(std::string(kClosedEarlyText));
          }
          self->failed((end.opened ? "stream recv: " : "open stream: ") + end.status.message);
        });
    rt_->track(call);
  }

  void log_opened() {
    // The exchange tests and sets in one step, so the event and end callbacks cannot both log the
    // opening.
    if (opened_logged_.exchange(true)) return;
    common::log::info(kTaskStreamTarget, "[TaskStream:{}] stream opened", id_);
  }

  void failed(std::string text) {
    auto e = error::Error::network(std::move(text));
    common::log::warn(kTaskStreamTarget, "[TaskStream:{}] attempt {}/{} failed: {}", id_, attempt_, kMaxAttempts, e.display());
    last_ = std::move(e);
    // The count covers the whole watch and is not reset when a stream opens, so events received
    // earlier earn no extra attempts.
    if (attempt_ >= kMaxAttempts) {
      return finish(std::unexpected(last_ ? *last_ : error::Error::network("stream retries exhausted")));
    }
    // The wait is 500 ms after the first failure and 1500 ms after any later one that still allows
    // a retry.
    const auto wait = std::chrono::milliseconds(attempt_ == 1 ? 500 : 1500);
    common::log::debug(kTaskStreamTarget, "[TaskStream:{}] retry #{} after {}ms", id_, attempt_, wait.count());
    rt_->after(wait, [self = shared_from_this()] { self->start_attempt(); });
  }

  void finish(error::Result<void> r) {
    auto done = std::move(done_);
    if (done) done(std::move(r));
  }

  shell::App& app_;
  std::shared_ptr<task_poller::TaskRuntime> rt_;
  std::string id_;
  std::int32_t kind_;
  TaskStreamHandlers handlers_;
  std::function<void(error::Result<void>)> done_;
  int attempt_ = 0;
  std::optional<error::Error> last_;
  std::atomic<bool> opened_logged_{false};
  // Kept across retries, so a final status seen in one attempt still counts when a later stream
  // closes cleanly.
  bool saw_final_ = false;
};

}  // namespace

void watch_tasks(std::string task_id, std::int32_t kind, shell::App& app, TaskStreamHandlers handlers,
                 std::function<void(error::Result<void>)> done) {
  auto watch = std::make_shared<Watch>(app, std::move(task_id), kind, std::move(handlers), std::move(done));
  watch->start_attempt();
}

void handle_event(shell::App& app, const ::common::types::v1::TaskEvent& event, const TaskStreamHandlers& handlers) {
  const std::int32_t number = event.status();
  auto phase = grpc_client::task_stream_phase(number);
  auto lifecycle = grpc_client::task_status_text(number);
  // Both lookups know the statuses 1 to 8. Anything else, 0 included, is skipped without an event,
  // and the stream reads on.
  if (!phase || !lifecycle) {
    common::log::warn(kTaskStreamTarget, "[TaskStream:{}] unknown status value {}, skipping", event.task_id(), number);
    return;
  }
  TaskStatus status = TaskStatus::Pending;
  switch (*phase) {
    case grpc_client::TaskPhase::Waiting: status = TaskStatus::Pending; break;
    case grpc_client::TaskPhase::Running: status = TaskStatus::Processing; break;
    case grpc_client::TaskPhase::Completed: status = TaskStatus::Completed; break;
    case grpc_client::TaskPhase::Failed: status = TaskStatus::Failed; break;
  }
  common::log::debug(kTaskStreamTarget, "[TaskStream:{}] event kind={} status={} lifecycle={} snapshot={}", event.task_id(),
                     event.event_type(), task_poller::log_name(status), *lifecycle, event.event_type() == 1);
  // Progress goes out for final statuses too, ahead of the completion step or the failure event.
  // Status 8, for example, is sent as Failed with the lifecycle "expired".
  app.emit(handlers.progress_event,
           task_poller::TaskProgressPayload{event.task_id(), status, std::string(*lifecycle), std::nullopt, std::nullopt});
  if (status == TaskStatus::Completed && handlers.on_completed) handlers.on_completed(app, event.task_id());
  if (status == TaskStatus::Failed) {
    app.emit(handlers.failed_event, task_poller::TaskFailedPayload{event.task_id(), event.error_message()});
  }
}

void follow_kind_to_completion(shell::App& app, std::string task_id, grpc_client::WatchTaskKind kind,
                               task_poller::PollKind poll, FollowUpLog log) {
  // The completion step fetches and writes files: never on the follow-ups' two workers.
  auto step = std::make_shared<const decltype(poll.on_completed)>(std::move(poll.on_completed));
  // Replaces the step with a wrapper that moves it to a blocking job. finished travels along, so
  // the poll loop removes its registry entry only when the real step reports its end.
  poll.on_completed = [step](shell::App& a, const std::string& id, std::function<void()> finished) {
    a.spawn_blocking([step, &a, id, finished = std::move(finished)]() mutable { (*step)(a, id, std::move(finished)); });
  };
  // Copies the event names while poll is still whole; it is moved into the callback below. The
  // stream has no registry entry to clear, so its step gets an empty finished.
  TaskStreamHandlers handlers{poll.progress_event, poll.failed_event,
                              [step](shell::App& a, const std::string& id) {
                                // A job of its own: the watch reads on while it runs.
                                a.spawn_blocking([step, &a, id] { (*step)(a, id, [] {}); });
                              }};
  // A separate copy, because task_id is moved into watch_tasks in the same call that builds the
  // callback.
  auto id = task_id;
  watch_tasks(std::move(task_id), static_cast<std::int32_t>(kind), app, std::move(handlers),
              [&app, id = std::move(id), poll = std::move(poll), log](error::Result<void> r) mutable {
                if (r) {
                  common::log::info(kTaskStreamTarget, "[{}:{}] stream delivered all events{}", log.tag, id, log.delivered_suffix);
                  return;
                }
                common::log::warn(kTaskStreamTarget, "[{}:{}] stream exhausted retries ({}), falling back to polling", log.tag, id,
                                  r.error().display());
                // Polling starts afresh with its own schedule and attempt count, whatever the
                // stream already delivered.
                task_poller::registry_of(app).start_kind(app, id, std::move(poll));
              });
}

}  // namespace tavrin_app_lib::task_stream
