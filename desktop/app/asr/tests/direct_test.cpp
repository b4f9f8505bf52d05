/*
 * Drives the asr_direct_* commands as JSON calls through a test harness, against small Resolve
 * project libraries built on the spot, either as SQLite files or in a PostgreSQL server. fill()
 * writes the same timeline into both kinds, the test points the shared ResolveDatabaseState at the
 * library, and check_library() expects the same answers from each, from listing to decoding and
 * mixing. The state must hold a library before the commands can read one; a test that leaves it
 * empty gets an error instead. Other tests cover path components, the pure clip and frame-rate
 * functions, the depth of the Metadata.db search, and the current project as told by a fake
 * bridge.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fake_bridge/fake_bridge.hpp>
#include <resolve_library/fixture.hpp>

#include <cstdlib>

#include "fixtures.hpp"
#include "resolve_client/rpc/handle.hpp"
#include "tavrin/asr/commands.hpp"
#include "tavrin/asr/direct_commands.hpp"
#include "tavrin/resolve/database_state.hpp"
#include "test_support/app_harness.hpp"

namespace direct_test {

namespace rl = resolve_library;
namespace rdb = resolve_client::database;
namespace dc = tavrin_app_lib::asr::direct_commands;
namespace fx = audio_fixtures;
using tavrin_app_lib::ResolveDatabaseState;

namespace {
// Parses afresh on each call and returns by value, so a caller that keeps part of an answer must
// copy it. A body that is not JSON makes parse() throw, which fails the test.
nlohmann::json J(const test_support::Answer& a) { return nlohmann::json::parse(a.json); }
constexpr const char* kProjectId = "11111111-1111-4111-8111-111111111111";
constexpr const char* kTimeline = "66666666-6666-4666-8666-666666666661";
// The place in this array is the zero-based position that fill() stores; the commands count from
// one, so kTrack[2] is track 3, labelled A3.
constexpr const char* kTrack[] = {"77777777-7777-4777-8777-777777777771", "77777777-7777-4777-8777-777777777772",
                                  "77777777-7777-4777-8777-777777777773"};

// Timeline "Timeline 1" at 25 fps: A1 "Dialog" with a 1 s clip at 90050, A2 unnamed and empty,
// A3 "Music" with a 1 s clip at 90100 and a clip whose source is gone.
void fill(rl::Writer& w, bool postgres) {
  using V = rl::Value;
  w.exec(R"(INSERT INTO "Sm2Timeline" VALUES (?, ?))", {V::id(kTimeline), V::t("Timeline 1")});
  const char* seq = "99999999-9999-4999-8999-999999999991";
  // The frame rate goes in as the little-endian bytes of a double, and the timeline listing must
  // give it back as 25.0.
  w.exec(R"(INSERT INTO "Sm2Sequence" VALUES (?, ?, ?))", {V::id(seq), V::id(kTimeline), V::b(rl::f64_le(25))});
  const char* names[] = {"Dialog", "", "Music"};
  // Track 2 has an empty name, for which the track listing must answer with the label "A2".
  for (int i = 0; i < 3; ++i) {
    w.exec(R"(INSERT INTO "Sm2TiTrack" VALUES (?, ?, ?))", {V::id(kTrack[i]), V::id(seq), V::t(names[i])});
    w.exec(R"(INSERT INTO "Sm2SequenceContainer_Sm2TiTrack" VALUES (?, ?, ?))",
           {V::id(kTrack[i]), V::t("AudioTrackVec"), V::n(i)});
  }
  const char* item = R"(INSERT INTO "Sm2TiItem" VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?))";
  auto ch = V::b(rl::channels_blob(1, {rl::channel_entry(1)}));
  // Start and length are in timeline frames. At 25 fps the timeline starts at 90000, so this clip
  // begins 50 frames, or 2000 ms, in and ends at 90075.
  w.exec(item, {V::id(kTrack[0]), V::t("Sm2TiAudioClip"), V::n(90050), V::n(25), V::n(0),
                V::t(fx::get("st48k_1s.wav").string()), V::n(0), ch, V::t("dialog")});
  w.exec(item, {V::id(kTrack[2]), V::t("Sm2TiAudioClip"), V::n(90100), V::n(25), V::n(0),
                V::t(fx::get("mono16k.wav").string()), V::n(0), ch, V::t("music")});
  // This row differs from the music clip in path, start and name; the missing path is what puts it
  // among the skipped and undecodable clips.
  w.exec(item, {V::id(kTrack[2]), V::t("Sm2TiAudioClip"), V::n(90200), V::n(25), V::n(0), V::t("/nonexistent/gone.wav"),
                V::n(0), ch, V::t("gone")});
  // A disk library finds the project by its folder and Metadata.db. In PostgreSQL these rows tie
  // the project id to the timeline instead.
  if (postgres) {
    w.exec(R"(INSERT INTO "SM_Project" VALUES (?, ?, ?, ?))", {V::id(kProjectId), V::t("Demo Project"), V::n(1), V::null()});
    w.exec(R"(INSERT INTO "SM_Project_Sm2Timeline" VALUES (?, ?, ?))", {V::id(kProjectId), V::id(kTimeline), V::n(0)});
  }
}

class Direct : public ::testing::Test {
 protected:
  void SetUp() override {
    tavrin_app_lib::asr::register_asr_commands(h.commands());
    // The managed state starts with no library, which NoLibraryAndPureFunctions relies on.
    // GoogleTest builds a new fixture for each test, so a library set by one does not reach the
    // next.
    h.app().manage(std::make_shared<ResolveDatabaseState>());
  }
  ResolveDatabaseState& state() { return *h.app().state<ResolveDatabaseState>(); }

  // A disk library whose project sits `folders` deep; its Metadata.db lists the project.
  void make_disk(const std::vector<std::string>& folders) {
    root = h.root() / "Library";
    auto projects = root / "Resolve Projects" / "Users" / "guest";
    // From here root is the guest user's folder, no longer the library's top. Tests build their
    // paths to Projects and ProjectMetadataCache from it after make_disk().
    root = projects;
    auto dir = root / "Projects";
    auto meta = root / "ProjectMetadataCache";
    // Both trees get the same folders: with {"Clients", "2024"} the project lies in
    // Projects/Clients/2024/Demo Project and its metadata in ProjectMetadataCache/Clients/2024.
    for (const auto& f : folders) {
      dir /= f;
      meta /= f;
    }
    rl::make_project_db(dir / "Demo Project" / "Project.db");
    fill(*rl::sqlite_writer(dir / "Demo Project" / "Project.db"), false);
    rl::make_metadata_db(meta / "Metadata.db");
    rl::sqlite_writer(meta / "Metadata.db")->exec("INSERT INTO project_metadata (key, uniqueId) VALUES (?, ?)",
                                                  {rl::Value::t("Demo Project"), rl::Value::t(kProjectId)});
    // The commands share this state, so the library is set under its mutex, and not until the
    // databases are filled.
    std::lock_guard lock(state().mutex);
    state().library = rdb::DbStr(root);
  }

  // Names are put between quotes without escaping, so a folder name must not hold a quote or a
  // backslash. {"Clients", "2024"} becomes "Clients","2024", and no folders give an empty array.
  std::string project_json(const std::vector<std::string>& folders = {}) {
    std::string f;
    for (const auto& n : folders) f += (f.empty() ? "\"" : ",\"") + n + "\"";
    return std::string(R"({"name":"Demo Project","uniqueId":")") + kProjectId + R"(","folderPaths":[)" + f + "]}";
  }
  // project, tracks and extra are spliced in as raw JSON, while mode is quoted here. extra must
  // bring its own leading comma, as the range argument in check_library() does.
  test_support::Answer extract(const std::string& project, const std::string& mode, const std::string& tracks,
                               const std::string& extra = "") {
    return h.call("asr_direct_extract", R"({"project":)" + project + R"(,"timelineId":")" + kTimeline +
                                            R"(","trackIndices":)" + tracks + R"(,"mode":")" + mode +
                                            R"(","useAllSourceChannels":false)" + extra + "}");
  }

  // The commands a library of either kind must answer the same way.
  void check_library(const std::string& project) {
    auto tls = h.call("asr_direct_list_timelines", R"({"project":)" + project + "}");
    // A failed ASSERT leaves this helper but not the test that called it, so the caller's next
    // statements still run.
    ASSERT_TRUE(tls.ok) << tls.json;
    // The whole text is compared, so field order and the form 25.0 count as well as the values.
    EXPECT_EQ(tls.json, std::string(R"([{"id":")") + kTimeline + R"(","name":"Timeline 1","frameRate":25.0}])");
    auto tracks = h.call("asr_direct_list_tracks", R"({"project":)" + project + R"(,"timelineId":")" + kTimeline + "\"}");
    ASSERT_TRUE(tracks.ok) << tracks.json;
    EXPECT_NE(tracks.json.find(R"("index":2,"name":"A2")"), std::string::npos) << tracks.json;

    // The tracks are asked for as 3 then 1, yet the answer must come in track order, A1 before A3.
    auto per_track = extract(project, "perTrack", "[3,1]");
    ASSERT_TRUE(per_track.ok) << per_track.json;
    // J() returns a temporary, so this has to be a copy; a reference into it would dangle after
    // this statement.
    const auto audios = J(per_track)["audios"];
    ASSERT_EQ(audios.size(), 2u);
    EXPECT_EQ(audios[0]["label"].get<std::string>(), "A1");
    EXPECT_EQ(audios[1]["label"].get<std::string>(), "A3");
    EXPECT_EQ(audios[0]["startFrame"].get<std::int64_t>(), 90050);
    EXPECT_EQ(audios[0]["offsetMs"].get<std::uint64_t>(), 2000u);
    const std::string wav0 = audios[0]["wavPath"].get<std::string>();
    EXPECT_NE(wav0.find(std::string(kTimeline) + "_"), std::string::npos);
    EXPECT_NE(wav0.find("_0.wav"), std::string::npos);
    // soxi reads the written file itself: whatever the source's format, the result must be 16 kHz
    // with one channel.
    EXPECT_EQ(test_support::run_shell("soxi -r " + test_support::shell_quote(wav0)).out, "16000\n");
    EXPECT_EQ(test_support::run_shell("soxi -c " + test_support::shell_quote(wav0)).out, "1\n");
    ASSERT_EQ(J(per_track)["skipped"].size(), 1u);
    EXPECT_EQ(J(per_track)["skipped"][0]["name"].get<std::string>(), "gone");
    // One hour at 25 fps is 3600 * 25 = 90000 frames, the origin that offsetMs is measured from.
    EXPECT_EQ(J(per_track)["timelineStartFrame"].get<std::int64_t>(), 90000);

    auto mix = extract(project, "mixdown", "[1,3]");
    ASSERT_TRUE(mix.ok) << mix.json;
    ASSERT_EQ(J(mix)["audios"].size(), 1u);
    EXPECT_EQ(J(mix)["audios"][0]["offsetMs"].get<std::uint64_t>(), 2000u);
    // A mixdown joins several tracks, so it has no single track index. Its length is (90125 -
    // 90050) / 25 = 3 s; the missing clip at 90200 does not extend it.
    EXPECT_TRUE(J(mix)["audios"][0]["trackIndex"].is_null());
    EXPECT_EQ(J(mix)["audios"][0]["durationMs"].get<std::uint64_t>(), 3000u);  // 90050 to the end of the 90100 clip

    // The mode is matched with its case: "mixdown" works above, "Mixdown" is unknown.
    auto bad_mode = extract(project, "Mixdown", "[1]");
    EXPECT_EQ(J(bad_mode)["message"].get<std::string>(), "未知的组装方式: Mixdown");
    auto none = extract(project, "mixdown", "[]");
    EXPECT_EQ(J(none)["message"].get<std::string>(), "所选轨道没有音频内容");
    // The range drops the music clip, which ends at 90125, and leaves just the one with no source.
    // That gives a different message from choosing no tracks at all.
    auto gone = extract(project, "mixdown", "[3]", R"(,"range":{"startFrame":90200,"endFrame":90300})");
    EXPECT_EQ(J(gone)["message"].get<std::string>(), "所选轨道没有任何 clip 能解码");

    auto pre = h.call("asr_direct_precheck", R"({"project":)" + project + R"(,"timelineId":")" + kTimeline +
                                                 R"(","trackIndices":[1,3],"useAllSourceChannels":false})");
    ASSERT_TRUE(pre.ok) << pre.json;
    EXPECT_EQ(J(pre)["totalClips"].get<std::uint64_t>(), 3u);
    EXPECT_EQ(J(pre)["decodableClips"].get<std::uint64_t>(), 2u);
    ASSERT_EQ(J(pre)["undecodable"].size(), 1u);
    EXPECT_EQ(J(pre)["undecodable"][0]["reason"].get<std::string>(),
              "找不到源文件（被移动删除，或所在存储没挂载）: /nonexistent/gone.wav");
  }

  test_support::AppHarness h;
  std::filesystem::path root;
};
}  // namespace

TEST_F(Direct, DiskLibrary) {
  make_disk({});
  check_library(project_json());
  // The library is readable here but holds no project of this name, and the error is still of kind
  // "resolve".
  auto missing = h.call("asr_direct_list_timelines",
                        R"({"project":{"name":"Other","uniqueId":"x","folderPaths":[]}})");
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(J(missing)["kind"].get<std::string>(), "resolve");
}

TEST_F(Direct, PathsFromTheInterfaceAreComponents) {
  make_disk({});
  // In turn: a parent reference as the name, one inside a folder entry, an empty folder entry, and
  // a slash in the name.
  for (const char* bad : {R"({"name":"..","uniqueId":"x","folderPaths":[]})",
                          R"({"name":"Demo Project","uniqueId":"x","folderPaths":["../.."]})",
                          R"({"name":"Demo Project","uniqueId":"x","folderPaths":[""]})",
                          R"({"name":"a/b","uniqueId":"x","folderPaths":[]})"}) {
    auto r = h.call("asr_direct_list_timelines", std::string(R"({"project":)") + bad + "}");
    EXPECT_FALSE(r.ok) << bad;
    EXPECT_EQ(J(r)["kind"].get<std::string>(), "resolve") << r.json;
  }
  // A folder that links outside the library is refused too.
  std::filesystem::create_symlink("/tmp", root / "Projects" / "out");
  // "out" passes as a plain component, so the refusal has to come from where the link leads, not
  // from the text of the name.
  auto r = h.call("asr_direct_list_timelines", R"({"project":{"name":"x","uniqueId":"x","folderPaths":["out"]}})");
  EXPECT_EQ(J(r)["message"].get<std::string>(), "项目路径不在项目库目录内");
  // folderPaths is required: leaving it out fails, whereas an empty array means the top of
  // Projects.
  auto no_field = h.call("asr_direct_list_timelines", R"({"project":{"name":"x","uniqueId":"x"}})");
  EXPECT_FALSE(no_field.ok);
}

TEST_F(Direct, NoLibraryAndPureFunctions) {
  auto r = h.call("asr_direct_list_timelines", "{\"project\":" + project_json() + "}");
  EXPECT_EQ(J(r)["message"].get<std::string>(), "达芬奇当前没有可读的活动项目库");
  using Clip = rdb::timeline::TimelineAudioClip;
  Clip c;
  c.start_frame = 90;
  c.duration_frames = 30;
  c.source_in_frames = 100;
  // The clip covers 90 to 120. Cutting it to start at 100 takes 10 frames off the front, so the
  // length falls to 20 and the source position moves from 100 to 110 to keep picture and sound in
  // step.
  auto cut = dc::clip_range({c}, dc::DirectExtractRange{100, 200});
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].start_frame, 100);
  EXPECT_EQ(cut[0].duration_frames, 20);
  EXPECT_EQ(cut[0].source_in_frames, 110);
  // Ends are exclusive: a clip over 70 to 100 and one starting at 200 both lie outside 100 to 200.
  // A reversed range gives nothing, not an error.
  Clip ends_at_s = c;
  ends_at_s.start_frame = 70;
  Clip starts_at_e = c;
  starts_at_e.start_frame = 200;
  EXPECT_TRUE(dc::clip_range({ends_at_s, starts_at_e}, dc::DirectExtractRange{100, 200}).empty());
  EXPECT_TRUE(dc::clip_range({c}, dc::DirectExtractRange{200, 100}).empty());
  Clip a = c, b = c;
  a.track_index = 2;
  b.track_index = 1;
  a.source_channels = {1};
  b.source_channels = {2};
  // The two clips differ in track and source channel. With false both stay; with true they count
  // as one take, and track 1 is kept although track 2 comes first in the input.
  EXPECT_EQ(dc::dedupe_same_source_take({a, b}, false).size(), 2u);
  auto one = dc::dedupe_same_source_take({a, b}, true);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].track_index, 1);
  // The start is one hour of frames rounded to the nearest whole: 23.976 * 3600 = 86313.6 gives
  // 86314.
  for (auto [fps, frame] : std::vector<std::pair<float, std::int64_t>>{
           {24, 86400}, {25, 90000}, {30, 108000}, {29.97f, 107892}, {23.976f, 86314}, {59.94f, 215784}})
    EXPECT_EQ(dc::timeline_start_frame(fps), frame) << fps;
  EXPECT_EQ(dc::validate_frame_rate("T", 0).error().message(), "时间线「T」的帧率无效（0），无法换算时间码");
  // Dots, slashes, braces and the space are dropped, so the result cannot name another folder.
  EXPECT_EQ(dc::file_name_part("../{ab}/c d"), "abcd");
}

TEST_F(Direct, FolderSearch) {
  // Metadata.db 17 levels deep is beyond the search; at 16 it is found, braces and case aside.
  std::vector<std::string> deep;
  for (int i = 0; i < 16; ++i) deep.push_back("f" + std::to_string(i));
  make_disk(deep);
  auto cache = root / "ProjectMetadataCache";
  auto found = dc::find_project_folder_paths(cache, std::string("{") + "11111111-1111-4111-8111-111111111111" + "}");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, deep);
  // Spaces around the braces are ignored too, while "{}" leaves no id to look for and must find
  // nothing.
  EXPECT_TRUE(dc::find_project_folder_paths(cache, " {11111111-1111-4111-8111-111111111111} "));
  EXPECT_TRUE(dc::find_project_folder_paths(cache, "11111111-1111-4111-8111-111111111111"));
  EXPECT_FALSE(dc::find_project_folder_paths(cache, "{}"));
  auto deeper = cache;
  for (int i = 0; i < 17; ++i) deeper /= "g" + std::to_string(i);
  rl::make_metadata_db(deeper / "Metadata.db");
  rl::sqlite_writer(deeper / "Metadata.db")->exec("INSERT INTO project_metadata (key, uniqueId) VALUES (?, ?)",
                                                  {rl::Value::t("P"), rl::Value::t("abc")});
  // This database sits one folder deeper than the one found above, and the id asked for differs
  // from the stored one just in case.
  EXPECT_FALSE(dc::find_project_folder_paths(cache, "ABC"));
  check_library(project_json(deep));
}

TEST_F(Direct, PostgresLibrary) {
  auto server = rl::PgServer::start();
  ASSERT_TRUE(server && server->port()) << (server ? server->log() : "");
  ASSERT_TRUE(server->load_schema());
  fill(*server->writer(), true);
  ::setenv("PGPORT", std::to_string(server->port()).c_str(), 1);
  // PgTarget is given no port, so PGPORT must be set before connect() for the server's own port to
  // be used.
  rdb::PgTarget target{"127.0.0.1", server->user(), server->password(), server->database()};
  auto pool = rdb::PgPool::connect(target);
  ASSERT_TRUE(pool) << pool.error().display();
  {
    std::lock_guard lock(state().mutex);
    state().library = rdb::DbStr(target);
    state().pg_pool = *pool;
  }
  // The id is passed in braces, though fill() stored it without them. An id that is no UUID is
  // refused with its own message below.
  check_library(std::string(R"({"name":"Demo Project","uniqueId":"{)") + "11111111-1111-4111-8111-111111111111" +
                R"(}","folderPaths":[]})");
  auto bad = h.call("asr_direct_list_timelines", R"({"project":{"name":"x","uniqueId":"nope","folderPaths":[]}})");
  EXPECT_EQ(J(bad)["message"].get<std::string>(),
            "当前项目的 ID 不是合法 UUID，无法在 PostgreSQL 项目库里定位: nope");
  (*pool)->close();
}

TEST_F(Direct, CurrentContextThroughTheBridge) {
  ::setenv("TAVRIN_BRIDGE_SOCKET", (h.root() / "none.sock").c_str(), 1);
  // A bridge that cannot be reached is not a failed call: the answer is ok, with available false
  // and a reason to show.
  auto off = h.call("asr_direct_current_context");
  ASSERT_TRUE(off.ok) << off.json;
  EXPECT_EQ(off.json, R"({"available":false,"project":null,"timelineId":null,"timelineName":null,"frameRate":null,)"
                      R"("reason":"达芬奇未运行，请手动选择项目与时间线"})");
  fake_bridge::FakeBridge bridge;
  auto no_lib = h.call("asr_direct_current_context");
  EXPECT_EQ(J(no_lib)["reason"].get<std::string>(), "未找到: 达芬奇当前没有可读的活动项目库");
  make_disk({"Clients", "2024"});
  // The scripted id serves one call. The next call has nothing scripted, gets an id that is not in
  // the library, and so stands for the unsaved project.
  bridge.script("GetUniqueId", "{11111111-1111-4111-8111-111111111111}");
  std::string upper = "{11111111-1111-4111-8111-111111111111}";
  auto on = h.call("asr_direct_current_context");
  ASSERT_TRUE(on.ok) << on.json;
  EXPECT_TRUE(J(on)["available"].get<bool>()) << on.json;
  EXPECT_EQ(J(on)["project"]["folderPaths"].size(), 2u);
  EXPECT_EQ(J(on)["project"]["uniqueId"].get<std::string>(), upper);
  // This is the id that fill() wrote to the project database.
  EXPECT_EQ(J(on)["timelineId"].get<std::string>(), kTimeline);
  EXPECT_EQ(J(on)["frameRate"].get<double>(), 25.0);
  // An unsaved project is not in the metadata cache.
  auto unsaved = h.call("asr_direct_current_context");
  EXPECT_EQ(J(unsaved)["reason"].get<std::string>(),
            "Resolve错误: 在项目库里找不到当前项目，若是刚新建的项目请先在达芬奇里保存（⌘S）后重试");
  bridge.control({{"cmd", "closeProject"}});
  auto closed = h.call("asr_direct_current_context");
  EXPECT_EQ(J(closed)["reason"].get<std::string>(), "读不到达芬奇当前项目，请手动选择");
  // Waits while the bridge still exists, since it is destroyed on leaving this body.
  resolve_client::rpc::handle::wait_for_pending_releases();
}

}  // namespace direct_test
