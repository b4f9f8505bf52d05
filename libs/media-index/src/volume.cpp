/*
 * Decides whether the volumes behind media paths answer, without letting a hung mount block the
 * caller for long. Paths are reduced to volume roots, and each distinct root is answered from a
 * short-lived cache, by joining a probe already running, or by a new stat on the blocking pool.
 * Callers wait up to a deadline; a probe that overruns counts as unreachable and stays registered
 * until its stat returns, so a hung root does not collect one stuck job per call. The cache mutex
 * and a probe's mutex are not held together.
 */
#include "media_index/volume.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>

#include <common/clock.hpp>
#include <common/thread_pool.hpp>

namespace media_index::volume {

namespace {

using Clock = common::Clock;
constexpr auto kProbeTimeout = std::chrono::milliseconds(500);

struct Probe {
  std::mutex m;
  std::condition_variable cv;
  // The mutex guards done and reachable; deadline is set before the probe is shared and then stays
  // fixed.
  bool done = false;
  bool reachable = false;
  Clock::steady_time deadline;
};

struct ProbeCache {
  std::mutex m;
  std::map<std::string, std::pair<Clock::steady_time, bool>> answers;
  std::map<std::string, std::shared_ptr<Probe>> in_flight;
  // An empty clock or stat selects the system one.
  std::shared_ptr<Clock> clock;
  std::function<std::error_code(const std::string&)> stat;
};

ProbeCache& cache() {
  static ProbeCache c;
  return c;
}

std::error_code system_stat(const std::string& root) {
  struct stat st {};
  if (::stat(root.c_str(), &st) == 0) return {};
  return {errno, std::system_category()};
}

// Waits for the probe's answer until its deadline on `clock`; false when it has none by then.
bool await(Probe& p, Clock& clock) {
  std::unique_lock lock(p.m);
  // Another clock can advance without notifying the condition variable, so it is re-read about
  // every millisecond of real time.
  if (dynamic_cast<common::SystemClock*>(&clock)) {
    p.cv.wait_until(lock, p.deadline, [&] { return p.done; });
  } else {
    while (!p.done && clock.now() < p.deadline) p.cv.wait_for(lock, std::chrono::milliseconds(1));
  }
  // An answer that is already in counts even when the deadline has passed.
  return p.done && p.reachable;
}

}  // namespace

std::vector<std::string> external_mount_bases() {
  std::vector<std::string> bases = {"/Volumes/"};
  std::string user = tavrin_fs::current_user();
  // A name containing a slash would add path components and shift which component volume_root
  // takes as the volume.
  if (!user.empty() && user.find('/') == std::string::npos) {
    bases.push_back("/media/" + user + "/");
    bases.push_back("/run/media/" + user + "/");
  }
  bases.push_back("/mnt/");
  return bases;
}

// Yields the base plus one component: "/Volumes/USB/a.jpg" gives "/Volumes/USB". A path outside
// the bases, or a bare "/Volumes/", gives "/".
std::string volume_root(std::string_view path) {
  for (const auto& base : external_mount_bases()) {
    if (!path.starts_with(base)) continue;
    std::string_view rest = path.substr(base.size());
    std::string_view first = rest.substr(0, rest.find('/'));
    if (first.empty()) return "/";
    return base + std::string(first);
  }
  return "/";
}

bool root_mounted(std::string_view path, const std::set<std::string>& mounted_roots) {
  // An empty set rules nothing out, so the decision falls to the probe.
  if (mounted_roots.empty()) return true;
  return mounted_roots.contains(volume_root(path));
}

// Running probes stay registered, so the next call joins them instead of starting a second stat.
void invalidate_cache() {
  std::lock_guard lock(cache().m);
  cache().answers.clear();
}

std::map<std::string, bool> probe_volumes_of(const std::vector<std::string>& paths) {
  ProbeCache& c = cache();
  std::set<std::string> roots;
  for (const auto& p : paths) roots.insert(volume_root(p));

  std::map<std::string, bool> result;
  std::vector<std::pair<std::string, std::shared_ptr<Probe>>> waits;
  std::vector<std::pair<std::string, std::shared_ptr<Probe>>> starts;
  std::shared_ptr<Clock> clock;
  std::function<std::error_code(const std::string&)> stat;
  {
    std::lock_guard lock(c.m);
    clock = c.clock ? c.clock : common::system_clock();
    stat = c.stat ? c.stat : system_stat;
    const auto now = clock->now();
    for (const auto& root : roots) {
      // The cast drops fractions, so an answer aged 3.9 s is still used and one aged 4.0 s is not.
      if (auto it = c.answers.find(root);
          it != c.answers.end() && std::chrono::duration_cast<std::chrono::seconds>(now - it->second.first).count() <= 3) {
        result[root] = it->second.second;
        continue;
      }
      if (auto it = c.in_flight.find(root); it != c.in_flight.end()) {
        // Another call's probe: share its wait (until its deadline; at once when it already overran).
        waits.emplace_back(root, it->second);
        continue;
      }
      auto probe = std::make_shared<Probe>();
      probe->deadline = now + kProbeTimeout;
      c.in_flight.emplace(root, probe);
      starts.emplace_back(root, probe);
      waits.emplace_back(root, probe);
    }
  }

  // Posted after the cache lock is released, since the job takes that lock itself. It captures
  // copies because the caller may time out and return first.
  for (const auto& [root, probe] : starts) {
    common::post_blocking([root, probe, stat] {
      bool ok = false;
      try {
        ok = !stat(root);
      } catch (...) {
        ok = false;
      }
      {
        // Setting the flags under the mutex keeps a waiter from missing the wakeup between its
        // check and its sleep.
        std::lock_guard lock(probe->m);
        probe->reachable = ok;
        probe->done = true;
      }
      probe->cv.notify_all();
      std::lock_guard lock(cache().m);
      if (auto it = cache().in_flight.find(root); it != cache().in_flight.end() && it->second == probe)
        cache().in_flight.erase(it);
    });
  }

  std::map<std::string, bool> probed;
  // Waits run in turn against deadlines fixed beforehand, so three new hung roots cost about 500
  // ms together, not 1500.
  for (const auto& [root, probe] : waits) probed[root] = await(*probe, *clock);

  if (!probed.empty()) {
    // Read again because the waits may have taken time; timeouts are cached as false too.
    const auto now = clock->now();
    std::lock_guard lock(c.m);
    for (const auto& [root, ok] : probed) {
      c.answers[root] = {now, ok};
      result[root] = ok;
    }
  }
  return result;
}

bool volume_confirmed_reachable(std::string_view volume_key, std::string_view stored,
                                const std::vector<volume_info::MountedVolume>& volumes) {
  // With a key, presence in the list decides and no stat is made.
  if (!volume_key.empty()) {
    for (const auto& v : volumes)
      if (v.key == volume_key) return true;
    return false;
  }
  if (!root_mounted(stored, volume_info::mounted_roots(volumes))) return false;
  auto answers = probe_volumes_of({std::string(stored)});
  auto it = answers.find(volume_root(stored));
  return it != answers.end() && it->second;
}

namespace testing {
void set_clock(std::shared_ptr<common::Clock> clock) {
  std::lock_guard lock(cache().m);
  cache().clock = std::move(clock);
  // Cached times came from the previous clock and cannot be compared with the new one.
  cache().answers.clear();
}
void set_stat(std::function<std::error_code(const std::string& root)> stat) {
  std::lock_guard lock(cache().m);
  cache().stat = std::move(stat);
  cache().answers.clear();
}
std::size_t probes_in_flight() {
  std::lock_guard lock(cache().m);
  return cache().in_flight.size();
}
}  // namespace testing

}  // namespace media_index::volume
