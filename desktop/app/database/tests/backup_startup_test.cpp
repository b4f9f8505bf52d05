// Moving an unusable database aside, and the start-up flow that asks before doing so.
#include "tavrin/sql/recovery.hpp"
#include "tavrin/sql/startup.hpp"
#include "common/result.hpp"

#include "test_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>

namespace sql = tavrin_app_lib::sql;
namespace fs = std::filesystem;
using dbtest::FileSizeLimit;
using dbtest::TempDir;

namespace {

// Returns the names of everything directly in the folder, so comparing with a set also catches
// files that should not be there.
std::set<std::string> files_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// The time stamp is passed in, which makes the backup names predictable: "data.db" with 1700000000
// becomes "data.db.backup-1700000000.bak".
TEST(Backup, RenamesTheFilesThatExistWithOneTimeStamp) {
  struct Case {
    const char* name;
    std::vector<std::string> present;
    bool ok;
    // The complete content of the folder after the call, not just the files of interest.
    std::set<std::string> after;
  };
  const Case cases[] = {
      {"database only", {"data.db"}, true, {"data.db.backup-1700000000.bak"}},
      {"all three",
       {"data.db", "data.db-wal", "data.db-shm"},
       true,
       {"data.db.backup-1700000000.bak", "data.db-wal.backup-1700000000.bak", "data.db-shm.backup-1700000000.bak"}},
      // The siblings are moved first; a missing database then fails and nothing is undone.
      {"database missing", {"data.db-wal"}, false, {"data.db-wal.backup-1700000000.bak"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // The content is no valid database, so the backup also has to work on files SQLite cannot
    // open.
    for (const auto& f : c.present) dbtest::write_file(dir / f, "not a database: " + f);
    auto r = sql::backup_existing_db(dir / "data.db", 1'700'000'000);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (r) {
      // The result is the new path of the database itself, never that of a sibling.
      EXPECT_EQ(*r, dir / "data.db.backup-1700000000.bak") << c.name;
    }
    EXPECT_EQ(files_in(dir.path()), c.after) << c.name;
  }

  // A bare file name has an empty parent path, and the call refuses it instead of using the
  // working directory.
  auto no_parent = sql::backup_existing_db("data.db", 1);
  ASSERT_FALSE(no_parent.has_value());
  EXPECT_EQ(no_parent.error().message(), "db path has no parent");
  EXPECT_EQ(no_parent.error(), std::errc::invalid_argument);
}

// A crash can leave commits in "data.db-wal" that were never copied into "data.db". The backup must
// not separate them from their database.
TEST(Backup, KeepsCommitsThatOnlyTheWriteAheadLogHolds) {
  TempDir live, crashed;
  {
    sql::ConnectOptions c;
    c.filename = live / "data.db";
    auto conn = sql::Connection::open(c);
    ASSERT_TRUE(conn.has_value());
    // With automatic checkpoints off, the rows stay in the write-ahead log and are not copied into
    // the database file. Closing the connection could copy them too, which is why the files are
    // taken before this scope ends.
    ASSERT_TRUE((*conn)->execute_script("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                                        "CREATE TABLE t (x); INSERT INTO t VALUES (1), (2), (3);"));
    // Copy the files while the connection is open: the image a crash leaves behind.
    for (const char* f : {"data.db", "data.db-wal", "data.db-shm"}) fs::copy_file(live / f, crashed / f);
  }
  auto backup = sql::backup_existing_db(crashed / "data.db", 42);
  ASSERT_TRUE(backup.has_value()) << backup.error().message();
  EXPECT_FALSE(fs::exists(crashed / "data.db"));
  // The backed-up database file alone holds every commit.
  const auto alone = crashed / "alone.db";
  // SQLite looks for the log under the database's own name plus "-wal". Under the new name
  // "alone.db" there is none, so the three rows can only come from the database file.
  fs::copy_file(*backup, alone);
  EXPECT_EQ(dbtest::sqlite3_shell(alone, "SELECT count(*) FROM t;"), "3\n");
}

// Stands in for the user: gives a fixed answer, counts the questions and records the messages. The
// callbacks from make() hold `this`, so the object must outlive them; a temporary
// `Dialogs{}.make()` in the argument list lasts until the call has returned.
struct Dialogs {
  bool answer = false;
  int questions = 0;
  std::vector<std::pair<std::string, std::string>> messages;
  sql::StartupDialogs make() {
    sql::StartupDialogs d;
    // The wording is checked here, so every test in which a question is asked checks it as well.
    d.confirm = [this](std::string_view title, std::string_view, std::string_view ok, std::string_view cancel) {
      ++questions;
      EXPECT_EQ(title, "本地数据库需要重建");
      EXPECT_EQ(ok, "重建");
      EXPECT_EQ(cancel, "退出");
      return answer;
    };
    // Title and text are copied into strings, since the views need only be valid during the call.
    d.message = [this](sql::DialogKind, std::string_view title, std::string_view text) { messages.emplace_back(title, text); };
    return d;
  }
};

TEST(Startup, FirstStartCreatesPrivateFolderAndDatabase) {
  TempDir home;
  // Neither "share" nor the folder in it exists, so the parents have to be created too.
  const auto app_dir = home / "share" / "app.tavrin.desktop";
  Dialogs dialogs;
  auto pool = sql::open_at_startup(app_dir, dialogs.make());
  ASSERT_TRUE(pool.has_value());
  // A missing database is the normal first start and must not lead to the rebuild question.
  EXPECT_EQ(dialogs.questions, 0);
  struct stat st{};
  ASSERT_EQ(::stat(app_dir.c_str(), &st), 0);
  // The mask 0777 drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((app_dir / "data.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  pool->close();
}

TEST(Startup, MismatchAsksAndDecliningLeavesTheDatabaseUntouched) {
  TempDir dir;
  {
    auto p = sql::run_migrations(dir / "data.db");
    ASSERT_TRUE(p.has_value());
    p->close();
  }
  // Overwrites the recorded checksum, so the ledger no longer agrees with the migration and the
  // next start finds a mismatch.
  ASSERT_TRUE(dbtest::sqlite3_shell(dir / "data.db", "UPDATE _migrations SET checksum = zeroblob(48);"));
  // Read after the change, because this altered file is what declining must preserve and what the
  // backup must contain.
  const auto before = dbtest::read_file(dir / "data.db");

  Dialogs decline;  // the headless default
  auto r = sql::open_at_startup(dir.path(), decline.make());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), 1);
  EXPECT_EQ(decline.questions, 1);
  // Declining leaves neither a backup nor a "-wal" or "-shm" file behind.
  EXPECT_EQ(files_in(dir.path()), std::set<std::string>{"data.db"});
  EXPECT_EQ(dbtest::read_file(dir / "data.db"), before);

  // Goes on with the same folder, which also shows that declining once does not prevent a later
  // rebuild.
  Dialogs rebuild{.answer = true};
  auto pool = sql::open_at_startup(dir.path(), rebuild.make());
  ASSERT_TRUE(pool.has_value());
  ASSERT_EQ(rebuild.messages.size(), 1u);
  EXPECT_EQ(rebuild.messages[0].first, "操作完成");
  // The backup name carries the time of the run, so it is found by its prefix.
  std::string backup_name;
  for (const auto& f : files_in(dir.path()))
    if (f.starts_with("data.db.backup-")) backup_name = f;
  ASSERT_FALSE(backup_name.empty());
  EXPECT_EQ(rebuild.messages[0].second, "数据库已重建，原文件已备份：\n" + (dir / backup_name).string() + "\n\n应用将继续启动。");
  EXPECT_EQ(dbtest::read_file(dir / backup_name), before);
  // The rebuilt ledger holds one successful migration.
  EXPECT_EQ(pool->fetch_one<std::int64_t>("SELECT count(*) FROM _migrations WHERE success"), 1);
  pool->close();
}

TEST(Startup, FailedBackupExitsWithCodeOne) {
  TempDir dir;
  dbtest::write_file(dir / "data.db", "garbage that is not a database");
  // Occupy the backup names of the next minute with folders that a rename cannot replace.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  for (auto t = now; t < now + 60; ++t) {
    fs::create_directories(dir / fmt::format("data.db.backup-{}.bak", t) / "occupied");
  }
  // The answer is yes, so the flow gets past the question and fails at the backup.
  Dialogs d{.answer = true};
  auto r = sql::open_at_startup(dir.path(), d.make());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), 1);
  ASSERT_EQ(d.messages.size(), 1u);
  EXPECT_EQ(d.messages[0].first, "严重错误");
  // Only the start and the end are compared, because the reason between them comes from the
  // failing call.
  EXPECT_TRUE(d.messages[0].second.starts_with("备份失败："));
  EXPECT_TRUE(d.messages[0].second.ends_with("\n\n请手动处理 " + (dir / "data.db").string() + " 后再启动应用。"))
      << d.messages[0].second;
  // A failed backup must leave the original in place with its content unchanged.
  EXPECT_EQ(dbtest::read_file(dir / "data.db"), "garbage that is not a database");
}

TEST(Startup, HeadlessAnswerIsDeclineUnlessExplicit) {
  struct Case {
    const char* answer;
    bool confirmed;
  };
  // "OK" shows that case does not matter, and "重建" that the button's own label counts as a yes.
  for (const Case c : {Case{"", false}, Case{"no", false}, Case{"cancel", false}, Case{"yes", true}, Case{"OK", true},
                       Case{"重建", true}}) {
    auto d = sql::headless_dialogs(c.answer);
    EXPECT_EQ(d.confirm("t", "m", "重建", "退出"), c.confirmed) << c.answer;
  }
}

}  // namespace

namespace {

// Standard error through a pipe, which a file-size limit does not touch.
class StderrPipe {
public:
  // Points descriptor 2 at a pipe. Nothing reads the pipe until lines_starting, so its buffer is
  // raised to 1 << 20 bytes: a full pipe would block the code under test, which writes from the
  // same thread.
  StderrPipe() {
    int fds[2];
    if (::pipe(fds) != 0) std::abort();
    ::fcntl(fds[0], F_SETPIPE_SZ, 1 << 20);
    // Sends text buffered earlier to the old standard error, so that it does not end up in the
    // pipe.
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(fds[1], 2);
    ::close(fds[1]);
    read_ = fds[0];
  }
  // The lines written meanwhile that begin with `prefix`.
  std::vector<std::string> lines_starting(std::string_view prefix) {
    // Flushes what is still buffered into the pipe, then puts the old standard error back. That
    // also closes the last write end, without which the read loop below would wait forever for the
    // end of the data. Call it once per object, as it closes both descriptors.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(read_, buf, sizeof buf)) > 0;) all.append(buf, static_cast<std::size_t>(n));
    ::close(read_);
    std::vector<std::string> out;
    for (std::size_t at = 0; at < all.size();) {
      auto end = all.find('\n', at);
      // A last line without a newline still counts: in "a\nb" the second search finds nothing, the
      // end becomes 3 and "b" is taken.
      if (end == std::string::npos) end = all.size();
      if (std::string_view(all).substr(at, end - at).starts_with(prefix)) out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }

private:
  // A duplicate of the original standard error, kept to restore it.
  int saved_ = -1;
  int read_ = -1;
};

// Sorts failures into those of the content, where rebuilding can help, and those of the disk or
// system, where it cannot and would only move good data aside.
TEST(Startup, DiskAndSystemFaultsAreNotOfferedARebuild) {
  using F = sql::OpenFailure;
  struct Case {
    int code;
    F expected;
  };
  // SQLITE_IOERR_WRITE and SQLITE_IOERR_SHMSIZE are extended codes with the primary code in the
  // low byte: 778 & 0xff is 10, SQLITE_IOERR. Both have to count as storage faults.
  for (const Case c : {Case{SQLITE_FULL, F::DiskFull}, Case{SQLITE_IOERR_WRITE, F::Storage}, Case{SQLITE_IOERR_SHMSIZE, F::Storage},
                       Case{SQLITE_READONLY, F::Storage}, Case{SQLITE_BUSY, F::Storage}, Case{SQLITE_NOTADB, F::Content},
                       Case{SQLITE_CORRUPT, F::Content}, Case{SQLITE_CANTOPEN, F::Storage}, Case{SQLITE_PERM, F::Storage},
                       Case{SQLITE_AUTH, F::Storage}, Case{SQLITE_ERROR, F::Content}}) {
    // Each code is tried bare and wrapped in a failed migration; the wrapping must not change the
    // class.
    EXPECT_EQ(sql::classify(sql::MigrateError(sql::SqlError::database(c.code, "x"))), c.expected) << c.code;
    EXPECT_EQ(sql::classify(sql::MigrateError(sql::MigrateError::Kind::ExecuteMigration, 1, sql::SqlError::database(c.code, "x"))),
              c.expected)
        << c.code;
  }
  // A version mismatch has no SQL error inside, so the kind alone must decide.
  EXPECT_EQ(sql::classify(sql::MigrateError(sql::MigrateError::Kind::VersionMismatch, 1, std::nullopt)), F::Content);
  EXPECT_EQ(sql::classify(sql::MigrateError(sql::SqlError::pool_timed_out())), F::Storage);
  EXPECT_EQ(sql::classify(sql::MigrateError(sql::SqlError::io("cannot prepare the file"))), F::Storage);
}

// No room to write: the start-up says so on standard error, asks nothing and moves nothing, and
// the next start on a disk with room finds every row.
TEST(Startup, FullDiskLeavesTheDatabaseWhereItIs) {
  TempDir dir;
  {
    // What a start on a nearly full disk leaves: the ledger, and no schema yet.
    auto p = sql::run_migrations(dir / "data.db", std::span<const sql::Migration>{});
    ASSERT_TRUE(p.has_value());
    auto c = p->acquire();
    ASSERT_TRUE(c.has_value());
    ASSERT_TRUE((*c)->execute_script("CREATE TABLE kept (x); INSERT INTO kept VALUES (1);"));
    // Assigning an empty handle gives the connection back before the pool is closed.
    c = sql::PooledConnection{};
    p->close();
  }
  const auto before = dbtest::read_file(dir / "data.db");
  // A first start, and a database that still needs its schema: neither can be written.
  TempDir fresh;
  for (const fs::path& folder : {fresh.path(), dir.path()}) {
    // The answer would be yes, so a question asked by mistake would lead on to a rebuild; the
    // count of 0 below rules that out.
    Dialogs d{.answer = true};
    // Starts with error 0, so the 1 expected below can only come from open_at_startup.
    common::Expected<sql::Pool, int> r = std::unexpected(0);
    StderrPipe err;
    {
      // The limit applies only in this scope. It has to be lifted before the checks, and before
      // the later start that must be able to write.
      FileSizeLimit limit(0);
      ASSERT_TRUE(limit.ok());
      r = sql::open_at_startup(folder, d.make());
    }
    const auto lines = err.lines_starting("tavrin: ");
    ASSERT_FALSE(r.has_value()) << folder;
    EXPECT_EQ(r.error(), 1);
    EXPECT_EQ(d.questions, 0);
    ASSERT_EQ(d.messages.size(), 1u);
    EXPECT_EQ(d.messages[0].first, "严重错误");
    EXPECT_NE(d.messages[0].second.find("数据库未作任何改动：" + (folder / "data.db").string()), std::string::npos);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("tavrin: cannot start: ")) << lines[0];
    // No backup name may appear: with a full disk the database stays where it is.
    for (const auto& f : files_in(folder)) EXPECT_FALSE(f.starts_with("data.db.backup-")) << f;
  }
  EXPECT_EQ(dbtest::read_file(dir / "data.db"), before);
  // This Dialogs would decline, so a successful start means the rebuild was not needed.
  auto pool = sql::open_at_startup(dir.path(), Dialogs{}.make());
  ASSERT_TRUE(pool.has_value());
  EXPECT_EQ(pool->fetch_one<std::int64_t>("SELECT count(*) FROM _migrations"), 1);
  // The row inserted before the failed start is still there, so the schema was added to the old
  // database and not to a new one.
  EXPECT_EQ(pool->fetch_one<std::int64_t>("SELECT x FROM kept"), 1);
  pool->close();
}

TEST(Startup, AnOpenApplicationFolderIsMadePrivate) {
  TempDir home;
  const auto app_dir = home / "app";
  fs::create_directories(app_dir);
  // chmod sets the exact bits, whatever the umask made of them at creation. Both modes start out
  // readable by others, so the 0700 and 0600 below must come from the start-up.
  ASSERT_EQ(::chmod(app_dir.c_str(), 0755), 0);
  dbtest::write_file(app_dir / "data.db", "");
  ASSERT_EQ(::chmod((app_dir / "data.db").c_str(), 0644), 0);
  auto pool = sql::open_at_startup(app_dir, Dialogs{}.make());
  ASSERT_TRUE(pool.has_value());
  struct stat st{};
  ASSERT_EQ(::stat(app_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((app_dir / "data.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  pool->close();
}

TEST(Startup, EveryRefusalIsOneLineOnStandardError) {
  TempDir dir;
  dbtest::write_file(dir / "data.db", "garbage that is not a database");
  StderrPipe err;
  // The default answer declines, so this refusal comes from the user's choice and not from a
  // failed backup; it too must leave exactly one line.
  auto r = sql::open_at_startup(dir.path(), Dialogs{}.make());
  const auto lines = err.lines_starting("tavrin: ");
  ASSERT_FALSE(r.has_value());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("tavrin: cannot start: the database " + (dir / "data.db").string() + " does not match"))
      << lines[0];
}

}  // namespace
