#include "tavrin/shell/settings.hpp"

#include <fstream>
#include <sstream>

#include "common/log.hpp"
#include "tavrin/shell/paths.hpp"

namespace tavrin_app_lib::shell {

namespace {
constexpr std::string_view kTarget = "tavrin_app_lib::settings";
}

SettingsStore::SettingsStore(std::filesystem::path file, std::chrono::milliseconds debounce)
    : file_(std::move(file)), debounce_(debounce), data_(common::json::Value::object()) {
  load();
  writer_ = std::thread([this] { writer_loop(); });
}

SettingsStore::~SettingsStore() {
  {
    std::lock_guard lock(m_);
    stop_ = true;
  }
  cv_.notify_all();
  writer_.join();
}

void SettingsStore::load() {
  std::ifstream in(file_, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  auto parsed = common::json::parse(ss.str());
  if (parsed && parsed->is_object()) {
    data_ = std::move(*parsed);
    return;
  }
  // Keep an unreadable store aside instead of overwriting it on the next save.
  auto aside = file_;
  aside += ".corrupt";
  std::error_code ec;
  std::filesystem::rename(file_, aside, ec);
  common::log::warn(kTarget, "[Settings] {} could not be read ({}); moved aside to {}", file_.string(),
                    parsed ? std::string("not an object") : parsed.error(), aside.string());
}

std::optional<common::json::Value> SettingsStore::get(std::string_view key) const {
  std::lock_guard lock(m_);
  if (const auto* v = data_.find(key)) return *v;
  return std::nullopt;
}

void SettingsStore::set(std::string key, common::json::Value value) {
  {
    std::lock_guard lock(m_);
    data_.set(std::move(key), std::move(value));
    dirty_ = true;
    due_ = std::chrono::steady_clock::now() + debounce_;
  }
  cv_.notify_all();
}

bool SettingsStore::remove(std::string_view key) {
  bool removed;
  {
    std::lock_guard lock(m_);
    removed = data_.erase(key);
    if (removed) {
      dirty_ = true;
      due_ = std::chrono::steady_clock::now() + debounce_;
    }
  }
  cv_.notify_all();
  return removed;
}

std::vector<std::string> SettingsStore::keys() const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (const auto& m : data_.as_object()) out.push_back(m.key);
  return out;
}

bool SettingsStore::flush() {
  std::unique_lock lock(m_);
  return write_now(lock);
}

bool SettingsStore::write_now(std::unique_lock<std::mutex>& lock) {
  if (!dirty_) return true;
  std::string text = common::json::dump(data_);
  dirty_ = false;
  lock.unlock();
  std::error_code ec = create_private_dir(file_.parent_path());
  if (!ec) ec = write_file_atomic(file_, text);
  lock.lock();
  if (ec) {
    dirty_ = true;  // try again on the next change or flush
    common::log::error(kTarget, "[Settings] failed to save {}: {}", file_.string(), ec.message());
    return false;
  }
  return true;
}

void SettingsStore::writer_loop() {
  std::unique_lock lock(m_);
  for (;;) {
    if (stop_) {
      write_now(lock);
      return;
    }
    if (!dirty_) {
      cv_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() >= due_) {
      write_now(lock);
      continue;
    }
    cv_.wait_until(lock, due_);
  }
}

}  // namespace tavrin_app_lib::shell
