/*
 * Declares value types that each wrap one remote handle, so navigating Resolve means calling a
 * method on one proxy and getting the next one back. The usual path starts at the free functions
 * at the end, which need no handle, goes through the project to its media pool, timelines or
 * gallery, and ends at items and node graphs. Failures travel in the returned Result, and the
 * shared reply converters turn the Bridge's JSON into C++ values.
 */
#pragma once
// Typed proxies of Resolve's scripting objects. Every operation is one Bridge
// call: the object's handle first, then the arguments.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.hpp"
#include "resolve_client/error.hpp"
#include "resolve_client/rpc/handle.hpp"
#include "resolve_client/rpc/json.hpp"
#include "resolve_client/rpc/render.hpp"

namespace resolve_client::rpc::api {

using error::Error;
using handle::Handle;
// A Result<bool> has two layers: the call can fail with an Error, or succeed and still carry
// false, so callers need to look at both.
template <typename T>
using Result = common::Expected<T, Error>;

// Reply conversions shared by every proxy.
namespace reply {
Result<std::string> text(const Json& v);
// Returns a bare bool, so unlike the converters around it this one cannot report a reply of an
// unexpected shape.
bool flag(const Json& v);
Result<std::string> setting(const Json& v);
Result<int64_t> whole_number(const Json& v);
Result<int32_t> narrowed_whole_number(const Json& v);
Result<std::vector<Json>> value_list(const Json& v);
Result<double> number(const Json& v);
Result<double> frame_rate(const Json& v);
}  // namespace reply

// The derived proxies add methods but no data, so a proxy is just a handle with a static type.
// Building one around a handle of another kind of object compiles without complaint.
struct ProxyBase {
  Handle handle;
  Json handle_json() const { return handle.to_json(); }
};

// Declared ahead because the proxies name each other in their return types; an inline body that
// creates one of them has to come after its full definition.
struct MediaPool;
struct Folder;
struct MediaPoolItem;
struct Timeline;
struct TimelineItem;
struct Gallery;
struct GalleryStillAlbum;
struct GalleryStill;
struct NodeGraph;

struct ItemTrack {
  std::string track_type;
  int32_t index = 0;
  bool operator==(const ItemTrack&) const = default;
};

// Each end can be absent on its own, and an absent end differs from a mark at frame 0.
struct MarkInOut {
  std::optional<int32_t> in;
  std::optional<int32_t> out;
  bool operator==(const MarkInOut&) const = default;
};

struct ColorVersion {
  std::string name;
  int32_t version_type = 0;
  bool operator==(const ColorVersion&) const = default;
};

struct Project : ProxyBase {
  Result<std::string> get_name() const;
  Result<std::string> get_unique_id() const;
  Result<std::string> get_setting(const std::string& name) const;
  Result<int64_t> get_timeline_count() const;
  Result<MediaPool> get_media_pool() const;
  // Having no current timeline is a success holding nothing. get_media_pool and get_gallery have
  // no such empty state, so absence there can only surface as an Error.
  Result<std::optional<Timeline>> get_current_timeline() const;
  Result<bool> set_current_timeline(const Timeline& t) const;
  Result<Gallery> get_gallery() const;
  Result<bool> export_current_frame_as_still(const std::string& path) const;

  Result<bool> set_render_settings(const RenderSettings& s) const;
  Result<std::string> add_render_job() const;
  // An absent list and an empty list are different arguments; use nullopt when no particular jobs
  // are meant.
  Result<bool> start_rendering(const std::optional<std::vector<std::string>>& job_ids, bool interactive) const;
  Result<bool> is_rendering_in_progress() const;
  Result<std::vector<ResolveRenderJob>> get_render_job_list() const;
  Result<RenderJobStatus> get_render_job_status(const std::string& job_id) const;
  Result<bool> delete_render_job(const std::string& job_id) const;
};

struct ProjectManager : ProxyBase {
  Result<std::optional<Project>> load_project(const std::string& name) const;
  Result<void> save_project() const;
  Result<void> close_project(const Project& p) const;
};

struct MediaPool : ProxyBase {
  Result<Folder> get_root_folder() const;
  Result<Folder> add_sub_folder(const Folder& parent, const std::string& name) const;
  Result<bool> set_current_folder(const Folder& f) const;
  Result<bool> delete_folders(const std::vector<Folder>& folders) const;
  // No target folder is passed: Resolve imports into its current media pool folder, so call
  // set_current_folder first when the destination matters.
  Result<std::vector<Json>> import_media(std::vector<std::string> paths) const;
  Result<void> import_folder_from_file(const std::string& path) const;
  Result<std::vector<TimelineItem>> append_to_timeline(std::vector<Json> values) const;
  // Reports only success, whereas append_to_timeline hands back proxies of the new items.
  Result<bool> append_to_timeline_placed(std::vector<Json> values) const;
  Result<bool> delete_clips(std::vector<Json> values) const;
  Result<std::optional<Timeline>> create_empty_timeline(const std::string& name) const;
  Result<bool> delete_timelines(const std::vector<Timeline>& timelines) const;
};

struct Folder : ProxyBase {
  Result<std::vector<MediaPoolItem>> get_clip_list() const;
  Result<std::vector<Folder>> get_sub_folder_list() const;
  Result<std::string> get_name() const;
};

struct MediaPoolItem : ProxyBase {
  // The value stays raw Json, leaving its conversion to the caller; get_clip_name and get_fps
  // return typed values instead.
  Result<Json> get_clip_property(const std::optional<std::string>& name) const;
  Result<std::string> get_clip_name() const;
  Result<double> get_fps() const;
  Result<void> set_clip_property(const std::string& name, const std::string& value) const;
};

struct Timeline : ProxyBase {
  Result<std::string> get_name() const;
  Result<std::string> get_setting(const std::string& name) const;
  Result<int64_t> get_start_frame() const;
  Result<int64_t> get_end_frame() const;
  // Tracks are addressed by type and index together, and Resolve counts from 1 within each type: a
  // count of 3 for "audio" means indexes 1 to 3.
  Result<int32_t> get_track_count(const std::string& track_type) const;
  Result<bool> add_track(const std::string& track_type, const std::optional<std::string>& sub_type) const;
  Result<std::string> get_track_name(const std::string& track_type, int32_t index) const;
  Result<bool> get_is_track_enabled(const std::string& track_type, int32_t index) const;
  Result<bool> set_track_enable(const std::string& track_type, int32_t index, bool enabled) const;
  Result<std::string> get_current_timecode() const;
  Result<bool> set_current_timecode(const std::string& tc) const;
  Result<std::optional<TimelineItem>> get_current_video_item() const;
  Result<std::vector<TimelineItem>> get_item_list_in_track(const std::string& track_type, int32_t index) const;
  Result<std::string> get_start_timecode() const;
  Result<MarkInOut> get_mark_in_out() const;
  Result<std::optional<GalleryStill>> grab_still() const;
};

struct TimelineItem : ProxyBase {
  Result<std::string> get_name() const;
  // A double even when subframe is false, while the source frame getters below return whole
  // numbers.
  Result<double> get_start(bool subframe) const;
  Result<double> get_end(bool subframe) const;
  Result<int64_t> get_source_start_frame() const;
  Result<int64_t> get_source_end_frame() const;
  Result<std::optional<MediaPoolItem>> get_media_pool_item() const;
  Result<ItemTrack> get_track_type_and_index() const;
  Result<NodeGraph> get_node_graph(std::optional<int32_t> layer = std::nullopt) const;
  Result<ColorVersion> get_current_version() const;
  // Name and type together pick the version. To come back to a grade later, keep the ColorVersion
  // from get_current_version: {"A", 0} is restored with load_version_by_name("A", 0).
  Result<bool> load_version_by_name(const std::string& name, int32_t type) const;
  Result<void> delete_version_by_name(const std::string& name, int32_t type) const;
};

struct Gallery : ProxyBase {
  Result<GalleryStillAlbum> get_current_still_album() const;
};

// Has no operations of its own; it is obtained from Timeline::grab_still and passed to the album's
// export and delete calls.
struct GalleryStill : ProxyBase {};

struct GalleryStillAlbum : ProxyBase {
  // The reply does not name the written files, so a caller has to find them through the folder and
  // prefix it passed.
  Result<bool> export_stills(const std::vector<GalleryStill>& stills, const std::string& folder,
                             const std::string& prefix, const std::string& format) const;
  Result<bool> delete_stills(const std::vector<GalleryStill>& stills) const;
};

struct NodeGraph : ProxyBase {
  Result<bool> apply_grade_from_drx(const std::string& path, int32_t grade_mode) const;
  Result<void> reset_all_grades() const;
};

// Application level: no handle element.
Result<ProjectManager> get_project_manager();
Result<bool> open_page(const std::string& page);
Result<std::string> get_current_page();
Result<Project> get_current_project();
Result<std::string> get_version_string();
Result<void> quit_bridge();

}  // namespace resolve_client::rpc::api
