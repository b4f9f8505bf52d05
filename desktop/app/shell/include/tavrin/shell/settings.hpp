// The settings store "store.bin": a JSON object in the application data folder, written atomically
// (temporary file, sync, rename, sync of the folder). A change made through set, remove or
// set_durably is on the disk when the call returns, or the call answers the write's error and the
// change is taken back (and only that change: one made since by another caller stays): a command that
// answers a change as done has it on the disk. Durable changes that come together share one write of
// the file. Only set_deferred keeps a change in memory for the background writer, which saves it
// 100 ms after the last change and at most 1 s after the first change of a burst (or on flush, or at
// exit).
//
// A file that is there but cannot be used at start (another owner's, no permission, an I/O error, not a
// regular file, a link) is never replaced: it is said in the log, and every save is refused with a reason
// that says so until the file is read (reload_all); the start-up that made the store ends there, told
// why (unread_at_start). One found in its place later, at a save (a link, another user's file, a file of
// the user's that cannot be read), is kept the same way: that save and the next are refused until the
// file is read again. A file that does not hold a JSON object is moved aside under a name of its own
// ("store.bin.corrupt-<date>-<time>") and the store starts empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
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
  // Sets the key and writes the file before returning (set_durably with a value).
  common::Expected<void, std::error_code> set(std::string key, common::json::Value value);
  // Removes the key and writes the file before returning; true when the key was there. A key that
  // was not there writes nothing (and is refused while the file could not be read).
  common::Expected<bool, std::error_code> remove(std::string_view key);
  // Sets the key in memory at once and leaves the write to the background writer: for what the
  // program keeps of its own accord (never a change a command answers as done), where a failed
  // write is retried with the next change and at exit.
  void set_deferred(std::string key, common::json::Value value);
  std::vector<std::string> keys() const;
  // Writes pending changes now and waits until they are on the disk; the error of the write when
  // it failed (the changes stay pending).
  common::Expected<void, std::error_code> flush();
  // Sets the key (removes it when `value` is empty) and writes the file before returning. When the
  // write fails this change is taken back (one made since by another caller stays), so the store
  // answers what the file holds.
  common::Expected<void, std::error_code> set_durably(std::string key, std::optional<common::json::Value> value);
  // Reads the key again from the file, where another process may have changed it; an unreadable
  // file leaves the value in memory as it is.
  void reload(std::string_view key);
  // Every key and its value, as one JSON object.
  common::json::Value snapshot() const;
  // Removes every key and writes the file before returning; when the write fails the keys are back
  // (with those set since). Refused while the file could not be read.
  common::Expected<void, std::error_code> clear();
  // Reads the whole file again, where another process may have changed it. Changes still waiting for
  // the background writer are written first; an unreadable file leaves the values in memory as they are.
  // A file that could not be read at start is read here, and saves go to it again once it is.
  common::Expected<void, std::error_code> reload_all();

  const std::filesystem::path& file() const { return file_; }
  // Why the file that was there at start could not be read, for a start-up that cannot go on without
  // it: the file, the system's reason and the way out ("the settings file … cannot be read (Permission
  // denied; nothing was changed): it belongs to user 0 (root); make it this user's own again: sudo chown
  // …"). Nothing once the file was read, at start or since (reload_all). "nothing was changed" only where
  // `nothing_changed` says it is so (no work was done before).
  std::optional<std::string> unread_at_start(bool nothing_changed = true) const;

private:
  // How the write of a durable change went, for its caller (decided under m_).
  struct Outcome {
    bool decided = false;
    std::error_code ec;
  };
  // A change made in memory and not yet on the disk; changes are kept in the order they were made.
  struct Change {
    enum class Kind { Set, Erase, Clear } kind;
    std::uint64_t seq = 0;
    std::string key;
    common::json::Value value;
    Outcome* outcome = nullptr;  // the durable change's caller; none for a deferred change
  };

  void load();
  // Why a save is refused while the file cannot be used (m_ held).
  std::error_code refusal() const;
  void writer_loop();
  // Called with m_ held.
  void changed();
  void push(Change::Kind kind, std::string key, common::json::Value value, Outcome* outcome);
  // data_ made again: saved_ with the changes pending made on it.
  void rebuild();
  static void apply(common::json::Value& to, const Change& c);
  // Called without m_ held; one write at a time. Writes every change pending, unless `mine` was
  // decided by another caller's write (which it waits for); the error of the write that decided
  // `mine`, or of this write.
  std::error_code commit(Outcome* mine);
  common::Expected<void, std::error_code> commit_durably(Outcome& mine);

  std::filesystem::path file_;
  std::chrono::milliseconds debounce_;
  std::chrono::milliseconds max_delay_;
  mutable common::RankedMutex<common::LockRank::Settings> m_;
  common::RankedCondition cv_;       // wakes the background writer
  common::RankedCondition written_;  // a write ended
  bool writing_ = false;             // a write of the file goes on (one at a time)
  // What the store answers: what the file holds (`saved_`, as this process last wrote or read it) with
  // the changes still pending made on it, in their order.
  common::json::Value data_;
  common::json::Value saved_;
  std::deque<Change> pending_;
  // Changes are counted; `failed_` is the last change whose write failed, retried on the next change,
  // flush or exit rather than in a loop.
  std::uint64_t changes_ = 0;
  std::uint64_t failed_ = 0;
  // Why the file that is there was not read at start, or (`lost_`) why the one found in its place
  // since cannot be used; nothing is written over it while this is set.
  std::error_code unread_;
  bool lost_ = false;
  bool stop_ = false;
  std::chrono::steady_clock::time_point burst_start_{};
  std::chrono::steady_clock::time_point due_{};
  std::thread writer_;
};

// A start-up that cannot go on with `store`, which could not be read: told as every refused start is
// (common::tell_start_refusal), and true; false when the store was read. `nothing_changed`: as for
// unread_at_start.
bool refuse_start_if_unread(const SettingsStore& store, bool nothing_changed = true);

}  // namespace tavrin_app_lib::shell
