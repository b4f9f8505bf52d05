#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <mutex>
#include <set>

#include <common/record.hpp>
#include <common/utf8.hpp>
#include <media_metadata/metadata.hpp>

#include "fixtures.hpp"
#include "media_index/hash.hpp"
#include "media_index/indexer.hpp"
#include "media_index/thumbnail_chain.hpp"
#include "media_index/thumbnail_cache.hpp"
#include "media_index/thumbnail_ffmpeg.hpp"
#include "media_index/volume_info.hpp"
#include "media_index/volume_registry.hpp"

namespace {

using namespace media_index;
namespace fs = std::filesystem;
using volume_info::MountedVolume;
using volume_info::VolumeKind;
using thumbnail_cache::ThumbKind;

using mi_test::kBoot;

class IndexTest : public ::testing::Test {
protected:
  void SetUp() override {
    set_volumes({kBoot});
    indexer::testing::reset_counters();
    thumbnail_ffmpeg::inject_ffmpeg_path(std::nullopt);
    ::setenv("TAVRIN_INDEX_CONCURRENCY", "1", 1);
  }
  void TearDown() override {
    volume_info::testing::set_enumerator(nullptr);
    indexer::testing::set_stat(nullptr);
    thumbnail_ffmpeg::inject_ffmpeg_path(std::nullopt);
    ::unsetenv("TAVRIN_INDEX_CONCURRENCY");
  }
  void set_volumes(std::vector<MountedVolume> v) {
    volume_info::testing::set_enumerator([v] { return v; });
  }
  std::int64_t count(const std::string& where = "1") {
    return pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM media_assets WHERE " + where).value();
  }
  models::MediaAsset row_of(const fs::path& p) {
    auto r = pool.fetch_one<models::MediaAsset>("SELECT * FROM media_assets WHERE file_path = ?1", p.string());
    EXPECT_TRUE(r) << p;
    return r ? *r : models::MediaAsset{};
  }
  Result<bool> index(const fs::path& p, bool force = false, bool thumbs_on = false) {
    return indexer::index_single_file(p, pool, thumbs, force, thumbs_on);
  }
  // Runs a scan and keeps its messages.
  Result<indexer::ScanOutcome> scan(const indexer::IndexSource& src, std::optional<std::int64_t> folder = {},
                                    bool thumbs_on = false, std::function<void(const models::ScanProgress&)> also = {}) {
    messages.clear();
    return indexer::run_index(folder, src, pool, thumbs, cancel, [&](models::ScanProgress p) {
      std::lock_guard lock(m);
      if (also) also(p);
      messages.push_back(std::move(p));
    }, thumbs_on);
  }
  models::ScanCompleted completed() {
    EXPECT_FALSE(messages.empty());
    auto* c = messages.empty() ? nullptr : std::get_if<models::ScanCompleted>(&messages.back());
    EXPECT_NE(c, nullptr) << common::to_json_string(messages.back());
    return c ? *c : models::ScanCompleted{};
  }

  test_support::TempDir dir;
  tavrin_app_lib::sql::Pool pool = mi_test::migrated_pool(dir.path());
  fs::path thumbs = dir / "thumbs";
  std::atomic<bool> cancel{false};
  std::mutex m;
  std::vector<models::ScanProgress> messages;
};

TEST_F(IndexTest, PerFileChangeCheckReuseAndForce) {
  fs::create_directories(dir / "m");
  const auto a = dir / "m" / "a.mp4", b = dir / "m" / "b.mp4";
  fs::copy_file(mi_test::clip("h264.mp4"), a);

  ASSERT_TRUE(index(a).value());
  auto first = row_of(a);
  EXPECT_EQ(first.video_codec, "H.264");
  EXPECT_EQ(first.width, 640);
  EXPECT_EQ(indexer::testing::hash_calls(), 1u);
  EXPECT_EQ(indexer::testing::parse_calls(), 1u);

  // Unchanged: neither hashed nor parsed.
  EXPECT_FALSE(index(a).value());
  EXPECT_EQ(indexer::testing::hash_calls(), 1u);
  EXPECT_EQ(indexer::testing::parse_calls(), 1u);

  // Touched: stale, hashed and parsed again (its own row is not a reuse), rewritten in place.
  test_support::run_shell("touch -d '2020-01-01' " + test_support::shell_quote(a));
  ASSERT_TRUE(index(a).value());
  EXPECT_EQ(indexer::testing::parse_calls(), 2u);
  auto touched = row_of(a);
  EXPECT_EQ(touched.id, first.id);
  EXPECT_EQ(touched.indexed_at, first.indexed_at);
  EXPECT_EQ(touched.file_mtime, 1577836800);

  // A copy at a new path: one hash, no parse; the found row's values with its own identity.
  fs::copy_file(a, b);
  ASSERT_TRUE(index(b).value());
  EXPECT_EQ(indexer::testing::hash_calls(), 3u);
  EXPECT_EQ(indexer::testing::parse_calls(), 2u);
  auto copy = row_of(b);
  EXPECT_EQ(copy.file_hash, first.file_hash);
  EXPECT_EQ(copy.file_name, "b.mp4");
  EXPECT_EQ(copy.video_codec, "H.264");

  // Forced: parsed although current.
  ASSERT_TRUE(index(b, true).value());
  EXPECT_EQ(indexer::testing::parse_calls(), 3u);
  EXPECT_EQ(count(), 2);

  // A file before 1970 stores 0.
  const auto old = dir / "m" / "old.mp4";
  fs::copy_file(a, old);
  test_support::run_shell("touch -d '1969-07-20' " + test_support::shell_quote(old));
  ASSERT_TRUE(index(old).value());
  EXPECT_EQ(row_of(old).file_mtime, 0);
  EXPECT_FALSE(index(old).value());
}

TEST_F(IndexTest, UnreadableFileIsAMinimalRowParsedAgainOnlyAfterAVersionChange) {
  const auto avi = dir / "x.avi";
  fs::copy_file(mi_test::clip("mpeg4.avi"), avi);
  ASSERT_TRUE(index(avi).value());
  auto r = row_of(avi);
  EXPECT_EQ(r.parser_version, indexer::PARSER_VERSION);
  EXPECT_FALSE(r.width);
  EXPECT_FALSE(r.video_codec);
  EXPECT_EQ(r.file_extension, "avi");
  EXPECT_FALSE(index(avi).value());
  EXPECT_EQ(indexer::testing::parse_calls(), 1u);
  ASSERT_TRUE(pool.execute("UPDATE media_assets SET parser_version = '0.6.0'"));
  EXPECT_TRUE(index(avi).value());
  EXPECT_EQ(indexer::testing::parse_calls(), 2u);
}

TEST_F(IndexTest, CurrentRowWithoutPicture) {
  const auto avi = dir / "x.avi";
  fs::copy_file(mi_test::clip("mpeg4.avi"), avi);
  ASSERT_TRUE(index(avi).value());
  const auto hash = row_of(avi).file_hash;
  // Thumbnails off: nothing to do. On, with FFmpeg: the picture is made for the current row.
  EXPECT_FALSE(index(avi, false, true).value());
  thumbnail_ffmpeg::inject_ffmpeg_path("/usr/bin/ffmpeg");
  EXPECT_TRUE(index(avi, false, true).value());
  EXPECT_TRUE(thumbnail_cache::exists(thumbs, hash, ThumbKind::Auto));
  EXPECT_EQ(indexer::testing::parse_calls(), 1u);
  // A picture of any kind is enough.
  ASSERT_TRUE(thumbnail_cache::remove_thumbnail_file(thumbs, hash, ThumbKind::Auto));
  ASSERT_TRUE(thumbnail_cache::write_thumbnail(thumbs, hash, ThumbKind::UserFrame, std::vector<std::uint8_t>{1}));
  EXPECT_FALSE(index(avi, false, true).value());
}

TEST_F(IndexTest, NotOnDiskForDeletedFilesAndUnmountedVolumes) {
  auto gone = index(dir / "missing.mp4");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), error::Error::Kind::NotOnDisk);
  EXPECT_EQ(gone.error().display(), "文件不在盘上: " + (dir / "missing.mp4").string());
  auto unplugged = index("/media/u/CARD/DCIM/A001.MP4");
  ASSERT_FALSE(unplugged);
  EXPECT_EQ(unplugged.error().kind(), error::Error::Kind::NotOnDisk);
  EXPECT_EQ(count(), 0);
  // A folder is no file.
  auto folder = index(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind(), error::Error::Kind::Io);
}

TEST_F(IndexTest, ImageSequenceIsOneRow) {
  const auto seq = dir / "dpx";
  fs::copy(mi_test::dpx_sequence(), seq);
  // Any frame stands for the sequence: the row is keyed by the first frame.
  ASSERT_TRUE(index(seq / "A_0329050.dpx").value());
  EXPECT_EQ(count(), 1);
  auto r = row_of(seq / "A_0328979.dpx");
  EXPECT_EQ(r.file_name, "A_[0328979-0329158].dpx");
  EXPECT_EQ(r.sequence_start, 328979);
  EXPECT_EQ(r.sequence_end, 329158);
  EXPECT_EQ(r.sequence_frame_count, 177);
  std::uint64_t total = 0;
  for (const auto& e : fs::directory_iterator(seq)) total += fs::file_size(e.path());
  EXPECT_EQ(r.file_size, static_cast<std::int64_t>(total));
  EXPECT_FALSE(index(seq / "A_0329158.dpx").value());
  // A frame added: stale, rewritten in place under the same key.
  fs::copy_file(seq / "A_0329002.dpx", seq / "A_0329001.dpx");
  EXPECT_TRUE(index(seq / "A_0328979.dpx").value());
  auto again = row_of(seq / "A_0328979.dpx");
  EXPECT_EQ(again.id, r.id);
  EXPECT_EQ(again.sequence_frame_count, 178);
}

TEST_F(IndexTest, RemovableVolumeRowsUseTheStorageForm) {
  set_volumes({kBoot, MountedVolume{1000, "U-1", "CARD", dir.path().string(), VolumeKind::Removable}});
  fs::create_directories(dir / "DCIM");
  fs::copy_file(mi_test::clip("h264.mp4"), dir / "DCIM" / "A.MP4");
  ASSERT_TRUE(index(dir / "DCIM" / "A.MP4").value());
  auto r = pool.fetch_one<std::tuple<std::string, std::string>>("SELECT volume_key, file_path FROM media_assets");
  EXPECT_EQ(r.value(), (std::tuple<std::string, std::string>{"U-1", "DCIM/A.MP4"}));
  EXPECT_FALSE(index(dir / "DCIM" / "A.MP4").value());
}

// A card mounted at a folder whose name is not UTF-8: its root is the mount point's text, its rows are
// stored relative to it, and a stored row leads back to the file.
TEST_F(IndexTest, ARemovableVolumeMountedAtANameThatIsNotUtf8) {
  const fs::path card = dir / "CARD \xE9";
  const std::vector<MountedVolume> volumes{kBoot, MountedVolume{1000, "U-2", "CARD", common::path_text(card.native()),
                                                                VolumeKind::Removable}};
  set_volumes(volumes);
  fs::create_directories(card / "DCIM");
  fs::copy_file(mi_test::clip("h264.mp4"), card / "DCIM" / "A \xE9.MP4");
  ASSERT_TRUE(index(card / "DCIM" / "A \xE9.MP4").value());
  auto r = pool.fetch_one<std::tuple<std::string, std::string>>("SELECT volume_key, file_path FROM media_assets");
  EXPECT_EQ(r.value(), (std::tuple<std::string, std::string>{"U-2", common::path_text("DCIM/A \xE9.MP4")}));
  EXPECT_EQ(volume_info::resolve_stored("U-2", std::get<1>(r.value()), volumes), card / "DCIM" / "A \xE9.MP4");
  EXPECT_EQ(volume_info::resolve_stored("U-2", "", volumes), card);
}

TEST_F(IndexTest, ParseAndSyncWritesOnlyStaleRows) {
  const auto a = dir / "a.mp4";
  fs::copy_file(mi_test::clip("h264.mp4"), a);
  auto first = indexer::parse_and_sync(a, pool, thumbs);
  ASSERT_TRUE(first) << first.error().display();
  EXPECT_TRUE(first->second);
  EXPECT_EQ(first->first.video.width, 640);
  auto second = indexer::parse_and_sync(a, pool, thumbs);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->second);
  // No reader: the error, and no minimal row.
  fs::copy_file(mi_test::clip("mpeg4.avi"), dir / "x.avi");
  auto avi = indexer::parse_and_sync(dir / "x.avi", pool, thumbs);
  ASSERT_FALSE(avi);
  EXPECT_EQ(avi.error().kind(), error::Error::Kind::MetadataParse);
  EXPECT_EQ(count(), 1);
  auto missing = indexer::parse_and_sync(dir / "gone.mp4", pool, thumbs);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), error::Error::Kind::Io);
}

TEST_F(IndexTest, IndexIfAbsentLeavesStaleRowsAlone) {
  const auto a = dir / "a.mp4";
  fs::copy_file(mi_test::clip("h264.mp4"), a);
  EXPECT_TRUE(indexer::index_if_absent(a, pool, thumbs).value());
  test_support::run_shell("touch -d '2020-01-01' " + test_support::shell_quote(a));
  EXPECT_FALSE(indexer::index_if_absent(a, pool, thumbs).value());
  EXPECT_NE(row_of(a).file_mtime, 1577836800);
}

TEST(IndexingConcurrency, Environment) {
  const std::pair<const char*, std::size_t> cases[] = {{"0", 1}, {"64", 16}, {"+8", 8}, {"1", 1}, {"16", 16}};
  for (const auto& [v, n] : cases) {
    ::setenv("TAVRIN_INDEX_CONCURRENCY", v, 1);
    EXPECT_EQ(indexer::indexing_concurrency(), n) << v;
  }
  ::unsetenv("TAVRIN_INDEX_CONCURRENCY");
  const auto fallback = indexer::indexing_concurrency();
  EXPECT_GE(fallback, 1u);
  EXPECT_LE(fallback, 4u);
  for (const char* v : {" 8", "-1", "8x", "", "99999999999999999999999"}) {
    ::setenv("TAVRIN_INDEX_CONCURRENCY", v, 1);
    EXPECT_EQ(indexer::indexing_concurrency(), fallback) << "'" << v << "'";
  }
  ::unsetenv("TAVRIN_INDEX_CONCURRENCY");
}

TEST_F(IndexTest, FfmpegGap) {
  fs::copy_file(mi_test::clip("mpeg4.avi"), dir / "x.avi");
  fs::copy_file(mi_test::clip("h264.mxf"), dir / "x.mxf");
  fs::copy_file(mi_test::clip("prores.mov"), dir / "raw.mov");
  // MXF essences this process does not decode: MPEG-2 4:2:2 and DNxHD are the program's to picture; a
  // camera maker's raw essence is not even its.
  fs::copy_file(mi_test::clip("mpeg2_422.mxf"), dir / "m2.mxf");
  fs::copy_file(mi_test::clip("dnxhd.mxf"), dir / "dnx.mxf");
  fs::copy_file(mi_test::clip("dnxhd.mxf"), dir / "xocn.mxf");
  for (const char* n : {"x.avi", "x.mxf", "raw.mov", "m2.mxf", "dnx.mxf", "xocn.mxf"}) ASSERT_TRUE(index(dir / n));
  ASSERT_TRUE(pool.execute("UPDATE media_assets SET video_codec = 'Apple ProRes RAW HQ' WHERE file_path LIKE '%raw.mov'"));
  ASSERT_TRUE(pool.execute("UPDATE media_assets SET video_codec = 'X-OCN LT' WHERE file_path LIKE '%xocn.mxf'"));
  using indexer::FfmpegGap;
  EXPECT_EQ(indexer::ffmpeg_cli_gap(dir / "x.avi", pool, thumbs), FfmpegGap::Gap);
  EXPECT_EQ(indexer::ffmpeg_cli_gap(dir / "x.mxf", pool, thumbs), FfmpegGap::None);
  EXPECT_EQ(indexer::ffmpeg_cli_gap(dir / "m2.mxf", pool, thumbs), FfmpegGap::Gap);
  EXPECT_EQ(indexer::ffmpeg_cli_gap(dir / "dnx.mxf", pool, thumbs), FfmpegGap::Gap);
  EXPECT_EQ(indexer::ffmpeg_cli_gap(dir / "xocn.mxf", pool, thumbs), FfmpegGap::None);
  EXPECT_EQ(indexer::ffmpeg_cli_gap(dir / "raw.mov", pool, thumbs), FfmpegGap::ProResRawGap);
  EXPECT_EQ(indexer::ffmpeg_cli_gap(dir / "unknown.avi", pool, thumbs), FfmpegGap::None);
  // A picture of any kind, or a configured FFmpeg: no gap.
  ASSERT_TRUE(thumbnail_cache::write_thumbnail(thumbs, row_of(dir / "x.avi").file_hash, ThumbKind::ResolveFirstFrame,
                                               std::vector<std::uint8_t>{1}));
  EXPECT_EQ(indexer::ffmpeg_cli_gap(dir / "x.avi", pool, thumbs), FfmpegGap::None);
  thumbnail_ffmpeg::inject_ffmpeg_path("/usr/bin/ffmpeg");
  EXPECT_EQ(indexer::ffmpeg_cli_gap(dir / "raw.mov", pool, thumbs), FfmpegGap::None);
}

// ---- scans

TEST_F(IndexTest, ScanTwiceTheSecondReadsNothingButStatus) {
  const auto media = mi_test::fixture_tree(dir.path());
  ASSERT_TRUE(pool.execute("INSERT INTO watched_folders (path) VALUES (?1)", media.string()));
  ASSERT_EQ(scan(indexer::DirectorySource{media, true}, 1).value(), indexer::ScanOutcome::Completed);
  ASSERT_GE(messages.size(), 3u);
  EXPECT_EQ(common::to_json_string(messages[0]),
            R"({"event":"started","data":{"folderId":1,"folderPath":")" + media.string() + R"("}})");
  EXPECT_EQ(common::to_json_string(messages[1]), R"({"event":"scanning","data":{"discovered":10}})");
  auto first = completed();
  EXPECT_EQ(first, (models::ScanCompleted{1, 10, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(count(), 10);
  EXPECT_EQ(count("file_path LIKE '%hidden%' OR file_path LIKE '%.cache%' OR file_path LIKE '%notes%'"), 0);
  auto seq = row_of(media / "dpx" / "A_0328979.dpx");
  EXPECT_EQ(seq.sequence_frame_count, 177);
  EXPECT_EQ(seq.file_name, "A_[0328979-0329158].dpx");
  EXPECT_EQ(row_of(media / "old.avi").file_mtime, 0);
  // Seven contents: the three copies and the two AVIs are parsed once each.
  EXPECT_EQ(indexer::testing::parse_calls(), 7u);

  indexer::testing::reset_counters();
  ASSERT_TRUE(scan(indexer::DirectorySource{media, true}, 1));
  EXPECT_EQ(completed(), (models::ScanCompleted{1, 0, 10, 0, 0, 0, 0, 0}));
  EXPECT_EQ(indexer::testing::hash_calls(), 0u);
  EXPECT_EQ(indexer::testing::parse_calls(), 0u);
  auto folder = pool.fetch_one<models::WatchedFolder>("SELECT * FROM watched_folders").value();
  EXPECT_EQ(folder.total_files, 0);
  EXPECT_EQ(folder.scan_state, "complete");
  EXPECT_EQ(folder.parser_version, indexer::PARSER_VERSION);

  // One clip removed: the sweep deletes its row and its picture; a picture whose hash another row
  // still holds stays.
  const auto mkv_hash = row_of(media / "clip.mkv").file_hash;
  const auto copy_hash = row_of(media / "a_b" / "copy.mp4").file_hash;
  for (const auto& h : {mkv_hash, copy_hash})
    ASSERT_TRUE(thumbnail_cache::write_thumbnail(thumbs, h, ThumbKind::Auto, std::vector<std::uint8_t>{1}));
  const std::string sqlite = "sqlite3 " + test_support::shell_quote((dir / "data.db").string()) +
                             " \"select count(*) from media_assets where file_path like '%clip%'\"";
  EXPECT_EQ(mi_test::command_output(sqlite), "5\n");
  fs::remove(media / "clip.mkv");
  fs::remove(media / "a_b" / "copy.mp4");
  ASSERT_TRUE(scan(indexer::DirectorySource{media, true}, 1));
  EXPECT_EQ(completed().removed, 2u);
  EXPECT_EQ(count(), 8);
  EXPECT_EQ(mi_test::command_output(sqlite), "4\n");
  EXPECT_FALSE(thumbnail_cache::exists(thumbs, mkv_hash, ThumbKind::Auto));
  EXPECT_TRUE(thumbnail_cache::exists(thumbs, copy_hash, ThumbKind::Auto));
}

TEST_F(IndexTest, ScanOfPathsNeverRemovesAndCountsUnavailable) {
  fs::copy_file(mi_test::clip("h264.mp4"), dir / "a.mp4");
  ASSERT_TRUE(scan(indexer::PathsSource{{dir / "a.mp4", dir / "offline.mov", dir.path()}}, 7));
  EXPECT_EQ(common::to_json_string(messages[0]), R"({"event":"started","data":{"folderId":7,"folderPath":""}})");
  EXPECT_EQ(completed(), (models::ScanCompleted{7, 1, 0, 1, 1, 0, 0, 0}));
  EXPECT_EQ(common::to_json_string(messages[3]).find(R"("total":3)") != std::string::npos, true);
}

TEST_F(IndexTest, FifosAndDevicesFailAtOnce) {
  ASSERT_EQ(::mkfifo((dir / "pipe.mp4").c_str(), 0600), 0);
  ASSERT_TRUE(scan(indexer::PathsSource{{dir / "pipe.mp4", "/dev/zero"}}));
  EXPECT_EQ(completed().errors, 2u);
  EXPECT_EQ(count(), 0);
}

TEST_F(IndexTest, MissingFolderFailsRightAfterStarted) {
  auto r = scan(indexer::DirectorySource{dir / "nope", true});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), error::Error::Kind::Io);
  // The run ends on its channel too, with the folder and the reason.
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<models::ScanStarted>(messages[0]));
  const auto* failed = std::get_if<models::ScanFailed>(&messages[1]);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->error, (dir / "nope").string() + ": " + r.error().display());
}

TEST_F(IndexTest, CancelDuringTheWalkAndDuringIndexing) {
  const auto media = mi_test::fixture_tree(dir.path());
  ASSERT_TRUE(pool.execute("INSERT INTO watched_folders (path, scan_state) VALUES (?1, 'complete')", media.string()));
  // During the walk: the flag is set as the scan starts.
  auto r = scan(indexer::DirectorySource{media, true}, 1, false, [&](const models::ScanProgress& p) {
    if (std::holds_alternative<models::ScanStarted>(p)) cancel = true;
  });
  ASSERT_EQ(r.value(), indexer::ScanOutcome::Cancelled);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(common::to_json_string(messages[2]), R"({"event":"cancelled"})");
  EXPECT_EQ(pool.fetch_one<std::string>("SELECT scan_state FROM watched_folders").value(), "partial");

  // During indexing, with a row whose file is gone: no sweep, the folder partial, files left unindexed.
  ASSERT_TRUE(pool.execute("UPDATE watched_folders SET scan_state = 'complete'"));
  ASSERT_TRUE(pool.execute("INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, "
                           "file_mtime, parser_version) VALUES ('h', ?1, 'gone.mov', 'mov', 1, 1, ?2)",
                           (media / "gone.mov").string(), std::string(indexer::PARSER_VERSION)));
  cancel = false;
  r = scan(indexer::DirectorySource{media, true}, 1, false, [&](const models::ScanProgress& p) {
    if (std::holds_alternative<models::ScanParsing>(p)) cancel = true;
  });
  ASSERT_EQ(r.value(), indexer::ScanOutcome::Cancelled);
  std::size_t parsing = 0;
  for (const auto& p : messages) parsing += std::holds_alternative<models::ScanParsing>(p);
  EXPECT_EQ(parsing, 1u);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(messages.back()));
  EXPECT_EQ(count("file_name = 'gone.mov'"), 1);
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(pool.fetch_one<std::string>("SELECT scan_state FROM watched_folders").value(), "partial");
}

// A sub-folder that cannot be read is skipped and named; the rest is indexed, and rows under it stay.
TEST_F(IndexTest, AnUnreadableSubFolderIsSkippedAndNamed) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder (the program's test as another user covers it)";
  fs::create_directories(dir / "drive" / "lost+found");
  fs::create_directories(dir / "drive" / "b" / "locked");
  fs::copy_file(mi_test::clip("h264.mp4"), dir / "drive" / "a.mp4");
  fs::copy_file(mi_test::clip("h264.mp4"), dir / "drive" / "b" / "locked" / "kept.mp4");
  ASSERT_TRUE(scan(indexer::DirectorySource{dir / "drive", true}, 1));
  EXPECT_EQ(count(), 2);
  fs::permissions(dir / "drive" / "lost+found", fs::perms::none);
  fs::permissions(dir / "drive" / "b" / "locked", fs::perms::none);
  ASSERT_TRUE(scan(indexer::DirectorySource{dir / "drive", true}, 1));
  auto c = completed();
  fs::permissions(dir / "drive" / "lost+found", fs::perms::owner_all);
  fs::permissions(dir / "drive" / "b" / "locked", fs::perms::owner_all);
  EXPECT_EQ(c.skipped, 1u);
  EXPECT_EQ(c.removed, 0u);
  EXPECT_EQ(c.unreadable_folders, 2u);
  std::set<std::string> named(c.unreadable_folder_paths.begin(), c.unreadable_folder_paths.end());
  EXPECT_EQ(named, (std::set<std::string>{(dir / "drive" / "lost+found").string(), (dir / "drive" / "b" / "locked").string()}));
  EXPECT_EQ(count(), 2);
}

// A file of an earlier parser that cannot be read now keeps its watched folder outdated; once it is read,
// the folder is current.
TEST_F(IndexTest, AnOutdatedFileThatCannotBeReadKeepsItsFolderOutdated) {
  // A folder whose name is not UTF-8 too: its rows are stored under the name's path_text, the folder under
  // its bytes.
  for (const char* name : {"w", "w\xE9"}) {
    SCOPED_TRACE(common::lossy_utf8(name));
    const fs::path w = dir / name;
    ASSERT_TRUE(pool.execute("DELETE FROM media_assets"));
    ASSERT_TRUE(pool.execute("DELETE FROM watched_folders"));
    fs::create_directories(w);
    fs::copy_file(mi_test::clip("h264.mp4"), w / "a.mp4", fs::copy_options::overwrite_existing);
    fs::copy_file(mi_test::clip("prores.mov"), w / "b.mov", fs::copy_options::overwrite_existing);
    ASSERT_TRUE(pool.execute("INSERT INTO watched_folders (id, path, parser_version) VALUES (1, ?1, '0.6.0')", w.string()));
    ASSERT_TRUE(scan(indexer::DirectorySource{w, true}, 1));
    ASSERT_TRUE(pool.execute("UPDATE media_assets SET parser_version = '0.6.0'"));
    ASSERT_TRUE(pool.execute("UPDATE watched_folders SET parser_version = '0.6.0'"));
    const auto version = [&] { return pool.fetch_one<std::string>("SELECT parser_version FROM watched_folders").value(); };
    indexer::testing::set_stat([&](const fs::path& p) -> std::optional<std::error_code> {
      if (p.filename() == "b.mov") return std::make_error_code(std::errc::permission_denied);
      return std::nullopt;
    });
    ASSERT_TRUE(scan(indexer::DirectorySource{w, true}, 1));
    EXPECT_EQ(completed().errors, 1u);
    EXPECT_EQ(version(), "0.6.0");
    EXPECT_EQ(pool.fetch_one<std::string>("SELECT scan_state FROM watched_folders").value(), "complete");
    indexer::testing::set_stat(nullptr);
    ASSERT_TRUE(scan(indexer::DirectorySource{w, true}, 1));
    EXPECT_EQ(completed().errors, 0u);
    EXPECT_EQ(version(), indexer::PARSER_VERSION);
  }
}

// A picture the cache does not take (its folder is a file here): the file is indexed, or found current,
// and counted once more as unpictured with the reason; not as an error.
TEST_F(IndexTest, APictureThatCannotBeSavedIsCountedAsUnpictured) {
  fs::copy_file(mi_test::clip("h264.mp4"), dir / "a.mp4");
  test_support::write_file(thumbs, "not a folder");
  for (const auto& [indexed, skipped] : {std::pair{1u, 0u}, std::pair{0u, 1u}}) {
    ASSERT_TRUE(scan(indexer::PathsSource{{dir / "a.mp4"}}, {}, true));
    auto c = completed();
    EXPECT_EQ(c.indexed, indexed);
    EXPECT_EQ(c.skipped, skipped);
    EXPECT_EQ(c.errors, 0u);
    EXPECT_EQ(c.unpictured, 1u);
    ASSERT_TRUE(c.unpictured_reason);
    EXPECT_TRUE(c.unpictured_reason->starts_with("写缩略图缓存失败: ")) << *c.unpictured_reason;
  }
  EXPECT_EQ(count(), 1);
}

// ---- a scan whose rows the database does not keep

class StorageFailureTest : public IndexTest {
protected:
  static constexpr int kFiles = 2000;
  // kFiles links to one clip: many rows, one parse.
  fs::path linked_clips() {
    const fs::path w = dir / "w";
    fs::create_directories(w);
    fs::copy_file(mi_test::clip("h264.mp4"), dir / "seed.mp4");
    for (int i = 0; i < kFiles; ++i) fs::create_hard_link(dir / "seed.mp4", w / ("c" + std::to_string(i) + ".mp4"));
    return w;
  }
  std::size_t parsing() {
    std::size_t n = 0;
    for (const auto& p : messages) n += std::holds_alternative<models::ScanParsing>(p);
    return n;
  }
  std::string failed_text() {
    auto* f = messages.empty() ? nullptr : std::get_if<models::ScanFailed>(&messages.back());
    EXPECT_NE(f, nullptr) << (messages.empty() ? "no messages" : common::to_json_string(messages.back()));
    return f ? f->error : "";
  }
  // The counts the failed message gives: "已入库 N 个，出错 M 个".
  std::pair<int, int> counts_in(const std::string& text) {
    int indexed = -1, errors = -1;
    std::sscanf(text.c_str(), "数据库写入失败：已入库 %d 个，出错 %d 个", &indexed, &errors);
    return {indexed, errors};
  }
};

// The database stops taking writes once the first batch is in (the process may not grow any file past
// the size its write-ahead log has then, as on a disk that is full): the committed rows stay and are
// exactly the indexed count, every file of a lost batch is an error, the scan stops long before the end
// instead of parsing every file, the folder is not marked complete, and the run fails with the storage's
// error. With room again, a rescan completes the index.
TEST_F(StorageFailureTest, StorageThatStopsTakingWritesEndsTheScanAsFailedAndKeepsTheCommittedRows) {
  const fs::path w = linked_clips();
  ASSERT_TRUE(pool.execute("INSERT INTO watched_folders (path) VALUES (?1)", w.string()));
  const fs::path wal = dir / "data.db-wal";
  ASSERT_TRUE(fs::exists(wal));
  auto previous = ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  auto r = scan(indexer::DirectorySource{w, true}, 1, false, [&](const models::ScanProgress& p) {
    const auto* parsing = std::get_if<models::ScanParsing>(&p);
    if (!parsing || parsing->current != 300) return;
    rlimit full = old;
    full.rlim_cur = fs::file_size(wal);
    ::setrlimit(RLIMIT_FSIZE, &full);
  });
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, previous);

  ASSERT_FALSE(r);
  ASSERT_NE(r.error().database(), nullptr) << r.error().display();
  const std::string text = failed_text();
  EXPECT_TRUE(text.ends_with(": " + r.error().display())) << text;
  EXPECT_NE(text.find("扫描在第"), std::string::npos) << text;
  const auto kept = count();
  const auto [indexed, errors] = counts_in(text);
  // (A batch commits at 256 rows or when it is 200 ms old: on a busy machine the first one is smaller.)
  EXPECT_GT(kept, 0);
  EXPECT_EQ(indexed, kept) << text;
  EXPECT_EQ(static_cast<std::size_t>(indexed + errors), parsing()) << text;
  EXPECT_GT(errors, 0);
  EXPECT_LE(parsing(), 300u + 3 * 256 + 1);
  EXPECT_EQ(mi_test::command_output("sqlite3 " + test_support::shell_quote((dir / "data.db").string()) +
                                    " 'PRAGMA integrity_check'"),
            "ok\n");
  EXPECT_NE(pool.fetch_one<std::string>("SELECT scan_state FROM watched_folders").value(), "complete");

  ASSERT_TRUE(scan(indexer::DirectorySource{w, true}, 1));
  EXPECT_EQ(completed().indexed, static_cast<std::uint32_t>(kFiles - kept));
  EXPECT_EQ(count(), kFiles);
  EXPECT_EQ(pool.fetch_one<std::string>("SELECT scan_state FROM watched_folders").value(), "complete");
}

// One batch refused at its commit (a deferred constraint that one file's row breaks) and the others
// committed: the files of that batch only are errors, the scan goes on to the last file, and it ends as
// failed with the commit's error, the folder left partial.
TEST_F(StorageFailureTest, ABatchRefusedAtItsCommitMakesItsFilesErrors) {
  const fs::path w = linked_clips();
  ASSERT_TRUE(pool.execute("INSERT INTO watched_folders (path) VALUES (?1)", w.string()));
  ASSERT_TRUE(pool.acquire().value()->execute_script(
      "CREATE TABLE refusal_parent (id INTEGER PRIMARY KEY);"
      "CREATE TABLE refusal (parent INTEGER REFERENCES refusal_parent(id) DEFERRABLE INITIALLY DEFERRED);"
      "CREATE TRIGGER refuse AFTER INSERT ON media_assets WHEN NEW.file_name = 'c1000.mp4' "
      "BEGIN INSERT INTO refusal VALUES (1); END;"));
  auto r = scan(indexer::DirectorySource{w, true}, 1);
  ASSERT_FALSE(r);
  const std::string text = failed_text();
  EXPECT_NE(text.find("FOREIGN KEY constraint failed"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with(": " + r.error().display())) << text;
  EXPECT_EQ(text.find("扫描在第"), std::string::npos) << text;
  EXPECT_EQ(parsing(), static_cast<std::size_t>(kFiles));
  const auto kept = count();
  const auto [indexed, errors] = counts_in(text);
  EXPECT_EQ(indexed, kept) << text;
  EXPECT_EQ(indexed + errors, kFiles) << text;
  EXPECT_GE(kept, kFiles - 256);
  EXPECT_EQ(count("file_name = 'c1000.mp4'"), 0);
  EXPECT_EQ(pool.fetch_one<std::string>("SELECT scan_state FROM watched_folders").value(), "partial");
}

TEST_F(IndexTest, ScanWithoutFolderCalibratesWatchedFolderVersions) {
  fs::create_directories(dir / "w" / "sub");
  fs::copy_file(mi_test::clip("h264.mp4"), dir / "w" / "sub" / "a.mp4");
  ASSERT_TRUE(pool.execute("INSERT INTO watched_folders (path) VALUES (?1)", (dir / "w").string()));
  ASSERT_TRUE(pool.execute("INSERT INTO watched_folders (path) VALUES ('/elsewhere')"));
  ASSERT_TRUE(pool.execute("INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, "
                           "file_mtime, parser_version) VALUES ('h', '/elsewhere/x.mov', 'x.mov', 'mov', 1, 1, '0.6.0')"));
  ASSERT_TRUE(scan(indexer::DirectorySource{dir / "w" / "sub", false}));
  auto versions = pool.fetch_all<std::tuple<std::string, std::string, std::string>>(
      "SELECT path, parser_version, scan_state FROM watched_folders ORDER BY id");
  ASSERT_TRUE(versions);
  EXPECT_EQ(std::get<1>((*versions)[0]), indexer::PARSER_VERSION);
  EXPECT_EQ(std::get<2>((*versions)[0]), "never");
  EXPECT_EQ(std::get<1>((*versions)[1]), "");
}

TEST_F(IndexTest, GapCountersWithAndWithoutFfmpeg) {
  fs::copy_file(mi_test::clip("mpeg4.avi"), dir / "x.avi");
  fs::copy_file(mi_test::clip("h264.mxf"), dir / "x.mxf");
  ASSERT_TRUE(scan(indexer::PathsSource{{dir / "x.avi", dir / "x.mxf"}}, {}, true));
  auto c = completed();
  EXPECT_EQ(c.needs_ffmpeg_cli, 1u);
  EXPECT_EQ(c.needs_ffmpeg_cli_prores_raw, 0u);
  // Unchanged files are tested too.
  ASSERT_TRUE(scan(indexer::PathsSource{{dir / "x.avi", dir / "x.mxf"}}, {}, true));
  EXPECT_EQ(completed().needs_ffmpeg_cli, 1u);
  ASSERT_TRUE(scan(indexer::PathsSource{{dir / "x.avi"}}, {}, false));
  EXPECT_EQ(completed().needs_ffmpeg_cli, 0u);
  thumbnail_ffmpeg::inject_ffmpeg_path("/usr/bin/ffmpeg");
  ASSERT_TRUE(scan(indexer::PathsSource{{dir / "x.avi"}}, {}, true));
  EXPECT_EQ(completed().needs_ffmpeg_cli, 0u);
}

// A name that is not UTF-8 (Latin-1 from an old archive) is a row whose path leads back to the file's bytes and
// whose name shows U+FFFD for the byte; later scans find the row, and its file's going removes it.
TEST_F(IndexTest, NonUtf8NamesAreRowsThatLeadBackToTheirFile) {
  fs::create_directories(dir / "w");
  const fs::path bad = dir / "w" / std::string("caf\xe9.mp4");
  fs::copy_file(mi_test::clip("h264.mp4"), bad);
  ASSERT_TRUE(scan(indexer::DirectorySource{dir / "w", true}));
  auto c = completed();
  EXPECT_EQ(c.errors, 0u);
  EXPECT_EQ(c.indexed, 1u);
  const std::string stored = (dir / "w").string() + "/caf\xEF\xBF\xBD" "E9.mp4";
  auto row = pool.fetch_one<models::MediaAsset>("SELECT * FROM media_assets WHERE file_path = ?1", stored);
  ASSERT_TRUE(row) << stored;
  EXPECT_EQ(row->file_name, "caf\xEF\xBF\xBD.mp4");
  EXPECT_EQ(row->file_extension, "mp4");
  EXPECT_EQ(row->video_codec, "H.264");
  EXPECT_EQ(volume_info::resolve_stored(row->volume_key, row->file_path, {}), bad);
  EXPECT_EQ(volume_info::split_for_storage(bad.native(), {}).second, stored);
  ASSERT_TRUE(scan(indexer::DirectorySource{dir / "w", true}));
  EXPECT_EQ(completed().skipped, 1u);
  EXPECT_EQ(count(), 1);
  fs::remove(bad);
  ASSERT_TRUE(scan(indexer::DirectorySource{dir / "w", true}));
  EXPECT_EQ(completed().removed, 1u);
  EXPECT_EQ(count(), 0);
}

// A Latin-1 name and a UTF-8 name that holds U+FFFD and the same byte's two hex digits (the first name's text,
// as a name of its own) are two files, two rows, each leading back to its own file.
TEST_F(IndexTest, ANameThatIsAnotherNamesTextIsARowOfItsOwn) {
  fs::create_directories(dir / "w");
  const fs::path latin1 = dir / "w" / std::string("x\xe9.mp4");
  const fs::path named_as_text = dir / "w" / std::string("x\xEF\xBF\xBD" "E9.mp4");
  fs::copy_file(mi_test::clip("h264.mp4"), latin1);
  fs::copy_file(mi_test::clip("h264.mp4"), named_as_text);
  ASSERT_TRUE(scan(indexer::DirectorySource{dir / "w", true}));
  EXPECT_EQ(completed().indexed, 2u);
  EXPECT_EQ(count(), 2);
  for (const auto& file : {latin1, named_as_text}) {
    const std::string stored = volume_info::split_for_storage(file.native(), {}).second;
    auto row = pool.fetch_one<models::MediaAsset>("SELECT * FROM media_assets WHERE file_path = ?1", stored);
    ASSERT_TRUE(row) << stored;
    EXPECT_EQ(volume_info::resolve_stored(row->volume_key, row->file_path, {}), file);
  }
  EXPECT_NE(volume_info::split_for_storage(latin1.native(), {}).second,
            volume_info::split_for_storage(named_as_text.native(), {}).second);
  // Either file's going removes its own row only.
  fs::remove(named_as_text);
  ASSERT_TRUE(scan(indexer::DirectorySource{dir / "w", true}));
  EXPECT_EQ(completed().removed, 1u);
  auto left = pool.fetch_one<models::MediaAsset>("SELECT * FROM media_assets");
  ASSERT_TRUE(left);
  EXPECT_EQ(volume_info::resolve_stored(left->volume_key, left->file_path, {}), latin1);
}

// A folder whose name holds U+FFFD (as names that went through a lossy copy do) leads the texts of the files in
// it, whatever their names: a scan of the folder finds their rows, and a file's going removes its row.
TEST_F(IndexTest, AFolderNamedWithAReplacementCharacterHoldsTheRowsOfItsFiles) {
  const fs::path folder = dir / "w" / std::string("caf\xEF\xBF\xBD");
  fs::create_directories(folder);
  const fs::path files[] = {folder / std::string("x\xe9.mp4"), folder / std::string("x\xEF\xBF\xBD" "E9.mp4"),
                            folder / "plain.mp4"};
  for (const auto& f : files) fs::copy_file(mi_test::clip("h264.mp4"), f);
  ASSERT_TRUE(scan(indexer::DirectorySource{folder, true}));
  EXPECT_EQ(completed().indexed, 3u);
  const std::string folder_text = volume_info::split_for_storage(folder.native(), {}).second;
  for (const auto& f : files)
    EXPECT_TRUE(volume_info::split_for_storage(f.native(), {}).second.starts_with(folder_text + "/")) << f;
  for (const auto& f : files) {
    fs::remove(f);
    ASSERT_TRUE(scan(indexer::DirectorySource{folder, true}));
    EXPECT_EQ(completed().removed, 1u) << f;
  }
  EXPECT_EQ(count(), 0);
}

// A row stored under the earlier text of such a name (every U+FFFD of a path escaped once any byte was) still
// leads to its file; a scan stores the file under its present text and leaves one row.
TEST_F(IndexTest, ARowUnderAnEarlierTextOfItsNameIsReplacedByTheScan) {
  const std::string fffd = "\xEF\xBF\xBD";
  const fs::path file = dir / "w" / ("caf" + fffd) / std::string("x\xe9.mp4");
  fs::create_directories(file.parent_path());
  fs::copy_file(mi_test::clip("h264.mp4"), file);
  ASSERT_TRUE(scan(indexer::DirectorySource{dir / "w", true}));
  const std::string now = volume_info::split_for_storage(file.native(), {}).second;
  const std::string earlier = (dir / "w").string() + "/caf" + fffd + "EF" + fffd + "BF" + fffd + "BD/x" + fffd + "E9.mp4";
  ASSERT_NE(now, earlier);
  ASSERT_EQ(common::path_bytes(earlier), file.native());
  ASSERT_TRUE(pool.execute("UPDATE media_assets SET file_path = ?1", earlier));
  ASSERT_TRUE(scan(indexer::DirectorySource{dir / "w", true}));
  EXPECT_EQ(completed().removed, 1u);
  EXPECT_EQ(pool.fetch_one<std::string>("SELECT group_concat(file_path) FROM media_assets").value_or(""), now);
}

TEST_F(IndexTest, LinkLoopsAreWalkedOnce) {
  fs::create_directories(dir / "w" / "sub");
  fs::copy_file(mi_test::clip("h264.mp4"), dir / "w" / "sub" / "a.mp4");
  fs::create_directory_symlink(dir / "w", dir / "w" / "sub" / "loop");
  std::vector<fs::path> out;
  std::atomic<bool> never{false};
  ASSERT_TRUE(indexer::collect_video_files(dir / "w", out, never, true));
  EXPECT_EQ(out.size(), 1u);
}

// ---- removal and reconciliation

TEST_F(IndexTest, SharedHashKeepsItsPictureUntilItsLastRowGoes) {
  fs::create_directories(dir / "w");
  fs::copy_file(mi_test::clip("h264.mp4"), dir / "w" / "a.mp4");
  fs::copy_file(mi_test::clip("h264.mp4"), dir / "w" / "b.mp4");
  ASSERT_TRUE(scan(indexer::DirectorySource{dir / "w", true}));
  const auto hash = row_of(dir / "w" / "a.mp4").file_hash;
  ASSERT_TRUE(thumbnail_cache::write_thumbnail(thumbs, hash, ThumbKind::Auto, std::vector<std::uint8_t>{1}));
  fs::remove(dir / "w" / "a.mp4");
  auto r = indexer::reconcile_library(pool, std::nullopt, thumbs);
  EXPECT_EQ(r.value(), (std::pair<std::uint32_t, std::uint32_t>{1, 0}));
  EXPECT_TRUE(thumbnail_cache::exists(thumbs, hash, ThumbKind::Auto));
  fs::remove(dir / "w" / "b.mp4");
  ASSERT_TRUE(scan(indexer::DirectorySource{dir / "w", true}));
  EXPECT_EQ(completed().removed, 1u);
  EXPECT_FALSE(thumbnail_cache::exists(thumbs, hash, ThumbKind::Auto));
}

TEST_F(IndexTest, SweepsAndReconciliationKeepWhatIsNotConfirmedGone) {
  fs::create_directories(dir / "w" / "sub");
  fs::create_directories(dir / "w_x");
  for (const char* p : {"w/a.mp4", "w/sub/b.mp4", "w_x/c.mp4", "w/perm.mp4", "w/slow.mp4"})
    fs::copy_file(mi_test::clip("h264.mp4"), dir / p);
  ASSERT_TRUE(scan(indexer::PathsSource{{dir / "w/a.mp4", dir / "w/sub/b.mp4", dir / "w_x/c.mp4", dir / "w/perm.mp4",
                                         dir / "w/slow.mp4"}}));
  EXPECT_EQ(count(), 5);
  for (const char* p : {"w/a.mp4", "w/sub/b.mp4", "w_x/c.mp4"}) fs::remove(dir / p);
  // A permission error and a time-out are no proof that a file is gone.
  indexer::testing::set_stat([&](const fs::path& p) -> std::optional<std::error_code> {
    if (p.filename() == "perm.mp4") return std::error_code(EACCES, std::system_category());
    if (p.filename() == "slow.mp4") return std::error_code(ETIMEDOUT, std::system_category());
    return std::nullopt;
  });
  // A non-recursive scan leaves the sub-folder's rows alone; "w_x" is not under "w".
  ASSERT_TRUE(scan(indexer::DirectorySource{dir / "w", false}));
  EXPECT_EQ(completed().removed, 1u);
  EXPECT_EQ(count(), 4);
  EXPECT_EQ(count("file_name = 'b.mp4'") + count("file_name = 'c.mp4'"), 2);

  // Rows of an unplugged removable volume survive the reconciliation; the rest is judged.
  ASSERT_TRUE(pool.execute("INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, "
                           "file_mtime, volume_key, parser_version) "
                           "VALUES ('h', 'DCIM/A.MP4', 'A.MP4', 'mp4', 1, 1, 'U-OFF', ?1)",
                           std::string(indexer::PARSER_VERSION)));
  auto r = indexer::reconcile_library(pool, std::nullopt, thumbs);
  EXPECT_EQ(r.value(), (std::pair<std::uint32_t, std::uint32_t>{2, 0}));
  EXPECT_EQ(count("volume_key = 'U-OFF'"), 1);
  EXPECT_EQ(count("file_name IN ('perm.mp4', 'slow.mp4')"), 2);

  // A changed file drifts and is indexed again.
  indexer::testing::set_stat(nullptr);
  test_support::run_shell("touch -d '2021-02-03' " + test_support::shell_quote(dir / "w" / "perm.mp4"));
  r = indexer::reconcile_library(pool, std::nullopt, thumbs);
  EXPECT_EQ(r.value(), (std::pair<std::uint32_t, std::uint32_t>{0, 1}));
}

TEST_F(IndexTest, DeletionsOfRowsFoldersAndVolumes) {
  auto insert = [&](const char* hash, const char* path, const char* key) {
    ASSERT_TRUE(pool.execute("INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, "
                             "file_mtime, volume_key, parser_version) VALUES (?1, ?2, 'n', 'mov', 1, 1, ?3, ?4)",
                             std::string(hash), std::string(path), std::string(key), std::string(indexer::PARSER_VERSION)));
  };
  insert("aa", "/a_b/1.mov", "");
  insert("bb", "/axb/2.mov", "");
  insert("aa", "DCIM/3.mov", "U-1");
  insert("cc", "DCIM/4.mov", "U-1");
  ASSERT_TRUE(pool.execute("INSERT INTO removable_volumes (volume_key, volume_name) VALUES ('U-1', 'CARD')"));
  for (const char* h : {"aa", "bb", "cc"})
    ASSERT_TRUE(thumbnail_cache::write_thumbnail(thumbs, h, ThumbKind::Auto, std::vector<std::uint8_t>{1}));

  auto none = pool.transaction([&](tavrin_app_lib::sql::Connection& tx) { return indexer::delete_asset(tx, 99); });
  EXPECT_EQ(none.value(), (std::pair<std::uint64_t, std::vector<std::string>>{0, {}}));
  // "_" is no wildcard: /axb stays.
  auto folder = pool.transaction([&](tavrin_app_lib::sql::Connection& tx) {
    return indexer::delete_folder_assets(tx, "", "/a_b/", "/a_b0");
  });
  EXPECT_EQ(folder.value(), (std::pair<std::uint64_t, std::vector<std::string>>{1, {}}));  // "aa" is still on the card
  EXPECT_EQ(count(), 3);

  EXPECT_EQ(indexer::purge_volume(pool, "", thumbs).value(), 0u);
  EXPECT_EQ(count(), 3);
  EXPECT_EQ(indexer::purge_volume(pool, "U-1", thumbs).value(), 2u);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM removable_volumes").value(), 0);
  EXPECT_FALSE(thumbnail_cache::exists(thumbs, "aa", ThumbKind::Auto));
  EXPECT_FALSE(thumbnail_cache::exists(thumbs, "cc", ThumbKind::Auto));
  EXPECT_TRUE(thumbnail_cache::exists(thumbs, "bb", ThumbKind::Auto));
  ASSERT_TRUE(pool.execute("INSERT INTO removable_volumes (volume_key, volume_name) VALUES ('U-2', 'X')"));
  EXPECT_EQ(indexer::purge_volume(pool, "U-2", thumbs).value(), 0u);
  EXPECT_EQ(pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM removable_volumes").value(), 0);
}

// ---- the picture of a path

// A file only the ffmpeg program pictures: its row is in the database while the program makes the picture
// (the program here waits up to ten seconds for the row before it decodes), and the picture follows.
TEST_F(IndexTest, AProbedFilesRowIsWrittenWhileTheProgramMakesItsPicture) {
  const auto avi = dir / "x.avi";
  fs::copy_file(mi_test::clip("mpeg4.avi"), avi);
  const auto seen = dir / "rows seen";
  const auto program = dir / "ffmpeg";
  test_support::write_file(program, "#!/bin/sh\n"
                                    "case \" $* \" in *\" -version \"*) exec /usr/bin/ffmpeg \"$@\";; esac\n"
                                    "for i in $(seq 200); do\n"
                                    "  n=$(sqlite3 " + test_support::shell_quote(dir / "data.db") +
                                    " 'SELECT COUNT(*) FROM media_assets' 2>/dev/null)\n"
                                    "  [ \"$n\" = 1 ] && break; sleep 0.05\n"
                                    "done\n"
                                    "echo \"$n\" >> " + test_support::shell_quote(seen) + "\n"
                                    "exec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(program, fs::perms::owner_all);
  thumbnail_ffmpeg::inject_ffmpeg_path(program.string());

  auto got = thumbnail_chain::thumbnail_for_path(pool, thumbs, avi);
  ASSERT_TRUE(got.picture);
  EXPECT_TRUE(got.produced);
  EXPECT_EQ(test_support::read_file(seen), "1\n");
  EXPECT_TRUE(thumbnail_cache::exists(thumbs, row_of(avi).file_hash, ThumbKind::Auto));
}

TEST_F(IndexTest, ThumbnailForPath) {
  using thumbnail_chain::thumbnail_for_path;
  const std::vector<std::uint8_t> pick = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'u'};
  const auto avi = dir / "x.avi";
  fs::copy_file(mi_test::clip("mpeg4.avi"), avi);
  thumbnail_ffmpeg::inject_ffmpeg_path("/usr/bin/ffmpeg");

  // Unknown: indexed along the way, its picture made and returned; the file is hashed once.
  hash::testing::reset_calls();
  auto first = thumbnail_for_path(pool, thumbs, avi);
  ASSERT_TRUE(first.picture);
  EXPECT_TRUE(first.produced);
  EXPECT_FALSE(first.stale);
  EXPECT_EQ(count(), 1);
  EXPECT_EQ(hash::testing::calls(), 1u);
  const auto hash = row_of(avi).file_hash;

  // A current row with the user's pick: the pick, without hashing the file.
  ASSERT_TRUE(thumbnail_cache::write_thumbnail(thumbs, hash, ThumbKind::UserFrame, pick));
  hash::testing::reset_calls();
  auto user = thumbnail_for_path(pool, thumbs, avi);
  EXPECT_EQ(user.picture, pick);
  EXPECT_FALSE(user.produced);
  EXPECT_EQ(hash::testing::calls(), 0u);

  // Changed since indexed, the old picture cached: the old picture at once, stale.
  test_support::run_shell("printf x >> " + test_support::shell_quote(avi) + " && touch -d 2020-01-01 " + test_support::shell_quote(avi));
  auto changed = thumbnail_for_path(pool, thumbs, avi);
  EXPECT_EQ(changed.picture, pick);
  EXPECT_TRUE(changed.stale);
  EXPECT_FALSE(changed.produced);

  // Changed, nothing under the old hash: hashed, made by the chain, stored under the new hash.
  thumbnail_cache::remove_thumbnails(thumbs, {hash});
  auto remade = thumbnail_for_path(pool, thumbs, avi);
  ASSERT_TRUE(remade.picture);
  EXPECT_TRUE(remade.stale);
  EXPECT_TRUE(remade.produced);
  const auto new_hash = hash::sampled_file_hash(avi).value();
  EXPECT_NE(new_hash, hash);
  EXPECT_TRUE(thumbnail_cache::exists(thumbs, new_hash, ThumbKind::Auto));

  // Unknown and the database unusable: still a picture, through the chain alone.
  const auto other = dir / "y.avi";
  fs::copy_file(avi, other);
  test_support::run_shell("printf yy >> " + test_support::shell_quote(other));
  pool.close();
  auto no_db = thumbnail_for_path(pool, thumbs, other);
  ASSERT_TRUE(no_db.picture);
  EXPECT_TRUE(no_db.produced);
  EXPECT_TRUE(thumbnail_cache::exists(thumbs, hash::sampled_file_hash(other).value(), ThumbKind::Auto));

  // A path that is not there: nothing.
  auto missing = thumbnail_for_path(pool, thumbs, dir / "gone.avi");
  EXPECT_FALSE(missing.picture);
  EXPECT_FALSE(missing.produced);
}

TEST(ProgressRecords, WireForm) {
  using namespace models;
  EXPECT_EQ(common::to_json_string(ScanProgress(std::monostate{})), R"({"event":"cancelled"})");
  EXPECT_EQ(common::to_json_string(ScanProgress(ScanParsing{5, 12, "A001.MOV"})),
            R"({"event":"parsing","data":{"current":5,"total":12,"fileName":"A001.MOV"}})");
  EXPECT_EQ(common::to_json_string(ScanProgress(ScanCompleted{})),
            R"({"event":"completed","data":{"folderId":null,"indexed":0,"skipped":0,"errors":0,"unavailable":0,)"
            R"("removed":0,"needsFfmpegCli":0,"needsFfmpegCliProresRaw":0,"unpicturedReason":null,"unpictured":0,)"
            R"("unreadableFolders":0,"unreadableFolderPaths":[]}})");
  EXPECT_EQ(common::to_json_string(CoverBatchProgress(CoverCancelled{3, 1})),
            R"({"event":"cancelled","data":{"extracted":3,"failed":1}})");
  EXPECT_EQ(common::to_json_string(CoverBatchProgress(CoverCompleted{2, 0, std::nullopt})),
            R"({"event":"completed","data":{"extracted":2,"failed":0,"firstError":null}})");
  EXPECT_EQ(common::to_json_string(ReindexBatchProgress(ReindexUpdating{1, 4, "a.mov"})),
            R"({"event":"updating","data":{"current":1,"total":4,"fileName":"a.mov"}})");
}

// ---- the volume registry

TEST_F(IndexTest, VolumeRegistry) {
  std::vector<MountedVolume> mounted = {kBoot, {64, "U-1", "CARD", "/media/u/CARD", VolumeKind::Removable},
                                        {1, "", "NAS", "/mnt/nas", VolumeKind::Network},
                                        {2, "", "DISK", "/media/u/DISK", VolumeKind::Removable}};
  ASSERT_TRUE(volume_registry::touch_mounted(pool, mounted));
  auto known = volume_registry::list_known(pool).value();
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(known[0].asset_count, 0);
  EXPECT_FALSE(known[0].last_scan_at);
  EXPECT_TRUE(common::to_json_string(known[0])
                  .starts_with(R"({"volumeKey":"U-1","volumeName":"CARD","capacityBytes":64,"lastMountPoint":"/media/u/CARD",)"
                               R"("lastSeenAt":)"))
      << common::to_json_string(known[0]);
  EXPECT_NE(common::to_json_string(known[0]).find(R"("lastScanAt":null,"enrolledAt":null,"assetCount":0,"outdatedCount":0,"mounted":false})"),
            std::string::npos);

  mounted[1].name = "RENAMED";
  mounted[1].root = "/media/u/RENAMED";
  ASSERT_TRUE(volume_registry::touch_mounted(pool, mounted));
  ASSERT_TRUE(volume_registry::mark_scanned(pool, "U-1"));
  ASSERT_TRUE(pool.execute("UPDATE removable_volumes SET enrolled_at = 100, last_scan_at = 100"));
  ASSERT_TRUE(volume_registry::mark_scanned(pool, "U-1"));
  ASSERT_TRUE(volume_registry::mark_scanned(pool, ""));
  known = volume_registry::list_known(pool).value();
  EXPECT_EQ(known[0].volume_name, "RENAMED");
  EXPECT_EQ(known[0].last_mount_point, "/media/u/RENAMED");
  EXPECT_EQ(known[0].enrolled_at, 100);
  EXPECT_GT(*known[0].last_scan_at, 100);

  for (int i = 0; i < 5; ++i)
    ASSERT_TRUE(pool.execute("INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, "
                             "file_mtime, volume_key, parser_version) VALUES ('h', ?1, 'n', 'mov', 1, 1, 'U-1', ?2)",
                             "f" + std::to_string(i), std::string(i < 2 ? "0.6.0" : indexer::PARSER_VERSION)));
  known = volume_registry::list_known(pool).value();
  EXPECT_EQ(known[0].asset_count, 5);
  EXPECT_EQ(known[0].outdated_count, 2);

  // The most recently seen first.
  ASSERT_TRUE(pool.execute("INSERT INTO removable_volumes (volume_key, volume_name, last_seen_at) VALUES ('U-0', 'OLD', 5)"));
  known = volume_registry::list_known(pool).value();
  ASSERT_EQ(known.size(), 2u);
  EXPECT_EQ(known[0].volume_key, "U-1");
  EXPECT_EQ(known[1].volume_key, "U-0");
}

}  // namespace
