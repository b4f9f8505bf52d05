/*
 * Keeps a briefly cached list of mounted volumes and translates between absolute paths and a
 * storable pair of volume key and relative path. The list functions share one mutex-guarded cache,
 * while the path functions work purely on the list they are handed. Splitting picks the owning
 * volume by longest matching root and strips that root; resolving looks the key up again and joins
 * the stored part to wherever the volume is mounted now, so a removable volume may change its
 * mount point.
 */
#include "media_index/volume_info.hpp"

#include <chrono>
#include <mutex>

#include <common/clock.hpp>

#include "common/utf8.hpp"
#include "media_index/path_range.hpp"

namespace media_index::volume_info {

namespace {

struct Cache {
  std::mutex m;
  std::optional<std::pair<common::Clock::steady_time, std::vector<MountedVolume>>> entry;
  std::shared_ptr<common::Clock> clock;
  std::function<std::vector<MountedVolume>()> enumerate;
};

Cache& cache() {
  static Cache c;
  return c;
}

// Takes the cache mutex itself, so it must be called before the caller locks it.
std::shared_ptr<common::Clock> clock_of(Cache& c) {
  std::lock_guard lock(c.m);
  return c.clock ? c.clock : common::system_clock();
}

// Keeps a lone "/" intact, so the filesystem root does not turn into an empty string.
std::string_view trim_root(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  return root;
}

// Whether `root` leads `path` component by component.
bool leads(std::string_view root, std::string_view path) {
  root = trim_root(root);
  if (root.empty()) return false;
  // The boundary test below would look for a second slash at index 1 and reject "/home".
  if (root == "/") return path.starts_with('/');
  if (!path.starts_with(root)) return false;
  // Requires a component boundary: "/mnt/a" leads "/mnt/a/x" but not "/mnt/ab".
  return path.size() == root.size() || path[root.size()] == '/';
}

}  // namespace

std::vector<MountedVolume> list_mounted_volumes() {
  Cache& c = cache();
  auto clock = clock_of(c);
  std::function<std::vector<MountedVolume>()> enumerate;
  {
    std::lock_guard lock(c.m);
    if (c.entry && std::chrono::duration_cast<std::chrono::seconds>(clock->now() - c.entry->first).count() < 3)
      return c.entry->second;
    // Copied out so that a slow enumeration runs without the lock. Callers that miss at the same
    // time may each enumerate, and the last to finish sets the entry.
    enumerate = c.enumerate;
  }
  auto list = enumerate ? enumerate() : tavrin_fs::list_all_mounted_volumes();
  // Age counts from the end of the enumeration, so its duration does not eat into the three
  // seconds.
  auto now = clock->now();
  std::lock_guard lock(c.m);
  c.entry.emplace(now, list);
  return list;
}

void invalidate_cache() {
  std::lock_guard lock(cache().m);
  cache().entry.reset();
}

// The result points into volumes and is valid only while that vector lives unchanged; null means
// no root leads the path.
const MountedVolume* owning_volume(std::string_view path, const std::vector<MountedVolume>& volumes) {
  const MountedVolume* best = nullptr;
  std::size_t best_len = 0;
  for (const auto& v : volumes) {
    if (!leads(v.root, path)) continue;
    std::size_t len = trim_root(v.root).size();
    // The longest root wins, so "/mnt/a" beats "/" for "/mnt/a/x"; on equal length the later entry
    // wins.
    if (!best || len >= best_len) {
      best = &v;
      best_len = len;
    }
  }
  return best;
}

std::set<std::string> mounted_roots(const std::vector<MountedVolume>& volumes) {
  std::set<std::string> out;
  for (const auto& v : volumes) out.insert(v.root);
  return out;
}

std::pair<std::string, std::string> split_for_storage(std::string_view path, const std::vector<MountedVolume>& volumes) {
  // The roots are texts: the text of a folder leads the text of every path in it.
  std::string text = common::path_text(path);
  const MountedVolume* owner = owning_volume(text, volumes);
  // Other volumes, and removable ones without a key, fall through to an empty key and the whole
  // path text.
  if (owner && owner->kind == VolumeKind::Removable && !owner->key.empty()) {
    // With root "/Volumes/USB", "/Volumes/USB/a/b/" is stored as "a/b" and the root itself as an
    // empty string.
    std::string_view rest = std::string_view(text).substr(trim_root(owner->root).size());
    while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    return {owner->key, std::string(rest)};
  }
  return {std::string(), std::move(text)};
}

std::optional<std::filesystem::path> resolve_stored(std::string_view volume_key, std::string_view stored,
                                                    const std::vector<MountedVolume>& volumes) {
  // The stored text leads back to the path's bytes, those that are not UTF-8 included.
  const std::string bytes = common::path_bytes(stored);
  // The view now refers to the local bytes, which outlive its uses below.
  stored = bytes;
  // Without a key the stored text is already the whole path, and mounts are not consulted.
  if (volume_key.empty()) return std::filesystem::path(bytes);
  for (const auto& v : volumes) {
    if (v.key != volume_key) continue;
    if (stored.empty()) return std::filesystem::path(common::path_bytes(v.root));
    // Joined as bytes: a stored path that began with "/" must not replace the root.
    std::string joined = common::path_bytes(v.root);
    if (joined.empty() || joined.back() != '/') joined.push_back('/');
    while (!stored.empty() && stored.front() == '/') stored.remove_prefix(1);
    joined.append(stored);
    return std::filesystem::path(std::move(joined));
  }
  // The key is not in the given list, so the path has no location at present.
  return std::nullopt;
}

std::pair<std::string, std::optional<std::pair<std::string, std::string>>> split_dir_for_query(
    std::string_view dir, const std::vector<MountedVolume>& volumes) {
  auto [key, stored] = split_for_storage(dir, volumes);
  // No bounds means no path restriction: the directory is the volume's root, and the key alone
  // selects its contents.
  if (stored.empty()) return {std::move(key), std::nullopt};
  return {std::move(key), path_range::prefix_bounds(stored)};
}

namespace testing {
void set_clock(std::shared_ptr<common::Clock> clock) {
  std::lock_guard lock(cache().m);
  cache().clock = std::move(clock);
  cache().entry.reset();
}
void set_enumerator(std::function<std::vector<MountedVolume>()> enumerate) {
  std::lock_guard lock(cache().m);
  cache().enumerate = std::move(enumerate);
  cache().entry.reset();
}
}  // namespace testing

}  // namespace media_index::volume_info
