// The four user-data-folder commands through the dispatcher, over a real settings store and a
// migrated application database.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include "common/json.hpp"
#include "tavrin/sql/startup.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/storage/user_data_dir.hpp"
#include "test_support/app_harness.hpp"

namespace shell = tavrin_app_lib::shell;
namespace sql = tavrin_app_lib::sql;
namespace sp = tavrin_app_lib::storage_paths;
namespace fs = std::filesystem;

namespace {

// Members are initialised in the order declared, and root and app both refer into harness, so
// harness has to stay first.
struct Commands : ::testing::Test {
  test_support::AppHarness harness{"tavrin-storage-cmd"};
  const fs::path& root = harness.root();
  shell::App* app = &harness.app();
  std::optional<sql::Pool> pool;

  void SetUp() override {
    auto opened = sql::open_at_startup(root / "data", sql::headless_dialogs());
    ASSERT_TRUE(opened);
    // One pool value is kept here for TearDown, and another is handed to the application, where
    // the commands' database rewrite gets its connection.
    pool = *opened;
    app->manage(std::make_shared<sql::Pool>(*pool));
    sp::register_storage_commands(harness.commands());
  }
  void TearDown() override {
    // Work still running in the application may be using the database, so it has to end before the
    // pool is closed.
    app->wait_idle();
    pool->close();
  }

  // The arguments are JSON text; the default is the empty object, for commands that take none.
  test_support::Answer call(std::string name, std::string_view args = "{}") { return harness.call(std::move(name), args); }

  // Runs SQL through the sqlite3 program, as a person would check the file.
  std::string sqlite3(const std::string& sql) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the shell reads it.
    std::ofstream(root / "query.sql") << sql;
    // Passing the SQL in a file spares its quotes from the shell. Only the two paths are quoted
    // here, so they must not contain a single quote.
    const std::string command = "sqlite3 '" + (root / "data" / "data.db").string() + "' < '" + (root / "query.sql").string() + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    std::string out;
    char buffer[512];
    while (pipe && std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    if (pipe) ::pclose(pipe);
    // Only standard output is returned and the exit status is dropped, so a failed statement shows
    // up as missing rows.
    return out;
  }
};

// Takes one settings store through no value, a chosen folder, values that are ignored and a path
// that names a file.
TEST_F(Commands, UserDataDirDefaultStoredAndIgnoredValues) {
  const std::string def = (root / "Documents" / "Tavrin").string();
  auto info = call("get_user_data_dir");
  ASSERT_TRUE(info.ok);
  EXPECT_EQ(common::json::dump(info.value),
            R"({"current":")" + def + R"(","default":")" + def + R"(","isDefault":true})");
  // The query makes the folder while answering, through user_data_dir.
  EXPECT_TRUE(fs::is_directory(def));

  const fs::path chosen = root / "deep" / "er" / "x";
  // Two plain spaces in front and an ideographic space (U+3000) behind: both ends must be trimmed
  // before the text is used as a path.
  ASSERT_TRUE(app->settings().set("storage:user-data-dir", "  " + chosen.string() + "\u3000"));
  info = call("get_user_data_dir");
  EXPECT_EQ(info.value.string_or("current"), chosen.string());
  EXPECT_FALSE(info.value.find("isDefault")->as_bool());
  EXPECT_TRUE(fs::is_directory(chosen));  // created with its parents
  // The folder is empty, and the directory itself adds nothing to the size.
  EXPECT_EQ(call("get_user_data_dir_size").value, common::json::Value(0));

  // 42 and the object fail the string check; the blank string passes it but yields no path. All
  // three must lead back to the default folder.
  for (const common::json::Value& ignored : {common::json::Value(42), common::json::Value(" \t "),
                                             common::json::Value::object()}) {
    ASSERT_TRUE(app->settings().set("storage:user-data-dir", ignored));
    info = call("get_user_data_dir");
    EXPECT_EQ(info.value.string_or("current"), def);
    EXPECT_TRUE(info.value.find("isDefault")->as_bool());
  }

  // A stored path naming a file is answered as it is.
  std::ofstream(root / "a-file") << "x";
  // stat succeeds on the file, so create_directories, which could not make a folder there, is not
  // reached.
  ASSERT_TRUE(app->settings().set("storage:user-data-dir", (root / "a-file").string()));
  EXPECT_EQ(call("get_user_data_dir").value.string_or("current"), (root / "a-file").string());
}

// Moves a folder holding a file, a link and matching database rows to /dev/shm, then brings it
// back with the reset command.
TEST_F(Commands, MoveToAnotherFileSystemAndBack) {
  struct stat a {}, b {};
  // A rename cannot cross file systems, so the test needs two different device numbers to reach
  // the copying path.
  if (::stat("/dev/shm", &b) != 0 || ::stat(root.c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm is not a separate file system here";
  const std::string o = (root / "Documents" / "Tavrin").string();
  // The process id keeps concurrent runs apart; what an earlier run with the same id left behind
  // is removed below.
  const fs::path target = fs::path("/dev/shm") / ("tavrin-cmd-" + std::to_string(::getpid()));
  const std::string t = target.string();
  fs::remove_all(target);

  fs::create_directories(o + "/images");
  std::ofstream(o + "/images/a.png") << "0123456789";
  fs::create_symlink("images/a.png", o + "/latest");

  // Seeded by the sqlite3 program (which does not enforce the foreign keys the parents would need).
  sqlite3("INSERT INTO ai_workflow_run_node_outputs (id, run_id, project_id, node_type, started_at, status, output_data)"
          " VALUES ('w', 'r', 'p', 'image', 0, 'done', '{\"image\":\"" + o + "/images/a.png\"}');"
          "INSERT INTO grade_previews (id, display_name, drx_path, before_img, after_img, color_settings)"
          " VALUES ('g', 'g', '" + o + "/g.drx', '" + o + "/b.jpg', '" + o + "-old/a.jpg', '{}');"
          "INSERT INTO installed_directories (product_id, path, resource_type) VALUES (1, '" + o + "/packs', 'lut');"
          "INSERT INTO installed_files (product_id, path, resource_type) VALUES (1, '" + o + "/packs/a.cube', 'lut');"
          "INSERT INTO drama_task_outputs (id, task_id, attempt, status, output_data, created_at)"
          " VALUES ('d', 't', 1, 'done', '{\"video\":\"" + o + "/v.mp4\"}', 0);");
  // The helper hides SQL errors, so this shows that the seed took effect before anything is
  // concluded from the rows.
  ASSERT_EQ(sqlite3("SELECT count(*) FROM installed_files;"), "1\n");

  // The file holds the ten bytes "0123456789"; the link to it adds nothing to the sum.
  EXPECT_EQ(call("get_user_data_dir_size").value, common::json::Value(10));

  // Refused: inside the current folder, or a folder that holds something.
  auto refused = call("set_user_data_dir", R"({"newPath":")" + o + R"(/sub"})");
  EXPECT_FALSE(refused.ok);
  // The kind set deep in the move has passed through to_error and reaches the caller as a separate
  // field beside the message.
  EXPECT_EQ(refused.value.string_or("kind"), "invalidParameters");
  EXPECT_EQ(refused.value.string_or("message"), "新目录不能位于当前数据目录内部");
  // This folder holds the application's database, so it is not empty.
  refused = call("set_user_data_dir", R"({"newPath":")" + (root / "data").string() + R"("})");
  EXPECT_EQ(refused.value.string_or("message"),
            "新目录已存在且非空，请选择空目录或新位置: " + (root / "data").string());

  // The trailing "/" is deliberate: the setting keeps it as typed, while the rewritten rows must
  // not turn into "//packs".
  const auto moved = call("set_user_data_dir", R"({"newPath":")" + t + R"(/"})");
  ASSERT_TRUE(moved.ok) << common::json::dump(moved.value);
  // A command without a result answers JSON null.
  EXPECT_TRUE(moved.value.is_null());
  EXPECT_FALSE(fs::exists(o));
  // The link text is carried over unchanged; as it is relative, it now leads to the copied file.
  EXPECT_EQ(fs::read_symlink(target / "latest"), "images/a.png");
  EXPECT_EQ(app->settings().get("storage:user-data-dir"), common::json::Value(t + "/"));

  // The after_img row starts with the old folder's name, but the next character is "-" and not
  // "/", so it names a neighbouring folder and must stay. The other rows, including the paths
  // inside JSON text, change to the new folder.
  EXPECT_EQ(sqlite3("SELECT output_data FROM ai_workflow_run_node_outputs;"
                    "SELECT drx_path, before_img, after_img FROM grade_previews;"
                    "SELECT path FROM installed_directories; SELECT path FROM installed_files;"
                    "SELECT output_data FROM drama_task_outputs;"),
            "{\"image\":\"" + t + "/images/a.png\"}\n" + t + "/g.drx|" + t + "/b.jpg|" + o + "-old/a.jpg\n" + t +
                "/packs\n" + t + "/packs/a.cube\n{\"video\":\"" + t + "/v.mp4\"}\n");

  // The first move removed the default folder, so the way back finds its place free and crosses
  // the file systems again.
  const auto reset = call("reset_user_data_dir");
  ASSERT_TRUE(reset.ok) << common::json::dump(reset.value);
  // The setting is gone altogether, not set to the default folder's path.
  EXPECT_EQ(app->settings().get("storage:user-data-dir"), std::nullopt);
  EXPECT_TRUE(call("get_user_data_dir").value.find("isDefault")->as_bool());
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(sqlite3("SELECT path FROM installed_files;"), o + "/packs/a.cube\n");
}

}  // namespace

namespace {

// The database refuses the rewrite after the files have moved, and everything must return to its
// starting state.
TEST_F(Commands, ARefusedRewriteLeavesFolderSettingAndRowsAsTheyWere) {
  const std::string o = (root / "Documents" / "Tavrin").string();
  fs::create_directories(o);
  std::ofstream(o + "/keep.txt") << "k";
  // The trigger aborts updates of installed_files only. The row in installed_directories could be
  // rewritten, so it shows whether the rewrite is undone as a whole.
  sqlite3("INSERT INTO installed_directories (product_id, path, resource_type) VALUES (1, '" + o + "/a', 'lut');"
          "INSERT INTO installed_files (product_id, path, resource_type) VALUES (1, '" + o + "/a/b', 'lut');"
          "CREATE TRIGGER refuse BEFORE UPDATE ON installed_files BEGIN SELECT RAISE(ABORT, 'refused'); END;");

  const fs::path target = root / "Moved";
  const auto moved = call("set_user_data_dir", R"({"newPath":")" + target.string() + R"("})");
  ASSERT_FALSE(moved.ok);
  EXPECT_EQ(moved.value.string_or("kind"), "other");
  // The move puts its own prefix before the text raised by the trigger.
  EXPECT_EQ(moved.value.string_or("message"), "更新数据库路径失败: refused");
  // Nothing was stored before the move, so restoring the setting means removing it again.
  EXPECT_EQ(app->settings().get("storage:user-data-dir"), std::nullopt);
  EXPECT_TRUE(fs::exists(o + "/keep.txt"));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(sqlite3("SELECT path FROM installed_directories;"), o + "/a\n");
}

}  // namespace

namespace {

std::string file_text(const fs::path& p) { return test_support::read_file(p); }

// "store.bin" cannot be written (files of the process may not grow: as on a full disk). The move is
// undone and answers why; folder, setting and rows stay as they were. With room again, the move is
// on the disk before it answers.
TEST_F(Commands, AStoreThatCannotBeWrittenUndoesTheMove) {
  const std::string o = (root / "Documents" / "Tavrin").string();
  fs::create_directories(o);
  std::ofstream(o + "/keep.txt") << "k";
  sqlite3("INSERT INTO installed_files (product_id, path, resource_type) VALUES (1, '" + o + "/keep.txt', 'lut');");
  const fs::path target = root / "Moved";
  const std::string args = R"({"newPath":")" + target.string() + R"("})";

  // Declared outside the block so that the answer is checked after the file size limit has been
  // lifted.
  test_support::Answer refused;
  {
    // By default this signal ends the process. When it is ignored, the write fails with EFBIG
    // instead, which gives the "File too large" expected below.
    const auto previous_signal = ::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ::getrlimit(RLIMIT_FSIZE, &previous);
    // Only the soft limit is lowered; the hard limit stays, so the old value can be set again
    // without privileges.
    rlimit tiny = previous;
    // Eight bytes cannot hold the setting with its path. The move itself is a rename within one
    // file system and writes no file contents, so it gets as far as the store.
    tiny.rlim_cur = 8;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    refused = call("set_user_data_dir", args);
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::signal(SIGXFSZ, previous_signal);
  }
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.value.string_or("kind"), "other");
  EXPECT_EQ(refused.value.string_or("message"), "写入 store 失败: File too large");
  EXPECT_EQ(app->settings().get("storage:user-data-dir"), std::nullopt);
  EXPECT_TRUE(fs::exists(o + "/keep.txt"));
  EXPECT_FALSE(fs::exists(target));
  EXPECT_EQ(sqlite3("SELECT path FROM installed_files;"), o + "/keep.txt\n");
  // The key must be missing from the file as well as from the settings in memory.
  EXPECT_EQ(file_text(root / "data" / "store.bin").find("storage:user-data-dir"), std::string::npos);

  // The same request works now, which also shows that the failed attempt left nothing at the
  // target.
  const auto moved = call("set_user_data_dir", args);
  ASSERT_TRUE(moved.ok) << common::json::dump(moved.value);
  // Read from the disk at once, as the next start would after a crash.
  auto on_disk = common::json::parse(file_text(root / "data" / "store.bin"));
  ASSERT_TRUE(on_disk.has_value());
  // The value is taken from the parsed file, since the settings object could answer from memory.
  EXPECT_EQ(on_disk->string_or("storage:user-data-dir"), target.string());
  EXPECT_EQ(sqlite3("SELECT path FROM installed_files;"), target.string() + "/keep.txt\n");
}

}  // namespace
