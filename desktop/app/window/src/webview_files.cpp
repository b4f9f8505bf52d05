// Where the web view keeps its website data and cache, and the umask its processes start with.
#include "webview_files.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include "common/file.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "tavrin/window/desktop.hpp"

namespace tavrin_app_lib::window {

namespace {

namespace fs = std::filesystem;

constexpr const char* kTarget = "tavrin_app_lib::window";

thread_local bool t_own_umask = false;

// An earlier version's web view folder `earlier` becomes `now` where that is not there yet; else, or
// where it cannot be moved, it stays and is closed to other users. Only a real folder of this user's
// is taken: a link or another user's folder there is left as it is.
void take_earlier(const fs::path& earlier, const fs::path& now) {
  if (earlier.empty()) return;
  struct stat st {};
  if (::lstat(earlier.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode) || !common::owned_by_me(st)) {
    common::log::info(kTarget, "[Window] {} is not a folder of this user's; the web view leaves it as it is", earlier.string());
    return;
  }
  int why = EEXIST;
  struct stat there {};
  if (::lstat(now.c_str(), &there) != 0 && errno == ENOENT) {
    // Never over a folder made meanwhile.
    if (::renameat2(AT_FDCWD, earlier.c_str(), AT_FDCWD, now.c_str(), RENAME_NOREPLACE) == 0) {
      common::log::info(kTarget, "[Window] Moved the web view's folder of an earlier version, {}, to {}", earlier.string(),
                        now.string());
      return;
    }
    why = errno;
  }
  const std::error_code closed = common::close_tree_to_other_users(earlier);
  common::log::info(kTarget, "[Window] The web view's folder of an earlier version, {}, stays where it is ({}){}", earlier.string(),
                    why == EEXIST ? now.string() + " is there already" : common::os_error_text(why),
                    closed ? "; it cannot be closed to other users: " + common::os_error_text(closed)
                           : std::string("; closed to other users"));
}

}  // namespace

common::Expected<WebViewFolders, std::string> prepare_webview_folders(const shell::Paths& paths) {
  const std::pair<fs::path, fs::path> places[] = {{paths.earlier_webview_data(), paths.webview_data()},
                                                  {paths.earlier_webview_cache(), paths.webview_cache()}};
  for (const auto& [earlier, now] : places) {
    if (auto ec = shell::create_private_dir(now.parent_path()))
      return std::unexpected("the folder " + now.parent_path().string() + " cannot be made: " + common::os_error_text(ec));
    take_earlier(earlier, now);
    // What an earlier version, or a process of the web view started without a private umask, left open
    // is closed.
    std::error_code ec = shell::create_private_dir(now);
    if (!ec) ec = common::close_tree_to_other_users(now);
    if (ec)
      return std::unexpected("the web view's folder " + now.string() + " cannot be used: " +
                             (ec.value() == ENOTDIR || ec.value() == ELOOP || ec.value() == EEXIST
                                  ? std::string("it is a link or not a folder")
                              : ec.value() == EPERM ? std::string("it is another user's")
                                                    : common::os_error_text(ec)));
  }
  return WebViewFolders{paths.webview_data(), paths.webview_cache()};
}

bool own_umask() {
  if (t_own_umask) return true;
  if (::unshare(CLONE_FS) != 0) {
    common::log::info(kTarget,
                      "[Window] The windows' thread cannot have a umask of its own ({}); the web view's files are kept "
                      "private by their folders",
                      common::os_error_text(errno));
    return false;
  }
  t_own_umask = true;
  return true;
}

PrivateUmask::PrivateUmask() : active_(t_own_umask) {
  if (active_) saved_ = ::umask(077);
}

PrivateUmask::~PrivateUmask() {
  if (active_) ::umask(saved_);
}

}  // namespace tavrin_app_lib::window
