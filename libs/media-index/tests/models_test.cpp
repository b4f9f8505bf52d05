/*
 * Checks the conversions behind the media index (column lists, resolution labels, error texts,
 * sort keys, assets built from metadata or an image sequence) and how rows are read back and
 * written as JSON. The conversion tests call models, error and indexer directly on values built in
 * memory, while the schema and row tests each open a migrated SQLite database in a temporary
 * directory of their own, so no test depends on another's rows. ASSERT stands before a result is
 * dereferenced or indexed, because a failed EXPECT would let the test run on into it.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>

#include <common/record.hpp>
#include <media_metadata/metadata.hpp>
#include <media_metadata/sequence.hpp>

#include "fixtures.hpp"
#include "media_index/error.hpp"
#include "media_index/indexer.hpp"
#include "media_index/models.hpp"

namespace {

using namespace media_index;
namespace sql = tavrin_app_lib::sql;
using media_metadata::metadata::Metadata;
using media_metadata::metadata::VideoTrack;

// No list and an empty list mean different things: nullopt selects all 35 columns, an empty vector
// just the identity columns that a row cannot be read without.
TEST(SelectColumns, FullShortAndFilteredLists) {
  EXPECT_EQ(models::select_columns(std::nullopt),
            "id, file_hash, file_path, file_name, file_extension, file_size, file_mtime, volume_key, parser_version, "
            "width, height, resolution_label, frame_rate, video_codec, codec_profile, codec_level, chroma_subsampling, "
            "bit_depth, color_gamut, gamma, duration, bit_rate, audio_codec, sample_rate, audio_channels, "
            "camera_manufacturer, camera_model, lens_model, shot_at_raw, format, sequence_start, sequence_end, "
            "sequence_frame_count, indexed_at, updated_at");
  const std::string identity =
      "id, file_hash, file_path, file_name, file_extension, file_size, file_mtime, volume_key, parser_version, "
      "indexed_at, updated_at";
  EXPECT_EQ(models::select_columns(std::vector<std::string>{}), identity);
  // Fields are asked for by their camelCase JSON names and come out as snake_case columns. Five
  // names add two columns here: the repeats of frameRate add nothing, and fileHash is already in
  // the identity part. The additions follow the order of the request, so frame_rate precedes width
  // although the full list has them the other way round.
  EXPECT_EQ(models::select_columns(std::vector<std::string>{"frameRate", "width", "frameRate", "frame_rate", "fileHash"}),
            identity + ", frame_rate, width");
}

TEST(ResolutionLabel, Table) {
  struct Case {
    std::optional<std::int64_t> w, h;
    std::optional<std::string> label;
  };
  // Width and height are not interchangeable: 1280x720 is 720p, but 720x1280 is 1080p because its
  // height already reaches 1080. A large width is enough by itself, as 2047x100 shows, and 2047
  // against 2048 pins the lower edge of 2K. 6999 stays 6K, since no label lies between 6K and 8K.
  // With either side missing there is no label at all.
  const Case cases[] = {
      {7680, 4320, "8K"},  {6144, 3160, "6K"},  {5120, 2700, "5K"},  {3840, 2160, "4K"},   {4096, 2160, "4K"},
      {2048, 1080, "2K"},  {1920, 1080, "1080p"}, {1440, 1080, "1080p"}, {1080, 1920, "1080p"}, {720, 1280, "1080p"},
      {1280, 720, "720p"}, {960, 720, "720p"},  {480, 854, "720p"},  {720, 576, "SD"},    {640, 480, "SD"},
      {6999, 100, "6K"},   {2047, 100, "1080p"}, {1920, std::nullopt, std::nullopt}, {std::nullopt, 1080, std::nullopt},
  };
  // A missing side is printed as -1, so a failure still names its case.
  for (const auto& c : cases)
    EXPECT_EQ(models::compute_resolution_label(c.w, c.h), c.label) << c.w.value_or(-1) << "x" << c.h.value_or(-1);
}

TEST(Schema, MediaAssetsColumnsAndIndexes) {
  // Declared before the pool, so it is destroyed after it and the directory outlives the open
  // database.
  test_support::TempDir dir;
  auto pool = mi_test::migrated_pool(dir.path());
  auto cols = pool.fetch_all<std::tuple<std::int64_t, std::string>>("SELECT cid, name FROM pragma_table_info('media_assets')");
  ASSERT_TRUE(cols);
  ASSERT_EQ(cols->size(), 35u);
  // cid counts from 0, so this is the 31st column of the table, while select_columns puts
  // codec_profile 15th. The table order and the select list differ, so code reading these rows
  // must go by column name and not by position.
  EXPECT_EQ((*cols)[30], (std::tuple<std::int64_t, std::string>{30, "codec_profile"}));
  // Counts just the nine names listed: a dropped or renamed index fails the test, an additional
  // one does not.
  auto n = pool.fetch_one<std::int64_t>(
      "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name IN ('idx_media_assets_hash', "
      "'idx_media_assets_vol_path', 'idx_media_assets_resolution', 'idx_media_assets_codec', 'idx_media_assets_camera', "
      "'idx_media_assets_frame_rate', 'idx_media_assets_shot_at_raw', 'idx_removable_volumes_last_seen', "
      "'idx_saved_filters_order')");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 9);
}

TEST(Rows, ShortListReadsWithOtherFieldsAbsentAndJsonKeepsEveryKey) {
  test_support::TempDir dir;
  auto pool = mi_test::migrated_pool(dir.path());
  // video_codec is stored on purpose: when it reads back as absent below, the reason is that it
  // was not selected, not that the table holds NULL.
  ASSERT_TRUE(pool.execute("INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, "
                           "file_mtime, volume_key, parser_version, width, frame_rate, video_codec) "
                           "VALUES ('ab', '/a/b.mov', 'b.mov', 'mov', 10, 20, '', '0.7.1', 1920, 29.97, 'H.264')"));
  auto cols = models::select_columns(std::vector<std::string>{"frameRate", "width"});
  auto row = pool.fetch_one<models::MediaAsset>("SELECT " + cols + " FROM media_assets");
  ASSERT_TRUE(row) << row.error().message();
  EXPECT_EQ(row->width, 1920);
  EXPECT_EQ(row->frame_rate, 29.97);
  EXPECT_FALSE(row->video_codec);
  // The path was not asked for; it arrives with the identity columns.
  EXPECT_EQ(row->file_path, "/a/b.mov");

  auto json = common::to_json_string(*row);
  EXPECT_TRUE(json.starts_with(R"({"id":1,"fileHash":"ab","filePath":"/a/b.mov","fileName":"b.mov","fileExtension":"mov",)"))
      << json;
  // Fields left out of the select are written as null rather than omitted, so a consumer finds the
  // same keys whatever columns were read.
  EXPECT_NE(json.find(R"("frameRate":29.97,"videoCodec":null,"codecProfile":null)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("sequenceFrameCount":null,"indexedAt":)"), std::string::npos) << json;

  // A required column missing from the result set fails the read with the SQL layer's error.
  auto broken = pool.fetch_one<models::MediaAsset>("SELECT id FROM media_assets");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), sql::SqlError::Kind::ColumnNotFound);

  // Just the path is given, so the other values in the JSON below are defaults.
  ASSERT_TRUE(pool.execute("INSERT INTO watched_folders (path) VALUES ('/w')"));
  auto folder = pool.fetch_one<models::WatchedFolder>("SELECT * FROM watched_folders");
  ASSERT_TRUE(folder);
  auto fj = common::to_json_string(*folder);
  EXPECT_TRUE(fj.starts_with(R"({"id":1,"path":"/w","label":null,"source":"custom","enabled":true,"lastScanAt":null,)"
                             R"("totalFiles":0,"parserVersion":"","scanState":"never","unreadableFolders":0,)"
                             R"("unreadableFolderPaths":[],)"))
      << fj;

  // The skipped sub-folders as stored beside the folder, read back (none without a row there); a text
  // edited into something else names none and still reads the row.
  const std::string select = std::string(models::kWatchedFolderSelect);
  folder = pool.fetch_one<models::WatchedFolder>(select);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(common::to_json_string(*folder), fj);
  // The second name holds a literal backslash and double quotes, both of which need escaping in
  // JSON; reading it back unchanged proves that writing and parsing agree.
  const std::vector<std::string> named = {"/w/lost+found", "/w/caf\\xE9 \"x\""};
  const std::string stored = models::unreadable_paths_text(named);
  // The count 7 deliberately disagrees with the two names: unreadable_folders is read from its own
  // column and not worked out from the length of the list.
  ASSERT_TRUE(pool.execute("INSERT INTO watched_folder_unreadable VALUES (1, 7, ?1)", stored));
  folder = pool.fetch_one<models::WatchedFolder>(select);
  ASSERT_TRUE(folder);
  EXPECT_EQ(folder->unreadable_folders, 7);
  EXPECT_EQ(folder->unreadable_folder_paths, named);
  // Damaged text must not cost the folder its row. Text that is not a JSON list yields no names;
  // in a list, the elements that are not strings are skipped, so [1, null, "/w/x"] leaves just
  // /w/x.
  for (const char* edited : {"", "not a list", "{\"a\":1}", "[1, null, \"/w/x\"]"}) {
    SCOPED_TRACE(edited);
    ASSERT_TRUE(pool.execute("UPDATE watched_folder_unreadable SET unreadable_folder_paths = ?1", std::string(edited)));
    folder = pool.fetch_one<models::WatchedFolder>(select);
    ASSERT_TRUE(folder);
    EXPECT_EQ(folder->unreadable_folder_paths,
              std::string_view(edited).starts_with("[") ? std::vector<std::string>{"/w/x"} : std::vector<std::string>{});
  }
}

TEST(Errors, DisplayTexts) {
  // The byte 0xFF can never occur in UTF-8. The displayed text must still be valid, so it is
  // replaced by U+FFFD, the bytes EF BF BD in the expected string.
  const std::string bad_path = std::string("/Volumes/C\xff") + "/A001.MOV";
  struct Case {
    error::Error e;
    std::string text;
  };
  // For the SQL and parser errors the expected text is built from the inner error's own message,
  // so these cases pin the prefix and leave the inner wording free. The system errors are spelled
  // out in full, including the errno value at the end.
  const Case cases[] = {
      {error::Error::message("abc"), "abc"},
      {error::Error::not_on_disk("/Volumes/CARD/A001.MOV"), "文件不在盘上: /Volumes/CARD/A001.MOV"},
      {error::Error::not_on_disk(bad_path), "文件不在盘上: /Volumes/C\xEF\xBF\xBD/A001.MOV"},
      {error::Error(sql::SqlError::database(1, "no such table: x")),
       "Database error: " + sql::SqlError::database(1, "no such table: x").message()},
      {error::Error::io({ENOENT, std::system_category()}), "IO error: No such file or directory (os error 2)"},
      {error::Error(media_metadata::error::Error::unsupported("avi")),
       "Metadata parse error: " + media_metadata::error::Error::unsupported("avi").display()},
      {error::Error(error::Watch{{ENOSPC, std::system_category()}}),
       "Watch error: No space left on device (os error 28)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.e.display(), c.text);
  // The I/O variant keeps the error itself: its kind can still be asked.
  auto io = error::Error::io({ENOENT, std::system_category()});
  ASSERT_NE(io.io_code(), nullptr);
  EXPECT_TRUE(error::is_not_found(*io.io_code()));
  EXPECT_EQ(error::io_kind_name(*io.io_code()), "NotFound");
  EXPECT_EQ(error::io_kind_name({EACCES, std::system_category()}), "PermissionDenied");
}

// The offset or Z after the fraction is kept and the time is not converted to UTC:
// 08:00:00.500+08:00 becomes 08:00:00+08:00. A bare trailing dot goes too, and text without a
// fraction passes through unchanged.
TEST(SortKey, StripsFractionsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"2025-10-20T08:00:00.500+08:00", "2025-10-20T08:00:00+08:00"},
      {"2025-10-20T08:00:00.250Z", "2025-10-20T08:00:00Z"},
      {"2025-10-20T13:23:07", "2025-10-20T13:23:07"},
      {"2025-10-20", "2025-10-20"},
      {"2025-10-20T13:23:07.", "2025-10-20T13:23:07"},
      {"2025-10-20T13:23:07.123456789", "2025-10-20T13:23:07"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(indexer::datetime_to_sort_key(in), out) << in;
}

// Lets a case fill in a Metadata inside an initializer; whatever f does not set keeps its default.
Metadata with(std::function<void(Metadata&)> f) {
  Metadata m;
  f(m);
  return m;
}

VideoTrack track(std::optional<std::uint16_t> w, std::optional<std::uint16_t> h, std::optional<double> fps = {}) {
  VideoTrack t;
  t.width = w;
  t.height = h;
  t.frame_rate = fps;
  return t;
}

TEST(MetadataToAsset, FieldByFieldFallbacks) {
  using media_metadata::metadata::Datetime;
  // check holds just what is particular to a case; the expectations shared by all cases are in the
  // loop at the end.
  struct Case {
    const char* what;
    Metadata m;
    std::function<void(const models::NewMediaAsset&)> check;
  };
  std::vector<Case> cases;
  cases.push_back({"size from the first track", with([](Metadata& m) { m.video.tracks = {track(3840, 2160)}; }),
                   [](const auto& a) {
                     EXPECT_EQ(a.width, 3840);
                     EXPECT_EQ(a.height, 2160);
                     EXPECT_EQ(a.resolution_label, "4K");
                   }});
  // The fallback works field by field: the top-level width 1920 wins over the track's 640, while
  // the unset height is taken from the track. The label is computed from the merged 1920x1080.
  cases.push_back({"width from the top, height from the track", with([](Metadata& m) {
                     m.video.width = 1920;
                     m.video.tracks = {track(640, 1080)};
                   }),
                   [](const auto& a) {
                     EXPECT_EQ(a.width, 1920);
                     EXPECT_EQ(a.height, 1080);
                     EXPECT_EQ(a.resolution_label, "1080p");
                   }});
  cases.push_back({"no rate without tracks", with([](Metadata&) {}), [](const auto& a) { EXPECT_FALSE(a.frame_rate); }});
  // An empty first track does not pass the search on to the second, whose 1x1 at 25 fps must leave
  // no trace.
  cases.push_back({"only the first track counts", with([](Metadata& m) {
                     m.video.tracks = {track(std::nullopt, std::nullopt), track(1, 1, 25.0)};
                   }),
                   [](const auto& a) {
                     EXPECT_FALSE(a.frame_rate);
                     EXPECT_FALSE(a.width);
                   }});
  cases.push_back({"bit rate never from a track", with([](Metadata& m) {
                     VideoTrack t;
                     t.bit_rate = 1000;
                     m.video.tracks = {t};
                   }),
                   [](const auto& a) { EXPECT_FALSE(a.bit_rate); }});
  // The first sound track has no format, so the codec stays absent although the second says AAC.
  // Sample rate and channels are set beside the tracks and are not affected.
  cases.push_back({"audio codec of the first sound track only", with([](Metadata& m) {
                     // Has to be a reference: with a plain auto the lines below would fill a copy
                     // and leave m without sound.
                     auto& au = m.audio_mut();
                     au.tracks.resize(2);
                     au.tracks[1].format = "AAC";
                     au.sample_rate = 48000;
                     au.channels = 2;
                   }),
                   [](const auto& a) {
                     EXPECT_FALSE(a.audio_codec);
                     EXPECT_EQ(a.sample_rate, 48000);
                     EXPECT_EQ(a.audio_channels, 2);
                   }});
  cases.push_back({"no device", with([](Metadata&) {}), [](const auto& a) {
                     EXPECT_FALSE(a.camera_manufacturer);
                     EXPECT_FALSE(a.camera_model);
                     EXPECT_FALSE(a.lens_model);
                   }});
  cases.push_back({"zero offset written Z, fraction stripped", with([](Metadata& m) {
                     m.general.create_time = Datetime{Datetime::Kind::WithOffset, 2025, 10, 20, 8, 0, 0, 250'000'000, 0};
                   }),
                   [](const auto& a) { EXPECT_EQ(a.shot_at_raw, "2025-10-20T08:00:00Z"); }});
  // There are no tracks here, so these values must come from the top level alone, including the
  // rate and bit rate that the cases above find absent.
  cases.push_back({"top-level values and general fields", with([](Metadata& m) {
                     m.video.codec = "H.264";
                     m.video.frame_rate = 29.97;
                     m.video.bit_rate = 5'000'000;
                     m.video.color_gamut = "BT.709";
                     m.general.duration = 1000;
                     m.general.format = "MPEG-4";
                     m.device_mut().model = "X";
                   }),
                   [](const auto& a) {
                     EXPECT_EQ(a.video_codec, "H.264");
                     EXPECT_EQ(a.frame_rate, 29.97);
                     EXPECT_EQ(a.bit_rate, 5'000'000);
                     EXPECT_EQ(a.color_gamut, "BT.709");
                     EXPECT_EQ(a.duration, 1000);
                     EXPECT_EQ(a.format, "MPEG-4");
                     EXPECT_EQ(a.camera_model, "X");
                   }});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The null sequence makes this a single file: the name comes from the path with its case kept,
    // the extension is lowercased, and the sequence columns stay empty.
    auto a = indexer::metadata_to_asset(c.m, "/m/A001C002.MOV", "h", 5, 6, nullptr);
    EXPECT_EQ(a.file_extension, "mov");
    EXPECT_EQ(a.file_name, "A001C002.MOV");
    EXPECT_EQ(a.volume_key, "");
    EXPECT_EQ(a.parser_version, indexer::PARSER_VERSION);
    EXPECT_FALSE(a.sequence_start);
    c.check(a);
  }
}

TEST(MinimalAsset, SequenceKeepsItsColumnsAndName) {
  media_metadata::sequence::ImageSequence seq;
  seq.prefix = "A_";
  seq.extension = "dpx";
  seq.digit_count = 7;
  // The range spans 180 numbers and three are skipped, which leaves the 177 frames expected below.
  for (std::uint32_t n = 328979; n <= 329158; ++n) {
    if (n == 329000 || n == 329001 || n == 329100) continue;
    seq.frame_numbers.push_back(n);
    seq.frames.push_back("/s/A_" + std::to_string(n) + ".dpx");
  }
  auto a = indexer::minimal_asset(seq.frames.front(), "h", 1, 2, &seq);
  // The numbers are padded to digit_count: seven digits turn 328979 into 0328979. The frame paths
  // above carry no such zero, so it cannot have come from them.
  EXPECT_EQ(a.file_name, "A_[0328979-0329158].dpx");
  EXPECT_EQ(a.sequence_start, 328979);
  EXPECT_EQ(a.sequence_end, 329158);
  // Counts the frames present, not the span from start to end, so gaps in a sequence can be seen
  // from the row.
  EXPECT_EQ(a.sequence_frame_count, 177);
  EXPECT_EQ(a.parser_version, indexer::PARSER_VERSION);
  EXPECT_FALSE(a.width);
  EXPECT_FALSE(a.format);
  // Without a dot, or with just a leading one, there is no extension. Lowercasing reaches beyond
  // ASCII, as Ä becoming ä shows.
  EXPECT_EQ(indexer::file_extension_of("/x/README"), "");
  EXPECT_EQ(indexer::file_extension_of("/x/.hidden"), "");
  EXPECT_EQ(indexer::file_extension_of("/x/CLIP.ÄVI"), "ävi");
  // The root path has no last component, so the name is empty.
  EXPECT_EQ(indexer::asset_display_name("/", nullptr), "");
}

}  // namespace
