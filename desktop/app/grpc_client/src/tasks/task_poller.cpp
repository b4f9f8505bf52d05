/*
 * Follows a task by asking for its status at intervals until it completes, fails or runs out of
 * attempts. start_kind registers a PollLoop, whose timer posts a tick to the workers; the tick
 * sends a query, and the answer either plans the next tick or ends the loop. The query functions
 * each send one service call and reduce its reply to a TaskStatusSnapshot, the one form the loop
 * understands. Progress, failure and timeout go out as app events, while completion is left to the
 * on_completed step of the PollKind.
 */
#include "tavrin/task_poller/task_poller.hpp"
#include "common/result.hpp"

#include <mutex>
#include <unordered_map>

#include "common/log.hpp"
#include "tavrin/grpc_client/callback_call.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/grpc_client/codes.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib::task_poller {

namespace {
constexpr std::string_view kTaskPollerTarget = "tavrin_app_lib::task_poller";
}

std::string_view log_name(TaskStatus status) {
  switch (status) {
    case TaskStatus::Pending: return "Pending";
    case TaskStatus::Processing: return "Processing";
    case TaskStatus::Completed: return "Completed";
    case TaskStatus::Failed: return "Failed";
  }
  return "Pending";
}

// ---------------------------------------------------------------- registry and loop

struct TaskRegistry::Map {
  // Guards tasks, which start_kind changes on the caller's thread and end() on whichever thread
  // finishes a loop.
  std::mutex m;
  // The void pointer lets the map own loops without naming their type, which is private to this
  // source; shared_ptr still destroys them correctly.
  std::unordered_map<std::string, std::shared_ptr<void>> tasks;
};

// Held by shared_ptr because each loop keeps the map too and can still erase its entry after the
// registry is gone.
TaskRegistry::TaskRegistry() : tasks_(std::make_shared<Map>()) {}

TaskRegistry& registry_of(shell::App& app) {
  if (auto r = app.state<TaskRegistry>()) return *r;
  app.manage(std::make_shared<TaskRegistry>());
  // Read back instead of using the object just made, since another thread may have registered one
  // first. The reference holds only as long as the app keeps the registry.
  return *app.state<TaskRegistry>();
}

namespace {

// One task's polling: ticks on a fixed schedule from its start, one status query per tick.
class PollLoop : public std::enable_shared_from_this<PollLoop> {
 public:
  PollLoop(shell::App& app, std::shared_ptr<TaskRuntime> rt, std::string id, PollKind kind,
           std::shared_ptr<TaskRegistry::Map> map)
      : app_(app), rt_(std::move(rt)), id_(std::move(id)), kind_(std::move(kind)), map_(std::move(map)) {}

  // Kept out of the constructor because schedule_next calls shared_from_this(), which needs a
  // shared_ptr that already owns the loop.
  void begin() {
    common::log::info(kTaskPollerTarget, "[TaskPoller:{}] Starting poll for task: {}", kind_.progress_event, id_);
    start_ = rt_->clock().now();
    schedule_next();  // the first tick is due at once
  }

 private:
  // With an interval of 3 s, ticks are due at 0, 3 and 6 s after the start. If the query sent at 3
  // s answers at 10 s, the next tick is already overdue and fires at once.
  void schedule_next() {
    // Ticks that fell due while a query ran follow back to back: the schedule is counted from the start.
    const auto when = start_ + kind_.poll_interval * static_cast<std::int64_t>(ticks_scheduled_++);
    rt_->at(when, [self = shared_from_this()] {
      // The query may wait for a token: off the timer thread.
      self->rt_->post([self] { self->tick(); });
    });
  }

  void tick() {
    // Held to the end of the tick, so stop() waits for it before returning. An empty scope means
    // the runtime has stopped, and the loop ends without an event.
    auto scope = rt_->enter();
    if (!scope) return;
    ++attempt_;
    // With max_attempts = 3, three queries go out and the fourth tick reports the timeout. Queries
    // that failed count too, so a lasting network fault also ends here.
    if (attempt_ > kind_.max_attempts) {
      common::log::warn(kTaskPollerTarget, "[TaskPoller] Task {} timed out after {} attempts", id_, attempt_);
      app_.emit(kind_.failed_event, TaskFailedPayload{id_, std::string(kind_.timeout_error)});
      end();
      return;
    }
    // The callback owns the loop, which keeps it alive until the answer arrives even if its
    // registry entry was replaced.
    kind_.query_status(app_, id_, [self = shared_from_this()](error::Result<TaskStatusSnapshot> r) { self->on_status(std::move(r)); });
  }

  // Each path through here either plans one more tick or leads to the end of the loop, so a loop
  // never has two queries under way.
  void on_status(error::Result<TaskStatusSnapshot> result) {
    auto scope = rt_->enter();
    if (!scope) return;
    // A failed query says nothing about the task itself, so no event is sent and polling goes on.
    if (!result) {
      common::log::warn(kTaskPollerTarget, "[TaskPoller] Failed to query status for {}: {} (continuing)", id_,
                        result.error().display());
      schedule_next();
      return;
    }
    const TaskStatusSnapshot& s = *result;
    // Sent before the switch, so listeners see the final status as progress ahead of the failure
    // event or the completion step.
    app_.emit(kind_.progress_event, TaskProgressPayload{id_, s.status, s.lifecycle, s.progress, s.message});
    switch (s.status) {
      case TaskStatus::Completed:
        // The registry entry stays until the step calls back, which may be much later and on
        // another thread. That is why the callback enters the runtime anew instead of relying on
        // the scope above.
        kind_.on_completed(app_, id_, [self = shared_from_this()] {
          auto inner = self->rt_->enter();
          if (inner) self->end();
        });
        return;
      case TaskStatus::Failed:
        app_.emit(kind_.failed_event, TaskFailedPayload{id_, s.error.value_or(std::string(kTaskFailedText))});
        end();
        return;
      case TaskStatus::Pending:
      case TaskStatus::Processing:
        common::log::debug(kTaskPollerTarget, "[TaskPoller] Task {} still running (attempt {}/{})", id_, attempt_,
                           kind_.max_attempts);
        schedule_next();
        return;
    }
  }

  void end() {
    {
      std::lock_guard lock(map_->m);
      map_->tasks.erase(id_);  // whatever loop's handle it holds
    }
    common::log::debug(kTaskPollerTarget, "[TaskPoller] Removed task {} from registry", id_);
  }

  // A plain reference: the app must outlive the steps of the loop.
  shell::App& app_;
  std::shared_ptr<TaskRuntime> rt_;
  std::string id_;
  PollKind kind_;
  std::shared_ptr<TaskRegistry::Map> map_;
  // The fields from here on need no lock, because the steps of one loop run one after another.
  common::Clock::steady_time start_{};
  std::uint64_t ticks_scheduled_ = 0;
  std::uint32_t attempt_ = 0;
};

}  // namespace

void TaskRegistry::start_kind(shell::App& app, std::string task_id, PollKind kind) {
  auto loop = std::make_shared<PollLoop>(app, TaskRuntime::of(app), task_id, std::move(kind), tasks_);
  {
    // A second start for the same id replaces the handle; the earlier loop runs on.
    std::lock_guard lock(tasks_->m);
    tasks_->tasks[task_id] = loop;
  }
  // Begun only after the handle is stored. A loop that ended sooner would find nothing to erase,
  // and its entry would then stay in the map.
  loop->begin();
}

// ---------------------------------------------------------------- snapshots

TaskStatusSnapshot asr_snapshot(std::int32_t status, std::string message, std::optional<std::string> error,
                                std::int32_t progress) {
  TaskStatusSnapshot s;
  // Only statuses 1 to 4 keep their meaning here. Status 2 becomes Processing, while 6 reads as
  // "pending" and keeps the loop polling.
  const auto state = grpc_client::basic_task_state(status);
  s.status = state == "processing"  ? TaskStatus::Processing
             : state == "completed" ? TaskStatus::Completed
             : state == "failed"    ? TaskStatus::Failed
                                    : TaskStatus::Pending;
  s.message = std::move(message);
  s.error = std::move(error);
  s.progress = progress;
  return s;
}

TaskStatusSnapshot tts_image_snapshot(std::int32_t status) {
  TaskStatusSnapshot s;
  const auto state = grpc_client::basic_task_state(status);
  // Pending is not reported apart: status 1 and unknown values become Processing.
  s.status = state == "completed" ? TaskStatus::Completed : state == "failed" ? TaskStatus::Failed : TaskStatus::Processing;
  return s;
}

TaskStatusSnapshot video_snapshot(std::int32_t status, const std::string& error_message) {
  TaskStatusSnapshot s;
  const auto state = grpc_client::video_task_state(status);
  // Keeps the finer state beside the coarse one: status 7 gives the lifecycle "cancelled" with
  // Failed, and 5 gives "queued" with Processing.
  s.lifecycle = std::string(state);
  s.status = state == "completed" ? TaskStatus::Completed
             : (state == "failed" || state == "cancelled" || state == "expired") ? TaskStatus::Failed
                                                                                  : TaskStatus::Processing;
  // An empty text leaves the error unset, so on_status puts its default failure text in the event.
  if (!error_message.empty()) s.error = error_message;
  return s;
}

// ---------------------------------------------------------------- status queries

namespace {

namespace v1 = ::desktop::interface::v1;

// Obtains the authenticated client and sends one status call; `make` turns the answer into a snapshot.
template <class Client, class Resp, class Req, class Make>
void query(shell::App& app, std::string_view client_failure_prefix, std::string path, Req request,
           std::string_view call_failure_prefix, Make make, StatusCallback done) {
  auto channel = grpc_client::create_authenticated_client(app);
  if (!channel) {
    // Reported through done like any other failure, but on the calling thread and before query
    // returns.
    done(std::unexpected(error::Error::network(std::string(client_failure_prefix) + channel.error())));
    return;
  }
  auto call = grpc_client::unary_call_async<Resp>(
      *channel, path, request,
      [done, prefix = std::string(call_failure_prefix), make](common::Expected<grpc_client::Response<Resp>, grpc_client::Status> r) {
        if (!r) return done(std::unexpected(error::Error::network(prefix + r.error().message)));
        // make can itself return an error, as for an ASR reply without statuses, and it reaches
        // done in the same way.
        done(make(r->message));
      });
  // Tracked so that stopping the runtime cancels a call still in flight.
  TaskRuntime::of(app)->track(call);
}

}  // namespace

void query_asr_task_status(shell::App& app, const std::string& task_id, StatusCallback done) {
  v1::GetAsrTaskStatusRequest req;
  req.add_task_ids(task_id);
  query<grpc_client::DesktopAsrServiceClient, v1::GetAsrTaskStatusResponse>(
      app, "Failed to create gRPC client: ", grpc_client::DesktopAsrServiceClient::path_of_get_asr_task_status(), req,
      "Failed to get task status: ",
      [](const v1::GetAsrTaskStatusResponse& r) -> error::Result<TaskStatusSnapshot> {
        if (r.statuses().empty()) return std::unexpected(error::Error::network("No status returned for task"));
        const auto& info = r.statuses(0);  // its task id is not compared
        // Presence is tested, so an error that was sent but is empty stays distinct from none.
        return asr_snapshot(info.status(), info.message(),
                            info.has_error() ? std::optional<std::string>(info.error()) : std::nullopt, info.progress());
      },
      std::move(done));
}

void query_tts_task_status(shell::App& app, const std::string& task_id, StatusCallback done) {
  v1::GetTtsTaskStatusRequest req;
  req.set_task_id(task_id);
  query<grpc_client::DesktopTtsServiceClient, v1::GetTtsTaskStatusResponse>(
      app, "Failed to create gRPC client: ", grpc_client::DesktopTtsServiceClient::path_of_get_tts_task_status(), req,
      "", [](const v1::GetTtsTaskStatusResponse& r) -> error::Result<TaskStatusSnapshot> { return tts_image_snapshot(r.status()); },
      std::move(done));
}

void query_image_task_status(shell::App& app, const std::string& task_id, StatusCallback done) {
  v1::GetImageTaskStatusRequest req;
  req.set_task_id(task_id);
  query<grpc_client::DesktopImageServiceClient, v1::GetImageTaskStatusResponse>(
      app, "gRPC client: ", grpc_client::DesktopImageServiceClient::path_of_get_image_task_status(), req, "",
      [](const v1::GetImageTaskStatusResponse& r) -> error::Result<TaskStatusSnapshot> { return tts_image_snapshot(r.status()); },
      std::move(done));
}

void query_video_task_status(shell::App& app, const std::string& task_id, StatusCallback done) {
  v1::GetVideoTaskStatusRequest req;
  req.set_task_id(task_id);
  query<grpc_client::DesktopVideoServiceClient, v1::GetVideoTaskStatusResponse>(
      app, "Failed to create gRPC client: ", grpc_client::DesktopVideoServiceClient::path_of_get_video_task_status(),
      req, "",
      [](const v1::GetVideoTaskStatusResponse& r) -> error::Result<TaskStatusSnapshot> { return video_snapshot(r.status(), r.error_message()); },
      std::move(done));
}

}  // namespace tavrin_app_lib::task_poller
