// Render settings and jobs, and what happens when a render ends.

#include <common/log.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "common/json.hpp"
#include "common/result.hpp"
#include "internal.hpp"
#include "resolve_client/rpc/api.hpp"
#include "resolve_client/rpc/client.hpp"
#include "tavrin/auth/auth.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/lib.hpp"
#include "tavrin/notification/notification.hpp"
#include "tavrin/database/pool.hpp"
#include "tavrin/resolve/database_state.hpp"
#include "tavrin/resolve_live/live.hpp"
#include "tavrin/resolve_live/render_event.hpp"

namespace tavrin_app_lib::resolve {

namespace api = resolve_client::rpc::api;
using detail::kTarget;
using Json = common::json::Value;

namespace {

// Logs the failure under the caller's `tag` and converts it, so callers can pass it on without
// logging it again.
error::Result<api::Project> current_project(const char* tag) {
  auto p = api::get_current_project();
  if (!p) {
    common::log::error(kTarget, "[{}] Failed to get current project: {}", tag, p.error().display());
    return std::unexpected(current_project_error(p.error()));
  }
  return std::move(*p);
}

error::Error other(std::string_view what, const resolve_client::error::Error& e) {
  return error::Error::other(fmt::format("{}: {}", what, e.display()));
}

}  // namespace

// A false result is not an error: the call went through, but Resolve did not confirm the settings.
// Callers that depend on them must look at the value as well as at the error.
error::Result<bool> set_render_settings(const api::RenderSettings& settings) {
  if (!resolve_client::rpc::is_bridge_reachable()) {
    common::log::error(kTarget, "[RenderSettings] Bridge not connected");
    return std::unexpected(error::Error::other("达芬奇 Resolve Bridge 未连接。请先启动达芬奇并安装 Bridge 插件。"));
  }
  common::log::info(kTarget, "[RenderSettings] Setting custom render settings");
  auto project = TAVRIN_TRY(current_project("RenderSettings"));
  auto r = project.set_render_settings(settings);
  if (!r) {
    common::log::error(kTarget, "[RenderSettings] Failed to set render settings: {}", r.error().display());
    return std::unexpected(other("设置渲染配置失败", r.error()));
  }
  if (*r) common::log::info(kTarget, "[RenderSettings] Render settings applied successfully");
  else common::log::warn(kTarget, "[RenderSettings] Some render settings may not have been applied");
  return *r;
}

error::Result<api::RenderJobStatus> get_render_job_status(const std::string& job_id) {
  if (!resolve_client::rpc::is_bridge_reachable()) return std::unexpected(error::Error::other("DaVinci Resolve Bridge 未连接。"));
  auto project = TAVRIN_TRY(current_project("RenderJobs"));
  auto r = project.get_render_job_status(job_id);
  if (!r) {
    common::log::error(kTarget, "[RenderJobs] Failed to get render job status: {}", r.error().display());
    return std::unexpected(other("获取渲染任务状态失败", r.error()));
  }
  return std::move(*r);
}

// A reply that is no boolean reads as not rendering. Only a missing Bridge, a missing project or a
// failed call gives an error.
error::Result<bool> is_rendering_in_progress() {
  if (!resolve_client::rpc::is_bridge_reachable()) return std::unexpected(error::Error::other("DaVinci Resolve Bridge 未连接。"));
  auto project = TAVRIN_TRY(current_project("RenderJobs"));
  auto r = resolve_client::rpc::rpc_call_async("IsRenderingInProgress", {project.handle_json()});
  if (!r) {
    common::log::error(kTarget, "[RenderJobs] Failed to check rendering status: {}", r.error().display());
    return std::unexpected(other("检查渲染状态失败", r.error()));
  }
  return r->is_bool() && r->as_bool();
}

// Starts the named jobs, or the whole queue when `job_ids` is empty, and leaves the batch in
// RenderEventState for render_stop_task to report when the render ends. It returns the full job
// list, not just the batch.
error::Result<std::vector<api::ResolveRenderJob>> start_rendering(shell::App& app,
                                                                              const std::vector<std::string>& job_ids,
                                                                              bool interactive) {
  if (!resolve_client::rpc::is_bridge_reachable()) return std::unexpected(error::Error::other("DaVinci Resolve Bridge 未连接。"));
  auto project = TAVRIN_TRY(current_project("RenderJobs"));
  // No ids are passed as an absent list rather than an empty one, matching the filter below, where
  // an empty `job_ids` selects every job.
  std::optional<std::vector<std::string>> ids;
  if (!job_ids.empty()) ids = job_ids;
  auto started = project.start_rendering(ids, interactive);
  if (!started) {
    common::log::error(kTarget, "[RenderJobs] Failed to start rendering: {}", started.error().display());
    return std::unexpected(other("启动渲染失败", started.error()));
  }
  // Here the call worked but Resolve declined to start, so there is no error text to add.
  if (!*started) return std::unexpected(error::Error::other("启动渲染失败"));
  auto jobs = project.get_render_job_list();
  // The render is already running at this point. If the list cannot be read, the caller gets an
  // error and no batch is stored.
  if (!jobs) {
    common::log::error(kTarget, "[RenderJobs] Failed to get render job list: {}", jobs.error().display());
    return std::unexpected(other("获取渲染任务列表失败", jobs.error()));
  }
  // Keeps the order of the queue, not of the request: with jobs a, b, c and ids c, a the batch is
  // a, c. An id the queue does not hold is dropped without an error.
  std::vector<api::ResolveRenderJob> batch;
  for (const auto& j : *jobs)
    if (job_ids.empty() || std::find(job_ids.begin(), job_ids.end(), j.job_id) != job_ids.end()) batch.push_back(j);
  // A missing state is logged and the call still succeeds, because the render has started. What is
  // lost is the detailed report at its end.
  if (auto st = app.state<render_event::state::RenderEventState>()) st->start(std::move(batch));
  else common::log::error(kTarget, "[RenderJobs] RenderEventState not registered in app state");
  return std::move(*jobs);
}

error::Result<std::vector<api::ResolveRenderJob>> get_render_job_list() {
  if (!resolve_client::rpc::is_bridge_reachable())
    return std::unexpected(
        error::Error::other("DaVinci Resolve Bridge 未连接。请确保 DaVinci Resolve 正在运行且 Bridge 插件已启动。"));
  auto project = TAVRIN_TRY(current_project("RenderJobs"));
  auto jobs = project.get_render_job_list();
  if (!jobs) {
    common::log::error(kTarget, "[RenderJobs] Failed to get render job list: {}", jobs.error().display());
    return std::unexpected(other("获取渲染任务列表失败", jobs.error()));
  }
  return std::move(*jobs);
}

}  // namespace tavrin_app_lib::resolve

namespace tavrin_app_lib::resolve::render_event {

using detail::kTarget;

// ---- state

namespace state {
// Replaces a batch that was not taken yet. The batch and the external session have a mutex each,
// and no method here holds both, so no lock order has to be kept.
void RenderEventState::start(std::vector<ResolveRenderJob> jobs) {
  std::lock_guard l(batch_m_);
  pending_jobs_ = std::move(jobs);
}
// Reads and clears in one step under the lock, so a batch is reported once: of two stop events
// close together, the second finds nothing.
std::optional<std::vector<ResolveRenderJob>> RenderEventState::take() {
  std::lock_guard l(batch_m_);
  return std::exchange(pending_jobs_, std::nullopt);
}
// Overwrites an earlier snapshot, so the stop is compared with the latest start that was captured.
void RenderEventState::set_external(external::ExternalRenderSession session) {
  std::lock_guard l(external_m_);
  external_session_ = std::move(session);
}
// Clears as it reads, so an old snapshot cannot be compared with a later render.
std::optional<external::ExternalRenderSession> RenderEventState::take_external() {
  std::lock_guard l(external_m_);
  return std::exchange(external_session_, std::nullopt);
}
}  // namespace state

// ---- external renders

namespace external {

// Keeps just the fields that changed_job_ids compares. An absent time stays absent, which differs
// from a time of 0.
JobObservation JobObservation::of(const RenderJobStatus& s) {
  JobObservation o;
  o.job_status = s.job_status;
  o.completion_percentage = s.completion_percentage;
  // The source is unsigned 64-bit and the target signed, so a larger value is capped at INT64_MAX
  // instead of turning negative.
  if (s.time_taken_to_render_in_ms)
    o.time_taken_to_render_ms = static_cast<std::int64_t>(std::min<std::uint64_t>(*s.time_taken_to_render_in_ms, INT64_MAX));
  return o;
}

// Finds the jobs whose status moved between two looks. With a at 0 and b at 100 before, and a, b
// and c at 100 after, the result is just a: b did not change and c has no earlier value. An id
// present only in `before` is ignored too, since the loop walks `after`.
std::set<std::string> changed_job_ids(const Observations& before, const Observations& after) {
  std::set<std::string> out;
  for (const auto& [id, b] : after) {
    auto it = before.find(id);
    if (it == before.end()) continue;
    const auto& a = it->second;
    // A NaN on either side compares unequal, so it counts as a change.
    bool changed = !(a.completion_percentage == b.completion_percentage) || a.job_status != b.job_status ||
                   a.time_taken_to_render_ms != b.time_taken_to_render_ms;
    if (changed) out.insert(id);
  }
  return out;
}

namespace {
// Makes one status call per job. A job whose status cannot be read gets a warning and no entry, so
// changed_job_ids cannot report it; `what` merely tells the two uses apart in the log.
Observations observe(const api::Project& project, const std::vector<ResolveRenderJob>& jobs, const char* what) {
  Observations obs;
  for (const auto& j : jobs) {
    auto st = project.get_render_job_status(j.job_id);
    if (st) obs.emplace(j.job_id, JobObservation::of(*st));
    else
      common::log::warn(kTarget, "[RenderEvent] {}: get_render_job_status({}) failed: {}", what, j.job_id,
                        st.error().display());
  }
  return obs;
}

// A failed Bridge call as the text of an external render's failure: "<call> failed: <error>".
auto failed_as(std::string_view call) {
  // The returned function keeps a view of `call`, so the text must outlive it; the callers pass
  // literals.
  return [call](const resolve_client::error::Error& e) { return std::string(call) + " failed: " + e.display(); };
}
}  // namespace

// Taken when a render starts, as the baseline for resolve_external_batch. Without the project or
// the job list there is no snapshot, but a single unreadable job status is tolerated.
common::Expected<ExternalRenderSession, std::string> capture_external_snapshot(shell::App&) {
  auto project = TAVRIN_TRY_MAP(api::get_current_project(), failed_as("get_current_project"));
  auto jobs = TAVRIN_TRY_MAP(project.get_render_job_list(), failed_as("get_render_job_list"));
  ExternalRenderSession s;
  s.observations = observe(project, jobs, "external snapshot");
  // The list is moved only after observe() has read it.
  s.jobs = std::move(jobs);
  return s;
}

// Asks again for the status of the jobs in the snapshot, so a job queued after the start is not
// considered. The jobs come back in snapshot order, with the details they had then. An empty list
// is a valid answer: no change was seen.
common::Expected<std::vector<ResolveRenderJob>, std::string> resolve_external_batch(const ExternalRenderSession& session) {
  auto project = TAVRIN_TRY_MAP(api::get_current_project(), failed_as("get_current_project"));
  auto now = observe(project, session.jobs, "external diff");
  auto changed = changed_job_ids(session.observations, now);
  std::vector<ResolveRenderJob> out;
  for (const auto& j : session.jobs)
    if (changed.count(j.job_id)) out.push_back(j);
  return out;
}

}  // namespace external

// ---- the render-stop handler

namespace handler {

// Needs both signs, a percentage of at least 100 and a status text with a word for completion,
// since a job may reach 100 and still end with another status.
bool job_succeeded(const RenderJobStatus& status) {
  // Written as a negated test so that NaN, which fails every comparison, counts as not finished.
  if (!(status.completion_percentage >= 100.0)) return false;
  std::string s = status.job_status;
  // Lets "Complete" match "complete". The cast to unsigned char matters because tolower is
  // undefined for negative values, and the bytes of Chinese text can be negative as plain char.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s.find("完成") != std::string::npos || s.find("complete") != std::string::npos ||
         s.find("finished") != std::string::npos;
}

// Trailing slashes are removed so that exactly one joins the parts: "/renders//" and "a.mov" give
// "/renders/a.mov", and "/" gives "/a.mov". If either part is missing there is no path, rather
// than half of one.
std::optional<std::string> output_path(const ResolveRenderJob& job) {
  if (job.target_dir.empty() || job.output_filename.empty()) return std::nullopt;
  std::string dir = job.target_dir;
  while (!dir.empty() && dir.back() == '/') dir.pop_back();
  return dir + "/" + job.output_filename;
}

// Expects a JSON list of objects, each with a text "key" and "value". One bad entry refuses the
// whole text, so a caller never gets part of the headers. An empty list is valid and gives no
// headers.
common::Expected<std::map<std::string, std::string>, std::string> parse_custom_headers(std::string_view json_text) {
  std::map<std::string, std::string> out;
  // Text saved by some editors starts with a byte-order mark: it is not part of the document.
  if (json_text.starts_with("\xEF\xBB\xBF")) json_text.remove_prefix(3);
  auto arr = common::json::parse(json_text);
  if (!arr) return std::unexpected("not JSON: " + arr.error());
  if (!arr->is_array()) return std::unexpected(std::string("not a list"));
  for (const auto& e : arr->as_array()) {
    // Entries that are not objects leave both pointers null, so the one check below covers them
    // together with missing keys.
    const Json* k = e.is_object() ? e.find("key") : nullptr;
    const Json* v = e.is_object() ? e.find("value") : nullptr;
    if (!k || !v || !k->is_string() || !v->is_string())
      return std::unexpected(std::string("an entry is not an object of text \"key\" and \"value\""));
    // A repeated key keeps its last value: X-A as "1" and then "2" ends as "2".
    out[k->as_string()] = v->as_string();
  }
  return out;
}

// Has three outcomes to tell apart: an error when the query fails or the headers are damaged, a
// success holding nothing when the account has no row, and a success holding the configuration.
common::Expected<std::optional<WebhookConfig>, sql::SqlError> load_webhook_config(const sql::Pool& pool,
                                                                                   const std::string& account_id) {
  using Row = std::tuple<std::string, std::string, std::optional<std::string>>;
  auto row = TAVRIN_TRY(pool.fetch_optional<Row>(
      "SELECT webhook_url, webhook_method, custom_headers FROM webhook_configs WHERE account_id = ?1", account_id));
  if (!row) return std::optional<WebhookConfig>{};
  WebhookConfig c;
  c.url = std::get<0>(*row);
  c.method = std::get<1>(*row);
  // Headers another program damaged refuse the webhook: they often carry its credentials, and a
  // request without them would go out as if it were the user's.
  if (auto& h = std::get<2>(*row); h && !h->empty())
    c.headers = TAVRIN_TRY_MAP(parse_custom_headers(*h),
                               [](const std::string& why) { return sql::SqlError::column_decode("custom_headers", why); });
  return std::optional<WebhookConfig>{std::move(c)};
}

namespace {
// A settings key that is on only when it holds JSON true.
bool setting_on(shell::App& app, std::string_view key) {
  auto v = app.settings().get(key);
  return v && v->is_bool() && v->as_bool();
}
}  // namespace

// Records each job of a finished render in render_history, then reports the batch as a whole: one
// toast, one event and, if switched on, one webhook and one Feishu notification. The order
// matters, because the notifications refer to the ids of the new rows. Failures are logged and not
// returned, so one failed step does not hide the results of the others.
void handle_render_stop(shell::App& app, const sql::Pool& pool, std::vector<ResolveRenderJob> jobs) {
  if (jobs.empty()) return;
  // Taken once, in whole seconds, so all rows of the batch and the notification carry the same end
  // time.
  const auto end_time = static_cast<std::int64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The project may be gone by now. The jobs are still recorded then, with a default status and an
  // empty project name.
  auto project = api::get_current_project();
  std::string project_name;
  if (project) project_name = project->get_name().value_or("");

  std::vector<JobOutcome> outcomes;
  for (const auto& job : jobs) {
    RenderJobStatus status;
    if (project) {
      auto st = project->get_render_job_status(job.job_id);
      if (st) status = std::move(*st);
      else common::log::warn(kTarget, "[RenderEvent] get_render_job_status({}) failed: {}", job.job_id, st.error().display());
    }
    const bool success = job_succeeded(status);
    std::string name = job.render_job_name.empty() ? "未命名任务" : job.render_job_name;
    std::optional<std::string> err;
    // Prefers Resolve's own error and falls back to the status text. If both are missing the
    // message stays unset, as it does for a successful job.
    if (!success) {
      if (status.error) err = status.error;
      else if (!status.job_status.empty()) err = status.job_status;
    }
    auto row = pool.execute("INSERT INTO render_history (job_name, render_status, end_time) VALUES (?1, ?2, ?3)", name,
                            std::string(success ? "complete" : "failed"), end_time);
    // Without a row there is no history id to refer to, so the job is left out of the counts, the
    // event and the notifications.
    if (!row) {
      common::log::error(kTarget, "[RenderEvent] INSERT render_history failed: {}", row.error().message());
      continue;
    }
    JobOutcome o;
    o.history_id = row->last_insert_rowid;
    o.job_id = job.job_id;
    // `name` can be moved here because the insert has already used it.
    o.job_name = std::move(name);
    o.timeline_name = job.timeline_name;
    o.preset_name = job.preset_name;
    o.success = success;
    o.completion_percentage = status.completion_percentage;
    o.time_taken_ms = status.time_taken_to_render_in_ms;
    o.error_message = std::move(err);
    o.output_path = output_path(job);
    outcomes.push_back(std::move(o));
  }
  if (outcomes.empty()) return;

  // Counts recorded jobs, not those passed in: three jobs with one failed insert give a total of
  // 2.
  const auto total = static_cast<std::uint32_t>(outcomes.size());
  const auto ok = static_cast<std::uint32_t>(std::count_if(outcomes.begin(), outcomes.end(), [](auto& o) { return o.success; }));
  const auto failed = total - ok;
  // For three jobs, 3 successes give the title for complete, 1 or 2 the one for partial, and 0 the
  // one for failed. The total is at least 1 here, so 0 of 0 cannot pass as complete.
  const char* title = ok == total ? "渲染全部完成" : ok > 0 ? "渲染部分完成" : "渲染全部失败";
  const auto kind = ok == total ? NotificationType::Success : ok > 0 ? NotificationType::Warn : NotificationType::Error;
  if (auto r = emit_toast(app, title, fmt::format("总计 {} 个任务，成功 {}，失败 {}", total, ok, failed), kind); !r)
    common::log::error(kTarget, "[RenderEvent] emit_toast failed: {}", r.error().display());
  // Sent even if the toast failed, and before the notification settings are read, so listeners get
  // the counts whatever those settings are.
  app.emit(kRenderCompletedEvent, RenderCompleted{total, ok, failed});

  const bool feishu = setting_on(app, "renderNotifyFeishu");
  const bool webhook = setting_on(app, "renderNotifyWebhook");
  if (!feishu && !webhook) return;

  // The row ids as JSON text, such as [41,42], let each trigger log entry be traced back to the
  // jobs it covers.
  Json ids = Json::array();
  for (const auto& o : outcomes) ids.push(o.history_id);
  const std::string source_ids = common::json::dump(ids);
  std::optional<std::string> account;
  // A failed lookup is treated as having no account. That affects the webhook, whose configuration
  // is stored per account; the Feishu branch does not use it.
  if (auto a = auth::get_current_account_id()) account = *a;

  // The context has room for one job's details, so they come from the first outcome. For a larger
  // batch the name and the success flag describe the whole batch, and batch_result lists every
  // job.
  const auto& first = outcomes.front();
  notification::RenderNotificationContext ctx;
  ctx.job_id = first.job_id;
  ctx.time_taken_ms = first.time_taken_ms;
  ctx.timeline_name = first.timeline_name;
  ctx.preset_name = first.preset_name;
  ctx.error_message = first.error_message;
  ctx.output_path = first.output_path;
  ctx.completion_percentage = first.completion_percentage;
  ctx.job_name = total == 1 ? first.job_name : fmt::format("批量渲染({}个任务)", total);
  ctx.project_name = project_name;
  ctx.timestamp = end_time;
  // One failed job makes the whole batch a failure: 2 of 3 gives false, even though the toast
  // calls it partial.
  ctx.is_success = ok == total;
  // A single job is fully described by the context itself, so batch_result stays unset for it.
  if (total >= 2) {
    notification::BatchRenderResult batch;
    for (const auto& o : outcomes)
      batch.jobs.push_back({o.job_id, o.job_name, o.timeline_name, o.preset_name, o.success, o.completion_percentage,
                            o.time_taken_ms, o.error_message, o.output_path});
    ctx.batch_result = std::move(batch);
  }

  if (webhook) {
    // Shared by the two cases without a usable target, no account and no stored row. Each also
    // leaves a failed entry in the trigger log, so the missing webhook can be seen outside the
    // program log.
    auto not_configured = [&] {
      common::log::error(kTarget, "[RenderEvent] webhook not configured for current account");
      if (auto r = log_event_trigger(pool, source_ids, "webhook", "failed", std::nullopt, std::string("webhook not configured")); !r)
        common::log::warn(kTarget, "[RenderEvent] log_event_trigger failed: {}", r.error().message());
    };
    if (!account) {
      not_configured();
    } else if (auto cfg = load_webhook_config(pool, *account); !cfg) {
      common::log::error(kTarget, "[RenderEvent] load_webhook_config failed: {}", cfg.error().message());
      // Uses its own text, so a configuration that could not be read is not mistaken for one that
      // was never set.
      if (auto r = log_event_trigger(pool, source_ids, "webhook", "failed", std::nullopt,
                                     "load webhook failed: " + cfg.error().message());
          !r)
        common::log::warn(kTarget, "[RenderEvent] log_event_trigger failed: {}", r.error().message());
    } else if (!*cfg) {
      not_configured();
    } else {
      notification::WebhookNotificationConfig w;
      w.url = (*cfg)->url;
      w.method = (*cfg)->method;
      w.headers = (*cfg)->headers;
      // Exactly one of the two flags is set, the one that fits this result: a failed batch gives
      // false and true. The configuration therefore asks for the very outcome being reported.
      w.notify_on_success = ctx.is_success;
      w.notify_on_failure = !ctx.is_success;
      notify_and_record(app, pool, notification::NotificationConfig{std::move(w)}, ctx, source_ids, "webhook",
                        std::nullopt);
    }
  }
  // Independent of the webhook: it runs after it, whether or not that one was configured or could
  // be loaded.
  if (feishu) {
    notification::ManagedPushNotificationConfig m;
    m.platform = "feishu";
    m.config_id = "user-feishu-config";
    m.notify_on_success = ctx.is_success;
    m.notify_on_failure = !ctx.is_success;
    notify_and_record(app, pool, notification::NotificationConfig{std::move(m)}, ctx, source_ids, "notification",
                      std::string("feishu"));
  }
}

}  // namespace handler

// ---- the tasks

void render_start_task(shell::App& app) {
  // Sent before anything else, so listeners hear of the start even when the capture below is
  // switched off or fails.
  emit_resolve_callback(app, "RenderStart");
  // On by default: only a stored JSON false switches the capture off, and a missing key or another
  // type leaves it on. The keys read through setting_on work the other way round.
  auto v = app.settings().get("renderNotifyExternal");
  if (v && v->is_bool() && !v->as_bool()) return;
  // Taken for every start that gets here, as this task does not check whether start_rendering
  // began the render. render_stop_task decides between the batch and the snapshot.
  auto snapshot = external::capture_external_snapshot(app);
  if (!snapshot) {
    common::log::warn(kTarget, "[RenderStart] capture external session failed: {}", snapshot.error());
    return;
  }
  if (auto st = app.state<state::RenderEventState>()) st->set_external(std::move(*snapshot));
  else common::log::error(kTarget, "[RenderStart] RenderEventState not registered in app state");
}

// Picks one report for the end of a render. A batch left by start_rendering comes first, then the
// jobs that changed since the snapshot, and if neither yields jobs, a general toast. `generic`
// stays true until one of the first two has taken over.
void render_stop_task(shell::App& app) {
  auto st = app.state<state::RenderEventState>();
  auto pool = database::managed_pool(app);
  bool generic = true;
  if (auto batch = st ? st->take() : std::nullopt) {
    (void)st->take_external();  // the batch started here is the one reported
    // A batch started here does not get the general toast, even when the missing pool leaves just
    // a log entry.
    generic = false;
    if (pool) handler::handle_render_stop(app, *pool, std::move(*batch));
    else common::log::error(kTarget, "[RenderStop] SqlitePool not available in app state");
  } else if (st) {
    // The session is used up whether or not the comparison works, so the next stop does not see it
    // again.
    if (auto session = st->take_external()) {
      auto batch = external::resolve_external_batch(*session);
      if (!batch) {
        common::log::warn(kTarget, "[RenderStop] resolve external batch failed: {}", batch.error());
      } else if (batch->empty()) {
        common::log::info(kTarget, "[RenderStop] external diff empty, fallback to generic toast");
      } else if (pool) {
        handler::handle_render_stop(app, *pool, std::move(*batch));
        // Cleared only once the jobs have been handled, so a failed comparison, an empty one or a
        // missing pool still ends in the general toast.
        generic = false;
      } else {
        common::log::error(kTarget, "[RenderStop] SqlitePool not available in app state");
      }
    }
  }
  if (generic) {
    if (auto r = emit_toast(app, "渲染任务结束", "DaVinci Resolve 渲染任务已结束", NotificationType::Info); !r)
      common::log::error(kTarget, "[Resolve Callbacks] Failed to emit toast: {}", r.error().display());
  }
  // Sent last, after the history writes have been tried, so a listener that reloads the history on
  // this event finds the new rows.
  emit_resolve_callback(app, "RenderStop");
}

}  // namespace tavrin_app_lib::resolve::render_event
