/*
 * Turns the frame under the DaVinci Resolve playhead into an asset's cached cover. One entry point
 * starts from the user's current clip: it finds the media path, looks up the content hash
 * (indexing the file first when there is none) and checks the hash. The storing step then has
 * Resolve export the frame to a temporary .jpg, reads it back, normalises it and writes it to the
 * thumbnail cache under hash and kind. The batch in cover_batch.cpp calls that same storing step
 * after moving the playhead itself, so the playhead must already be in place when it runs.
 */
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include <fmt/format.h>

#include "common/result.hpp"
#include "tavrin/database/pool.hpp"
#include "tavrin_fs/owned_removal.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "media_index/indexer.hpp"
#include "media_index/thumbnail_cache.hpp"
#include "media_metadata/thumbnail_norm.hpp"
#include "resolve_client/rpc/api.hpp"
#include "resolve_client/rpc/client.hpp"
#include "cover_still.hpp"
#include "tavrin/media.hpp"
#include "tavrin/media_library/media_library.hpp"
#include "tavrin/resolve_live/live.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/paths.hpp"

namespace tavrin_app_lib::media_library::cover {

namespace fs = std::filesystem;
namespace api = resolve_client::rpc::api;

namespace {
constexpr const char* kCoverTarget = "tavrin_app_lib::media_library::cover";

// Accepts a number only if nothing but ASCII whitespace surrounds it: " 1920 " gives 1920, while
// "1920px" and a blank string give nothing.
std::optional<double> parse_number(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || (s.front() >= '\t' && s.front() <= '\r'))) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || (s.back() >= '\t' && s.back() <= '\r'))) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  // strtod needs a terminated string, which a view into a larger text does not guarantee, hence
  // the copy.
  std::string text(s);
  char* end = nullptr;
  const double v = std::strtod(text.c_str(), &end);
  if (end != text.c_str() + text.size()) return std::nullopt;
  return v;
}

// Appends to `out`, so after a read error it may already hold part of the file; use the bytes only
// when this returns true.
bool read_all(const fs::path& path, std::vector<std::uint8_t>& out, std::string& error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    error = std::error_code(errno, std::generic_category()).message();
    return false;
  }
  std::uint8_t buf[65536];
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) out.insert(out.end(), buf, buf + n);
  // fread returns 0 both at the end of the file and on an error, so the stream has to be asked
  // which it was before it is closed.
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) error = "read error";
  return !failed;
}

// Removes the still file whatever became of the cover; a removal that fails is only logged.
struct StillCleanup {
  fs::path path;
  ~StillCleanup() {
    // Only from the media library's own folder ("<cache>/media-library/tmp/…"), never through a link.
    auto r = tavrin_fs::owned::remove_inside(path.parent_path().parent_path(), path);
    if (!r) common::log::warn(kCoverTarget, "[Cover] 清理临时静帧失败 {}: {}", common::lossy_utf8(path.native()), r.error().text());
  }
};
}  // namespace

// Only builds the path; the caller creates the folder. The hash goes into the file name unchecked,
// so both routes here run ensure_hash_shape first. The nanosecond count keeps successive stills of
// one asset apart.
error::Result<fs::path> tmp_still_path(const shell::App& app, std::string_view hash) {
  const auto& cache = app.paths().cache;
  if (cache.empty()) return std::unexpected(error::Error::other("缓存目录初始化失败: 无法确定应用缓存目录"));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return cache / "media-library" / "tmp" / fmt::format("cover-{}-{}.jpg", hash, ns < 0 ? 0 : ns);
}

// Width over height: "1920x1080" gives about 1.778. A missing separator, a side that is not a
// number, or one that is zero or negative gives nothing.
std::optional<double> parse_resolution(std::string_view text) {
  const auto x = text.find_first_of("xX");
  if (x == std::string_view::npos) return std::nullopt;
  auto w = parse_number(text.substr(0, x));
  auto h = parse_number(text.substr(x + 1));
  // Written as !(x > 0) so that NaN, which strtod can return, is rejected too.
  if (!w || !h || !(*w > 0) || !(*h > 0)) return std::nullopt;
  return *w / *h;
}

error::Result<void> ensure_hash_shape(std::string_view hash) {
  bool ok = hash.size() == 64;
  for (char c : hash) ok = ok && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
  if (!ok) return std::unexpected(error::Error::invalid_parameters("素材内容 hash 形态非法（应为 64 位十六进制）: " + std::string(hash)));
  return {};
}

error::Result<void> store_playhead_still(const shell::App& app, const api::Project& project,
                                                      std::optional<double> aspect, const fs::path& thumbs,
                                                      std::string_view hash, media_index::thumbnail_cache::ThumbKind kind) {
  using error::Error;
  auto still = TAVRIN_TRY(tmp_still_path(app, hash));
  // Only this user reads or writes the stills.
  if (auto ec = shell::create_private_dir(still.parent_path()))
    return std::unexpected(Error::other("创建临时目录失败: " + ec.message()));

  // Declared before the export so that each return below, including a failed export or decode,
  // removes the file.
  StillCleanup cleanup{still};
  auto exported = TAVRIN_TRY_MAP(project.export_current_frame_as_still(common::lossy_utf8(still.native())),
                                 [](const api::Error& e) { return Error::resolve("达芬奇导出静帧失败: " + e.display()); });
  // A call that succeeded can still answer false, which is reported apart from a bridge error.
  if (!exported) return std::unexpected(Error::resolve("达芬奇导出静帧失败，请确认播放头在有画面的位置"));
  // Callers run on the blocking pool: the still is read here.
  std::vector<std::uint8_t> bytes;
  std::string read_error;
  if (!read_all(still, bytes, read_error)) return std::unexpected(Error::other("读取临时静帧失败: " + read_error));
  media_metadata::thumbnail_norm::ThumbnailTransform transform;
  // Without a known aspect no crop is set and the still keeps the shape it was exported in.
  if (aspect) transform.crop = media_metadata::thumbnail_norm::AspectRatio{*aspect};
  auto cover = media_metadata::thumbnail_norm::normalize_with(bytes, transform);
  if (!cover) return std::unexpected(Error::other("静帧转封面失败（图像无法解码）"));
  TAVRIN_TRY_VOID_MAP(media_index::thumbnail_cache::write_thumbnail(thumbs, hash, kind, *cover),
                      [](const std::error_code& e) { return Error::other("写入封面失败: " + e.message()); });
  return {};
}

error::Result<SetCoverResult> set_cover_from_playhead(shell::App& app) {
  using error::Error;
  if (!resolve_client::rpc::is_bridge_reachable())
    return std::unexpected(Error::resolve("DaVinci Resolve Bridge 未连接，请确保 DaVinci Resolve 正在运行"));
  // A failed page query becomes an empty name and is refused like a page outside the list.
  const std::string page = api::get_current_page().value_or("");
  if (page != "cut" && page != "edit" && page != "color" && page != "fairlight" && page != "deliver")
    return std::unexpected(Error::resolve("当前页面读不到播放头位置，请切换到剪辑页或调色页后重试"));
  auto project = TAVRIN_TRY_MAP(api::get_current_project(),
                                [](const api::Error& e) { return Error::resolve("无法获取当前项目: " + e.display()); });
  auto item = TAVRIN_TRY(resolve::get_current_timeline_item_info(std::nullopt));
  if (!item) return std::unexpected(Error::resolve("播放头下没有片段"));
  if (!(item)->file_path) return std::unexpected(Error::resolve("播放头下不是视频素材"));
  const std::string file_path = *(item)->file_path;
  const std::optional<double> aspect =
      (item)->source_resolution ? parse_resolution(*(item)->source_resolution) : std::nullopt;

  auto pool = TAVRIN_TRY(database::managed_pool(app, Error::database));
  auto hash = TAVRIN_TRY(lookup_asset_hash(pool, file_path));
  bool newly_indexed = false;
  if (!hash) {
    auto root = TAVRIN_TRY(thumbnail_root(app));
    TAVRIN_TRY_VOID_MAP(
        media_index::indexer::index_and_assess(file_path, pool, root, false, true, media::camera_kits(app)),
        index_error);
    // The hash is read back from the database after indexing, so a file that left no record is
    // caught here and not stored under a missing key.
    hash = TAVRIN_TRY(lookup_asset_hash(pool, file_path));
    if (!hash) return std::unexpected(Error::other("入库后仍查不到素材记录: " + file_path));
    newly_indexed = true;
  }
  TAVRIN_TRY_VOID(ensure_hash_shape(*hash));
  auto root = TAVRIN_TRY(thumbnail_root(app));
  TAVRIN_TRY_VOID(store_playhead_still(app, project, aspect, root, *hash, media_index::thumbnail_cache::ThumbKind::UserFrame));
  // Sent only once the cover is written, so listeners that reload find the new image.
  emit_thumbnail_refreshed(app, file_path);
  const fs::path p(file_path);
  // A path ending in a slash has no file name; the full path is shown instead.
  std::string name = p.has_filename() ? common::lossy_utf8(p.filename().native()) : file_path;
  return SetCoverResult{file_path, std::move(name), newly_indexed};
}

}  // namespace tavrin_app_lib::media_library::cover
