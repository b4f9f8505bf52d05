/*
 * Keeps the media index in step with watched folders through inotify and two threads. The reading
 * thread turns kernel events into file events and puts them on a queue; the processing thread
 * collects them per path, waits for a path to go quiet, then indexes the file or removes its row
 * according to what is on disk by then. New or moved folders and lost events become rescans, which
 * skip that wait. The queue and its end flags are guarded by one mutex, the table of watches by
 * another. Shutdown sets the stop flag, wakes both threads and joins them before the descriptors
 * are closed.
 */
#include "media_index/watcher.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include <common/clock.hpp>
#include <common/log.hpp>
#include <common/utf8.hpp>
#include <media_metadata/sequence.hpp>

#include "media_index/indexer.hpp"
#include "media_index/thumbnail_cache.hpp"
#include "media_index/volume.hpp"
#include "path_log.hpp"

namespace media_index::watcher {

namespace {

constexpr const char* kWatcherTarget = "media_index::watcher";
constexpr const char* kIndexerTarget = "media_index::indexer";
// How long a path must go without a new event before it is acted on, so that a file still being
// copied is not indexed at each write.
constexpr auto kDebounce = std::chrono::milliseconds(500);
constexpr auto kTimer = std::chrono::milliseconds(100);
constexpr std::uint32_t kMask = IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM |
                                IN_MOVED_TO | IN_EXCL_UNLINK;

using detail::text_of;

std::string list_text(const std::vector<fs::path>& paths) {
  std::string s = "[";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i) s += ", ";
    s += "\"" + text_of(paths[i]) + "\"";
  }
  return s + "]";
}

// Judges the last component only; a file inside a hidden folder is not hidden by this test.
bool hidden(const fs::path& p) { return p.filename().native().starts_with('.'); }

}  // namespace

struct FolderWatcher::State {
  explicit State(tavrin_app_lib::sql::Pool p) : pool(std::move(p)) {}
  tavrin_app_lib::sql::Pool pool;
  std::set<fs::path> roots;
  fs::path thumbnail_dir;
  OnChange on_change;
  std::shared_ptr<common::Clock> clock;
  std::function<media_metadata::Kits()> kits_of_owner;

  // The channel between the reading thread and the processing thread.
  std::mutex m;
  // Signalled on a new event, on stop and when the reader ends; next() checks for them in a fixed
  // order.
  std::condition_variable cv;
  std::deque<FileEvent> queue;
  bool senders_gone = false;
  bool stop = false;
  // Atomic, like turns, because the accessors read them from other threads without taking the
  // mutex.
  std::atomic<std::uint64_t> taken{0};
  std::atomic<std::uint64_t> turns{0};

  // inotify, touched by the reading thread (and by the constructor before that thread starts).
  int ino = -1;
  int wake = -1;
  mutable std::mutex watch_m;
  // Maps a watch descriptor to its folder. Kernel events carry the descriptor and a bare name, so
  // the full path can be rebuilt only from here.
  std::map<int, fs::path> dirs;
  std::thread reader;
  std::thread processor;

  void send(FileEvent e) {
    {
      std::lock_guard lock(m);
      // Once stop is set the queue has been cleared and nothing will read it again, so late events
      // are dropped.
      if (stop) return;
      queue.push_back(std::move(e));
    }
    cv.notify_all();
  }

  // ---- the reading side

  void add_watch(const fs::path& dir) {
    // IN_ONLYDIR makes the call fail if the path is no longer a folder. A failure costs this one
    // folder its watch and does not end the watcher.
    int wd = ::inotify_add_watch(ino, dir.c_str(), kMask | IN_ONLYDIR);
    if (wd < 0) {
      common::log::warn(kWatcherTarget, "[MediaIndex] 监听根注册失败，跳过 {}: {}", text_of(dir),
                        error::io_text({errno, std::system_category()}));
      return;
    }
    std::lock_guard lock(watch_m);
    // Adding a watch for a folder that already has one returns the same descriptor, so the entry
    // then takes the newest path.
    dirs[wd] = dir;
  }

  // A watch on the folder and on every folder under it (hidden folders, which scans never enter, left out).
  void add_tree(const fs::path& dir) {
    // The watch comes before the listing: a sub-folder created in between is then reported as an
    // event instead of being missed by both. The loop keeps the same order, since a folder is
    // entered on the increment after its own watch is set.
    add_watch(dir);
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      // is_directory follows links, so links to folders are ruled out separately.
      if (!it->is_directory(tec) || it->is_symlink(tec)) continue;
      if (hidden(it->path())) {
        it.disable_recursion_pending();
        continue;
      }
      add_watch(it->path());
    }
  }

  void remove_tree(const fs::path& dir) {
    std::lock_guard lock(watch_m);
    // The added slash keeps siblings apart: removing "/m/w" takes "/m/w/sub" along but not
    // "/m/w_x".
    const std::string prefix = dir.native() + "/";
    for (auto it = dirs.begin(); it != dirs.end();) {
      if (it->second == dir || it->second.native().starts_with(prefix)) {
        ::inotify_rm_watch(ino, it->first);
        it = dirs.erase(it);
      } else {
        ++it;
      }
    }
  }

  void handle(const inotify_event& ev) {
    // Must be tested first: an overflow belongs to no watch (its descriptor is -1), so the lookup
    // below would discard it. Which events were lost is unknown, hence the rescan of all roots.
    if (ev.mask & IN_Q_OVERFLOW) {
      std::vector<fs::path> all(roots.begin(), roots.end());
      common::log::warn(kWatcherTarget, "[MediaIndex] 文件系统事件被丢弃（{}），触发重扫", list_text(all));
      send(Rescan{std::move(all)});
      return;
    }
    fs::path dir;
    {
      std::lock_guard lock(watch_m);
      auto it = dirs.find(ev.wd);
      // Events may still arrive for a watch that remove_tree has dropped, among them the
      // IN_IGNORED that the removal itself causes.
      if (it == dirs.end()) return;
      if (ev.mask & IN_IGNORED) {
        dirs.erase(it);
        return;
      }
      // The path is copied out so that the lock ends here; add_tree and remove_tree take the same
      // mutex, which is not recursive.
      dir = it->second;
    }
    // An event without a name concerns the watched folder itself, not an entry in it.
    if (ev.len == 0 || ev.name[0] == '\0') return;
    fs::path path = dir / ev.name;
    if (ev.mask & IN_ISDIR) {
      if (hidden(path)) return;
      if (ev.mask & (IN_CREATE | IN_MOVED_TO)) {
        // Files copied in before the folder's watch existed are found by the rescan's walk.
        add_tree(path);
        send(Rescan{{path}});
      } else if (ev.mask & IN_MOVED_FROM) {
        // Rows under a folder moved away go with the sweep of its parent's rescan.
        remove_tree(path);
        send(Rescan{{path}});
      }
      return;
    }
    if (!media_metadata::video_type::is_indexable_video(path)) return;
    // The kind matters little later on, because process_ready looks at the disk again. That is why
    // a file moved away can be sent as Modified and still end in a removal.
    if (ev.mask & IN_CREATE) send(Created{std::move(path)});
    else if (ev.mask & IN_DELETE) send(Removed{std::move(path)});
    else if (ev.mask & (IN_CLOSE_WRITE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO)) send(Modified{std::move(path)});
  }

  void read_loop() {
    // The kernel writes inotify_event records straight into the buffer, so it needs their
    // alignment.
    alignas(inotify_event) char buf[64 * 1024];
    pollfd fds[2] = {{ino, POLLIN, 0}, {wake, POLLIN, 0}};
    for (;;) {
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      // The wake descriptor is checked before inotify, so shutdown does not wait for a backlog of
      // events.
      if (fds[1].revents) break;
      if (!(fds[0].revents & POLLIN)) continue;
      ssize_t len = ::read(ino, buf, sizeof buf);
      if (len <= 0) {
        if (len < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        break;
      }
      for (char* p = buf; p < buf + len;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        handle(*ev);
        // Records vary in length: ev->len counts the name with its padding, and a step of the
        // header size alone would land inside the name.
        p += sizeof(inotify_event) + ev->len;
      }
    }
    {
      std::lock_guard lock(m);
      // Set on leaving the loop for whatever reason, so the processing thread does not wait for
      // events that cannot come.
      senders_gone = true;
    }
    cv.notify_all();
  }

  // ---- the processing side

  enum class Wait { Event, Timer, Stopped, Closed };

  // Waits for the next event, for at most one timer interval from the call. Stop wins over queued
  // events, while a gone reader is reported only after the queue is empty, so what it sent before
  // is still handed out.
  Wait next(FileEvent& out) {
    const auto deadline = clock->now() + kTimer;
    // The condition variable runs on real time. With another clock it wakes each millisecond and
    // asks that clock again, so a deadline passes when the supplied clock says so.
    const bool system = dynamic_cast<common::SystemClock*>(clock.get()) != nullptr;
    std::unique_lock lock(m);
    for (;;) {
      if (stop) return Wait::Stopped;
      if (!queue.empty()) {
        out = std::move(queue.front());
        queue.pop_front();
        ++taken;
        return Wait::Event;
      }
      if (senders_gone) return Wait::Closed;
      if (clock->now() >= deadline) return Wait::Timer;
      if (system) cv.wait_until(lock, deadline);
      else cv.wait_for(lock, std::chrono::milliseconds(1));
    }
  }

  // Asked again for each piece of work, so a change on the owner's side takes effect without a new
  // watcher.
  media_metadata::Kits current_kits() const { return kits_of_owner ? kits_of_owner() : media_metadata::Kits{}; }

  void index_path(const fs::path& path) {
    auto r = indexer::index_and_assess(path, pool, thumbnail_dir, false, true, current_kits());
    if (!r) {
      common::log::warn(kWatcherTarget, "[MediaIndex] Index failed for {}: {}", text_of(path), r.error().display());
      return;
    }
    // False means the row was already current: nothing changed, so no one is notified.
    if (!r->first) return;
    common::log::debug(kWatcherTarget, "[MediaIndex] Indexed: {}", text_of(path));
    notify_change(on_change, IndexChange{IndexChange::Kind::Indexed, common::path_text(path.native())});
  }

  // Deletes a row only after several checks, since a path that seems missing may be on an
  // unplugged volume or briefly unreadable. The row must exist, the file must be confirmed gone by
  // a fresh status call, and its volume must be reachable; otherwise the row stays.
  void remove_path(const fs::path& path) {
    auto [key, stored] = indexer::storage_key(path.native());
    auto fail = [&](const error::Error& e) {
      common::log::warn(kWatcherTarget, "[MediaIndex] 删除失败 {}: {}", text_of(path), e.display());
    };
    auto row = pool.fetch_optional<std::int64_t>("SELECT id FROM media_assets WHERE volume_key = ?1 AND file_path = ?2",
                                                 key, stored);
    // The outer result is the query's failure, the inner optional the absence of a row, which is
    // no error.
    if (!row) return fail(error::Error(row.error()));
    if (!*row) return;
    auto st = indexer::file_status(path);
    if (st) return;
    if (!indexer::is_confirmed_gone(st.error())) {
      common::log::warn(kIndexerTarget, "[MediaIndex] stat 失败但不确认文件已删除，保留该行: {} ({})", text_of(path),
                        error::io_kind_name(st.error()));
      return;
    }
    if (!volume::volume_confirmed_reachable(key, stored, volume_info::list_mounted_volumes())) {
      common::log::debug(kIndexerTarget, "[MediaIndex] 卷不可达，跳过删除: {}", text_of(path));
      return;
    }
    auto deleted = pool.transaction([&](tavrin_app_lib::sql::Connection& tx) { return indexer::delete_asset(tx, **row); });
    if (!deleted) return fail(deleted.error());
    // Comes after the transaction has succeeded, so a failed deletion leaves the pictures of the
    // surviving row in place.
    thumbnail_cache::remove_thumbnails(thumbnail_dir, deleted->second);
    notify_change(on_change, IndexChange{IndexChange::Kind::Removed, common::path_text(path.native())});
  }

  // Aligns the index with the disk folder by folder. A path outside the roots, one without a
  // parent, or a failed alignment leads to a single reconciliation of the whole library at the
  // end, however many paths called for it.
  void handle_rescan(const std::vector<fs::path>& paths) {
    bool needs_reconcile = false;
    std::atomic<bool> never{false};
    const media_metadata::Kits kits = current_kits();
    for (const auto& path : paths) {
      if (!is_under_watched(path, roots)) {
        common::log::debug(kWatcherTarget, "[MediaIndex] 重扫范围不在监听根内，跳过: {}", text_of(path));
        needs_reconcile = true;
        continue;
      }
      std::error_code ec;
      // A folder that was moved away is no longer a directory here, so its parent is aligned
      // instead.
      fs::path folder = fs::is_directory(path, ec) ? path : path.parent_path();
      if (folder.empty()) {
        needs_reconcile = true;
        continue;
      }
      auto r = indexer::align_directory(std::nullopt, folder, true, pool, thumbnail_dir, never, nullptr, true, kits);
      if (!r) {
        common::log::warn(kWatcherTarget, "[MediaIndex] 重扫 {} 失败，退回全库对账: {}", text_of(folder), r.error().display());
        needs_reconcile = true;
      } else {
        common::log::info(kWatcherTarget, "[MediaIndex] 重扫补齐: {}", text_of(folder));
      }
    }
    if (!needs_reconcile) return;
    auto r = indexer::reconcile_library(pool, std::nullopt, thumbnail_dir, kits);
    if (!r) common::log::warn(kWatcherTarget, "[MediaIndex] 重扫对账失败: {}", r.error().display());
    else if (r->first > 0 || r->second > 0)
      common::log::info(kWatcherTarget, "[MediaIndex] 重扫对账：{} 行已删, {} 行已重索引", r->first, r->second);
  }

  void process_ready(std::map<fs::path, std::pair<FileEvent, common::Clock::steady_time>>& pending) {
    const auto now = clock->now();
    std::vector<std::pair<fs::path, bool>> ready;
    for (auto it = pending.begin(); it != pending.end();) {
      auto age = now - it->second.second;
      // A clock that steps back gives a negative age, which counts as zero: the path keeps
      // waiting.
      if (age < common::Clock::steady_time::duration::zero()) age = {};
      if (age < kDebounce) {
        ++it;
        continue;
      }
      std::error_code ec;
      // The disk decides, not the event: a file deleted and written again within the wait is
      // indexed. An error also reads as missing, which is harmless to the row because remove_path
      // checks the status itself.
      bool exists = fs::exists(it->first, ec);
      ready.emplace_back(it->first, exists);
      it = pending.erase(it);
    }
    for (const auto& [path, exists] : order_ready(std::move(ready))) {
      if (!is_under_watched(path, roots)) continue;
      if (exists) index_path(path);
      else remove_path(path);
    }
  }

  void process_loop() {
    std::map<fs::path, std::pair<FileEvent, common::Clock::steady_time>> pending;
    for (;;) {
      FileEvent ev;
      switch (next(ev)) {
        case Wait::Stopped:
          common::log::info(kWatcherTarget, "[MediaIndex] Watcher event processor stopped");
          return;
        case Wait::Closed:
          return;
        case Wait::Timer:
          process_ready(pending);
          ++turns;
          break;
        case Wait::Event:
          if (auto* r = std::get_if<Rescan>(&ev)) {
            handle_rescan(r->paths);
          } else {
            fs::path path = std::visit(
                [](const auto& e) -> fs::path {
                  if constexpr (std::is_same_v<std::decay_t<decltype(e)>, Rescan>) return {};
                  else return e.path;
                },
                ev);
            // A further event for the path replaces the entry and restarts its wait: events at 0
            // and 300 ms make it ready at 800 ms, not 500.
            pending.insert_or_assign(std::move(path), std::pair{std::move(ev), clock->now()});
          }
          break;
      }
    }
  }
};

// Compares whole components, so "/m/w_x/c.mp4" is not under "/m/w", and a root counts as under
// itself. The test is on the text of the paths alone: links and ".." are not resolved.
bool is_under_watched(const fs::path& path, const std::set<fs::path>& roots) {
  for (const auto& root : roots) {
    auto r = root.begin(), p = path.begin();
    for (; r != root.end() && p != path.end() && *r == *p; ++r, ++p) {
    }
    // A trailing separator of the root leaves an empty last component.
    if (r != root.end() && r->empty() && std::next(r) == root.end()) r = root.end();
    if (r == root.end()) return true;
  }
  return false;
}

// Puts existing files before missing ones and keeps the order within both groups. For a rename
// from a.mp4 to b.mp4, b is indexed while a's row is still there to take values from, and the
// shared picture keeps a row throughout.
std::vector<std::pair<fs::path, bool>> order_ready(std::vector<std::pair<fs::path, bool>> ready) {
  std::stable_partition(ready.begin(), ready.end(), [](const auto& e) { return e.second; });
  return ready;
}

void notify_change(const OnChange& on_change, const IndexChange& change) {
  // Both the pointer and the function it leads to may be empty.
  if (on_change && *on_change) (*on_change)(change);
}

Result<std::unique_ptr<FolderWatcher>> FolderWatcher::create(tavrin_app_lib::sql::Pool pool,
                                                             std::set<fs::path> roots, fs::path thumbnail_dir,
                                                             OnChange on_change, Options options) {
  auto s = std::make_shared<State>(std::move(pool));
  // These fields are filled before the first thread starts and not written afterwards, so both
  // threads read them without a lock.
  s->roots = std::move(roots);
  s->thumbnail_dir = std::move(thumbnail_dir);
  s->on_change = std::move(on_change);
  s->clock = options.clock ? options.clock : common::system_clock();
  s->kits_of_owner = std::move(options.kits);
  // The processing thread starts before any root is watched. It and the reader below run for the
  // watcher's whole life (a pool worker taken for good): threads of their own.
  s->processor = std::thread([s] { s->process_loop(); });
  s->ino = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  s->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->ino < 0 || s->wake < 0) {
    const int err = errno;
    {
      std::lock_guard lock(s->m);
      // The processing thread already runs and must be ended before returning; this makes next()
      // report Closed.
      s->senders_gone = true;
    }
    s->cv.notify_all();
    s->processor.join();
    if (s->ino >= 0) ::close(s->ino);
    if (s->wake >= 0) ::close(s->wake);
    return std::unexpected(error::Error(error::Watch{{err, std::system_category()}}));
  }
  for (const auto& root : s->roots) {
    std::error_code ec;
    // A root that is not a folder now gets no watch, and creation still succeeds.
    if (!fs::is_directory(root, ec)) continue;
    s->add_tree(root);
  }
  s->reader = std::thread([s] { s->read_loop(); });
  return std::unique_ptr<FolderWatcher>(new FolderWatcher(std::move(s)));
}

FolderWatcher::~FolderWatcher() {
  {
    std::lock_guard lock(state_->m);
    state_->stop = true;
    state_->queue.clear();
  }
  state_->cv.notify_all();
  const std::uint64_t one = 1;
  (void)!::write(state_->wake, &one, sizeof one);  // fails only when a wake-up is already pending
  // Both joins come before the closes, because the reader polls these descriptors until it ends.
  // The processing thread first finishes the work it is in.
  if (state_->reader.joinable()) state_->reader.join();
  if (state_->processor.joinable()) state_->processor.join();
  ::close(state_->ino);
  ::close(state_->wake);
}

// Counts events taken off the queue, which may still be in work; timer_turns counts a turn only
// when its work is done.
std::uint64_t FolderWatcher::events_taken() const { return state_->taken.load(); }
std::uint64_t FolderWatcher::timer_turns() const { return state_->turns.load(); }

std::size_t FolderWatcher::watches() const {
  std::lock_guard lock(state_->watch_m);
  return state_->dirs.size();
}

// Runs on the caller's thread. The overflow branch reads just the roots and sends through the
// locked queue, so it does not disturb the reader.
void FolderWatcher::deliver_overflow_for_tests() {
  inotify_event ev{};
  ev.wd = -1;
  ev.mask = IN_Q_OVERFLOW;
  state_->handle(ev);
}

}  // namespace media_index::watcher
