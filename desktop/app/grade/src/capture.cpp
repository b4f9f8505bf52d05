/*
 * Runs one grade capture from start to end under a process-wide lock. It grabs a still of the
 * current clip and exports it as DRX and JPEG, then switches the clip to a temporary, reset
 * version for a second still, and switches back. The JPEGs go through a work folder and are shrunk
 * into previews, and a database row is inserted last. One generated id links the file names, the
 * temporary version's name and the row. Trouble with the before still or the previews is only
 * logged, while a missing DRX fails the capture.
 */
#include "common/json.hpp"
#include "common/result.hpp"
#include "tavrin/grade/capture.hpp"

#include <dirent.h>

#include <algorithm>
#include <mutex>
#include <system_error>
#include <vector>

#include <common/log.hpp>
#include <common/uuid.hpp>

#include "resolve_client/rpc/api.hpp"
#include "resolve_client/rpc/client.hpp"
#include "tavrin/database/pool.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/grade/color.hpp"
#include "tavrin/grade/image.hpp"
#include "tavrin/grade/repo.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/paths.hpp"
#include "tavrin/storage/storage_paths.hpp"
#include "tavrin/storage/user_data_dir.hpp"

namespace tavrin_app_lib::grade::capture {

namespace fs = std::filesystem;
namespace api = resolve_client::rpc::api;
using error::Error;

namespace {

constexpr std::string_view kCaptureTarget = "tavrin_app_lib::grade::capture";

// Gives file system and database failures the same resolve kind as errors from the Bridge, so the
// text prefix is what tells the steps apart.
Error fail(std::string text) { return Error::resolve(std::move(text)); }
std::string shown(const resolve_client::error::Error& e) { return e.display(); }

// A folder as the Bridge is given it: its own bytes (its JSON carries only UTF-8, so a name that is not
// reaches Resolve with its stray bytes replaced).
std::string folder_text(const fs::path& p) {
  std::string s = p.native();
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Takes the text after the last dot: "a.b.drx" gives "drx", "a." gives an empty string, and ".jpg"
// gives none because its only dot is the first character.
std::optional<std::string> extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

// Folds only A to Z, so "JPG" equals "jpg", while bytes of multi-byte UTF-8 characters must match
// exactly.
bool equal_ascii_nocase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  auto low = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  for (std::size_t i = 0; i < a.size(); ++i)
    if (low(a[i]) != low(b[i])) return false;
  return true;
}

// The function-local static is built on first use, which C++ makes thread-safe, and it is shared
// by all callers in the process.
std::mutex& capture_lock() {
  static std::mutex m;
  return m;
}

// Both members stay empty when the grab succeeds but yields no still; the caller then has no
// reason to log and uses the after picture.
struct BeforeCapture {
  std::optional<api::GalleryStill> still;
  std::optional<std::string> failure;  // why there is no before still
};

// Steps 14.1 to 14.6: the temporary version, reset, grabbed and exported.
BeforeCapture capture_before(const api::Timeline& timeline, const api::TimelineItem& clip,
                             const api::GalleryStillAlbum& album, const std::string& temp_name,
                             const std::string& work_text, const std::string& id) {
  BeforeCapture out;
  auto added = resolve_client::rpc::rpc_call_async("AddVersion", {clip.handle_json(), common::json::Value(temp_name),
                                                                  common::json::Value(0)});
  if (!added) return {std::nullopt, shown(added.error())};
  // A reply that arrives is not enough: anything but a JSON true counts as failure, and the type
  // is tested before the value is read.
  if (!(added->is_bool() && added->as_bool())) return {std::nullopt, "AddVersion 未返回 true"};
  auto loaded = clip.load_version_by_name(temp_name, 0);
  if (!loaded) return {std::nullopt, shown(loaded.error())};
  // A reset must never reach the clip's own version.
  if (!*loaded) return {std::nullopt, "LoadVersionByName 未返回 true"};
  // The graph is fetched after the temporary version is loaded, so that the reset below acts on
  // that version.
  auto graph = clip.get_node_graph();
  if (!graph) return {std::nullopt, shown(graph.error())};
  if (auto r = graph->reset_all_grades(); !r)
    common::log::warn(kCaptureTarget, "[ExportGrade] 重置临时版本的调色失败: {}", shown(r.error()));
  auto still = timeline.grab_still();
  if (!still) return {std::nullopt, shown(still.error())};
  if (*still) {
    // A failed export still hands the still back, because the caller has to delete it from the
    // album. The export copies the still, so moving it out afterwards is fine.
    if (auto r = album.export_stills({**still}, work_text, id + "_before", "jpg"); !r)
      common::log::warn(kCaptureTarget, "[ExportGrade] 导出 before 静帧失败: {}", shown(r.error()));
    out.still = std::move(**still);
  }
  return out;
}

}  // namespace

// Matching by prefix accepts whatever the exporter appends to the requested name: prefix
// "ab_after" finds "ab_after_1.JPG" when the extension asked for is "jpg".
std::optional<fs::path> find_exported(const fs::path& folder, std::string_view prefix, std::string_view extension) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return std::nullopt;
  std::optional<fs::path> hit;
  while (dirent* ent = ::readdir(d)) {
    std::string_view name = ent->d_name;
    if (name == "." || name == "..") continue;
    if (!common::valid_utf8(name) || !name.starts_with(prefix)) continue;
    auto ext = extension_of(name);
    if (!ext || !equal_ascii_nocase(*ext, extension)) continue;
    // The name is copied into a path here because the directory entry belongs to the stream and is
    // gone after closedir. Leaving by break keeps that call on the path of a hit too.
    hit = folder / ent->d_name;
    break;
  }
  ::closedir(d);
  return hit;
}

error::Result<bool> capture_grade(shell::App& app, std::string_view display_name) {
  // Held until the function returns, so the next capture starts only after the clip's version has
  // been restored and the work folder handled.
  std::lock_guard serial(capture_lock());

  // Preparation
  if (!resolve_client::rpc::is_bridge_reachable()) return std::unexpected(fail("DaVinci Resolve 未运行"));
  const std::string id = common::Uuid::new_v4().to_string();
  auto user_data = TAVRIN_TRY(storage_paths::user_data_dir(app));
  const fs::path library = repo::library_dir(user_data);
  const fs::path previews = user_data / "grade-previews";
  // The error_code overloads report failure through this variable instead of throwing; each call
  // overwrites it, so it is checked before the next one.
  std::error_code ec;
  fs::create_directories(library, ec);
  if (ec) return std::unexpected(fail("创建库目录失败: " + Error::io(ec).message()));
  auto temp = TAVRIN_TRY_MAP(app.paths().private_temp(),
                             [&](auto&& e) { return fail("创建临时目录失败: " + Error::io(e).message()); });
  const fs::path work = temp / "tavrin-grade" / id;
  ec = shell::create_private_dir(work);
  if (ec) return std::unexpected(fail("创建临时目录失败: " + Error::io(ec).message()));
  fs::create_directories(previews, ec);
  if (ec) return std::unexpected(fail("创建预览目录失败: " + Error::io(ec).message()));
  const std::string library_text = folder_text(library), work_text = folder_text(work);

  // The clip and the after still
  auto project = api::get_current_project();
  if (!project) return std::unexpected(fail("没有打开的项目"));
  auto timeline = TAVRIN_TRY_MAP(project->get_current_timeline(),
                                 [&](auto&& e) { return fail("获取时间线失败: " + shown(e)); });
  if (!timeline) return std::unexpected(fail("没有打开的时间线"));
  auto gallery = TAVRIN_TRY_MAP(project->get_gallery(), [&](auto&& e) { return fail("获取 Gallery 失败: " + shown(e)); });
  auto album = TAVRIN_TRY_MAP(gallery.get_current_still_album(),
                              [&](auto&& e) { return fail("获取当前相册失败: " + shown(e)); });
  auto clip = TAVRIN_TRY_MAP(timeline->get_current_video_item(),
                             [&](auto&& e) { return fail("获取当前片段失败: " + shown(e)); });
  if (!clip) return std::unexpected(fail("播放头位置没有视频片段"));
  auto after = TAVRIN_TRY_MAP(timeline->grab_still(), [&](auto&& e) { return fail("抓取静帧失败: " + shown(e)); });
  if (!after) return std::unexpected(fail("抓取静帧失败，请确保播放头位于视频片段上"));
  // A failed call returns at once, but a plain false is kept until the stills and the work folder
  // have been cleaned up.
  const bool drx_ok = TAVRIN_TRY_MAP(album.export_stills({*after}, library_text, id, "drx"),
                                     [&](auto&& e) { return fail("导出 DRX 失败: " + shown(e)); });
  if (auto r = album.export_stills({*after}, work_text, id + "_after", "jpg"); !r)
    common::log::warn(kCaptureTarget, "[ExportGrade] 导出 after 静帧失败: {}", shown(r.error()));

  // The before still, on a temporary version of the clip
  std::optional<api::GalleryStill> before;
  // Read before anything switches versions: without the name and type of the clip's own version
  // there would be no way back, so the before capture is skipped.
  auto own = clip->get_current_version();
  if (!own) {
    common::log::warn(kCaptureTarget, "[ExportGrade] 取不到当前色彩版本，跳过 before 捕获，before 回退 after: {}",
                      shown(own.error()));
  } else {
    // With an id starting "3f2a9c1e-" the name is "__tavrin_before_3f2a9c1e".
    const std::string temp_name = "__tavrin_before_" + id.substr(0, 8);
    auto captured = capture_before(*timeline, *clip, album, temp_name, work_text, id);
    // Runs whether or not the capture succeeded, since it may have failed after the switch.
    // Restoring comes before deletion so that the temporary version is no longer the loaded one
    // when it is deleted.
    if (auto back = clip->load_version_by_name(own->name, own->version_type); !back)
      common::log::error(kCaptureTarget, "[ExportGrade] 恢复原色彩版本失败: {}", shown(back.error()));
    if (auto del = clip->delete_version_by_name(temp_name, 0); !del)
      common::log::warn(kCaptureTarget, "[ExportGrade] 删除临时色彩版本失败: {}", shown(del.error()));
    if (captured.failure)
      common::log::warn(kCaptureTarget, "[ExportGrade] before 捕获失败，before 预览回退为 after: {}", *captured.failure);
    else
      before = std::move(captured.still);
  }

  // Clean-up of Resolve and previews
  std::vector<api::GalleryStill> stills{*after};
  if (before) stills.push_back(*before);
  if (auto r = album.delete_stills(stills); !r)
    common::log::warn(kCaptureTarget, "[ExportGrade] 清理临时静帧失败: {}", shown(r.error()));
  const fs::path after_img = previews / (id + ".after.jpg"), before_img = previews / (id + ".before.jpg");
  auto preview = [&](const fs::path& source, const fs::path& target) {
    if (auto r = image::downscale_jpg(source, target, kPreviewBound); !r)
      common::log::warn(kCaptureTarget, "[ExportGrade] 生成预览图失败 {}: {}", target.string(), r.error());
  };
  if (auto a = find_exported(work, id + "_after", "jpg")) preview(*a, after_img);
  auto b = find_exported(work, id + "_before", "jpg");
  // Without an exported before picture, the after picture fills both previews.
  if (!b) b = find_exported(work, id + "_after", "jpg");
  if (b) preview(*b, before_img);
  // Must follow the previews, whose sources lie in this folder.
  fs::remove_all(work, ec);
  if (!drx_ok) return std::unexpected(fail("导出 DRX 失败"));

  // Recording
  auto settings = color::GradeColorSettings::from_project(*project);
  // A true reply from the export is not taken as proof; the row needs the real path, so the file
  // is looked up by its id prefix.
  auto drx_file = find_exported(library, id, "drx");
  if (!drx_file) return std::unexpected(fail("DRX 导出返回成功但未找到产出文件"));
  auto pool = TAVRIN_TRY(database::managed_pool(app, [](std::string text) { return fail("写入 grade_previews 失败: " + text); }));
  // Inserted last, so a row is written only for a DRX file that was found on disk.
  TAVRIN_TRY_VOID_MAP(pool.execute("INSERT INTO grade_previews (id, product_id, display_name, drx_path, before_img, after_img, color_settings) "
                                   "VALUES (?1, NULL, ?2, ?3, ?4, ?5, ?6)",
                                   id, display_name, storage_paths::path_text(*drx_file), storage_paths::path_text(before_img),
                                   storage_paths::path_text(after_img), settings.to_json()),
                      [&](auto&& e) { return fail("写入 grade_previews 失败: " + e.message()); });
  return true;
}

}  // namespace tavrin_app_lib::grade::capture
