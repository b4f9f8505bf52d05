#include "tavrin/shell/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "common/log.hpp"
#include "tavrin/shell/paths.hpp"

namespace tavrin_app_lib::shell {

namespace {
constexpr std::string_view kSettingsTarget = "tavrin_app_lib::settings";
}

SettingsStore::SettingsStore(std::filesystem::path file, std::chrono::milliseconds debounce, std::chrono::milliseconds max_delay)
    : file_(std::move(file)), debounce_(debounce), max_delay_(max_delay), data_(common::json::Value::object()) {
  load();
  // The debounced writer lives as long as the store (and the store is made before the application's
  // pools, and saved after they are gone): a thread of its own.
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

namespace {
// The file's bytes; nothing when it cannot be read or is not a regular file (a FIFO put in its
// place would hold the reader until something writes to it).
std::optional<std::string> read_whole(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    out.emplace();
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) out->append(buf, static_cast<std::size_t>(n));
      else if (n < 0 && errno == EINTR) continue;
      else {
        if (n < 0) out.reset();
        break;
      }
    }
  }
  ::close(fd);
  return out;
}
}  // namespace

void SettingsStore::load() {
  auto text = read_whole(file_);
  if (!text) return;
  auto parsed = common::json::parse(*text);
  if (parsed && parsed->is_object()) {
    data_ = std::move(*parsed);
    return;
  }
  // Keep an unreadable store aside instead of overwriting it on the next save.
  auto aside = file_;
  aside += ".corrupt";
  std::error_code ec;
  std::filesystem::rename(file_, aside, ec);
  common::log::warn(kSettingsTarget, "[Settings] {} could not be read ({}); moved aside to {}", file_.string(),
                    parsed ? std::string("not an object") : parsed.error(), aside.string());
}

void SettingsStore::reload(std::string_view key) {
  std::error_code ec;
  std::optional<common::json::Value> on_disk;
  if (std::filesystem::exists(file_, ec)) {
    auto text = read_whole(file_);
    if (!text) return;
    auto parsed = common::json::parse(*text);
    if (!parsed || !parsed->is_object()) return;
    if (const auto* v = parsed->find(key)) on_disk = *v;
  } else if (ec) {
    return;
  }
  std::lock_guard lock(m_);
  if (on_disk) data_.set(std::string(key), std::move(*on_disk));
  else data_.erase(key);
}

common::json::Value SettingsStore::snapshot() const {
  std::lock_guard lock(m_);
  return data_;
}

common::Expected<void, std::error_code> SettingsStore::clear() {
  common::json::Value before;
  {
    std::lock_guard lock(m_);
    if (data_.as_object().empty()) return {};
    before = std::exchange(data_, common::json::Value::object());
    changed();
  }
  if (auto ec = write_now()) {
    {
      std::lock_guard lock(m_);
      data_ = std::move(before);
      changed();
    }
    cv_.notify_all();
    return std::unexpected(ec);
  }
  return {};
}

common::Expected<void, std::error_code> SettingsStore::reload_all() {
  // The file read takes the place of the values in memory only when nothing changed in memory
  // between the write of the pending changes and the read: a change made meanwhile (and perhaps
  // answered as saved) is not in what was read, and the read is made again.
  for (int attempt = 0;; ++attempt) {
    TAVRIN_TRY_VOID(flush());
    std::uint64_t version = 0;
    {
      std::lock_guard lock(m_);
      version = changes_;
      if (saved_ != version && attempt < 100) continue;
    }
    std::error_code ec;
    const bool present = std::filesystem::exists(file_, ec);
    if (ec) return std::unexpected(ec);
    common::json::Value on_disk = common::json::Value::object();
    if (present) {
      auto text = read_whole(file_);
      if (!text) return std::unexpected(std::make_error_code(std::errc::io_error));
      auto parsed = common::json::parse(*text);
      if (!parsed || !parsed->is_object()) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
      on_disk = std::move(*parsed);
    }
    std::lock_guard lock(m_);
    if (changes_ == version && saved_ == version) {
      data_ = std::move(on_disk);
      return {};
    }
    if (attempt >= 100) return std::unexpected(std::make_error_code(std::errc::resource_unavailable_try_again));
  }
}

std::optional<common::json::Value> SettingsStore::get(std::string_view key) const {
  std::lock_guard lock(m_);
  if (const auto* v = data_.find(key)) return *v;
  return std::nullopt;
}

void SettingsStore::changed() {
  const auto now = std::chrono::steady_clock::now();
  if (changes_ == saved_) burst_start_ = now;
  ++changes_;
  // A burst of changes cannot push the write away for ever.
  due_ = std::min(now + debounce_, burst_start_ + max_delay_);
}

void SettingsStore::apply(const std::string& key, const std::optional<common::json::Value>& value) {
  if (value) data_.set(key, *value);
  else data_.erase(key);
}

common::Expected<void, std::error_code> SettingsStore::set(std::string key, common::json::Value value) {
  return set_durably(std::move(key), std::move(value));
}

common::Expected<bool, std::error_code> SettingsStore::remove(std::string_view key) {
  {
    std::lock_guard lock(m_);
    if (!data_.find(key)) return false;
  }
  TAVRIN_TRY_VOID(set_durably(std::string(key), std::nullopt));
  return true;
}

void SettingsStore::set_deferred(std::string key, common::json::Value value) {
  {
    std::lock_guard lock(m_);
    data_.set(std::move(key), std::move(value));
    changed();
  }
  cv_.notify_all();
}

std::vector<std::string> SettingsStore::keys() const {
  std::lock_guard lock(m_);
  std::vector<std::string> out;
  for (const auto& m : data_.as_object()) out.push_back(m.key);
  return out;
}

common::Expected<void, std::error_code> SettingsStore::flush() {
  if (auto ec = write_now()) return std::unexpected(ec);
  return {};
}

common::Expected<void, std::error_code> SettingsStore::set_durably(std::string key, std::optional<common::json::Value> value) {
  std::optional<common::json::Value> before;
  {
    std::lock_guard lock(m_);
    if (const auto* v = data_.find(key)) before = *v;
    apply(key, value);
    changed();
  }
  if (auto ec = write_now()) {
    {
      std::lock_guard lock(m_);
      apply(key, before);
      changed();
    }
    cv_.notify_all();
    return std::unexpected(ec);
  }
  return {};
}

std::error_code SettingsStore::write_now() {
  std::lock_guard writing(write_m_);
  std::string text;
  std::uint64_t version = 0;
  {
    std::lock_guard lock(m_);
    if (saved_ == changes_) return {};
    text = common::json::dump(data_);
    version = changes_;
  }
  std::error_code ec = create_private_dir(file_.parent_path());
  if (!ec) ec = write_file_atomic(file_, text);
  std::lock_guard lock(m_);
  if (ec) {
    failed_ = version;
    common::log::error(kSettingsTarget, "[Settings] failed to save {}: {}", file_.string(), ec.message());
  } else {
    saved_ = std::max(saved_, version);
  }
  return ec;
}

void SettingsStore::writer_loop() {
  std::unique_lock lock(m_);
  for (;;) {
    if (stop_) {
      lock.unlock();
      (void)write_now();  // a failure is logged there
      return;
    }
    if (changes_ == saved_ || changes_ == failed_) {
      cv_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() >= due_) {
      lock.unlock();
      (void)write_now();  // a failure is logged there
      lock.lock();
      continue;
    }
    cv_.wait_until(lock, due_);
  }
}

}  // namespace tavrin_app_lib::shell
