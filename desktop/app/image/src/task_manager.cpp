/*
 * Follows image generation tasks and stores their results locally. start_polling hands a task and
 * its snapshot to gen_follow with kImageKind, whose completion callback is
 * download_completed_outputs. That callback takes the snapshot back by task id, asks the cloud for
 * the image URLs, saves them through output_cache and emits the completed event. The extension
 * helpers serve choose_ext, which output_cache::fetch calls for each downloaded image.
 */
#include "tavrin/image/task_manager.hpp"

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

namespace tavrin_app_lib::image::task_manager {

namespace {
namespace fs = std::filesystem;
namespace pb = ::desktop::interface::v1;
constexpr std::string_view kTaskManagerTarget = "tavrin_app_lib::image::task_manager";

// Every 3 s, for 3 minutes at most.
constexpr gen_follow::Kind kImageKind{"Image", grpc_client::WatchTaskKind::Image, std::chrono::milliseconds(3000), 60,
                                      events::kImageTaskProgressEvent, events::kImageTaskFailedEvent, kTimeoutText,
                                      task_poller::query_image_task_status, download_completed_outputs};
}  // namespace

// The snapshot travels with the task because the completed event needs its resolution and aspect
// ratio, which download_completed_outputs doesn't read from the result.
void start_polling(shell::App& app, std::string task_id, CompletionSnapshot snapshot) {
  gen_follow::start(app, std::move(task_id), std::move(snapshot), kImageKind);
}

CompletionSnapshot snapshot_for(const std::string& task_id) { return gen_follow::take<CompletionSnapshot>(task_id); }

// Recognises a format by its leading bytes. Each size check comes first, so a short or empty head
// simply matches nothing.
std::optional<std::string> ext_from_bytes(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8)) return "png";
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return "jpg";
  if (b.size() >= 4 && b.substr(0, 4) == "GIF8") return "gif";
  // Bytes 4 to 7 of a RIFF file hold its length and vary, so only the tags at offsets 0 and 8 are
  // compared. This needs 12 bytes, within the 16 that fetch supplies.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "webp";
  return std::nullopt;
}

// A generic type such as application/octet-stream gives nullopt, which lets choose_ext go on to
// the URL.
std::optional<std::string> ext_from_content_type(const std::optional<std::string>& content_type) {
  const auto type = output_cache::media_type(content_type);
  if (!type) return std::nullopt;
  const std::string& t = *type;
  if (t == "image/jpeg" || t == "image/jpg") return "jpg";
  if (t == "image/png") return "png";
  if (t == "image/webp") return "webp";
  if (t == "image/gif") return "gif";
  return std::nullopt;
}

// Only known image extensions are accepted, because url_extension can return a whole path. "jpeg"
// becomes "jpg" so that one format has one spelling on disk.
std::optional<std::string> ext_from_url(std::string_view url) {
  const std::string ext = output_cache::url_extension(url);
  if (ext == "jpg" || ext == "jpeg") return "jpg";
  if (ext == "png" || ext == "webp" || ext == "gif") return ext;
  return std::nullopt;
}

// The strongest evidence goes first: content, then header, then URL. WebP bytes served as
// image/png from a .jpg address are saved as "webp". The fixed fallback means the result is never
// empty.
std::string choose_ext(std::string_view head, const std::optional<std::string>& content_type, std::string_view url) {
  if (auto e = ext_from_bytes(head)) return *e;
  if (auto e = ext_from_content_type(content_type)) return *e;
  if (auto e = ext_from_url(url)) return *e;
  return "png";
}

std::optional<fs::path> cached_output_with_stem(const fs::path& dir, std::string_view stem) {
  return output_cache::cached_with_stem(dir, stem);
}

// Lists what is already on disk without creating the folder or downloading; an unusable id or a
// missing folder gives an empty list.
std::vector<std::string> image_output_paths(shell::App& app, const std::string& task_id) {
  std::vector<std::string> out;
  auto dir = output_cache::task_dir_path(app, "image", task_id);
  std::error_code ec;
  if (!dir || !fs::exists(*dir, ec)) return out;
  for (const auto& p : output_cache::list_output_files(*dir)) out.push_back(common::path_text(p.native()));
  return out;
}

// Saves each URL under its index and returns the local paths in URL order. A failed image is
// logged and left out, so positions can shift: if the second of three fails, the result holds the
// files with stems "0" and "2".
std::vector<std::string> download_outputs(shell::App& app, const std::string& task_id, const std::vector<std::string>& urls) {
  std::vector<std::string> out;
  auto dir = output_cache::make_task_dir(app, "image", task_id);
  if (!dir) {
    common::log::error(kTaskManagerTarget, "[Image] Cannot create task dir for {}: {}", task_id, dir.error().display());
    return out;
  }
  const std::size_t n = urls.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string stem = std::to_string(i);
    // The lookup ignores the extension, so a repeated call downloads only the images still absent.
    // A hit depends on the index alone; the URL isn't compared.
    if (auto hit = output_cache::cached_with_stem(*dir, stem)) {
      const std::string p = common::path_text(hit->native());
      common::log::debug(kTaskManagerTarget, "[Image] Already cached: {}", p);
      out.push_back(p);
      continue;
    }
    auto saved = output_cache::fetch(urls[i], *dir, stem, choose_ext);
    if (!saved) {
      // A write failure is a local disk problem and is logged with the path; the other kinds are
      // reported as network errors.
      if (saved.error().where == output_cache::FetchFailure::Write) {
        common::log::error(kTaskManagerTarget, "[Image] Write failed: {}", common::path_text((*dir / stem).native()));
      } else {
        common::log::error(kTaskManagerTarget, "[Image] Download failed (image {}): {}", i,
                           error::Error::network(saved.error().text).display());
      }
      continue;
    }
    const std::string p = common::path_text(saved->native());
    common::log::info(kTaskManagerTarget, "[Image] Saved image {}/{} → {}", i + 1, n, p);
    out.push_back(p);
  }
  return out;
}

// Emits the completed event on both paths, so listeners hear of the task's end even when its
// result can't be fetched.
void download_completed_outputs(shell::App& app, const std::string& task_id) {
  CompletionSnapshot snap = snapshot_for(task_id);
  // Starts with no paths and a balance of 0, which is what listeners receive if the result call
  // fails.
  ImageTaskCompletedEvent event{task_id, {}, snap.resolution, snap.aspect_ratio, 0};
  auto result = cloud_calls::call_signed_in(app, "gRPC client: ", [&](grpc_client::CloudChannel& channel) {
    pb::GetImageResultRequest request;
    request.set_task_id(task_id);
    return grpc_client::DesktopImageServiceClient(channel).get_image_result(request);
  });
  if (!result) {
    common::log::error(kTaskManagerTarget, "[Image] Failed to fetch result for {}: {}", task_id, result.error().display());
    app.emit(events::kImageTaskCompletedEvent, event);
    return;
  }
  const std::vector<std::string> urls(result->image_urls().begin(), result->image_urls().end());
  // The list may be shorter than urls, or empty if the task folder can't be made; the event is
  // still sent with the settled balance.
  event.local_paths = download_outputs(app, task_id, urls);
  event.settled_balance = result->settled_balance();
  app.emit(events::kImageTaskCompletedEvent, event);
}

}  // namespace tavrin_app_lib::image::task_manager
