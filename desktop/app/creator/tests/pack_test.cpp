// Zip inspection and validation, packing with a generated manifest, and the upload in its three modes
// to a loopback PUT with the fake cloud's token and confirmation.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/json.hpp"
#include "support/cloud_test_support.hpp"
#include "tavrin/creator/creator.hpp"
#include "tavrin/creator/pack.hpp"
#include "tavrin/creator/zip_contents.hpp"
#include "tavrin/shell/commands.hpp"
#include "test_support/app_harness.hpp"
#include "test_support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin_app_lib;
using test_support::shell_quote;
using test_support::run_shell;

// A zip by Python's zipfile of (name, text) entries, in order.
void python_zip(const fs::path& out, const std::vector<std::pair<std::string, std::string>>& entries) {
  // The entries travel in a JSON file beside the archive, so names and texts need no quoting for
  // the shell or for Python. A name ending in "/" becomes a directory entry.
  std::string list = "[";
  for (std::size_t i = 0; i < entries.size(); ++i)
    list += std::string(i ? "," : "") + "[" + common::to_json_string(entries[i].first) + "," +
            common::to_json_string(entries[i].second) + "]";
  test_support::write_file(fs::path(out.string() + ".json"), list + "]");
  auto r = run_shell("python3 -W ignore -c " +
                     shell_quote("import json,sys,zipfile\n"
                                 "z=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                                 "[z.writestr(n,b) for n,b in json.load(open(sys.argv[2]))]\n"
                                 "z.close()\n") +
                     " " + shell_quote(out) + " " + shell_quote(fs::path(out.string() + ".json")) + " 2>&1");
  // In a helper, a failed ASSERT leaves only the helper; the calling test is marked as failed but
  // runs on.
  ASSERT_EQ(r.status, 0) << r.out;
}

// Remains an aggregate, so call can fill it with the base part first and the messages second.
struct Answer : test_support::Answer {
  std::vector<std::string> messages;  // the channel messages of the call
};

Answer call(shell::App& app, shell::CommandTable& table, const std::string& name, const std::string& args) {
  // The callback shares ownership of the list and the mutex, so a message that arrives after call
  // has returned still writes to live memory.
  auto messages = std::make_shared<std::vector<std::string>>();
  auto m = std::make_shared<std::mutex>();
  auto answer = test_support::call_command(app, table, name, args, [messages, m](const std::string& msg) {
    std::lock_guard l(*m);
    messages->push_back(msg);
  });
  // Copies the messages under the lock, since the callback may run on another thread.
  std::lock_guard l(*m);
  return {std::move(answer), *messages};
}

TEST(CreatorZip, ClassifierAndVocabularies) {
  using Found = std::vector<std::pair<std::string, std::vector<std::string>>>;
  // The groups are expected in the order of their first path. "A.CUBE" and "fuses/z.txt" are
  // missing from the result because matching respects case, and ".DS_Store" because no rule takes
  // it. The two files in p.ofx.bundle land in different groups: the ".cube" rule is tried before
  // the bundle rule, the ".py" rule after it.
  EXPECT_EQ(creator::detect_resource_types_from_paths({"Fuses/sub/a.fuse", "Fuses\\b.fuse", "Macros/m.setting",
                                                       "Modules/Lua/x.lua", "Scripts/s.lua", "Templates/Edit/Titles/OGraf/o.ograf",
                                                       "a.cube", "A.CUBE", "b.dctle", "c.drx", "d.drp", "e.drb", "f.comp",
                                                       "g.ograf", "h.lottie", "p.ofx.bundle/Contents/x.py",
                                                       "p.ofx.bundle/l.cube", "t.drfx", "u.setting", "v.fuse", "w.py",
                                                       "y.dylib", "fuses/z.txt", ".DS_Store"}),
            (Found{{"fuse", {"sub/a.fuse", "b.fuse", "v.fuse"}},
                   {"macro", {"m.setting", "u.setting"}},
                   {"module", {"x.lua"}},
                   {"script", {"Scripts/s.lua", "w.py"}},
                   {"template", {"Templates/Edit/Titles/OGraf/o.ograf", "t.drfx"}},
                   {"lut", {"a.cube", "p.ofx.bundle/l.cube"}},
                   {"dctl", {"b.dctle"}},
                   {"powergrade", {"c.drx"}},
                   {"project", {"d.drp"}},
                   {"bin", {"e.drb"}},
                   {"fusion_composition", {"f.comp"}},
                   {"ograf", {"g.ograf"}},
                   {"lottie", {"h.lottie"}},
                   {"ofx", {"p.ofx.bundle/Contents/x.py"}},
                   {"native_module", {"y.dylib"}}}));
  // A manifest.xml makes its folder a workflow plugin (the first one only).
  EXPECT_EQ(creator::detect_resource_types_from_paths({"a.cube", "plug/manifest.xml", "plug/x.cube", "other/manifest.xml"}),
            (Found{{"lut", {"a.cube"}}, {"workflow", {"plug/manifest.xml", "plug/x.cube"}}}));
  // A manifest at the root claims the whole list, so "Fuses/a.fuse" is not a fuse here and keeps
  // its folder.
  EXPECT_EQ(creator::detect_resource_types_from_paths({"manifest.xml", "Fuses/a.fuse"}),
            (Found{{"workflow", {"manifest.xml", "Fuses/a.fuse"}}}));
  EXPECT_TRUE(creator::is_composite_product_type("bundle"));
  EXPECT_FALSE(creator::is_composite_product_type("lut_pack"));
  // "unknown" is what content_type_for_product_type answers for a missing name; it is not a
  // product type itself.
  EXPECT_FALSE(creator::is_composite_product_type("unknown"));
  EXPECT_EQ(creator::get_allowed_resource_types("bundle").size(), 16u);
  EXPECT_EQ(creator::get_allowed_resource_types("nope"), std::vector<std::string>{});
  // A bundle stands for itself here, although "bundle" is not among its sixteen allowed resource
  // types.
  EXPECT_EQ(creator::content_type_for_product_type("bundle"), "bundle");
  EXPECT_EQ(creator::content_type_for_product_type("nope"), "unknown");
  EXPECT_EQ(creator::get_source_dir_for_resource_type("native_module"), "Modules/Lua/");
}

TEST(CreatorZip, InspectionAndValidationThroughTheCommands) {
  test_support::TempDir dir("tavrin-creator-zip");
  shell::App::Options o;
  o.paths.temp_root = dir / "tmp";
  shell::App app(o);
  shell::CommandTable table;
  creator::register_pack_commands(table);
  // The path goes through to_json_string, so characters special to JSON cannot break the argument
  // text.
  auto read = [&](const fs::path& p) { return call(app, table, "read_zip_contents", R"({"zipPath":)" + common::to_json_string(p.string()) + "}"); };
  auto validate = [&](const fs::path& p, const std::string& type) {
    return call(app, table, "validate_zip_for_product_type",
                R"({"zipPath":)" + common::to_json_string(p.string()) + R"(,"productType":")" + type + "\"}");
  };

  // Neither notes.txt nor fake.ZIP holds an archive, but they fail at different stages. The name
  // notes.txt is refused as a bad parameter, while fake.ZIP passes the name check, which therefore
  // ignores case, and fails when its format is read.
  test_support::write_file(dir / "notes.txt", "text");
  EXPECT_EQ(read(dir / "notes.txt").json, R"({"kind":"invalidParameters","message":"文件不是 ZIP 格式"})");
  EXPECT_EQ(read(dir / "none.zip").value.find("message")->as_string(), "文件系统错误: ZIP 文件不存在: " + (dir / "none.zip").string());
  test_support::write_file(dir / "fake.ZIP", "not a zip");
  EXPECT_EQ(read(dir / "fake.ZIP").value.find("message")->as_string().rfind("文件系统错误: 读取 ZIP 格式失败: ", 0), 0u);
  // Opening a FIFO for reading normally blocks until a writer appears. Nothing writes to this one,
  // so the command has to answer with an open error instead of hanging the test.
  ASSERT_EQ(::mkfifo((dir / "pipe.zip").c_str(), 0600), 0);
  EXPECT_EQ(read(dir / "pipe.zip").value.find("message")->as_string().rfind("文件系统错误: 打开 ZIP 文件失败: ", 0), 0u);

  // Five entries, of which four are files, as "LUT/" is a directory. The structure is composite
  // because of the two types lut and dctl; "LUT/" is not one of the folders that count by
  // themselves.
  python_zip(dir / "two.zip", {{"manifest.json", "{}"}, {"LUT/", ""}, {"LUT/a.cube", "1"}, {"b.dctl", "2"}, {"x/manifest.json", "{}"}});
  auto contents = read(dir / "two.zip");
  ASSERT_TRUE(contents.ok) << contents.json;
  EXPECT_EQ(contents.value.find("fileCount")->as_int(), 4);
  EXPECT_TRUE(contents.value.find("hasManifest")->as_bool());
  EXPECT_TRUE(contents.value.find("isCompositeStructure")->as_bool());
  // Index 1 relies on files keeping the archive's order. The name loses the trailing slash and the
  // path keeps it.
  EXPECT_EQ(common::json::dump(contents.value.find("files")->as_array()[1]), R"({"name":"LUT","path":"LUT/","isDirectory":true,"size":0})");

  auto v = validate(dir / "two.zip", "lut_pack");
  ASSERT_TRUE(v.ok);
  EXPECT_FALSE(v.value.find("valid")->as_bool());
  // x/manifest.json fits no rule, so it adds no type and cannot be invalid.
  EXPECT_EQ(common::json::dump(*v.value.find("invalidTypes")), R"(["dctl"])");
  EXPECT_EQ(v.value.find("errorMessage")->as_string(), "产品类型 lut_pack 不允许包含以下资源类型: dctl。允许的类型: lut");
  // The error and the warning are independent, and this archive earns both.
  EXPECT_EQ(v.value.find("structureWarning")->as_string(),
            "警告：lut_pack 是单一类型产品，但 ZIP 包含目录结构。建议使用扁平结构或选择复合类型产品。");

  // Fuse and module are both allowed for fusion_effect, and a product with several allowed types
  // gets no warning about folders.
  python_zip(dir / "effect.zip", {{"Fuses/a.fuse", "f"}, {"Modules/Lua/m.lua", "m"}});
  v = validate(dir / "effect.zip", "fusion_effect");
  EXPECT_TRUE(v.value.find("valid")->as_bool()) << v.json;
  EXPECT_TRUE(v.value.find("structureWarning")->is_null());
  // Neither entry yields a type, but the archive is not empty, so the message about unrecognised
  // content applies.
  python_zip(dir / "dirs.zip", {{"a/", ""}, {"readme.txt", "x"}});
  v = validate(dir / "dirs.zip", "lut_pack");
  EXPECT_EQ(v.value.find("errorMessage")->as_string(), "未能识别 ZIP 包中的任何资源类型，请检查文件格式和目录结构是否正确。");
  // An unknown product type allows nothing: both types are refused, and the list after the last
  // colon is empty.
  v = validate(dir / "effect.zip", "nope");
  EXPECT_EQ(v.value.find("errorMessage")->as_string(), "产品类型 nope 不允许包含以下资源类型: fuse, module。允许的类型: ");
  // An empty archive (made by our own packer with nothing to pack) is valid.
  auto empty = creator::create_zip_archive({(dir / "missing").string()}, (dir / "empty.zip").string(), std::nullopt);
  ASSERT_TRUE(empty) << empty.error().display();
  // The missing input is skipped and an archive with no entries is still written, which is the
  // input the next check needs.
  EXPECT_EQ(empty->file_count, 0u);
  v = validate(dir / "empty.zip", "lut_pack");
  EXPECT_TRUE(v.value.find("valid")->as_bool()) << v.json;
}

TEST(CreatorPack, ArchivesManifestsAndPreparedZips) {
  test_support::TempDir dir("tavrin-creator-pack");
  // The tree holds two files to pack, an empty folder g and a link from d/e back to d. A walk that
  // followed the link would meet d/e/loop/e/loop and so on without end.
  fs::create_directories(dir / "a" / "d" / "e");
  fs::create_directories(dir / "a" / "d" / "g");
  test_support::write_file(dir / "a" / "d" / "e" / "f.txt", "f");
  test_support::write_file(dir / "a" / "b" / "c.txt", "c");
  test_support::write_file(dir / "x" / "c.txt", "other c");
  fs::create_symlink("..", dir / "a" / "d" / "e" / "loop");  // a cycle ends
  ::chmod((dir / "a" / "b" / "c.txt").c_str(), 0700);
  // The last argument is the base that is cut from the names, so a/b/c.txt is stored as b/c.txt.
  // The list mixes a file, a folder and a path that does not exist, and the output's parent
  // folders are not there beforehand.
  auto made = creator::create_zip_archive({(dir / "a" / "b" / "c.txt").string(), (dir / "a" / "d").string(), (dir / "gone").string()},
                                          (dir / "out" / "new" / "p.zip").string(), (dir / "a").string());
  ASSERT_TRUE(made) << made.error().display();
  // Only c.txt and f.txt count; the empty folder, the link and the missing path add nothing.
  EXPECT_EQ(made->file_count, 2u);
  EXPECT_EQ(made->file_size, fs::file_size(dir / "out" / "new" / "p.zip"));
  // zipinfo starts the line of a regular file with "-". The checks below expect mode 0644 although
  // c.txt is 0700 on disk, and "defN", which marks deflate compression.
  auto listing = run_shell("zipinfo " + shell_quote(dir / "out" / "new" / "p.zip") + " | grep -E '^-'").out;
  EXPECT_NE(listing.find("-rw-r--r--"), std::string::npos) << listing;
  EXPECT_EQ(listing.find("-rwx"), std::string::npos) << listing;
  EXPECT_NE(listing.find("defN"), std::string::npos);
  // Sorted, so the check does not depend on the order in which folders are walked.
  auto names = run_shell("unzip -Z1 " + shell_quote(dir / "out" / "new" / "p.zip") + " | sort").out;
  EXPECT_EQ(names, "b/c.txt\nd/e/f.txt\n");

  // With no base the files are stored by name alone. Both are c.txt, and the second must fail the
  // call rather than replace the first or be dropped.
  auto twice = creator::create_zip_archive({(dir / "a" / "b" / "c.txt").string(), (dir / "x" / "c.txt").string()},
                                           (dir / "twice.zip").string(), std::nullopt);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message().rfind("文件系统错误: 写入 ZIP 失败: ", 0), 0u) << twice.error().message();
  // An empty list is refused before the output is created, as the next check confirms.
  EXPECT_EQ(creator::create_zip_archive({}, (dir / "e.zip").string(), std::nullopt).error().message(), "文件列表不能为空");
  EXPECT_FALSE(fs::exists(dir / "e.zip"));

  // The generator's branches.
  auto gen = [](const char* type, const char* format, std::vector<std::string> paths) {
    return common::json::dump(creator::generate_manifest_json("9", type, format, paths));
  };
  // With "files" the paths are listed as given, including the nested manifest. The "shared" flag
  // appears for lut and for the unknown type, but not for ofx or fuse.
  EXPECT_EQ(gen("lut_pack", "files", {"LUT/a.cube", "x/manifest.json"}),
            R"({"id":"9","contents":[{"type":"lut","shared":true,"files":["LUT/a.cube","x/manifest.json"]}]})");
  // For a product with a single type, "path" leaves out both the flag and the list, whatever paths
  // are passed.
  EXPECT_EQ(gen("lut_pack", "path", {"LUT/a.cube"}), R"({"id":"9","contents":[{"type":"lut"}]})");
  EXPECT_EQ(gen("ofx_plugin", "files", {"a"}), R"({"id":"9","contents":[{"type":"ofx","files":["a"]}]})");
  EXPECT_EQ(gen("nope", "files", {"a"}), R"({"id":"9","contents":[{"type":"unknown","shared":true,"files":["a"]}]})");
  // A bundle is split by detected type even with "path", and its entries do list files. The fuse
  // path has lost its folder. The fuse group comes first although z.cube leads the input, so the
  // order is not that of detection.
  EXPECT_EQ(gen("bundle", "path", {"z.cube", "Fuses/f.fuse"}),
            R"({"id":"9","contents":[{"type":"fuse","files":["f.fuse"]},{"type":"lut","shared":true,"files":["z.cube"]}]})");
  // A bundle in which nothing is recognised gives an empty contents list, not an entry of type
  // "unknown".
  EXPECT_EQ(gen("bundle", "files", {"readme.txt"}), R"({"id":"9","contents":[]})");

  // The prepared layout, in a folder of its own in the private temporary folder.
  shell::App::Options o;
  o.paths.temp_root = dir / "tmp";
  fs::create_directories(o.paths.temp_root);
  shell::App app(o);
  // The source has its own root manifest, which must give way to the generated one, and a nested
  // manifest, which must survive as ordinary content.
  python_zip(dir / "src.zip", {{"manifest.json", "old"}, {"LUT/", ""}, {"LUT/a.cube", "cube"}, {"x/manifest.json", "{}"}});
  auto prepared = creator::prepare_zip_with_manifest(app, (dir / "src.zip").string(), 12, "slug", "lut_pack", "files");
  ASSERT_TRUE(prepared) << prepared.error().display();
  // The folder is named after the product id 12 and the file after the slug.
  EXPECT_EQ(fs::path(*prepared), *app.paths().private_temp() / "tavrin_zip_prepare_12" / "slug.zip");
  // Left unsorted on purpose of the check: the new manifest must come first, and the source
  // entries follow under content/ in their old order, with the directory entry kept.
  EXPECT_EQ(run_shell("unzip -Z1 " + shell_quote(*prepared)).out, "manifest.json\ncontent/LUT/\ncontent/LUT/a.cube\ncontent/x/manifest.json\n");
  // The manifest is indented by two spaces, and its paths are relative to content/, without that
  // prefix.
  EXPECT_EQ(run_shell("unzip -p " + shell_quote(*prepared) + " manifest.json").out,
            "{\n  \"id\": \"12\",\n  \"contents\": [\n    {\n      \"type\": \"lut\",\n      \"shared\": true,\n      \"files\": [\n"
            "        \"LUT/a.cube\",\n        \"x/manifest.json\"\n      ]\n    }\n  ]\n}");
  EXPECT_EQ(run_shell("unzip -p " + shell_quote(*prepared) + " content/LUT/a.cube").out, "cube");
  // The slug becomes a file name, so it has to be one plain component: no separators, not empty
  // and not "..".
  for (auto bad : {"../x", "", "a/b", ".."}) {
    auto r = creator::prepare_zip_with_manifest(app, (dir / "src.zip").string(), 12, bad, "lut_pack", "files");
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind(), "invalidParameters");
  }
  // Cleanup deletes a folder, so a path outside the prepared folders must be refused and its file
  // left alone.
  EXPECT_EQ(creator::cleanup_prepared_zip(app, (dir / "x" / "c.txt").string()).error().message(), "无效的临时目录路径");
  EXPECT_TRUE(fs::exists(dir / "x" / "c.txt"));
  // A bare file name has no parent folder to remove, which is a different error from a folder in
  // the wrong place.
  EXPECT_EQ(creator::cleanup_prepared_zip(app, "slug.zip").error().message(), "无法获取父目录");
  // The folder goes along with the zip. The second call below must succeed as well, so cleaning up
  // twice is harmless to the caller.
  ASSERT_TRUE(creator::cleanup_prepared_zip(app, *prepared));
  EXPECT_FALSE(fs::exists(fs::path(*prepared).parent_path()));
  EXPECT_TRUE(creator::cleanup_prepared_zip(app, *prepared));
}

// ---- upload

struct PutServer {
  // Answers PUT /upload on a loopback port and keeps the last body and content type. The handler
  // runs on the server's own threads and holds m while it stores them. A test sets status between
  // uploads to choose the next answer.
  httplib::Server server;
  std::thread thread;
  int port = 0;
  std::mutex m;
  std::string body, content_type;
  int status = 200;
  PutServer() {
    server.Put("/upload", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard l(m);
      body = req.body;
      content_type = req.get_header_value("Content-Type");
      res.status = status;
      // HTTP entity tags are quoted, so the reply carries the quotes that the client has to strip
      // before it confirms the upload.
      if (status == 200) res.set_header("ETag", "\"abc123\"");
      else res.set_content("denied", "text/plain");
    });
    // Binding happens before the thread starts, so port is known when the constructor returns. The
    // wait that follows makes sure the server is running before a test sends to it or the
    // destructor stops it.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~PutServer() {
    // stop has to come before join, because listen_after_bind returns only once the server is
    // stopped.
    server.stop();
    thread.join();
  }
};

TEST(CreatorUpload, ThreeModesMessagesAndFailures) {
  cloud_test::CloudFixture f;
  fs::create_directories(f.dir / "tmp");
  f.sign_in();
  PutServer put;
  const std::string upload_url = "http://127.0.0.1:" + std::to_string(put.port) + "/upload";
  shell::CommandTable table;
  creator::register_pack_commands(table);
  const fs::path dir = f.dir / "in";
  test_support::write_file(dir / "a.cube", "lut a");
  test_support::write_file(dir / "b.cube", "lut b");
  python_zip(dir / "src.zip", {{"Fuses/x.fuse", "fuse"}});
  // Queues one token reply for the upload it is about to make. The text in extra is pasted in
  // after contentFormat inside the request object, so it must begin with a comma.
  auto upload = [&](const std::string& extra, const std::string& platform = "macos", const std::string& arch = "arm64") {
    f.script("DesktopCreatorService/GetProductUploadToken",
             {fake_cloud::Reply::message(R"({"fileKey":"k/1","uploadUrl":")" + upload_url + R"("})")});
    return call(*f.app, table, "upload_product_file",
                R"({"request":{"productId":5,"slug":"cinema","productType":"lut_pack","fileType":"product","skuId":3,)"
                R"("filePaths":[)" + common::to_json_string((dir / "a.cube").string()) + "," +
                    common::to_json_string((dir / "b.cube").string()) + R"(],"platform":")" + platform +
                    R"(","architecture":")" + arch + R"(","contentFormat":"files")" + extra + R"(},"onProgress":1})");
  };
  auto events = [](const Answer& a) {
    // Flattens the messages to one line: an event "progress" with the value 10 becomes "progress10
    // ", and an event without a progress value gives just its name.
    std::string s;
    for (const auto& m : a.messages) {
      auto v = common::json::parse(m);
      s += v->find("event")->as_string() + (v->find("data")->find("progress") ? std::to_string(v->find("data")->find("progress")->as_int()) : "") + " ";
    }
    return s;
  };

  // List mode.
  auto listed = upload("");
  ASSERT_TRUE(listed.ok) << listed.json;
  // Compared as a whole, so a missing, repeated or reordered event fails the test.
  EXPECT_EQ(events(listed), "packaging packaging packaged uploading uploading progress10 progress30 progress80 progress90 confirming completed ");
  EXPECT_EQ(put.content_type, "application/zip");
  const fs::path got = f.dir / "got.zip";
  // The bytes the server received are written back to disk, so the listing checks what was really
  // sent rather than what was packed.
  test_support::write_file(got, put.body);
  EXPECT_EQ(run_shell("unzip -Z1 " + shell_quote(got) + " | sort").out, "content/a.cube\ncontent/b.cube\nmanifest.json\n");
  EXPECT_NE(run_shell("unzip -p " + shell_quote(got) + " manifest.json").out.find("\"a.cube\""), std::string::npos);
  auto token = f.cloud->calls("DesktopCreatorService/GetProductUploadToken");
  ASSERT_EQ(token.size(), 1u);
  // The file name sent for the token is built from slug, platform and architecture.
  EXPECT_NE(token[0].request_json.find("cinema_macos_arm64.zip"), std::string::npos) << token[0].request_json;
  auto confirm = f.cloud->calls("DesktopCreatorService/ConfirmProductUpload");
  ASSERT_EQ(confirm.size(), 1u);
  EXPECT_NE(confirm[0].request_json.find("\"abc123\""), std::string::npos) << confirm[0].request_json;  // quotes removed
  // A tag sent with its quotes would show up in the JSON as an escaped quote before abc123.
  EXPECT_EQ(confirm[0].request_json.find("\\\"abc123"), std::string::npos);
  // A successful upload removes its working folder, named after product id 5. After a refused
  // upload it stays, as the last check of this test shows.
  EXPECT_FALSE(fs::exists(*f.app->paths().private_temp() / "tavrin_upload_5"));

  // Mapping mode: backslashes become folders; a path that leaves content/ is refused.
  auto mapped = upload(R"(,"virtualPathMapping":[{"actualPath":)" + common::to_json_string((dir / "a.cube").string()) +
                       R"(,"virtualPath":"LUT\\Film\\a.cube"}])", "windows", "universal");
  ASSERT_TRUE(mapped.ok) << mapped.json;
  test_support::write_file(got, put.body);
  // filePaths still names both cubes, but only the mapped one is packed: the mapping replaces the
  // list.
  EXPECT_EQ(run_shell("unzip -Z1 " + shell_quote(got) + " | sort").out, "content/LUT/Film/a.cube\nmanifest.json\n");
  auto climbing = upload(R"(,"virtualPathMapping":[{"actualPath":)" + common::to_json_string((dir / "a.cube").string()) +
                         R"(,"virtualPath":"../../escape.cube"}])");
  EXPECT_FALSE(climbing.ok);
  EXPECT_EQ(climbing.value.find("kind")->as_string(), "filesystem");

  // Zip mode: a prepared zip, file count 0.
  auto zipped = upload(R"(,"sourceZipPath":)" + common::to_json_string((dir / "src.zip").string()), "universal", "universal");
  ASSERT_TRUE(zipped.ok) << zipped.json;
  EXPECT_EQ(common::json::parse(zipped.messages[1])->find("data")->find("file_count")->as_int(), 0);
  test_support::write_file(got, put.body);
  // The source zip likewise replaces filePaths, and its entries keep their folders under content/.
  EXPECT_EQ(run_shell("unzip -Z1 " + shell_quote(got)).out, "manifest.json\ncontent/Fuses/x.fuse\n");

  // A missing input: Failed, then the same text as the error.
  auto missing = upload(R"(,"virtualPathMapping":[{"actualPath":"/nonexistent/x","virtualPath":"x"}])");
  // The command's error adds the file system prefix, which the text in the failed event does not
  // have.
  EXPECT_EQ(missing.json, R"({"kind":"filesystem","message":"文件系统错误: 文件不存在: /nonexistent/x"})");
  EXPECT_EQ(missing.messages.back(), R"({"event":"failed","data":{"error":"文件不存在: /nonexistent/x"}})");
  // A slug or platform that is not a plain file name packs nothing.
  auto bad_platform = upload("", "../x");
  EXPECT_EQ(bad_platform.value.find("kind")->as_string(), "filesystem");

  // 403: progress 80, then Failed, then the error; the folder stays.
  put.status = 403;
  auto denied = upload("");
  EXPECT_EQ(denied.json, R"({"kind":"other","message":"上传失败 (403 Forbidden): denied"})");
  // Progress reaches 80 before the refusal is reported. Neither progress 90 nor confirming may
  // follow, as there is nothing to confirm.
  EXPECT_EQ(events(denied), "packaging packaging packaged uploading uploading progress10 progress30 progress80 failed ");
  EXPECT_TRUE(fs::exists(*f.app->paths().private_temp() / "tavrin_upload_5"));
}

}  // namespace
