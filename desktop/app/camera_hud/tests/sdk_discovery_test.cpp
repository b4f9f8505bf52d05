// Finding the camera kits inside Resolve installations made in a private HOME and RESOLVE_APP, with the
// stand-in RED libraries of testing/kits, and the folders start-up makes the application's kits of.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

#include "common/log.hpp"
#include "common/record.hpp"
#include "media_metadata/library.hpp"
#include "tavrin/file/system_tools.hpp"
#include "test_support/support.hpp"

namespace fs = std::filesystem;
using namespace tavrin_app_lib::resolve;

namespace {

fs::path kit(const char* tree) { return fs::path(HUD_KITS_DIR) / tree / "libs" / "libREDR3D.so"; }

// Points the process at an empty Resolve installation and an empty home, so that kits installed on
// the machine are not picked up through these two variables. Build it before any detection call.
// dir has to stay the first member, since the other two paths are initialised from it.
struct Installations {
  test_support::TempDir dir;
  fs::path resolve_app = dir / "resolve";
  fs::path home = dir / "home";
  Installations() {
    fs::create_directories(resolve_app / "libs");
    fs::create_directories(home);
    ::setenv("RESOLVE_APP", resolve_app.c_str(), 1);
    ::setenv("HOME", home.c_str(), 1);
  }
  ~Installations() { ::unsetenv("RESOLVE_APP"); }
  // Creates the macOS-style bundle folder on demand, so a test has a second installation only if
  // it asks for one. Calling it again returns the same folder.
  fs::path home_bundle_libs() {
    auto p = home / "Applications/DaVinci Resolve/DaVinci Resolve.app/Contents/Libraries";
    fs::create_directories(p);
    return p;
  }
};

// Collects log lines as "target message" from construction to destruction, so it has to exist
// before the call whose messages are checked. The sink holds this object's address, which is why
// the destructor replaces it with an empty one. The mutex guards the list between the sink and
// has().
struct Lines {
  std::mutex m;
  std::vector<std::string> v;
  Lines() {
    common::log::set_sink([this](common::log::Level, std::string_view target, std::string_view msg) {
      std::lock_guard l(m);
      v.push_back(std::string(target) + " " + std::string(msg));
    });
  }
  ~Lines() { common::log::set_sink({}); }
  bool has(const std::string& s) {
    std::lock_guard l(m);
    for (const auto& x : v)
      if (x.find(s) != std::string::npos) return true;
    return false;
  }
};

}  // namespace

TEST(SdkDiscovery, CompatibleLibraryWinsOverAnEarlierIncompatibleOne) {
  Installations i;
  // The 9.0 library lies under RESOLVE_APP and the 9.1 one under HOME. Getting 9.1.4 back shows
  // that finding an incompatible library does not end the search.
  fs::copy_file(kit("resolve-9.0"), i.resolve_app / "libs/libREDR3D.so");
  fs::copy_file(kit("resolve-9.1"), i.home_bundle_libs() / "libREDR3D.so");
  auto info = sdk::detect_r3d_sdk();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "9.1.4");
  EXPECT_TRUE(info->compatible);
  EXPECT_EQ(info->build_name, "stand-in 9.1.4");
  EXPECT_EQ(info->dir, i.home_bundle_libs().string());
  EXPECT_EQ(common::to_json_string(*info).find(R"("supportedGeneration":"9.1")") != std::string::npos, true);

  Lines log;
  auto paths = sdk::init_sdk_paths();
  EXPECT_EQ(paths.r3d_sdk_dir, i.home_bundle_libs());
  EXPECT_TRUE(log.has("[R3D] 使用 DaVinci Resolve 自带的 SDK：stand-in 9.1.4 @ " + i.home_bundle_libs().string()));
  EXPECT_TRUE(log.has("[BRAW] 未找到 DaVinci Resolve 自带的 BlackmagicRawAPI"));
}

TEST(SdkDiscovery, OnlyAnIncompatibleLibrary) {
  Installations i;
  fs::copy_file(fs::path(HUD_KITS_DIR) / "resolve-10.0/libs/libREDR3D.so", i.resolve_app / "libs/libREDR3D.so");
  // An incompatible library is still reported, with its version, so that the log can say why it is
  // not used.
  auto info = sdk::detect_r3d_sdk();
  ASSERT_TRUE(info);
  EXPECT_EQ(info->version, "10.0.1");
  EXPECT_FALSE(info->compatible);
  EXPECT_EQ(info->supported_generation, "9.1");
  Lines log;
  // The folder stays unset although a library was found: only a compatible one may be handed to
  // the application.
  EXPECT_FALSE(sdk::init_sdk_paths().r3d_sdk_dir);
  EXPECT_TRUE(log.has("[R3D] DaVinci Resolve 自带的 R3D SDK 是 10.0.1，本版仅支持 9.1 世代，R3D/NEV 将跳过 SDK 解析（stand-in 10.0.1）"));
}

TEST(SdkDiscovery, MacNamesAreNotLinuxKits) {
  Installations i;
  // Both copies in this test come from the same 9.1 kit, so the file name alone decides whether it
  // is found.
  fs::copy_file(kit("resolve-9.1"), i.resolve_app / "libs/REDR3D.dylib");
  EXPECT_FALSE(sdk::detect_r3d_sdk());
  // The bare name is the fallback.
  fs::copy_file(kit("resolve-9.1"), i.resolve_app / "libs/REDR3D.so");
  EXPECT_TRUE(sdk::detect_r3d_sdk());
  // Other kits by their Linux names: BRAW's library of any kind, ARRI's only as a regular file.
  fs::create_directory(i.resolve_app / "libs/libBlackmagicRawAPI.so");
  // A directory stands in for each library here. It satisfies the BRAW lookup but not the ARRI
  // one, so only the first folder is set.
  fs::create_directory(i.resolve_app / "libs/libArriImageSdk.so.9");
  auto p = sdk::probe();
  EXPECT_EQ(p.braw_dir, (i.resolve_app / "libs").string());
  EXPECT_FALSE(p.arri_dir);
}

TEST(SdkDiscovery, NoResolve) {
  Installations i;
  EXPECT_FALSE(sdk::detect_r3d_sdk());
  Lines log;
  // A missing kit is no failure: the call returns normally and logs one line for each kit, naming
  // the fallback for R3D.
  sdk::init_sdk_paths();
  EXPECT_TRUE(log.has("[R3D] 未找到 DaVinci Resolve 自带的 R3D SDK，R3D/NEV 将退到自研解析"));
  EXPECT_TRUE(log.has("[SonyRaw] 未找到"));
  EXPECT_TRUE(log.has("[ffmpeg] 未找到"));
  EXPECT_TRUE(log.has("[ARRI] 未找到"));
}
