#pragma once
// The current timeline of the open project and the project's media pool, which both subtitle imports start from.
#include <expected>
#include <string>
#include "common/result.hpp"

#include "resolve_client/rpc/api.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::asr::subtitle {

struct TimelineContext {
  resolve_client::rpc::api::Timeline timeline;
  resolve_client::rpc::api::MediaPool pool;
};

// Failures are recognition errors with the texts the interface shows.
inline ::tavrin_app_lib::error::Result<TimelineContext> open_timeline_context() {
  namespace api = resolve_client::rpc::api;
  auto fail = [](std::string m) { return std::unexpected(::tavrin_app_lib::error::Error::asr(std::move(m))); };
  auto project = api::get_current_project();
  if (!project) return fail("Failed to get current project: " + project.error().display());
  auto timeline = project->get_current_timeline();
  if (!timeline) return fail("Failed to get current timeline: " + timeline.error().display());
  if (!*timeline) return fail("No timeline is currently open");
  auto pool = project->get_media_pool();
  if (!pool) return fail("Failed to get media pool: " + pool.error().display());
  return TimelineContext{std::move(**timeline), std::move(*pool)};
}

}  // namespace tavrin_app_lib::asr::subtitle
