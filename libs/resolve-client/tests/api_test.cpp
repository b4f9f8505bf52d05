#include <gtest/gtest.h>

#include <charconv>
#include <fake_bridge/fake_bridge.hpp>
#include <functional>

#include "resolve_client/rpc/api.hpp"
#include "resolve_client/rpc/client.hpp"
#include "test_support.hpp"
#include "test_support/support.hpp"

using namespace resolve_client::rpc;
using namespace resolve_client::rpc::api;

namespace {

// Results rendered as text so one table can hold every operation.
std::string show(const std::string& s) { return common::json::dump(Json(s)); }
std::string show(bool b) { return b ? "true" : "false"; }
std::string show(int64_t i) { return std::to_string(i); }
std::string show(int32_t i) { return std::to_string(i); }
// The shortest text that reads back to the same double, plus an f, so that a double 12 ("12f")
// cannot pass for an integer 12.
std::string show(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  return std::string(buf, r.ptr) + "f";
}
std::string show(const Json& j) { return common::json::dump(j); }
std::string show(const std::vector<Json>& v) { return common::json::dump(Json(v)); }
// An absent object prints as "none", which keeps it apart from an error.
template <typename P>
std::string show(const std::optional<P>& p) {
  return p ? "handle " + p->handle.id() : "none";
}
template <typename P>
  requires std::is_base_of_v<ProxyBase, P>
std::string show(const std::vector<P>& v) {
  // The opening bracket already counts as one character, so a size above 1 means an item came
  // before and a comma is due.
  std::string out = "[";
  for (const auto& p : v) out += (out.size() > 1 ? "," : "") + p.handle.id();
  return out + "]";
}
template <typename P>
  requires std::is_base_of_v<ProxyBase, P>
std::string show(const P& p) {
  return "handle " + p.handle.id();
}
// A missing end prints as a dash, so it cannot be mistaken for frame 0.
std::string show(const MarkInOut& m) {
  auto o = [](const std::optional<int32_t>& x) { return x ? std::to_string(*x) : std::string("-"); };
  return "(" + o(m.in) + "," + o(m.out) + ")";
}
std::string show(const ItemTrack& t) { return "(" + t.track_type + "," + std::to_string(t.index) + ")"; }
std::string show(const ColorVersion& v) { return "(" + v.name + "," + std::to_string(v.version_type) + ")"; }
std::string show(const RenderJobStatus& s) { return common::json::dump(to_json(s)); }
// Job ids are enough here, as the table checks which records survive, not their fields.
std::string show(const std::vector<ResolveRenderJob>& jobs) {
  std::string out;
  for (const auto& j : jobs) out += j.job_id + ";";
  return out;
}

// Must stay below the other overloads: for types such as std::string or bool, argument-dependent
// lookup does not search this unnamed namespace, so only overloads declared earlier are found. The
// constexpr branch keeps a void result from being dereferenced.
template <typename T>
std::string show(const Result<T>& r) {
  if (!r) return "error: " + r.error().display();
  if constexpr (std::is_void_v<T>) return "ok";
  else return show(*r);
}

// One live proxy of each kind the tests call. Their handles stay in the plugin as long as this
// object or a copy holds them.
struct Objects {
  Project project;
  MediaPool pool;
  Folder folder;
  Timeline timeline;
  TimelineItem item;
  MediaPoolItem clip;
  Gallery gallery;
  GalleryStillAlbum album;

  static Objects fetch() {
    auto project = get_current_project().value();
    auto pool = project.get_media_pool().value();
    auto timeline = project.get_current_timeline().value().value();
    auto item = timeline.get_current_video_item().value().value();
    auto clip = item.get_media_pool_item().value().value();
    auto gallery = project.get_gallery().value();
    return {project, pool, pool.get_root_folder().value(), timeline, item, clip, gallery,
            gallery.get_current_still_album().value()};
  }
};

}  // namespace

// Number replies are read by target type. A setting turns 24.0 into "24", and 18446744073709551615
// goes through a double and comes out as 18446744073709551616. A count refuses 3.0, and
// 4294967298, which is 2^32 + 2, keeps its low 32 bits and gives 2. A frame position takes whole
// numbers and fractions but no string, whereas the clip frame rate also parses "29.97" and refuses
// "29.97 DF".
TEST(ScriptingApi, ReplyConversions) {
  // Declared before the proxies, so it is destroyed after them.
  fake_bridge::FakeBridge bridge;
  auto o = Objects::fetch();
  // The text that show gives for a reply of the wrong shape.
  const std::string bad = "error: Invalid RPC response";
  struct Case {
    const char* path;
    // Raw JSON text, so that a row can tell 24 from 24.0.
    const char* reply;
    // Deferred in a lambda, because the call may run only after its reply is scripted. The lambdas
    // capture o by reference, so it must outlive the table.
    std::function<std::string()> op;
    std::string expect;
  };
  // Rows with the same reply can differ by operation. A null track state reads as true and a null
  // answer to a set call as false. A null current timeline is "none", but a null node graph is an
  // error, since that proxy is not optional. In clip lists, entries without a string handle are
  // dropped and the others kept. The render job list likewise skips records that fail to read,
  // such as the one whose MarkIn is null.
  const std::vector<Case> cases = {
      // text, setting and number replies
      {"GetName", R"("Demo")", [&] { return show(o.project.get_name()); }, R"("Demo")"},
      {"GetName", "7", [&] { return show(o.folder.get_name()); }, bad},
      {"Resolve.GetVersionString", "20", [&] { return show(get_version_string()); }, bad},
      {"GetSetting", "24", [&] { return show(o.project.get_setting("fps")); }, R"("24")"},
      {"GetSetting", "24.0", [&] { return show(o.timeline.get_setting("fps")); }, R"("24")"},
      {"GetSetting", "23.976", [&] { return show(o.project.get_setting("fps")); }, R"("23.976")"},
      {"GetSetting", "-1", [&] { return show(o.timeline.get_setting("x")); }, R"("-1")"},
      {"GetSetting", "18446744073709551615", [&] { return show(o.project.get_setting("x")); },
       R"("18446744073709551616")"},
      {"GetSetting", R"("x")", [&] { return show(o.project.get_setting("x")); }, R"("x")"},
      {"GetSetting", "true", [&] { return show(o.project.get_setting("x")); }, bad},
      {"GetSetting", "null", [&] { return show(o.timeline.get_setting("x")); }, bad},
      {"GetTimelineCount", "3", [&] { return show(o.project.get_timeline_count()); }, "3"},
      {"GetTimelineCount", "3.0", [&] { return show(o.project.get_timeline_count()); }, bad},
      {"GetStartFrame", R"("100")", [&] { return show(o.timeline.get_start_frame()); }, bad},
      {"GetTrackCount", "4294967298", [&] { return show(o.timeline.get_track_count("video")); }, "2"},
      {"GetStart", "12", [&] { return show(o.item.get_start(false)); }, "12f"},
      {"GetStart", "12.5", [&] { return show(o.item.get_start(false)); }, "12.5f"},
      {"GetEnd", R"("12")", [&] { return show(o.item.get_end(false)); }, bad},
      {"GetClipProperty", R"("29.97")", [&] { return show(o.clip.get_fps()); }, "29.97f"},
      {"GetClipProperty", "25", [&] { return show(o.clip.get_fps()); }, "25f"},
      {"GetClipProperty", R"("29.97 DF")", [&] { return show(o.clip.get_fps()); }, bad},
      {"GetClipProperty", R"("")", [&] { return show(o.clip.get_fps()); }, bad},
      {"GetClipProperty", "null", [&] { return show(o.clip.get_fps()); }, bad},
      {"GetClipProperty", "5", [&] { return show(o.clip.get_clip_name()); }, bad},
      {"GetClipProperty", R"({"a":1})", [&] { return show(o.clip.get_clip_property(std::nullopt)); }, R"({"a":1})"},
      // flags
      {"Resolve.OpenPage", R"("true")", [&] { return show(open_page("edit")); }, "false"},
      {"Resolve.OpenPage", "1", [&] { return show(open_page("edit")); }, "false"},
      {"SetTrackEnable", "null", [&] { return show(o.timeline.set_track_enable("video", 1, true)); }, "false"},
      {"GetIsTrackEnabled", "null", [&] { return show(o.timeline.get_is_track_enabled("video", 1)); }, "true"},
      {"GetIsTrackEnabled", R"("no")", [&] { return show(o.timeline.get_is_track_enabled("video", 1)); }, "true"},
      {"GetIsTrackEnabled", "false", [&] { return show(o.timeline.get_is_track_enabled("video", 1)); }, "false"},
      {"DeleteStills", "null", [&] { return show(o.album.delete_stills({})); }, "false"},
      {"SaveProject", "false", [&] { return show(get_project_manager().value().save_project()); }, "ok"},
      {"ImportFolderFromFile", "false", [&] { return show(o.pool.import_folder_from_file("/x.drb")); }, "ok"},
      {"AppendToTimeline", R"([{"handle":"t1"}])", [&] { return show(o.pool.append_to_timeline_placed({})); }, "true"},
      {"AppendToTimeline", "true", [&] { return show(o.pool.append_to_timeline_placed({})); }, "true"},
      {"AppendToTimeline", "[]", [&] { return show(o.pool.append_to_timeline_placed({})); }, "false"},
      {"AppendToTimeline", R"({"handle":"t1"})", [&] { return show(o.pool.append_to_timeline_placed({})); },
       "false"},
      // handles, optional handles and lists
      {"GetCurrentTimeline", "null", [&] { return show(o.project.get_current_timeline()); }, "none"},
      {"GetCurrentTimeline", "{}", [&] { return show(o.project.get_current_timeline()); }, "none"},
      {"GetCurrentTimeline", R"({"handle":null})", [&] { return show(o.project.get_current_timeline()); }, "none"},
      {"GetCurrentVideoItem", R"({"handle":12})", [&] { return show(o.timeline.get_current_video_item()); },
       "none"},
      {"GrabStill", "null", [&] { return show(o.timeline.grab_still()); }, "none"},
      {"CreateEmptyTimeline", "null", [&] { return show(o.pool.create_empty_timeline("T")); }, "none"},
      {"GetNodeGraph", "null", [&] { return show(o.item.get_node_graph()); }, bad},
      {"GetCurrentStillAlbum", "null", [&] { return show(o.gallery.get_current_still_album()); }, bad},
      {"GetRootFolder", R"({"handle":"f9","extra":1})", [&] { return show(o.pool.get_root_folder()); },
       "handle f9"},
      {"GetClipList", R"([{"handle":"a"},null,{"handle":7},{"id":"b"},{"handle":"c"}])",
       [&] { return show(o.folder.get_clip_list()); }, "[a,c]"},
      {"GetClipList", "[]", [&] { return show(o.folder.get_clip_list()); }, "[]"},
      {"GetClipList", "{}", [&] { return show(o.folder.get_clip_list()); }, bad},
      {"GetItemListInTrack", "null", [&] { return show(o.timeline.get_item_list_in_track("video", 1)); }, bad},
      {"AppendToTimeline", R"([{"handle":"t1"},false,{"handle":"t2"}])",
       [&] { return show(o.pool.append_to_timeline({})); }, "[t1,t2]"},
      {"ImportMedia", "null", [&] { return show(o.pool.import_media({"/a.mov"})); }, bad},
      {"ImportMedia", R"([{"handle":"m1"}])", [&] { return show(o.pool.import_media({"/a.mov"})); },
       R"([{"handle":"m1"}])"},
      // tracks, marks and versions
      {"GetTrackTypeAndIndex", R"(["video",2,"x"])", [&] { return show(o.item.get_track_type_and_index()); },
       "(video,2)"},
      {"GetTrackTypeAndIndex", R"(["video"])", [&] { return show(o.item.get_track_type_and_index()); }, bad},
      {"GetTrackTypeAndIndex", R"([2,"video"])", [&] { return show(o.item.get_track_type_and_index()); }, bad},
      {"GetTrackTypeAndIndex", R"(["audio",1.0])", [&] { return show(o.item.get_track_type_and_index()); }, bad},
      {"GetMarkInOut", R"({"video":{"in":10,"out":20}})", [&] { return show(o.timeline.get_mark_in_out()); },
       "(10,20)"},
      {"GetMarkInOut", R"({"video":{"in":10},"audio":{"in":5,"out":50}})",
       [&] { return show(o.timeline.get_mark_in_out()); }, "(10,50)"},
      {"GetMarkInOut", R"({"video":{"in":1.5,"out":20}})", [&] { return show(o.timeline.get_mark_in_out()); },
       "(-,20)"},
      {"GetMarkInOut", R"({"video":3})", [&] { return show(o.timeline.get_mark_in_out()); }, "(-,-)"},
      {"GetMarkInOut", "null", [&] { return show(o.timeline.get_mark_in_out()); }, "(-,-)"},
      {"GetCurrentVersion", R"({"versionName":"alt","versionType":1})",
       [&] { return show(o.item.get_current_version()); }, "(alt,1)"},
      {"GetCurrentVersion", R"({"versionName":"alt","versionType":1.5})",
       [&] { return show(o.item.get_current_version()); }, "(alt,0)"},
      {"GetCurrentVersion", R"({"versionType":1})", [&] { return show(o.item.get_current_version()); }, bad},
      {"GetCurrentVersion", R"({"versionName":7})", [&] { return show(o.item.get_current_version()); }, bad},
      // render queue records
      {"GetRenderJobStatus", R"({"JobStatus":"完成","CompletionPercentage":100,"TimeTakenToRenderInMs":5230})",
       [&] { return show(o.project.get_render_job_status("1")); },
       R"({"CompletionPercentage":100.0,"JobStatus":"完成","EstimatedTimeRemainingInMs":null,"TimeTakenToRenderInMs":5230,"Error":null})"},
      {"GetRenderJobStatus", "{}", [&] { return show(o.project.get_render_job_status("1")); },
       R"({"CompletionPercentage":0.0,"JobStatus":"","EstimatedTimeRemainingInMs":null,"TimeTakenToRenderInMs":null,"Error":null})"},
      {"GetRenderJobStatus", R"({"EstimatedTimeRemainingInMs":-1})",
       [&] { return show(o.project.get_render_job_status("1")); }, bad},
      {"GetRenderJobStatus", "null", [&] { return show(o.project.get_render_job_status("1")); }, bad},
      {"GetRenderJobList", R"([{"JobId":"1"},{"RenderJobName":"x"},5,{"JobId":"2","MarkIn":null}])",
       [&] { return show(o.project.get_render_job_list()); }, "1;"},
      {"GetRenderJobList", "{}", [&] { return show(o.project.get_render_job_list()); }, bad},
      {"AddRenderJob", "5", [&] { return show(o.project.add_render_job()); }, bad},
  };
  for (const auto& c : cases) {
    // Scripted right before the call, since many rows share a path and need different replies.
    bridge.script_raw(c.path, c.reply);
    // The path and reply are printed on failure, because the line number is the same for all rows.
    EXPECT_EQ(c.op(), c.expect) << c.path << " <- " << c.reply;
  }
}

TEST(ScriptingApi, RequestParams) {
  fake_bridge::FakeBridge bridge;
  auto o = Objects::fetch();
  using Wire = fake_bridge::Json;  // the requests as the stand-in records them
  auto h = [](const ProxyBase& p) { return Wire::parse(common::json::dump(p.handle_json())); };
  // The latest request for a path, so a call must be checked before the same path is used again.
  auto last = [&](const char* path) { return bridge.requests(path).back(); };

  RenderSettings s;
  s.target_dir = "/out";
  s.custom_name = "clip";
  ASSERT_TRUE(o.project.set_render_settings(s).value());
  // nlohmann reads a braced list of string-and-value pairs as an object, so the second element is
  // {"TargetDir":...,"CustomName":...}.
  EXPECT_EQ(last("SetRenderSettings"), Wire::array({h(o.project), {{"TargetDir", "/out"}, {"CustomName", "clip"}}}));
  RenderSettings z;
  // Zero is a set value and must be sent, unlike a field left empty.
  z.mark_in = 0;
  z.framerate = 24;
  // Nulls are to vanish from nested objects but stay inside arrays, where removing one would shift
  // the later elements.
  z.post_processing_workflow = common::json::parse(R"({"platform":"p","note":null,"opts":{"x":null,"y":[null,1]}})").value();
  (void)o.project.set_render_settings(z);
  // Searches the raw text because parsed values would hide the point: nlohmann compares 24 and
  // 24.0 as equal.
  EXPECT_NE(bridge.raw_requests("SetRenderSettings").back().get<std::string>().find(
                R"({"MarkIn":0,"Framerate":24.0,"PostProcessingWorkflow":{"platform":"p","opts":{"y":[null,1]}}})"),
            std::string::npos);
  (void)o.project.set_render_settings(RenderSettings{});
  // With nothing set, an empty object is sent and the argument keeps its place.
  EXPECT_EQ(last("SetRenderSettings")[1].dump(), "{}");

  (void)o.project.start_rendering(std::vector<std::string>{"a", "b"}, true);
  // Job ids are spread as separate arguments, and the flag is not sent along with them.
  EXPECT_EQ(last("StartRendering"), Wire::array({h(o.project), "a", "b"}));
  (void)o.project.start_rendering(std::nullopt, false);
  // Without ids the flag takes their place.
  EXPECT_EQ(last("StartRendering"), Wire::array({h(o.project), false}));

  (void)o.timeline.add_track("subtitle", std::nullopt);
  // Two elements are the handle and the track type; a missing subtype does not become a null.
  EXPECT_EQ(last("AddTrack").size(), 2u);
  (void)o.timeline.add_track("audio", std::string("stereo"));
  EXPECT_EQ(last("AddTrack"), Wire::array({h(o.timeline), "audio", "stereo"}));
  (void)o.item.get_start(false);
  EXPECT_EQ(last("GetStart"), Wire::array({h(o.item), false}));
  (void)o.clip.get_clip_property(std::nullopt);
  // Just the handle: no property name is sent, not even as null.
  EXPECT_EQ(last("GetClipProperty").size(), 1u);
  (void)o.clip.set_clip_property("Input Color Space", "Rec.709");
  EXPECT_EQ(last("SetClipProperty"), Wire::array({h(o.clip), "Input Color Space", "Rec.709"}));
  (void)o.pool.add_sub_folder(o.folder, "Subs");
  // Objects passed as arguments travel as handle objects, the same form as the receiver.
  EXPECT_EQ(last("AddSubFolder"), Wire::array({h(o.pool), h(o.folder), "Subs"}));
  (void)o.pool.delete_folders({});
  // An empty list is still sent as an empty array.
  EXPECT_EQ(last("DeleteFolders"), Wire::array({h(o.pool), Wire::array()}));
  (void)o.pool.import_media({"/a.mov", "/b.mov"});
  // Paths stay together in one nested array, unlike the job ids of StartRendering.
  EXPECT_EQ(last("ImportMedia"), Wire::array({h(o.pool), {"/a.mov", "/b.mov"}}));
  // Two stills are grabbed so that they can be exported in reverse, which shows that the caller's
  // order is kept.
  auto s1 = o.timeline.grab_still().value().value();
  auto s2 = o.timeline.grab_still().value().value();
  (void)o.album.export_stills({s2, s1}, "/stills", "pre", "jpg");
  EXPECT_EQ(last("ExportStills"), Wire::array({h(o.album), {h(s2), h(s1)}, "/stills", "pre", "jpg"}));
  (void)o.item.get_node_graph();
  EXPECT_EQ(last("GetNodeGraph"), Wire::array({h(o.item)}));
  (void)quit_bridge;  // not sent here: it ends the plugin
  ASSERT_TRUE(o.project.set_current_timeline(o.timeline).value());
  EXPECT_EQ(last("SetCurrentTimeline"), Wire::array({h(o.project), h(o.timeline)}));
}

// Follows one render job through its life: settings, queueing, rendering, status and deletion. The
// steps depend on each other, so their order matters.
TEST(ScriptingApi, RenderQueueAgainstTheStandIn) {
  fake_bridge::FakeBridge bridge;
  auto project = get_current_project().value();
  ASSERT_EQ(project.get_name().value(), "Demo Project");
  RenderSettings s;
  s.target_dir = "/renders";
  s.custom_name = "master";
  // Set as a render setting here and expected back in the job record as format_width.
  s.video_width = 3840;
  ASSERT_TRUE(project.set_render_settings(s).value());
  // The id returned here ties the later calls to this job.
  auto job = project.add_render_job().value();
  auto jobs = project.get_render_job_list().value();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].job_id, job);
  EXPECT_EQ(jobs[0].format_width, 3840);
  EXPECT_EQ(jobs[0].target_dir, "/renders");
  ASSERT_TRUE(project.start_rendering(std::vector<std::string>{job}, false).value());
  // Rendering goes on after the start call returns, so the status is read only once the project
  // reports that it has stopped.
  test_support::wait_until([&] { return !project.is_rendering_in_progress().value(); });
  auto st = project.get_render_job_status(job).value();
  EXPECT_EQ(st.job_status, "Complete");
  EXPECT_EQ(st.completion_percentage, 100.0);
  EXPECT_TRUE(st.time_taken_to_render_in_ms.has_value());
  EXPECT_TRUE(project.delete_render_job(job).value());
}

// Each stage adds a failure on top of the earlier ones: no project, a malformed handle, a fault
// from the Bridge, and finally no Bridge. Stopping it has to come last, as the other stages need
// its answers.
TEST(ScriptingApi, CurrentProjectFailures) {
  fake_bridge::FakeBridge bridge;
  test_support::LogCapture logs;
  // Closing the project makes the lookup answer null, which must end in an error and one log line,
  // not in an empty proxy.
  bridge.control({{"cmd", "closeProject"}});
  auto r = get_current_project();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Invalid RPC response");
  EXPECT_EQ(logs.count("GetCurrentProject returned null - no project is currently open"), 1);
  // An object with a handle member that is a number, so the failure lies in the id's type and
  // takes the other log message.
  bridge.script("GetCurrentProject", fake_bridge::Json::parse(R"({"handle":5})"));
  EXPECT_FALSE(get_current_project());
  EXPECT_EQ(logs.count("Failed to extract handle from response: "), 1);
  bridge.fault("notSupported", true);
  auto page = get_current_page();
  ASSERT_FALSE(page);
  // Looks for a part of the text, so wording around it may change.
  EXPECT_NE(page.error().display().find("Not supported on current page"), std::string::npos);
  bridge.stop();
  auto gone = get_current_project();
  ASSERT_FALSE(gone);
  // The kind is compared here, to tell a lost connection from a bad reply.
  EXPECT_EQ(gone.error().kind(), resolve_client::error::Kind::BridgeConnection);
}

TEST(ScriptingApi, ReleasedHandlesLeaveThePlugin) {
  fake_bridge::FakeBridge bridge;
  {
    // The inner scope drops the last references to the handles at its closing brace.
    auto o = Objects::fetch();
    // Guards against an empty pass: without live handles at this point, the zero below would prove
    // nothing.
    EXPECT_GT(bridge.live_handles(), 0);
  }
  // Dropping a proxy only queues the release. This waits until the queued calls have finished, so
  // the count is not read too early.
  handle::wait_for_pending_releases();
  // The project manager of get_current_project is released as well.
  EXPECT_EQ(bridge.live_handles(), 0);
}

// Checks which JSON the record readers accept, without a Bridge.
TEST(RenderRecords, Reading) {
  struct Case {
    const char* json;
    bool ok;
  };
  // Null and unknown members are accepted. An integer field refuses 1920.0 and a string, and
  // 4294967296, which is 2^32, does not fit the width.
  const Case settings[] = {
      {R"({"VideoWidth":1920.0})", false},
      {R"({"MarkIn":"5"})", false},
      {R"({"VideoWidth":null,"Foo":1})", true},
      {R"([true, 1, 2])", false},  // an array must hold every field
      {R"({"VideoWidth":4294967296})", false},
  };
  for (const auto& c : settings)
    EXPECT_EQ(render_settings_from_json(common::json::parse(c.json).value()).has_value(), c.ok) << c.json;
  // A record may also be an array, with fields matched by position. The three values are padded
  // with nulls to 26 elements, since a shorter array is refused.
  Json full(common::json::Array{true, 1, 2});
  while (full.as_array().size() < 26) full.push(nullptr);
  auto arr = render_settings_from_json(full).value();
  // Element 0 lands here and element 2 in mark_out.
  EXPECT_EQ(arr.select_all_frames, true);
  EXPECT_EQ(arr.mark_out, 2);

  auto missing = render_job_from_json(common::json::parse(R"({"RenderJobName":"x"})").value());
  ASSERT_FALSE(missing);
  // The message names the missing member as spelled on the wire, not the C++ field.
  EXPECT_EQ(missing.error(), "missing field `JobId`");
  // The render queue rows above accept a record with JobId alone, so it is the number in FrameRate
  // that is refused.
  EXPECT_FALSE(render_job_from_json(common::json::parse(R"({"JobId":"1","FrameRate":24})").value()));
  // A missing status reads as an empty string, as the "{}" row above shows, but an explicit null
  // is refused.
  EXPECT_FALSE(render_job_status_from_json(common::json::parse(R"({"JobStatus":null})").value()));
  EXPECT_FALSE(render_job_status_from_json(common::json::parse(R"({"TimeTakenToRenderInMs":1.5})").value()));
  // Null is fine here because the field is optional.
  EXPECT_TRUE(render_job_status_from_json(common::json::parse(R"({"Error":null})").value()));
}
