#include "progress_line.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <optional>

#include <fmt/format.h>

#include "common/json.hpp"

namespace tavrin_app_lib {
namespace {

using common::json::Value;

constexpr std::array kCountKeys = {"current", "processed", "completed", "done", "scanned", "indexed", "discovered",
                                   "index", "fileIndex", "file_index", "count"};
constexpr std::array kTotalKeys = {"total", "totalCount", "total_count", "totalFiles", "total_files", "totalBytes"};
constexpr std::array kPercentKeys = {"percent", "progress", "percentage"};
constexpr std::array kItemKeys = {"currentFile", "current_file", "file", "fileName", "file_name", "path", "folderPath", "name",
                                  "item", "currentText", "current_text", "message", "phase", "stage", "status"};

// The object the message's fields live in: itself, or the payload of a tagged message
// ({"event": "progress", "data": {...}}).
const Value* fields_of(const Value& v) {
  if (!v.is_object()) return nullptr;
  for (const char* k : {"data", "payload", "progress"})
    if (const auto* inner = v.find(k); inner && inner->is_object()) return inner;
  return &v;
}

std::optional<double> number(const Value& obj, auto keys) {
  for (const char* k : keys)
    if (const auto* f = obj.find(k); f && f->is_number()) return f->as_double();
  return std::nullopt;
}

std::optional<std::string> text(const Value& obj, auto keys) {
  for (const char* k : keys)
    if (const auto* f = obj.find(k); f && f->is_string() && !f->as_string().empty()) return f->as_string();
  return std::nullopt;
}

std::string compact(double n) {
  return n == static_cast<double>(static_cast<long long>(n)) ? std::to_string(static_cast<long long>(n))
                                                             : fmt::format("{:.1f}", n);
}

std::size_t terminal_width(std::FILE* out) {
  winsize ws{};
  if (::ioctl(::fileno(out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 10) return ws.ws_col;
  return 80;
}

// Cuts a UTF-8 text to at most `width` bytes without splitting a character.
std::string cut(std::string s, std::size_t width) {
  if (s.size() <= width) return s;
  std::size_t n = width;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

}  // namespace

ProgressPrinter::ProgressPrinter(std::FILE* out, bool interactive) : out_(out), interactive_(interactive) {}

ProgressPrinter ProgressPrinter::for_stderr() { return ProgressPrinter(stderr, ::isatty(STDERR_FILENO) == 1); }

std::string ProgressPrinter::summary(std::string_view json_text, unsigned messages, double seconds) {
  auto parsed = common::json::parse(json_text);
  const Value* obj = parsed ? fields_of(*parsed) : nullptr;
  if (!obj) return std::string(json_text);
  std::string out;
  auto count = number(*obj, kCountKeys);
  auto total = number(*obj, kTotalKeys);
  if (auto percent = number(*obj, kPercentKeys); percent && !count) {
    out = fmt::format("{}%", compact(*percent));
  } else if (count) {
    out = total ? fmt::format("[{}/{}]", compact(*count), compact(*total)) : fmt::format("[{}]", compact(*count));
    if (seconds > 0.05) out += fmt::format(" {:.1f}/s", *count / seconds);
  } else {
    out = fmt::format("[{} update{}]", messages, messages == 1 ? "" : "s");
  }
  if (auto item = text(*obj, kItemKeys)) {
    // One line: line breaks inside the item become spaces.
    for (char& c : *item)
      if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    out += "  " + *item;
  }
  return out;
}

void ProgressPrinter::message(std::string_view json_text) {
  ++messages_;
  if (!interactive_) {
    std::fprintf(out_, "%.*s\n", static_cast<int>(json_text.size()), json_text.data());
    std::fflush(out_);
    return;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  std::string line = cut(summary(json_text, messages_, seconds), terminal_width(out_) - 1);
  // Back to the start of the line, the new text, the rest of the old one cleared.
  std::fprintf(out_, "\r%s\x1b[K", line.c_str());
  std::fflush(out_);
  open_line_ = true;
}

void ProgressPrinter::finish() {
  if (!open_line_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  open_line_ = false;
}

}  // namespace tavrin_app_lib
