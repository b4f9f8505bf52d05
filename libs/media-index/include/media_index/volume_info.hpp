#pragma once
// The mounted volumes (cached for 3 seconds) and the storage form of a path: the pair (volume key,
// stored path) under which the library keeps a file. On a removable volume with a UUID the key is
// that UUID and the path is relative to the volume's root, so the rows survive unplugging and a
// remount elsewhere; every other file keeps the empty key and its absolute path.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tavrin_fs/volumes.hpp>

namespace common {
class Clock;
}

namespace media_index::volume_info {

using tavrin_fs::MountedVolume;
using tavrin_fs::VolumeKind;

// The mounted volumes in mount order; from the cache while it is younger than 3 seconds.
std::vector<MountedVolume> list_mounted_volumes();
void invalidate_cache();

// The volume whose root leads the path (its text, common::path_text) component by component, the longest
// root winning (the later one on a tie); none when no root leads it.
const MountedVolume* owning_volume(std::string_view path, const std::vector<MountedVolume>& volumes);
std::set<std::string> mounted_roots(const std::vector<MountedVolume>& volumes);
// (key, path relative to the root) on a removable volume with a key, else ("", the path). `path` is the
// path's bytes, as a name is on disk and as the commands receive a path argument (never its text: the text
// of a name is itself a valid name, of another file); the stored path is their text (common::path_text),
// which leads back to exactly those bytes.
std::pair<std::string, std::string> split_for_storage(std::string_view path, const std::vector<MountedVolume>& volumes);
// Where a stored file is now: the empty key gives the stored path itself; otherwise the first volume
// with that key joined with the stored path; none when the volume is not mounted.
std::optional<std::filesystem::path> resolve_stored(std::string_view volume_key, std::string_view stored,
                                                    const std::vector<MountedVolume>& volumes);
// The rows under a directory: its key and, unless it is a removable volume's root, the path bounds.
std::pair<std::string, std::optional<std::pair<std::string, std::string>>> split_dir_for_query(
    std::string_view dir, const std::vector<MountedVolume>& volumes);

namespace testing {
// The clock of the cache's age (the system clock when null).
void set_clock(std::shared_ptr<common::Clock> clock);
// Replaces the system's enumeration (restored with an empty function).
void set_enumerator(std::function<std::vector<MountedVolume>()> enumerate);
}  // namespace testing

}  // namespace media_index::volume_info
