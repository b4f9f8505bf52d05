/*
 * Follows a cloud video task until it ends, then brings its video to disk and tells the app.
 * start_polling hands the task to the shared follow-up loop with kVideoKind, whose last entry
 * makes download_completed_output the step run on completion. That step asks the cloud for the
 * result, reuses an output already in the task's folder or downloads one through store_output, and
 * emits the completed event even when a step fails. The stem "output" ties saving to the later
 * lookups.
 */
#include "tavrin/video/task_manager.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "tavrin/events.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/grpc_client/codes.hpp"
#include "tavrin/image/cloud_calls.hpp"
#include "tavrin/image/gen_follow.hpp"
#include "tavrin/image/output_cache.hpp"
#include "tavrin/shell/app.hpp"

namespace tavrin_app_lib::video::task_manager {

namespace {
namespace fs = std::filesystem;
namespace pb = ::desktop::interface::v1;
namespace cache = image::output_cache;
constexpr std::string_view kTaskManagerTarget = "tavrin_app_lib::video::task_manager";
// A generated video is minutes at most; far more than any is refused rather than filling the disk.
constexpr std::uint64_t kMaxVideoBytes = std::uint64_t{16} << 30;

// Every 5 s, for 10 minutes at most.
constexpr image::gen_follow::Kind kVideoKind{"Video", grpc_client::WatchTaskKind::Video, std::chrono::milliseconds(5000),
                                             120, events::kVideoTaskProgressEvent, events::kVideoTaskFailedEvent,
                                             kTimeoutText, task_poller::query_video_task_status, download_completed_output};
}  // namespace

void start_polling(shell::App& app, std::string task_id, CompletionSnapshot snapshot) {
  image::gen_follow::start(app, std::move(task_id), std::move(snapshot), kVideoKind);
}

// Reads back, by task id, what start_polling handed over; the completed event takes its
// resolution, aspect ratio and audio from here, not from the cloud's result.
CompletionSnapshot snapshot_for(const std::string& task_id) {
  return image::gen_follow::take<CompletionSnapshot>(task_id);
}

// Matches whole lower-case media types only. No value means "undecided", so store_output goes on
// to the address.
std::optional<std::string> ext_from_content_type(const std::optional<std::string>& content_type) {
  const auto type = cache::media_type(content_type);
  if (!type) return std::nullopt;
  const std::string& t = *type;
  if (t == "video/mp4") return "mp4";
  if (t == "video/webm") return "webm";
  if (t == "video/quicktime") return "mov";
  return std::nullopt;
}

// Accepts just the three video extensions: an address ending in .webm gives "webm", one ending in
// .png or in nothing gives no value.
std::optional<std::string> ext_from_url(std::string_view url) {
  const std::string ext = cache::url_extension(url);
  if (ext == "mp4" || ext == "webm" || ext == "mov") return ext;
  return std::nullopt;
}

// The lookup goes by stem because the extension is known only after a download. The stem must stay
// the one store_output passes to fetch, or saved videos would be downloaded again.
std::optional<fs::path> cached_output(const fs::path& dir) { return cache::cached_with_stem(dir, "output"); }

// A pure lookup that creates no folder. The error_code overload keeps exists from throwing, so a
// folder that can't be examined counts as absent.
std::optional<std::string> video_output_path(shell::App& app, const std::string& task_id) {
  auto dir = cache::task_dir_path(app, "video", task_id);
  std::error_code ec;
  if (!dir || !fs::exists(*dir, ec)) return std::nullopt;
  auto hit = cached_output(*dir);
  if (!hit) return std::nullopt;
  return common::path_text(hit->native());
}

// The declared type wins over the address, and mp4 is the fallback: "application/octet-stream"
// with an address ending in .mov saves as mov, and with no extension as mp4.
error::Result<std::string> store_output(const fs::path& task_dir, const std::string& url) {
  auto choose = [](std::string_view, const std::optional<std::string>& content_type, std::string_view address) {
    if (auto e = ext_from_content_type(content_type)) return *e;
    if (auto e = ext_from_url(address)) return *e;
    return std::string("mp4");
  };
  auto saved = cache::fetch(url, task_dir, "output", choose, {.max_bytes = kMaxVideoBytes});
  if (!saved) {
    const auto& e = saved.error();
    // The stage and detail go to the log alone; the returned error has one text for all four
    // stages.
    switch (e.where) {
      case cache::FetchFailure::Request: common::log::error(kTaskManagerTarget, "[Video] Download request failed: {}", e.text); break;
      case cache::FetchFailure::Status: common::log::error(kTaskManagerTarget, "[Video] Download HTTP error: {}", e.text); break;
      case cache::FetchFailure::Body: common::log::error(kTaskManagerTarget, "[Video] Read bytes failed: {}", e.text); break;
      case cache::FetchFailure::Write:
        common::log::error(kTaskManagerTarget, "[Video] Write failed {}: {}", common::path_text((task_dir / "output").native()), e.text);
        break;
    }
    return std::unexpected(error::Error::other("下载失败，请稍后重试"));
  }
  const std::string p = common::path_text(saved->native());
  common::log::info(kTaskManagerTarget, "[Video] Saved video → {}", p);
  return p;
}

// Each path through here emits the completed event once. A missing local_path is how the receiver
// learns that the task finished without a file on disk.
void download_completed_output(shell::App& app, const std::string& task_id) {
  CompletionSnapshot snap = snapshot_for(task_id);
  // Initialised by position, so the values must follow the order of the struct's fields. The zeros
  // stand if the result can't be fetched.
  VideoTaskCompletedEvent event{task_id, std::nullopt, 0, snap.resolution, snap.aspect_ratio, snap.audio, 0};
  auto result = image::cloud_calls::call_signed_in(app, "gRPC client: ", [&](grpc_client::CloudChannel& channel) {
    pb::GetVideoResultRequest request;
    request.set_task_id(task_id);
    return grpc_client::DesktopVideoServiceClient(channel).get_video_result(request);
  });
  if (!result) {
    common::log::error(kTaskManagerTarget, "[Video] Failed to fetch result for {}: {}", task_id, result.error().display());
    app.emit(events::kVideoTaskCompletedEvent, event);
    return;
  }
  // Set before any work on disk, so a failed folder or download still reports the duration and
  // balance.
  event.video_duration = result->video_duration();
  event.settled_balance = result->settled_balance();
  auto dir = cache::make_task_dir(app, "video", task_id);
  if (!dir) {
    common::log::error(kTaskManagerTarget, "[Video] Cannot create task dir for {}: {}", task_id, dir.error().display());
  } else if (auto hit = cached_output(*dir)) {
    event.local_path = common::path_text(hit->native());
    common::log::debug(kTaskManagerTarget, "[Video] Already cached: {}", *event.local_path);
  } else if (auto stored = store_output(*dir, result->video_url())) {
    event.local_path = *stored;
  }
  app.emit(events::kVideoTaskCompletedEvent, event);
}

}  // namespace tavrin_app_lib::video::task_manager
