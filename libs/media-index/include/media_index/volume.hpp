#pragma once
// Which volume root a path belongs to, and whether that volume answers right now. The reachability
// check guards every deletion of rows whose files were not found: a dead share or an unplugged card
// must never pass for deleted files.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "media_index/volume_info.hpp"

namespace common {
class Clock;
}

namespace media_index::volume {

// The external mount bases: "/Volumes/", "/media/<user>/", "/run/media/<user>/", "/mnt/".
std::vector<std::string> external_mount_bases();
// A base followed by a non-empty first component ("/media/u/CARD/a.mov" gives "/media/u/CARD"), else "/".
std::string volume_root(std::string_view path);
// True when the set is empty; otherwise whether it holds the path's volume root.
bool root_mounted(std::string_view path, const std::set<std::string>& mounted_roots);

void invalidate_cache();
// Probes the volume roots of the paths: reachable when the root's status comes back within 500 ms.
// Answers are reused for 4 seconds. A root keeps at most one probe in flight: while an overrun probe
// is outstanding the root answers unreachable at once instead of stranding another thread.
std::map<std::string, bool> probe_volumes_of(const std::vector<std::string>& paths);
// A removable key: whether a mounted volume has it (no probe). The empty key: whether the absolute
// path's volume root is mounted and answers the probe.
bool volume_confirmed_reachable(std::string_view volume_key, std::string_view stored,
                                const std::vector<volume_info::MountedVolume>& volumes);

namespace testing {
void set_clock(std::shared_ptr<common::Clock> clock);
// The status call of a probe (stat of the root, following links); restored with an empty function.
void set_stat(std::function<std::error_code(const std::string& root)> stat);
// Probes started and not yet returned.
std::size_t probes_in_flight();
}  // namespace testing

}  // namespace media_index::volume
