// The pool and the access layer: hand-out order, limits, closing, connection settings, transactions
// and typed row reading.
#include "common/result.hpp"
#include "tavrin/sql/sql.hpp"

#include "test_support.hpp"

#include "tavrin/error.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <mutex>
#include <thread>

namespace sql = tavrin_app_lib::sql;
using dbtest::TempDir;
using namespace std::chrono_literals;

namespace {

// The folder must outlive the pool whose file lies in it, so the tests declare `dir` first and the
// pool is destroyed before it. ADD_FAILURE is used because ASSERT macros cannot stand in a
// function that returns a value.
sql::Pool make_pool(const TempDir& dir, sql::PoolOptions options = {}) {
  sql::ConnectOptions c;
  c.filename = dir / "pool.db";
  auto pool = sql::Pool::connect(c, std::move(options));
  if (!pool) ADD_FAILURE() << pool.error().message();
  return std::move(*pool);
}

TEST(Pool, WaitersAreServedInOrderOfArrival) {
  TempDir dir;
  sql::PoolOptions o;
  // With the only connection held by the test, each later acquire has to queue.
  o.max_connections = 1;
  auto pool = make_pool(dir, o);
  auto held = pool.acquire();
  ASSERT_TRUE(held.has_value());

  std::mutex m;
  std::vector<int> order;
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // `i` is copied because the loop variable moves on; the rest is captured by reference, so the
    // threads must be joined before these locals end.
    threads.emplace_back([&, i] {
      auto c = pool.acquire();
      ASSERT_TRUE(c.has_value()) << c.error().message();
      // The push happens while `c` is still held. With one connection the next waiter cannot be
      // served before it, so the vector records the order of hand-out and not a race for the
      // mutex.
      std::lock_guard lk(m);
      order.push_back(i);
    });
    // Each thread is in line before the next one starts.
    while (pool.status().waiting != static_cast<std::uint32_t>(i + 1)) std::this_thread::yield();
  }
  held = sql::PooledConnection();  // gives the connection back
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  // All five acquisitions, the test's own and four waits, were served by one connection.
  EXPECT_EQ(pool.status().size, 1u);
}

TEST(Pool, ExhaustedPoolTimesOutAndClosedPoolRefuses) {
  TempDir dir;
  sql::PoolOptions o;
  o.max_connections = 2;
  // Short, because the third acquire below has to sit out the whole wait before it fails.
  o.acquire_timeout = 20ms;
  auto pool = make_pool(dir, o);
  auto a = pool.acquire();
  auto b = pool.acquire();
  ASSERT_TRUE(a && b);
  auto c = pool.acquire();
  ASSERT_FALSE(c.has_value());
  EXPECT_EQ(c.error().message(), "pool timed out while waiting for an open connection");

  // Both connections go back first, since close() waits for lent ones and would block this thread
  // forever.
  a = sql::PooledConnection();
  b = sql::PooledConnection();
  pool.close();
  EXPECT_EQ(pool.status().size, 0u);
  // The size is 0 and the limit 2, so there is room to open a connection; only the closed state
  // makes this acquire fail, and with another text than the timeout.
  auto d = pool.acquire();
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().message(), "attempted to acquire a connection on a closed pool");
}

TEST(Pool, CloseWakesWaitersAndWaitsForLentConnections) {
  TempDir dir;
  sql::PoolOptions o;
  o.max_connections = 1;
  auto pool = make_pool(dir, o);
  // Held through a pointer so that reset() can give the connection back at a chosen moment.
  auto held = std::make_unique<sql::PooledConnection>(*pool.acquire());
  std::optional<sql::SqlResult<sql::PooledConnection>> waiter_result;
  // The waiter must be in line before close() runs. If it came later it would be refused on entry
  // with the same error kind, and the waking would go untested.
  std::thread waiter([&] { waiter_result.emplace(pool.acquire()); });
  while (pool.status().waiting != 1) std::this_thread::yield();

  std::atomic<bool> closed{false};
  // close() blocks while a connection is lent, so it needs its own thread; `closed` turns true
  // only after it returns.
  std::thread closer([&] {
    pool.close();
    closed = true;
  });
  // The waiter is joined while the connection is still lent, so what ends its wait is the closing
  // and not a returned connection.
  waiter.join();
  ASSERT_FALSE(waiter_result->has_value());
  EXPECT_EQ(waiter_result->error().kind(), sql::SqlError::Kind::PoolClosed);
  EXPECT_FALSE(closed.load());  // still waiting for the lent connection
  // Returning the last lent connection lets close() finish; without it the join below would hang.
  held.reset();
  closer.join();
  EXPECT_TRUE(closed.load());
}

TEST(Pool, IdleAndOldConnectionsAreRetired) {
  TempDir dir;
  // The pool's clock function shares ownership of this counter, so it stays valid as long as the
  // pool keeps the function.
  auto now = std::make_shared<std::atomic<std::int64_t>>(0);
  sql::PoolOptions o;
  // Replaces the real clock: the tests set seconds by hand, and limits of many minutes pass
  // without waiting.
  o.now = [now] { return std::chrono::steady_clock::time_point(std::chrono::seconds(now->load())); };
  auto pool = make_pool(dir, o);
  { auto a = pool.acquire(); auto b = pool.acquire(); }
  // Both were lent at the same time, which forced two connections to be opened; both are idle
  // since second 0.
  EXPECT_EQ(pool.status().idle, 2u);
  *now = 9 * 60;
  // After 540 idle seconds both stay, after 600 both go: the idle limit lies above nine minutes
  // and is reached at ten.
  pool.reap();
  EXPECT_EQ(pool.status().idle, 2u);
  *now = 10 * 60;
  pool.reap();
  EXPECT_EQ(pool.status().size, 0u);

  // A connection in steady use still leaves after its lifetime.
  { auto a = pool.acquire(); }
  // The connection opened at minute 10 is used every minute, so it never nears the idle limit. By
  // minute 40 it is 30 minutes old, and only its age can count against it.
  for (int minute = 11; minute <= 40; ++minute) {
    *now = minute * 60;
    auto a = pool.acquire();
    ASSERT_TRUE(a.has_value());
    // IF NOT EXISTS lets the same statement succeed in each round, on an old connection or a new
    // one.
    ASSERT_TRUE((*a)->execute("CREATE TABLE IF NOT EXISTS t (x)").has_value());
  }
  EXPECT_EQ(pool.status().size, 1u);
}

// After a large read the idle connections give their cached pages back and stay open and usable; a
// lent connection keeps its cache.
TEST(Pool, IdleConnectionsGiveTheirCachedPagesBack) {
  TempDir dir;
  auto pool = make_pool(dir);
  // Bytes of page cache held by this one connection, asked from SQLite itself; the last argument
  // leaves the high-water mark alone.
  auto cache_used = [](sql::Connection& c) {
    int now = 0, high = 0;
    sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_USED, &now, &high, 0);
    return now;
  };
  {
    auto c = pool.acquire();
    ASSERT_TRUE(c.has_value());
    // '%0200d' pads each number to 200 digits, so 5000 rows hold about 1,000,000 bytes of text,
    // well above the 512,000 checked below.
    ASSERT_TRUE((*c)->execute_script("CREATE TABLE t (x TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                                     "WHERE i < 5000) INSERT INTO t SELECT printf('%0200d', i) FROM n;"));
    // DISTINCT has to read the text of each row, which pulls the table's pages into this
    // connection's cache.
    ASSERT_EQ((*c)->fetch_one<std::int64_t>("SELECT COUNT(DISTINCT x) FROM t"), 5000);
    EXPECT_GT(cache_used(**c), 500 * 1024);
    pool.release_memory();  // the connection is lent: its cache stays
    EXPECT_GT(cache_used(**c), 500 * 1024);
  }
  // The block has ended and the connection is idle, so this second call may empty its cache.
  pool.release_memory();
  auto c = pool.acquire();
  ASSERT_TRUE(c.has_value());
  EXPECT_LT(cache_used(**c), 100 * 1024);
  EXPECT_EQ(pool.status().size, 1u);
  // The rows are still readable after the release: dropped pages are simply loaded again from the
  // file.
  EXPECT_EQ((*c)->fetch_one<std::int64_t>("SELECT COUNT(*) FROM t"), 5000);
}

TEST(Pool, EveryConnectionEnforcesForeignKeysAndWaitsWhenBusy) {
  TempDir dir;
  auto pool = make_pool(dir);
  // Both are held together, so they are two separate connections. SQLite keeps these two settings
  // per connection and not in the file, so a setting made on one would not reach the other.
  auto a = pool.acquire();
  auto b = pool.acquire();
  ASSERT_TRUE(a && b);
  for (auto* c : {a->get(), b->get()}) {
    EXPECT_EQ(c->fetch_one<std::int64_t>("PRAGMA foreign_keys"), 1);
    EXPECT_EQ(c->fetch_one<std::int64_t>("PRAGMA busy_timeout"), 5000);
  }
}

TEST(Pool, TransactionCommitsRollsBackAndNests) {
  TempDir dir;
  auto pool = make_pool(dir);
  ASSERT_TRUE(pool.execute("CREATE TABLE t (x INTEGER NOT NULL)"));

  // A body that returns a value commits, and the value becomes the result of transaction(); a body
  // that returns an error rolls back.
  auto ok = pool.transaction([](sql::Connection& tx) -> sql::SqlResult<int> {
    TAVRIN_TRY_VOID(tx.execute("INSERT INTO t VALUES (1)"));
    // A failing inner transaction undoes only its own work.
    auto inner = tx.transaction([](sql::Connection& in) -> common::Expected<void, std::string> {
      (void)in.execute("INSERT INTO t VALUES (2)");
      return std::unexpected("no");
    });
    // The outer body looks at the inner failure but does not pass it on, so it can still commit
    // row 1.
    EXPECT_FALSE(inner.has_value());
    return 7;
  });
  ASSERT_EQ(ok, 7);

  auto failed = pool.transaction([](sql::Connection& tx) -> common::Expected<void, std::string> {
    (void)tx.execute("INSERT INTO t VALUES (3)");
    // The body's error type is a string, so the database error is turned into its text here. The
    // failure also takes back row 3, which had been inserted without error.
    TAVRIN_TRY_VOID_MAP(tx.execute("INSERT INTO t VALUES (NULL)"), [&](auto&& e) { return e.message(); });
    return {};
  });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "error returned from database: (code: 1299) NOT NULL constraint failed: t.x");
  // Of the values 1, 2, 3 and NULL only 1 remains: 2 fell with the inner transaction, 3 with the
  // failed outer one, and NULL was refused.
  EXPECT_EQ(pool.fetch_all<std::int64_t>("SELECT x FROM t ORDER BY x"), (std::vector<std::int64_t>{1}));
  // The connection went back to the pool outside any transaction.
  auto c = pool.acquire();
  EXPECT_FALSE((*c)->in_transaction());
}

// A commit that fails (here a deferred foreign key) rolls back and reports in the caller's error type.
TEST(Pool, FailedCommitRollsBackAndConvertsTheError) {
  TempDir dir;
  auto pool = make_pool(dir);
  ASSERT_TRUE(pool.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(pool.execute("CREATE TABLE child (p INTEGER REFERENCES parent(id))"));
  // Deferring moves the foreign key check from the INSERT to the COMMIT, so the body itself
  // succeeds although parent 404 does not exist. SQLite drops the setting when the transaction
  // ends, so each run sets it again.
  auto body = [](sql::Connection& tx) -> common::Expected<void, std::string> {
    (void)tx.execute("PRAGMA defer_foreign_keys = ON");
    TAVRIN_TRY_VOID_MAP(tx.execute("INSERT INTO child VALUES (404)"), [&](auto&& e) { return e.message(); });
    return {};
  };
  auto r = pool.transaction(body);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "error returned from database: (code: 787) FOREIGN KEY constraint failed");
  // The insert had succeeded inside the transaction, so a count of 0 shows that the failed commit
  // was rolled back.
  EXPECT_EQ(pool.fetch_one<std::int64_t>("SELECT count(*) FROM child"), 0);
  // The same failing commit under the application's error type: the body reports success, so the
  // error can only come from the commit and has to be converted by transaction().
  auto app_error = pool.transaction([&](sql::Connection& tx) -> tavrin_app_lib::error::Result<void> {
    (void)body(tx);
    return {};
  });
  ASSERT_FALSE(app_error.has_value());
  EXPECT_EQ(app_error.error().message(), "error returned from database: (code: 787) FOREIGN KEY constraint failed");
}

// A failure of the access layer passed up by TAVRIN_TRY from a function of the application's result
// is the application's database error with the layer's text; it becomes no other type.
static_assert(std::is_convertible_v<sql::SqlError, tavrin_app_lib::error::Error>);
// Bodies with string errors must therefore convert explicitly, as the TAVRIN_TRY_VOID_MAP calls
// above do.
static_assert(!std::is_convertible_v<sql::SqlError, std::string>);
TEST(Pool, SqlFailuresPassUpAsTheApplicationsDatabaseError) {
  TempDir dir;
  auto pool = make_pool(dir);
  ASSERT_TRUE(pool.execute("CREATE TABLE t (id INTEGER PRIMARY KEY)"));
  const struct {
    const char* sql;
    const char* message;
  } cases[] = {
      {"SELECT id FROM t", "no rows returned by a query that expected to return at least one row"},
      {"SELECT id FROM missing", "error returned from database: (code: 1) no such table: missing"},
  };
  for (const auto& c : cases) {
    // TAVRIN_TRY returns from the enclosing function on failure, so it is wrapped in a lambda with
    // the application's result type and called at once.
    auto r = [&]() -> tavrin_app_lib::error::Result<std::int64_t> { return TAVRIN_TRY(pool.fetch_one<std::int64_t>(c.sql)); }();
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().variant(), tavrin_app_lib::error::Variant::Database) << c.sql;
    EXPECT_EQ(r.error().message(), c.message) << c.sql;
    auto v = [&]() -> tavrin_app_lib::error::Result<void> {
      // The form that discards the value must pass up an equal error.
      TAVRIN_TRY_VOID(pool.fetch_one<std::int64_t>(c.sql));
      return {};
    }();
    ASSERT_FALSE(v.has_value()) << c.sql;
    EXPECT_EQ(v.error(), r.error()) << c.sql;
  }
}

// Columns are read by name, so their order in the SELECT does not matter. The first failing column
// ends the reading, and `id` comes before `label`, which decides the error seen when both are bad.
struct Thing {
  std::int64_t id;
  std::optional<std::string> label;
  static sql::SqlResult<Thing> from_row(const sql::Row& r) {
    auto id = TAVRIN_TRY(r.get<std::int64_t>("id"));
    auto label = TAVRIN_TRY(r.get<std::optional<std::string>>("label"));
    return Thing{id, label};
  }
};

TEST(Rows, TypedReadingAndItsErrors) {
  TempDir dir;
  auto pool = make_pool(dir);
  ASSERT_TRUE(pool.execute("CREATE TABLE t (id INTEGER, label TEXT, amount REAL)"));
  // Six parameters fill two rows. Both nullptr and an empty optional bind NULL, so the second row
  // is (2, NULL, NULL).
  ASSERT_TRUE(pool.execute("INSERT INTO t VALUES (?1, ?2, ?3), (?4, ?5, ?6)", 1, "one", 1.5, 2, nullptr, std::optional<double>{}));

  auto things = pool.fetch_all<Thing>("SELECT id, label FROM t ORDER BY id");
  ASSERT_TRUE(things.has_value());
  ASSERT_EQ(things->size(), 2u);
  EXPECT_EQ((*things)[0].label, "one");
  EXPECT_EQ((*things)[1].label, std::nullopt);

  struct Case {
    const char* sql;
    std::string message;
  };
  // In WHERE, `id` still means the table's column even when the SELECT gives that name to another
  // one. `label = 1` is not true for a NULL label, so the fourth query finds no row; the fifth
  // finds row 2, whose amount is NULL.
  const Case cases[] = {
      {"SELECT id FROM t WHERE id = 99", "no rows returned by a query that expected to return at least one row"},
      {"SELECT label AS id, label FROM t WHERE id = 1",
       "error occurred while decoding column \"id\": mismatched types; an integer is not compatible with SQL type TEXT"},
      {"SELECT id, amount FROM t WHERE id = 1", "no column found for name: label"},
      {"SELECT id, label FROM t WHERE id = 2 AND label = 1", "no rows returned by a query that expected to return at least one row"},
      {"SELECT amount AS id, label FROM t WHERE id = 2",
       "error occurred while decoding column \"id\": unexpected null; try decoding as an optional value"},
      {"SELECT nope FROM t", "error returned from database: (code: 1) no such column: nope"},
  };
  for (const auto& c : cases) {
    auto r = pool.fetch_one<Thing>(c.sql);
    ASSERT_FALSE(r.has_value()) << c.sql;
    EXPECT_EQ(r.error().message(), c.message) << c.sql;
  }
  // A tuple is filled by position and needs no from_row.
  auto tuple = pool.fetch_one<std::tuple<std::int64_t, std::string, double>>("SELECT id, label, amount FROM t WHERE id = 1");
  ASSERT_TRUE(tuple.has_value());
  EXPECT_EQ(*tuple, std::make_tuple(std::int64_t{1}, std::string("one"), 1.5));
  // The row has one column, so the second element, index 1, is an error and not a default value.
  auto short_row = pool.fetch_one<std::tuple<std::int64_t, std::string>>("SELECT id FROM t WHERE id = 1");
  ASSERT_FALSE(short_row.has_value());
  EXPECT_EQ(short_row.error().message(), "column index out of bounds: the len is 1, but the index is 1");
}

}  // namespace
