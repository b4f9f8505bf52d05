// A command's channel messages as `tavrin invoke` and `tavrin listen` show them: JSON lines, or, on
// a terminal, one line rewritten in place (count, total, rate, the current item; cut at the terminal's
// width) that ends with the outcome ("completed: 3750 indexed, 0 skipped, 0 errors"), written whole.
//
// JSON lines go out through a buffer written at least every 100 ms and at the end, not with a write
// of their own each: a stream of many small messages keeps its speed. A batch of messages (a chat's
// deltas of one read) is taken under one lock; the lines are looked at for the end of the work when
// they are written, not as they come. A full block is written by the writer thread while the next
// one fills, so the work's thread does not wait on the reader; while a slow reader has not taken a
// block, what follows is held for it (up to a bound), so a sender reads on. The line on a terminal is redrawn at
// most every 50 ms, and at once for the outcome.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace tavrin_app_lib {

class ProgressPrinter {
public:
  // `interactive`: rewrite one line in place instead of printing a JSON line per message, starting
  // with `label` (the command's name where several may report).
  ProgressPrinter(std::FILE* out, bool interactive, std::string label = {});
  ~ProgressPrinter();
  ProgressPrinter(const ProgressPrinter&) = delete;
  ProgressPrinter& operator=(const ProgressPrinter&) = delete;

  static bool stderr_is_terminal();

  // One channel message (its JSON text). Safe from any thread.
  void message(std::string_view json_text);
  // Several messages in order, each JSON text followed by a newline, taken at once: as `message`
  // for each, with one hand-over for all. Safe from any thread.
  void messages(std::string_view json_lines);
  // Messages (JSON texts, each followed by a newline) of a channel that asked for none: not shown,
  // but looked at for the end of the work, so that a failure it tells of is still the outcome.
  void unshown(std::string_view json_lines);
  // Writes what is held and ends the line being rewritten, so that what follows starts on a line of
  // its own.
  void finish();
  // The failure a message of the work said it ended with ({"event":"failed","data":{"error":…}}),
  // when the last message that ended the work was one. As JSON lines, a message is looked at for this
  // when it is written: the answer holds for all of them once `finish` has been called.
  std::optional<std::string> failure() const;

  // The summary shown for a message: "[3/10] 2.5/s  clip_003.mov"; exposed for tests.
  static std::string summary(std::string_view json_text, unsigned messages, double seconds);
  // For a message that ends the work ("completed", "failed", "cancelled"): the outcome as a person
  // reads it, "completed: 3750 indexed, 0 skipped, 0 errors".
  static std::optional<std::string> outcome(std::string_view json_text);

private:
  void write_held(std::unique_lock<std::mutex>& lock);
  // Gives the held lines to the writer thread, once it has written the block it was given before;
  // returns with the lock released.
  void hand_over(std::unique_lock<std::mutex>& lock);
  void draw(std::unique_lock<std::mutex>& lock);
  void ensure_writer();
  // On a terminal: counts the message and looks at it for the end of the work (and its failure);
  // true when it ends the work. The lock is held.
  bool note(std::string_view json_text);
  // On a terminal: the message becomes the one shown; the lock is held.
  void show(std::unique_lock<std::mutex>& lock, std::string_view json_text, bool last_of_work);

  std::FILE* out_;
  const bool interactive_;
  const std::string label_;
  mutable std::mutex m_;
  std::condition_variable cv_;
  std::string held_;        // JSON lines not written yet
  std::string writing_;     // a block the writer thread writes now; empty once written
  std::condition_variable written_;  // `writing_` became empty
  std::string last_;        // on a terminal: the latest message, not drawn yet
  bool drawn_last_ = true;  // `last_` is on the screen
  bool open_line_ = false;
  bool stopping_ = false;
  unsigned messages_ = 0;
  std::optional<std::string> failure_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_draw_{};
  std::thread writer_;  // writes what is held every 100 ms; started with the first message
};

}  // namespace tavrin_app_lib
