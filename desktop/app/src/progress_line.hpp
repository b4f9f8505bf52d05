// A command's channel messages as `tavrin invoke` shows them: JSON lines on standard error, or, when
// standard error is a terminal, one line rewritten in place (count, total, rate, the current item).
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

namespace tavrin_app_lib {

class ProgressPrinter {
public:
  // `interactive`: rewrite one line in place instead of printing a JSON line per message.
  ProgressPrinter(std::FILE* out, bool interactive);
  // For standard error: interactive when it is a terminal.
  static ProgressPrinter for_stderr();
  ~ProgressPrinter() { finish(); }
  ProgressPrinter(const ProgressPrinter&) = delete;
  ProgressPrinter& operator=(const ProgressPrinter&) = delete;

  // One channel message (its JSON text).
  void message(std::string_view json_text);
  // Ends the line being rewritten, so that what follows starts on a line of its own.
  void finish();

  // The summary shown for a message: "[3/10] 2.5/s  clip_003.mov"; exposed for tests.
  static std::string summary(std::string_view json_text, unsigned messages, double seconds);

private:
  std::FILE* out_;
  bool interactive_;
  bool open_line_ = false;
  unsigned messages_ = 0;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace tavrin_app_lib
