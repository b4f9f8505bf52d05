#pragma once
// The folder watcher: keeps the index in step with the disk between scans. A thread reads inotify
// (a watch on every folder under each root) and only feeds an unbounded channel; a second thread
// debounces the events (a path is ready 500 ms after its last event, looked for when 100 ms pass
// without events, both on the injectable clock), indexes existing files, removes the rows of files
// confirmed gone on a volume confirmed there, and rescans folders when events were dropped.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <media_metadata/kits.hpp>
#include <tavrin/sql/sql.hpp>

#include "media_index/error.hpp"

namespace common {
class Clock;
}

namespace media_index::watcher {

namespace fs = std::filesystem;

struct Created {
  fs::path path;
};
struct Modified {
  fs::path path;
};
struct Removed {
  fs::path path;
};
struct Rescan {
  std::vector<fs::path> paths;
};
using FileEvent = std::variant<Created, Modified, Removed, Rescan>;

// What the watcher reports: the row of a file was deleted, or a file was indexed.
struct IndexChange {
  enum class Kind { Removed, Indexed };
  Kind kind = Kind::Indexed;
  std::string path;  // absolute, its text (common::path_text)
  bool operator==(const IndexChange&) const = default;
};
using OnChange = std::shared_ptr<const std::function<void(const IndexChange&)>>;

// Whether some root leads the path component by component (a root is under itself).
bool is_under_watched(const fs::path& path, const std::set<fs::path>& roots);
// Existing files first, then missing ones; each group keeps its order.
std::vector<std::pair<fs::path, bool>> order_ready(std::vector<std::pair<fs::path, bool>> ready);
void notify_change(const OnChange& on_change, const IndexChange& change);

class FolderWatcher {
public:
  struct Options {
    std::shared_ptr<common::Clock> clock;  // the system clock when null
    // The camera kits each indexing and rescan reads its files with, asked for when that work starts (so a
    // change of the owner's kits reaches the work after it); no kits when empty.
    std::function<media_metadata::Kits()> kits;
  };

  // Starts the processing thread, then watches each root that can be read (a root that cannot is
  // skipped). The error is the Watch variant when inotify itself cannot be had.
  static Result<std::unique_ptr<FolderWatcher>> create(tavrin_app_lib::sql::Pool pool,
                                                       std::set<fs::path> roots,
                                                       fs::path thumbnail_dir, OnChange on_change,
                                                       Options options = {});
  // Stops watching; work under way finishes, events not yet ready are dropped.
  ~FolderWatcher();
  FolderWatcher(const FolderWatcher&) = delete;
  FolderWatcher& operator=(const FolderWatcher&) = delete;

  // Events the processing thread has taken from the channel so far (tests, diagnostics).
  std::uint64_t events_taken() const;
  // Timer turns completed (each looks for ready paths).
  std::uint64_t timer_turns() const;
  // Folders under watch now.
  std::size_t watches() const;
  // Delivers an inotify queue overflow as the kernel would (tests).
  void deliver_overflow_for_tests();

  struct State;

private:
  explicit FolderWatcher(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace media_index::watcher
