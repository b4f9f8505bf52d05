/*
 * Runs queries on SQLite files and PostgreSQL servers through connection pools and returns both
 * kinds of result as the same rows of typed cells. A pool's open or connect takes one lease at
 * once, so that a bad file or server is reported there. Later, fetch_all leases a connection, and
 * sqlite_fetch or pg_fetch copies the whole result out before the lease ends. The get_ functions
 * then read a cell by column name and turn a missing column, an unexpected null or a wrong type
 * into an Error. SQLite files are opened read-only, and PostgreSQL sessions are started with
 * read-only transactions as the default.
 */
#include "resolve_client/database/sql.hpp"

#include <libpq-fe.h>
#include <poll.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <common/result.hpp>
#include <common/shared_library.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "basic_pool.hpp"

namespace resolve_client::database {

namespace {

// libpq (and Kerberos, LDAP and TLS under it) is loaded on the first PostgreSQL connection rather
// than at process start: most runs never open a PostgreSQL project library.
#define TAVRIN_PQ_FUNCTIONS(X) X(PQclear) X(PQconnectPoll) X(PQconnectStartParams) X(PQerrorMessage) X(PQexec) X(PQexecParams) X(PQfinish) X(PQfname) X(PQfreemem) X(PQftype) X(PQgetisnull) X(PQgetlength) X(PQgetvalue) X(PQnfields) X(PQntuples) X(PQresultErrorMessage) X(PQresultStatus) X(PQsocket) X(PQstatus) X(PQunescapeBytea)
// Calls to libpq go through pq(), so a function must be in the list above before code here can use
// it.
TAVRIN_LAZY_API(PqApi, "libpq.so.5", "libpq5", TAVRIN_PQ_FUNCTIONS)
const PqApi& pq() { return PqApi::get(); }

}  // namespace

namespace fs = std::filesystem;
using error::Error;

// ---------------------------------------------------------------------------------------------
// Rows

namespace sql {

// Matches the exact name, case included. If a join yields two columns of one name, the leftmost
// wins. The pointer leads into this row, so it must not outlive the row or a change to its cells.
const Cell* Row::column(std::string_view name) const {
  if (!names) return nullptr;
  for (std::size_t i = 0; i < names->size() && i < cells.size(); ++i)
    if ((*names)[i] == name) return &cells[i];
  return nullptr;
}

namespace {

const char* type_name(Cell::Type t) {
  switch (t) {
    case Cell::Type::Null: return "NULL";
    case Cell::Type::Integer: return "INTEGER";
    case Cell::Type::Real: return "REAL";
    case Cell::Type::Text: return "TEXT";
    case Cell::Type::Blob: return "BLOB";
  }
  return "?";
}

// Reports a column absent from the result as an error, which keeps a misspelt name distinct from a
// null value.
common::Expected<const Cell*, Error> cell(const Row& r, std::string_view col) {
  const Cell* c = r.column(col);
  if (!c) return std::unexpected(Error::database(fmt::format("no column found for name: {}", col)));
  return c;
}

Error null_error(std::string_view col) {
  return Error::database(fmt::format("error occurred while decoding column \"{}\": unexpected null; try decoding as an `Option`", col));
}

Error mismatch(std::string_view col, std::string_view want, const Cell& c) {
  return Error::database(fmt::format("error occurred while decoding column \"{}\": mismatched types; Rust type `{}` is not compatible with SQL type `{}`",
                                     col, want, type_name(c.type)));
}

}  // namespace

// A blob is refused even if it holds readable text. A PostgreSQL uuid passes, because pg_fetch
// stores it as text.
common::Expected<std::string, Error> get_text(const Row& r, std::string_view col) {
  const Cell* c = TAVRIN_TRY(cell(r, col));
  if (c->type == Cell::Type::Null) return std::unexpected(null_error(col));
  if (c->type != Cell::Type::Text) return std::unexpected(mismatch(col, "String", *c));
  return c->bytes;
}

// Null gives an empty optional while a zero-length value gives an empty string, so callers can
// tell them apart. A missing column is still an error.
common::Expected<std::optional<std::string>, Error> get_opt_bytes(const Row& r, std::string_view col) {
  const Cell* c = TAVRIN_TRY(cell(r, col));
  if (c->type == Cell::Type::Null) return std::nullopt;
  if (c->type != Cell::Type::Blob && c->type != Cell::Type::Text) return std::unexpected(mismatch(col, "Vec<u8>", *c));
  return c->bytes;
}

// Takes integer cells only; a real or numeric text is a mismatch and is not converted. get_i32 and
// get_u32 build on this and inherit the rule.
common::Expected<std::int64_t, Error> get_i64(const Row& r, std::string_view col) {
  const Cell* c = TAVRIN_TRY(cell(r, col));
  if (c->type == Cell::Type::Null) return std::unexpected(null_error(col));
  if (c->type != Cell::Type::Integer) return std::unexpected(mismatch(col, "i64", *c));
  return c->integer;
}

common::Expected<std::int32_t, Error> get_i32(const Row& r, std::string_view col) {
  auto v = TAVRIN_TRY(get_i64(r, col));
  // The range is checked before narrowing, since the cast alone would quietly change the value.
  // 3000000000 fails here but passes get_u32.
  if (v < INT32_MIN || v > INT32_MAX)
    return std::unexpected(Error::database(fmt::format("error occurred while decoding column \"{}\": value {} out of range for i32", col, v)));
  return static_cast<std::int32_t>(v);
}

common::Expected<std::uint32_t, Error> get_u32(const Row& r, std::string_view col) {
  auto v = TAVRIN_TRY(get_i64(r, col));
  // UINT32_MAX is widened to 64 bits for this comparison, so v keeps its sign and -1 is caught by
  // the first test.
  if (v < 0 || v > UINT32_MAX)
    return std::unexpected(Error::database(fmt::format("error occurred while decoding column \"{}\": value {} out of range for u32", col, v)));
  return static_cast<std::uint32_t>(v);
}

common::Expected<float, Error> get_f32(const Row& r, std::string_view col) {
  const Cell* c = TAVRIN_TRY(cell(r, col));
  if (c->type == Cell::Type::Null) return std::unexpected(null_error(col));
  if (c->type == Cell::Type::Real) return static_cast<float>(c->real);
  // SQLite can hold a whole number as an integer even where fractions are expected, so both kinds
  // are accepted. Integers beyond 2^24 may be rounded: 16777217 becomes 16777216.
  if (c->type == Cell::Type::Integer) return static_cast<float>(c->integer);
  return std::unexpected(mismatch(col, "f32", *c));
}

common::Expected<common::Uuid, Error> get_uuid(const Row& r, std::string_view col) {
  const Cell* c = TAVRIN_TRY(cell(r, col));
  if (c->type == Cell::Type::Null) return std::unexpected(null_error(col));
  // Accepts a UUID as 16 raw bytes or as text. A blob of another length falls through to the
  // mismatch error below.
  if (c->type == Cell::Type::Blob && c->bytes.size() == 16) {
    common::Uuid u;
    std::memcpy(u.bytes.data(), c->bytes.data(), 16);
    return u;
  }
  if (c->type != Cell::Type::Text) return std::unexpected(mismatch(col, "Uuid", *c));
  auto u = common::Uuid::parse(c->bytes);
  if (!u) return std::unexpected(Error::database(fmt::format("error occurred while decoding column \"{}\": invalid UUID", col)));
  return *u;
}

}  // namespace sql

// ---------------------------------------------------------------------------------------------
// SQLite

namespace {

// Owns the handle. sqlite3_open_v2 usually sets one even when it fails, and it must still be
// closed, so the destructor covers the early returns in sqlite_connect too.
struct SqliteConn {
  sqlite3* db = nullptr;
  ~SqliteConn() {
    if (db) sqlite3_close_v2(db);
  }
};

// sqlite3_errmsg describes the latest call on the connection, so this must run before another call
// is made on it. db is null when SQLite could not allocate a handle, and the text then comes from
// rc alone.
std::string sqlite_error(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return fmt::format("(code: {}) {}", rc, msg ? msg : sqlite3_errstr(rc));
}

// A relative name is anchored with "./" so that SQLite never reads it as a "file:" URI.
std::string sqlite_file_name(const fs::path& p) {
  std::string s = p.string();
  // The prefix also turns ":memory:" into an ordinary file name. An empty name is left as it is.
  if (!s.empty() && s.front() != '/') s = "./" + s;
  return s;
}

common::Expected<std::unique_ptr<SqliteConn>, Error> sqlite_connect(const fs::path& file, const PoolOptions& opt) {
  auto conn = std::make_unique<SqliteConn>();
  std::string name = sqlite_file_name(file);
  // Without the create flag, a missing file is an error instead of a new empty database. NOMUTEX
  // drops SQLite's lock on the connection, so two threads must not use one connection at the same
  // time.
  int rc = sqlite3_open_v2(name.c_str(), &conn->db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(Error::database(sqlite_error(conn->db, rc)));
  sqlite3_extended_result_codes(conn->db, 1);
  // Set before the first read, so that a lock held by a writer is waited for there as well.
  sqlite3_busy_timeout(conn->db, static_cast<int>(opt.busy_timeout.count()));
  // The first read proves the file is a database.
  rc = sqlite3_exec(conn->db, "PRAGMA query_only = ON; SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(Error::database(sqlite_error(conn->db, rc)));
  return conn;
}

// Finalizes the statement on each way out of sqlite_fetch, including the error returns.
struct Stmt {
  sqlite3_stmt* s = nullptr;
  ~Stmt() {
    if (s) sqlite3_finalize(s);
  }
};

common::Expected<std::vector<sql::Row>, Error> sqlite_fetch(SqliteConn& c, std::string_view query,
                                                         std::span<const sql::Param> params) {
  Stmt st;
  // The length is passed because a string_view need not end in NUL. With a null tail pointer, just
  // the first statement in the text is compiled and run.
  int rc = sqlite3_prepare_v2(c.db, query.data(), static_cast<int>(query.size()), &st.s, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(Error::database(sqlite_error(c.db, rc)));
  // SQLite reports success with no statement for text that is blank or only a comment. That counts
  // as a query without rows.
  if (!st.s) return std::vector<sql::Row>{};
  // Checked before the first step, so a writing statement is refused before it has run.
  if (!sqlite3_stmt_readonly(st.s)) return std::unexpected(Error::database("refusing a statement that writes"));
  // SQLite numbers parameters from 1. Values are bound as text whatever their declared type, so
  // comparing one with a number relies on the column's affinity. SQLITE_TRANSIENT makes SQLite
  // take its own copy.
  for (std::size_t i = 0; i < params.size(); ++i) {
    rc = sqlite3_bind_text(st.s, static_cast<int>(i + 1), params[i].value.data(), static_cast<int>(params[i].value.size()),
                           SQLITE_TRANSIENT);
    if (rc != SQLITE_OK) return std::unexpected(Error::database(sqlite_error(c.db, rc)));
  }
  int n = sqlite3_column_count(st.s);
  // The rows share one list of names instead of each holding a copy. Cell i belongs to name i,
  // which Row::column depends on.
  auto names = std::make_shared<std::vector<std::string>>();
  for (int i = 0; i < n; ++i) {
    const char* nm = sqlite3_column_name(st.s, i);
    names->emplace_back(nm ? nm : "");
  }
  std::vector<sql::Row> rows;
  while ((rc = sqlite3_step(st.s)) == SQLITE_ROW) {
    sql::Row row;
    row.names = names;
    row.cells.resize(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      auto& cell = row.cells[static_cast<std::size_t>(i)];
      switch (sqlite3_column_type(st.s, i)) {
        case SQLITE_INTEGER:
          cell.type = sql::Cell::Type::Integer;
          cell.integer = sqlite3_column_int64(st.s, i);
          break;
        case SQLITE_FLOAT:
          cell.type = sql::Cell::Type::Real;
          cell.real = sqlite3_column_double(st.s, i);
          break;
        case SQLITE_TEXT: {
          cell.type = sql::Cell::Type::Text;
          // The text is fetched before its length: sqlite3_column_text may convert the value to
          // UTF-8, and sqlite3_column_bytes then counts the converted bytes.
          auto p = reinterpret_cast<const char*>(sqlite3_column_text(st.s, i));
          cell.bytes.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(st.s, i)));
          break;
        }
        case SQLITE_BLOB: {
          cell.type = sql::Cell::Type::Blob;
          auto p = static_cast<const char*>(sqlite3_column_blob(st.s, i));
          auto len = static_cast<std::size_t>(sqlite3_column_bytes(st.s, i));
          // SQLite returns a null pointer for a zero-length blob. The cell stays an empty Blob and
          // does not turn into a null.
          if (p) cell.bytes.assign(p, len);
          break;
        }
        default: cell.type = sql::Cell::Type::Null;
      }
    }
    rows.push_back(std::move(row));
  }
  // The loop ends on the first code other than SQLITE_ROW, and only SQLITE_DONE means the result
  // is complete. After an error midway, the rows read so far are discarded.
  if (rc != SQLITE_DONE) return std::unexpected(Error::database(sqlite_error(c.db, rc)));
  return rows;
}

}  // namespace

// The connect callback captures this, so an Impl must stay at one address; it is therefore held by
// unique_ptr. file comes before pool so that it is built first and destroyed last.
struct SqlitePool::Impl {
  fs::path file;
  detail::BasicPool<SqliteConn> pool;
  Impl(fs::path f, PoolOptions opt)
      : file(std::move(f)),
        pool(
            opt, [this, opt](auto) { return sqlite_connect(file, opt); },
            [](SqliteConn& c) { return sqlite3_exec(c.db, "SELECT 1", nullptr, nullptr, nullptr) == SQLITE_OK; }) {}
};

SqlitePool::SqlitePool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
SqlitePool::~SqlitePool() = default;

common::Expected<std::shared_ptr<SqlitePool>, Error> SqlitePool::open(const fs::path& file, PoolOptions options) {
  auto impl = std::make_unique<Impl>(file, std::move(options));
  {
    // Opens a connection now, so a missing file or one that is not a database fails here and not
    // at the first query. The inner block ends the lease before impl is handed over.
    auto lease = TAVRIN_TRY(impl->pool.acquire());
    (void)lease;
  }
  return std::shared_ptr<SqlitePool>(new SqlitePool(std::move(impl)));
}

common::Expected<std::vector<sql::Row>, Error> SqlitePool::fetch_all(std::string_view query, std::span<const sql::Param> params) {
  // The lease lives until the function returns, by which time the rows are full copies and no
  // longer need the connection.
  auto lease = TAVRIN_TRY(impl_->pool.acquire());
  auto rows = sqlite_fetch(*lease, query, params);
  return rows;
}

void SqlitePool::close() { impl_->pool.close(); }
bool SqlitePool::is_closed() const { return impl_->pool.is_closed(); }
const fs::path& SqlitePool::path() const { return impl_->file; }

// ---------------------------------------------------------------------------------------------
// PostgreSQL

std::vector<std::pair<std::string, std::string>> PgTarget::to_connect_options() const {
  // The options entry makes transactions read-only unless a statement asks otherwise. pg_fetch has
  // no statement check like the one in sqlite_fetch, so it relies on this setting.
  return {{"host", host},
          {"user", username},
          {"password", password},
          {"dbname", database},
          {"options", "-c default_transaction_read_only=on"},
          {"application_name", "tavrin"}};
}

namespace {

// PQfinish is also required after a failed connection attempt, so pg_connect wraps the handle as
// soon as it has one.
struct PgConn {
  PGconn* c = nullptr;
  ~PgConn() {
    if (c) pq().PQfinish(c);
  }
};

// libpq ends its messages with a newline, which is trimmed here. A null connection means libpq
// could not allocate one.
std::string pg_message(PGconn* c) {
  std::string m = c ? pq().PQerrorMessage(c) : "out of memory";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m;
}

common::Expected<std::unique_ptr<PgConn>, Error> pg_connect(const PgTarget& target, common::Clock& clock,
                                                         common::Clock::steady_time deadline) {
  // keys and values hold pointers into these strings, so opts must live until PQconnectStartParams
  // has returned.
  auto opts = target.to_connect_options();
  std::vector<const char*> keys, values;
  for (auto& [k, v] : opts) {
    // An empty value would override libpq's defaults with nothing; leave those to the defaults.
    if (v.empty()) continue;
    keys.push_back(k.c_str());
    values.push_back(v.c_str());
  }
  // libpq finds the end of both arrays by the null entry, so it must come last.
  keys.push_back(nullptr);
  values.push_back(nullptr);
  // This test must come before the first call through the function table, which is not usable if
  // loading failed.
  if (!pq().complete)
    return std::unexpected(Error::database("the PostgreSQL client library could not be loaded (" + pq().error + "); install libpq5"));
  auto conn = std::make_unique<PgConn>();
  // The final 0 turns off expansion of dbname, so a database name containing '=' or looking like a
  // URI is taken literally.
  conn->c = pq().PQconnectStartParams(keys.data(), values.data(), 0);
  if (!conn->c) return std::unexpected(Error::database("out of memory"));
  if (pq().PQstatus(conn->c) == CONNECTION_BAD) return std::unexpected(Error::database(pg_message(conn->c)));
  // libpq's protocol for a non-blocking connection begins as if the last poll had asked to write.
  PostgresPollingStatusType st = PGRES_POLLING_WRITING;
  for (;;) {
    if (st == PGRES_POLLING_OK) break;
    if (st == PGRES_POLLING_FAILED) return std::unexpected(Error::database(pg_message(conn->c)));
    auto now = clock.now();
    if (now >= deadline) return std::unexpected(Error::database("pool timed out while waiting for an open connection"));
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count();
    // The socket is asked for anew on each pass, since libpq may switch to another one during the
    // attempt, for example when it tries the host's next address.
    pollfd pfd{pq().PQsocket(conn->c), static_cast<short>(st == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
    // Waits at most 50 ms at a time, then checks the deadline against the supplied clock again.
    // With 200 ms left it waits 50; with 20 left it waits 20.
    int r = ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 50)));
    // Nothing is ready yet, and PQconnectPoll must not be called until the socket is.
    if (r == 0) continue;
    st = pq().PQconnectPoll(conn->c);
  }
  return conn;
}

// The type number of uuid as text, converted where parameters are bound. It must agree with the
// uuid case in the switch over result types.
const char* kPgUuidOid = "2950";

common::Expected<std::vector<sql::Row>, Error> pg_fetch(PgConn& c, std::string_view query, std::span<const sql::Param> params,
                                                     bool& broken) {
  // PQexecParams needs a NUL-terminated string, which a string_view does not promise.
  std::string q(query);
  std::vector<Oid> types;
  std::vector<const char*> values;
  for (auto& p : params) {
    // Type 0 lets the server infer the type from the query. UUIDs are declared outright, so they
    // are not left to that inference.
    types.push_back(p.type == sql::Param::Type::Uuid ? static_cast<Oid>(std::atoi(kPgUuidOid)) : 0);
    values.push_back(p.value.c_str());
  }
  // Null lengths and formats mean that the parameters are NUL-terminated text. The last 0 asks for
  // results as text too, which is why numbers and bytea are decoded from text below.
  PGresult* res = pq().PQexecParams(c.c, q.c_str(), static_cast<int>(params.size()), types.data(), values.data(), nullptr,
                               nullptr, 0);
  // decltype uses the declaration without linking to libpq; the deleter that runs is the loaded
  // function.
  std::unique_ptr<PGresult, decltype(&::PQclear)> guard(res, pq().PQclear);
  if (!res || pq().PQresultStatus(res) != PGRES_TUPLES_OK) {
    // A failed query on a live connection leaves broken as it was. It is set only when the
    // connection itself is lost, so the caller must start it at false.
    if (pq().PQstatus(c.c) != CONNECTION_OK) broken = true;
    std::string msg = res ? pq().PQresultErrorMessage(res) : pg_message(c.c);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
    if (msg.empty()) msg = pg_message(c.c);
    return std::unexpected(Error::database(msg));
  }
  int nf = pq().PQnfields(res), nt = pq().PQntuples(res);
  auto names = std::make_shared<std::vector<std::string>>();
  std::vector<Oid> oids;
  for (int i = 0; i < nf; ++i) {
    names->emplace_back(pq().PQfname(res, i));
    oids.push_back(pq().PQftype(res, i));
  }
  std::vector<sql::Row> rows;
  rows.reserve(static_cast<std::size_t>(nt));
  for (int r = 0; r < nt; ++r) {
    sql::Row row;
    row.names = names;
    row.cells.resize(static_cast<std::size_t>(nf));
    for (int i = 0; i < nf; ++i) {
      auto& cell = row.cells[static_cast<std::size_t>(i)];
      // PQgetvalue returns an empty string for null, so this test has to come first. The cell is
      // left as resize made it.
      if (pq().PQgetisnull(res, r, i)) continue;
      const char* v = pq().PQgetvalue(res, r, i);
      std::size_t len = static_cast<std::size_t>(pq().PQgetlength(res, r, i));
      switch (oids[static_cast<std::size_t>(i)]) {
        case 20: case 21: case 23: case 26: {  // int8, int2, int4, oid
          cell.type = sql::Cell::Type::Integer;
          std::from_chars(v, v + len, cell.integer);
          break;
        }
        case 700: case 701:  // float4, float8
          cell.type = sql::Cell::Type::Real;
          cell.real = std::strtod(v, nullptr);
          break;
        case 17: {  // bytea
          cell.type = sql::Cell::Type::Blob;
          std::size_t n = 0;
          // Turns the text form back into bytes: \x0102 becomes two bytes. libpq allocates the
          // buffer, so it must be released with PQfreemem.
          unsigned char* raw = pq().PQunescapeBytea(reinterpret_cast<const unsigned char*>(v), &n);
          if (raw) {
            cell.bytes.assign(reinterpret_cast<const char*>(raw), n);
            pq().PQfreemem(raw);
          }
          break;
        }
        case 2950:  // uuid
          cell.type = sql::Cell::Type::Text;
          cell.is_uuid = true;
          cell.bytes.assign(v, len);
          break;
        // Other types keep the server's text, so a boolean arrives as "t" or "f", and a numeric is
        // text that get_i64 refuses.
        default:
          cell.type = sql::Cell::Type::Text;
          cell.bytes.assign(v, len);
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

// The connect callback reads target and clock through this, so both are declared before pool: they
// are ready when it is built and outlive it on destruction.
struct PgPool::Impl {
  PgTarget target;
  std::shared_ptr<common::Clock> clock;
  detail::BasicPool<PgConn> pool;
  Impl(PgTarget t, PoolOptions opt)
      : target(std::move(t)),
        clock(opt.clock ? opt.clock : common::system_clock()),
        pool(
            opt, [this](common::Clock::steady_time deadline) { return pg_connect(target, *clock, deadline); },
            [](PgConn& c) {
              // PQstatus knows only the last state libpq saw, so a round trip to the server
              // follows to notice a connection lost while idle. PQclear accepts null, so r needs
              // no test of its own.
              if (pq().PQstatus(c.c) != CONNECTION_OK) return false;
              PGresult* r = pq().PQexec(c.c, "");
              bool ok = r && pq().PQresultStatus(r) == PGRES_EMPTY_QUERY;
              pq().PQclear(r);
              return ok;
            }) {}
};

PgPool::PgPool(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
PgPool::~PgPool() = default;

common::Expected<std::shared_ptr<PgPool>, Error> PgPool::connect(const PgTarget& target, PoolOptions options) {
  auto impl = std::make_unique<Impl>(target, std::move(options));
  {
    // Connects once now, so that a wrong host or password is reported to the caller of connect.
    // The lease ends with this block.
    auto lease = TAVRIN_TRY(impl->pool.acquire());
    (void)lease;
  }
  return std::shared_ptr<PgPool>(new PgPool(std::move(impl)));
}

common::Expected<std::vector<sql::Row>, Error> PgPool::fetch_all(std::string_view query, std::span<const sql::Param> params) {
  auto lease = TAVRIN_TRY(impl_->pool.acquire());
  bool broken = false;
  auto rows = pg_fetch(*lease, query, params, broken);
  // Must happen while the lease is still held, so that the pool learns of the lost connection when
  // it gets it back.
  if (broken) lease.mark_broken();
  return rows;
}

void PgPool::close() { impl_->pool.close(); }
bool PgPool::is_closed() const { return impl_->pool.is_closed(); }
std::size_t PgPool::size() const { return impl_->pool.size(); }

}  // namespace resolve_client::database
