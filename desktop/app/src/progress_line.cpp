#include "progress_line.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <optional>

#include <fmt/format.h>

#include "common/json.hpp"

namespace tavrin_app_lib {
namespace {

using common::json::Value;

// What is held of JSON lines before it is written, at the latest: large enough that the writer
// thread is woken a few times a second for a fast stream, not hundreds of times.
constexpr std::size_t kBlock = 1u << 20;
// What is held at most while the output takes nothing (a reader that pauses): past it, a sender waits
// for the writer. Below it the thread that reads the messages (from the running instance) reads on.
constexpr std::size_t kHeldMost = std::size_t{256} << 20;
// The room asked for a pipe written to: a block, the most an unprivileged process may ask for.
constexpr int kPipeRoom = 1 << 20;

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

// The name of a tagged message's event, read without parsing it: {"event":"NAME",…}.
std::string_view event_name(std::string_view json_text) {
  constexpr std::string_view head = "{\"event\":\"";
  if (!json_text.starts_with(head)) return {};
  auto rest = json_text.substr(head.size());
  auto end = rest.find('"');
  return end == std::string_view::npos ? std::string_view{} : rest.substr(0, end);
}

bool ends_work(std::string_view event) { return event == "completed" || event == "failed" || event == "cancelled"; }

// False when the message is surely not one that ends the work: a quick look before event_name.
bool may_end_work(std::string_view json_text) {
  constexpr std::size_t at = std::string_view("{\"event\":\"").size();
  return json_text.size() > at && (json_text[at] == 'c' || json_text[at] == 'f') && json_text.starts_with("{\"event\":\"");
}

// For a message that ends the work: the failure it tells of ({"event":"failed","data":{"error":…}}),
// or nothing for an end without one.
std::optional<std::string> failure_told(std::string_view json_text, std::string_view event) {
  if (event != "failed") return std::nullopt;
  auto parsed = common::json::parse(json_text);
  const Value* data = parsed ? parsed->find("data") : nullptr;
  auto why = data && data->is_object() ? text(*data, std::array{"error", "message"}) : std::nullopt;
  return why ? *why : std::string(json_text);
}

// Among JSON lines, the last message that ends the work, as failure_told gives it; nothing when none
// ends it.
std::optional<std::optional<std::string>> last_end(std::string_view lines) {
  std::string_view last;
  while (!lines.empty()) {
    const std::size_t end = std::min(lines.find('\n'), lines.size());
    const std::string_view one = lines.substr(0, end);
    lines.remove_prefix(std::min(end + 1, lines.size()));
    if (may_end_work(one) && ends_work(event_name(one))) last = one;
  }
  if (last.empty()) return std::nullopt;
  return failure_told(last, event_name(last));
}

// "needsFfmpegCli" -> "needs ffmpeg cli".
std::string words(std::string_view key) {
  std::string out;
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      if (!out.empty()) out += ' ';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c == '_' ? ' ' : c;
    }
  }
  return out;
}

// "id", "folderId", "folder_id": a field that names a record rather than counting anything.
bool names_something(std::string_view key) { return key == "id" || key.ends_with("Id") || key.ends_with("_id"); }

// A text as one line the terminal only shows: line breaks and tabs become spaces, and every other
// control character (C0, DEL, and C1 as UTF-8 writes it) is written as its code ("\x1b", "\u009b"),
// so that a name (a folder's, a file's) cannot move the cursor, clear the screen or retitle the window.
std::string one_line(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n' || c == '\r' || c == '\t') {
      out += ' ';
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

}  // namespace

ProgressPrinter::ProgressPrinter(std::FILE* out, bool interactive, std::string label)
    : out_(out), interactive_(interactive), label_(std::move(label)) {
  // Written to a pipe, a stream of messages goes in blocks of kBlock; a pipe that holds one lets the
  // writer go on while the reader takes the last one, instead of waiting for each read.
  struct stat st {};
  if (!interactive_ && ::fstat(::fileno(out_), &st) == 0 && S_ISFIFO(st.st_mode) &&
      ::fcntl(::fileno(out_), F_GETPIPE_SZ) < kPipeRoom)
    (void)::fcntl(::fileno(out_), F_SETPIPE_SZ, kPipeRoom);  // a smaller pipe is only slower
}

ProgressPrinter::~ProgressPrinter() {
  finish();
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  cv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

bool ProgressPrinter::stderr_is_terminal() { return ::isatty(STDERR_FILENO) == 1; }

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
  // One line: line breaks inside the item become spaces.
  if (auto item = text(*obj, kItemKeys)) out += "  " + one_line(std::move(*item));
  return out;
}

std::optional<std::string> ProgressPrinter::outcome(std::string_view json_text) {
  const std::string_view event = event_name(json_text);
  if (!ends_work(event)) return std::nullopt;
  auto parsed = common::json::parse(json_text);
  if (!parsed) return std::nullopt;
  std::string out(event);
  const Value* data = parsed->find("data");
  if (!data || !data->is_object()) return out;
  if (event == "failed") {
    if (auto why = text(*data, std::array{"error", "message"})) out += ": " + one_line(*why);
    return out;
  }
  // The counts in their order: the first three always, the rest where they are not 0; then texts. A
  // number that names something (the watched folder's "folderId") is no count.
  std::string counts, texts;
  unsigned numbers = 0;
  for (const auto& [key, value] : data->as_object()) {
    if (value.is_number() && !value.is_bool()) {
      if (names_something(key)) continue;
      const double n = value.as_double();
      if (numbers++ >= 3 && n == 0) continue;
      counts += fmt::format("{}{} {}", counts.empty() ? "" : ", ", compact(n), words(key));
    } else if (value.is_string() && !value.as_string().empty()) {
      texts += fmt::format("; {}: {}", words(key), one_line(value.as_string()));
    } else if (value.is_array() && !value.as_array().empty()) {
      // A list of texts (the folders a scan could not read), joined.
      std::string joined;
      for (const auto& item : value.as_array())
        if (item.is_string()) joined += (joined.empty() ? "" : ", ") + one_line(item.as_string());
      if (!joined.empty()) texts += fmt::format("; {}: {}", words(key), joined);
    }
  }
  if (!counts.empty()) out += ": " + counts;
  return out + texts;
}

void ProgressPrinter::ensure_writer() {
  if (writer_.joinable()) return;
  writer_ = std::thread([this] {
    std::unique_lock lock(m_);
    for (;;) {
      if (writing_.empty() && held_.size() < kBlock && !stopping_) cv_.wait_for(lock, std::chrono::milliseconds(100));
      if (interactive_) {
        if (stopping_) break;
        if (!drawn_last_) draw(lock);
        continue;
      }
      // A block handed over, else (every 100 ms) what is held; written without the lock, so that
      // messages go on filling the next block meanwhile, and looked at here for the end of the work,
      // off the thread that sent them.
      if (writing_.empty()) writing_.swap(held_);
      if (writing_.empty()) {
        if (stopping_) break;
        continue;
      }
      lock.unlock();
      auto ended = last_end(writing_);
      std::fwrite(writing_.data(), 1, writing_.size(), out_);
      std::fflush(out_);
      lock.lock();
      if (ended) failure_ = std::move(*ended);
      writing_.clear();
      written_.notify_all();
    }
  });
}

void ProgressPrinter::hand_over(std::unique_lock<std::mutex>& lock) {
  // While the writer is still on a block, the lines are held for it (the writer takes them next), up
  // to a bound.
  written_.wait(lock, [&] { return writing_.empty() || held_.size() < kHeldMost; });
  if (writing_.empty()) writing_.swap(held_);
  // The writer is woken once the lock is free, so that it does not wake only to wait for it.
  lock.unlock();
  cv_.notify_all();
}

void ProgressPrinter::write_held(std::unique_lock<std::mutex>& lock) {
  // After the block the writer thread has, if any: the lines keep their order.
  written_.wait(lock, [&] { return writing_.empty(); });
  if (held_.empty()) return;
  if (auto ended = last_end(held_)) failure_ = std::move(*ended);
  std::fwrite(held_.data(), 1, held_.size(), out_);
  std::fflush(out_);
  held_.clear();
}

void ProgressPrinter::draw(std::unique_lock<std::mutex>&) {
  drawn_last_ = true;
  last_draw_ = std::chrono::steady_clock::now();
  // Back to the start of the line, the new text, the rest of the old one cleared.
  if (auto o = outcome(last_)) {
    // The outcome whole, however many rows of the terminal it takes, and the line ended after it: the
    // next line drawn starts below it instead of going back over its last row.
    const std::string line = label_ + *o;
    std::fprintf(out_, "\r%s\x1b[K\n", line.c_str());
    std::fflush(out_);
    open_line_ = false;
    return;
  }
  // The line that changes is kept to one row, so that going back to its start rewrites all of it.
  const double seconds = std::chrono::duration<double>(last_draw_ - start_).count();
  const std::string line = cut(label_ + summary(last_, messages_, seconds), terminal_width(out_) - 1);
  std::fprintf(out_, "\r%s\x1b[K", line.c_str());
  std::fflush(out_);
  open_line_ = true;
}

bool ProgressPrinter::note(std::string_view json_text) {
  ++messages_;
  const std::string_view event = event_name(json_text);
  if (!ends_work(event)) return false;
  failure_ = failure_told(json_text, event);
  return true;
}

void ProgressPrinter::show(std::unique_lock<std::mutex>& lock, std::string_view json_text, bool last_of_work) {
  last_.assign(json_text);
  drawn_last_ = false;
  // The outcome at once; the line that changes with every message at most every 50 ms.
  if (last_of_work || std::chrono::steady_clock::now() - last_draw_ >= std::chrono::milliseconds(50)) draw(lock);
}

void ProgressPrinter::message(std::string_view json_text) {
  std::unique_lock lock(m_);
  ensure_writer();
  if (!interactive_) {
    // Looked at for the end of the work when written.
    held_.append(json_text);
    held_ += '\n';
    if (held_.size() >= kBlock) hand_over(lock);
    return;
  }
  const bool last_of_work = note(json_text);
  show(lock, json_text, last_of_work);
}

void ProgressPrinter::messages(std::string_view json_lines) {
  if (json_lines.empty()) return;
  std::unique_lock lock(m_);
  ensure_writer();
  if (!interactive_) {
    held_.append(json_lines);
    if (held_.back() != '\n') held_ += '\n';
    if (held_.size() >= kBlock) hand_over(lock);
    return;
  }
  while (!json_lines.empty()) {
    const std::size_t end = std::min(json_lines.find('\n'), json_lines.size());
    const std::string_view one = json_lines.substr(0, end);
    json_lines.remove_prefix(std::min(end + 1, json_lines.size()));
    const bool last_of_work = note(one);
    show(lock, one, last_of_work);
  }
}

void ProgressPrinter::unshown(std::string_view json_lines) {
  std::lock_guard lock(m_);
  if (auto ended = last_end(json_lines)) failure_ = std::move(*ended);
}

void ProgressPrinter::finish() {
  std::unique_lock lock(m_);
  write_held(lock);
  if (interactive_ && !drawn_last_) draw(lock);
  if (!open_line_) return;
  std::fputc('\n', out_);
  std::fflush(out_);
  open_line_ = false;
}

std::optional<std::string> ProgressPrinter::failure() const {
  std::lock_guard lock(m_);
  return failure_;
}

}  // namespace tavrin_app_lib
