/*
 * Registers two commands that upload audio files to presigned addresses, one for a single file and
 * one for a batch. In a batch, worker threads take file indexes from a shared counter, run
 * upload_one and store each outcome in the slot of its index. Meanwhile the command's own thread
 * waits for the slots in list order and reports overall progress. One mutex guards the counter and
 * slots, another the channel. A failed upload is recorded in that file's result and does not stop
 * the others.
 */
#include "common/result.hpp"
#include "tavrin/asr/upload_commands.hpp"

#include <common/log.hpp>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "tavrin/asr/cloud_tasks.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/upload/upload.hpp"

namespace tavrin_app_lib::asr::cloud_commands {

namespace {
namespace fs = std::filesystem;
using namespace cloud_types;
using AppError = ::tavrin_app_lib::error::Error;
constexpr const char* kUploadCommandsTarget = "tavrin_app_lib::asr::cloud_commands";

// The batch's channel as its file workers share it: one message at a time.
struct SharedChannel {
  // Held by reference, so the channel must outlive the workers; the batch command joins them
  // before it returns.
  const shell::Channel<BatchUploadProgress>& channel;
  std::mutex m;
  void send(const BatchUploadProgress& message) {
    std::lock_guard lock(m);
    channel.send(message);
  }
};

// One file of a batch: its messages on the channel and its outcome.
BatchUploadFileResult upload_one(std::uint64_t index, const BatchUploadFileInput& in, std::int64_t expires_at, SharedChannel& channel) {
  BatchUploadFileResult out{index, in.filename, false, std::nullopt, std::nullopt};
  std::error_code ec;
  const auto st = fs::status(in.file_path, ec);
  // Covers both a failed query and a path that does not exist, before a client is made for it.
  if (ec || !fs::exists(st)) {
    out.error = "File not found: " + in.file_path;
    channel.send(BatchFileFailed{index, *out.error});
    return out;
  }
  const auto size = fs::file_size(in.file_path, ec);
  if (ec) {
    out.error = AppError::fs_error("Failed to get file metadata: " + ec.message()).display();
    return out;
  }
  channel.send(BatchFileStarted{index, in.filename, size});
  upload::PresignedUploadClient client(upload::UploadCredentials{in.upload_url, in.key, expires_at});
  // The callback sends through the shared channel, so progress of different files may interleave;
  // the index tells them apart.
  auto key = upload::upload_file_with_key(client, in.file_path, [&](std::uint8_t percent, std::uint64_t sent, std::uint64_t total) {
    channel.send(BatchFileProgress{index, percent, sent, total});
  });
  if (!key) {
    out.error = key.error().display();
    channel.send(BatchFileFailed{index, *out.error});
    return out;
  }
  channel.send(BatchFileCompleted{index, in.key});
  out.success = true;
  out.file_key = in.key;
  return out;
}
}  // namespace

void register_upload_commands(shell::CommandTable& t) {
  // The argument names stand in the same order as the lambda's parameters; change both together.
  t.add(
      "asr_upload_file", shell::without_settings(shell::Mode::Blocking), {"credentials", shell::path_arg("file_path"), "on_progress"},
      [](upload::UploadCredentials credentials, std::string file_path,
         shell::Channel<upload::UploadProgress> on_progress) -> ::tavrin_app_lib::error::Result<std::string> {
        common::log::info(kUploadCommandsTarget, "[ASR] Uploading file: {}", file_path);
        std::error_code ec;
        const auto st = fs::status(file_path, ec);
        if (ec || !fs::exists(st)) return std::unexpected(AppError::not_found("File not found: " + file_path));
        upload::PresignedUploadClient client(std::move(credentials));
        auto key = TAVRIN_TRY(upload::upload_file_with_channel(client, file_path, on_progress));
        common::log::info(kUploadCommandsTarget, "[ASR] File uploaded successfully: key={}", key);
        return key;
      },
      " 上传单个音频文件到预签名地址");

  t.add(
      "asr_batch_upload_files", shell::without_settings(shell::Mode::Blocking), {"credentials", "files", "max_concurrent", "on_progress"},
      [](BatchUploadCredentials credentials, std::vector<BatchUploadFileInput> files, std::optional<std::uint64_t> max_concurrent,
         shell::Channel<BatchUploadProgress> on_progress) -> ::tavrin_app_lib::error::Result<BatchUploadResult> {
        // At least one at a time; more workers than files would only wait.
        std::uint64_t limit = std::max<std::uint64_t>(max_concurrent.value_or(3), 1);
        const std::uint64_t total = files.size();
        common::log::info(kUploadCommandsTarget, "[ASR] Batch uploading {} files (max_concurrent={})", total, limit);
        limit = std::min<std::uint64_t>(limit, std::max<std::uint64_t>(total, 1));

        SharedChannel shared{on_progress, {}};
        // Guards next and outcomes. The outcomes vector gets its full size here and never grows,
        // so a slot's address stays valid.
        std::mutex m;
        std::condition_variable cv;
        std::vector<std::optional<BatchUploadFileResult>> outcomes(files.size());
        std::size_t next = 0;  // the next file a worker takes, in list order
        // The uploaders are this call's own threads (at most `max_concurrent`, joined before it answers):
        // the loop below waits for each file in list order, so every uploader must start at once, which
        // a full blocking pool would not promise.
        std::vector<std::jthread> workers;
        for (std::uint64_t w = 0; w < limit && total > 0; ++w)
          workers.emplace_back([&] {
            for (;;) {
              std::size_t i;
              {
                // Held only while taking an index, so no two workers get the same file.
                std::lock_guard lock(m);
                if (next >= files.size()) return;
                i = next++;
              }
              // Runs without the lock; holding it here would make the uploads run one after
              // another.
              auto outcome = upload_one(i, files[i], credentials.expires_at, shared);
              std::lock_guard lock(m);
              outcomes[i] = std::move(outcome);
              cv.notify_all();
            }
          });
        // Collected in list order: a file that finished early is counted once those before it are.
        BatchUploadResult result;
        for (std::size_t i = 0; i < files.size(); ++i) {
          std::unique_lock lock(m);
          // The condition is tested before sleeping, so a file that finished earlier is not waited
          // for and its notification cannot be missed.
          cv.wait(lock, [&] { return outcomes[i].has_value(); });
          auto outcome = std::move(*outcomes[i]);
          // Released before sending, so workers can store outcomes while the message goes out.
          lock.unlock();
          (outcome.success ? result.success_count : result.failed_count) += 1;
          const std::uint64_t collected = i + 1;
          // The percentage is truncated: with 3 files it goes 33, 66, 100. total cannot be zero
          // inside this loop.
          shared.send(BatchOverallProgress{collected, total, static_cast<std::uint8_t>(static_cast<double>(collected) * 100.0 / static_cast<double>(total))});
          result.files.push_back(std::move(outcome));
        }
        // Joins the workers. The outcomes are all in by now, but a thread may still be on its way
        // out and touching the mutex.
        workers.clear();
        std::stable_sort(result.files.begin(), result.files.end(), [](const auto& a, const auto& b) { return a.file_index < b.file_index; });
        common::log::info(kUploadCommandsTarget, "[ASR] Batch upload complete: {}/{} succeeded", result.success_count, total);
        return result;
      },
      " 批量上传音频文件（有并发上限），逐文件与总体进度走进度通道");
}

}  // namespace tavrin_app_lib::asr::cloud_commands
