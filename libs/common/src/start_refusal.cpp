#include "common/start_refusal.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "common/log.hpp"

namespace common {

namespace {
std::mutex g_told_m;
// A refusal is told once or twice in a process; a process that is told of more than a few (one command
// after another, each needing the store it cannot read) keeps the first few.
constexpr std::size_t kKeptLines = 8;
std::vector<std::string>& told() {
  static auto* lines = new std::vector<std::string>();  // never destroyed: a refusal may come as the process ends
  return *lines;
}

// The refusal in the log and on standard error; the line as printed, without its line end.
std::string print_refusal(std::string_view target, std::string_view tag, std::string_view reason) {
  log::error(target, "[{}] Start-up refused: {}", tag, reason);
  std::string line = fmt::format("tavrin: cannot start: {}\n", reason);
  std::replace(line.begin(), line.end() - 1, '\n', ' ');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  line.pop_back();
  return line;
}
}  // namespace

void tell_start_refusal(std::string_view target, std::string_view tag, std::string_view reason) {
  keep_start_refusal(print_refusal(target, tag, reason));
}

void tell_seen_start_refusal(std::string_view target, std::string_view tag, std::string_view reason) {
  (void)print_refusal(target, tag, reason);
}

void keep_start_refusal(std::string_view line) {
  std::lock_guard lock(g_told_m);
  auto& lines = told();
  if (lines.size() < kKeptLines && std::find(lines.begin(), lines.end(), line) == lines.end()) lines.emplace_back(line);
}

std::vector<std::string> told_start_refusals() {
  std::lock_guard lock(g_told_m);
  return told();
}

}  // namespace common
