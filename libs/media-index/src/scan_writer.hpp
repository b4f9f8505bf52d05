// The one writer of a scan: a single connection, lent by the pool for the whole run, that keeps a
// write transaction open and commits it every kBatchRows rows or kBatchAge, whichever comes first.
// Workers parse in parallel and only meet here for their statements, so they never queue on the
// database's write lock and a run pays one sync per batch instead of one per file. Every read a
// worker makes during the scan goes through the same connection, so it sees the rows of the batch
// that is not yet committed. A run killed midway leaves the committed batches only: each row is one
// statement, complete or absent.
//
// A batch that cannot be committed (a full disk, a read-only file), or that SQLite rolls back after a
// failed statement, takes its rows with it: the writer counts them as lost and keeps the first
// storage error, so the run can count those files as failed instead of indexed. Batches committed
// before stay. After kFailuresBeforeStop storage failures with no batch committed between them the
// writer gives up, and the run stops starting files.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>

#include <common/log.hpp>

#include "common/result.hpp"
#include "media_index/indexer.hpp"

namespace media_index::detail {

using indexer::Pool;

// What went wrong with the storage during a run.
struct StorageTrouble {
  std::uint32_t lost = 0;      // rows written into batches that never committed
  std::uint32_t failures = 0;  // storage failures: batches lost, and writes or reads refused by the storage
  std::optional<tavrin_app_lib::sql::SqlError> first;  // the first failure's error
  bool gave_up = false;
};

class ScanWriter {
public:
  static constexpr std::uint32_t kBatchRows = 256;
  static constexpr std::chrono::milliseconds kBatchAge{200};
  static constexpr std::uint32_t kFailuresBeforeStop = 3;

  static Result<std::unique_ptr<ScanWriter>> open(const Pool& pool) {
    auto conn = TAVRIN_TRY(pool.acquire());
    return std::unique_ptr<ScanWriter>(new ScanWriter(std::move(conn)));
  }

  ~ScanWriter() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (timer_.joinable()) timer_.join();
    (void)flush();  // a failure is counted and logged where it happens
  }

  ScanWriter(const ScanWriter&) = delete;
  ScanWriter& operator=(const ScanWriter&) = delete;

  // A read: inside the open batch when there is one, so it sees its rows; it opens none itself, so a
  // rescan that finds every file current never takes the write lock.
  template <class T, class... P>
  tavrin_app_lib::sql::SqlResult<std::optional<T>> fetch_optional(std::string_view sql, const P&... params) const {
    std::lock_guard lock(m_);
    auto r = conn_->template fetch_optional<T>(sql, params...);
    if (!r) after_failed_statement_locked(r.error());
    after_locked();
    return r;
  }

  // A write returning its row (the upsert): part of the open batch, opening one when none is.
  template <class T, class... P>
  tavrin_app_lib::sql::SqlResult<T> fetch_one(std::string_view sql, const P&... params) const {
    std::lock_guard lock(m_);
    TAVRIN_TRY_VOID(begin_locked());
    auto r = conn_->template fetch_one<T>(sql, params...);
    if (r) ++rows_;
    else after_failed_statement_locked(r.error());
    after_locked();
    return r;
  }

  // Commits the open batch, if any: before anything else in the run reads or writes through the pool.
  Result<void> flush() const {
    std::lock_guard lock(m_);
    TAVRIN_TRY_VOID(commit_locked());
    return {};
  }

  // Set once storage failures keep coming; the run starts no more files.
  bool gave_up() const { return gave_up_.load(); }

  StorageTrouble trouble() const {
    std::lock_guard lock(m_);
    return StorageTrouble{lost_, failures_, first_, gave_up_.load()};
  }

private:
  explicit ScanWriter(tavrin_app_lib::sql::PooledConnection conn) : conn_(std::move(conn)) {
    // A batch never stays open past its age, also while every worker is busy parsing a slow file.
    timer_ = std::thread([this] {
      std::unique_lock lock(m_);
      while (!stop_) {
        cv_.wait_for(lock, kBatchAge / 2);
        if (stop_) break;
        // A failure is counted and logged where it happens.
        if (open_ && std::chrono::steady_clock::now() - opened_at_ >= kBatchAge) (void)commit_locked();
      }
    });
  }

  // SQLite's primary result codes that say the storage, not the statement, is at fault: out of
  // memory, read-only, I/O error, corrupt, full, cannot open, not a database.
  static bool storage_at_fault(const tavrin_app_lib::sql::SqlError& e) {
    if (e.kind() != tavrin_app_lib::sql::SqlError::Kind::Database) return false;
    switch (e.primary_code()) {
      case 7: case 8: case 10: case 11: case 13: case 14: case 26: return true;
      default: return false;
    }
  }

  // A failed statement may have taken the open batch with it: SQLite rolls the whole transaction
  // back after some failures (a full disk, out of memory).
  void after_failed_statement_locked(const tavrin_app_lib::sql::SqlError& e) const {
    const bool rolled_back = open_ && !conn_->in_transaction();
    if (rolled_back) {
      open_ = false;
      batch_lost_locked(e);
    } else if (storage_at_fault(e)) {
      failed_locked(e);
    }
  }

  void batch_lost_locked(const tavrin_app_lib::sql::SqlError& e) const {
    common::log::warn("media_index::indexer", "[MediaIndex] 提交扫描批次失败，{} 个文件的行未写入: {}", rows_,
                      error::Error(e).display());
    lost_ += rows_;
    rows_ = 0;
    failed_locked(e);
  }

  void failed_locked(const tavrin_app_lib::sql::SqlError& e) const {
    ++failures_;
    if (!first_) first_ = e;
    if (++streak_ >= kFailuresBeforeStop && !gave_up_.exchange(true))
      common::log::warn("media_index::indexer", "[MediaIndex] 数据库连续 {} 次写入失败，扫描停止: {}", streak_,
                        error::Error(e).display());
  }

  tavrin_app_lib::sql::SqlResult<void> begin_locked() const {
    if (open_ && !conn_->in_transaction()) {
      open_ = false;
      batch_lost_locked(tavrin_app_lib::sql::SqlError::database(4, "the open batch was rolled back"));
    }
    if (open_) return {};
    if (auto b = conn_->execute("BEGIN IMMEDIATE"); !b) {
      if (storage_at_fault(b.error())) failed_locked(b.error());
      return std::unexpected(b.error());
    }
    open_ = true;
    rows_ = 0;
    opened_at_ = std::chrono::steady_clock::now();
    return {};
  }

  void after_locked() const {
    if (!open_) return;
    // A failure is counted and logged where it happens.
    if (rows_ >= kBatchRows || std::chrono::steady_clock::now() - opened_at_ >= kBatchAge) (void)commit_locked();
  }

  tavrin_app_lib::sql::SqlResult<void> commit_locked() const {
    if (!open_) return {};
    open_ = false;
    if (!conn_->in_transaction()) {
      auto e = tavrin_app_lib::sql::SqlError::database(4, "the open batch was rolled back");
      batch_lost_locked(e);
      return std::unexpected(std::move(e));
    }
    if (auto r = conn_->execute("COMMIT"); !r) {
      (void)conn_->execute("ROLLBACK");  // the failed COMMIT is the one reported
      batch_lost_locked(r.error());
      return std::unexpected(r.error());
    }
    if (rows_ > 0) streak_ = 0;
    rows_ = 0;
    return {};
  }

  tavrin_app_lib::sql::PooledConnection conn_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::thread timer_;
  bool stop_ = false;
  mutable bool open_ = false;
  mutable std::uint32_t rows_ = 0;
  mutable std::chrono::steady_clock::time_point opened_at_{};
  mutable std::uint32_t lost_ = 0;
  mutable std::uint32_t failures_ = 0;
  mutable std::uint32_t streak_ = 0;
  mutable std::optional<tavrin_app_lib::sql::SqlError> first_;
  mutable std::atomic<bool> gave_up_{false};
};

}  // namespace media_index::detail

namespace media_index::indexer {

// One file of a scan, its reads and its row through the scan's writer; `stop` ends the making of its
// picture early (the file then has none).
Result<std::pair<bool, std::optional<FfmpegGap>>> index_and_assess_batched(const fs::path& path,
                                                                           const detail::ScanWriter& writer,
                                                                           const fs::path& thumbnail_dir, bool force,
                                                                           bool extract_thumbnail,
                                                                           const media_metadata::Kits& kits,
                                                                           std::stop_token stop);

}  // namespace media_index::indexer
