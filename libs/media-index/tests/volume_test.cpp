/*
 * Ties absolute paths to the volumes they lie on, and checks each step: the sort range that stands
 * for a directory, the mount root of a path, and the pair of volume key and relative path that a
 * row stores. Further tests cover the cached volume list, the reachability probe and the real
 * mount table. Many cases pass a fixture list straight to the functions. The others swap in a
 * fixture file, clock, enumerator or stat call, which outlive a single test, so they are put back
 * at the end. Time is moved by a manual clock, so expiry is exact.
 */
#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <iostream>
#include <latch>
#include <thread>

#include <common/clock.hpp>
#include <common/record.hpp>

#include "fixtures.hpp"
#include "media_index/indexer.hpp"
#include "media_index/path_range.hpp"
#include "media_index/volume.hpp"
#include "media_index/volume_info.hpp"
#include "test_support/support.hpp"

namespace {

using namespace media_index;
using volume_info::MountedVolume;
using volume_info::VolumeKind;
using namespace std::chrono_literals;

TEST(PathRange, BoundsInsideAndChildren) {
  using path_range::prefix_bounds;
  // '0' is the byte right after '/', so the strings from "/a/b/" up to but not including "/a/b0"
  // are exactly those that begin with "/a/b/".
  EXPECT_EQ(prefix_bounds("/a/b/"), (std::pair<std::string, std::string>{"/a/b/", "/a/b0"}));
  EXPECT_EQ(prefix_bounds("/a/b"), (std::pair<std::string, std::string>{"/a/b/", "/a/b0"}));
  EXPECT_EQ(prefix_bounds("/"), (std::pair<std::string, std::string>{"/", "0"}));
  // An empty directory gives the same range as the root, not an empty range.
  EXPECT_EQ(prefix_bounds(""), (std::pair<std::string, std::string>{"/", "0"}));

  struct Inside {
    const char* path;
    const char* dir;
    bool inside;
  };
  // '_' and '%' are wildcards in SQL LIKE but plain characters here, so "/axb/c" is not in "/a_b".
  // "/a/b0c" sorts just past the upper bound of "/a/b", and a directory is not inside itself.
  const Inside inside[] = {{"/a_b/c", "/a_b", true}, {"/axb/c", "/a_b", false}, {"/a/b0c", "/a/b", false},
                           {"/a/b", "/a/b", false},  {"/a%b/c", "/a%b", true},  {"/a/b/c/d", "/a/b", true}};
  for (const auto& c : inside) EXPECT_EQ(path_range::is_inside(c.path, c.dir), c.inside) << c.path << " in " << c.dir;

  EXPECT_TRUE(path_range::is_direct_child("/a", "/a/x.mov"));
  EXPECT_FALSE(path_range::is_direct_child("/a", "/a/s/x.mov"));
  // Nothing follows the directory's slash here, and that still counts as a direct child; it is a
  // further slash, as in "/a/s/x.mov", that rules a path out.
  EXPECT_TRUE(path_range::is_direct_child("/a", "/a/"));
  // Stored paths have no leading slash, and "" stands for the volume's own root.
  EXPECT_TRUE(indexer::is_direct_child_stored("", "A.MP4"));
  EXPECT_FALSE(indexer::is_direct_child_stored("", "DCIM/A.MP4"));
  EXPECT_TRUE(indexer::is_direct_child_stored("DCIM", "DCIM/A.MP4"));
}

TEST(VolumeRoot, ExternalMountBases) {
  ::setenv("USER", "u", 1);
  // A root is a mount base plus one component. With no component, or an empty one as in
  // "/Volumes//x", the answer falls back to "/". The base under /media includes the user's name,
  // which is why USER is set first and "/media/other/CARD/x" belongs to "/".
  const std::pair<const char*, const char*> cases[] = {
      {"/Volumes/NAS/a/b.mov", "/Volumes/NAS"}, {"/Users/x/a.mov", "/"},        {"/Volumes", "/"},
      {"/Volumes/", "/"},                       {"/Volumes//x", "/"},           {"/media/u/CARD/DCIM/A.MP4", "/media/u/CARD"},
      {"/run/media/u/DISK", "/run/media/u/DISK"}, {"/mnt/nas/x", "/mnt/nas"}, {"/media/other/CARD/x", "/"},
      {"/home/u/clip.mov", "/"},
  };
  for (const auto& [path, root] : cases) EXPECT_EQ(volume::volume_root(path), root) << path;
  // An empty list is taken as "not known" and does not rule the root out; once the list has
  // entries, a root absent from it is not mounted.
  EXPECT_TRUE(volume::root_mounted("/Volumes/NAS/a.mov", {}));
  EXPECT_FALSE(volume::root_mounted("/Volumes/NAS/a.mov", {"/"}));
  EXPECT_TRUE(volume::root_mounted("/home/a.mov", {"/", "/media/u/CARD"}));
}

// The fixture volumes: a card, a second card with the same label, a share, a disk without UUID, the boot disk.
std::vector<MountedVolume> fixture_volumes(const std::string& card_root = "/media/u/CARD") {
  // The boot disk must stay first, since the unplugged case below takes entry 0 alone, and the
  // cache test expects five entries. Just the two cards have a key. `card_root` moves the first
  // card while its key stays the same.
  return {
      {std::nullopt, "", "/", "/", VolumeKind::Internal},
      {64'000'000'000, "U-1111", "CARD", card_root, VolumeKind::Removable},
      {32'000'000'000, "U-2222", "CARD", "/media/u/CARD1", VolumeKind::Removable},
      {std::nullopt, "", "/mnt/nas", "/mnt/nas", VolumeKind::Network},
      {500'000'000'000, "", "/media/u/DISK", "/media/u/DISK", VolumeKind::Removable},
  };
}

TEST(StorageForm, SplitResolveAndQueryRanges) {
  const auto v = fixture_volumes();
  using volume_info::split_for_storage;
  struct Case {
    const char* path;
    const char* key;
    const char* stored;
  };
  // Roots match by whole components: "/media/u/CARD1" is not taken for a path in "/media/u/CARD",
  // and "/media/u/CARD2" belongs to neither card. Where the owning volume has no key, as with the
  // share and the disk, the key is empty and the absolute path is stored unchanged.
  const Case cases[] = {
      {"/media/u/CARD/DCIM/A.MP4", "U-1111", "DCIM/A.MP4"},
      {"/media/u/CARD", "U-1111", ""},
      {"/media/u/CARD/", "U-1111", ""},
      {"/media/u/CARD1/DCIM/A.MP4", "U-2222", "DCIM/A.MP4"},
      {"/media/u/CARD2/x.mov", "", "/media/u/CARD2/x.mov"},
      {"/mnt/nas/show/a.mov", "", "/mnt/nas/show/a.mov"},
      {"/media/u/DISK/a.mov", "", "/media/u/DISK/a.mov"},
      {"/home/u/a.mov", "", "/home/u/a.mov"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(split_for_storage(c.path, v), (std::pair<std::string, std::string>{c.key, c.stored})) << c.path;

  EXPECT_EQ(volume_info::resolve_stored("U-1111", "DCIM/A.MP4", v), std::filesystem::path("/media/u/CARD/DCIM/A.MP4"));
  // The inverse of the split: an empty relative path gives back the mount root, without a trailing
  // slash.
  EXPECT_EQ(volume_info::resolve_stored("U-1111", "", v), std::filesystem::path("/media/u/CARD"));
  EXPECT_EQ(volume_info::resolve_stored("", "/home/u/a.mov", v), std::filesystem::path("/home/u/a.mov"));
  // A key that no mounted volume has gives no path at all, whereas an empty key needs no volume,
  // because its stored path is already absolute.
  EXPECT_EQ(volume_info::resolve_stored("U-9999", "DCIM/A.MP4", v), std::nullopt);
  // A stored path never replaces the volume's root.
  EXPECT_EQ(volume_info::resolve_stored("U-1111", "/etc/passwd", v), std::filesystem::path("/media/u/CARD/etc/passwd"));

  using Range = std::optional<std::pair<std::string, std::string>>;
  // At the volume's root there is no prefix to bound the relative paths with, so the range is
  // absent and the key alone selects the rows. Below it the bounds are relative too: "DCIM/" to
  // "DCIM0".
  EXPECT_EQ(volume_info::split_dir_for_query("/media/u/CARD", v), (std::pair<std::string, Range>{"U-1111", std::nullopt}));
  EXPECT_EQ(volume_info::split_dir_for_query("/media/u/CARD/DCIM/", v),
            (std::pair<std::string, Range>{"U-1111", std::pair<std::string, std::string>{"DCIM/", "DCIM0"}}));
  EXPECT_EQ(volume_info::split_dir_for_query("/home/u/Movies", v),
            (std::pair<std::string, Range>{"", std::pair<std::string, std::string>{"/home/u/Movies/", "/home/u/Movies0"}}));
  EXPECT_EQ(volume_info::owning_volume("/media/u/CARD1/x", v)->key, "U-2222");
}

// The acceptance path: the fixture file moves the card, the row's storage form finds it again.
TEST(StorageForm, CardRemountedElsewhereThroughTheFixtureFile) {
  test_support::TempDir dir;
  const auto file = dir / "volumes.json";
  test_support::write_file(file, common::to_json_string(fixture_volumes()));
  ::setenv("TAVRIN_TEST_VOLUMES", file.c_str(), 1);
  // The list is cached, so each change of the file or the variable is followed by an invalidation;
  // otherwise the previous list could still be served.
  volume_info::invalidate_cache();
  EXPECT_EQ(indexer::storage_key("/media/u/CARD/DCIM/A.MP4"), (std::pair<std::string, std::string>{"U-1111", "DCIM/A.MP4"}));
  models::NewMediaAsset a;
  indexer::apply_storage_form(a, "/media/u/CARD/DCIM/A.MP4", volume_info::list_mounted_volumes());
  EXPECT_EQ(a.volume_key, "U-1111");
  EXPECT_EQ(a.file_path, "DCIM/A.MP4");

  // Only the mount point changes. The pair stored before the move, "U-1111" and "DCIM/A.MP4", must
  // now lead to the new root without being rewritten.
  test_support::write_file(file, common::to_json_string(fixture_volumes("/media/u/CARD 1")));
  volume_info::invalidate_cache();
  auto now = volume_info::list_mounted_volumes();
  EXPECT_EQ(volume_info::resolve_stored("U-1111", "DCIM/A.MP4", now), std::filesystem::path("/media/u/CARD 1/DCIM/A.MP4"));
  // Unplugged: no path, and the key is no longer reachable.
  test_support::write_file(file, common::to_json_string(std::vector<MountedVolume>{fixture_volumes()[0]}));
  volume_info::invalidate_cache();
  now = volume_info::list_mounted_volumes();
  EXPECT_EQ(volume_info::resolve_stored("U-1111", "DCIM/A.MP4", now), std::nullopt);
  EXPECT_FALSE(volume::volume_confirmed_reachable("U-1111", "DCIM/A.MP4", now));
  ::unsetenv("TAVRIN_TEST_VOLUMES");
  // Drops the fixture list, so that a later test does not read it from the cache.
  volume_info::invalidate_cache();
}

TEST(VolumeListCache, EnumeratesOncePerThreeSeconds) {
  auto clock = std::make_shared<common::ManualClock>();
  std::atomic<int> enumerations{0};
  volume_info::testing::set_clock(clock);
  volume_info::testing::set_enumerator([&] {
    ++enumerations;
    return fixture_volumes();
  });
  volume_info::list_mounted_volumes();
  clock->advance(1s);
  EXPECT_EQ(volume_info::list_mounted_volumes().size(), 5u);
  EXPECT_EQ(enumerations, 1);
  // This is 3 s after the first enumeration, so an entry is already stale at exactly that age; at
  // 1 s it was still served.
  clock->advance(2s);
  volume_info::list_mounted_volumes();
  EXPECT_EQ(enumerations, 2);
  // Invalidation forces a new enumeration even though the clock has not moved.
  volume_info::invalidate_cache();
  volume_info::list_mounted_volumes();
  EXPECT_EQ(enumerations, 3);
  // The enumerator holds a reference to the local counter, so it must be removed before the test
  // returns.
  volume_info::testing::set_enumerator(nullptr);
  volume_info::testing::set_clock(nullptr);
}

TEST(Probe, HangingStatAnswersUnreachableAndHoldsOneThread) {
  auto clock = std::make_shared<common::ManualClock>();
  std::atomic<int> calls{0};
  // Opens once the stat call has been entered, so the clock is not advanced before the probe is
  // really hanging.
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  volume::testing::set_clock(clock);
  volume::testing::set_stat([&](const std::string& root) -> std::error_code {
    // Other roots answer at once and are not counted, so `calls` counts probes of the share alone.
    // Its first call hangs until `release` is set; later ones succeed.
    if (root != "/Volumes/NAS") return {};
    if (calls++ == 0) {
      entered.count_down();
      released.wait();
    }
    return {};
  });

  // Runs on a thread of its own, because the call blocks until the manual clock reaches the
  // probe's time limit.
  auto first = std::async(std::launch::async, [] { return volume::probe_volumes_of({"/Volumes/NAS/a.mov"}); });
  entered.wait();
  EXPECT_EQ(first.wait_for(50ms), std::future_status::timeout);  // still waiting on the injected clock
  clock->advance(500ms);
  EXPECT_EQ(first.get().at("/Volumes/NAS"), false);

  clock->advance(1s);  // within 4 s: the cached answer, no new probe
  EXPECT_EQ(volume::probe_volumes_of({"/Volumes/NAS/b.mov"}).at("/Volumes/NAS"), false);
  clock->advance(4s);  // the answer is old, but the first probe still hangs: unreachable at once
  EXPECT_EQ(volume::probe_volumes_of({"/Volumes/NAS/b.mov"}).at("/Volumes/NAS"), false);
  EXPECT_EQ(calls, 1);
  // Three questions, one stat call: while a probe of the root hangs no second one is started, so a
  // dead share holds one thread however often it is asked about.
  EXPECT_EQ(volume::testing::probes_in_flight(), 1u);

  release.set_value();
  // The released probe must have left the table first, since a root with a probe in flight is
  // answered as unreachable without a new stat call.
  test_support::wait_until([&] { return volume::testing::probes_in_flight() <= 0; }, 1ms);
  clock->advance(4s);
  EXPECT_EQ(volume::probe_volumes_of({"/Volumes/NAS/c.mov"}).at("/Volumes/NAS"), true);
  EXPECT_EQ(calls, 2);

  // An empty mounted list still probes the share's root; a failing stat is unreachable. (A probe leaves
  // the in-flight table just after answering: each call below waits for that, so it probes anew.)
  auto settle = [] {
    test_support::wait_until([&] { return volume::testing::probes_in_flight() <= 0; }, 1ms);
  };
  settle();
  // The clock stands still from here on, so the "reachable" answer just obtained would still be
  // fresh. Getting false shows that this function does not settle for the cached answer.
  volume::testing::set_stat([](const std::string&) { return std::error_code(EACCES, std::system_category()); });
  EXPECT_FALSE(volume::volume_confirmed_reachable("", "/Volumes/NAS/a.mov", {}));
  settle();
  volume::testing::set_stat([](const std::string&) { return std::error_code(); });
  EXPECT_TRUE(volume::volume_confirmed_reachable("", "/Volumes/NAS/a.mov", {}));
  // A root that is not mounted is not probed at all.
  EXPECT_FALSE(volume::volume_confirmed_reachable("", "/Volumes/NAS/a.mov", fixture_volumes()));
  EXPECT_TRUE(volume::volume_confirmed_reachable("", "/home/u/a.mov", fixture_volumes()));
  // With a key, the volume is found by that key in the list, and "x" is a path relative to it.
  EXPECT_TRUE(volume::volume_confirmed_reachable("U-2222", "x", fixture_volumes()));
  volume::testing::set_stat(nullptr);
  volume::testing::set_clock(nullptr);
}

// Loop-mounted file systems with fixed UUIDs, in a mount namespace of a child process.
TEST(MountTable, LoopMountedImagesWithFixedUuids) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting loop images needs root (or CAP_SYS_ADMIN)";
  if (test_support::run_shell("command -v mke2fs && command -v mkfs.vfat").status != 0)
    GTEST_SKIP() << "mke2fs or mkfs.vfat is missing";
  test_support::TempDir dir;
  const auto ext4 = dir / "ext4.img", vfat = dir / "vfat.img";
  // The UUID and label are fixed here so that the exact key and name can be expected below.
  ASSERT_EQ(test_support::run_shell("truncate -s 8M " + test_support::shell_quote(ext4) + " && mke2fs -q -t ext4 -L SHOTS -U "
                                    "0b6d1c2a-3e4f-4a5b-8c7d-9e0f1a2b3c4d " + test_support::shell_quote(ext4)).status, 0);
  ASSERT_EQ(test_support::run_shell("truncate -s 8M " + test_support::shell_quote(vfat) + " && mkfs.vfat -n CARD -i 1A2B3C4D " +
                                    test_support::shell_quote(vfat) + " >/dev/null").status, 0);
  const auto m1 = dir / "m1", m2 = dir / "m2";
  std::filesystem::create_directories(m1);
  std::filesystem::create_directories(m2);
  ::unsetenv("TAVRIN_TEST_VOLUMES");

  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // The mounts are made in a child, which reports through the pipe as text; a skip or failed
  // expectation raised there would not reach the parent's test run.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    // Ends the child with `_exit`, so the copied test process neither runs exit handlers nor goes
    // on to other tests. Each path through the child ends here.
    auto say = [&](const std::string& s) {
      (void)!::write(pipefd[1], s.data(), s.size());
      ::_exit(0);
    };
    // The new namespace, with propagation then set to private for the whole tree, keeps the loop
    // mounts out of the host's mount table; they vanish with the child.
    if (::unshare(CLONE_NEWNS) != 0) say("SKIP unshare: " + std::string(std::strerror(errno)));
    ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
    if (std::system(("mount -o loop " + test_support::shell_quote(ext4) + " " + test_support::shell_quote(m1) + " 2>/dev/null").c_str()) != 0)
      say("SKIP loop mounts are not allowed here");
    // Some kernels are built without vfat.
    std::string out;
    if (std::system(("mount -o loop " + test_support::shell_quote(vfat) + " " + test_support::shell_quote(m2) + " 2>/dev/null").c_str()) != 0)
      out = "NO-VFAT\n";
    // Asks the mount table directly, past the cache, and reports just the two images and "/", so
    // the machine's other mounts do not matter.
    for (const auto& v : tavrin_fs::list_all_mounted_volumes())
      if (v.root == m1.string() || v.root == m2.string() || v.root == "/") out += common::to_json_string(v) + "\n";
    say(out);
  }
  ::close(pipefd[1]);
  std::string out;
  char buf[4096];
  // Reads to end of file, which comes only because the parent has closed its own copy of the write
  // end.
  for (ssize_t n; (n = ::read(pipefd[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(pipefd[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // "SKIP " is five characters long, so the rest is the reason.
  if (out.starts_with("SKIP")) GTEST_SKIP() << out.substr(5);
  // Compared as JSON text, so the order of the fields matters. A loop-mounted ext4 image counts as
  // internal.
  EXPECT_NE(out.find(R"("key":"0b6d1c2a-3e4f-4a5b-8c7d-9e0f1a2b3c4d","name":"SHOTS","root":")" + m1.string() +
                     R"(","kind":"internal")"),
            std::string::npos)
      << out;
  if (out.starts_with("NO-VFAT")) {
    std::cout << "vfat is not supported by this kernel: the vfat image was not mounted\n";
  } else {
    // The serial given to mkfs.vfat as 1A2B3C4D is reported with a hyphen, 1A2B-3C4D. The kind is
    // left open here.
    EXPECT_NE(out.find(R"("key":"1A2B-3C4D","name":"CARD","root":")" + m2.string()), std::string::npos) << out;
  }
  EXPECT_NE(out.find(R"("root":"/")"), std::string::npos) << out;
}

}  // namespace
