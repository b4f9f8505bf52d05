#pragma once
// Why a piece of work went without what it was asked for because a library or a program is not there:
// the callers deep inside (a decoder's table that did not load, a program not found) note the reason, and
// the one who asked (a command, a scan's file) opens a `missing::Watch` around the work and reads the first
// reason noted. A thread that does part of the work for another carries the asker's ledger over
// (`current()`, then a Watch adopting it). Nothing is noted where no Watch is open.
//
//   common::missing::Watch watch;
//   auto picture = make_picture(path);
//   if (!picture && watch.reason()) return failure(*watch.reason());

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace common::missing {

class Ledger {
public:
  void note(std::string why) {
    std::lock_guard lock(m_);
    if (!first_ && !why.empty()) first_ = std::move(why);
  }
  std::optional<std::string> first() const {
    std::lock_guard lock(m_);
    return first_;
  }

private:
  mutable std::mutex m_;
  std::optional<std::string> first_;
};

namespace detail {
inline thread_local std::shared_ptr<Ledger> t_ledger;
}

// The ledger of the Watch open on this thread; null where none is.
inline std::shared_ptr<Ledger> current() { return detail::t_ledger; }

// Notes `why` in the ledger of the Watch open on this thread; the first reason is kept.
inline void note(std::string why) {
  if (auto ledger = detail::t_ledger) ledger->note(std::move(why));
}

// A ledger for this thread while the Watch lives: a fresh one, or `adopted` (another thread's). When it
// closes, a fresh ledger's reason is handed on to the Watch it was opened inside, if any.
class Watch {
public:
  Watch() : ledger_(std::make_shared<Ledger>()), outer_(detail::t_ledger), own_(true) { detail::t_ledger = ledger_; }
  explicit Watch(std::shared_ptr<Ledger> adopted) : ledger_(std::move(adopted)), outer_(detail::t_ledger) {
    detail::t_ledger = ledger_;
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;
  ~Watch() {
    detail::t_ledger = outer_;
    if (own_ && outer_ && ledger_)
      if (auto why = ledger_->first()) outer_->note(std::move(*why));
  }
  std::optional<std::string> reason() const { return ledger_ ? ledger_->first() : std::nullopt; }

private:
  std::shared_ptr<Ledger> ledger_;
  std::shared_ptr<Ledger> outer_;
  bool own_ = false;
};

}  // namespace common::missing
