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

}  // namespace
