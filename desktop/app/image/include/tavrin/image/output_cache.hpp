#pragma once
// The output cache of generation tasks, one core for images and videos: the user data folder, then the
// kind's folder ("image" or "video"), then one folder per task id. Outputs are found again by their
// file-name stem ("0", "1", … or "output") and are written whole or not at all: a download goes to a
// hidden file in the kind's folder, beside the task folders, and is renamed into the task folder once
// it is complete, so an interrupted write never leaves a file that a lookup would count as cached.
//
//   auto dir = output_cache::make_task_dir(app, "video", task_id);
//   if (auto hit = output_cache::cached_with_stem(*dir, "output")) …
//   auto saved = output_cache::fetch(url, *dir, "output", choose_ext, {});
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
}

namespace tavrin_app_lib::image::output_cache {

// A task id from the cloud or the interface may name a folder only when it is not empty, not "." or
// "..", and holds no "/", NUL or other control character.
bool is_safe_task_id(std::string_view task_id);

// user data folder / kind / task id, without creating anything; none when the user data folder cannot
// be determined or the id may not name a folder.
std::optional<std::filesystem::path> task_dir_path(shell::App& app, std::string_view kind, std::string_view task_id);

// Creates the task folder with its parents. The user data folder's error, `FsError`
// "create_dir_all: …", or `InvalidParameters` for an id that may not name a folder.
error::Result<std::filesystem::path> make_task_dir(shell::App& app, std::string_view kind,
                                                                             std::string_view task_id);

// The first regular file (links followed) in the folder's listing order whose name without its last
// extension is exactly `stem`; none when there is none or the folder cannot be listed.
std::optional<std::filesystem::path> cached_with_stem(const std::filesystem::path& dir, std::string_view stem);

// Every regular file of the folder, hidden ones included, sorted by name byte by byte; empty when the
// folder cannot be listed.
std::vector<std::filesystem::path> list_output_files(const std::filesystem::path& dir);

// Chooses the extension once the body is on disk: its first bytes (up to 16), the answer's
// Content-Type (absent when missing or not visible ASCII) and the address.
using ChooseExt =
    std::function<std::string(std::string_view head, const std::optional<std::string>& content_type, std::string_view url)>;

enum class FetchFailure {
  Request,  // no answer (connection, TLS, time limit before the head)
  Status,   // an answer outside 200 to 299
  Body,     // the body was cut short, too large or stalled
  Write,    // the hidden file could not be written or moved into place
};

struct FetchError {
  FetchFailure where = FetchFailure::Request;
  std::string text;  // the HTTP client's or the file system's words; addresses cut before "?"
};

struct FetchOptions {
  std::uint64_t max_bytes = std::uint64_t{1} << 30;
};

// GET `url` into the hidden file, then rename it to `task_dir`/`stem`.`ext`, replacing a file of that
// name. The path written.
common::Expected<std::filesystem::path, FetchError> fetch(std::string_view url,
                                                                   const std::filesystem::path& task_dir,
                                                                   std::string_view stem, const ChooseExt& choose_ext,
                                                                   const FetchOptions& options = {});

// The media type of a Content-Type value, lower-cased, without parameters and surrounding blanks; none
// when there is no value.
std::optional<std::string> media_type(const std::optional<std::string>& content_type);

// The lower-cased last extension of the address's path (the part before "?"); the whole path, lower-cased,
// when it has no dot.
std::string url_extension(std::string_view url);

// What a task's creation remembers until its outputs are stored, by task id; taking an entry removes it.
template <class Snapshot>
class SnapshotStore {
 public:
  void put(std::string task_id, Snapshot snapshot) {
    std::lock_guard lock(mutex_);
    map_[std::move(task_id)] = std::move(snapshot);
  }
  // The remembered snapshot, or an empty one when none is.
  Snapshot take(const std::string& task_id) {
    std::lock_guard lock(mutex_);
    auto it = map_.find(task_id);
    if (it == map_.end()) return {};
    Snapshot out = std::move(it->second);
    map_.erase(it);
    return out;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Snapshot> map_;
};

// The address as logs and errors show it: cut before its first "?".
std::string redact(std::string_view url);

}  // namespace tavrin_app_lib::image::output_cache
