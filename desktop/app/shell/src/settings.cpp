#include "tavrin/shell/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/home.hpp"
#include "common/log.hpp"
#include "common/start_refusal.hpp"
#include "tavrin/shell/paths.hpp"

namespace tavrin_app_lib::shell {

namespace {
constexpr std::string_view kSettingsTarget = "tavrin_app_lib::settings";

enum class SettingsErrc { unread = 1, not_a_file, not_json, a_link, not_own, unread_since };

class SettingsCategory final : public std::error_category {
public:
  const char* name() const noexcept override { return "settings"; }
  std::string message(int c) const override {
    switch (static_cast<SettingsErrc>(c)) {
      case SettingsErrc::unread:
        return "the settings file that was there when the program started could not be read, and is kept as it is: "
               "nothing is saved over it (the log says why it could not be read; make it this user's own and "
               "readable, then start the program again)";
      case SettingsErrc::not_a_file: return "it is not a regular file";
      case SettingsErrc::not_json: return "it is not a file holding a JSON object";
      case SettingsErrc::a_link: return "it is a link, not a file of its own";
      case SettingsErrc::not_own: return "it is not this user's own";
      case SettingsErrc::unread_since:
        return "the settings file can no longer be read as this user's own, and is kept as it is: nothing is saved "
               "over it until the settings are read from it again (the log says why; make it this user's own and "
               "readable, then reload the settings)";
    }
    return "settings error";
  }
};

std::error_code make_error_code(SettingsErrc e) {
  static const SettingsCategory category;
  return {static_cast<int>(e), category};
}

std::error_code last_error() { return {errno, std::generic_category()}; }
}  // namespace

SettingsStore::SettingsStore(std::filesystem::path file, std::chrono::milliseconds debounce, std::chrono::milliseconds max_delay)
    : file_(std::move(file)), debounce_(debounce), max_delay_(max_delay), data_(common::json::Value::object()),
      saved_(common::json::Value::object()) {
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
// The file opened for reading when it is one this store may use: a regular file of this user's own,
// not a link (which would have the store read, and its next save replace, what the link leads to);
// a file that is not a regular one is not read (a FIFO put in its place would hold the reader until
// something writes to it). The descriptor, or why the file cannot be used.
common::Expected<int, std::error_code> open_own(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    const std::error_code ec = last_error();
    struct stat st {};
    if (ec == std::errc::too_many_symbolic_link_levels && ::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return std::unexpected(make_error_code(SettingsErrc::a_link));
    return std::unexpected(ec);
  }
  struct stat st {};
  std::error_code ec;
  if (::fstat(fd, &st) != 0) ec = last_error();
  else if (!S_ISREG(st.st_mode)) ec = make_error_code(SettingsErrc::not_a_file);
  else if (!common::owned_by_me(st)) ec = make_error_code(SettingsErrc::not_own);
  if (!ec) return fd;
  ::close(fd);
  return std::unexpected(ec);
}

// Why what stands in the file's place is not one a save may replace: a link, something of another
// user's, or a file of the user's that cannot be read (its settings would be lost unread). Nothing
// where nothing is there, or where the write fails of itself (a folder of the user's in its place).
std::error_code replaced_by_foreign(const std::filesystem::path& file) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return {};
  if (S_ISLNK(st.st_mode)) return make_error_code(SettingsErrc::a_link);
  if (!common::owned_by_me(st)) return make_error_code(SettingsErrc::not_own);
  if (!S_ISREG(st.st_mode)) return {};
  auto fd = open_own(file);
  if (fd) {
    ::close(*fd);
    return {};
  }
  if (fd.error() == std::errc::no_such_file_or_directory) return {};
  return fd.error();
}

// The file's bytes, or why they cannot be had (open_own).
common::Expected<std::string, std::error_code> read_whole(const std::filesystem::path& file) {
  const int fd = TAVRIN_TRY(open_own(file));
  std::error_code ec;
  std::string out;
  {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
      else if (n < 0 && errno == EINTR) continue;
      else {
        if (n < 0) ec = last_error();
        break;
      }
    }
  }
  ::close(fd);
  if (ec) return std::unexpected(ec);
  return out;
}

// Moves `file` aside to "<file>.corrupt-<date>-<time>" (with "-2", "-3" … after it when that name is
// taken): never over an earlier copy.
common::Expected<std::filesystem::path, std::error_code> move_aside(const std::filesystem::path& file) {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  char stamp[32] = "unknown-time";
  if (::localtime_r(&now, &local)) std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  const std::string base = file.native() + ".corrupt-" + stamp;
  for (int n = 1; n <= 1000; ++n) {
    const std::filesystem::path aside = n == 1 ? base : base + "-" + std::to_string(n);
    if (::renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(last_error());
    // A file system that cannot rename without replacing: a second name, which never replaces either.
    if (::link(file.c_str(), aside.c_str()) == 0) {
      if (::unlink(file.c_str()) == 0) return aside;
      return std::unexpected(last_error());
    }
    if (errno != EEXIST) return std::unexpected(last_error());
  }
  return std::unexpected(std::make_error_code(std::errc::file_exists));
}
}  // namespace

void SettingsStore::load() {
  auto text = read_whole(file_);
  if (!text) {
    // No file (or no folder) yet: no settings yet.
    if (text.error() == std::errc::no_such_file_or_directory || text.error() == std::errc::not_a_directory) return;
    unread_ = text.error();
    // The way out as the start's refusal gives it (a FIFO, folder or link is moved out of the way, not
    // made readable).
    common::log::error(kSettingsTarget, "[Settings] {}; no setting is saved over it until it can be read",
                       unread_at_start().value_or(file_.string() + " could not be read"));
    return;
  }
  auto parsed = common::json::parse(*text);
  if (parsed && parsed->is_object()) {
    saved_ = *parsed;
    data_ = std::move(*parsed);
    return;
  }
  // Keep a store that does not parse aside instead of overwriting it on the next save.
  const std::string why = parsed ? std::string("not an object") : parsed.error();
  auto aside = move_aside(file_);
  if (!aside) {
    unread_ = aside.error();
    common::log::error(kSettingsTarget,
                       "[Settings] {} could not be read ({}) and cannot be moved aside ({}); it is kept as it is and "
                       "no setting is saved over it until it can be read",
                       file_.string(), why, aside.error().message());
    return;
  }
  common::log::warn(kSettingsTarget, "[Settings] {} could not be read ({}); moved aside to {}", file_.string(), why,
                    aside->string());
}

std::error_code SettingsStore::refusal() const {
  return make_error_code(lost_ ? SettingsErrc::unread_since : SettingsErrc::unread);
}

std::optional<std::string> SettingsStore::unread_at_start(bool nothing_changed) const {
  std::error_code why;
  {
    std::lock_guard lock(m_);
    if (!lost_) why = unread_;
  }
  if (!why) return std::nullopt;
  const auto make_yours = [&](std::string_view what, const std::filesystem::path& p, unsigned owner, bool folder) {
    return fmt::format("{} belongs to {}; {}", what, user_name(owner), common::chown_advice(p, folder));
  };
  // The file itself, not what a link in its place leads to: a way out never changes another file.
  const std::string move_away = "move it out of the way, and the settings start empty";
  std::string way_out;
  struct stat st {};
  if (::lstat(file_.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode))
      way_out = why == make_error_code(SettingsErrc::a_link) ? move_away : "it is a link, not a file of its own: " + move_away;
    else if (!S_ISREG(st.st_mode)) way_out = move_away;
    else if (!common::owned_by_me(st)) way_out = make_yours("it", file_, st.st_uid, false);
    else if (why == std::errc::permission_denied) way_out = "make it readable: chmod u+rw " + common::shell_quote(file_);
  } else if (::lstat(file_.parent_path().c_str(), &st) == 0 && S_ISDIR(st.st_mode) && !common::owned_by_me(st)) {
    way_out = make_yours("its folder " + file_.parent_path().string(), file_.parent_path(), st.st_uid, true);
  }
  if (way_out.empty())
    way_out = why == std::errc::io_error ? "check the disk it is on, then start the program again" : move_away;
  return fmt::format("the settings file {} cannot be read ({}{}): {}", file_.string(), why.message(),
                     nothing_changed ? "; nothing was changed" : "", way_out);
}

bool refuse_start_if_unread(const SettingsStore& store, bool nothing_changed) {
  auto why = store.unread_at_start(nothing_changed);
  if (why) common::tell_start_refusal(kSettingsTarget, "Settings", *why);
  return why.has_value();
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
  // The file's value, with this store's own changes still pending made on it.
  std::lock_guard lock(m_);
  if (on_disk) saved_.set(std::string(key), std::move(*on_disk));
  else saved_.erase(key);
  rebuild();
}

common::json::Value SettingsStore::snapshot() const {
  std::lock_guard lock(m_);
  return data_;
}

common::Expected<void, std::error_code> SettingsStore::clear() {
  Outcome mine;
  {
    std::lock_guard lock(m_);
    // The keys of a file that was not read are in the file, not here: clearing would answer what is not so.
    if (unread_) return std::unexpected(refusal());
    if (data_.as_object().empty()) return {};
    push(Change::Kind::Clear, {}, {}, &mine);
  }
  return commit_durably(mine);
}

common::Expected<void, std::error_code> SettingsStore::reload_all() {
  // What is pending is written first; then the file is read while no write can go on (this read holds
  // the one write's turn), so that it holds every change written. What it holds takes the place of the
  // values in memory, under the changes made since the write and still pending, which are kept and
  // written next: a change made meanwhile (perhaps answered as saved) is never lost, however busy the
  // other pages are. A file that could not be read at start has had nothing written to it: what it
  // holds is read, under the changes pending.
  bool unread = false;
  {
    std::lock_guard lock(m_);
    unread = static_cast<bool>(unread_);
  }
  if (!unread) TAVRIN_TRY_VOID(flush());
  {
    std::unique_lock lock(m_);
    written_.wait(lock, [&] { return !writing_; });
    writing_ = true;
  }
  const auto read = [&]() -> common::Expected<common::json::Value, std::error_code> {
    std::error_code ec;
    const bool present = std::filesystem::exists(file_, ec);
    if (ec) return std::unexpected(ec);
    if (!present) return common::json::Value::object();
    auto text = read_whole(file_);
    if (!text) return std::unexpected(text.error());
    auto parsed = common::json::parse(*text);
    if (!parsed || !parsed->is_object()) return std::unexpected(make_error_code(SettingsErrc::not_json));
    return std::move(*parsed);
  };
  auto on_disk = read();
  std::lock_guard lock(m_);
  writing_ = false;
  written_.notify_all();
  if (!on_disk) return std::unexpected(on_disk.error());
  saved_ = std::move(*on_disk);
  rebuild();
  if (unread_) {
    unread_ = {};
    lost_ = false;
    common::log::info(kSettingsTarget, "[Settings] {} is read; settings are saved to it again", file_.string());
  }
  return {};
}

std::optional<common::json::Value> SettingsStore::get(std::string_view key) const {
  std::lock_guard lock(m_);
  if (const auto* v = data_.find(key)) return *v;
  return std::nullopt;
}

void SettingsStore::changed() {
  const auto now = std::chrono::steady_clock::now();
  if (pending_.empty()) burst_start_ = now;
  ++changes_;
  // A burst of changes cannot push the write away for ever.
  due_ = std::min(now + debounce_, burst_start_ + max_delay_);
}

void SettingsStore::apply(common::json::Value& to, const Change& c) {
  switch (c.kind) {
    case Change::Kind::Set: to.set(c.key, c.value); break;
    case Change::Kind::Erase: to.erase(c.key); break;
    case Change::Kind::Clear: to = common::json::Value::object(); break;
  }
}

void SettingsStore::push(Change::Kind kind, std::string key, common::json::Value value, Outcome* outcome) {
  changed();
  pending_.push_back(Change{kind, changes_, std::move(key), std::move(value), outcome});
  apply(data_, pending_.back());
}

void SettingsStore::rebuild() {
  data_ = saved_;
  for (const auto& c : pending_) apply(data_, c);
}

common::Expected<void, std::error_code> SettingsStore::set(std::string key, common::json::Value value) {
  return set_durably(std::move(key), std::move(value));
}

common::Expected<bool, std::error_code> SettingsStore::remove(std::string_view key) {
  {
    std::lock_guard lock(m_);
    if (unread_) return std::unexpected(refusal());
    if (!data_.find(key)) return false;
  }
  TAVRIN_TRY_VOID(set_durably(std::string(key), std::nullopt));
  return true;
}

void SettingsStore::set_deferred(std::string key, common::json::Value value) {
  {
    std::lock_guard lock(m_);
    push(Change::Kind::Set, std::move(key), std::move(value), nullptr);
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
  if (auto ec = commit(nullptr)) return std::unexpected(ec);
  return {};
}

common::Expected<void, std::error_code> SettingsStore::set_durably(std::string key, std::optional<common::json::Value> value) {
  Outcome mine;
  {
    std::lock_guard lock(m_);
    const auto kind = value ? Change::Kind::Set : Change::Kind::Erase;
    push(kind, std::move(key), value ? std::move(*value) : common::json::Value(), &mine);
  }
  return commit_durably(mine);
}

common::Expected<void, std::error_code> SettingsStore::commit_durably(Outcome& mine) {
  if (auto ec = commit(&mine)) {
    cv_.notify_all();
    return std::unexpected(ec);
  }
  return {};
}

std::error_code SettingsStore::commit(Outcome* mine) {
  // One write at a time. Whoever finds no write going on writes every change pending then, its own
  // and those made while the write before it went on, and tells each durable change's caller how it
  // went: the callers of one moment share one write, and a caller whose change another caller wrote
  // is answered as soon as that write ends.
  std::unique_lock lock(m_);
  written_.wait(lock, [&] { return !writing_ || (mine && mine->decided); });
  if (mine && mine->decided) return mine->ec;
  if (pending_.empty()) return {};
  writing_ = true;
  common::json::Value snapshot = data_;
  const std::uint64_t upto = changes_;
  std::error_code ec = unread_ ? refusal() : std::error_code{};
  lock.unlock();
  // The file this store read (or made) may have been replaced since by one it may not use: another
  // user's, one this user cannot read, a link. Such a file is not saved over; saves are refused
  // until the settings are read from it again (reload_all).
  if (!ec)
    if (auto why = replaced_by_foreign(file_)) {
      common::log::error(kSettingsTarget,
                         "[Settings] {} can no longer be read as this user's own ({}); it is kept as it is and no "
                         "setting is saved over it until the settings are read from it again",
                         file_.string(), why.message());
      lock.lock();
      if (!unread_) {
        unread_ = why;
        lost_ = true;
      }
      lock.unlock();
      ec = make_error_code(SettingsErrc::unread_since);
    }
  bool in_place = false;
  if (!ec) ec = create_private_dir(file_.parent_path());
  if (!ec) ec = write_file_atomic(file_, common::json::dump(snapshot), 0600, in_place);
  lock.lock();
  writing_ = false;
  if (ec && !in_place) {
    failed_ = upto;
    common::log::error(kSettingsTarget, "[Settings] failed to save {}: {}", file_.string(), ec.message());
    // The durable changes of this write are answered with its error and taken back, and only they: a
    // change made since (perhaps to the same key) stays, on the values the file holds. Deferred
    // changes wait for the next write.
    std::erase_if(pending_, [&](const Change& c) {
      if (c.seq > upto || !c.outcome) return false;
      c.outcome->decided = true;
      c.outcome->ec = ec;
      return true;
    });
    rebuild();
  } else {
    // The file holds the snapshot. When only the folder's sync failed after the rename, the file
    // holds it all the same (a crash may yet bring the earlier one back): what is answered is what
    // the file and the store hold.
    if (ec)
      common::log::warn(kSettingsTarget, "[Settings] {} was saved, but its folder could not be synced: {}", file_.string(),
                        ec.message());
    ec = {};
    saved_ = std::move(snapshot);
    while (!pending_.empty() && pending_.front().seq <= upto) {
      if (auto* o = pending_.front().outcome) o->decided = true;
      pending_.pop_front();
    }
  }
  written_.notify_all();
  return mine ? mine->ec : ec;
}

void SettingsStore::writer_loop() {
  std::unique_lock lock(m_);
  for (;;) {
    if (stop_) {
      lock.unlock();
      (void)commit(nullptr);  // a failure is logged there
      return;
    }
    if (pending_.empty() || changes_ == failed_) {
      cv_.wait(lock);
      continue;
    }
    if (std::chrono::steady_clock::now() >= due_) {
      lock.unlock();
      (void)commit(nullptr);  // a failure is logged there
      lock.lock();
      continue;
    }
    cv_.wait_until(lock, due_);
  }
}

}  // namespace tavrin_app_lib::shell
