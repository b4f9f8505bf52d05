#include "resolve_client/rpc/render.hpp"

#include "resolve_client/rpc/client.hpp"

namespace resolve_client::rpc::api {
namespace {

// The wire side holds nlohmann values; the records go through the shared record layer.
Json to_wire(const std::string& text) { return Json::parse(text); }

template <typename T>
std::expected<T, std::string> from_wire(const Json& v) {
  return common::from_json_string<T>(v.dump());
}

}  // namespace

Json to_json(const RenderSettings& r) {
  auto j = to_wire(common::to_json_string(r));
  // Frame rates are floats on the wire even when whole.
  if (r.framerate) j["Framerate"] = Json(static_cast<double>(*r.framerate));
  return j;
}
Json to_json(const ResolveRenderJob& r) {
  auto j = to_wire(common::to_json_string(r));
  j["PixelAspectRatio"] = Json(r.pixel_aspect_ratio);
  return j;
}
Json to_json(const RenderJobStatus& r) {
  auto j = to_wire(common::to_json_string(r));
  j["CompletionPercentage"] = Json(r.completion_percentage);
  return j;
}

std::expected<RenderSettings, std::string> render_settings_from_json(const Json& v) {
  return from_wire<RenderSettings>(v);
}
std::expected<ResolveRenderJob, std::string> render_job_from_json(const Json& v) {
  return from_wire<ResolveRenderJob>(v);
}
std::expected<RenderJobStatus, std::string> render_job_status_from_json(const Json& v) {
  return from_wire<RenderJobStatus>(v);
}

Json render_settings_payload(const RenderSettings& s) { return strip_null_fields(to_json(s)); }

}  // namespace resolve_client::rpc::api
