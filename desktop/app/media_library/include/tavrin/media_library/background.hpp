// The library keeping itself current: scans and batches with their progress, the watch set of the
// folder watcher, the removable-volume watcher with its catch-ups, watched folders and the volume
// registry's commands, and the events the interface hears about them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <unordered_set>
#include <variant>
#include <vector>

#include "common/record_decl.hpp"
#include "media_index/models.hpp"
#include "media_index/volume_info.hpp"
#include "tavrin/media_library/media_library.hpp"

namespace media_index::watcher {
struct IndexChange;
}

namespace tavrin_app_lib::media_library {

// ---- events

enum class IndexChangeKind { Indexed, Removed };
TAVRIN_ENUM(IndexChangeKind, "tavrin_app_lib::media_library", "", TAVRIN_VARIANT_DOC(Indexed, "indexed", " 文件已入库或更新"),
            TAVRIN_VARIANT_DOC(Removed, "removed", " 文件的行已删除"));

// "media-index-changed": the folder watcher indexed or removed one file.
struct MediaIndexChanged {
  std::string path;
  IndexChangeKind kind = IndexChangeKind::Indexed;
  bool operator==(const MediaIndexChanged&) const = default;
};
TAVRIN_RECORD(MediaIndexChanged, "tavrin_app_lib::media_library", " 文件监视器入库或删除了一个文件",
              TAVRIN_FIELD_DOC(path, " 文件路径"), TAVRIN_FIELD(kind));

// "media-volumes-changed": the set of mounted removable volumes changed; no payload.
struct MediaVolumesChanged : std::variant<std::monostate> {
  using variant::variant;
};
TAVRIN_UNION(MediaVolumesChanged, "tavrin_app_lib::media_library", " 已挂载的可移动盘集合变了；载荷为 null",
             common::untagged(), TAVRIN_ALT(0, Unit, "unit"));

// "media-volume-catchup-done": one catch-up of a plugged-in volume ended.
struct MediaVolumeCatchupDone {
  std::string volume_key;
  bool incomplete = false;
  bool operator==(const MediaVolumeCatchupDone&) const = default;
};
TAVRIN_RECORD(MediaVolumeCatchupDone, "tavrin_app_lib::media_library", " 一次插回补扫结束",
              TAVRIN_FIELD_DOC(volume_key, " 卷的键（卷 UUID）"),
              TAVRIN_FIELD_DOC(incomplete,
                               " 补扫没有做完：被主动任务让路、盘中途拔出、补扫失败等；为 false 时对账（及开启时的重扫）已完成"));

void emit_index_change(shell::App& app, const media_index::watcher::IndexChange& change);

// ---- the watch set

// The mount roots of the mounted volumes that are removable with a key, enrolled and not being
// caught up, in the order of the list.
std::vector<std::filesystem::path> select_volume_roots(const std::vector<media_index::volume_info::MountedVolume>& volumes,
                                                       const std::unordered_set<std::string>& enrolled,
                                                       const std::unordered_set<std::string>& catching_up);
// Rebuilds the watch set and replaces the folder watcher; failures are logged and keep the watcher.
void sync_watcher(shell::App& app);

// ---- the removable-volume watcher

// The keys that are also enrolled, in the order of the first list.
std::vector<std::string> enrolled_only(const std::vector<std::string>& keys, const std::vector<std::string>& enrolled);

// What the watcher remembers between its looks.
struct VolumeLook {
  std::vector<std::string> previous;
  bool baseline_pending = true;
};
// One look at the mounted volumes (the loop calls it every 3 seconds on the application's clock).
void volume_watch_pass(shell::App& app, VolumeLook& look);
// Starts the watcher on a thread of its own; its first look comes 3 seconds later.
void start_volume_watcher(shell::App& app);
// Stops it (at exit, and in tests); returns once the thread has ended.
void stop_volume_watcher(shell::App& app);
// One catch-up: reconcile, rescan when offline change sync is on; always ends with
// finish_volume_catchup, the rebuilt watch set and "media-volume-catchup-done".
void run_volume_catchup(shell::App& app, const std::string& key, Flag cancel);
// The reconcile and the optional rescan; true when the catch-up stopped short.
bool run_volume_catchup_inner(shell::App& app, const std::string& key, const Flag& cancel, bool offline_sync);

// ---- scans

// A folder given to scan or to watch: nothing when this process can list it; else InvalidParameters,
// "路径不存在或不是目录: {path}" for a path that names no folder (missing, a file), "目录无法读取:
// {path}: {reason}" for a folder (or a path to it) that is there but cannot be read, with the system's
// reason (no permission, an I/O error).
error::Result<void> check_readable_folder(const std::string& path);

namespace commands {
struct DirectoryScope {
  std::string path;
  bool recursive = false;
  bool operator==(const DirectoryScope&) const = default;
};
TAVRIN_RECORD(DirectoryScope, "tavrin_app_lib::media_library::commands", "", TAVRIN_PATH_FIELD(path),
              TAVRIN_FIELD_DOC(recursive, " 为 false 时只看这一层"));

struct IndexScope : std::variant<DirectoryScope, std::vector<std::string>> {
  using variant::variant;
};
TAVRIN_UNION(IndexScope, "tavrin_app_lib::media_library::commands", " 乐观索引的范围：一个目录，或一组文件",
             common::adjacently_tagged("kind", "data"),
             TAVRIN_ALT_DOC(0, Directory, "directory", " 由后端列出目录下的文件（图像序列合为一项）"),
             TAVRIN_ALT_EX(1, Paths, "paths", " 恰好这些文件，按此顺序（例如媒体池当前 bin）", common::kPath));

struct AddWatchedFolderResult {
  media_index::models::WatchedFolder folder;
  std::vector<std::string> replaced_paths;
  bool operator==(const AddWatchedFolderResult&) const = default;
};
TAVRIN_RECORD(AddWatchedFolderResult, "tavrin_app_lib::media_library::commands",
              " 添加监视目录的结果；replacedPaths 列出被新目录取代（删除）的子目录，界面据此提示用户",
              TAVRIN_FIELD_DOC(folder, " 新添加的监视目录"),
              TAVRIN_FIELD_DOC(replaced_paths, " 位于新目录之内、因此被删除的监视目录路径"));
}  // namespace commands

// Registration, one function per file of commands.
void register_scan_commands(shell::CommandTable& t);
void register_watched_folder_commands(shell::CommandTable& t);
void register_volume_commands(shell::CommandTable& t);
void export_background_types(shell::Builder& b);

}  // namespace tavrin_app_lib::media_library
