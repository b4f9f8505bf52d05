/*
 * Wraps the Resolve scripting API as typed C++ methods over JSON RPC. Each method builds its
 * parameters, usually with on(), which puts the object's own handle first, sends them through
 * call(), and hands the reply to a converter by way of then(). Transport errors pass through
 * unchanged, while a reply of the wrong shape mostly becomes invalid_response. Helpers differ in
 * how strict they are: flags read unexpected replies as false, optional handles read them as
 * nullopt, and ignored calls don't look at the reply at all.
 */
#include "common/result.hpp"
#include "resolve_client/rpc/api.hpp"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "../log.hpp"
#include "resolve_client/rpc/client.hpp"
#include "wire.hpp"

namespace resolve_client::rpc::api {
namespace {

constexpr const char* kApiTarget = "resolve_client::rpc::api";

// Methods on an object use a bare name such as "GetName", which is the same for projects, folders
// and timelines, so the handle in the first parameter tells them apart.
Result<Json> call(std::string_view path, std::vector<Json> params) {
  return rpc_call_async(path, std::move(params));
}

// Params of a method on `self`: its handle object, then the arguments.
template <typename... A>
std::vector<Json> on(const ProxyBase& self, A&&... args) {
  // Arguments keep their order after the handle: on(timeline, "video", 2) gives [handle, "video",
  // 2]. The remote side gets them by position, so swapping two arguments changes the call.
  std::vector<Json> p;
  p.reserve(1 + sizeof...(A));
  p.push_back(self.handle_json());
  (p.push_back(Json(std::forward<A>(args))), ...);
  return p;
}

// Packs the handles into one array that travels as a single argument, not as one argument per
// object. An empty list is sent as an empty array.
template <typename P>
Json handles_array(const std::vector<P>& list) {
  Json a = Json::array();
  for (const auto& x : list) a.push(x.handle_json());
  return a;
}

// Consumes the values and wraps them as one array argument, for calls that take a list.
Json values_array(std::vector<Json> values) {
  Json a = Json::array();
  for (auto& v : values) a.push(std::move(v));
  return a;
}

// For objects that must exist: a reply without a handle is an error. Use optional_handle_reply()
// where having no object is a normal answer.
template <typename P>
Result<P> handle_reply(const Json& v) {
  auto id = handle::optional_handle_id(v);
  if (!id) return std::unexpected(Error::invalid_response());
  return P{{Handle::make(std::move(*id))}};
}

// Any reply without a handle gives nullopt, so null and a malformed reply look the same to the
// caller.
template <typename P>
std::optional<P> optional_handle_reply(const Json& v) {
  auto id = handle::optional_handle_id(v);
  if (!id) return std::nullopt;
  return P{{Handle::make(std::move(*id))}};
}

// The reply must be an array, but elements without a handle are skipped. The result can be shorter
// than the reply, so positions in it needn't match those on the remote side.
template <typename P>
Result<std::vector<P>> handle_list_reply(const Json& v) {
  if (!v.is_array()) return std::unexpected(Error::invalid_response());
  std::vector<P> out;
  for (const auto& e : v.as_array())
    if (auto id = handle::optional_handle_id(e)) out.push_back(P{{Handle::make(std::move(*id))}});
  return out;
}

// Runs convert only if the call succeeded; otherwise the call's error is returned as it is. The
// JSON value is local to this function, so convert must return data that doesn't point into it.
template <typename T, typename F>
Result<T> then(Result<Json> r, F&& convert) {
  auto v = TAVRIN_TRY(std::move(r));
  return convert(v);
}

// An error here means that the call itself failed. A reply that isn't the boolean true comes back
// as a successful result holding false.
Result<bool> flag_call(std::string_view path, std::vector<Json> params) {
  return then<bool>(call(path, std::move(params)), [](const Json& v) -> Result<bool> { return reply::flag(v); });
}

// Success means only that the call went through: even a reply of false is dropped.
Result<void> ignored_call(std::string_view path, std::vector<Json> params) {
  TAVRIN_TRY_VOID(call(path, std::move(params)));
  return {};
}

Result<std::string> text_call(std::string_view path, std::vector<Json> params) {
  return then<std::string>(call(path, std::move(params)), reply::text);
}

// Accepts integers only; a value stored as a double gives nullopt even if it is whole, and so does
// an unsigned value above the int64_t maximum.
std::optional<int64_t> as_i64(const Json& v) {
  if (v.type() == common::json::Type::Int) return v.as_int();
  if (v.type() == common::json::Type::UInt) {
    auto u = v.as_uint();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
  }
  return std::nullopt;
}

// Keeps the low 32 bits instead of clamping: 4294967297 becomes 1 and 2147483648 becomes
// -2147483648. The casts go through unsigned types so that the wrap is explicit.
int32_t low32(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

std::string shortest_decimal(double d) {
  // Fixed notation of a very large or very small double runs to over 300 characters, which this
  // buffer holds.
  char buf[512];
  // Without a precision, to_chars writes the fewest digits that read back to the same double:
  // 23.976 stays "23.976", where std::to_string would give "23.976000".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (res.ec != std::errc()) return std::to_string(d);
  return std::string(buf, res.ptr);
}

}  // namespace

namespace reply {

Result<std::string> text(const Json& v) {
  if (!v.is_string()) return std::unexpected(Error::invalid_response());
  return v.as_string();
}

// Strict about type: null, 1 and "true" all count as false.
bool flag(const Json& v) { return v.is_bool() && v.as_bool(); }

// Settings may arrive as text or as numbers, and callers always get text. Integers are tried
// before doubles so that large ones keep all their digits: 24 gives "24" and 23.976 gives
// "23.976". Booleans, null, arrays and objects are errors.
Result<std::string> setting(const Json& v) {
  if (v.is_string()) return v.as_string();
  if (auto i = as_i64(v)) return std::to_string(*i);
  if (v.is_number()) return shortest_decimal(v.as_double());
  return std::unexpected(Error::invalid_response());
}

Result<int64_t> whole_number(const Json& v) {
  if (auto i = as_i64(v)) return *i;
  return std::unexpected(Error::invalid_response());
}

// Non-integers are rejected first, then the value is cut to 32 bits by low32(), which doesn't
// report overflow.
Result<int32_t> narrowed_whole_number(const Json& v) {
  auto r = TAVRIN_TRY(whole_number(v));
  return low32(r);
}

// Checks only that the reply is an array; the elements are passed on unchecked.
Result<std::vector<Json>> value_list(const Json& v) {
  if (!v.is_array()) return std::unexpected(Error::invalid_response());
  return v.as_array();
}

Result<double> number(const Json& v) {
  if (!v.is_number()) return std::unexpected(Error::invalid_response());
  return v.as_double();
}

// The rate may come as a number or as numeric text, so both 25 and "23.976" are accepted.
Result<double> frame_rate(const Json& v) {
  if (v.is_number()) return v.as_double();
  if (!v.is_string()) return std::unexpected(Error::invalid_response());
  const auto& s = v.as_string();
  double d = 0;
  auto res = std::from_chars(s.data(), s.data() + s.size(), d);
  // The whole text must be consumed: "24 fps" stops at the space and is refused, and " 24" fails
  // because from_chars doesn't skip leading whitespace.
  if (s.empty() || res.ec != std::errc() || res.ptr != s.data() + s.size())
    return std::unexpected(Error::invalid_response());
  return d;
}

}  // namespace reply

// ---- application level ----

Result<ProjectManager> get_project_manager() {
  // Takes no handle, because this is where the chain of handles starts.
  return then<ProjectManager>(call("Resolve.GetProjectManager", {}), handle_reply<ProjectManager>);
}

Result<bool> open_page(const std::string& page) { return flag_call("Resolve.OpenPage", {Json(page)}); }

Result<std::string> get_current_page() { return text_call("Resolve.GetCurrentPage", {}); }

Result<std::string> get_version_string() { return text_call("Resolve.GetVersionString", {}); }

Result<void> quit_bridge() { return ignored_call("Bridge.Quit", {}); }

Result<Project> get_current_project() {
  // Costs two round trips, since a fresh project manager handle is fetched on each call.
  auto pm = TAVRIN_TRY(get_project_manager());
  auto r = TAVRIN_TRY(call("GetCurrentProject", on(pm)));
  // Null gets its own branch only for a clearer log line; the caller sees invalid_response for
  // both null and a reply without a handle.
  if (r.is_null()) {
    RC_LOG(error, kApiTarget, "GetCurrentProject returned null - no project is currently open");
    return std::unexpected(Error::invalid_response());
  }
  if (auto id = handle::optional_handle_id(r)) return Project{{Handle::make(std::move(*id))}};
  RC_LOG(error, kApiTarget, "Failed to extract handle from response: {}", wire::dump(r));
  return std::unexpected(Error::invalid_response());
}

// ---- project manager ----

Result<std::optional<Project>> ProjectManager::load_project(const std::string& name) const {
  // A project that could not be loaded shows up as nullopt, not as an error, if the reply carries
  // no handle. Callers must check both levels of the result.
  return then<std::optional<Project>>(call("LoadProject", on(*this, name)), [](const Json& v) {
    return Result<std::optional<Project>>(optional_handle_reply<Project>(v));
  });
}
Result<void> ProjectManager::save_project() const { return ignored_call("SaveProject", on(*this)); }
// The reply is dropped, so a refusal to close isn't visible to the caller.
Result<void> ProjectManager::close_project(const Project& p) const {
  return ignored_call("CloseProject", on(*this, p.handle_json()));
}

// ---- project ----

Result<std::string> Project::get_name() const { return text_call("GetName", on(*this)); }
Result<std::string> Project::get_unique_id() const { return text_call("GetUniqueId", on(*this)); }
Result<std::string> Project::get_setting(const std::string& name) const {
  return then<std::string>(call("GetSetting", on(*this, name)), reply::setting);
}
Result<int64_t> Project::get_timeline_count() const {
  return then<int64_t>(call("GetTimelineCount", on(*this)), reply::whole_number);
}
Result<MediaPool> Project::get_media_pool() const {
  return then<MediaPool>(call("GetMediaPool", on(*this)), handle_reply<MediaPool>);
}
Result<std::optional<Timeline>> Project::get_current_timeline() const {
  // No current timeline is a normal state here, unlike get_media_pool(), where a missing handle is
  // an error.
  return then<std::optional<Timeline>>(call("GetCurrentTimeline", on(*this)), [](const Json& v) {
    return Result<std::optional<Timeline>>(optional_handle_reply<Timeline>(v));
  });
}
Result<bool> Project::set_current_timeline(const Timeline& t) const {
  return flag_call("SetCurrentTimeline", on(*this, t.handle_json()));
}
Result<Gallery> Project::get_gallery() const {
  return then<Gallery>(call("GetGallery", on(*this)), handle_reply<Gallery>);
}
Result<bool> Project::export_current_frame_as_still(const std::string& path) const {
  return flag_call("ExportCurrentFrameAsStill", on(*this, path));
}
Result<bool> Project::set_render_settings(const RenderSettings& s) const {
  Json payload;
  // Building the payload can throw; catching here keeps the method's promise to report failures
  // through Result. Nothing has been sent to Resolve at that point.
  try {
    payload = render_settings_payload(s);
  } catch (const std::exception& e) {
    RC_LOG(error, kApiTarget, "Failed to serialize RenderSettings: {}", e.what());
    return std::unexpected(Error::invalid_response());
  }
  return flag_call("SetRenderSettings", on(*this, std::move(payload)));
}
Result<std::string> Project::add_render_job() const { return text_call("AddRenderJob", on(*this)); }
Result<bool> Project::start_rendering(const std::optional<std::vector<std::string>>& job_ids,
                                      bool interactive) const {
  auto params = on(*this);
  // Job ids are sent as separate arguments, not as an array: ids a and b give [handle, "a", "b"],
  // and interactive is then not sent. Without a list the call is [handle, interactive]. A list
  // that is present but empty sends the handle alone.
  if (job_ids) {
    for (const auto& id : *job_ids) params.push_back(Json(id));
  } else {
    params.push_back(Json(interactive));
  }
  return flag_call("StartRendering", std::move(params));
}
Result<bool> Project::is_rendering_in_progress() const { return flag_call("IsRenderingInProgress", on(*this)); }
Result<std::vector<ResolveRenderJob>> Project::get_render_job_list() const {
  auto r = TAVRIN_TRY(call("GetRenderJobList", on(*this)));
  // A reply that isn't an array fails the whole call, while a single bad entry further down is
  // only logged and skipped. The returned list can therefore be shorter than the render queue.
  if (!r.is_array()) {
    RC_LOG(error, kApiTarget, "GetRenderJobList did not return an array, got: {}", wire::dump(r));
    return std::unexpected(Error::invalid_response());
  }
  std::vector<ResolveRenderJob> jobs;
  for (const auto& e : r.as_array()) {
    auto job = render_job_from_json(e);
    if (job) jobs.push_back(std::move(*job));
    else RC_LOG(warn, kApiTarget, "Failed to parse render job: {}, error: {}", wire::dump(e), job.error());
  }
  return jobs;
}
Result<RenderJobStatus> Project::get_render_job_status(const std::string& job_id) const {
  auto r = TAVRIN_TRY(call("GetRenderJobStatus", on(*this, job_id)));
  auto st = render_job_status_from_json(r);
  // The parse detail goes to the log only; the caller gets the generic invalid_response.
  if (!st) {
    RC_LOG(error, kApiTarget, "Failed to parse RenderJobStatus: {}", st.error());
    return std::unexpected(Error::invalid_response());
  }
  return *st;
}
Result<bool> Project::delete_render_job(const std::string& job_id) const {
  return flag_call("DeleteRenderJob", on(*this, job_id));
}

// ---- media pool ----

Result<Folder> MediaPool::get_root_folder() const {
  return then<Folder>(call("GetRootFolder", on(*this)), handle_reply<Folder>);
}
Result<Folder> MediaPool::add_sub_folder(const Folder& parent, const std::string& name) const {
  // The parent's handle comes before the name, after the pool's own handle, so three parameters
  // are sent.
  return then<Folder>(call("AddSubFolder", on(*this, parent.handle_json(), name)), handle_reply<Folder>);
}
Result<bool> MediaPool::set_current_folder(const Folder& f) const {
  return flag_call("SetCurrentFolder", on(*this, f.handle_json()));
}
Result<bool> MediaPool::delete_folders(const std::vector<Folder>& folders) const {
  return flag_call("DeleteFolders", on(*this, handles_array(folders)));
}
Result<std::vector<Json>> MediaPool::import_media(std::vector<std::string> paths) const {
  // All paths go out as one array argument. The reply's elements come back as raw JSON, so the
  // caller has to extract any handles.
  Json a = Json::array();
  for (auto& p : paths) a.push(std::move(p));
  return then<std::vector<Json>>(call("ImportMedia", on(*this, std::move(a))), reply::value_list);
}
Result<void> MediaPool::import_folder_from_file(const std::string& path) const {
  return ignored_call("ImportFolderFromFile", on(*this, path));
}
Result<std::vector<TimelineItem>> MediaPool::append_to_timeline(std::vector<Json> values) const {
  // Needs an array reply: a plain true or null from Resolve is an error here. Use
  // append_to_timeline_placed() when only success matters.
  return then<std::vector<TimelineItem>>(call("AppendToTimeline", on(*this, values_array(std::move(values)))),
                                         handle_list_reply<TimelineItem>);
}
Result<bool> MediaPool::append_to_timeline_placed(std::vector<Json> values) const {
  return then<bool>(call("AppendToTimeline", on(*this, values_array(std::move(values)))),
                    [](const Json& v) -> Result<bool> {
                      // Accepts either a non-empty array or true as success. An empty array,
                      // false, null or any other value gives false, and the elements aren't
                      // checked for handles.
                      return (v.is_array() && !v.as_array().empty()) || (v.is_bool() && v.as_bool());
                    });
}
Result<bool> MediaPool::delete_clips(std::vector<Json> values) const {
  return flag_call("DeleteClips", on(*this, values_array(std::move(values))));
}
Result<std::optional<Timeline>> MediaPool::create_empty_timeline(const std::string& name) const {
  // A timeline that wasn't created comes back as nullopt inside a successful result.
  return then<std::optional<Timeline>>(call("CreateEmptyTimeline", on(*this, name)), [](const Json& v) {
    return Result<std::optional<Timeline>>(optional_handle_reply<Timeline>(v));
  });
}
Result<bool> MediaPool::delete_timelines(const std::vector<Timeline>& timelines) const {
  return flag_call("DeleteTimelines", on(*this, handles_array(timelines)));
}

// ---- folders and media-pool items ----

Result<std::vector<MediaPoolItem>> Folder::get_clip_list() const {
  return then<std::vector<MediaPoolItem>>(call("GetClipList", on(*this)), handle_list_reply<MediaPoolItem>);
}
Result<std::vector<Folder>> Folder::get_sub_folder_list() const {
  return then<std::vector<Folder>>(call("GetSubFolderList", on(*this)), handle_list_reply<Folder>);
}
Result<std::string> Folder::get_name() const { return text_call("GetName", on(*this)); }

// Without a name no second argument is sent, not even null. The reply is returned as raw JSON, and
// get_clip_name() and get_fps() convert it for their own property.
Result<Json> MediaPoolItem::get_clip_property(const std::optional<std::string>& name) const {
  auto params = on(*this);
  if (name) params.push_back(Json(*name));
  return call("GetClipProperty", std::move(params));
}
Result<std::string> MediaPoolItem::get_clip_name() const {
  return then<std::string>(get_clip_property(std::string("Clip Name")), reply::text);
}
Result<double> MediaPoolItem::get_fps() const {
  // Uses the frame_rate converter because the property may be a number or text; reply::number
  // would refuse the text form.
  return then<double>(get_clip_property(std::string("FPS")), reply::frame_rate);
}
Result<void> MediaPoolItem::set_clip_property(const std::string& name, const std::string& value) const {
  // The reply is dropped, so a property that Resolve declined to change isn't reported.
  return ignored_call("SetClipProperty", on(*this, name, value));
}

// ---- timelines and items ----

Result<std::string> Timeline::get_name() const { return text_call("GetName", on(*this)); }
Result<std::string> Timeline::get_setting(const std::string& name) const {
  return then<std::string>(call("GetSetting", on(*this, name)), reply::setting);
}
Result<int64_t> Timeline::get_start_frame() const {
  return then<int64_t>(call("GetStartFrame", on(*this)), reply::whole_number);
}
Result<int64_t> Timeline::get_end_frame() const {
  return then<int64_t>(call("GetEndFrame", on(*this)), reply::whole_number);
}
Result<int32_t> Timeline::get_track_count(const std::string& track_type) const {
  return then<int32_t>(call("GetTrackCount", on(*this, track_type)), reply::narrowed_whole_number);
}
Result<bool> Timeline::add_track(const std::string& track_type, const std::optional<std::string>& sub_type) const {
  auto params = on(*this, track_type);
  // The sub type is left out when absent, so the remote side applies its own default.
  if (sub_type) params.push_back(Json(*sub_type));
  return flag_call("AddTrack", std::move(params));
}
Result<std::string> Timeline::get_track_name(const std::string& track_type, int32_t index) const {
  return text_call("GetTrackName", on(*this, track_type, index));
}
Result<bool> Timeline::get_is_track_enabled(const std::string& track_type, int32_t index) const {
  return then<bool>(call("GetIsTrackEnabled", on(*this, track_type, index)), [](const Json& v) -> Result<bool> {
    // The reverse of reply::flag: a track counts as enabled unless the reply is exactly false, so
    // null or an unexpected type gives true.
    return !(v.is_bool() && !v.as_bool());
  });
}
Result<bool> Timeline::set_track_enable(const std::string& track_type, int32_t index, bool enabled) const {
  return flag_call("SetTrackEnable", on(*this, track_type, index, enabled));
}
Result<std::string> Timeline::get_current_timecode() const { return text_call("GetCurrentTimecode", on(*this)); }
Result<bool> Timeline::set_current_timecode(const std::string& tc) const {
  return flag_call("SetCurrentTimecode", on(*this, tc));
}
Result<std::optional<TimelineItem>> Timeline::get_current_video_item() const {
  return then<std::optional<TimelineItem>>(call("GetCurrentVideoItem", on(*this)), [](const Json& v) {
    return Result<std::optional<TimelineItem>>(optional_handle_reply<TimelineItem>(v));
  });
}
Result<std::vector<TimelineItem>> Timeline::get_item_list_in_track(const std::string& track_type,
                                                                   int32_t index) const {
  return then<std::vector<TimelineItem>>(call("GetItemListInTrack", on(*this, track_type, index)),
                                         handle_list_reply<TimelineItem>);
}
Result<std::string> Timeline::get_start_timecode() const { return text_call("GetStartTimecode", on(*this)); }
Result<MarkInOut> Timeline::get_mark_in_out() const {
  return then<MarkInOut>(call("GetMarkInOut", on(*this)), [](const Json& v) -> Result<MarkInOut> {
    MarkInOut m;
    // A reply that isn't an object means that no marks are set: both stay empty and no error is
    // raised.
    if (!v.is_object()) return m;
    auto mark = [&](const char* key) -> std::optional<int32_t> {
      // Video is tried before audio for each mark on its own. For {"video": {"in": 10}, "audio":
      // {"in": 5, "out": 90}} the result is in = 10 from video and out = 90 from audio.
      for (const char* kind : {"video", "audio"}) {
        const Json* k = v.find(kind);
        if (!k || !k->is_object()) continue;
        const Json* at = k->find(key);
        if (!at) continue;
        // A value that isn't an integer doesn't end the search; the loop moves on to the next
        // kind.
        if (auto i = as_i64(*at)) return low32(*i);
      }
      return std::nullopt;
    };
    m.in = mark("in");
    m.out = mark("out");
    return m;
  });
}
Result<std::optional<GalleryStill>> Timeline::grab_still() const {
  return then<std::optional<GalleryStill>>(call("GrabStill", on(*this)), [](const Json& v) {
    return Result<std::optional<GalleryStill>>(optional_handle_reply<GalleryStill>(v));
  });
}

Result<std::string> TimelineItem::get_name() const { return text_call("GetName", on(*this)); }
Result<double> TimelineItem::get_start(bool subframe) const {
  // Read as a double, so a fractional position survives; the source frame getters below accept
  // integers only.
  return then<double>(call("GetStart", on(*this, subframe)), reply::number);
}
Result<double> TimelineItem::get_end(bool subframe) const {
  return then<double>(call("GetEnd", on(*this, subframe)), reply::number);
}
Result<int64_t> TimelineItem::get_source_start_frame() const {
  return then<int64_t>(call("GetSourceStartFrame", on(*this)), reply::whole_number);
}
Result<int64_t> TimelineItem::get_source_end_frame() const {
  return then<int64_t>(call("GetSourceEndFrame", on(*this)), reply::whole_number);
}
Result<std::optional<MediaPoolItem>> TimelineItem::get_media_pool_item() const {
  return then<std::optional<MediaPoolItem>>(call("GetMediaPoolItem", on(*this)), [](const Json& v) {
    return Result<std::optional<MediaPoolItem>>(optional_handle_reply<MediaPoolItem>(v));
  });
}
Result<ItemTrack> TimelineItem::get_track_type_and_index() const {
  return then<ItemTrack>(call("GetTrackTypeAndIndex", on(*this)), [](const Json& v) -> Result<ItemTrack> {
    // The checks rely on their order: the type is tested before the size, and the size before the
    // first element is touched. A reply such as ["video", 1] passes, and elements past the second
    // are ignored.
    if (!v.is_array() || v.as_array().size() < 2 || !v.as_array()[0].is_string())
      return std::unexpected(Error::invalid_response());
    const auto& pair = v.as_array();
    auto i = as_i64(pair[1]);
    if (!i) return std::unexpected(Error::invalid_response());
    return ItemTrack{pair[0].as_string(), low32(*i)};
  });
}
Result<NodeGraph> TimelineItem::get_node_graph(std::optional<int32_t> layer) const {
  auto params = on(*this);
  // The layer is sent only when given, so a layer of 0 is still passed on and differs from no
  // layer.
  if (layer) params.push_back(Json(*layer));
  return then<NodeGraph>(call("GetNodeGraph", std::move(params)), handle_reply<NodeGraph>);
}
Result<ColorVersion> TimelineItem::get_current_version() const {
  return then<ColorVersion>(call("GetCurrentVersion", on(*this)), [](const Json& v) -> Result<ColorVersion> {
    if (!v.is_object()) return std::unexpected(Error::invalid_response());
    const Json* n = v.find("versionName");
    // The name is required, while the type is optional and stays 0 if it is missing or not an
    // integer.
    if (!n || !n->is_string()) return std::unexpected(Error::invalid_response());
    ColorVersion cv{n->as_string(), 0};
    const Json* t = v.find("versionType");
    if (t)
      if (auto i = as_i64(*t)) cv.version_type = low32(*i);
    return cv;
  });
}
Result<bool> TimelineItem::load_version_by_name(const std::string& name, int32_t type) const {
  return flag_call("LoadVersionByName", on(*this, name, type));
}
Result<void> TimelineItem::delete_version_by_name(const std::string& name, int32_t type) const {
  return ignored_call("DeleteVersionByName", on(*this, name, type));
}

// ---- gallery ----

Result<GalleryStillAlbum> Gallery::get_current_still_album() const {
  return then<GalleryStillAlbum>(call("GetCurrentStillAlbum", on(*this)), handle_reply<GalleryStillAlbum>);
}
Result<bool> GalleryStillAlbum::export_stills(const std::vector<GalleryStill>& stills, const std::string& folder,
                                              const std::string& prefix, const std::string& format) const {
  // Parameters after the album's handle are the array of stills, then folder, prefix and format;
  // the last three are all strings, so the compiler can't catch a swap.
  return flag_call("ExportStills", on(*this, handles_array(stills), folder, prefix, format));
}
Result<bool> GalleryStillAlbum::delete_stills(const std::vector<GalleryStill>& stills) const {
  return flag_call("DeleteStills", on(*this, handles_array(stills)));
}
Result<bool> NodeGraph::apply_grade_from_drx(const std::string& path, int32_t grade_mode) const {
  // A false result covers both a refused grade and a reply that isn't a boolean; only a failed
  // call gives an error.
  return flag_call("ApplyGradeFromDRX", on(*this, path, grade_mode));
}
// Returns success once the call went through, whatever the reply says.
Result<void> NodeGraph::reset_all_grades() const { return ignored_call("ResetAllGrades", on(*this)); }

}  // namespace resolve_client::rpc::api
