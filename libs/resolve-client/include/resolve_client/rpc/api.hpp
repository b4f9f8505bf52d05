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
template <typename T>
using Result = common::Expected<T, Error>;

// Reply conversions shared by every proxy.
namespace reply {
[[nodiscard]] Result<std::string> text(const Json& v);
bool flag(const Json& v);
[[nodiscard]] Result<std::string> setting(const Json& v);
[[nodiscard]] Result<int64_t> whole_number(const Json& v);
[[nodiscard]] Result<int32_t> narrowed_whole_number(const Json& v);
[[nodiscard]] Result<std::vector<Json>> value_list(const Json& v);
[[nodiscard]] Result<double> number(const Json& v);
[[nodiscard]] Result<double> frame_rate(const Json& v);
}  // namespace reply

struct ProxyBase {
  Handle handle;
  Json handle_json() const { return handle.to_json(); }
};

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
  [[nodiscard]] Result<std::string> get_name() const;
  [[nodiscard]] Result<std::string> get_unique_id() const;
  [[nodiscard]] Result<std::string> get_setting(const std::string& name) const;
  [[nodiscard]] Result<int64_t> get_timeline_count() const;
  [[nodiscard]] Result<MediaPool> get_media_pool() const;
  [[nodiscard]] Result<std::optional<Timeline>> get_current_timeline() const;
  [[nodiscard]] Result<bool> set_current_timeline(const Timeline& t) const;
  [[nodiscard]] Result<Gallery> get_gallery() const;
  [[nodiscard]] Result<bool> export_current_frame_as_still(const std::string& path) const;

  [[nodiscard]] Result<bool> load_render_preset(const std::string& name) const;
  [[nodiscard]] Result<bool> set_render_settings(const RenderSettings& s) const;
  [[nodiscard]] Result<std::string> add_render_job() const;
  [[nodiscard]] Result<bool> start_rendering(const std::optional<std::vector<std::string>>& job_ids, bool interactive) const;
  [[nodiscard]] Result<bool> is_rendering_in_progress() const;
  [[nodiscard]] Result<std::vector<ResolveRenderJob>> get_render_job_list() const;
  [[nodiscard]] Result<RenderJobStatus> get_render_job_status(const std::string& job_id) const;
  [[nodiscard]] Result<bool> delete_render_job(const std::string& job_id) const;
};

struct ProjectManager : ProxyBase {
  [[nodiscard]] Result<std::optional<Project>> load_project(const std::string& name) const;
  [[nodiscard]] Result<void> save_project() const;
  [[nodiscard]] Result<void> close_project(const Project& p) const;
};

struct MediaPool : ProxyBase {
  [[nodiscard]] Result<Folder> get_root_folder() const;
  [[nodiscard]] Result<Folder> add_sub_folder(const Folder& parent, const std::string& name) const;
  [[nodiscard]] Result<bool> set_current_folder(const Folder& f) const;
  [[nodiscard]] Result<bool> delete_folders(const std::vector<Folder>& folders) const;
  [[nodiscard]] Result<std::vector<Json>> import_media(std::vector<std::string> paths) const;
  [[nodiscard]] Result<std::vector<Json>> import_clip_infos(std::vector<Json> infos) const;
  [[nodiscard]] Result<void> import_folder_from_file(const std::string& path) const;
  [[nodiscard]] Result<std::vector<TimelineItem>> append_to_timeline(std::vector<Json> values) const;
  [[nodiscard]] Result<bool> append_to_timeline_placed(std::vector<Json> values) const;
  [[nodiscard]] Result<bool> delete_clips(std::vector<Json> values) const;
  [[nodiscard]] Result<std::optional<Timeline>> create_empty_timeline(const std::string& name) const;
  [[nodiscard]] Result<bool> delete_timelines(const std::vector<Timeline>& timelines) const;
};

struct Folder : ProxyBase {
  [[nodiscard]] Result<std::vector<MediaPoolItem>> get_clip_list() const;
  [[nodiscard]] Result<std::vector<Folder>> get_sub_folder_list() const;
  [[nodiscard]] Result<std::string> get_name() const;
};

struct MediaPoolItem : ProxyBase {
  [[nodiscard]] Result<Json> get_clip_property(const std::optional<std::string>& name) const;
  [[nodiscard]] Result<std::string> get_clip_name() const;
  [[nodiscard]] Result<double> get_fps() const;
  [[nodiscard]] Result<void> set_clip_property(const std::string& name, const std::string& value) const;
};

struct Timeline : ProxyBase {
  [[nodiscard]] Result<std::string> get_name() const;
  [[nodiscard]] Result<std::string> get_setting(const std::string& name) const;
  [[nodiscard]] Result<int64_t> get_start_frame() const;
  [[nodiscard]] Result<int64_t> get_end_frame() const;
  [[nodiscard]] Result<int32_t> get_track_count(const std::string& track_type) const;
  [[nodiscard]] Result<bool> add_track(const std::string& track_type, const std::optional<std::string>& sub_type) const;
  [[nodiscard]] Result<std::string> get_track_name(const std::string& track_type, int32_t index) const;
  [[nodiscard]] Result<bool> get_is_track_enabled(const std::string& track_type, int32_t index) const;
  [[nodiscard]] Result<bool> set_track_enable(const std::string& track_type, int32_t index, bool enabled) const;
  [[nodiscard]] Result<std::string> get_current_timecode() const;
  [[nodiscard]] Result<bool> set_current_timecode(const std::string& tc) const;
  [[nodiscard]] Result<std::optional<TimelineItem>> get_current_video_item() const;
  [[nodiscard]] Result<std::vector<TimelineItem>> get_item_list_in_track(const std::string& track_type, int32_t index) const;
  [[nodiscard]] Result<std::string> get_start_timecode() const;
  [[nodiscard]] Result<MarkInOut> get_mark_in_out() const;
  [[nodiscard]] Result<std::optional<GalleryStill>> grab_still() const;
};

struct TimelineItem : ProxyBase {
  [[nodiscard]] Result<bool> set_clip_color(const std::string& color) const;
  [[nodiscard]] Result<std::string> get_name() const;
  [[nodiscard]] Result<double> get_start(bool subframe) const;
  [[nodiscard]] Result<double> get_end(bool subframe) const;
  [[nodiscard]] Result<int64_t> get_source_start_frame() const;
  [[nodiscard]] Result<int64_t> get_source_end_frame() const;
  [[nodiscard]] Result<std::optional<MediaPoolItem>> get_media_pool_item() const;
  [[nodiscard]] Result<ItemTrack> get_track_type_and_index() const;
  [[nodiscard]] Result<NodeGraph> get_node_graph(std::optional<int32_t> layer = std::nullopt) const;
  [[nodiscard]] Result<ColorVersion> get_current_version() const;
  [[nodiscard]] Result<void> add_version(const std::string& name, int32_t type) const;
  [[nodiscard]] Result<bool> load_version_by_name(const std::string& name, int32_t type) const;
  [[nodiscard]] Result<void> delete_version_by_name(const std::string& name, int32_t type) const;
};

struct Gallery : ProxyBase {
  [[nodiscard]] Result<GalleryStillAlbum> get_current_still_album() const;
};

struct GalleryStill : ProxyBase {};

struct GalleryStillAlbum : ProxyBase {
  [[nodiscard]] Result<bool> export_stills(const std::vector<GalleryStill>& stills, const std::string& folder,
                             const std::string& prefix, const std::string& format) const;
  [[nodiscard]] Result<bool> delete_stills(const std::vector<GalleryStill>& stills) const;
};

struct NodeGraph : ProxyBase {
  [[nodiscard]] Result<bool> apply_grade_from_drx(const std::string& path, int32_t grade_mode) const;
  [[nodiscard]] Result<void> reset_all_grades() const;
};

// Application level: no handle element.
[[nodiscard]] Result<ProjectManager> get_project_manager();
[[nodiscard]] Result<bool> open_page(const std::string& page);
[[nodiscard]] Result<std::string> get_current_page();
[[nodiscard]] Result<Project> get_current_project();
[[nodiscard]] Result<std::string> get_version_string();
[[nodiscard]] Result<void> quit_bridge();

}  // namespace resolve_client::rpc::api
