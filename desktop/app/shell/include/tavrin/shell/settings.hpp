// The settings store "store.bin": a JSON object in the application data folder. Changes are kept in
// memory at once and written atomically 100 ms after the last change (or on flush).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/json.hpp"

namespace tavrin_app_lib::shell {

class SettingsStore {
public:
  explicit SettingsStore(std::filesystem::path file, std::chrono::milliseconds debounce = std::chrono::milliseconds(100));
  ~SettingsStore();
  SettingsStore(const SettingsStore&) = delete;
  SettingsStore& operator=(const SettingsStore&) = delete;

  std::optional<common::json::Value> get(std::string_view key) const;
  void set(std::string key, common::json::Value value);
  bool remove(std::string_view key);
  std::vector<std::string> keys() const;
  // Writes pending changes now; returns false when the file could not be written.
  bool flush();

  const std::filesystem::path& file() const { return file_; }

private:
  void load();
  void writer_loop();
  bool write_now(std::unique_lock<std::mutex>& lock);

  std::filesystem::path file_;
  std::chrono::milliseconds debounce_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  common::json::Value data_;
  bool dirty_ = false;
  bool stop_ = false;
  std::chrono::steady_clock::time_point due_{};
  std::thread writer_;
};

}  // namespace tavrin_app_lib::shell
