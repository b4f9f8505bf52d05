// The grade library and the grade capture, against the real Bridge plugin over the in-memory Resolve.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <future>
#include <string>

#include <fake_bridge/fake_bridge.hpp>

#include "common/clock.hpp"
#include "resolve_client/rpc/client.hpp"
#include "resolve_client/rpc/handle.hpp"
#include "tavrin/sql/recovery.hpp"
#include "tavrin/grade/capture.hpp"
#include "tavrin/grade/color.hpp"
#include "tavrin/grade/grade.hpp"
#include "tavrin/grade/image.hpp"
#include "tavrin/grade/repo.hpp"
#include "test_support/app_harness.hpp"
#include "test_support/database.hpp"
#include "test_support/support.hpp"
#include "media_test/hostile_pictures.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin_app_lib;
using grade::color::GradeColorSettings;
using test_support::shell_quote;

// Feeds from_settings a lookup made from three texts and checks the rules for reading them: which
// modes count as managed, how the flag is trimmed and compared, and when a text becomes null.
TEST(GradeColor, SettingRules) {
  struct Case {
    std::string name;
    std::optional<std::string> mode;  // colorScienceMode
    std::optional<std::string> sep;   // separateColorSpaceAndGamma
    std::optional<std::string> input; // colorSpaceInput
    bool rcm;
    // Empty when the setting could not be read or is blank; otherwise true for a trimmed "1" and
    // false for other texts, so "true" gives false.
    std::optional<bool> sep_out;
    // A blank text becomes null, but one with content keeps its spaces: " Rec.709 " comes back
    // unchanged.
    std::optional<std::string> input_out;
  } cases[] = {
      {"plain yrgb", "davinciYRGB", "1", "Rec.709", false, true, "Rec.709"},
      {"managed", "davinciYRGBColorManaged", " 1 ", " Rec.709 ", true, true, " Rec.709 "},
      {"managed v2", "davinciYRGBColorManagedv2", "0", "   ", true, false, std::nullopt},
      {"failed reads", std::nullopt, std::nullopt, std::nullopt, false, std::nullopt, std::nullopt},
      {"true is not 1", "", "true", "", false, false, std::nullopt},
      {"blank flag", "x", "", "100", false, std::nullopt, "100"},
  };
  for (const auto& c : cases) {
    auto s = GradeColorSettings::from_settings([&](std::string_view n) -> std::optional<std::string> {
      if (n == "colorScienceMode") return c.mode;
      if (n == "separateColorSpaceAndGamma") return c.sep;
      if (n == "colorSpaceInput") return c.input;
      // Settings that the case does not cover answer like a failed read, which must not disturb
      // the others.
      return std::nullopt;
    });
    EXPECT_EQ(s.rcm_enabled, c.rcm) << c.name;
    EXPECT_EQ(s.color_science_mode, c.mode.value_or("")) << c.name;
    EXPECT_EQ(s.separate_color_space_and_gamma, c.sep_out) << c.name;
    EXPECT_EQ(s.input_color_space, c.input_out) << c.name;
  }
  // The whole text is compared, so the names of the keys, their order and the nulls for unset
  // values are all part of what is checked.
  EXPECT_EQ(GradeColorSettings{}.to_json(),
            R"({"rcmEnabled":false,"colorScienceMode":"","rcmPresetMode":null,"inputColorSpace":null,)"
            R"("timelineColorSpace":null,"outputColorSpace":null,"separateColorSpaceAndGamma":null,"inputGamma":null,)"
            R"("timelineGamma":null,"outputGamma":null,"timelineWorkingLuminanceMode":null,"timelineWorkingLuminance":null,)"
            R"("inputDrt":null,"outputDrt":null,"isAutoColorManage":null,"acesIdt":null,"acesOdt":null})");
  // An empty object is a valid record and gives the defaults, although an object with
  // colorScienceMode alone is refused below.
  EXPECT_EQ(GradeColorSettings::from_json("{}").value(), GradeColorSettings{});
  // Refused are an empty text, broken JSON, an object without rcmEnabled, an array, and a number
  // where a boolean belongs.
  for (auto text : {"", "{bad", R"({"colorScienceMode":"x"})", "[1]", R"({"rcmEnabled":1,"colorScienceMode":""})"})
    EXPECT_FALSE(GradeColorSettings::from_json(text)) << text;
  // An unknown key is passed over and missing optional ones stay unset, so a record with more or
  // fewer keys can still be read.
  auto read = GradeColorSettings::from_json(R"({"rcmEnabled":true,"colorScienceMode":"m","inputGamma":"g","extra":1})");
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->rcm_enabled);
  EXPECT_EQ(read->input_gamma, "g");
}

// Gives each test its own home, a migrated database and the grade commands. The commands are
// called by name with JSON, as the real callers do, and the database is read and changed from
// beside the app.
class GradeTest : public ::testing::Test {
protected:
  void SetUp() override {
    db_ = h_.root() / "data.db";
    ASSERT_TRUE(test_support::manage_migrated_database(h_.app(), db_));
    grade::register_grade_commands(h_.commands());
    // The library path is only worked out here, not created, so a test can see how a missing
    // folder is handled.
    lib_ = h_.root() / "Documents" / "Tavrin" / "library" / "DaVinci Resolve eXchange";
    fs::create_directories(h_.root() / "tmp");
  }
  // The output ends each row with a line break, which the expected texts include and which is cut
  // off where an id is needed.
  std::string sql(const std::string& s) { return test_support::sqlite3(db_, s); }
  // Gives the size of the first video stream as "width,height" and a line break, read from the
  // file by a separate program.
  std::string probe(const std::string& path) {
    return test_support::run_shell("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                     shell_quote(path)).out;
  }

  test_support::AppHarness h_{"tavrin-grade"};
  fs::path db_, lib_;
};

TEST_F(GradeTest, LibraryListsFilesFirstAndDeletesOnlyInside) {
  // The library folder does not exist yet, and that is an empty list, not an error.
  EXPECT_EQ(h_.call("list_grade_library").json, "[]");
  // Four of the seven names are grades: b.drx, a.DRX, sub/c.drx and store.drx. The others have a
  // wrong ending or no dot at all.
  for (auto name : {"b.drx", "a.DRX", "notes.txt", "sub/c.drx", "sub/x.drx.bak", "store.drx", "drx"})
    test_support::write_file(lib_ / name, "drx");
  fs::create_symlink(lib_, lib_ / "sub" / "loop");  // a cycle: skipped, not walked for ever
  // The rows must hold the same text that the scan produces, since files and rows are matched by
  // it.
  const std::string local = (lib_ / "b.drx").string(), store = (lib_ / "store.drx").string();
  const fs::path before = h_.root() / "Documents" / "Tavrin" / "grade-previews" / "1.before.jpg";
  test_support::write_file(before, "j");
  // The product must be there for row 3 to get its author; the check stops a failed insert from
  // showing up later as a puzzling missing vendor.
  EXPECT_EQ(sql("INSERT INTO installed_products (product_id, slug, title, product_type, version, creator_vendor, manifest_json) "
                "VALUES (7, 's', 't', 1, '1', 'Vendor', '{}');") .find("Error"), std::string::npos);
  // Rows 1 and 2 share one file, and the later one has settings that do not parse. Row 4 names a
  // file that the scan does not find, so it must not appear in the list.
  sql("INSERT INTO grade_previews (id, product_id, display_name, drx_path, before_img, after_img, color_settings) VALUES "
      "('1', NULL, 'Old', '" + local + "', '" + before.string() + "', '/nowhere/after.jpg', '{}'), "
      "('2', NULL, 'Warm', '" + local + "', '', '', 'not json'), ('3', 7, 'Shop', '" + store + "', 'b', 'a', '{}'), ('4', NULL, 'Gone', '/x/y.drx', '', '', '{}'), "
      "('5', NULL, 'Cool', '" + (lib_ / "sub/c.drx").string() + "', '', '', '{\"rcmEnabled\":true');");
  auto list = h_.call("list_grade_library");
  ASSERT_TRUE(list.ok) << list.json;
  auto entries = list.value.as_array();
  // Stops the test here if the count is wrong, since the entries are read by index below.
  ASSERT_EQ(entries.size(), 4u) << list.json;
  // The order is that of the paths: a.DRX, b.drx, store.drx, then sub/c.drx, as "st" sorts before
  // "su".
  EXPECT_EQ(entries[0].find("drxPath")->as_string(), (lib_ / "a.DRX").string());
  // Without a row the file name stands in for the display name, ending included.
  EXPECT_EQ(entries[0].find("displayName")->as_string(), "a.DRX");
  EXPECT_EQ(entries[0].find("source")->as_string(), "untracked");
  EXPECT_TRUE(entries[0].find("colorSettings")->is_null());
  // Rows whose settings another program damaged are left out: b.drx lists with the row before its
  // damaged one, c.drx as a file without a row.
  EXPECT_EQ(entries[1].find("displayName")->as_string(), "Old");
  EXPECT_EQ(entries[1].find("source")->as_string(), "local");
  // Settings stored as "{}" are the defaults, so the entry has a settings object and not null.
  EXPECT_FALSE(entries[1].find("colorSettings")->find("rcmEnabled")->as_bool());
  EXPECT_EQ(entries[2].find("source")->as_string(), "store");
  EXPECT_EQ(entries[2].find("author")->as_string(), "Vendor");
  EXPECT_EQ(entries[3].find("drxPath")->as_string(), (lib_ / "sub/c.drx").string());
  EXPECT_EQ(entries[3].find("source")->as_string(), "untracked");
  EXPECT_TRUE(entries[3].find("colorSettings")->is_null());

  // The path goes through the JSON writer, so quotes and other special characters in it arrive
  // intact.
  auto del = [&](const std::string& p) { return h_.call("delete_grade_library_entry", R"({"drxPath":)" + common::to_json_string(p) + "}"); };
  // Two relative paths, one with "..", one outside the library, and one in a folder whose name
  // merely begins like the library's. The one with ".." would lead to a real grade and is refused
  // all the same.
  for (std::string bad : {std::string("../x"), std::string("b.drx"), (lib_ / "sub/../b.drx").string(), h_.root().string() + "/x.drx",
                          lib_.string() + "-sibling/b.drx"})
    EXPECT_EQ(del(bad).json, R"({"kind":"resolve","message":"路径不在调色库目录内，拒绝删除"})") << bad;
  // A NUL inside a path is refused where arguments are decoded, before the command runs.
  EXPECT_FALSE(del(local + std::string("\0/x", 3)).ok);
  // The refusal must come before the first removal, so the file is looked for right after.
  EXPECT_EQ(del(store).json, R"({"kind":"resolve","message":"商店安装的调色请在管理页卸载"})");
  EXPECT_TRUE(fs::exists(store));
  // The row's second picture lies outside the preview folder and is left alone, which must not
  // make the deletion fail.
  EXPECT_EQ(del(local).json, "null");
  EXPECT_FALSE(fs::exists(local));
  EXPECT_FALSE(fs::exists(before));
  // Rows 1 and 2 both named b.drx and went together; the rows of other files stay.
  EXPECT_EQ(sql("SELECT id FROM grade_previews ORDER BY id;"), "3\n4\n5\n");
  // A file without a row can be deleted too.
  EXPECT_EQ(del((lib_ / "a.DRX").string()).json, "null");
  // The file was never there: a deletion that finds its work already done succeeds.
  EXPECT_EQ(del((lib_ / "never.drx").string()).json, "null");
  // What remains is store.drx and sub/c.drx.
  EXPECT_EQ(h_.call("list_grade_library").value.as_array().size(), 2u);
}

// Adds a fake Bridge to the library fixture, so that a capture runs from the command to the clip
// and the test can see which calls arrived and what state they left.
class CaptureTest : public GradeTest {
protected:
  fake_bridge::FakeBridge bridge_;
  // Runs before the fixture's members are destroyed, so handle releases still under way find the
  // Bridge alive.
  void TearDown() override { resolve_client::rpc::handle::wait_for_pending_releases(); }
  // The calls in the order they arrived, without the handle releases, which are not steps of the
  // capture.
  std::vector<std::string> calls() {
    std::vector<std::string> out;
    for (const auto& p : bridge_.order())
      if (p != "Handle.Release") out.push_back(p.get<std::string>());
    return out;
  }
  fs::path previews() const { return h_.root() / "Documents" / "Tavrin" / "grade-previews"; }
};

// Follows one capture through its outcome: the grade file, both pictures, the row, the clip left
// as it was found, and the order of the calls that guards the clip.
TEST_F(CaptureTest, HappyPathKeepsTheClipOnItsOwnVersion) {
  // Three kinds of answer: a number that must come back as the text "100", a blank that must
  // become null, and a failing read that must not fail the whole command.
  bridge_.setting("timelineWorkingLuminance", 100);
  bridge_.setting("colorSpaceInput", " ");
  bridge_.setting("colorAcesIDT", nlohmann::ordered_json{{"fail", true}});
  auto settings = h_.call("get_current_project_color_settings");
  ASSERT_TRUE(settings.ok) << settings.json;
  EXPECT_TRUE(settings.value.find("rcmEnabled")->as_bool());
  EXPECT_EQ(settings.value.find("timelineWorkingLuminance")->as_string(), "100");
  EXPECT_TRUE(settings.value.find("inputColorSpace")->is_null());
  // Every setting has its key in the answer, those without a value as null.
  EXPECT_EQ(settings.value.as_object().size(), 17u);

  auto r = h_.call("export_grade_as_drx", R"({"displayName":"Warm"})");
  ASSERT_EQ(r.json, "true");
  std::vector<fs::path> drx;
  for (const auto& e : fs::directory_iterator(lib_)) drx.push_back(e.path());
  // One capture leaves exactly one file in the library, with no temporary file beside it.
  ASSERT_EQ(drx.size(), 1u);
  std::string id = sql("SELECT id FROM grade_previews;");
  // Cuts off the line break that ends the output, as the id becomes part of file names below.
  id.pop_back();
  EXPECT_TRUE(drx[0].filename().string().starts_with(id));
  EXPECT_EQ(drx[0].extension(), ".drx");
  // The long side is held to 1,440 and the height follows: 1,440 × 9 / 16 = 810.
  EXPECT_EQ(probe((previews() / (id + ".after.jpg")).string()), "1440,810\n");
  // The before picture is taken after the grades are reset, so the two must differ.
  EXPECT_NE(test_support::read_file(previews() / (id + ".after.jpg")), test_support::read_file(previews() / (id + ".before.jpg")));
  auto history = bridge_.history();
  // The history holds the resets with the version each one hit. There must be one, on the
  // temporary version named after the first eight characters of the id, and none on the user's own
  // version.
  ASSERT_EQ(history.size(), 1u);
  EXPECT_EQ(history[0]["version"], "__tavrin_before_" + id.substr(0, 8));
  // Afterwards the clip is back on its version, the temporary one is deleted and no still is left
  // behind.
  EXPECT_EQ(bridge_.clip()["current"], "Version 1");
  EXPECT_EQ(bridge_.clip()["versions"].size(), 1u);
  EXPECT_EQ(bridge_.stills(), 0);
  auto c = calls();
  // Gives the position of the first such call at or after from, or the length of the list if there
  // is none.
  auto at = [&](const std::string& m, std::size_t from = 0) { return std::find(c.begin() + from, c.end(), m) - c.begin(); };
  // LoadVersionByName is called first for the temporary version and then to go back, so the search
  // for the second call starts one past the first.
  auto reset = at("ResetAllGrades"), restore = at("LoadVersionByName", at("LoadVersionByName") + 1);
  // The order that protects the clip: the temporary version is added before the reset, and the
  // clip returns to its own version before the temporary one is deleted.
  EXPECT_LT(at("AddVersion"), reset);
  EXPECT_LT(reset, restore);
  EXPECT_LT(restore, at("DeleteVersionByName"));
  EXPECT_LT(at("DeleteVersionByName"), at("DeleteStills"));
  // The colour settings are stored with the row; the middle 1 says that product_id is null, which
  // marks a grade made here.
  EXPECT_EQ(sql("SELECT display_name, product_id IS NULL, json_extract(color_settings, '$.timelineWorkingLuminance') FROM grade_previews;"),
            "Warm|1|100\n");
  // The capture's working folder, named by the id, is gone once the capture is done.
  EXPECT_FALSE(fs::exists(*h_.app().paths().private_temp() / "tavrin-grade" / id));
  EXPECT_EQ(h_.call("list_grade_library").value.as_array().at(0).find("displayName")->as_string(), "Warm");
}

// The before picture is a bonus: a failure on the way to it must neither fail the capture nor
// leave the clip changed.
TEST_F(CaptureTest, BeforeSideFailuresFallBackToTheAfterPicture) {
  struct Case {
    std::string name, method, mode;
    // How many calls go through before the fault starts. With 1 for GrabStill, the after still is
    // taken and the before still fails.
    int skip;
    bool versions_touched;
  } cases[] = {
      {"current version fails", "GetCurrentVersion", "error", 0, false},
      {"AddVersion answers false", "AddVersion", "false", 0, true},
      {"temporary version does not load", "LoadVersionByName", "false", 0, true},
      {"no before still", "GrabStill", "null", 1, true},
  };
  // Both sides are within 1,440, so the pictures must keep this size; previews are not enlarged.
  bridge_.set("stillSize", nlohmann::ordered_json::array({1200, 800}));
  for (const auto& c : cases) {
    // Leaves the new capture's row as the only one, so that the query below gives a single id.
    sql("DELETE FROM grade_previews;");
    bridge_.method_fault(c.method, c.mode, c.skip);
    auto r = h_.call("export_grade_as_drx", R"({"displayName":"x"})");
    // An empty mode lifts the fault, so that it does not reach into the next case.
    bridge_.method_fault(c.method, "");
    ASSERT_EQ(r.json, "true") << c.name;
    std::string id = sql("SELECT id FROM grade_previews;");
    id.pop_back();
    // Equal bytes show that the after picture was used for both sides.
    EXPECT_EQ(test_support::read_file(previews() / (id + ".after.jpg")), test_support::read_file(previews() / (id + ".before.jpg")))
        << c.name;
    EXPECT_EQ(probe((previews() / (id + ".after.jpg")).string()), "1200,800\n") << c.name;
    // Whatever step failed, the clip must be back on its own version, with no temporary version
    // and no still left.
    EXPECT_EQ(bridge_.clip()["current"], "Version 1") << c.name;
    EXPECT_EQ(bridge_.clip()["versions"].size(), 1u) << c.name;
    EXPECT_EQ(bridge_.stills(), 0) << c.name;
  }
  // Only the grab without a still reset anything, and only on its temporary version.
  auto history = bridge_.history();
  ASSERT_EQ(history.size(), 1u);
  EXPECT_TRUE(history[0]["version"].get<std::string>().starts_with("__tavrin_before_"));
}

// Both captures work on the same clip, whose current version is shared state. If their steps
// mixed, one could reset or delete the version the other relies on.
TEST_F(CaptureTest, TwoCapturesAtOnceNeverShareTheClipsVersions) {
  bridge_.set("stillSize", nlohmann::ordered_json::array({640, 360}));
  // The async policy gives each call a thread of its own; without it the call could wait until get
  // and the two would run in turn.
  auto one = std::async(std::launch::async, [&] { return h_.call("export_grade_as_drx", R"({"displayName":"a"})"); });
  auto two = std::async(std::launch::async, [&] { return h_.call("export_grade_as_drx", R"({"displayName":"b"})"); });
  EXPECT_EQ(one.get().json, "true");
  EXPECT_EQ(two.get().json, "true");
  // Two different ids also keep the names of files and temporary versions apart.
  EXPECT_EQ(sql("SELECT COUNT(DISTINCT id) FROM grade_previews;"), "2\n");
  // Each reset hit its own temporary version, one after the other.
  auto history = bridge_.history();
  // Two resets on versions with different names: neither capture reset the other's version or the
  // clip's own.
  ASSERT_EQ(history.size(), 2u);
  EXPECT_NE(history[0]["version"], history[1]["version"]);
  auto c = calls();
  auto first_delete = std::find(c.begin(), c.end(), "DeleteStills");
  EXPECT_LT(first_delete - c.begin(), std::find(first_delete, c.end(), "AddVersion") - c.begin());
  EXPECT_EQ(bridge_.clip()["current"], "Version 1");
  EXPECT_EQ(bridge_.clip()["versions"].size(), 1u);
  // Two captures with a before and an after picture each make four files; a temporary file left
  // over would raise the count.
  EXPECT_EQ(std::distance(fs::directory_iterator(previews()), fs::directory_iterator()), 4);
}

// Goes through the failures from late to early: export, clip, hanging call, project, Bridge. The
// exact texts are compared, since they are what the user gets to read.
TEST_F(CaptureTest, FailuresGiveTheirTexts) {
  bridge_.method_fault("ExportStills", "false");
  EXPECT_EQ(h_.call("export_grade_as_drx", R"({"displayName":"x"})").json, R"({"kind":"resolve","message":"导出 DRX 失败"})");
  bridge_.method_fault("ExportStills", "");
  // The export fails after stills were taken, so the clean-up must run on this path too, and no
  // row may be written.
  EXPECT_EQ(bridge_.clip()["current"], "Version 1");
  EXPECT_EQ(bridge_.stills(), 0);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM grade_previews;"), "0\n");

  bridge_.method_fault("GetCurrentVideoItem", "null");
  EXPECT_EQ(h_.call("export_grade_as_drx", R"({"displayName":"x"})").json, R"({"kind":"resolve","message":"播放头位置没有视频片段"})");
  bridge_.method_fault("GetCurrentVideoItem", "");

  // A call past the limit: the hung Bridge answers nothing, the injected clock runs on.
  auto clock = std::make_shared<common::ManualClock>();
  // The calls measure their limit with this clock, so the test can run past it without a real
  // wait. The system clock has to be put back before the calls that follow.
  resolve_client::rpc::set_rpc_clock(clock);
  bridge_.fault("hang", true);
  // The call blocks until its limit has passed, so it runs on another thread while this one moves
  // the clock on by a second at a time.
  auto pending = std::async(std::launch::async, [&] { return h_.call("get_current_project_color_settings"); });
  while (pending.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) clock->advance(std::chrono::seconds(1));
  auto hung = pending.get();
  // The Bridge must answer again before the next steps, which expect a real reply.
  bridge_.fault("hang", false);
  resolve_client::rpc::set_rpc_clock(common::system_clock());
  // A project call without an answer counts as no project, so a hang and a closed project give the
  // same text.
  EXPECT_EQ(hung.json, R"({"kind":"resolve","message":"没有打开的项目"})");

  bridge_.close_project();
  EXPECT_EQ(h_.call("get_current_project_color_settings").json, R"({"kind":"resolve","message":"没有打开的项目"})");
  EXPECT_EQ(h_.call("export_grade_as_drx", R"({"displayName":"x"})").json, R"({"kind":"resolve","message":"没有打开的项目"})");
  // With the Bridge stopped, the check for a reachable program fails first, which gives the other
  // text.
  bridge_.stop();
  EXPECT_EQ(h_.call("get_current_project_color_settings").json, R"({"kind":"resolve","message":"DaVinci Resolve 未运行"})");
  // A capture that cannot start must not create the library folder, so the folder is removed first
  // and looked for afterwards.
  fs::remove_all(lib_.parent_path());
  EXPECT_EQ(h_.call("export_grade_as_drx", R"({"displayName":"x"})").json, R"({"kind":"resolve","message":"DaVinci Resolve 未运行"})");
  EXPECT_FALSE(fs::exists(lib_));
}

// The first file holds the prefix but does not begin with it, and the second has another
// extension, so neither matches. The third matches although its extension is in capitals and more
// text follows the prefix.
TEST(GradeImage, FindExportedMatchesPrefixAndExtension) {
  test_support::TempDir dir("tavrin-find");
  for (auto n : {"xid_after_1.JPG", "id_after.jpeg"}) test_support::write_file(dir / n, "x");
  EXPECT_FALSE(grade::capture::find_exported(dir.path(), "id_after", "jpg"));
  test_support::write_file(dir / "id_after_1.1.1.JPG", "x");
  EXPECT_EQ(grade::capture::find_exported(dir.path(), "id_after", "jpg"), dir / "id_after_1.1.1.JPG");
  // A folder that does not exist gives no match, not an exception.
  EXPECT_FALSE(grade::capture::find_exported(dir / "missing", "id", "jpg"));
}

// A still is a JPEG or a PNG read by libjpeg-turbo or libpng: one made to break its decoder, cut short
// or of another kind makes no preview and says why, and leaves a preview that was there as it was.
TEST(GradeImage, HostileStillsMakeNoPreview) {
  test_support::TempDir dir("tavrin-stills");
  // Real pictures are made first, one of each kind; the damaged ones are derived from them.
  for (const char* name : {"still.jpg", "still.png"}) {
    auto r = test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=640x360 -frames:v 1 " +
                                     shell_quote((dir / name).string()) + " 2>&1");
    ASSERT_EQ(r.status, 0) << r.out;
  }
  const auto jpeg = test_support::read_bytes(dir / "still.jpg");
  const auto png = test_support::read_bytes(dir / "still.png");
  // The folder "out" does not exist yet, so the first good call also shows that it is created.
  const fs::path target = dir / "out" / "preview.jpg";
  for (const char* name : {"still.jpg", "still.png"}) {
    // 640 × 360 with a bound of 320 is scaled by 0.5 to 320 × 180.
    ASSERT_TRUE(grade::image::downscale_jpg(dir / name, target, 320)) << name;
    auto probe = test_support::run_shell("ffprobe -v error -show_entries stream=width,height -of csv=p=0 " + shell_quote(target.string()));
    EXPECT_EQ(probe.out, "320,180\n") << name;
  }
  // The last good preview, kept to compare with the target after each failure.
  const std::string made = test_support::read_file(target);
  // The first keep bytes as a text, or all of them if there are fewer.
  auto bytes = [](const std::vector<std::uint8_t>& b, std::size_t keep) {
    return std::string(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(std::min(keep, b.size())));
  };
  const auto hidden = mm_test::hostile::jpeg_with_hidden_huffman_table(jpeg);
  struct Case {
    const char* what;
    std::string bytes;
    // A part of the error that must be found, so the test does not depend on the full wording.
    const char* reason;
  };
  const Case cases[] = {
      {"hidden Huffman table", bytes(hidden, hidden.size()), "Huffman"},
      {"JPEG cut short", bytes(jpeg, jpeg.size() / 2), "Premature end"},
      {"PNG cut short", bytes(png, png.size() / 2), ""},
      {"a BMP", "BM" + std::string(200, '\0'), "not a JPEG or PNG"},
      {"empty", "", "not a JPEG or PNG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The file has no extension: the kind of picture is told from its content, not from its name.
    test_support::write_file(dir / "hostile", c.bytes);
    auto r = grade::image::downscale_jpg(dir / "hostile", target, 320);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find(c.reason), std::string::npos) << r.error();
    // The old preview must survive byte by byte, not merely exist.
    EXPECT_EQ(test_support::read_file(target), made);
  }
  // A FIFO where the still should be is refused at once, not waited on.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_FALSE(grade::image::downscale_jpg(dir / "fifo", target, 320));
}

}  // namespace

namespace {

// As root every folder is readable: the listing runs as another user through the real program.
TEST(GradeLibraryAsAnotherUser, UnreadableSubFolderIsSkipped) {
  // Switching to another user takes root, so without it the test is skipped rather than failed.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch users";
  const auto program = test_support::binary_for_uid(TAVRIN_BIN);
  if (program.empty()) GTEST_SKIP() << "no copy of " TAVRIN_BIN " that another user can run";
  const std::string tmpl = test_support::new_shared_dir("tvg");
  // The other user must be able to enter the top folder, hence the mode set next.
  const fs::path top = tmpl, home = top / "home";
  ::chmod(top.c_str(), 0755);
  const fs::path lib = home / "Documents" / "Tavrin" / "library" / "DaVinci Resolve eXchange";
  // One grade in the library itself, one in a folder that will be locked and one in a folder that
  // stays open, to show that the walk goes on past the locked one.
  for (auto name : {"a.drx", "locked/b.drx", "open/c.drx"}) test_support::write_file(lib / name, "x");
  const std::string env = test_support::isolated_env(home);
  // The home goes to the other user before the folder is locked, so the recursive change of owner
  // covers what is in it.
  ASSERT_EQ(test_support::run_shell("chown -R 65534:65534 " + shell_quote(home.string())).status, 0);
  ::chmod((lib / "locked").c_str(), 0);
  // Starts from "/", as the test's own working folder may be closed to the new user. The
  // supplementary groups are dropped too, so they cannot open the locked folder.
  auto r = test_support::run_shell("cd / && setpriv --reuid=65534 --regid=65534 --clear-groups " + env + test_support::shell_quote(program) +
                                   " invoke list_grade_library 2>&1");
  std::error_code ec;
  // Removed before the checks, so a failed ASSERT leaves nothing behind in the shared place.
  fs::remove_all(top, ec);
  ASSERT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("a.drx"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("open/c.drx"), std::string::npos) << r.out;
  // Standard error is part of this output, so a warning may name the locked folder but not the
  // file in it.
  EXPECT_EQ(r.out.find("b.drx"), std::string::npos) << r.out;
}

}  // namespace

namespace {

// A link planted in the library leads to a decoy folder beside it: nothing there may go, whatever
// the path given says, and only grade files go from the library itself.
TEST_F(GradeTest, DeletionNeverReachesThroughALinkNorTakesOtherFiles) {
  const fs::path decoy = h_.root() / "decoy";
  // The same content everywhere, so that a check at the end can tell whether a file was removed or
  // changed.
  for (auto name : {"victim.txt", "victim.drx", "sub/deep.drx"}) test_support::write_file(decoy / name, "keep");
  test_support::write_file(lib_ / "notes.txt", "mine");
  test_support::write_file(lib_ / "real" / "g.drx", "drx");
  fs::create_symlink(decoy, lib_ / "link");
  // A link to a file, unlike the link to a folder above: the link itself lies in the library and
  // may be deleted.
  fs::create_symlink(decoy / "victim.drx", lib_ / "alias.drx");
  // A folder with a grade's name passes the check of the name and must be stopped by the check of
  // its kind.
  fs::create_directories(lib_ / "folder.drx");
  // A preview row naming a file outside the preview folder: the row goes, the file stays.
  sql("INSERT INTO grade_previews (id, product_id, display_name, drx_path, before_img, after_img, color_settings) VALUES "
      "('9', NULL, 'G', '" + (lib_ / "real" / "g.drx").string() + "', '" + (decoy / "victim.txt").string() + "', '', '{}');");
  auto del = [&](const fs::path& p) { return h_.call("delete_grade_library_entry", R"({"drxPath":)" + common::to_json_string(p.string()) + "}"); };
  const std::string outside = R"({"kind":"resolve","message":"路径不在调色库目录内，拒绝删除"})";
  const std::string not_grade = R"({"kind":"resolve","message":"只能删除调色文件 (.drx)，拒绝删除"})";
  // The place is checked before the name: victim.txt behind the link is refused as outside, while
  // notes.txt in the library itself is refused for its ending.
  const std::pair<fs::path, std::string> refused[] = {
      {lib_ / "link" / "victim.txt", outside},
      {lib_ / "link" / "victim.drx", outside},
      {lib_ / "link" / "sub" / "deep.drx", outside},
      {lib_ / "notes.txt", not_grade},
      {lib_ / "folder.drx", not_grade},
  };
  for (const auto& [path, answer] : refused) EXPECT_EQ(del(path).json, answer) << path;
  // A link named like a grade goes as a link; its target stays.
  EXPECT_EQ(del(lib_ / "alias.drx").json, "null");
  // symlink_status looks at the link itself. A plain exists would follow it, so a link left over
  // would be judged by its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(lib_ / "alias.drx")));
  EXPECT_EQ(del(lib_ / "real" / "g.drx").json, "null");
  EXPECT_FALSE(fs::exists(lib_ / "real" / "g.drx"));
  // The row went with the grade, though the picture it named was left in place.
  EXPECT_EQ(sql("SELECT count(*) FROM grade_previews;"), "0\n");
  for (auto name : {"victim.txt", "victim.drx", "sub/deep.drx"}) EXPECT_EQ(test_support::read_file(decoy / name), "keep") << name;
  EXPECT_TRUE(fs::exists(lib_ / "notes.txt"));
  EXPECT_TRUE(fs::is_directory(lib_ / "folder.drx"));
}

// The same attack through the real program: `tavrin invoke` in a private home.
TEST(GradeLibraryProcess, DeleteThroughAPlantedLinkLeavesTheDecoy) {
  test_support::TempDir top("tvg-del");
  const fs::path home = top / "home";
  const fs::path lib = home / "Documents" / "Tavrin" / "library" / "DaVinci Resolve eXchange";
  // Beside the home, not in it, so nothing the program owns covers this folder.
  const fs::path decoy = top / "decoy";
  test_support::write_file(decoy / "victim.drx", "keep");
  test_support::write_file(lib / "mine.drx", "drx");
  fs::create_symlink(decoy, lib / "link");
  const std::string env = test_support::isolated_env(home);
  // Runs one deletion as a program of its own, with standard error in the output, because the
  // refusal's text is looked for there.
  auto invoke = [&](const fs::path& p) {
    return test_support::run_shell("cd / && " + env + shell_quote(TAVRIN_BIN) + " invoke delete_grade_library_entry " +
                                   shell_quote(R"({"drxPath":)" + common::to_json_string(p.string()) + "}") + " 2>&1");
  };
  auto attack = invoke(lib / "link" / "victim.drx");
  // A refused command must also show in the exit status, not just in its text.
  EXPECT_NE(attack.status, 0) << attack.out;
  EXPECT_NE(attack.out.find("路径不在调色库目录内，拒绝删除"), std::string::npos) << attack.out;
  EXPECT_EQ(test_support::read_file(decoy / "victim.drx"), "keep");
  // The same command on a grade of the library's own succeeds, which shows that the refusal came
  // from the link and not from the setup.
  auto own = invoke(lib / "mine.drx");
  EXPECT_EQ(own.status, 0) << own.out;
  EXPECT_FALSE(fs::exists(lib / "mine.drx"));
  // Deleting beside the link leaves the link alone.
  EXPECT_TRUE(fs::is_symlink(lib / "link"));
}

}  // namespace

namespace {

// A DCI 2K still (2,048 × 1,080) made a preview of 1,440 columns: a size where the resampler's weights
// of a pixel sum outside the band it checks. The capture runs in the real program, which must answer.
TEST(GradeCaptureProcess, A2KStillGivesItsPreviews) {
  fake_bridge::FakeBridge bridge;
  // The fake runs in the test's own process; the program reaches it through the socket path in its
  // environment.
  bridge.set("stillSize", nlohmann::ordered_json::array({2048, 1080}));
  test_support::TempDir top("tvg-2k");
  const fs::path home = top / "home";
  auto r = test_support::run_shell("cd / && " + test_support::isolated_env(home) + "TAVRIN_BRIDGE_SOCKET=" +
                                   shell_quote(bridge.socket_path()) + " " + shell_quote(TAVRIN_BIN) +
                                   R"( invoke export_grade_as_drx '{"displayName":"2K"}' 2>&1)");
  ASSERT_EQ(r.status, 0) << r.out;
  const fs::path previews = home / "Documents" / "Tavrin" / "grade-previews";
  std::vector<fs::path> made;
  for (const auto& e : fs::directory_iterator(previews)) made.push_back(e.path());
  // One before and one after picture.
  ASSERT_EQ(made.size(), 2u) << r.out;
  // 1,080 × 1,440 / 2,048 = 759.375, which rounds to 759 rows.
  for (const auto& p : made)
    EXPECT_EQ(test_support::run_shell("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 " +
                                      shell_quote(p.string())).out, "1440,759\n") << p;
}

// Resolve's still made to break the JPEG decoder: the capture in the real program saves its grade and
// answers, makes no preview of that still, and its log says why.
TEST(GradeCaptureProcess, AHostileStillMakesNoPreviewAndSaysWhy) {
  test_support::TempDir top("tvg-hostile");
  auto r = test_support::run_shell("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=s=640x360 -frames:v 1 " +
                                   shell_quote((top / "real.jpg").string()) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
  // Made from a sound picture, so the hidden table is what the decoder has to refuse.
  const auto hidden = mm_test::hostile::jpeg_with_hidden_huffman_table(test_support::read_bytes(top / "real.jpg"));
  test_support::write_file(top / "still.jpg", std::string_view(reinterpret_cast<const char*>(hidden.data()), hidden.size()));
  fake_bridge::FakeBridge bridge;
  // The Bridge now hands out this file as the still, so the damage reaches the program the way a
  // real export would.
  bridge.set("stillFile", (top / "still.jpg").string());
  const fs::path home = top / "home";
  // The shell prints the program's exit status after its output, so one text shows both the answer
  // and the status.
  r = test_support::run_shell("cd / && " + test_support::isolated_env(home) + "TAVRIN_BRIDGE_SOCKET=" +
                              shell_quote(bridge.socket_path()) + " " + shell_quote(TAVRIN_BIN) +
                              R"( invoke export_grade_as_drx '{"displayName":"Hostile"}' 2>&1; echo "status=$?")");
  // The answer directly before the status: the grade is saved and the program ends normally in
  // spite of the still.
  EXPECT_NE(r.out.find("true\nstatus=0\n"), std::string::npos) << r.out;
  std::error_code ec;
  // The folder may not exist at all, in which case is_empty reports an error; that counts as no
  // preview too.
  EXPECT_TRUE(fs::is_empty(home / "Documents" / "Tavrin" / "grade-previews", ec) || ec) << r.out;
  const std::string log = test_support::read_file(home / ".local/state/app.tavrin.desktop/logs/Tavrin.log");
  // The log must hold both the warning about the preview and the decoder's own reason.
  EXPECT_NE(log.find("生成预览图失败"), std::string::npos) << log;
  EXPECT_NE(log.find("Huffman"), std::string::npos) << log;
}

}  // namespace
