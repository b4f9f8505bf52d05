// Workflow packages: our own exports read back by unzip and zipinfo and imported into fresh data
// folders, and crafted packages (Python's zipfile, zip -P) that must fail with their texts and store
// nothing, or skip only the asset they spoil.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "tavrin/ai_workflow/commands.hpp"
#include "tavrin/ai_workflow/import_export.hpp"
#include "tavrin/ai_workflow/package.hpp"
#include "tavrin/assets/commands.hpp"
#include "tavrin/sql/recovery.hpp"
#include "tavrin/sql/sql.hpp"
#include "test_support/app_harness.hpp"
#include "test_support/database.hpp"
#include "test_support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin_app_lib;
using common::json::Value;
using test_support::Answer;
using test_support::run_shell;
using test_support::shell_quote;


// One installation: a harness with its own database and user data folder.
struct Install {
  // The database is migrated before the commands are registered, so a command called by a test
  // finds its tables. EXPECT is used because gtest's ASSERT macros return from the function and do
  // not compile in a constructor.
  explicit Install(const char* prefix) : h(prefix) {
    db = h.root() / "data.db";
    EXPECT_TRUE(test_support::manage_migrated_database(h.app(), db));
    ai_workflow::register_ai_workflow_commands(h.commands());
    assets::register_assets_commands(h.commands());
  }
  // For calls that have to succeed. A failure is recorded with the command, its arguments and the
  // answer, but the test goes on, as ASSERT cannot be used in a function that returns a value.
  Answer ok(const std::string& name, const std::string& args) {
    auto a = h.call(name, args);
    EXPECT_TRUE(a.ok) << name << " " << args << " -> " << a.json;
    return a;
  }
  // Gives the text printed for the statement: columns parted by "|" and a newline after each row,
  // which is why the expected values below end in "\n".
  std::string sql(const std::string& statement) { return test_support::sqlite3(db, statement); }
  fs::path library() const { return h.root() / "Documents" / "Tavrin" / "assets"; }
  // Builds the import command's arguments. The path goes through to_json_string so that quotes or
  // backslashes in it cannot break the JSON.
  std::string import(const fs::path& p) { return R"({"inputPath":)" + common::to_json_string(p.string()) + "}"; }

  test_support::AppHarness h;
  fs::path db;
};

// A zip made by Python's zipfile from (entry name, bytes) pairs; repeated names are kept.
void python_zip(const fs::path& out, const std::vector<std::pair<std::string, std::string>>& entries) {
  // The bytes of each entry go through a numbered file of their own, because a command line
  // argument cannot carry NUL bytes. Being numbered, the parts also stay apart when two entries
  // share a name.
  fs::path dir = out.parent_path() / (out.filename().string() + ".parts");
  fs::create_directories(dir);
  std::string list = "[";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    fs::path part = dir / std::to_string(i);
    test_support::write_file(part, entries[i].second);
    // The list alternates entry name and part file: two entries a and b give [a, .../0, b, .../1],
    // which the script walks in steps of two.
    list += (i ? "," : "") + common::to_json_string(entries[i].first) + "," + common::to_json_string(part.string());
  }
  list += "]";
  // "-W ignore" silences the warning zipfile gives for a repeated name, which some tests make on
  // purpose.
  auto r = run_shell("python3 -W ignore -c " +
                     shell_quote("import json,sys,zipfile\n"
                                 "l=json.loads(sys.argv[2])\n"
                                 "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                                 "[z.writestr(l[i],open(l[i+1],'rb').read()) for i in range(0,len(l),2)]\n"
                                 "z.close()\n") +
                     " " + shell_quote(out) + " " + shell_quote(list) + " 2>&1");
  // ASSERT returns from this helper alone. The calling test records the failure and carries on.
  ASSERT_EQ(r.status, 0) << r.out;
}

// Rewrites the uncompressed size an entry declares, in its local header and in the central directory.
void python_declare_size(const fs::path& zip, const std::string& name, std::uint32_t size) {
  // The uncompressed size sits 22 bytes into the local header and 24 bytes into the central
  // record, whose name length is at 28 and whose name starts at 46. The loop compares that name so
  // that the other entries keep their sizes. The compressed data is left alone and still inflates
  // to its full length.
  auto r = run_shell("python3 -c " +
                     shell_quote("import struct,sys,zipfile\n"
                                 "p,n,s=sys.argv[1],sys.argv[2].encode(),int(sys.argv[3])\n"
                                 "off=zipfile.ZipFile(p).getinfo(sys.argv[2]).header_offset\n"
                                 "b=bytearray(open(p,'rb').read())\n"
                                 "struct.pack_into('<I',b,off+22,s)\n"
                                 "i=b.find(b'PK\\x01\\x02')\n"
                                 "while i>=0:\n"
                                 "  l=struct.unpack_from('<H',b,i+28)[0]\n"
                                 "  if bytes(b[i+46:i+46+l])==n: struct.pack_into('<I',b,i+24,s)\n"
                                 "  i=b.find(b'PK\\x01\\x02',i+4)\n"
                                 "open(p,'wb').write(b)\n") +
                     " " + shell_quote(zip) + " " + shell_quote(name) + " " + std::to_string(size) + " 2>&1");
  ASSERT_EQ(r.status, 0) << r.out;
}

// The defaults give an empty but valid graph. The parameters are pasted in as raw JSON, so a test
// can pass a version of the wrong type, such as "2" in quotes.
std::string envelope(const std::string& nodes = "[]", const std::string& edges = "[]", const std::string& assets = "[]",
                     const std::string& version = "2") {
  return R"({"schemaVersion":)" + version +
         R"(,"appVersion":"0.7.2","exportedAt":1,"project":{"name":"Pkg","description":"d","coverColor":"#abc",)"
         R"("viewportX":1.5,"viewportY":-2,"viewportZoom":0.5},"nodes":)" +
         nodes + R"(,"edges":)" + edges + R"(,"assets":)" + assets + "}";
}

// One asset record, with one look "L1" unless the caller gives others. The key is pasted in
// unchecked, so a test can use ".." as a key.
std::string asset(const std::string& key, const std::string& images, const std::string& looks = R"([{"key":"L1","name":"默认","genSpec":null,"createdAt":1,"updatedAt":2}])") {
  return R"({"key":")" + key + R"(","name":"A )" + key + R"(","assetType":"character","description":"","tags":["t"],)"
         R"("createdAt":1000,"updatedAt":2000,"looks":)" + looks + R"(,"images":)" + images + "}";
}
// The image names look "L1" whatever looks its asset has, so an asset built with an empty looks
// list has an image that belongs to no look. An entry's path in the archive is made of the asset
// key, the image key and this extension.
std::string image(const std::string& key, const std::string& ext = "png", int order = 0) {
  return R"({"key":")" + key + R"(","lookKey":"L1","ext":")" + ext + R"(","sortOrder":)" + std::to_string(order) +
         R"(,"createdAt":5})";
}

// The fixed seed gives the same bytes on each run. Random bytes hardly deflate, so an archive of
// them stays about as large as its input.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

// Takes one graph through the whole round trip: built with the commands, exported, read by outside
// tools, imported twice elsewhere, then exported again in its plain form. The source installation
// stays open so that its values can be compared with the imported ones.
TEST(WorkflowPackage, ExportedZipReadsBackAndImportsIntoAFreshFolder) {
  Install src("tavrin-pkg-src");
  auto pics = src.h.root() / "pics";
  // Two images with unlike extensions: later checks pick out the first by the pattern *.png, which
  // must then match one file.
  test_support::write_file(pics / "A.png", random_bytes(300000, 1));
  test_support::write_file(pics / "B.JPG", "jpeg bytes");
  auto created = src.ok("assets_create",
                        R"({"draft":{"name":"Hero","assetType":"character","description":"d","tags":["x","y"]},"images":[)" +
                            common::to_json_string((pics / "A.png").string()) + "," +
                            common::to_json_string((pics / "B.JPG").string()) + R"(],"look":{"name":"默认"}})");
  const std::string key = created.value.find("key")->as_string();
  const std::string p = src.ok("ai_workflow_create_project", R"({"draft":{"name":"Flow","description":"","coverColor":"#1"}})")
                            .value.find("id")->as_string();
  // The node's data is sent as a string holding JSON, hence the second to_json_string around text
  // that is JSON already.
  auto node = [&](const std::string& id, const std::string& type, const std::string& data) {
    src.ok("ai_workflow_insert_node", R"({"node":{"id":")" + id + R"(","projectId":")" + p + R"(","nodeType":")" + type +
                                          R"(","position":{"x":1,"y":2},"width":10,"data":)" + common::to_json_string(data) + "}}");
  };
  // "ref1" and "ref2" share one asset, which must be packed once, and "ghost" names an asset that
  // does not exist, which must not stop the export. "res" carries file keys that have to be
  // dropped and a parent id that has to follow its node.
  node("ref1", "assetRef", R"({"assetKey":")" + key + R"(","status":"done"})");
  node("ref2", "assetRef", R"({"assetKey":")" + key + R"("})");
  node("ghost", "assetRef", R"({"assetKey":"no-such-asset"})");
  node("res", "imageResult", R"({"parentNode":"ref1","filePath":"/tmp/x.png","fileName":"x.png","label":"L"})");
  src.ok("ai_workflow_insert_edge", R"({"edge":{"id":"e","projectId":")" + p +
                                        R"(","sourceNodeId":"ref1","sourcePort":"out","targetNodeId":"res","targetPort":"image"}})");

  const fs::path out = src.h.root() / "export.bin";
  auto answered = src.ok("ai_workflow_export_project", R"({"projectId":")" + p + R"(","outputPath":)" +
                                                           common::to_json_string(out.string()) + R"(,"includeAssets":true})");
  EXPECT_EQ(answered.value.as_string(), out.string());

  auto listing = run_shell("unzip -Z1 " + shell_quote(out));
  auto first_line = listing.out.substr(0, listing.out.find('\n'));
  EXPECT_EQ(first_line, "project.json");
  // Three lines stand for project.json and the two images. Packing the shared asset once per
  // reference would give five.
  EXPECT_EQ(std::count(listing.out.begin(), listing.out.end(), '\n'), 3) << listing.out;
  EXPECT_EQ(listing.out.find("/\n"), std::string::npos);  // no folder entries
  // zipinfo: every entry deflated, one modification time on all of them, in UTC.
  auto info = run_shell("zipinfo -T " + shell_quote(out) + " | grep -E '^-'");
  // Sets fold equal values together, so a single element left in each one shows that the entries
  // agree.
  std::set<std::string> methods, times;
  std::istringstream lines(info.out);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream f(line);
    std::vector<std::string> w{std::istream_iterator<std::string>(f), {}};
    // A zipinfo line splits into at least eight words, of which the sixth is the compression
    // method and the seventh the time. The check comes first because the code below indexes both.
    ASSERT_GE(w.size(), 8u) << line;
    methods.insert(w[5]);
    times.insert(w[6]);
  }
  EXPECT_EQ(methods, (std::set<std::string>{"defN"}));
  ASSERT_EQ(times.size(), 1u) << info.out;
  char utc[32];
  std::time_t now = std::time(nullptr);
  // Compared down to the hour: "yyyymmdd.hh" is 11 characters, the length taken from the entry's
  // time.
  std::strftime(utc, sizeof utc, "%Y%m%d.%H", std::gmtime(&now));
  EXPECT_EQ(times.begin()->substr(0, 11), std::string(utc)) << "entry times are UTC";

  auto doc = run_shell("unzip -p " + shell_quote(out) + " project.json").out;
  // These 22 characters fix the layout: an open brace, a new line, two spaces of indent and the
  // version as a number. The next check fixes that no newline ends the document.
  EXPECT_EQ(doc.substr(0, 22), "{\n  \"schemaVersion\": 2");
  EXPECT_NE(doc.back(), '\n');
  auto parsed = common::json::parse(doc);
  ASSERT_TRUE(parsed) << doc;
  EXPECT_EQ(parsed->find("appVersion")->as_string(), "0.7.2");
  // Two references to the same key and one to an unknown key come down to one asset.
  EXPECT_EQ(parsed->find("assets")->as_array().size(), 1u);
  for (const auto& n : parsed->find("nodes")->as_array()) {
    // In the document the data is an object, not the string it was inserted as, so its keys can be
    // looked up directly.
    const auto& d = *n.find("data");
    for (auto k : {"status", "filePath", "fileName"}) EXPECT_EQ(d.find(k), nullptr) << k;
  }
  // The star is quoted to reach unzip, which matches it against entry names. Left to the shell it
  // would be matched against files on disk.
  EXPECT_EQ(run_shell("unzip -p " + shell_quote(out) + " assets/" + key + "/images/'*'.png | cmp - " + shell_quote(pics / "A.png") + " && echo same").out,
            "same\n");

  // A fresh installation imports the graph and the asset with its files.
  Install dst("tavrin-pkg-dst");
  auto first = dst.ok("ai_workflow_import_project", dst.import(out)).value;
  EXPECT_EQ(first.find("assetsImported")->as_int(), 1);
  EXPECT_EQ(first.find("assetsSkipped")->as_int(), 0);
  const auto& proj = *first.find("project");
  EXPECT_EQ(proj.find("name")->as_string(), "Flow");
  EXPECT_TRUE(proj.find("lastOpenedAt")->is_null());
  // The last column is compared with the source database, so the asset keeps its creation time and
  // does not get the time of the import. The newline at the end comes from the source query's
  // output.
  EXPECT_EQ(dst.sql("SELECT name, type, tags, created_at FROM assets"), "Hero|character|[\"x\",\"y\"]|" +
                                                                          src.sql("SELECT created_at FROM assets"));
  EXPECT_EQ(dst.sql("SELECT count(*) FROM asset_images"), "2\n");
  // Here the star stands outside the quotes, so the shell expands it to the stored file, whose
  // name the test does not know.
  EXPECT_EQ(run_shell("cmp " + shell_quote(dst.library() / key / "images") + "/*.png " + shell_quote(pics / "A.png") + " && echo same").out, "same\n");
  // Nodes get new ids on import, so none of the exported ids may turn up.
  EXPECT_EQ(dst.sql("SELECT count(*) FROM ai_workflow_nodes WHERE id IN ('ref1','ref2','res','ghost')"), "0\n");
  // Both joins have to find a node, so the count is 1 only if the two ends of the edge were mapped
  // to the new ids, with the source still the asset reference.
  EXPECT_EQ(dst.sql("SELECT count(*) FROM ai_workflow_edges e JOIN ai_workflow_nodes s ON s.id = e.source_node_id "
                    "JOIN ai_workflow_nodes t ON t.id = e.target_node_id WHERE s.node_type = 'assetRef'"),
            "1\n");
  // "parentNode" held "ref1" in the export. Left as it was, it would name a node that is not in
  // this database.
  EXPECT_EQ(dst.sql("SELECT data FROM ai_workflow_nodes WHERE node_type = 'imageResult'").find("\"parentNode\":\"ref1\""),
            std::string::npos);

  // A second import makes another project with other ids and skips the asset.
  auto second = dst.ok("ai_workflow_import_project", dst.import(out)).value;
  EXPECT_EQ(second.find("assetsImported")->as_int(), 0);
  EXPECT_EQ(second.find("assetsSkipped")->as_int(), 1);
  EXPECT_NE(second.find("project")->find("id")->as_string(), proj.find("id")->as_string());
  // Two imports of four nodes make eight rows, and eight distinct ids show that the second import
  // reused none of the first.
  EXPECT_EQ(dst.sql("SELECT count(DISTINCT id), count(*) FROM ai_workflow_nodes"), "8|8\n");

  // The plain form: the graph only, the same document text, whatever the file is called.
  const fs::path plain = src.h.root() / "flow.zip";
  src.ok("ai_workflow_export_project", R"({"projectId":")" + p + R"(","outputPath":)" + common::to_json_string(plain.string()) +
                                           R"(,"includeAssets":false})");
  auto text = test_support::read_file(plain);
  EXPECT_EQ(text.substr(0, 2), "{\n");
  EXPECT_NE(text.back(), '\n');
  // The assets list is empty, yet the nodes keep their "assetKey", so the reference still works
  // where that asset is already present.
  EXPECT_NE(text.find("\"assets\": []"), std::string::npos);
  EXPECT_NE(text.find("\"assetKey\": \"" + key + "\""), std::string::npos);
  auto plain_import = dst.ok("ai_workflow_import_project", dst.import(plain)).value;
  EXPECT_EQ(plain_import.find("assetsImported")->as_int(), 0);

  // An unknown project must fail before the output path is touched, so no empty file may be left
  // there.
  auto missing = src.h.call("ai_workflow_export_project", R"({"projectId":"nope","outputPath":)" +
                                                             common::to_json_string((src.h.root() / "none.zip").string()) +
                                                             R"(,"includeAssets":true})");
  EXPECT_EQ(missing.json, R"({"kind":"notFound","message":"项目 nope"})");
  EXPECT_FALSE(fs::exists(src.h.root() / "none.zip"));
}

// Runs a table of broken inputs through one installation and counts the rows once at the end, so a
// row left by one case is caught even though the case itself failed as expected.
TEST(WorkflowPackage, CraftedPackagesFailWithTheirTextsAndStoreNothing) {
  Install in("tavrin-pkg-bad");
  const fs::path dir = in.h.root() / "crafted";
  fs::create_directories(dir);
  // "make" puts the input at the path it is given. For most cases "message_start" is the beginning
  // of the message, but for kind "database" it may stand anywhere in it.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> make;
    std::string kind;
    std::string message_start;
  };
  const std::string good = envelope();
  // The first four bytes decide how a file is read. "PK\x03\x04" with garbage after it is a broken
  // zip, while the three bytes "PK\x03" are taken for JSON and fail in the parser, with another
  // kind and text.
  std::vector<Case> cases{
      {"magic then garbage", [](const fs::path& p) { test_support::write_file(p, std::string("PK\x03\x04", 4) + "garbage"); },
       "invalidParameters", "无效的 zip 文件: "},
      {"no project.json", [](const fs::path& p) { python_zip(p, {{"other.json", "{}"}}); }, "invalidParameters",
       "zip 内缺少 project.json"},
      {"only x/project.json", [&](const fs::path& p) { python_zip(p, {{"x/project.json", good}}); }, "invalidParameters",
       "zip 内缺少 project.json"},
      {"three bytes", [](const fs::path& p) { test_support::write_file(p, "PK\x03"); }, "serialize", "解析工作流 envelope 失败: "},
      {"schema 1", [&](const fs::path& p) { test_support::write_file(p, envelope("[]", "[]", "[]", "1")); }, "invalidParameters",
       "不支持的工作流文件版本 1 (当前应用支持 2)"},
      {"schema 3 in zip", [&](const fs::path& p) { python_zip(p, {{"project.json", envelope("[]", "[]", "[]", "3")}}); },
       "invalidParameters", "不支持的工作流文件版本 3 (当前应用支持 2)"},
      {"repeated key", [&](const fs::path& p) { test_support::write_file(p, R"({"schemaVersion":2,"schemaVersion":2})"); },
       "serialize", "解析工作流 envelope 失败: duplicate field `schemaVersion`"},
      {"missing key", [&](const fs::path& p) { test_support::write_file(p, R"({"schemaVersion":2,"appVersion":"x","exportedAt":1,"project":{"name":"n","description":"","coverColor":"","viewportX":0,"viewportY":0,"viewportZoom":1},"nodes":[],"assets":[]})"); },
       "serialize", "解析工作流 envelope 失败: missing field `edges`"},
      {"ill-typed key", [&](const fs::path& p) { test_support::write_file(p, envelope("[]", "[]", "[]", "\"2\"")); },
       "serialize", "解析工作流 envelope 失败: invalid type"},
      {"edge to no node", [&](const fs::path& p) {
         // The graph has one node, "a", and the edge points at "nowhere". The refusal comes from
         // the database, so the project must be gone again afterwards, which the count at the end
         // checks.
         test_support::write_file(p, envelope(R"([{"id":"a","nodeType":"t","positionX":0,"positionY":0,"data":{}}])",
                                              R"([{"id":"e","sourceNodeId":"a","sourcePort":"out","targetNodeId":"nowhere","targetPort":"x","sortOrder":1}])"));
       }, "database", "FOREIGN KEY"},
      {"node id twice", [&](const fs::path& p) {
         test_support::write_file(p, envelope(R"([{"id":"a","nodeType":"t","positionX":0,"positionY":0,"data":{}},{"id":"a","nodeType":"t","positionX":0,"positionY":0,"data":{}}])"));
       }, "database", "UNIQUE"},
      {"encrypted", [&](const fs::path& p) {
         // The entry is written under its real name and zipped from inside the folder, so the
         // archive lists it as plain project.json. It is then found, and the failure comes from
         // reading it, not from its absence.
         test_support::write_file(dir / "project.json", good);
         auto r = run_shell("cd " + shell_quote(dir) + " && zip -q -P secret " + shell_quote(p) + " project.json 2>&1");
         ASSERT_EQ(r.status, 0) << r.out;
       }, "other", "读取 zip entry 失败: "},
      {"folder", [](const fs::path& p) { fs::create_directories(p); }, "invalidParameters", "无法打开文件 \""},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "invalidParameters", "无法打开文件 \""},
  };
  int i = 0;
  for (const auto& c : cases) {
    // The ".pkg" ending matters to the encrypted case: the zip tool adds ".zip" to a name without
    // an extension, and the import would then look for a file that is not there.
    fs::path p = dir / ("case" + std::to_string(i++) + ".pkg");
    c.make(p);
    auto a = in.h.call("ai_workflow_import_project", in.import(p));
    // Has to stop the test on failure, since the lines below read "kind" and "message", which an
    // answer that succeeded does not have.
    ASSERT_FALSE(a.ok) << c.name;
    EXPECT_EQ(a.value.find("kind")->as_string(), c.kind) << c.name << ": " << a.json;
    const std::string message = a.value.find("message")->as_string();
    if (c.kind == "database") EXPECT_NE(message.find(c.message_start), std::string::npos) << c.name << ": " << message;
    else EXPECT_EQ(message.substr(0, c.message_start.size()), c.message_start) << c.name << ": " << message;
  }
  // Adds up three tables, so the sum is 0 only if projects, nodes and assets are all empty.
  EXPECT_EQ(in.sql("SELECT (SELECT count(*) FROM ai_workflow_projects) + (SELECT count(*) FROM ai_workflow_nodes) + "
                   "(SELECT count(*) FROM assets)"),
            "0\n");

  // Two entries named "project.json": the later one counts, as in the archive's index order.
  fs::path twice = dir / "twice.zip";
  // The first entry does not parse, so the import can succeed only by reading the second.
  python_zip(twice, {{"project.json", "not json"}, {"project.json", good}});
  EXPECT_TRUE(in.h.call("ai_workflow_import_project", in.import(twice)).ok);
}

// One package holds eight assets, seven of them spoiled in different ways. It is imported under a
// small image bound, then under a small document bound, then under a small total bound.
TEST(WorkflowPackage, BoundsAndSpoiledAssetsSkipOnlyTheirAsset) {
  Install in("tavrin-pkg-bounds");
  const fs::path dir = in.h.root() / "crafted";
  fs::create_directories(dir);
  const std::string big(200000, 'z');  // inflates far past its few hundred compressed bytes
  // Besides "fine": "big" passes the image bound, "caps" has its extension in capitals, "half"
  // lists i6, which the archive lacks, "nolooks" has no look for its image, ".." and "climb" use
  // names that leave the folder, and "liar" declares a false size.
  const std::string assets_json =
      "[" + asset("big", "[" + image("i1") + "]") + "," + asset("fine", "[" + image("i2") + "," + image("i3", "gif", 1) + "]") +
      "," + asset("caps", "[" + image("i4", "PNG") + "]") + "," + asset("half", "[" + image("i5") + "," + image("i6") + "]") +
      "," + asset("nolooks", "[" + image("i7") + "]", "[]") + "," + asset("..", "[" + image("i8") + "]") + "," +
      asset("climb", "[" + image("../../x") + "]") + "," + asset("liar", "[" + image("i9") + "]") + "]";
  // A crafted run state in node data is dropped on import: a later delete with files must not reach
  // another project's task folder through it.
  const std::string nodes =
      R"([{"id":"n","nodeType":"image","positionX":0,"positionY":0,"width":null,"data":{"label":"x","output":{"taskId":"victim"},"status":"done","filePath":"/etc/passwd"}}])";
  fs::path pkg = dir / "pkg.zip";
  python_zip(pkg, {{"project.json", envelope(nodes, "[]", assets_json)},
                   {"assets/big/images/i1.png", big},
                   {"assets/fine/images/i2.png", "two"},
                   {"assets/fine/images/i3.gif", "three"},
                   {"assets/caps/images/i4.PNG", "four"},
                   {"assets/half/images/i5.png", "five"},
                   {"assets/../images/i8.png", "eight"},
                   {"assets/climb/images/../../x.png", "x"},
                   {"assets/liar/images/i9.png", big}});
  // An entry that declares 10 bytes and inflates to 200,000 is cut off at the bound all the same.
  python_declare_size(pkg, "assets/liar/images/i9.png", 10);
  ai_workflow::import_export::PackageLimits limits;
  // Lies between the 200,000 bytes of the large entries and the few bytes of the others, so the
  // bound hits "big" and "liar" alone.
  limits.image = 100000;
  // Called directly rather than as a command, to pass the lowered limits.
  auto summary = ai_workflow::import_export::import_project(in.h.app(), pkg.string(), limits);
  ASSERT_TRUE(summary) << summary.error().display();
  EXPECT_EQ(summary->assets_imported, 1u);
  EXPECT_EQ(summary->assets_skipped, 7u);
  EXPECT_EQ(in.sql("SELECT group_concat(key) FROM assets"), "fine\n");
  EXPECT_EQ(in.sql("SELECT count(*) FROM asset_images"), "2\n");
  std::vector<std::string> left;
  // Walks the whole Documents folder and not just the library, so a file written above the library
  // would show up with a "../" path. It also shows that i5, the good image of "half", did not stay
  // behind.
  for (const auto& e : fs::recursive_directory_iterator(in.h.root() / "Documents"))
    if (e.is_regular_file()) left.push_back(fs::relative(e.path(), in.library()).string());
  // Directory iteration has no fixed order, so the list is sorted before it is compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"fine/images/i2.png", "fine/images/i3.gif"}));
  // Of the node's four keys only "label" survives. "output", "status" and "filePath" are dropped.
  EXPECT_EQ(in.sql("SELECT data FROM ai_workflow_nodes"), "{\"label\":\"x\"}\n");

  // project.json itself past its bound: refused before anything is stored.
  limits.project_json = 1000;
  auto too_big = ai_workflow::import_export::import_project(in.h.app(), pkg.string(), limits);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind(), "invalidParameters");
  // The 1 is the project of the first import. The refused one added nothing.
  EXPECT_EQ(in.sql("SELECT count(*) FROM ai_workflow_projects"), "1\n");

  // The total of one import is bounded too.
  limits = {};
  // The fresh limits above put the other bounds back, so this one decides. "fine" needs 3 + 5 = 8
  // bytes, more than 4, and is skipped, while the import as a whole still succeeds.
  limits.total_images = 4;
  Install other("tavrin-pkg-total");
  auto total = ai_workflow::import_export::import_project(other.h.app(), pkg.string(), limits);
  ASSERT_TRUE(total);
  EXPECT_EQ(total->assets_imported, 0u);
  EXPECT_EQ(other.sql("SELECT count(*) FROM assets"), "0\n");
}

// Repeated keys of node data collapse at the first one's place with the last one's value, whatever
// the keys have in common (prefixes, the empty key) and however many times a key comes again.
TEST(WorkflowPackage, RepeatedKeysCollapseAtTheFirstPlaceWithTheLastValue) {
  // Both sides are JSON text, compared after dumping, so the order of the keys counts as well as
  // their values.
  struct Case {
    const char* in;
    const char* out;
  };
  // In {"a":1,"b":2,"a":3} the later "a" puts its 3 in the first place, giving {"a":3,"b":2}. The
  // last row shows that only the top level is collapsed: the second "n" replaces the first whole,
  // and its own repeated "k" stays.
  for (const auto& c : std::vector<Case>{
           {R"({})", R"({})"},
           {R"({"a":1})", R"({"a":1})"},
           {R"({"a":1,"b":2,"c":3})", R"({"a":1,"b":2,"c":3})"},
           {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
           {R"({"b":1,"a":2,"b":3,"a":4,"b":5,"c":6})", R"({"b":5,"a":4,"c":6})"},
           {R"({"a":1,"ab":2,"":3,"a":{"x":[1]},"":null,"ab":"s"})", R"({"a":{"x":[1]},"ab":"s","":null})"},
           {R"({"n":{"k":1,"k":2},"n":{"k":3,"k":4}})", R"({"n":{"k":3,"k":4}})"},
       }) {
    auto v = common::json::parse(c.in);
    ASSERT_TRUE(v) << c.in;
    // Works in place on the parsed object, which still holds the repeated members because the
    // parser keeps them.
    ai_workflow::import_export::collapse_repeated_keys(v->as_object());
    EXPECT_EQ(common::json::dump(*v), c.out) << c.in;
  }
  // Many keys, each third one given again later: the order of first places and the last values.
  common::json::Object many;
  const int n = 30000;
  for (int i = 0; i < n; ++i) many.push_back({"k" + std::to_string(i), Value(i)});
  // Adds 10,000 repeats to the 30,000 keys, with negated values to tell the two apart: "k3" goes
  // from 3 to -3 and must still be the fourth member.
  for (int i = 0; i < n; i += 3) many.push_back({"k" + std::to_string(i), Value(-i)});
  ai_workflow::import_export::collapse_repeated_keys(many);
  ASSERT_EQ(many.size(), static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    ASSERT_EQ(many[i].key, "k" + std::to_string(i));
    ASSERT_EQ(many[i].value.as_int(), i % 3 == 0 ? -i : i) << i;
  }
}

// A shared workflow whose node holds 200,000 keys (some given twice), imported by the program:
// the import completes (ctest's time limit is the guard) and the node holds each key once with its
// last value, the run-time and local-file keys removed and its parent mapped to the new id.
TEST(WorkflowPackage, TheProgramImportsANodeOfTwoHundredThousandKeys) {
  // The program runs as a process of its own, so it gets a home folder of its own under this
  // temporary one.
  const std::string tmpl = test_support::new_temp_dir("tavrin-pkg-wide");
  const fs::path top = tmpl, home = top / "home", package = top / "wide.json";
  const int n = 200000;
  std::string data = R"({"parentNode":"p","output":{"taskId":"t"})";
  for (int i = 0; i < n; ++i) data += ",\"k" + std::to_string(i) + "\":" + std::to_string(i);
  // Gives 200 of the keys a second time, as strings where the first values were numbers, so the
  // type alone tells which value was kept.
  for (int i = 0; i < n; i += 1000) data += ",\"k" + std::to_string(i) + "\":\"again " + std::to_string(i) + "\"";
  data += R"(,"filePath":"/etc/passwd"})";
  test_support::write_file(package, envelope(R"([{"id":"p","nodeType":"group","positionX":0,"positionY":0,"data":{}},)"
                                             R"({"id":"w","nodeType":"wide","positionX":1,"positionY":2,"data":)" +
                                             data + "}]"));
  // The same prefix goes before both runs. They share one home, which is how the second run finds
  // the project stored by the first.
  const std::string env = test_support::isolated_env(home);
  auto imported = run_shell(env + shell_quote(TAVRIN_BIN) + " invoke ai_workflow_import_project " +
                            shell_quote(R"({"inputPath":)" + common::to_json_string(package.string()) + "}") + " 2>&1");
  // Output can run to megabytes with this many keys, so failure messages show its first 2,000
  // characters.
  ASSERT_EQ(imported.status, 0) << imported.out.substr(0, 2000);
  auto answer = common::json::parse(imported.out);
  ASSERT_TRUE(answer && answer->find("project")) << imported.out.substr(0, 2000);
  const std::string project = answer->find("project")->find("id")->as_string();
  auto loaded = run_shell(env + shell_quote(TAVRIN_BIN) + " invoke ai_workflow_load_graph " +
                          shell_quote(R"({"projectId":")" + project + "\"}") + " 2>&1");
  ASSERT_EQ(loaded.status, 0) << loaded.out.substr(0, 2000);
  auto graph = common::json::parse(loaded.out);
  std::error_code ec;
  // The graph is already in memory, so the folder can go before the remaining checks, which may
  // end the test early. The error code form keeps a failed removal from throwing.
  fs::remove_all(top, ec);
  ASSERT_TRUE(graph && graph->find("nodes")) << loaded.out.substr(0, 2000);
  std::string parent_id, wide;
  // Tells the two nodes apart by type, since their ids are new and their order is not relied on.
  for (const auto& node : graph->find("nodes")->as_array()) {
    if (node.find("nodeType")->as_string() == "group") parent_id = node.find("id")->as_string();
    else wide = node.find("data")->as_string();
  }
  ASSERT_FALSE(parent_id.empty());
  ASSERT_NE(parent_id, "p");
  // The loaded data is a string of JSON, so it takes a second parse to reach the keys.
  auto stored = common::json::parse(wide);
  ASSERT_TRUE(stored && stored->is_object());
  const auto& members = stored->as_object();
  // The removals move the last member into each removed place: "parentNode", "k199999", "k0", ...
  ASSERT_EQ(members.size(), static_cast<std::size_t>(n) + 1);
  EXPECT_EQ(members[0].key, "parentNode");
  EXPECT_EQ(members[0].value.as_string(), parent_id);
  // Before the removals the order is parentNode, output, k0 to k199999, filePath. Whichever of the
  // two goes first, "k199999" ends up in the place of "output", and the others keep their order.
  EXPECT_EQ(members[1].key, "k" + std::to_string(n - 1));
  // Stops one short of n because "k199999" was checked above. Key i stands at i + 2, behind the
  // two members already seen.
  for (int i = 0; i + 1 < n; ++i) {
    const auto& m = members[static_cast<std::size_t>(i) + 2];
    ASSERT_EQ(m.key, "k" + std::to_string(i));
    if (i % 1000 == 0) ASSERT_EQ(m.value.as_string(), "again " + std::to_string(i));
    else ASSERT_EQ(m.value.as_int(), i);
  }
}

// Makes an export fail halfway, then repeats it onto the same path to check what a successful one
// replaces and what it keeps. The later parts give it paths that are not plain files.
TEST(WorkflowPackage, AFailedExportLeavesTheEarlierFile) {
  Install in("tavrin-pkg-keep");
  auto pics = in.h.root() / "pics";
  // Two MiB of random bytes cannot deflate to under the 64 KiB allowed below, so the write is sure
  // to hit the limit.
  test_support::write_file(pics / "A.png", random_bytes(2 << 20, 7));
  auto created = in.ok("assets_create", R"({"draft":{"name":"H","assetType":"prop","description":"","tags":[]},"images":[)" +
                                            common::to_json_string((pics / "A.png").string()) + R"(],"look":{"name":"l"}})");
  const std::string key = created.value.find("key")->as_string();
  const std::string p = in.ok("ai_workflow_create_project", R"({"draft":{"name":"F","description":"","coverColor":"#1"}})")
                            .value.find("id")->as_string();
  in.ok("ai_workflow_insert_node", R"({"node":{"id":"r","projectId":")" + p +
                                       R"(","nodeType":"assetRef","position":{"x":0,"y":0},"data":"{\"assetKey\":\")" + key + R"(\"}"}})");
  const fs::path out = in.h.root() / "keep.zip";
  // Stands in for a finished export. Its exact text shows whether a failure touched it, and the
  // mode set next is looked for after the replacements.
  test_support::write_file(out, "the earlier export");
  ::chmod(out.c_str(), 0640);

  // Files may grow no larger than 64 KiB while the export runs: writing the archive fails.
  struct rlimit old {};
  ::getrlimit(RLIMIT_FSIZE, &old);
  // Passing the file size limit raises SIGXFSZ, which ends the process by default. Ignored, it
  // turns into a failed write that the export can report.
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Lowers the soft limit and leaves the hard one, so the old value can be put back without
  // special rights.
  small.rlim_cur = 64 << 10;
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto failed = ai_workflow::import_export::export_project(in.h.app(), p, out.string(), true);
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, old_handler);
  // The limit and the handler are restored before this check, which returns on failure and would
  // otherwise leave both in force for the rest of the process.
  ASSERT_FALSE(failed);
  // rfind with position 0 can match at the very start alone, so this tests for a prefix.
  EXPECT_EQ(failed.error().message().rfind("关闭 zip 失败: ", 0), 0u) << failed.error().message();
  EXPECT_EQ(test_support::read_file(out), "the earlier export");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(in.h.root()))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  // The one match is the earlier file itself. A partly written file left beside it under a name
  // starting with "keep.zip" would make it two.
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [](const std::string& n) { return n.find("keep.zip") == 0; }), 1);

  // Done again without the bound, it replaces the file and keeps its permissions.
  ASSERT_TRUE(ai_workflow::import_export::export_project(in.h.app(), p, out.string(), true));
  EXPECT_EQ(run_shell("unzip -Z1 " + shell_quote(out) + " | head -1").out, "project.json\n");
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms(0640));
  // The plain form goes over the zip at the same path, and the mode has to survive this
  // replacement too.
  ASSERT_TRUE(ai_workflow::import_export::export_project(in.h.app(), p, out.string(), false));
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms(0640));
  // A plain document starts with "{" and a zip with "P", so one character tells which form is on
  // disk.
  EXPECT_EQ(test_support::read_file(out).substr(0, 1), "{");

  // A FIFO (or a device) at the output path is refused in both forms and stays what it was; a link
  // to a file has that file replaced and stays a link.
  const fs::path fifo = in.h.root() / "pipe";
  // Opening a FIFO for writing blocks until a reader appears. There is none here, so an export
  // that tried it would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (bool zip : {true, false}) {
    auto refused = ai_workflow::import_export::export_project(in.h.app(), p, fifo.string(), zip);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), "io");
    EXPECT_TRUE(fs::is_fifo(fifo));
  }
  const fs::path link = in.h.root() / "link.json";
  fs::create_symlink(out, link);
  ASSERT_TRUE(ai_workflow::import_export::export_project(in.h.app(), p, link.string(), true));
  EXPECT_TRUE(fs::is_symlink(link));
  // Reads the target by its own path, not through the link, to show that the new content arrived
  // there.
  EXPECT_EQ(run_shell("unzip -Z1 " + shell_quote(out) + " | head -1").out, "project.json\n");
  ASSERT_TRUE(ai_workflow::import_export::export_project(in.h.app(), p, link.string(), false));
  EXPECT_TRUE(fs::is_symlink(link));
  // The first export through the link left a zip, so the "{" proves that the second one replaced
  // the target as well.
  EXPECT_EQ(test_support::read_file(out).substr(0, 1), "{");
}

}  // namespace
