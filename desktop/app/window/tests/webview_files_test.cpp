// The web view's folders before WebKit starts: an earlier version's taken into place once, closed to
// other users either way, and no link used; the umask its processes start with is the main thread's own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "../src/webview_files.hpp"
#include "tavrin/window/desktop.hpp"
#include "test_support/support.hpp"

namespace tw = tavrin_app_lib::window;
namespace fs = std::filesystem;

namespace {

unsigned mode_of(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
}

// The calling thread's umask, as the system shows it.
std::string thread_umask() {
  std::ifstream status("/proc/thread-self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("Umask:")) return line.substr(line.find_first_not_of(" \t", 6));
  return "?";
}

struct Home {
  test_support::TempDir dir{"webview-folders"};
  tavrin_app_lib::shell::Paths paths;
  Home() {
    paths.app_data = dir / "data" / "app.tavrin.desktop";
    paths.cache = dir / "cache" / "app.tavrin.desktop";
  }
  // A folder an earlier version made with a usual umask: folders 0755, files 0644.
  void earlier(const fs::path& folder) {
    test_support::write_file(folder / "storage" / "origin" / "localstorage.sqlite3", "kept");
    for (const fs::path& d : {folder, folder / "storage", folder / "storage" / "origin"}) ::chmod(d.c_str(), 0755);
    ::chmod((folder / "storage" / "origin" / "localstorage.sqlite3").c_str(), 0644);
  }
};

}  // namespace

// The earlier data folder is moved where none is yet; the earlier cache, beside a cache folder that is
// there, stays and is closed where it is. Every level of both ends closed.
TEST(WebViewFolders, AnEarlierFolderIsTakenIntoPlaceOnceAndClosedEitherWay) {
  Home h;
  h.earlier(h.paths.earlier_webview_data());
  h.earlier(h.paths.earlier_webview_cache());
  test_support::write_file(h.paths.webview_cache() / "WebKitCache" / "salt", "new");
  ::chmod((h.paths.webview_cache() / "WebKitCache").c_str(), 0755);

  auto folders = tw::prepare_webview_folders(h.paths);
  ASSERT_TRUE(folders) << folders.error();
  EXPECT_EQ(folders->data, h.paths.webview_data());
  EXPECT_EQ(folders->cache, h.paths.webview_cache());
  EXPECT_FALSE(fs::exists(h.paths.earlier_webview_data()));
  EXPECT_EQ(test_support::read_file(h.paths.webview_data() / "storage" / "origin" / "localstorage.sqlite3"), "kept");
  EXPECT_TRUE(fs::exists(h.paths.earlier_webview_cache() / "storage"));
  struct Case {
    fs::path path;
    unsigned mode;
  };
  const Case cases[] = {
      {h.paths.webview_data(), 0700},
      {h.paths.webview_data() / "storage" / "origin", 0700},
      {h.paths.webview_data() / "storage" / "origin" / "localstorage.sqlite3", 0600},
      {h.paths.webview_cache() / "WebKitCache", 0700},
      {h.paths.earlier_webview_cache(), 0700},
      {h.paths.earlier_webview_cache() / "storage" / "origin", 0700},
      {h.paths.earlier_webview_cache() / "storage" / "origin" / "localstorage.sqlite3", 0600},
  };
  for (const auto& c : cases) EXPECT_EQ(mode_of(c.path), c.mode) << c.path;
  // A second start finds nothing more to take.
  EXPECT_TRUE(tw::prepare_webview_folders(h.paths));
  EXPECT_TRUE(fs::exists(h.paths.earlier_webview_cache()));
}

// A link standing for the web view's folder (or for the earlier one) is neither followed nor used.
TEST(WebViewFolders, ALinkIsNeitherFollowedNorUsed) {
  Home h;
  const fs::path elsewhere = h.dir / "elsewhere";
  h.earlier(elsewhere);
  fs::create_directories(h.paths.app_data);
  fs::create_directories(h.paths.cache.parent_path());
  fs::create_directory_symlink(elsewhere, h.paths.earlier_webview_cache());
  fs::create_directory_symlink(elsewhere, h.paths.webview_data());

  auto folders = tw::prepare_webview_folders(h.paths);
  ASSERT_FALSE(folders);
  EXPECT_NE(folders.error().find(h.paths.webview_data().string()), std::string::npos) << folders.error();
  EXPECT_NE(folders.error().find("link"), std::string::npos) << folders.error();
  EXPECT_EQ(mode_of(elsewhere), 0755u);
  EXPECT_EQ(mode_of(elsewhere / "storage" / "origin" / "localstorage.sqlite3"), 0644u);

  fs::remove(h.paths.webview_data());
  ASSERT_TRUE(tw::prepare_webview_folders(h.paths));
  EXPECT_TRUE(fs::is_symlink(h.paths.earlier_webview_cache()));
  EXPECT_EQ(mode_of(elsewhere), 0755u);
  EXPECT_FALSE(fs::is_symlink(h.paths.webview_cache()));
}

// While a PrivateUmask lives on the thread that owns its umask, that thread's umask is 077 and no other
// thread's changes; it is the earlier one after.
TEST(WebViewFolders, ThePrivateUmaskIsTheWindowThreadsAlone) {
  const std::string before = thread_umask();
  ASSERT_NE(before, "0077") << "the test needs a umask other than 077";
  std::promise<void> held, read;
  std::string inside, after;
  bool owned = false;
  std::thread window([&] {
    owned = tw::own_umask();
    {
      const tw::PrivateUmask launching;
      inside = thread_umask();
      held.set_value();
      read.get_future().wait();
    }
    after = thread_umask();
  });
  held.get_future().wait();
  const std::string meanwhile = thread_umask();
  read.set_value();
  window.join();
  if (!owned) GTEST_SKIP() << "this system gives no thread a umask of its own (unshare(CLONE_FS) refused)";
  EXPECT_EQ(inside, "0077");
  EXPECT_EQ(meanwhile, before) << "another thread's umask changed";
  EXPECT_EQ(after, before);
}
