#pragma once
// Render jobs and what happens when Resolve reports the end of a render: the started batch and the
// external snapshot, the comparison of job observations, history rows, toasts, "render-completed"
// and the notifications the user switched on.

#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>
#include "common/result.hpp"

#include "resolve_client/rpc/render.hpp"
#include "tavrin/error.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib::sql {
class Pool;
class SqlError;
}  // namespace tavrin_app_lib::sql

namespace tavrin_app_lib::resolve::render_event {

using resolve_client::rpc::api::RenderJobStatus;
using resolve_client::rpc::api::ResolveRenderJob;

namespace external {
struct JobObservation {
  std::string job_status;
  double completion_percentage = 0;
  std::optional<std::int64_t> time_taken_to_render_ms;
  static JobObservation of(const RenderJobStatus& s);
};
using Observations = std::map<std::string, JobObservation>;

struct ExternalRenderSession {
  std::vector<ResolveRenderJob> jobs;
  Observations observations;
};

// Ids present in both maps whose status, percentage or render time differ.
std::set<std::string> changed_job_ids(const Observations& before, const Observations& after);
common::Expected<ExternalRenderSession, std::string> capture_external_snapshot(shell::App& app);
common::Expected<std::vector<ResolveRenderJob>, std::string> resolve_external_batch(const ExternalRenderSession& session);
}  // namespace external

namespace state {
class RenderEventState {
 public:
  void start(std::vector<ResolveRenderJob> jobs);
  std::optional<std::vector<ResolveRenderJob>> take();
  void set_external(external::ExternalRenderSession session);
  std::optional<external::ExternalRenderSession> take_external();

 private:
  std::mutex batch_m_;
  std::optional<std::vector<ResolveRenderJob>> pending_jobs_;
  std::mutex external_m_;
  std::optional<external::ExternalRenderSession> external_session_;
};
}  // namespace state

namespace handler {
struct JobOutcome {
  std::int64_t history_id = 0;
  std::string job_id;
  std::string job_name;
  std::string timeline_name;
  std::string preset_name;
  bool success = false;
  double completion_percentage = 0;
  std::optional<std::uint64_t> time_taken_ms;
  std::optional<std::string> error_message;
  std::optional<std::string> output_path;
};

struct WebhookConfig {
  std::string url;
  std::string method;
  std::map<std::string, std::string> headers;
};

// Whether a finished job counts as a success, and its output path.
bool job_succeeded(const RenderJobStatus& status);
std::optional<std::string> output_path(const ResolveRenderJob& job);

void handle_render_stop(shell::App& app, const sql::Pool& pool, std::vector<ResolveRenderJob> jobs);
common::Expected<std::optional<WebhookConfig>, sql::SqlError> load_webhook_config(const sql::Pool& pool,
                                                                                   const std::string& account_id);
// Custom headers of a webhook row: objects with text "key" and "value"; a later key wins. Any other
// text answers why it does not read.
common::Expected<std::map<std::string, std::string>, std::string> parse_custom_headers(std::string_view json_text);
// log_event_trigger and notify_and_record: tavrin/notification/notification.hpp.
}  // namespace handler

// The tasks the RenderStart and RenderStop callbacks spawn.
void render_start_task(shell::App& app);
void render_stop_task(shell::App& app);

}  // namespace tavrin_app_lib::resolve::render_event

namespace tavrin_app_lib::resolve {
error::Result<bool> set_render_settings(const resolve_client::rpc::api::RenderSettings& settings);
error::Result<resolve_client::rpc::api::RenderJobStatus> get_render_job_status(const std::string& job_id);
error::Result<bool> is_rendering_in_progress();
error::Result<std::vector<resolve_client::rpc::api::ResolveRenderJob>> start_rendering(
    shell::App& app, const std::vector<std::string>& job_ids, bool interactive);
error::Result<std::vector<resolve_client::rpc::api::ResolveRenderJob>> get_render_job_list();
}  // namespace tavrin_app_lib::resolve
