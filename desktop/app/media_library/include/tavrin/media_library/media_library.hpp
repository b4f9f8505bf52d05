// The media library service: the state its commands and tasks share, the thumbnail cache folder,
// the browsing commands over the media index, saved filters, thumbnail probes, single-file indexing
// and covers taken from Resolve's playhead.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>
#include "common/result.hpp"

#include "common/record_decl.hpp"
#include "media_index/error.hpp"
#include "media_index/library.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/error.hpp"

namespace media_index::watcher {
class FolderWatcher;
}

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
class Builder;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::media_library {

using Flag = std::shared_ptr<std::atomic<bool>>;

// Shared by every command and task of the library; copies share the same slots, flags and map.
struct MediaLibraryState {
  struct WatcherSlot {
    std::shared_mutex m;
    std::unique_ptr<media_index::watcher::FolderWatcher> watcher;
    ~WatcherSlot();
  };
  struct FlagSlot {
    std::shared_mutex m;
    Flag flag;
  };
  struct Catchups {
    std::shared_mutex m;
    std::unordered_map<std::string, Flag> flags;
  };

  std::shared_ptr<WatcherSlot> watcher;
  Flag scanning;
  Flag scan_cancel;
  std::shared_ptr<std::atomic<std::int64_t>> last_reconcile_at;
  Flag cover_batch_running;
  Flag cover_batch_cancel;
  Flag reindex_running;
  Flag reindex_cancel;
  std::shared_ptr<FlagSlot> optimistic_batch;
  std::shared_ptr<Catchups> volume_catchups;

  static MediaLibraryState make();
  // Stops and releases the watcher held so far, then keeps the given one (or none).
  void set_watcher(std::unique_ptr<media_index::watcher::FolderWatcher> next) const;
  std::unordered_set<std::string> volume_catchup_keys() const;
  // A fresh flag, or none while a catch-up of the key is in flight.
  Flag begin_volume_catchup(const std::string& key) const;
  void cancel_volume_catchup(const std::string& key) const;
  void finish_volume_catchup(const std::string& key) const;
  // A fresh flag; the previous batch's flag is raised.
  Flag start_optimistic_batch() const;
  void cancel_optimistic_batch() const;
  // A scan, a cover or thumbnail batch, or a reindex batch is running.
  bool active_job() const;
};

// <cache>/media-library/thumbnails; not created here.
common::Expected<std::filesystem::path, std::error_code> thumbnail_cache_dir(const shell::App& app);
// The same, for a command: failing "缩略图缓存目录初始化失败: …".
error::Result<std::filesystem::path> thumbnail_root(const shell::App& app);
// "media-library.offline-sync" of the settings store is exactly true.
bool offline_sync_enabled(shell::App& app);
// The hash of a library file by its path (storage form over the mounted volumes); none without a row.
sql::SqlResult<std::optional<std::string>> lookup_asset_hash(const sql::Pool& pool,
                                                                               std::string_view path);

// The payload of "thumbnail-refreshed": the media file's path.
struct ThumbnailRefreshed : std::variant<std::string> {
  using variant::variant;
};
TAVRIN_UNION(ThumbnailRefreshed, "tavrin_app_lib::media_library", " 某文件的缩略图已更新：载荷为该媒体文件的路径",
             common::untagged(), TAVRIN_ALT(0, Path, "path"));
// Tells that the thumbnail of the file at `path` (its bytes) was refreshed; the event names it by its text.
void emit_thumbnail_refreshed(shell::App& app, const std::string& path);

namespace thumbnail {
struct ThumbProbeResult {
  std::string path;
  std::int64_t mtime = 0;
  bool operator==(const ThumbProbeResult&) const = default;
};
TAVRIN_RECORD(ThumbProbeResult, "tavrin_app_lib::thumbnail", "", TAVRIN_FIELD_DOC(path, " 缓存缩略图文件路径"),
              TAVRIN_FIELD_DOC(mtime, " 该文件的修改时间（Unix 秒），界面以 ?m= 附在地址后"));
error::Result<std::optional<ThumbProbeResult>> thumbnail_probe(shell::App& app,
                                                                                         const std::string& file_path);
// One background re-index of the file; "thumbnail-refreshed" when it succeeded.
void spawn_refresh(shell::App& app, std::string path);
}  // namespace thumbnail

namespace cover {
struct SetCoverResult {
  std::string file_path;
  std::string file_name;
  bool newly_indexed = false;
  bool operator==(const SetCoverResult&) const = default;
};
TAVRIN_RECORD(SetCoverResult, "tavrin_app_lib::media_library::cover", "",
              TAVRIN_FIELD_DOC(file_path, " 播放头下片段的媒体文件路径（Resolve 报告的原样）"),
              TAVRIN_FIELD_DOC(file_name, " 路径的最后一段"),
              TAVRIN_FIELD_DOC(newly_indexed,
                               " 文件原本不在库中、由本次调用入库：它不在界面当前的搜索结果里"));
error::Result<std::filesystem::path> tmp_still_path(const shell::App& app, std::string_view hash);
std::optional<double> parse_resolution(std::string_view text);
error::Result<void> ensure_hash_shape(std::string_view hash);
error::Result<SetCoverResult> set_cover_from_playhead(shell::App& app);
}  // namespace cover

namespace commands {
struct MediaAssetQueryResult {
  std::vector<media_index::models::MediaAsset> assets;
  std::int64_t total = 0;
};
TAVRIN_RECORD(MediaAssetQueryResult, "tavrin_app_lib::media_library::commands", "", TAVRIN_FIELD(assets),
              TAVRIN_FIELD(total));
struct MediaAssetPage {
  std::vector<media_index::models::MediaAssetView> views;
  std::int64_t total = 0;
  std::int64_t hidden_offline = 0;
};
TAVRIN_RECORD(MediaAssetPage, "tavrin_app_lib::media_library::commands", " 分页查询结果", TAVRIN_FIELD(views),
              TAVRIN_FIELD(total),
              TAVRIN_FIELD_DOC(hidden_offline,
                               " 只看已挂载时被隐藏的离线素材数（未开启该筛选时为 0）"));
}  // namespace commands

// An index error as the interface receives it: kind "mediaIndex" with the index's display text.
error::Error index_error(const media_index::error::Error& e);

void manage_media_library_state(shell::App& app);
void register_media_library_commands(shell::CommandTable& table);
void export_media_library_types(shell::Builder& b);

}  // namespace tavrin_app_lib::media_library
