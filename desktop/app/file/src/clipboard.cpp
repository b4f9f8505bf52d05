#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include "common/os_error.hpp"
#include "common/percent.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "tavrin/file/system_tools.hpp"
#include "tavrin_fs/system_copy.hpp"
#include "common/utf8.hpp"

namespace tavrin_app_lib::clipboard {

namespace {

// Without a display the clipboard lives in the process. With one, it is the desktop's, reached through
// its programs; when they are missing the call fails rather than writing where only this process sees.
std::mutex m;
// Storing text empties the files and storing files resets the text, so the two never hold content
// together. Hold m to touch either one.
std::optional<std::string> mem_text;
std::vector<std::string> mem_files;
// Atomic because it is read without holding m. Nothing here sets it back to false.
std::atomic<bool> one_command{false};

// Why the in-memory clipboard cannot take a write, if it cannot.
std::optional<std::string> memory_refused() {
  if (!one_command.load()) return std::nullopt;
  return std::string("there is no desktop clipboard (neither DISPLAY nor WAYLAND_DISPLAY is set) and no running "
                     "instance (tavrin run) to keep the clipboard: what was written would end with this process");
}

// Memory means that no display is set; Missing means that one is set but its programs were not
// found. Missing must not fall back to Memory, where other programs would not see the content.
enum class Backend { Memory, Wayland, X11, Missing };

struct Chosen {
  Backend backend;
  std::string missing;  // Missing: which programs, and their packages
};

// Wayland is preferred, but a session that sets both variables still gets X11 when only xclip is
// installed.
Chosen choose() {
  const char* wl = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as unset.
  const bool wayland = wl && *wl;
  if (wayland && tavrin_fs::find_on_path("wl-copy") && tavrin_fs::find_on_path("wl-paste")) return {Backend::Wayland, {}};
  const char* x = std::getenv("DISPLAY");
  const bool x11 = x && *x;
  if (x11 && tavrin_fs::find_on_path("xclip")) return {Backend::X11, {}};
  if (!wayland && !x11) return {Backend::Memory, {}};
  std::string wanted;
  if (wayland) wanted = "wl-copy and wl-paste (package wl-clipboard)";
  // With both displays set, the text names both remedies: "wl-copy and wl-paste (package
  // wl-clipboard) or xclip (package xclip)".
  if (x11) wanted += std::string(wanted.empty() ? "" : " or ") + "xclip (package xclip)";
  return {Backend::Missing, "the desktop's clipboard is reached through " + wanted +
                                ", which is not installed (not found on the search path)"};
}

Backend backend() { return choose().backend; }

// Feeds data to the tool's standard input. Failing to run it and an unsuccessful exit both come
// back as text for the user.
common::Expected<void, std::string> write_tool(std::vector<std::string> argv, std::string data) {
  common::process::Options o;
  o.argv = std::move(argv);
  o.input = std::move(data);
  o.out = common::process::Stream::Discard;
  // The tool leaves a process behind that serves the selection.
  o.leftovers = common::process::Leftovers::Leave;
  o.timeout = std::chrono::seconds(5);
  auto r = TAVRIN_TRY_MAP(common::process::run(o), [&](auto&& e) { return e.message(); });
  if (r.success()) return {};
  // The tool's own words, without the line end it closes them with; its exit when it says nothing.
  std::string said = common::lossy_utf8(r.err);
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ')) said.pop_back();
  if (said.empty()) said = o.argv.front() + " failed without saying why";
  return std::unexpected(said);
}

// A refused write of the desktop's clipboard, told as such, with the tool's reason.
common::Expected<void, std::string> written(common::Expected<void, std::string> r, const char* refused) {
  if (!r) return std::unexpected(refused + r.error());
  return {};
}

// A failed run and an unsuccessful exit both give nullopt, so callers cannot tell a broken tool
// from a clipboard without the asked type.
std::optional<std::string> read_tool(std::vector<std::string> argv) {
  common::process::Options o;
  o.argv = std::move(argv);
  o.err = common::process::Stream::Discard;
  o.timeout = std::chrono::seconds(5);
  auto r = common::process::run(o);
  if (!r || !r->success()) return std::nullopt;
  return r->out;
}

// Works on bytes, so any path encoding survives: "/a b" becomes "/a%20b", and a two-byte UTF-8
// letter becomes two escapes. The slash stays as it is because it separates the components.
std::string percent_encode(std::string_view path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_' ||
        c == '.' || c == '~')
      out.push_back(static_cast<char>(c));
    else {
      out.push_back('%');
      // The unsigned byte keeps both indexes within 0 to 15; a space, 0x20, gives '2' and then
      // '0'.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

void for_one_command() { one_command.store(true); }

common::Expected<void, std::string> set_text(const std::string& text) {
  const Chosen chosen = choose();
  switch (chosen.backend) {
    case Backend::Wayland:
      return written(write_tool({"wl-copy", "--type", "text/plain;charset=utf-8"}, text), "writeObjects failed: ");
    case Backend::X11:
      return written(write_tool({"xclip", "-selection", "clipboard", "-t", "UTF8_STRING", "-i"}, text), "writeObjects failed: ");
    case Backend::Missing: return std::unexpected(chosen.missing);
    case Backend::Memory: break;
  }
  // Checked before anything changes, so a refused write leaves the earlier content in place.
  if (auto refused = memory_refused()) return std::unexpected(*refused);
  std::lock_guard lock(m);
  mem_text = text;
  mem_files.clear();
  return {};
}

common::Expected<void, std::string> set_files(const std::vector<std::string>& paths) {
  // Unlike a list whose paths all turn out to be missing, an empty list leaves the clipboard
  // untouched.
  if (paths.empty()) return std::unexpected("file list is empty");
  std::vector<std::string> kept;
  // Which paths were left out and why, for the failure when none is left: the first few of them.
  constexpr std::size_t kNamedMost = 5;
  std::string skipped;
  std::size_t skipped_count = 0;
  for (std::string p : paths) {
    while (p.starts_with("file://")) p.erase(0, 7);
    struct stat st {};
    // stat follows links, so a link whose target is gone is skipped like a missing file.
    if (::stat(p.c_str(), &st) != 0) {
      if (skipped_count++ < kNamedMost) skipped += (skipped.empty() ? "" : "; ") + p + ": " + common::os_error_text(errno);
      continue;
    }
    kept.push_back(std::move(p));
  }
  // With 7 paths skipped, five are named and the text ends in "; and 2 more".
  if (skipped_count > kNamedMost) skipped += "; and " + std::to_string(skipped_count - kNamedMost) + " more";
  const Chosen chosen = choose();
  const Backend b = chosen.backend;
  if (kept.empty()) {
    // The clipboard is emptied first, whatever follows.
    if (b == Backend::Memory) {
      // Cleared directly rather than through set_text, which would refuse in a one-command
      // process.
      std::lock_guard lock(m);
      mem_text.reset();
      mem_files.clear();
    } else if (b != Backend::Missing) {
      (void)set_text("");  // best effort: the call fails with "no valid files" either way
    }
    return std::unexpected("no valid files (" + skipped + ")");
  }
  std::string list;
  for (const auto& p : kept) {
    // front() is valid because an empty path fails stat and never reaches kept. A file URI needs
    // an absolute path, so a relative one is resolved against the current directory.
    std::string abs = p.front() == '/' ? p : std::filesystem::absolute(p).string();
    list += "file://" + percent_encode(abs) + "\r\n";
  }
  common::Expected<void, std::string> r;
  switch (b) {
    case Backend::Wayland: r = write_tool({"wl-copy", "--type", "text/uri-list"}, list); break;
    case Backend::X11: r = write_tool({"xclip", "-selection", "clipboard", "-t", "text/uri-list", "-i"}, list); break;
    case Backend::Missing: return std::unexpected(chosen.missing);
    case Backend::Memory: {
      if (auto refused = memory_refused()) return std::unexpected(*refused);
      std::lock_guard lock(m);
      mem_text.reset();
      // Stored unencoded and without making relative paths absolute, since get_files returns this
      // list as it is.
      mem_files = kept;
      return {};
    }
  }
  return written(std::move(r), "writeObjects failed for files: ");
}

// Every failure reads as an empty list; callers get no reason.
std::vector<std::string> get_files() {
  std::optional<std::string> list;
  switch (backend()) {
    case Backend::Wayland: list = read_tool({"wl-paste", "--no-newline", "--type", "text/uri-list"}); break;
    case Backend::X11: list = read_tool({"xclip", "-selection", "clipboard", "-t", "text/uri-list", "-o"}); break;
    case Backend::Missing: return {};
    case Backend::Memory: {
      std::lock_guard lock(m);
      return mem_files;
    }
  }
  std::vector<std::string> out;
  if (!list) return out;
  std::string_view rest(*list);
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // On a last line without a line end, nl is npos and substr takes all that remains.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // In text/uri-list, lines starting with "#" are comments.
    if (line.empty() || line.front() == '#') continue;
    if (!line.starts_with("file://")) continue;
    line.remove_prefix(7);
    // file://host/path: the path starts at the first "/".
    auto slash = line.find('/');
    // After the prefix is gone, "host/a" has its slash at 4 and yields "/a", while a local "/a"
    // has it at 0.
    if (slash == std::string_view::npos) continue;
    // Decoded only after the lines are split, so an encoded line break in a file name cannot cut
    // its entry in two.
    out.push_back(common::percent_decode(line.substr(slash)));
  }
  return out;
}

}  // namespace tavrin_app_lib::clipboard
