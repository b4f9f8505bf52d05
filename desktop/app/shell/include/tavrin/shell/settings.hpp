// The settings store "store.bin": a JSON object in the application data folder. Changes are kept in
// memory at once and written atomically (temporary file, sync, rename, sync of the folder) 100 ms
// after the last change, and at most 1 s after the first change of a burst (or on flush). A change
// that must survive a crash right after it is made goes through set_durably.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "common/json.hpp"
#include "common/ranked_mutex.hpp"
#include "common/result.hpp"

namespace tavrin_app_lib::shell {

class SettingsStore {
public:
  explicit SettingsStore(std::filesystem::path file, std::chrono::milliseconds debounce = std::chrono::milliseconds(100),
                         std::chrono::milliseconds max_delay = std::chrono::seconds(1));
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  std::optional<common::json::Value> get(std::string_view key) const;
  void set(std::string key, common::json::Value value);
  bool remove(std::string_view key);
  std::vector<std::string> keys() const;
  // Writes pending changes now and waits until they are on the disk; the error of the write when
  // it failed (the changes stay pending).
  common::Expected<void, std::error_code> flush();
  // Sets the key (removes it when `value` is empty) and writes the file before returning. When the
  // write fails the key gets its earlier value back, so the store answers what the file holds.
  common::Expected<void, std::error_code> set_durably(std::string key, std::optional<common::json::Value> value);
  // Reads the key again from the file, where another process may have changed it; an unreadable
  // file leaves the value in memory as it is.
  void reload(std::string_view key);

  const std::filesystem::path& file() const { return file_; }

private:
  void load();
  void writer_loop();
  // Called with m_ held.
  void changed();
  void apply(const std::string& key, const std::optional<common::json::Value>& value);
  // Called without m_ held; one write at a time.
  std::error_code write_now();

  std::filesystem::path file_;
  std::chrono::milliseconds debounce_;
  std::chrono::milliseconds max_delay_;
  mutable common::RankedMutex<common::LockRank::Settings> m_;
  common::RankedMutex<common::LockRank::SettingsWrite> write_m_;  // serialises writes of the file; m_ is taken under it
  common::RankedCondition cv_;
  common::json::Value data_;
  // Changes are counted: the file holds change `saved_`; `failed_` is the last change whose write
  // failed, retried on the next change, flush or exit rather than in a loop.
  std::uint64_t changes_ = 0;
  std::uint64_t saved_ = 0;
  std::uint64_t failed_ = 0;
  bool stop_ = false;
  std::chrono::steady_clock::time_point burst_start_{};
  std::chrono::steady_clock::time_point due_{};
  std::thread writer_;
};

}  // namespace tavrin_app_lib::shell
