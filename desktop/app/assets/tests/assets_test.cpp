// The asset library through the real dispatcher, over a migrated database and real files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <future>
#include <string>

#include "common/record.hpp"
#include "tavrin/assets/commands.hpp"
#include "tavrin/assets/storage.hpp"
#include "tavrin/sql/recovery.hpp"
#include "test_support/app_harness.hpp"
#include "test_support/database.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin_app_lib;
using test_support::Answer;

// GoogleTest builds this fixture anew for each test, so the harness, the database and the source
// pictures are not shared between tests. Everything on disk lies below h_.root().
class AssetsTest : public ::testing::Test {
protected:
  void SetUp() override {
    db_ = h_.root() / "data.db";
    // A failed assertion here ends SetUp and keeps the test body from running against a missing
    // database.
    ASSERT_TRUE(test_support::manage_migrated_database(h_.app(), db_));
    assets::register_assets_commands(h_.commands());
    pics_ = h_.root() / "pics";
    fs::create_directories(pics_);
    // The names cover the extension rules: upper case, the longer "jpeg", a format that is not
    // allowed, no dot at all, and a dot that only comes first. Each file holds its own name, so a
    // copy can be traced to its source.
    for (auto name : {"A.png", "B.JPG", "C.png", "photo.jpeg", "scan.tiff", "README", ".png"})
      test_support::write_file(pics_ / name, std::string("picture ") + name);
  }

  Answer call(const std::string& name, const std::string& args = "{}") { return h_.call(name, args); }
  std::string sql(const std::string& statement) { return test_support::sqlite3(db_, statement); }
  // Spelled out by hand rather than asked of the storage code, so the tests also pin where the
  // library lies.
  fs::path library() const { return h_.root() / "Documents" / "Tavrin" / "assets"; }
  std::string pic(const char* name) const { return (pics_ / name).string(); }

  // A global asset with one image per path; gives its key.
  std::string create(const std::vector<std::string>& images, const std::string& look = R"({"name":"默认"})") {
    // Each path is escaped as a JSON string, so quotes or backslashes in it cannot break the
    // arguments.
    std::string list = "[";
    for (std::size_t i = 0; i < images.size(); ++i) list += (i ? "," : "") + common::to_json_string(images[i]);
    list += "]";
    // Name and description are padded with spaces on purpose;
    // CreateStoresImagesInOrderAndFailsWithoutLeftovers expects them back as "Hero" and "d".
    auto a = call("assets_create",
                  R"({"draft":{"name":" Hero ","assetType":"character","description":" d ","tags":["a"]},"images":)" + list +
                      R"(,"look":)" + look + "}");
    // A fatal assertion needs a function returning void, so a failure is only recorded here and
    // the caller gets an empty key.
    EXPECT_TRUE(a.ok) << a.json;
    return a.ok ? a.value.find("key")->as_string() : std::string();
  }
  // The key is copied into the returned string before the temporary answer holding it is
  // destroyed.
  std::string first_look(const std::string& asset) {
    return call("assets_list_looks", R"({"assetKey":")" + asset + R"("})").value.as_array().at(0).find("key")->as_string();
  }
  // Takes pairs of beat and look, an empty look being stored as NULL. The project, the episode and
  // the beats are inserted with OR IGNORE, so later calls can reuse them and one beat can hold
  // several assets. SQLite sets foreign key checks per connection, so the script turns them on
  // itself.
  void link_beats(const std::string& asset, const std::vector<std::pair<std::string, std::string>>& beats) {
    std::string s = "PRAGMA foreign_keys=ON; INSERT OR IGNORE INTO drama_projects (id, name, created_at, updated_at) "
                    "VALUES ('dp', 'D', 0, 0); INSERT OR IGNORE INTO drama_episodes (id, project_id, title, sort_order) "
                    "VALUES ('ep', 'dp', 'E', 0);";
    for (const auto& [beat, look] : beats)
      s += "INSERT OR IGNORE INTO drama_beats (id, episode_id, title, sort_order) VALUES ('" + beat + "', 'ep', 't', 0);"
           "INSERT INTO drama_beat_assets (beat_id, asset_key, look_key) VALUES ('" + beat + "', '" + asset + "', " +
           (look.empty() ? "NULL" : "'" + look + "'") + ");";
    EXPECT_EQ(sql(s), "");
  }

  test_support::AppHarness h_{"tavrin-assets"};
  fs::path db_, pics_;
};

TEST_F(AssetsTest, SharedRules) {
  EXPECT_TRUE(assets::storage::is_allowed_image_ext("png"));
  // Lowering the extension is the job of add_image_from_source, so the bare rule refuses upper
  // case.
  EXPECT_FALSE(assets::storage::is_allowed_image_ext("PNG"));
  EXPECT_FALSE(assets::validate_type("Character").has_value());
  // The type is not trimmed: the message shows two spaces, one of its own and one from the value.
  EXPECT_EQ(assets::validate_type(" scene").error().message(), "不支持的资产类型:  scene");
  EXPECT_TRUE(assets::validate_type("material").has_value());
  // One element that is not a text spoils the whole list: ["a",2] gives nothing rather than "a"
  // alone.
  for (auto bad : {"", "{}", R"({"a":1})", "[1,2]", "[\"a\",2]", "nonsense"}) EXPECT_EQ(assets::parse_tags(bad), std::nullopt) << bad;
  // An empty list is a value of its own, distinct from the nullopt of an unreadable text.
  EXPECT_EQ(assets::parse_tags("[]"), std::vector<std::string>{});
  EXPECT_EQ(assets::parse_tags(R"(["x","y"])"), (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(assets::dump_tags({}), "[]");
  // Only the quote is escaped; characters outside ASCII are written as they are.
  EXPECT_EQ(assets::dump_tags({"a", "引号\""}), R"(["a","引号\""])");
}

TEST_F(AssetsTest, ImageSourcesAreCheckedAndCopiedUnchanged) {
  // This library is used directly, without commands or database, and its "ud" folder keeps it
  // apart from the one the commands write to.
  assets::storage::Library lib{h_.root() / "ud"};
  struct Case {
    std::string source;
    std::string kind, message;  // empty kind: stored with `message` as extension
  } cases[] = {
      {pic("B.JPG"), "", "jpg"},
      {pic("photo.jpeg"), "", "jpeg"},
      {"  " + pic("A.png"), "notFound", "图片源文件不存在:   " + pic("A.png")},  // trimming is the callers' job
      {pic("scan.tiff"), "invalidParameters", "不支持的图片格式: tiff"},
      {pic("README"), "invalidParameters", "图片缺少扩展名"},
      {pic(".png"), "invalidParameters", "图片缺少扩展名"},
      {pic("missing.png"), "notFound", "图片源文件不存在: " + pic("missing.png")},
      {pics_.string() + std::string("/A.png\0x", 8), "notFound", ""},
  };
  for (const auto& c : cases) {
    // All cases share one image key. The two accepted ones still do not collide, because "img.jpg"
    // and "img.jpeg" are different files.
    auto r = lib.add_image_from_source("asset", "img", c.source);
    if (c.kind.empty()) {
      ASSERT_TRUE(r.has_value()) << c.source << " " << r.error().message();
      EXPECT_EQ(*r, c.message);
      // The path is written out here, so the folder layout is checked along with the bytes.
      EXPECT_EQ(test_support::read_file(lib.user_data / "assets/asset/images" / ("img." + c.message)),
                test_support::read_file(c.source));
    } else {
      ASSERT_FALSE(r.has_value()) << c.source;
      EXPECT_EQ(r.error().kind(), c.kind) << c.source;
      // The source with a NUL in it leaves its message empty, so only its kind is compared.
      if (!c.message.empty()) {
        EXPECT_EQ(r.error().message(), c.message);
      }
    }
  }
  // A folder or a FIFO named like a picture is refused without reading it.
  fs::create_directories(pics_ / "dir.png");
  // Opening a FIFO for reading blocks until a writer comes, so code that tried to read this one
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((pics_ / "fifo.png").c_str(), 0600), 0);
  for (auto name : {"dir.png", "fifo.png"}) {
    // Both names end in "png" and both exist, so they pass the earlier checks and are stopped by
    // the regular-file test.
    auto r = lib.add_image_from_source("asset", "img2", pics_ / name);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with("复制图片失败: ")) << r.error().message();
  }
  // Keys that are not single plain names give no path, and nothing is removed.
  for (auto key : {"", ".", "..", "a/b", "../assets"}) {
    // The same bad names are tried as asset key, as image key and as extension, since each of the
    // three becomes part of a path.
    EXPECT_EQ(lib.remove_asset_dir(key).error().kind(), "invalidParameters") << key;
    EXPECT_FALSE(lib.image_path("asset", key, "png").has_value());
    EXPECT_FALSE(lib.image_path("asset", "img", key).has_value());
  }
  // The picture stored by the first case must have survived the refused removals.
  EXPECT_TRUE(fs::exists(lib.root_dir() / "asset/images/img.jpg"));
  // Removing what was never there is a success, for a single image and for a whole asset folder.
  EXPECT_TRUE(lib.remove_image_file("asset", "never", "png").has_value());
  EXPECT_TRUE(lib.remove_asset_dir("never").has_value());
}

// Each listed asset's cover is its first image under the library's folder for the asset, and no path at
// all when a stored key or file name is not one plain name; listing and fetching one asset agree.
TEST_F(AssetsTest, CoverPathsFollowTheStoredNames) {
  struct Case {
    const char* key;
    const char* image;  // image key, "" for an asset without images
    const char* ext;
    // The rule is applied to the whole file name: "i7" with the extension ".." gives "i7...",
    // which is one plain name and has a path, while "x/y" with "png" gives two levels and has
    // none. Spaces, a leading dot and characters outside ASCII are all allowed.
    bool has_path;
  } cases[] = {
      {"k1", "i1", "png", true},         {"资产 2", "图 2", "jpg", true}, {"..", "i3", "png", false},
      {"a/b", "i4", "png", false},       {"k5", "x/y", "png", false},    {"k6", "", "", false},
      {"k7", "i7", "..", true},          {".k8", ".i8", "png", true},
  };
  // The image rows name a look 'l' that is never inserted, so foreign key checks are off for this
  // script.
  std::string script = "PRAGMA foreign_keys=OFF;";
  int n = 0;
  for (const auto& c : cases) {
    const std::string k = c.key, i = c.image;
    script += "INSERT INTO assets (key, name, type, tags, created_at, updated_at) VALUES ('" + k + "', 'n', 'prop', '[]', 0, " +
              std::to_string(n++) + ");";
    // The case with an empty image key gets no image row, which makes it the asset without a
    // cover.
    if (!i.empty())
      script += "INSERT INTO asset_images (key, asset_key, look_key, ext, sort_order, created_at) VALUES ('" + i + "', '" +
                k + "', 'l', '" + c.ext + "', 0, 0);";
  }
  ASSERT_EQ(sql(script), "");
  auto list = call("assets_list");
  ASSERT_TRUE(list.ok) << list.json;
  // Rows without a usable path must still be listed; only their cover is left empty.
  ASSERT_EQ(list.value.as_array().size(), std::size(cases));
  for (const auto& asset : list.value.as_array()) {
    const std::string key = asset.find("key")->as_string();
    // The case is looked up by key, so this test does not depend on the order of the list.
    const Case* c = nullptr;
    for (const auto& one : cases)
      if (key == one.key) c = &one;
    ASSERT_TRUE(c) << key;
    // A missing cover is expected as an empty string, not as null.
    const std::string want =
        c->has_path ? (library() / c->key / "images" / (std::string(c->image) + "." + c->ext)).string() : "";
    EXPECT_EQ(asset.find("thumbnailPath")->as_string(), want) << key;
    // The keys "a/b" and ".." are checked through the list only; the rest are also fetched one by
    // one.
    if (key.find('/') == std::string::npos && key != "..") {
      auto one = call("assets_get", R"({"key":")" + key + R"("})");
      EXPECT_EQ(one.value.find("thumbnailPath")->as_string(), want) << key;
    }
  }
}

// The list is written row by row as it is read; each of its assets is the one assets_get reads alone,
// text for text, whatever the stored texts and cover names hold. A row whose tags another program left
// as anything but a list of texts is left out of the list, and assets_get names its field. A row whose
// columns are not stored as texts fails the list as it fails assets_get.
TEST_F(AssetsTest, TheListIsEachAssetAsReadAlone) {
  // Seven of these fifteen texts are JSON lists of texts. The others fail through a stray or
  // missing comma, a raw tab inside a string, a number, an object, plain words or nothing at all.
  // Space around or after the list is allowed.
  const char* tags[] = {
      R"([])",         R"(["a","b c"])", R"([""])",       R"([ "spaced" ])", R"(["é","\"q\"","\u0041"])",
      R"(["a",])",     R"([1])",         R"(not json)",   R"(["a"] )",       R"(["a""b"])",
      R"([,"a"])",     R"(["x\\y"])",    R"(["tab	"])",  "",                R"({"a":1})",
  };
  std::string script = "PRAGMA foreign_keys=OFF;";
  int n = 0;
  for (const char* t : tags) {
    const std::string k = "k" + std::to_string(n), text = t;
    std::string quoted;
    // An apostrophe is doubled, as an SQL literal needs.
    for (char c : text) quoted += c == '\'' ? std::string("''") : std::string(1, c);
    // The remainders of n mix the other columns: odd rows have a description with a line break and
    // a backslash, and every third row from 0 is a project asset. updated_at falls from 1000 as n
    // grows, so the list, newest first, comes out as k0, k1, k2 and so on, the order in which the
    // expected text is built below.
    script += "INSERT INTO assets (key, name, type, description, tags, scope, pipeline_project_id, created_at, updated_at) "
              "VALUES ('" + k + "', 'name \"" + k + "\" 名', 'prop', '" + (n % 2 ? "line\nbreak\\" : "") + "', '" + quoted +
              "', '" + (n % 3 ? "global" : "project") + "', " + (n % 3 ? "NULL" : "'dp" + k + "'") + ", " +
              std::to_string(n * 7) + ", " + std::to_string(1000 - n) + ");";
    // Covers: none, a plain one, one whose stored name is not UTF-8, one that would leave the folder.
    if (n % 4 == 1)
      script += "INSERT INTO asset_images (key, asset_key, look_key, ext, sort_order, created_at) VALUES ('i" + k + "', '" + k +
                "', 'l', 'png', 0, 0);";
    // The cast stores the bytes as TEXT without checking them, so the column can hold a name that
    // is not valid UTF-8.
    if (n % 4 == 2)
      script += "INSERT INTO asset_images (key, asset_key, look_key, ext, sort_order, created_at) VALUES (CAST(X'69FF80' AS TEXT) || '" +
                k + "', '" + k + "', 'l', 'png', 0, 0);";
    // The slash makes the file name more than one plain name, so these rows have an image but no
    // cover path.
    if (n % 4 == 3)
      script += "INSERT INTO asset_images (key, asset_key, look_key, ext, sort_order, created_at) VALUES ('a/" + k + "', '" + k +
                "', 'l', 'png', 0, 0);";
    // Rows 0, 5 and 10 get a look with a gen_spec. The tags of 5 and 10 do not parse, so k0 is the
    // one listed asset that has it.
    if (n % 5 == 0)
      script += "INSERT INTO asset_looks (key, asset_key, name, gen_spec, created_at, updated_at) VALUES ('l" + k + "', '" + k +
                "', 'L', '{}', 0, 0);";
    ++n;
  }
  ASSERT_EQ(sql(script), "");
  auto list = call("assets_list");
  ASSERT_TRUE(list.ok) << list.json;
  std::string want = "[";
  std::vector<std::vector<std::string>> kept;
  for (int i = 0; i < n; ++i) {
    auto one = call("assets_get", R"({"key":"k)" + std::to_string(i) + R"("})");
    // The expectation comes from parse_tags itself, so list, single read and parser have to agree
    // on what counts as readable.
    const auto read = assets::parse_tags(tags[i]);
    if (!read) {
      EXPECT_FALSE(one.ok) << tags[i];
      EXPECT_NE(one.json.find("assets k" + std::to_string(i) + " 的 tags"), std::string::npos) << one.json;
      continue;
    }
    ASSERT_TRUE(one.ok) << one.json;
    // The comma depends on kept being empty, so the text must be extended before the tags are
    // pushed.
    want += (kept.empty() ? "" : ",") + one.json;
    kept.push_back(*read);
  }
  // A fixed number guards against a parser that refuses or accepts too much, which the comparisons
  // with parse_tags alone would not show.
  EXPECT_EQ(kept.size(), 7u);
  // Raw text is compared, so field order, escaping and number format must match too, not just the
  // values.
  EXPECT_EQ(list.json, want + "]");
  const auto& listed = list.value.as_array();
  ASSERT_EQ(listed.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    std::vector<std::string> listed_tags;
    for (const auto& t : listed.at(i).find("tags")->as_array()) listed_tags.push_back(t.as_string());
    EXPECT_EQ(listed_tags, kept[i]);
  }

  // SQLite keeps a blob as a blob even in a text column. With updated_at at 2000 this row is newer
  // than all the others.
  ASSERT_EQ(sql("INSERT INTO assets (key, name, type, created_at, updated_at) VALUES ('blob', X'41', 'prop', 0, 2000);"), "");
  auto refused = call("assets_list");
  EXPECT_FALSE(refused.ok);
  // Unlike a row with unreadable tags, this one is not skipped: the list gives the same error text
  // as the single read.
  EXPECT_EQ(refused.json, call("assets_get", R"({"key":"blob"})").json);
}

TEST_F(AssetsTest, CreateStoresImagesInOrderAndFailsWithoutLeftovers) {
  // The second path is padded with spaces. The command trims it, while add_image_from_source takes
  // a path as it comes.
  std::string key = create({pic("A.png"), " " + pic("B.JPG") + " ", pic("C.png")});
  auto images = call("assets_list_images", R"({"assetKey":")" + key + R"("})").value.as_array();
  ASSERT_EQ(images.size(), 3u);
  const char* exts[] = {"png", "jpg", "png"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(images[i].find("sortOrder")->as_int(), i);
    // "B.JPG" is stored under its lowered extension, so the row and the file on disk agree.
    EXPECT_EQ(images[i].find("ext")->as_string(), exts[i]);
    EXPECT_TRUE(images[i].find("path")->as_string().starts_with((library() / key / "images").string() + "/"));
    // Images added by one call share one creation time, so sortOrder is what tells their order.
    EXPECT_EQ(images[i].find("createdAt")->as_int(), images[0].find("createdAt")->as_int());
  }
  auto asset = call("assets_get", R"({"key":")" + key + R"("})");
  EXPECT_EQ(asset.value.find("name")->as_string(), "Hero");
  EXPECT_EQ(asset.value.find("description")->as_string(), "d");
  EXPECT_EQ(asset.value.find("scope")->as_string(), "global");
  EXPECT_TRUE(asset.value.find("pipelineProjectId")->is_null());
  // The default look of create() has no genSpec.
  EXPECT_FALSE(asset.value.find("hasGenSpec")->as_bool());
  EXPECT_EQ(asset.value.find("thumbnailPath")->as_string(), images[0].find("path")->as_string());

  // The second path missing: the first copy goes too, and no row is written.
  auto before = sql("SELECT COUNT(*) FROM assets; SELECT COUNT(*) FROM asset_images;");
  // The draft and the look are given as arrays here, their fields taken by position: name, type,
  // description and tags, then look name and genSpec.
  auto failed = call("assets_create", R"({"draft":["N","prop","",[]],"images":[")" + pic("A.png") + R"(",")" +
                                          pic("gone.png") + R"("],"look":["L",null]})");
  EXPECT_EQ(failed.json, R"({"kind":"notFound","message":"图片源文件不存在: )" + pic("gone.png") + R"("})");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM assets; SELECT COUNT(*) FROM asset_images;"), before);
  // The one folder left belongs to the asset created above; the failed call leaves no folder of
  // its own.
  EXPECT_EQ(std::distance(fs::directory_iterator(library()), fs::directory_iterator()), 1);

  // The checks in their order.
  struct Case { std::string args, message; } cases[] = {
      {R"({"draft":{"name":"  ","assetType":"x","description":"","tags":[]},"images":[],"look":{"name":""}})", "资产名称不能为空"},
      {R"({"draft":{"name":"n","assetType":"x","description":"","tags":[]},"images":[],"look":{"name":""}})", "不支持的资产类型: x"},
      {R"({"draft":{"name":"n","assetType":"prop","description":"","tags":[]},"images":[],"look":{"name":""}})", "至少需要一张图片"},
      {R"({"draft":{"name":"n","assetType":"prop","description":"","tags":[]},"images":["x.png"],"look":{"name":" "}})", "look 名称不能为空"},
  };
  // Each case still holds faults that a later check would report, so its message shows which check
  // comes first. The first has a blank name, an unknown type, no images and a blank look name. The
  // last names a picture that does not exist, so the look name is checked before the files.
  for (const auto& c : cases) EXPECT_EQ(call("assets_create", c.args).value.find("message")->as_string(), c.message);
  // The empty image list would be refused as well, but the missing field is found first, while the
  // arguments are read.
  auto bad = call("assets_create", R"({"draft":{"name":"n","assetType":"prop","tags":[]},"images":[],"look":{"name":"l"}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.json.find("missing field `description`"), std::string::npos) << bad.json;
}

TEST_F(AssetsTest, UpdateAndDeleteKeepBeatsInStep) {
  // genSpec is itself JSON carried as a text, hence the escaped quotes inside the arguments.
  std::string key = create({pic("A.png")}, R"({"name":"L","genSpec":"{\"m\":1}"})");
  EXPECT_TRUE(call("assets_get", R"({"key":")" + key + R"("})").value.find("hasGenSpec")->as_bool());
  std::string other = create({pic("C.png")});
  // A null name leaves the stored one alone, while a blank description is trimmed and stored as
  // empty.
  auto updated = call("assets_update", R"({"key":")" + key + R"(","patch":{"name":null,"description":"  ","tags":[]}})");
  ASSERT_TRUE(updated.ok) << updated.json;
  EXPECT_EQ(updated.value.find("name")->as_string(), "Hero");
  EXPECT_EQ(updated.value.find("description")->as_string(), "");
  // `other` was created later, so `key` comes first only because the update renewed its time.
  EXPECT_EQ(call("assets_list").value.as_array().at(0).find("key")->as_string(), key);
  // Even a patch that changes nothing needs an existing asset.
  EXPECT_EQ(call("assets_update", R"({"key":"nope","patch":{}})").json, R"({"kind":"notFound","message":"asset nope"})");
  EXPECT_EQ(call("assets_update", R"({"key":")" + key + R"(","patch":{"assetType":"Prop"}})").value.find("message")->as_string(),
            "不支持的资产类型: Prop");

  // A row whose tags another program damaged: an update that leaves them changes nothing and names the
  // field; one that replaces them changes what it was asked.
  ASSERT_EQ(sql("UPDATE assets SET tags = 'not json', name = 'Old' WHERE key = '" + other + "'"), "");
  auto refused = call("assets_update", R"({"key":")" + other + R"(","patch":{"name":"New"}})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.json, R"({"kind":"database","message":"assets )" + other + R"( 的 tags 解析失败: 不是文本的 JSON 列表"})");
  // The name is still "Old": the refusal comes without a partial write.
  EXPECT_EQ(sql("SELECT name, tags FROM assets WHERE key = '" + other + "'"), "Old|not json\n");
  auto mended = call("assets_update", R"({"key":")" + other + R"(","patch":{"name":"New","tags":["t"]}})");
  ASSERT_TRUE(mended.ok) << mended.json;
  EXPECT_EQ(sql("SELECT name, tags FROM assets WHERE key = '" + other + "'"), "New|[\"t\"]\n");

  // Beat b1 ends up holding both assets, so the deletion below must take one of its links and
  // leave the other.
  link_beats(key, {{"b1", ""}, {"b2", first_look(key)}});
  link_beats(other, {{"b1", ""}});
  // Links with and without a look both count, and the link of `other` on b1 does not.
  EXPECT_EQ(call("assets_beat_ref_count", R"({"assetKey":")" + key + R"("})").json, "2");
  ASSERT_TRUE(call("assets_delete", R"({"key":")" + key + R"("})").ok);
  EXPECT_FALSE(fs::exists(library() / key));
  // What remains is the link of `other` on b1, and the deleted asset has no looks left.
  EXPECT_EQ(sql("SELECT asset_key FROM drama_beat_assets; SELECT COUNT(*) FROM asset_looks WHERE asset_key='" + key + "';"),
            other + "\n0\n");
  // A well-formed key that is unknown is no error, so a deletion can be repeated.
  EXPECT_EQ(call("assets_delete", R"({"key":"never"})").json, "null");
  EXPECT_EQ(call("assets_delete", R"({"key":""})").value.find("kind")->as_string(), "invalidParameters");
  EXPECT_EQ(call("assets_delete", R"({"key":".."})").value.find("kind")->as_string(), "invalidParameters");
  // The empty key and ".." would have named the library folder and its parent; the surviving asset
  // shows that neither was touched.
  EXPECT_TRUE(fs::exists(library() / other));

  // A project asset goes with its node, unless its drama project is gone.
  auto project = call("assets_create_project",
                      R"({"name":" P ","assetType":"scene","pipelineProjectId":" dp ","lookName":"  ","canvasNodeId":" n1 "})");
  ASSERT_TRUE(project.ok) << project.json;
  std::string pkey = project.value.find("key")->as_string();
  EXPECT_EQ(project.value.find("pipelineProjectId")->as_string(), "dp");
  auto looks = call("assets_list_looks", R"({"assetKey":")" + pkey + R"("})").value.as_array();
  // A blank look name is replaced by a default one instead of being refused, unlike in
  // assets_create.
  EXPECT_EQ(looks.at(0).find("name")->as_string(), "基础形象");
  EXPECT_EQ(looks.at(0).find("canvasNodeId")->as_string(), "n1");
  // The drama project 'dp' exists at this point, inserted by link_beats, so the direct deletion is
  // refused.
  EXPECT_EQ(call("assets_delete", R"({"key":")" + pkey + R"("})").json,
            R"({"kind":"invalidParameters","message":"资产 )" + pkey +
                R"( 是项目资产（画布节点投影），请通过删除对应画布节点移除，勿直接删除"})");
  EXPECT_EQ(sql("PRAGMA foreign_keys=ON; DELETE FROM drama_projects WHERE id='dp';"), "");
  // The same call with the same key now succeeds, the project row being the only thing that
  // changed.
  EXPECT_EQ(call("assets_delete", R"({"key":")" + pkey + R"("})").json, "null");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM assets WHERE key='" + pkey + "';"), "0\n");
}

TEST_F(AssetsTest, LooksAndImagesKeepTheCoverAndTheBeats) {
  std::string key = create({pic("A.png"), pic("C.png")});
  // Read before look B is added, when the asset has just the one look.
  std::string look_a = first_look(key);
  auto b = call("assets_add_look", R"({"assetKey":")" + key + R"(","name":" B "})");
  ASSERT_TRUE(b.ok) << b.json;
  EXPECT_EQ(b.value.find("name")->as_string(), "B");
  EXPECT_EQ(b.value.find("createdAt")->as_int(), b.value.find("updatedAt")->as_int());
  std::string look_b = b.value.find("key")->as_string();
  auto added = call("assets_add_images", R"({"assetKey":")" + key + R"(","lookKey":")" + look_b + R"(","sourcePaths":[")" +
                                             pic("B.JPG") + R"(",")" + pic("photo.jpeg") + R"("]})");
  ASSERT_TRUE(added.ok) << added.json;
  // Numbering runs over the whole asset, not per look: look A holds 0 and 1, so the first images
  // of look B get 2 and 3.
  EXPECT_EQ(added.value.as_array().at(0).find("sortOrder")->as_int(), 2);
  EXPECT_EQ(added.value.as_array().at(1).find("sortOrder")->as_int(), 3);

  // Promotion: -1, then -2, and the promoted image is the cover.
  std::string img = added.value.as_array().at(1).find("key")->as_string();
  // Promotion goes one below the lowest number in use: 0 leads to -1, and a second call on the
  // image that is already first leads to -2.
  for (int expected : {-1, -2}) {
    ASSERT_EQ(call("assets_promote_image", R"({"imageKey":")" + img + R"("})").json, "null");
    auto list = call("assets_list_images", R"({"assetKey":")" + key + R"("})").value.as_array();
    EXPECT_EQ(list.at(0).find("key")->as_string(), img);
    EXPECT_EQ(list.at(0).find("sortOrder")->as_int(), expected);
  }
  // "photo.jpeg" keeps its longer extension; it is not turned into "jpg".
  EXPECT_TRUE(call("assets_get", R"({"key":")" + key + R"("})").value.find("thumbnailPath")->as_string().ends_with(img + ".jpeg"));

  // A look of another asset is refused.
  std::string other = create({pic("A.png")});
  // The source "x" does not exist either, yet the answer is about the look, so the look is checked
  // before any file.
  EXPECT_EQ(call("assets_add_images", R"({"assetKey":")" + other + R"(","lookKey":")" + look_b + R"(","sourcePaths":["x"]})").json,
            R"({"kind":"notFound","message":"look )" + look_b + " (asset " + other + ")\"}");

  link_beats(key, {{"b1", look_a}, {"b2", look_b}});
  // Removing look A deletes its images and files; the beat naming it keeps the asset.
  auto a_files = call("assets_list_images", R"({"assetKey":")" + key + R"("})").value.as_array();
  ASSERT_EQ(call("assets_remove_look", R"({"lookKey":")" + look_a + R"("})").json, "null");
  // The link of b1 loses its look, shown as nothing after the bar, while b2 keeps look B.
  EXPECT_EQ(sql("SELECT beat_id, look_key FROM drama_beat_assets ORDER BY beat_id;"), "b1|\nb2|" + look_b + "\n");
  int left = 0;
  for (const auto& i : a_files) left += fs::exists(i.find("path")->as_string());
  // The list was taken while the asset had four images; the two of look A are gone from disk and
  // the two of look B remain.
  EXPECT_EQ(left, 2);
  // Look B now holds every image.
  EXPECT_EQ(call("assets_remove_look", R"({"lookKey":")" + look_b + R"("})").value.find("message")->as_string(),
            "这是资产仅有的图片，请改删资产");
  // Removing images: the last of a look removes the look (and its beat link); the asset's last is refused.
  auto c = call("assets_add_look", R"({"assetKey":")" + key + R"(","name":"C"})").value.find("key")->as_string();
  // The image is copied out of the answer, so its key and path can still be read after it has been
  // deleted.
  auto c_img = call("assets_add_images", R"({"assetKey":")" + key + R"(","lookKey":")" + c + R"(","sourcePaths":[")" +
                                             pic("A.png") + R"("]})").value.as_array().at(0);
  link_beats(key, {{"b3", c}});
  ASSERT_EQ(call("assets_remove_image", R"({"imageKey":")" + c_img.find("key")->as_string() + R"("})").json, "null");
  EXPECT_FALSE(fs::exists(c_img.find("path")->as_string()));
  // The look went with its only image, while the row of b3 stays with a NULL look and so still
  // names the asset.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM asset_looks WHERE key='" + c + "'; SELECT look_key IS NULL FROM drama_beat_assets WHERE beat_id='b3';"),
            "0\n1\n");
  auto rest = call("assets_list_images", R"({"assetKey":")" + key + R"("})").value.as_array();
  // Look B holds the last two images: the first may go, the second is the asset's last.
  ASSERT_EQ(call("assets_remove_image", R"({"imageKey":")" + rest.at(0).find("key")->as_string() + R"("})").json, "null");
  EXPECT_EQ(call("assets_remove_image", R"({"imageKey":")" + rest.at(1).find("key")->as_string() + R"("})").value.find("message")->as_string(),
            "不能删除最后一张图片，如需移除请直接删除资产");
  EXPECT_EQ(call("assets_update_look", R"({"lookKey":"nope"})").json, R"({"kind":"notFound","message":"look nope"})");
}

TEST_F(AssetsTest, DeleteByNodeTakesTheAssetOrOneLook) {
  // Gives an asset with three looks: A on node P, B on node Q and C on no node.
  auto make = [&] {
    auto a = call("assets_create_project",
                  R"({"name":"P","assetType":"prop","pipelineProjectId":"dp","lookName":"A","canvasNodeId":"P"})");
    std::string key = a.value.find("key")->as_string();
    EXPECT_TRUE(call("assets_add_look", R"({"assetKey":")" + key + R"(","name":"B","canvasNodeId":"Q"})").ok);
    EXPECT_TRUE(call("assets_add_look", R"({"assetKey":")" + key + R"(","name":"C"})").ok);
    return key;
  };
  std::string first = make();
  // Looks are listed in the order they were added, so index 1 is B.
  std::string b_look = call("assets_list_looks", R"({"assetKey":")" + first + R"("})").value.as_array().at(1).find("key")->as_string();
  link_beats(first, {{"b1", b_look}});
  // Q belongs to a later look, so only that look goes and the asset stays.
  EXPECT_EQ(call("assets_delete_by_node", R"({"canvasNodeId":"Q"})").json, "[]");
  // Looks A and C are left, and the beat keeps the asset without a look.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM asset_looks WHERE asset_key='" + first + "'; SELECT look_key IS NULL FROM drama_beat_assets;"),
            "2\n1\n");
  // P belongs to the look the asset was created with, so the whole asset goes, and its beat link
  // too. No other look has a node any more, so the answer is empty.
  EXPECT_EQ(call("assets_delete_by_node", R"({"canvasNodeId":"P"})").json, "[]");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM assets; SELECT COUNT(*) FROM drama_beat_assets;"), "0\n0\n");

  std::string second = make();
  // This time B is still there, so the answer names its node Q, whose look was deleted along with
  // the asset.
  EXPECT_EQ(call("assets_delete_by_node", R"({"canvasNodeId":"P"})").json, R"(["Q"])");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM asset_looks;"), "0\n");
  // A node that no look uses is no error and gives an empty list.
  EXPECT_EQ(call("assets_delete_by_node", R"({"canvasNodeId":"nothing"})").json, "[]");
}

TEST_F(AssetsTest, PromotionWinsOnceAndLeavesNoFilesWhenRefused) {
  auto a = call("assets_create_project",
                R"({"name":"P","assetType":"prop","pipelineProjectId":"dp","lookName":"A","canvasNodeId":"n"})");
  std::string key = a.value.find("key")->as_string();
  std::string look = first_look(key);
  // Each look is written by position as its key followed by its list of source paths.
  std::string args = R"({"assetKey":")" + key + R"(","looks":[[")" + look + R"(",[")" + pic("A.png") + R"(",")" +
                     pic("B.JPG") + R"("]]]})";
  // The look "x" does not exist, but the message is about images: their number is checked before
  // the look.
  EXPECT_EQ(call("assets_promote_to_global", R"({"assetKey":")" + key + R"(","looks":[{"lookKey":"x","sourcePaths":[]}]})")
                .value.find("message")->as_string(),
            "提升为全局资产至少需要一张图");
  // A look of another asset is refused, and the copies go.
  std::string other = create({pic("C.png")});
  // Asset and picture are both valid here, so the foreign look is the only reason for the refusal.
  auto foreign = call("assets_promote_to_global", R"({"assetKey":")" + key + R"(","looks":[[")" + first_look(other) +
                                                      R"(",[")" + pic("A.png") + R"("]]]})");
  EXPECT_EQ(foreign.value.find("kind")->as_string(), "invalidParameters");
  // An empty images folder may remain; what must not remain is a file in it.
  EXPECT_FALSE(fs::exists(library() / key / "images") && !fs::is_empty(library() / key / "images"));

  // Two at once: one wins; the other's copies are gone.
  std::vector<std::future<Answer>> runs;
  // launch::async gives each of the six runs its own thread instead of running them one by one
  // inside get(). The lambda borrows args, which is still alive while the futures are collected
  // below.
  for (int i = 0; i < 6; ++i) runs.push_back(std::async(std::launch::async, [&] { return call("assets_promote_to_global", args); }));
  int won = 0;
  for (auto& r : runs) {
    auto ans = r.get();
    if (ans.ok) {
      ++won;
      EXPECT_EQ(ans.value.find("scope")->as_string(), "global");
    } else {
      auto m = ans.value.find("message")->as_string();
      // Which of the two messages a losing run gets depends on how far it came before the winner
      // was done, so both are accepted.
      EXPECT_TRUE(m == "资产已不是项目资产（可能已被提升）" || m == "仅项目资产可提升为全局") << m;
    }
  }
  EXPECT_EQ(won, 1);
  // The winner's two copies are the only files left, whatever the other five runs had copied.
  EXPECT_EQ(std::distance(fs::directory_iterator(library() / key / "images"), fs::directory_iterator()), 2);
  // The images are numbered from 0 in the order of their paths, and the look has lost its canvas
  // node now that the asset is global.
  EXPECT_EQ(sql("SELECT sort_order FROM asset_images WHERE asset_key='" + key + "' ORDER BY sort_order; "
                "SELECT canvas_node_id IS NULL FROM asset_looks WHERE asset_key='" + key + "';"),
            "0\n1\n1\n");
  EXPECT_EQ(call("assets_promote_to_global", R"({"assetKey":"nope","looks":[["l",[")" + pic("A.png") + R"("]]]})").json,
            R"({"kind":"notFound","message":"asset nope"})");
  // A refused promotion of an unknown asset must not leave copies under its key either.
  EXPECT_FALSE(fs::exists(library() / "nope" / "images") && !fs::is_empty(library() / "nope" / "images"));
}

}  // namespace
