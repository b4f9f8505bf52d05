#include "tavrin/lifecycle/opener.hpp"
#include "common/result.hpp"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include "common/log.hpp"
#include "common/process.hpp"
#include "tavrin/config/access.hpp"
#include "tavrin/config/app_config.hpp"
#include "tavrin/shell/paths.hpp"

namespace tavrin_app_lib::opener {

namespace {
constexpr const char* kOpenerTarget = "tavrin_app_lib::opener";
constexpr const char* kOperation = "plugin:opener|open_url";
}  // namespace

bool url_allowed(std::string_view url) {
  for (unsigned char c : url)
    if (c < 0x20 || c == 0x7F) return false;
  auto granted = config::check_call(kOperation, {config::kMainWindowLabel, "", config::ExecutionContext::Local});
  if (!granted) return false;
  config::Scopes scopes = granted->global_scope;
  for (const auto& e : granted->command_scope.allow) scopes.allow.push_back(e);
  for (const auto& e : granted->command_scope.deny) scopes.deny.push_back(e);
  return config::scope_allows(scopes, "url", url);
}

namespace {

// The browser outlives the instance: a program of its own session with none of the instance's
// descriptors or output, and the signals the instance ignores (SIGPIPE, SIGXFSZ) back at their default.
// xdg-open may stay until the program it started ends; a status other than 0 is logged then.
common::Expected<void, std::string> start_browser(std::string address) {
  auto pid = common::process::spawn_detached({"xdg-open", std::move(address)}, [](const common::process::Result& r) {
    if (r.exit_code && *r.exit_code != 0)
      common::log::warn(kOpenerTarget, "[Opener] xdg-open exited with status {}", *r.exit_code);
  });
  if (!pid) {
    common::log::warn(kOpenerTarget, "[Opener] cannot start xdg-open: {}", pid.error().message());
    return std::unexpected("cannot start xdg-open: " + pid.error().message());
  }
  return {};
}

}  // namespace

common::Expected<void, std::string> open_url(std::string_view url) {
  if (!url_allowed(url)) return std::unexpected("Not allowed to open url " + std::string(url));
  return start_browser(std::string(url));
}

namespace {

// The text in an HTML attribute's quotes.
std::string html_text(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

common::Expected<void, std::string> open_address(std::string_view url, const std::filesystem::path& dir) {
  if (!url_allowed(url)) return std::unexpected("the interface's address is not one the opener may open");
  const std::string to = html_text(url);
  const std::string name = html_text(config::identity().product_name);
  const std::string page = "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\">\n<meta http-equiv=\"refresh\" content=\"0;url=" + to +
                           "\">\n<title>" + name + "</title></head>\n<body><p><a href=\"" + to + "\">Open " + name +
                           "</a></p></body></html>\n";
  // Written beside its final name and renamed over it: a stale page, or a link someone left at the
  // name, is replaced, never written through.
  const std::filesystem::path path = dir / kAddressPageName;
  if (auto ec = shell::write_file_atomic(path, page, 0600)) {
    common::log::warn(kOpenerTarget, "[Opener] cannot write {}: {}", path.string(), ec.message());
    return std::unexpected("cannot write " + path.string() + ": " + ec.message());
  }
  return start_browser(file_uri(path));
}

void remove_address_page(const std::filesystem::path& dir) {
  if (::unlink((dir / kAddressPageName).c_str()) != 0 && errno != ENOENT)
    common::log::warn(kOpenerTarget, "[Opener] cannot remove {}: {}", (dir / kAddressPageName).string(), std::strerror(errno));
}

std::string file_uri(const std::filesystem::path& path) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::error_code ec;
  std::filesystem::path abs = path.is_absolute() ? path : std::filesystem::absolute(path, ec);
  std::string out = "file://";
  for (unsigned char c : abs.native()) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

common::Expected<void, std::string> open_path(const std::filesystem::path& path) {
  // The address is made here from a path, never taken from outside: no URL scope applies.
  return start_browser(file_uri(path));
}

namespace {
// ShowItems waits on the file manager, holding the calling thread (one of the blocking pool's) for up
// to the call's 3 s: at most kMaxAsking calls wait on it at once, and once one ran out of time it is
// not asked again for kQuietFor. A call it is not asked for opens the item's folder at once instead.
class FileManagerCalls {
 public:
  static constexpr std::size_t kMaxAsking = 4;
  static constexpr std::chrono::seconds kQuietFor{10};

  static FileManagerCalls& instance() {
    static FileManagerCalls calls;
    return calls;
  }
  bool enter() {
    std::lock_guard lock(m_);
    if (std::chrono::steady_clock::now() < quiet_until_ || asking_ >= kMaxAsking) return false;
    ++asking_;
    return true;
  }
  void leave(bool timed_out) {
    std::lock_guard lock(m_);
    --asking_;
    if (timed_out) quiet_until_ = std::chrono::steady_clock::now() + kQuietFor;
  }

 private:
  std::mutex m_;
  std::size_t asking_ = 0;
  std::chrono::steady_clock::time_point quiet_until_{};
};
}  // namespace

common::Expected<void, std::string> show_item(const std::filesystem::path& path) {
  // A GVariant text: the URI needs no escaping beyond its percent-encoding.
  common::process::Options o;
  o.argv = {"gdbus", "call", "--session", "--dest", "org.freedesktop.FileManager1", "--object-path",
            "/org/freedesktop/FileManager1", "--method", "org.freedesktop.FileManager1.ShowItems",
            "['" + file_uri(path) + "']", ""};
  o.timeout = std::chrono::seconds(3);
  o.out = common::process::Stream::Discard;
  o.err = common::process::Stream::Discard;
  if (auto& calls = FileManagerCalls::instance(); std::getenv("DBUS_SESSION_BUS_ADDRESS") && calls.enter()) {
    auto r = common::process::run(o);
    calls.leave(r && r->timed_out);
    if (r && r->success()) return {};
  }
  std::filesystem::path parent = path.parent_path();
  return open_path(parent.empty() ? std::filesystem::path(".") : parent);
}

}  // namespace tavrin_app_lib::opener
