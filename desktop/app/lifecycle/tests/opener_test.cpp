// The opener runs `xdg-open URL` as an argument vector; a stand-in program on PATH records what it got.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tavrin/lifecycle/opener.hpp"
#include "test_support/support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavrin_app_lib;

TEST(Opener, HandsTheAddressToXdgOpenUnchanged) {
  fs::path dir = test_support::new_temp_dir("tavrin-opener");
  fs::path record = dir / "args";
  {
    std::ofstream stub(dir / "xdg-open");
    stub << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > " << record << ".tmp\nmv " << record
         << ".tmp " << record << "\n";
  }
  fs::permissions(dir / "xdg-open", fs::perms::owner_all);
  std::string path = dir.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);

  // A shell would expand these; an argument vector hands them over as they are.
  const std::string url = "https://login.example/sign-in?state=ab&x=$(touch " + (dir / "pwned").string() + ");'\"";
  ASSERT_TRUE(opener::open_url(url));
  std::string got;
  test_support::wait_until([&] { return fs::exists(record); }, std::chrono::milliseconds(10));
  std::ifstream in(record);
  std::getline(in, got);
  EXPECT_EQ(got, url);
  EXPECT_FALSE(fs::exists(dir / "pwned"));

  for (std::string refused : {"file:///etc/passwd", "javascript:alert(1)", "-h", "https://x\nfoo"}) {
    EXPECT_FALSE(opener::url_allowed(refused)) << refused;
    EXPECT_FALSE(opener::open_url(refused)) << refused;
  }
  EXPECT_TRUE(opener::url_allowed("mailto:a@b.c"));
  fs::remove_all(dir);
}

// The interface's address goes to xdg-open inside a page of the user's: the page's mode, what it holds
// (the address as text of the page, never markup), a link left at its name replaced, and a refused
// address that writes nothing.
TEST(Opener, HandsTheInterfacesAddressThroughAPrivatePage) {
  fs::path dir = test_support::new_temp_dir("tavrin-opener-page");
  fs::path record = dir / "args";
  test_support::write_file(dir / "bin/xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > " + test_support::shell_quote(record) + ".tmp && mv " +
                                                    test_support::shell_quote(record) + ".tmp " + test_support::shell_quote(record) + "\n");
  fs::permissions(dir / "bin/xdg-open", fs::perms::owner_all);
  const std::string path = (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "");
  ::setenv("PATH", path.c_str(), 1);
  fs::create_directory(dir / "private");
  fs::permissions(dir / "private", fs::perms::owner_all, fs::perm_options::replace);
  test_support::write_file(dir / "decoy", "keep me");
  fs::create_symlink(dir / "decoy", dir / "private/open.html");

  ASSERT_TRUE(opener::open_address("http://127.0.0.1:1/s/ab/?a=1&b=\"><script>x</script>", dir / "private"));
  ASSERT_TRUE(test_support::wait_until([&] { return fs::exists(record); }, std::chrono::milliseconds(10)));
  EXPECT_EQ(test_support::read_file(record), opener::file_uri(dir / "private/open.html"));
  EXPECT_EQ(test_support::read_file(dir / "decoy"), "keep me");
  struct stat st {};
  ASSERT_EQ(::lstat((dir / "private/open.html").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  const std::string page = test_support::read_file(dir / "private/open.html");
  EXPECT_EQ(test_support::page_leads_to(page), "http://127.0.0.1:1/s/ab/?a=1&amp;b=&quot;&gt;&lt;script&gt;x&lt;/script&gt;");
  EXPECT_EQ(page.find("<script"), std::string::npos) << page;

  opener::remove_address_page(dir / "private");
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "private/open.html")));
  EXPECT_FALSE(opener::open_address("javascript:alert(1)", dir / "private"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "private/open.html")));
  fs::remove_all(dir);
}

}  // namespace
