/*
 * Exercises the updater from signature check to feed reading, against real output of the minisign
 * command-line tool instead of stored samples. A shared fixture generates keys, a random package
 * and three signatures once; the tests that use it only read those files, so they can run in any
 * order. The feed test needs none of this and works on JSON built in memory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tavrin/config/app_config.hpp"
#include "tavrin/lifecycle/updater.hpp"
#include "test_support/support.hpp"

using namespace tavrin_app_lib;
namespace fs = std::filesystem;

namespace {

// The span borrows the string's storage, so the string must outlive the call that uses it.
std::span<const unsigned char> bytes(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Two key pairs made with minisign and a package signed by the first, in both signature modes.
class Minisign : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The commands are joined with &&, so the first
  // one that fails, such as a missing minisign, gives a non-zero status and the assertion stops
  // the setup. -W makes keys without a password, which keeps minisign from prompting.
  static void SetUpTestSuite() {
    dir = test_support::new_temp_dir("tavrin-minisign");
    auto sh = [](const std::string& c) { return std::system(c.c_str()); };
    ASSERT_EQ(sh("cd " + test_support::shell_quote(dir) + " && minisign -G -W -p a.pub -s a.key >/dev/null && "
                 "minisign -G -W -p b.pub -s b.key >/dev/null && head -c 200000 /dev/urandom > pkg.tar.gz && "
                 "minisign -S -s a.key -m pkg.tar.gz -x pkg.a.sig -t 'tavrin 0.8.0' >/dev/null && "
                 "minisign -S -l -s a.key -m pkg.tar.gz -x pkg.legacy.sig >/dev/null && "
                 "minisign -S -s b.key -m pkg.tar.gz -x pkg.b.sig >/dev/null"),
              0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir); }
  static inline fs::path dir;
};

}  // namespace

TEST_F(Minisign, PackageSignedWithTheConfiguredKeyVerifies) {
  auto key = updater::parse_public_key(test_support::read_file(dir / "a.pub"));
  ASSERT_TRUE(key) << key.error();
  std::string pkg = test_support::read_file(dir / "pkg.tar.gz");
  auto ok = updater::verify(*key, bytes(pkg), test_support::read_file(dir / "pkg.a.sig"));
  ASSERT_TRUE(ok) << ok.error();
  // On success the result holds the trusted comment, here the text given to -t at signing.
  EXPECT_EQ(*ok, "tavrin 0.8.0");
  EXPECT_TRUE(updater::verify(*key, bytes(pkg), test_support::read_file(dir / "pkg.legacy.sig")));

  // Feeds carry the signature file as base64; the configuration keeps the key that way.
  std::string b64sig = [&] {
    // -w0 turns off line wrapping, so the signature arrives as one unbroken base64 line.
    std::string cmd = "base64 -w0 " + test_support::shell_quote(dir / "pkg.a.sig");
    FILE* p = ::popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf, p);
    ::pclose(p);
    return std::string(buf, n);
  }();
  EXPECT_TRUE(updater::verify(*key, bytes(pkg), b64sig));
}

TEST_F(Minisign, AnythingElseIsRefused) {
  auto key = updater::parse_public_key(test_support::read_file(dir / "a.pub"));
  ASSERT_TRUE(key);
  std::string pkg = test_support::read_file(dir / "pkg.tar.gz");
  std::string sig = test_support::read_file(dir / "pkg.a.sig");
  std::string tampered = pkg;
  // Flips a single bit and keeps the length, so only the content differs from what was signed.
  tampered[100] ^= 1;
  std::string forged_comment = sig;
  // Both texts are 12 characters long, so the rest of the signature file stays byte for byte the
  // same.
  forged_comment.replace(forged_comment.find("tavrin 0.8.0"), 12, "tavrin 9.9.9");
  struct Case { const char* name; std::string data, sig; } cases[] = {
      {"signed by another key", pkg, test_support::read_file(dir / "pkg.b.sig")},
      {"package changed", tampered, sig},
      {"trusted comment changed", pkg, forged_comment},
      {"garbage", pkg, "untrusted comment: x\n!!!\ntrusted comment: y\nzz\n"},
      {"empty", pkg, ""},
  };
  for (const auto& c : cases) EXPECT_FALSE(updater::verify(*key, bytes(c.data), c.sig)) << c.name;
}

TEST(UpdaterConfig, ConfiguredKeyParsesAndFeedsAreRead) {
  EXPECT_TRUE(updater::parse_public_key(config::updater_pubkey()));
  EXPECT_FALSE(updater::parse_public_key("not a key"));

  // The feed is built around the running machine's platform name, so the lookup finds an entry
  // wherever the test runs.
  const std::string plat = updater::current_platform();
  std::string feed = R"({"version":"0.8.0","notes":"n","pub_date":"2026-01-01T00:00:00Z","platforms":{")" + plat +
                     R"(":{"url":"https://r.example/p.tar.gz","signature":"c2ln"}}})";
  auto offer = updater::parse_feed(feed, plat, "0.7.2");
  // Two layers: the outer one is false when the feed is unusable, the inner one is empty when
  // there is nothing to install.
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->url, "https://r.example/p.tar.gz");
  // Offered version 0.8.0 against current 0.8.0 or 0.9.0 is a valid feed without an offer; a feed
  // with no entry for this platform is an error.
  struct Case { std::string feed; std::string current; bool ok; bool offered; } cases[] = {
      {feed, "0.8.0", true, false},
      {feed, "0.9.0", true, false},
      {R"({"version":"0.8.0","platforms":{}})", "0.7.2", false, false},
      {R"({"version":"x"})", "0.7.2", false, false},
      {"[]", "0.7.2", false, false},
  };
  for (const auto& c : cases) {
    auto r = updater::parse_feed(c.feed, plat, c.current);
    EXPECT_EQ(r.has_value(), c.ok) << c.feed;
    if (r) {
      EXPECT_EQ(r->has_value(), c.offered) << c.feed;
    }
  }
  // An unreachable feed fails; nothing else is tried.
  EXPECT_FALSE(updater::check("http://127.0.0.1:1/latest.json", "0.7.2"));
  EXPECT_FALSE(updater::http_get("file:///etc/passwd"));
}
