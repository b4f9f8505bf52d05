/*
 * Runs the folder move against real directories, with hooks in place of the application's settings
 * and database. The fixture builds a small tree, and its hooks record what was stored, which paths
 * were rewritten and whether the old folder still existed at that moment. Tests switch on a forced
 * copy or a failing hook, run the move, then compare the tree, the setting and the rewrites. Later
 * tests cover the in-process guard, the lock file between processes, and a move to another file
 * system with an SQLite database.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "common/result.hpp"
#include "tavrin/storage/storage_paths.hpp"
#include "test_support/support.hpp"

namespace sp = tavrin_app_lib::storage_paths;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& p) { return test_support::read_file(p); }

// A user data folder under a private temporary root, with hooks that record what the move does.
struct MoveFixture : ::testing::Test {
  fs::path root;
  fs::path current;
  // The text last given to store_path; empty as long as nothing was stored.
  std::optional<std::string> stored;
  std::vector<std::pair<std::string, std::string>> rewrites;
  // Set by the hooks at the moment they run, to prove that the old folder is removed only after
  // the setting and the rows are done.
  bool old_existed_at_store = false;
  bool old_existed_at_rewrite = false;
  bool force_copy = false;
  std::optional<std::string> fail_store;
  std::optional<std::string> fail_rewrite;

  void SetUp() override {
    // The process id and the test's name give each test its own root, so tests can run side by
    // side.
    root = fs::temp_directory_path() / ("tavrin-move-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root);
    current = root / "Tavrin";
    // An empty folder, a hidden file and two links are entries that a careless copy would drop or
    // follow.
    fs::create_directories(current / "images" / "empty");
    std::ofstream(current / "images" / "a.png") << "png";
    std::ofstream(current / ".settings") << "hidden";
    fs::create_symlink("images/a.png", current / "latest");       // relative, inside the tree
    // The target does not exist, so the link has to be recreated as a link; following it would
    // fail.
    fs::create_symlink("/nonexistent/target", current / "dangling");
  }
  void TearDown() override { fs::remove_all(root); }

  // The failure texts and the current folder are read when a hook runs, but force_copy is read
  // here. A test must therefore set force_copy before it calls hooks(). The lock file, reload and
  // restore hooks are left unset.
  sp::MoveHooks hooks() {
    sp::MoveHooks h;
    h.current_dir = [this]() -> common::Expected<fs::path, sp::Failure> { return current; };
    h.store_path = [this](std::string_view text) -> common::Expected<void, sp::Failure> {
      // Recorded before the failure check, so it is known even when the store refuses.
      old_existed_at_store = fs::exists(current);
      if (fail_store) return std::unexpected(sp::Failure{sp::FailureKind::Other, *fail_store});
      stored = std::string(text);
      return {};
    };
    h.rewrite_paths = [this](std::string_view o, std::string_view n) -> common::Expected<sp::RewriteCounts, std::string> {
      old_existed_at_rewrite = fs::exists(current);
      if (fail_rewrite) return std::unexpected(*fail_rewrite);
      rewrites.emplace_back(o, n);
      return sp::RewriteCounts{};
    };
    // Answers as the system does for a rename across file systems, so the move falls back to
    // copying although everything lies on one.
    if (force_copy)
      h.rename = [](const fs::path&, const fs::path&) { return std::make_error_code(std::errc::cross_device_link); };
    return h;
  }

  void expect_moved_tree(const fs::path& to) {
    EXPECT_EQ(read_file(to / "images" / "a.png"), "png");
    EXPECT_EQ(read_file(to / ".settings"), "hidden");
    EXPECT_TRUE(fs::is_directory(to / "images" / "empty"));
    // Reads the link text itself, which also works for the dangling link, where an existence check
    // that follows links would say no.
    EXPECT_EQ(fs::read_symlink(to / "latest"), "images/a.png");
    EXPECT_EQ(fs::read_symlink(to / "dangling"), "/nonexistent/target");
  }
};

// Each bad target must be refused with its own kind and message, before any hook that changes
// something has run.
TEST_F(MoveFixture, RefusedTargetsChangeNothing) {
  fs::create_directories(root / "full");
  std::ofstream(root / "full" / "keep") << "k";
  std::ofstream(root / "a-file") << "f";
  fs::create_directory_symlink(current, root / "alias");
  struct Case {
    std::string target;
    sp::FailureKind kind;
    std::string message;
  };
  // The blank target includes U+3000, so trimming is not limited to ASCII. The targets through
  // "alias" look as if they lie outside the current folder and are caught only once links are
  // resolved. Naming a plain file is of kind Other, because it comes from a failed directory read
  // and not from a check of the text.
  const Case cases[] = {
      {" \u3000 ", sp::FailureKind::InvalidParameters, "路径不能为空"},
      {"relative/dir", sp::FailureKind::InvalidParameters, "必须是绝对路径"},
      {(current / "inner").string(), sp::FailureKind::InvalidParameters, "新目录不能位于当前数据目录内部"},
      {(current / "." / "a" / "b").string() + "/", sp::FailureKind::InvalidParameters, "新目录不能位于当前数据目录内部"},
      // Through a link: the folder itself, and a folder inside it.
      {(root / "alias").string(), sp::FailureKind::InvalidParameters, "新目录不能位于当前数据目录内部"},
      {(root / "alias" / "images" / "new").string(), sp::FailureKind::InvalidParameters, "新目录不能位于当前数据目录内部"},
      {(root / "alias" / "new").string(), sp::FailureKind::InvalidParameters, "新目录不能位于当前数据目录内部"},
      {(root / "no" / "such").string(), sp::FailureKind::InvalidParameters,
       "父目录不存在: " + (root / "no").string()},
      {(root / "full").string(), sp::FailureKind::InvalidParameters,
       "新目录已存在且非空，请选择空目录或新位置: " + (root / "full").string()},
      {(root / "a-file").string(), sp::FailureKind::Other, "读取新目录失败: Not a directory"},
  };
  // The cases share one tree, so a refusal that changed something would also show in the checks
  // after the loop.
  for (const auto& c : cases) {
    const auto result = sp::move_user_data_dir(hooks(), c.target);
    ASSERT_FALSE(result) << c.target;
    EXPECT_EQ(result.error().kind, c.kind) << c.target;
    EXPECT_EQ(result.error().message, c.message);
  }
  EXPECT_EQ(stored, std::nullopt);
  EXPECT_TRUE(rewrites.empty());
  expect_moved_tree(current);
  EXPECT_EQ(read_file(root / "full" / "keep"), "k");
}

TEST_F(MoveFixture, SameFolderOnlyStoresTheText) {
  // Trailing slashes and surrounding blanks do not make it another folder.
  for (const std::string& target : {current.string() + "/", current.string() + "//", "  " + current.string() + " "}) {
    ASSERT_TRUE(sp::move_user_data_dir(hooks(), target)) << target;
    // Blanks are trimmed but slashes stay: a target ending in "//" is stored with both.
    EXPECT_EQ(stored, std::string(sp::trim_unicode(target)));
  }
  // The folder keeps its place, so no row has to change.
  EXPECT_TRUE(rewrites.empty());
  expect_moved_tree(current);
}

TEST_F(MoveFixture, RenameIntoAnEmptySiblingWithALongerName) {
  const fs::path target = root / "Tavrin-new";  // begins with the current folder's name: still outside it
  // An existing target is accepted as long as it is empty.
  fs::create_directories(target);
  ASSERT_TRUE(sp::move_user_data_dir(hooks(), target.string() + "/"));
  expect_moved_tree(target);
  EXPECT_FALSE(fs::exists(current));
  // The setting keeps the slash the caller gave, while the rewrite gets the plain path, so that
  // joined paths do not contain "//".
  EXPECT_EQ(stored, target.string() + "/");
  ASSERT_EQ(rewrites.size(), 1u);
  EXPECT_EQ(rewrites[0], std::make_pair(current.string(), target.string()));  // no trailing "/"
}

// A rename does not follow a link in the last part of its target, so the link has to be resolved
// first. The files must land in "real", and the link must stay a link.
TEST_F(MoveFixture, ALinkToAnEmptyFolderIsFilledThroughTheLink) {
  fs::create_directories(root / "real");
  fs::create_directory_symlink(root / "real", root / "link");
  ASSERT_TRUE(sp::move_user_data_dir(hooks(), (root / "link").string()));
  EXPECT_TRUE(fs::is_symlink(root / "link"));
  expect_moved_tree(root / "real");
  EXPECT_FALSE(fs::exists(current));
}

TEST_F(MoveFixture, CopyKeepsLinksModesTimesAndRemovesTheOldFolderOnlyAtTheEnd) {
  force_copy = true;
  const fs::path target = root / "elsewhere" / "T";
  fs::create_directories(target.parent_path());
  // Modes and modification times of folders, files and links, as the copy must keep them.
  struct Entry {
    std::string name;
    mode_t mode;
  };
  // The empty name stands for the folder itself. The modes differ from one another, and 0500 lacks
  // write permission, so a copy that fell back on default modes would show.
  const Entry entries[] = {{"", 0700}, {"images", 0750}, {"images/empty", 0500}, {"images/a.png", 0640}, {".settings", 0600}};
  for (const auto& e : entries) ASSERT_EQ(::chmod((current / e.name).c_str(), e.mode), 0) << e.name;
  // The first value is the access time, the second the modification time, and only the second is
  // checked. Its 123 milliseconds reveal a copy that keeps whole seconds only.
  const timespec old_time[2] = {{1'500'000'000, 0}, {1'600'000'000, 123'000'000}};
  // The no-follow flag sets the time of "latest" itself instead of that of images/a.png.
  for (const char* name : {"images/a.png", "latest", "images/empty", "images", ""})
    ASSERT_EQ(::utimensat(AT_FDCWD, (current / name).c_str(), old_time, AT_SYMLINK_NOFOLLOW), 0) << name;

  ASSERT_TRUE(sp::move_user_data_dir(hooks(), target.string()));
  expect_moved_tree(target);
  for (const auto& e : entries) {
    struct stat st {};
    ASSERT_EQ(::lstat((target / e.name).c_str(), &st), 0) << e.name;
    // The mask keeps the permission and special bits and drops the file type.
    EXPECT_EQ(st.st_mode & 07777, e.mode) << e.name;
    EXPECT_EQ(st.st_uid, ::geteuid()) << e.name;
  }
  for (const char* name : {"images/a.png", "latest", "images/empty", "images", ""}) {
    struct stat st {};
    ASSERT_EQ(::lstat((target / name).c_str(), &st), 0) << name;
    // Adding entries to a folder changes its modification time, so this holds for the folders only
    // if their times are set after their contents are in place.
    EXPECT_EQ(st.st_mtim.tv_sec, 1'600'000'000) << name;
    EXPECT_EQ(st.st_mtim.tv_nsec, 123'000'000) << name;
  }
  EXPECT_TRUE(old_existed_at_store);
  // Together with the next check, this places the removal of the old folder after both hooks.
  EXPECT_TRUE(old_existed_at_rewrite);
  EXPECT_FALSE(fs::exists(current));
  EXPECT_EQ(stored, target.string());
}

TEST_F(MoveFixture, CopyKeepsTheOldFolderWhenSomethingCouldNotBeCarried) {
  force_copy = true;
  // A socket cannot be copied; the old folder is kept so nothing is lost.
  const int fd = test_support::bind_unix_socket(current / "s");
  ASSERT_GE(fd, 0);
  ::close(fd);
  // A FIFO can be made anew at the target, unlike the socket, so only the socket stands in the way
  // of a full copy.
  ASSERT_EQ(::mkfifo((current / "fifo").c_str(), 0600), 0);

  const fs::path target = root / "T2";
  // An entry that cannot be carried does not fail the move: the new folder is used and stored, and
  // the old one is simply not removed.
  ASSERT_TRUE(sp::move_user_data_dir(hooks(), target.string()));
  expect_moved_tree(target);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(target / "fifo")));
  // The status is taken without following links; finding the socket here means the old folder was
  // kept.
  EXPECT_TRUE(fs::exists(fs::symlink_status(current / "s")));
  EXPECT_EQ(stored, target.string());
}

// Lets the store and then the database fail, after a rename and after a copy, and expects the old
// folder to be whole each time.
TEST_F(MoveFixture, FailuresAfterTheMoveLoseNothing) {
  // Storing fails after a rename: the folder goes back.
  fail_store = "打开 store 失败: disk full";
  auto result = sp::move_user_data_dir(hooks(), (root / "A").string());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "打开 store 失败: disk full");
  expect_moved_tree(current);
  EXPECT_FALSE(fs::exists(root / "A"));

  // Storing fails after a copy: the copy is taken away, the old folder is whole.
  force_copy = true;
  // hooks() is called anew here, so the forced copy takes effect; fail_store is still set from
  // above.
  ASSERT_FALSE(sp::move_user_data_dir(hooks(), (root / "B").string()));
  expect_moved_tree(current);
  EXPECT_FALSE(fs::exists(root / "B"));

  // The database refuses, after a copy and after a rename: the rows still name the old folder, so
  // the folder and the setting go back.
  fail_store.reset();
  fail_rewrite = "database is locked";
  // Both rounds use the same target, so the first must have cleared it away before the second
  // starts.
  for (bool copy : {true, false}) {
    force_copy = copy;
    stored = "/before";
    auto h = hooks();
    // The store hook has replaced "/before" with the target by the time the rewrite fails. Only a
    // call to this hook brings the old value back.
    h.restore_setting = [this]() -> common::Expected<void, sp::Failure> {
      stored = "/before";
      return {};
    };
    result = sp::move_user_data_dir(h, (root / "C").string());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, sp::FailureKind::Other);
    EXPECT_EQ(result.error().message, "更新数据库路径失败: database is locked");
    EXPECT_EQ(stored, "/before");
    expect_moved_tree(current);
    EXPECT_FALSE(fs::exists(root / "C")) << "copy " << copy;
  }
}

TEST_F(MoveFixture, ASecondMoveWhileOneRunsIsRefused) {
  // The outer optional tells whether the inner move was tried, the Expected inside it how that
  // move ended.
  std::optional<common::Expected<void, sp::Failure>> inner;
  auto h = hooks();
  // A copy of the original hook, since the replacement below must still be able to call it.
  auto base = h.current_dir;
  h.current_dir = [&]() {
    // Runs while the outer move is under way and holds the guard. The inner move gets fresh hooks,
    // so it cannot come back into this one.
    if (!inner) inner = sp::move_user_data_dir(hooks(), (root / "other").string());
    return base();
  };
  ASSERT_TRUE(sp::move_user_data_dir(h, (root / "first").string()));
  ASSERT_TRUE(inner && !*inner);
  EXPECT_EQ((*inner).error().kind, sp::FailureKind::InvalidParameters);
  EXPECT_EQ(stored, (root / "first").string());
  // The guard is released afterwards.
  current = root / "first";
  EXPECT_TRUE(sp::move_user_data_dir(hooks(), (root / "third").string()));
}

// Another process moving at the same time holds the lock file: this move is refused before it
// looks at anything, and the setting is read again only by the move that holds the lock.
TEST_F(MoveFixture, AMoveRunningInAnotherProcessRefusesThisOne) {
  const fs::path lock = root / "app" / "user-data-dir.lock";
  int reloads = 0;
  auto h = hooks();
  h.lock_file = lock;
  // Counts the calls, to show that the setting is read again only once the lock is held.
  h.reload_setting = [&] { ++reloads; };

  fs::create_directories(lock.parent_path());
  const int other = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);  // its own open file: as another process
  ASSERT_GE(other, 0);
  // flock locks belong to the open file, not to the process, so this descriptor shuts out the one
  // that the move opens itself.
  ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  auto refused = sp::move_user_data_dir(h, (root / "first").string());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, sp::FailureKind::InvalidParameters);
  EXPECT_EQ(refused.error().message, "数据目录迁移正在进行中，请等待完成后再试");
  // Zero reloads means the refusal came before the setting was looked at.
  EXPECT_EQ(reloads, 0);
  expect_moved_tree(current);
  EXPECT_EQ(stored, std::nullopt);

  ::close(other);  // the other process ends
  // Closing the descriptor released its lock, and the same hooks now succeed.
  ASSERT_TRUE(sp::move_user_data_dir(h, (root / "first").string()));
  EXPECT_EQ(reloads, 1);
  expect_moved_tree(root / "first");
  // The lock went with the move.
  const int again = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
  // The non-blocking request succeeds only if the move let go of its lock. The open above does not
  // create the file, so the lock file itself outlasts the move.
  EXPECT_EQ(::flock(again, LOCK_EX | LOCK_NB), 0);
  ::close(again);
}

// The real thing: a folder on another file system, and the database rewritten.
TEST_F(MoveFixture, MoveToAnotherFileSystem) {
  struct stat a {}, b {};
  // Without two different devices a rename would succeed and the copying path would not be tested.
  if (::stat("/dev/shm", &b) != 0 || ::stat(root.c_str(), &a) != 0 || a.st_dev == b.st_dev)
    GTEST_SKIP() << "/dev/shm is not a separate file system here";
  const fs::path target = fs::path("/dev/shm") / ("tavrin-move-" + std::to_string(::getpid()));
  fs::remove_all(target);

  const fs::path db_path = root / "data.db";
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(db_path.c_str(), &db), SQLITE_OK);
  const std::string old_png = (current / "images" / "a.png").string();
  // The tables have only the columns needed here, and one row holds a path inside the old folder.
  const std::string seed =
      "CREATE TABLE installed_files (id INTEGER PRIMARY KEY, path TEXT NOT NULL);"
      "CREATE TABLE installed_directories (id INTEGER PRIMARY KEY, path TEXT NOT NULL);"
      "CREATE TABLE grade_previews (id TEXT PRIMARY KEY, drx_path TEXT, before_img TEXT, after_img TEXT);"
      "CREATE TABLE ai_workflow_run_node_outputs (id TEXT PRIMARY KEY, output_data TEXT);"
      "CREATE TABLE drama_task_outputs (id TEXT PRIMARY KEY, output_data TEXT);"
      "INSERT INTO installed_files (path) VALUES ('" + old_png + "');";
  ASSERT_EQ(sqlite3_exec(db, seed.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);

  auto h = hooks();
  // With no rename hook the move uses the system's rename, which really fails between these two
  // file systems.
  h.rename = {};
  // Replaces the recording hook with the real rewrite on the connection opened above, but still
  // notes whether the old folder existed.
  h.rewrite_paths = [&](std::string_view o, std::string_view n) {
    old_existed_at_rewrite = fs::exists(current);
    return sp::rewrite_database_paths(db, o, n);
  };
  ASSERT_TRUE(sp::move_user_data_dir(h, target.string()));
  expect_moved_tree(target);
  EXPECT_TRUE(old_existed_at_store && old_existed_at_rewrite);
  EXPECT_FALSE(fs::exists(current));

  sqlite3_stmt* s = nullptr;
  sqlite3_prepare_v2(db, "SELECT path FROM installed_files", -1, &s, nullptr);
  ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
  // The part after the folder, "images/a.png", stays the same; only the leading folder is
  // exchanged.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(s, 0))),
            (target / "images" / "a.png").string());
  // The statement has to be finalized first, because sqlite3_close refuses to close a connection
  // that still has one open.
  sqlite3_finalize(s);
  sqlite3_close(db);
  // The target lies outside root, so TearDown would not remove it.
  fs::remove_all(target);
}

}  // namespace
