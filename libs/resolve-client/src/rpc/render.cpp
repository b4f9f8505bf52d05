/*
 * Converts render records to and from JSON through the shared record helpers, then sets chosen
 * number fields again as doubles, so that a whole value keeps its float form.
 */
#include "common/result.hpp"
#include "resolve_client/rpc/render.hpp"

#include "resolve_client/rpc/client.hpp"
#include "common/record.hpp"

namespace resolve_client::rpc::api {

Json to_json(const RenderSettings& r) {
  // Named with its namespace, since the overload here would otherwise call itself.
  auto j = common::to_json(r);
  // Frame rates are floats on the wire even when whole.
  if (r.framerate) j.set("Framerate", Json(static_cast<double>(*r.framerate)));
  return j;
}
Json to_json(const ResolveRenderJob& r) {
  auto j = common::to_json(r);
  j.set("PixelAspectRatio", Json(r.pixel_aspect_ratio));
  return j;
}
Json to_json(const RenderJobStatus& r) {
  auto j = common::to_json(r);
  // A finished job's 100 is thus written as 100.0.
  j.set("CompletionPercentage", Json(r.completion_percentage));
  return j;
}

common::Expected<RenderSettings, std::string> render_settings_from_json(const Json& v) {
  return common::from_json<RenderSettings>(v);
}
common::Expected<ResolveRenderJob, std::string> render_job_from_json(const Json& v) {
  return common::from_json<ResolveRenderJob>(v);
}
common::Expected<RenderJobStatus, std::string> render_job_status_from_json(const Json& v) {
  return common::from_json<RenderJobStatus>(v);
}

// Unset fields are left out of the request instead of being sent as null.
Json render_settings_payload(const RenderSettings& s) { return strip_null_fields(to_json(s)); }

}  // namespace resolve_client::rpc::api
