// The one writer of a scan: a single connection, lent by the pool for the whole run, that keeps a
// write transaction open and commits it every kBatchRows rows or kBatchAge, whichever comes first.
// Workers parse in parallel and only meet here for their statements, so they never queue on the
// database's write lock and a run pays one sync per batch instead of one per file. Every read a
// worker makes during the scan goes through the same connection, so it sees the rows of the batch
// that is not yet committed. A run killed midway leaves the committed batches only: each row is one
// statement, complete or absent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <common/log.hpp>

#include "media_index/indexer.hpp"

namespace media_index::detail {

using indexer::Pool;

class ScanWriter {
public:
  static constexpr std::uint32_t kBatchRows = 256;
  static constexpr std::chrono::milliseconds kBatchAge{200};

  static Result<std::unique_ptr<ScanWriter>> open(const Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(error::Error(conn.error()));
    return std::unique_ptr<ScanWriter>(new ScanWriter(std::move(*conn)));
  }

  ~ScanWriter() {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (timer_.joinable()) timer_.join();
    if (auto r = flush(); !r)
      common::log::warn("media_index::indexer", "[MediaIndex] 提交扫描批次失败: {}", r.error().display());
  }

  ScanWriter(const ScanWriter&) = delete;
  ScanWriter& operator=(const ScanWriter&) = delete;

  // A read: inside the open batch when there is one, so it sees its rows; it opens none itself, so a
  // rescan that finds every file current never takes the write lock.
  template <class T, class... P>
  tavrin_app_lib::database::SqlResult<std::optional<T>> fetch_optional(std::string_view sql, const P&... params) const {
    std::lock_guard lock(m_);
    auto r = conn_->template fetch_optional<T>(sql, params...);
    after_locked();
    return r;
  }

  // A write returning its row (the upsert): part of the open batch, opening one when none is.
  template <class T, class... P>
  tavrin_app_lib::database::SqlResult<T> fetch_one(std::string_view sql, const P&... params) const {
    std::lock_guard lock(m_);
    TAVRIN_TRY_VOID(begin_locked());
    auto r = conn_->template fetch_one<T>(sql, params...);
    if (r) ++rows_;
    after_locked();
    return r;
  }

  // Commits the open batch, if any: before anything else in the run reads or writes through the pool.
  Result<void> flush() const {
    std::lock_guard lock(m_);
    auto r = commit_locked();
    if (!r) return std::unexpected(error::Error(r.error()));
    return {};
  }

private:
  explicit ScanWriter(tavrin_app_lib::database::PooledConnection conn) : conn_(std::move(conn)) {
    // A batch never stays open past its age, also while every worker is busy parsing a slow file.
    timer_ = std::thread([this] {
      std::unique_lock lock(m_);
      while (!stop_) {
        cv_.wait_for(lock, kBatchAge / 2);
        if (stop_) break;
        if (open_ && std::chrono::steady_clock::now() - opened_at_ >= kBatchAge) {
          if (auto r = commit_locked(); !r)
            common::log::warn("media_index::indexer", "[MediaIndex] 提交扫描批次失败: {}", r.error().message());
        }
      }
    });
  }

  tavrin_app_lib::database::SqlResult<void> begin_locked() const {
    if (open_ && !conn_->in_transaction()) open_ = false;  // SQLite rolled it back after a failure
    if (open_) return {};
    if (auto b = conn_->execute("BEGIN IMMEDIATE"); !b) return std::unexpected(b.error());
    open_ = true;
    rows_ = 0;
    opened_at_ = std::chrono::steady_clock::now();
    return {};
  }

  void after_locked() const {
    if (!open_) return;
    if (rows_ >= kBatchRows || std::chrono::steady_clock::now() - opened_at_ >= kBatchAge) {
      if (auto r = commit_locked(); !r)
        common::log::warn("media_index::indexer", "[MediaIndex] 提交扫描批次失败: {}", r.error().message());
    }
  }

  tavrin_app_lib::database::SqlResult<void> commit_locked() const {
    if (!open_) return {};
    open_ = false;
    if (!conn_->in_transaction()) return {};
    if (auto r = conn_->execute("COMMIT"); !r) {
      (void)conn_->execute("ROLLBACK");
      return std::unexpected(r.error());
    }
    return {};
  }

  tavrin_app_lib::database::PooledConnection conn_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::thread timer_;
  bool stop_ = false;
  mutable bool open_ = false;
  mutable std::uint32_t rows_ = 0;
  mutable std::chrono::steady_clock::time_point opened_at_{};
};

}  // namespace media_index::detail

namespace media_index::indexer {

// One file of a scan, its reads and its row through the scan's writer.
Result<std::pair<bool, std::optional<FfmpegGap>>> index_and_assess_batched(const fs::path& path,
                                                                           const detail::ScanWriter& writer,
                                                                           const fs::path& thumbnail_dir, bool force,
                                                                           bool extract_thumbnail);

}  // namespace media_index::indexer
