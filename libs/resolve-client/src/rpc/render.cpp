#include "common/result.hpp"
#include "resolve_client/rpc/render.hpp"

#include "resolve_client/rpc/client.hpp"
#include "common/record.hpp"

namespace resolve_client::rpc::api {
namespace {

// Records go through the shared record layer and its JSON value; the wire side holds nlohmann
// values, converted node by node.
template <typename T>
Json record_to_wire(const T& r) {
  auto j = to_wire(common::to_json(r));
  return j ? std::move(*j) : Json::object();  // records are shallow: the depth limit is never reached
}

template <typename T>
[[nodiscard]] std::expected<T, std::string> from_wire(const Json& v) {
  auto value = TAVRIN_TRY(to_value(v));
  return common::from_json<T>(value);
}

}  // namespace

Json to_json(const RenderSettings& r) {
  auto j = record_to_wire(r);
  // Frame rates are floats on the wire even when whole.
  if (r.framerate) j["Framerate"] = Json(static_cast<double>(*r.framerate));
  return j;
}
Json to_json(const ResolveRenderJob& r) {
  auto j = record_to_wire(r);
  j["PixelAspectRatio"] = Json(r.pixel_aspect_ratio);
  return j;
}
Json to_json(const RenderJobStatus& r) {
  auto j = record_to_wire(r);
  j["CompletionPercentage"] = Json(r.completion_percentage);
  return j;
}

[[nodiscard]] std::expected<RenderSettings, std::string> render_settings_from_json(const Json& v) {
  return from_wire<RenderSettings>(v);
}
[[nodiscard]] std::expected<ResolveRenderJob, std::string> render_job_from_json(const Json& v) {
  return from_wire<ResolveRenderJob>(v);
}
[[nodiscard]] std::expected<RenderJobStatus, std::string> render_job_status_from_json(const Json& v) {
  return from_wire<RenderJobStatus>(v);
}

Json render_settings_payload(const RenderSettings& s) { return strip_null_fields(to_json(s)); }

}  // namespace resolve_client::rpc::api
