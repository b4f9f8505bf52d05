// Every command that deletes inside a folder the application owns, through the real `tavrin`
// program: a link planted in that folder leads to a decoy folder the test made, and the decoy must
// survive whatever the command is asked to do.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "test_support/support.hpp"

namespace owned_folders_test {

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::run_shell;
using test_support::shell_quote;
using test_support::write_file;

// One throwaway world for a test: the home, the decoy and Resolve's folders lie side by side in
// one temporary folder. The members are initialized in the order they stand, and each later one is
// built from those above it, so `top` has to stay first and `env` after `home` and `resolve`.
struct Home {
  test_support::TempDir top{"tvo"};
  fs::path home = top / "home";
  fs::path decoy = top / "decoy";
  fs::path resolve = top / "resolve";
  // A prefix of shell assignments, put directly before the program's path, so it has to end in a
  // space. Both of Resolve's folders point into `top`, so the tests can plant things where the
  // program looks for Resolve.
  std::string env = test_support::isolated_env(home) + "BMD_RESOLVE_SUPPORT_DIR=" + shell_quote(resolve.string()) +
                    " BMD_RESOLVE_SYSTEM_DIR=" + shell_quote((top / "sys").string()) + " ";
  // These three paths have to match where the program keeps its files under this home. If one
  // drifted, a link would be planted where no command looks, and the decoy would survive without
  // anything having been tested.
  fs::path documents() const { return home / "Documents" / "Tavrin"; }
  fs::path cache() const { return home / ".cache" / "app.tavrin.desktop"; }
  fs::path db() const { return home / ".local" / "share" / "app.tavrin.desktop" / "data.db"; }

  // Runs from the root folder, so a relative path never means something in the test's own working
  // folder. Standard error is merged into the output: a failing case finds its error text there,
  // and a stray warning breaks the exact comparison made on success.
  test_support::ProcessResult invoke(const std::string& command, const std::string& args) const {
    return run_shell("cd / && " + env + shell_quote(TAVRIN_BIN) + " invoke " + command + " " + shell_quote(args) + " 2>&1");
  }
  // Answers what sqlite3 printed, errors included, and drops its exit status. Statements that
  // print nothing answer "", which is how the callers check that their inserts went in; a query
  // answers its columns joined by "|" and a newline after each row. The tables must exist already,
  // so a first `invoke` has to come before.
  std::string sql(const std::string& statements) const {
    return run_shell("sqlite3 " + shell_quote(db().string()) + " " + shell_quote(statements) + " 2>&1").out;
  }
};

// The path as a JSON string with its quotes. Just the quote and the backslash are escaped, so a
// path with control characters would not give valid JSON. For example a"b becomes "a\"b".
std::string json_text(const fs::path& p) {
  std::string out = "\"";
  for (char c : p.string()) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// An asset a1 with the image a1.png in its look L1 and a second image in L2.
std::string asset_rows() {
  // The image's key and extension give a1.png, a name the decoy also holds, so a removal that
  // followed a linked images folder would take the decoy's file. Each row comes after the rows
  // whose keys it names.
  return "INSERT INTO assets (key, name, type, created_at, updated_at) VALUES ('a1', 'a', 'character', 1, 1);"
         "INSERT INTO asset_looks (key, asset_key, name, created_at, updated_at) VALUES ('L1', 'a1', 'l1', 1, 1), "
         "('L2', 'a1', 'l2', 1, 1);"
         "INSERT INTO asset_images (key, asset_key, look_key, ext, sort_order, created_at) VALUES ('a1', 'a1', 'L1', 'png', 0, 1), "
         "('i2', 'a1', 'L2', 'png', 1, 1);";
}

// One row of the table in APlantedLinkNeverLeadsADeletionOutside. The defaults describe a command
// that succeeds without a result: status 0 and a JSON null.
struct Case {
  std::string name;
  // Plants the links (and the rows naming them); answers the command and its arguments.
  std::function<std::pair<std::string, std::string>(Home&)> plant;
  // May be null, where the answer and the decoy already say enough.
  std::function<void(const Home&)> after;  // checks beyond the decoy's survival
  // The command's answer: its exit status, and its whole output (on success) or a text the error holds.
  int status = 0;
  // On success this is compared with the whole output less its final newline; on failure it need
  // only occur somewhere in it.
  std::string answer = "null";
};

// A canvas project P1 with a run r1 whose output o1 of node n1 names `output_data`.
std::string canvas_output_rows(const std::string& output_data) {
  // A single quote is doubled, as SQL wants inside a text: it's becomes it''s. Without this a
  // quote in a path would end the literal early.
  std::string quoted;
  for (char c : output_data) {
    quoted.push_back(c);
    if (c == '\'') quoted.push_back('\'');
  }
  // The ids o1, n1, r1 and P1 are the ones the four canvas cleanup cases pass, so the same rows
  // serve a cleanup by output, by node, by run and by project.
  return "INSERT INTO ai_workflow_projects (id, name, cover_color, created_at, updated_at) VALUES ('P1', 'p', '#fff', 1, 1);"
         "INSERT INTO ai_workflow_nodes (id, project_id, node_type, position_x, position_y, created_at, updated_at) "
         "VALUES ('n1', 'P1', 'video', 0, 0, 1, 1);"
         "INSERT INTO ai_workflow_runs (id, project_id, started_at, status) VALUES ('r1', 'P1', 1, 'completed');"
         "INSERT INTO ai_workflow_run_node_outputs (id, run_id, project_id, node_id, node_type, started_at, status, output_data) "
         "VALUES ('o1', 'r1', 'P1', 'n1', 'video', 1, 'completed', '" + quoted + "');";
}

// An output of a canvas run naming a product of its own, the decoy directly, the decoy through a
// link in the video folder, through "..", and through an image folder that is itself a link.
Case canvas_cleanup(const std::string& command, const std::string& args) {
  // The command and its arguments are captured by copy, because the case runs long after this
  // function has returned.
  return {"canvas output cleanup by " + command,
          [command, args](Home& h) {
            const fs::path video = h.documents() / "video";
            // Written before the link below, since this also makes the video folder the link is
            // put in.
            write_file(video / "T1" / "output.mp4", "product");
            fs::create_symlink(h.decoy, video / "link");
            fs::create_symlink(h.decoy, h.documents() / "image");
            // The five ".." lead from T1 to video, Tavrin, Documents, home and then `top`, so the
            // path ends at the decoy's victim.drx although its text begins in the video folder.
            // Joining paths does not fold the "..", so the program receives them as written.
            const fs::path climbing = video / "T1" / ".." / ".." / ".." / ".." / ".." / "decoy" / "victim.drx";
            // Each route out of the folders aims at a different file of the decoy: victim.txt
            // directly, victim.webp through the link, victim.drx by climbing and a1.png through
            // the linked image folder. The file that goes missing tells which route was followed.
            EXPECT_EQ(h.sql(canvas_output_rows("{\"localPath\":" + json_text(video / "T1" / "output.mp4") + ",\"localPaths\":[" +
                                               json_text(h.decoy / "victim.txt") + "," + json_text(video / "link" / "victim.webp") +
                                               "],\"firstFramePath\":" + json_text(climbing) +
                                               ",\"lastFramePath\":" + json_text(h.documents() / "image" / "a1.png") + "}")),
                      "");
            return std::pair{command, args};
          },
          [](const Home& h) {
            // The run's own product has to go: a command that deleted nothing would also leave the
            // decoy whole.
            EXPECT_FALSE(fs::exists(h.documents() / "video" / "T1" / "output.mp4"));
            EXPECT_TRUE(fs::is_symlink(h.documents() / "video" / "link"));
            // One row with both columns true: the output's record outlives the cleanup, marked as
            // cleaned and with its data emptied, even where the run it belongs to is deleted.
            EXPECT_EQ(h.sql("SELECT artifacts_cleaned_at IS NOT NULL, output_data IS NULL FROM ai_workflow_run_node_outputs;"), "1|1\n");
          }};
}

// Each case plants its links, runs one command and then checks the decoy, the answer and whatever
// else the case adds. Some commands are expected to refuse and others to finish their work around
// the link; the decoy has to stay whole either way.
TEST(OwnedFolders, APlantedLinkNeverLeadsADeletionOutside) {
  const std::vector<Case> cases{
      {"grade library entry through a linked folder",
       [](Home& h) {
         // The entry's path reads as one inside the library, but its last folder is the link, so
         // the file it reaches is the decoy's. The command has to refuse with an error, not answer
         // success and skip the file.
         fs::path lib = h.documents() / "library" / "DaVinci Resolve eXchange";
         fs::create_directories(lib);
         fs::create_symlink(h.decoy, lib / "link");
         return std::pair{std::string("delete_grade_library_entry"), "{\"drxPath\":" + json_text(lib / "link" / "victim.drx") + "}"};
       },
       nullptr, 1, "路径不在调色库目录内，拒绝删除"},
      {"asset folder whose images folder is a link",
       [](Home& h) {
         // No row is planted for a1, so the folder has to go by its key alone. The link in it goes
         // with it, while the folder it leads to stays.
         fs::path asset = h.documents() / "assets" / "a1";
         fs::create_directories(asset);
         fs::create_symlink(h.decoy, asset / "images");
         return std::pair{std::string("assets_delete"), std::string(R"({"key":"a1"})")};
       },
       [](const Home& h) { EXPECT_FALSE(fs::exists(fs::symlink_status(h.documents() / "assets" / "a1"))); }},
      {"media library clear with a linked thumbnail folder",
       [](Home& h) {
         // A real shard, cd, stands beside the linked one, ab, so the case shows that the clearing
         // did happen. No media row is planted, hence the answer 0.
         fs::path thumbs = h.cache() / "media-library" / "thumbnails";
         write_file(thumbs / "cd" / "cdef.webp", "t");
         fs::create_symlink(h.decoy, thumbs / "ab");
         return std::pair{std::string("media_library_clear_all"), std::string("{}")};
       },
       [](const Home& h) { EXPECT_FALSE(fs::exists(h.cache() / "media-library" / "thumbnails" / "cd" / "cdef.webp")); }, 0, "0"},
      {"media library purge of a volume whose thumbnail shard is a link",
       [](Home& h) {
         // The hash ab12 belongs to shard ab, which is the link below, so the thumbnail ab12.webp
         // of this row would be the decoy's file of that name. The expected answer 1 matches the
         // single row of the volume.
         EXPECT_EQ(h.sql("INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, file_mtime, "
                         "volume_key, parser_version) VALUES ('ab12', '/x.mov', 'x.mov', 'mov', 1, 1, 'VOL', '1');"),
                   "");
         fs::path thumbs = h.cache() / "media-library" / "thumbnails";
         fs::create_directories(thumbs);
         fs::create_symlink(h.decoy, thumbs / "ab");
         return std::pair{std::string("media_library_purge_volume"), std::string(R"({"volumeKey":"VOL"})")};
       },
       [](const Home& h) { EXPECT_EQ(h.sql("SELECT count(*) FROM media_assets;"), "0\n"); }, 0, "1"},
      {"content pack uninstall with linked folders and a linked cover",
       [](Home& h) {
         // Three kinds of link in one uninstall: a recorded file reached through a linked folder,
         // a recorded folder that is itself a link, and a cover that is a link to a file.
         fs::path fuses = h.resolve / "Fusion" / "Fuses" / "vendor";
         fs::path lottie = h.documents() / "library" / "Lottie Animation" / "vendor";
         fs::create_directories(fuses);
         fs::create_directories(lottie);
         fs::create_symlink(h.decoy, fuses / "link");
         fs::create_symlink(h.decoy, lottie / "slug");
         fs::create_directories(h.cache() / "covers");
         fs::create_symlink(h.decoy / "victim.webp", h.cache() / "covers" / "7.webp");
         // The paths are recorded as an install would leave them, without a hint that a link is
         // involved. The product id 7 ties these rows to the cover 7.webp.
         EXPECT_EQ(h.sql("INSERT INTO installed_products (product_id, slug, title, product_type, version, creator_vendor, "
                         "manifest_json) VALUES (7, 'slug', 't', 1, '1', 'vendor', '{}');"
                         "INSERT INTO installed_files (product_id, path, resource_type) VALUES (7, '" +
                         (fuses / "link" / "victim.txt").string() + "', 'fuse');"
                         "INSERT INTO installed_directories (product_id, path, resource_type) VALUES (7, '" +
                         (lottie / "slug").string() + "', 'lottie');"),
                   "");
         return std::pair{std::string("store_uninstall_product"), std::string(R"({"productId":7})")};
       },
       [](const Home& h) {
         // The uninstall has to finish despite the links: the product's row goes, and so do the
         // linked folder and the linked cover themselves. The two checks below use symlink_status
         // because it looks at the link, not at what it leads to.
         EXPECT_EQ(h.sql("SELECT count(*) FROM installed_products;"), "0\n");
         EXPECT_FALSE(fs::exists(fs::symlink_status(h.documents() / "library" / "Lottie Animation" / "vendor" / "slug")));
         EXPECT_FALSE(fs::exists(fs::symlink_status(h.cache() / "covers" / "7.webp")));
       }},
      {"canvas project deletion whose image folder is a link",
       [](Home& h) {
         // The second node's output is a real folder that must be deleted. The first node names
         // task1, which through the linked image folder is the decoy's task1 with victim.txt in
         // it.
         write_file(h.documents() / "video" / "task2" / "output.mp4", "product");
         fs::create_symlink(h.decoy, h.documents() / "image");
         EXPECT_EQ(h.sql("INSERT INTO ai_workflow_projects (id, name, cover_color, created_at, updated_at) VALUES ('P1', 'p', '#fff', 1, 1);"
                         "INSERT INTO ai_workflow_nodes (id, project_id, node_type, position_x, position_y, data, created_at, updated_at) "
                         "VALUES ('n1', 'P1', 'image', 0, 0, '{\"output\":{\"taskId\":\"task1\"}}', 1, 1),"
                         "('n2', 'P1', 'video', 0, 0, '{\"output\":{\"taskId\":\"task2\"}}', 1, 1);"),
                   "");
         return std::pair{std::string("ai_workflow_delete_project"), std::string(R"({"id":"P1","deleteFiles":true})")};
       },
       [](const Home& h) {
         EXPECT_FALSE(fs::exists(h.documents() / "video" / "task2"));
         EXPECT_TRUE(fs::is_symlink(h.documents() / "image"));
         EXPECT_EQ(h.sql("SELECT count(*) FROM ai_workflow_projects;"), "0\n");
       }},
      canvas_cleanup("ai_workflow_clean_node_output", R"({"outputId":"o1"})"),
      canvas_cleanup("ai_workflow_clean_outputs_by_node", R"({"nodeId":"n1"})"),
      canvas_cleanup("ai_workflow_delete_run", R"({"runId":"r1"})"),
      canvas_cleanup("ai_workflow_clear_runs", R"({"projectId":"P1"})"),
      {"transcription history clear whose results folder is a link",
       [](Home& h) {
         // The decoy holds victim.txt and victim.json, which share the stem of the file name in
         // this row, so results looked up by that stem through the link would be the decoy's.
         fs::create_directories(h.documents());
         fs::create_symlink(h.decoy, h.documents() / "asr_results");
         EXPECT_EQ(h.sql("INSERT INTO asr_local_history (filename, original_path, original_name, duration_ms, model) "
                         "VALUES ('victim.wav', '/x.wav', 'x.wav', 1, 'm');"),
                   "");
         return std::pair{std::string("asr_clear_local_history"), std::string("{}")};
       },
       [](const Home& h) { EXPECT_EQ(h.sql("SELECT count(*) FROM asr_local_history;"), "0\n"); }, 0, "1"},
      {"asset image whose images folder is a link",
       [](Home& h) {
         // The row for a1.png is real and the file can be reached through the link, so nothing but
         // the check of the folder stops the deletion. The command has to answer an error.
         fs::create_directories(h.documents() / "assets" / "a1");
         fs::create_symlink(h.decoy, h.documents() / "assets" / "a1" / "images");
         EXPECT_EQ(h.sql(asset_rows()), "");
         return std::pair{std::string("assets_remove_image"), std::string(R"({"imageKey":"a1"})")};
       },
       nullptr, 1, "删除图片失败: 路径不在所属目录内"},
      {"asset look whose images folder is a link",
       [](Home& h) {
         // The same trap reached by way of the look: L1 holds the image a1, so removing the look
         // means removing that image's file.
         fs::create_directories(h.documents() / "assets" / "a1");
         fs::create_symlink(h.decoy, h.documents() / "assets" / "a1" / "images");
         EXPECT_EQ(h.sql(asset_rows()), "");
         return std::pair{std::string("assets_remove_look"), std::string(R"({"lookKey":"L1"})")};
       },
       nullptr, 1, "删除图片失败: 路径不在所属目录内"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new home for each case, so links and rows planted by one cannot change the outcome of
    // another.
    Home h;
    for (auto name : {"victim.txt", "victim.drx", "victim.webp", "ab12.webp", "a1.png", "task1/victim.txt", "victim.json"})
      write_file(h.decoy / name, "keep");
    // A first call makes the database the rows are planted in.
    ASSERT_EQ(h.invoke("store_is_product_installed", R"({"productId":1})").out, "false\n");
    // Planting comes after the first call, as the inserts need the database, and before the
    // command under test.
    auto [command, args] = c.plant(h);
    auto r = h.invoke(command, args);
    for (auto name : {"victim.txt", "victim.drx", "victim.webp", "ab12.webp", "a1.png", "task1/victim.txt", "victim.json"})
      EXPECT_EQ(read_file(h.decoy / name), "keep") << name << " after " << command << ": " << r.out;
    EXPECT_EQ(r.status, c.status) << command << ": " << r.out;
    // An error may carry more text around the expected part, so it is searched; a success has to
    // match to the last character.
    if (c.status == 0) EXPECT_EQ(r.out, c.answer + "\n") << command;
    else EXPECT_NE(r.out.find(c.answer), std::string::npos) << command << " answered " << r.out;
    if (c.after) c.after(h);
  }
}

// A journal of an install cut short that names files no install makes: a user's macro beside the
// vendors' folders in Resolve's macro folder, a file of the home, a part-named file and a folder named
// tavrin-install elsewhere. The next uninstall undoes what lies where an install places (and its
// download in the private temporary folder) and leaves every other file named.
TEST(OwnedFolders, AnInstallJournalUndoesOnlyWhatAnInstallMakes) {
  Home h;
  ASSERT_EQ(h.invoke("store_is_product_installed", R"({"productId":1})").out, "false\n");
  const fs::path macros = h.resolve / "Fusion" / "Macros";
  const fs::path product = macros / "vendor" / "slug";
  const fs::path elsewhere = h.top / "elsewhere";
  const fs::path downloads = test_support::sockets_of(h.home) / "run" / "tavrin-tmp" / "tavrin-install";
  // The journal below picks files out of these two lists by index, so their order matters. The
  // last entry of each is not named itself: it lies in a temp folder that the journal names. Some
  // names are the same in both lists, such as 77_slug.zip, so the place of a file has to decide,
  // not its name.
  const std::vector<fs::path> kept = {macros / "Mine.setting", h.home / "notes.txt", elsewhere / ".Mine.setting.part-1-2",
                                      elsewhere / "tavrin-install" / "77_slug.zip",
                                      elsewhere / "tavrin-install" / "77_slug_temp" / "content" / "x"};
  const std::vector<fs::path> undone = {product / "made.setting", macros / "other" / "cut" / ".made.setting.part-1-3", downloads / "77_slug.zip",
                                        downloads / "77_slug_temp" / "content" / "x"};
  for (const auto& f : kept) write_file(f, "keep");
  for (const auto& f : undone) write_file(f, "made");
  // A record is one letter, the path and a zero byte. The zero byte is built as a string of length
  // one, since appending the literal "\0" would add nothing.
  const auto rec = [](char k, const fs::path& p) { return std::string(1, k) + p.string() + std::string(1, '\0'); };
  // Entries to be undone and entries to be left are mixed, so one that is refused must not stop
  // the rest. The vendor's folder is recorded before the product's folder in it.
  write_file(h.home / ".local/share/app.tavrin.desktop/install-pending/77",
             rec('A', downloads / "77_slug.zip") + rec('X', downloads / "77_slug_temp") + rec('A', kept[3]) +
                 rec('X', elsewhere / "tavrin-install" / "77_slug_temp") + rec('D', macros / "vendor") + rec('D', product) +
                 rec('P', undone[1]) + rec('F', undone[0]) + rec('F', kept[0]) + rec('F', kept[1]) + rec('P', kept[2]));
  // Product 99 has nothing to do with the journal of 77; uninstalling it is just the occasion on
  // which the leftover journal is worked through.
  auto r = h.invoke("store_uninstall_product", R"({"productId":99})");
  EXPECT_EQ(r.status, 0) << r.out;
  for (const auto& f : kept) EXPECT_EQ(read_file(f), "keep") << f;
  for (const auto& f : undone) EXPECT_FALSE(fs::exists(f)) << f;
  // The vendor's folder held nothing but the product, so it goes too, while Mine.setting beside it
  // stays.
  EXPECT_FALSE(fs::exists(macros / "vendor"));
  EXPECT_FALSE(fs::exists(downloads / "77_slug_temp"));
  // The journal itself goes although some of its entries were refused, so they do not come up
  // again at the next uninstall.
  EXPECT_FALSE(fs::exists(h.home / ".local/share/app.tavrin.desktop/install-pending/77"));
}

}  // namespace

}  // namespace owned_folders_test

namespace owned_folders_test {

namespace {

// A journal whose entries climb out through a link planted in the download folder or in a vendor's
// folder ("link/.."): read as text they lie inside, walked by the system they lead to a decoy folder
// beside them. Nothing outside the folders an install makes goes.
TEST(OwnedFolders, AnInstallJournalThatClimbsOutThroughALinkRemovesNothingOutside) {
  Home h;
  ASSERT_EQ(h.invoke("store_is_product_installed", R"({"productId":1})").out, "false\n");
  const fs::path downloads = test_support::sockets_of(h.home) / "run" / "tavrin-tmp" / "tavrin-install";
  const fs::path vendor = h.resolve / "Fusion" / "Macros" / "vendor";
  // The links below lead to `sub` and not to the decoy itself, because ".." is taken from the
  // link's target: link/.. is then the decoy, where the other two files wait.
  write_file(h.decoy / "sub" / "x", "keep");
  write_file(h.decoy / "79_slug_temp" / "content" / "x", "keep");
  write_file(h.decoy / "made.setting", "keep");
  fs::create_directories(downloads);
  fs::create_directories(vendor);
  fs::create_symlink(h.decoy / "sub", downloads / "link");
  fs::create_symlink(h.decoy / "sub", vendor / "link");
  const auto rec = [](char k, const fs::path& p) { return std::string(1, k) + p.string() + std::string(1, '\0'); };
  // As text, link/../79_slug_temp folds to 79_slug_temp in the download folder; the system
  // resolves it to the decoy's folder of that name. The second entry does the same with
  // made.setting, by way of the vendor's folder.
  write_file(h.home / ".local/share/app.tavrin.desktop/install-pending/79",
             rec('X', downloads / "link" / ".." / "79_slug_temp") + rec('F', vendor / "link" / ".." / "made.setting"));
  auto r = h.invoke("store_uninstall_product", R"({"productId":99})");
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(h.decoy / "79_slug_temp" / "content" / "x"), "keep");
  EXPECT_EQ(read_file(h.decoy / "made.setting"), "keep");
  // The link's target has to stay as well, not just the files the two entries climb to.
  EXPECT_EQ(read_file(h.decoy / "sub" / "x"), "keep");
  EXPECT_FALSE(fs::exists(h.home / ".local/share/app.tavrin.desktop/install-pending/79"));
}

// A journal whose entries pass through a link planted in the macro folder that leads back to that
// folder: read as text they lie in a vendor's folder, reached by the system they are another vendor's
// folder and the user's own macro beside the vendors' folders. Both stay.
TEST(OwnedFolders, AnInstallJournalThatLoopsBackThroughALinkLeavesWhatIsBesideTheVendorsFolders) {
  Home h;
  ASSERT_EQ(h.invoke("store_is_product_installed", R"({"productId":1})").out, "false\n");
  const fs::path macros = h.resolve / "Fusion" / "Macros";
  write_file(macros / "Mine.setting", "keep");
  write_file(macros / "other" / "pack" / "o.setting", "keep");
  // With this link, macros/back/other is macros/other and macros/back/Mine.setting is
  // macros/Mine.setting, while the text makes "back" look like one more vendor.
  fs::create_symlink(macros, macros / "back");
  const auto rec = [](char k, const fs::path& p) { return std::string(1, k) + p.string() + std::string(1, '\0'); };
  write_file(h.home / ".local/share/app.tavrin.desktop/install-pending/80",
             rec('T', macros / "back" / "other") + rec('F', macros / "back" / "Mine.setting"));
  auto r = h.invoke("store_uninstall_product", R"({"productId":99})");
  // Entries that are left alone do not make the uninstall fail, and the journal is still removed.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(read_file(macros / "Mine.setting"), "keep");
  EXPECT_EQ(read_file(macros / "other" / "pack" / "o.setting"), "keep");
  EXPECT_FALSE(fs::exists(h.home / ".local/share/app.tavrin.desktop/install-pending/80"));
}

}  // namespace

}  // namespace owned_folders_test
