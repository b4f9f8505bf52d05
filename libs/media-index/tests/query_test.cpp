/*
 * Checks reading filters from JSON, turning them into SQL conditions, and the queries, path probes
 * and saved filters built on them. The first tests call plain functions with tables of inputs; the
 * later ones work on a temporary database that is migrated first and then filled. Expected numbers
 * for the seeded library mostly come from the sqlite3 program or from hand-written grouped counts,
 * so they do not pass through the query functions under test. The mounted volumes are process-wide
 * state: a test that changes them installs an enumerator and then drops the cached list, and the
 * fixtures take the enumerator out again in TearDown.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <fstream>
#include <limits>

#include <common/record.hpp>
#include <media_metadata/util.hpp>

#include "fixtures.hpp"
#include "media_index/indexer.hpp"
#include "media_index/query.hpp"
#include "media_index/saved_filter.hpp"
#include "media_index/thumbnail_cache.hpp"
#include "media_index/volume_info.hpp"

namespace {

using namespace media_index;
namespace fs = std::filesystem;
using models::MediaAssetFilter;
using query::Bind;
using query::Facet;
using query::Where;
using volume_info::MountedVolume;
using volume_info::VolumeKind;

using mi_test::kBoot;

// A filter that does not parse is recorded as a failure with its text and reason, but the caller
// goes on with a default filter. Later mismatches in the same test may therefore just follow from
// the first one.
MediaAssetFilter filter_of(std::string_view json) {
  auto f = models::read_filter_text(json);
  EXPECT_TRUE(f) << json << ": " << (f ? "" : f.error());
  return f ? *f : MediaAssetFilter{};
}

TEST(Filter, ReadingRules) {
  struct Case {
    const char* json;
    bool ok;
  };
  // Null is refused for mountedOnly, a plain flag, but accepted for folderPath, which may be
  // absent. A bare string does not stand in for a list, numbers are not read from strings or cut
  // down from 2.5, and a repeated key is an error. Unknown keys are skipped whatever they hold,
  // nested values included.
  const Case cases[] = {
      {"{}", true},
      {R"({"mountedOnly":null})", false},
      {R"({"mountedOnly":true,"folderPath":null})", true},
      {R"({"folder_path":"/x"})", true},
      {R"({"videoCodec":"H.265"})", false},
      {R"({"videoCodec":[]})", true},
      {R"({"frameRateMin":24})", true},
      {R"({"page":2.5})", false},
      {R"({"page":"2"})", false},
      {R"({"legacy":{"nested":[1,{"a":null}]},"pageSize":3})", true},
      {R"({"search":"a","search":"b"})", false},
      {R"([false])", false},
      {R"("x")", false},
  };
  for (const auto& c : cases) EXPECT_EQ(models::read_filter_text(c.json).has_value(), c.ok) << c.json;

  EXPECT_EQ(filter_of("{}"), MediaAssetFilter{});
  // The snake_case spelling counts as an unknown key: it is accepted and dropped, so the folder
  // stays unset and is not filled through an alias.
  EXPECT_FALSE(filter_of(R"({"folder_path":"/x"})").folder_path);
  EXPECT_EQ(filter_of(R"({"frameRateMin":24})").frame_rate_min, 24.0);
  EXPECT_EQ(filter_of(R"({"legacy":{"nested":[1]},"pageSize":3})").page_size, 3);

  // Writing: all seventeen keys in declared order, null for absent; reading it back gives the same.
  const std::string all_null = common::to_json_string(MediaAssetFilter{});
  // The comparison is on the exact text, so a reordered, renamed or added field shows up here.
  // Saved filters store this same form in the database, which makes a changed key matter for rows
  // already written.
  EXPECT_EQ(all_null,
            R"({"mountedOnly":false,"folderPath":null,"volumeKey":null,"videoCodec":null,"cameraManufacturer":null,)"
            R"("cameraModel":null,"resolutionLabel":null,"frameRateMin":null,"frameRateMax":null,"shotAtStart":null,)"
            R"("shotAtEnd":null,"search":null,"fields":null,"sortBy":null,"sortDir":null,"page":null,"pageSize":null})");
  EXPECT_EQ(filter_of(all_null), MediaAssetFilter{});
  // Text after the object is refused.
  EXPECT_FALSE(models::read_filter_text("{} {}"));
}

TEST(Filter, NormalizeKeepsTheFilteringOnly) {
  auto full = filter_of(R"({"mountedOnly":true,"folderPath":"/f","volumeKey":"K","videoCodec":["H.264"],
      "cameraManufacturer":["Sony"],"cameraModel":["FX6"],"resolutionLabel":["4K"],"frameRateMin":24,
      "frameRateMax":30,"shotAtStart":"2025-01-01","shotAtEnd":"2025-02-01","search":"a","fields":["width"],
      "sortBy":"fileName","sortDir":"asc","page":3,"pageSize":20})");
  // Where to look and how to page (mounted flag, folder, volume, fields, page, page size) is
  // dropped; the conditions, the search text and the sorting stay.
  auto n = saved_filter::normalize(full);
  EXPECT_FALSE(n.mounted_only);
  EXPECT_FALSE(n.folder_path || n.volume_key || n.fields || n.page || n.page_size);
  // The expected value starts from the full filter and clears the dropped fields, so a field added
  // to the filter later is expected to be kept unless it is cleared here too. The input has to set
  // the new field for that to be tested.
  MediaAssetFilter kept = full;
  kept.mounted_only = false;
  kept.folder_path = kept.volume_key = std::nullopt;
  kept.fields = std::nullopt;
  kept.page = kept.page_size = std::nullopt;
  EXPECT_EQ(n, kept);
  EXPECT_EQ(saved_filter::normalize(n), n);
}

// Joins the binds in order into one comparable text. A number gets an R in front and its JSON
// form, so 24 bound as a double reads R24.0 and cannot pass for the text 24. The first element is
// told by its address, which is why the loop must go by reference.
std::string binds_text(const std::vector<Bind>& binds) {
  std::string s;
  for (const auto& b : binds) {
    if (&b != &binds.front()) s += "|";
    if (auto* t = std::get_if<std::string>(&b)) s += *t;
    else s += "R" + common::to_json_string(std::get<double>(b));
  }
  return s;
}

// The volumes are handed to build_with directly, so the cases do not depend on what is mounted on
// the machine that runs them.
TEST(Where, BuildTextAndBinds) {
  const std::vector<MountedVolume> volumes = {
      kBoot,
      {1000, "CARD-1", "CARD", "/Volumes/CARD", VolumeKind::Removable},
      {std::nullopt, "", "NAS", "/Volumes/NAS", VolumeKind::Network},
      {500, "", "NOKEY", "/Volumes/NOKEY", VolumeKind::Removable},
  };
  struct Case {
    const char* json;
    std::optional<Facet> exclude;
    std::string sql;
    std::string binds;
  };
  // A folder becomes a half-open range instead of a LIKE: '0' is the character after '/', so a_b/
  // up to a_b0 holds what lies below a_b and leaves out a_bc. The '%' and '_' in folder names thus
  // stay literal. For /Volumes/CARD/a_b/ the volume's root is cut off and its key compared
  // instead; the root itself needs the key alone. Search text, in contrast, goes between two '%'
  // unescaped and is bound twice. Leaving out the frame-rate facet drops both ends of its range.
  const Case cases[] = {
      {"{}", std::nullopt, "1=1", ""},
      {R"({"folderPath":"/Volumes/CARD"})", std::nullopt, "volume_key = ?", "CARD-1"},
      {R"({"folderPath":"/Volumes/CARD/a_b/"})", std::nullopt, "(volume_key = ? AND file_path >= ? AND file_path < ?)",
       "CARD-1|a_b/|a_b0"},
      {R"({"folderPath":"/srv/a%b"})", std::nullopt, "(volume_key = ? AND file_path >= ? AND file_path < ?)",
       "|/srv/a%b/|/srv/a%b0"},
      {R"({"folderPath":"","volumeKey":"K","videoCodec":[],"search":""})", std::nullopt, "volume_key = ?", "K"},
      {R"({"videoCodec":["H.264 High","H.265"],"cameraManufacturer":["Sony"],"cameraModel":["FX6"],"resolutionLabel":["4K"]})",
       std::nullopt,
       "COALESCE(video_codec || ' ' || codec_profile, video_codec) IN (?,?) AND camera_manufacturer IN (?) AND "
       "camera_model IN (?) AND resolution_label IN (?)",
       "H.264 High|H.265|Sony|FX6|4K"},
      {R"({"videoCodec":["H.265"],"cameraManufacturer":["Sony"]})", Facet::VideoCodec, "camera_manufacturer IN (?)",
       "Sony"},
      {R"({"frameRateMin":24,"frameRateMax":30,"cameraModel":["A"]})", Facet::FrameRate, "camera_model IN (?)", "A"},
      {R"({"frameRateMin":24,"frameRateMax":23.976})", std::nullopt, "frame_rate >= ? AND frame_rate <= ?",
       "R24.0|R23.976"},
      {R"({"shotAtStart":"2025-10-20","shotAtEnd":"2025-10-21","search":"a_b%"})", std::nullopt,
       "shot_at_raw >= ? AND shot_at_raw < ? AND (file_name LIKE ? OR file_path LIKE ?)",
       "2025-10-20|2025-10-21|%a_b%%|%a_b%%"},
  };
  // The order of binds is part of the contract: they are attached by position, so a condition
  // moved in the text without its values would compare the wrong columns.
  for (const auto& c : cases) {
    Where w = Where::build_with(filter_of(c.json), c.exclude, volumes);
    EXPECT_EQ(w.sql, c.sql) << c.json;
    EXPECT_EQ(binds_text(w.binds), c.binds) << c.json;
  }

  // Mounted only: the mounted removable keys, then rows with the empty key outside the external mount
  // bases or inside a root mounted there.
  Where w = Where::build_with(filter_of(R"({"mountedOnly":true})"), std::nullopt, volumes);
  // Just the two ends of the text are compared, because the list of mount bases between them is
  // not spelled out in this test.
  EXPECT_TRUE(w.sql.starts_with("(volume_key = '' OR volume_key IN (?)) AND (volume_key <> '' OR ")) << w.sql;
  EXPECT_TRUE(w.sql.ends_with(" OR (file_path >= ? AND file_path < ?) OR (file_path >= ? AND file_path < ?) OR "
                              "(file_path >= ? AND file_path < ?))"))
      << w.sql;
  const std::string b = binds_text(w.binds);
  // Two of the volumes are removable, but the key list has one placeholder, for CARD-1. NOKEY is
  // still covered by the range of its root, which comes last, after those of CARD and NAS.
  EXPECT_TRUE(b.starts_with("CARD-1|/Volumes/|/Volumes0|")) << b;
  EXPECT_TRUE(b.ends_with("|/Volumes/CARD/|/Volumes/CARD0|/Volumes/NAS/|/Volumes/NAS0|/Volumes/NOKEY/|/Volumes/NOKEY0"))
      << b;
  // No removable volume mounted: only the empty key passes the first condition.
  Where none = Where::build_with(filter_of(R"({"mountedOnly":true})"), std::nullopt, {kBoot});
  EXPECT_TRUE(none.sql.starts_with("volume_key = '' AND (volume_key <> '' OR ")) << none.sql;
}

TEST(Query, PagingAndSortKeys) {
  struct Page {
    const char* json;
    std::int64_t limit, offset;
  };
  // The offset is (page - 1) * size, so page 3 of 20 starts at 40. Pages below 1 count as page 1
  // and sizes above 500 are cut to 500. A size of -1 passes through, and page 2 then gives offset
  // -1; SQLite takes a negative LIMIT as no limit and a negative OFFSET as 0. The largest page
  // number would overflow when multiplied by 500, so the offset stops at the largest 64-bit value.
  const Page pages[] = {
      {"{}", 50, 0},
      {R"({"page":0})", 50, 0},
      {R"({"page":1})", 50, 0},
      {R"({"page":-4})", 50, 0},
      {R"({"page":3,"pageSize":20})", 20, 40},
      {R"({"pageSize":1000})", 500, 0},
      {R"({"pageSize":0,"page":5})", 0, 0},
      {R"({"pageSize":-1,"page":2})", -1, -1},
      {R"({"page":9223372036854775807,"pageSize":500})", 500, std::numeric_limits<std::int64_t>::max()},
  };
  for (const auto& p : pages) {
    auto [limit, offset] = query::page_window(filter_of(p.json));
    EXPECT_EQ(limit, p.limit) << p.json;
    EXPECT_EQ(offset, p.offset) << p.json;
  }
  // A column to sort by cannot be a bound parameter, so the name has to be mapped to known SQL
  // text. Whatever is not on the list, a different case included, falls back to indexed_at instead
  // of reaching the statement.
  EXPECT_EQ(query::sort_expression(std::nullopt), "indexed_at");
  EXPECT_EQ(query::sort_expression("height"), "indexed_at");
  EXPECT_EQ(query::sort_expression("FileName"), "indexed_at");
  EXPECT_EQ(query::sort_expression("fileName; DROP TABLE media_assets"), "indexed_at");
  EXPECT_EQ(query::sort_expression("camera"), "camera_manufacturer");
  EXPECT_EQ(query::sort_expression("resolution"), "resolution_label");
  // Rows without a stored frame count sort by one worked out from the duration in milliseconds:
  // 2000 at 25 fps gives 2000 * 25 / 1000.0 = 50.
  EXPECT_EQ(query::sort_expression("frameCount"),
            "COALESCE(sequence_frame_count, CAST(duration * frame_rate / 1000.0 AS INTEGER))");
}

TEST(FormatFps, Table) {
  struct Case {
    double fps;
    std::optional<std::string> text;
  };
  // Labels carry at most three decimals with trailing zeros removed, so 59.9999 becomes 60 fps.
  // Values that are not finite, negative, zero or below 0.001 have no label at all; the facets
  // rely on that to leave such rates out.
  const Case cases[] = {
      {25.0, "25 fps"},     {29.97, "29.97 fps"}, {23.976, "23.976 fps"},     {0.0, std::nullopt},
      {std::nan(""), std::nullopt}, {0.0005, std::nullopt}, {0.001, "0.001 fps"}, {59.9999, "60 fps"},
      {-25.0, std::nullopt}, {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(media_metadata::util::format_fps(c.fps), c.text) << c.fps;
}

// ---- Over a seeded library

class SeededLibrary : public ::testing::Test {
protected:
  // The seeded ids run from 1 to this number. Tests below name rows 9999 and 10000 as the last
  // ones, so changing it means changing those ids as well.
  static constexpr int kRows = 10000;
  // The pool member has already migrated the database when this runs, so the tables exist before
  // the seed script fills them. The cached volume list is dropped after the enumerator is
  // replaced; otherwise a query could still be answered with the volumes seen before.
  void SetUp() override {
    volume_info::testing::set_enumerator([] { return std::vector<MountedVolume>{kBoot}; });
    volume_info::invalidate_cache();
    seed(kRows);
  }
  void TearDown() override {
    volume_info::testing::set_enumerator(nullptr);
    volume_info::invalidate_cache();
  }
  // Puts the row count into the SQL script with sed and feeds the result to the sqlite3 program,
  // so both must be on the path. A fatal failure here is raised during SetUp, and GoogleTest then
  // skips the test body.
  void seed(int rows) {
    const std::string cmd = "sed 's/ROWS/" + std::to_string(rows) + "/' " +
                            test_support::shell_quote(MI_TEST_SOURCE_DIR "/data/seed_library.sql") + " | sqlite3 " +
                            test_support::shell_quote((dir / "data.db").string());
    ASSERT_EQ(test_support::run_shell(cmd).status, 0) << cmd;
  }
  // Counts in a separate process, so it sees what is committed in the file and not what a
  // connection still holds open. The condition is raw SQL written by the test. If sqlite3 prints
  // no number, std::stoll throws and the test fails.
  std::int64_t sqlite_count(const std::string& where) {
    auto r = test_support::run_shell("sqlite3 " + test_support::shell_quote((dir / "data.db").string()) + " " +
                                     test_support::shell_quote("SELECT COUNT(*) FROM media_assets WHERE " + where));
    return std::stoll(r.out);
  }
  // Gives -1 for a label that is not listed, which tells a missing bucket from one that counts 0.
  // With repeated labels the first bucket wins, so it does not fit the statistics, where "Unknown"
  // can occur twice.
  static std::int64_t count_of(const std::vector<models::StatBucket>& buckets, std::string_view label) {
    for (const auto& b : buckets)
      if (b.label == label) return b.count;
    return -1;
  }

  // Must stay declared before the pool: the pool is built from its path, and members are destroyed
  // in reverse order, so the connections close before the directory goes.
  test_support::TempDir dir;
  tavrin_app_lib::sql::Pool pool = mi_test::migrated_pool(dir.path());
};

TEST_F(SeededLibrary, PagesTotalsAndOrder) {
  auto f = filter_of(R"({"videoCodec":["H.264 High"],"pageSize":20})");
  auto page = query::query_media_assets(pool, f);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->assets.size(), 20u);
  // The total counts the rows that match the filter and not the 20 on the page. The SQL compares
  // codec and profile as separate columns, while the filter matches them as one label.
  EXPECT_EQ(page->total, sqlite_count("video_codec = 'H.264' AND codec_profile = 'High'"));
  // Newest first by default, and a whitelisted key in ascending order.
  EXPECT_GT(page->assets[0].indexed_at, page->assets[1].indexed_at);
  auto asc = query::query_media_assets(pool, filter_of(R"({"sortBy":"fileName","sortDir":"asc","pageSize":3,"page":2})"));
  ASSERT_TRUE(asc);
  // Page 2 with 3 rows a page starts at offset 3, so its first row is the fourth file by name.
  EXPECT_EQ(asc->assets[0].file_name, "c000004.mov");
  EXPECT_EQ(asc->total, kRows);
  // Projection: identity columns always, the requested ones, the others absent.
  auto slim = query::query_media_assets(pool, filter_of(R"({"fields":["width","bogus"],"pageSize":1,"sortBy":"filePath","sortDir":"asc"})"));
  ASSERT_TRUE(slim);
  // The hash was not asked for and comes anyway; the height was not asked for and stays empty. The
  // unknown field name "bogus" is passed over without an error.
  EXPECT_FALSE(slim->assets[0].file_hash.empty());
  EXPECT_FALSE(slim->assets[0].height);
  // A page size of 0 is an empty page that still counts; a negative one is no limit.
  auto zero = query::query_media_assets(pool, filter_of(R"({"pageSize":0})"));
  ASSERT_TRUE(zero);
  EXPECT_TRUE(zero->assets.empty());
  EXPECT_EQ(zero->total, kRows);
  auto unlimited = query::query_media_assets(pool, filter_of(R"({"pageSize":-1,"folderPath":"/footage/day3"})"));
  ASSERT_TRUE(unlimited);
  EXPECT_EQ(static_cast<std::int64_t>(unlimited->assets.size()), sqlite_count("file_path LIKE '/footage/day3/%'"));
  // Search wildcards are the user's: "_" matches one character.
  auto wild = query::query_media_assets(pool, filter_of(R"({"search":"c00000_.mov","pageSize":0})"));
  ASSERT_TRUE(wild);
  // The pattern fits c000001.mov to c000009.mov. File names are numbered from 1, so there is no
  // c000000.mov to make it ten.
  EXPECT_EQ(wild->total, 9);
  // Shot-time range: half-open on the text.
  auto day = query::query_media_assets(pool, filter_of(R"({"shotAtStart":"2025-10-05","shotAtEnd":"2025-10-06","pageSize":0})"));
  ASSERT_TRUE(day);
  EXPECT_EQ(day->total, sqlite_count("shot_at_raw >= '2025-10-05' AND shot_at_raw < '2025-10-06'"));
}

TEST_F(SeededLibrary, FacetsLeaveOutTheirOwnDimension) {
  auto all = query::get_facets(pool, MediaAssetFilter{});
  auto f = query::get_facets(pool, filter_of(R"({"videoCodec":["H.265 Main 10"],"frameRateMin":25,"frameRateMax":25})"));
  ASSERT_TRUE(all && f);
  // The codec facet still lists every codec the rest of the filter admits, with counts under it.
  EXPECT_EQ(f->video_codecs.size(), all->video_codecs.size());
  EXPECT_EQ(count_of(f->video_codecs, "H.264 High"), sqlite_count("frame_rate = 25 AND video_codec = 'H.264' AND codec_profile = 'High'"));
  // The frame-rate facet ignores the range, the others apply everything.
  EXPECT_EQ(count_of(f->frame_rates, "29.97 fps"), sqlite_count("frame_rate = 29.97 AND video_codec = 'H.265'"));
  // The SQL names the codec alone while the filter asks for "H.265 Main 10". The two agree as long
  // as the seed gives its H.265 rows that profile; other H.265 profiles in the seed would need a
  // condition on codec_profile here.
  EXPECT_EQ(count_of(f->camera_manufacturers, "Sony"),
            sqlite_count("frame_rate = 25 AND video_codec = 'H.265' AND camera_manufacturer = 'Sony'"));
  // Codec labels: codec and profile, or the codec alone; NULLs and unlabelled rates never appear.
  EXPECT_GT(count_of(all->video_codecs, "Apple ProRes 422 HQ"), 0);
  EXPECT_EQ(count_of(all->video_codecs, "H.264"), sqlite_count("video_codec = 'H.264' AND codec_profile IS NULL"));
  EXPECT_EQ(all->frame_rates.size(), 4u);
  // Rows with a rate of 0 have no label, so they must not turn up as a bucket of their own.
  EXPECT_EQ(count_of(all->frame_rates, "0 fps"), -1);
  // Most frequent first, equal counts by value.
  for (std::size_t i = 1; i < all->camera_manufacturers.size(); ++i) {
    const auto &a = all->camera_manufacturers[i - 1], &b = all->camera_manufacturers[i];
    // Labels with equal counts must be strictly ascending, so this also fails when one label is
    // listed twice in a row.
    EXPECT_TRUE(a.count > b.count || (a.count == b.count && a.label < b.label));
  }
}

// The facets against the five grouped counts they stand for, each dimension under every condition of
// the filter but its own, over filters of every kind (the whole library is read in id ranges, a
// volume's rows in one piece).
TEST_F(SeededLibrary, FacetsMatchTheGroupedCountOfEachDimension) {
  using query::Facet;
  // The plain, slow form of a facet: one GROUP BY under the conditions that remain without the
  // facet's own. The connection is held until the lambda returns.
  auto grouped = [&](const MediaAssetFilter& f, Facet facet, const std::string& c) {
    auto w = query::Where::build(f, facet);
    std::vector<models::StatBucket> out;
    auto conn = pool.acquire();
    EXPECT_TRUE(conn);
    // The column goes in as text because it may be a whole expression, as the codec label is. The
    // order, count first and then value, is part of what is compared later.
    auto st = (*conn)->prepare_uncached("SELECT " + c + ", COUNT(*) FROM media_assets\n             WHERE " + w.sql +
                                        " AND " + c + " IS NOT NULL\n             GROUP BY " + c +
                                        " ORDER BY COUNT(*) DESC, " + c + " ASC");
    EXPECT_TRUE(st);
    int i = 0;
    // SQLite numbers parameters from 1, hence the increment before use. The visit binds text as
    // text and numbers as doubles; a rate bound as text would compare by type instead of by value.
    for (const auto& b : w.binds) EXPECT_TRUE(std::visit([&](const auto& v) { return st->bind(++i, v); }, b));
    while (*st->step()) {
      std::string label;
      if (facet == Facet::FrameRate) {
        auto l = media_metadata::util::format_fps(*st->row().get<double>(0));
        // Rates without a label are grouped by SQL like the others and dropped here, in the same
        // way the facets leave them out.
        if (!l) continue;
        label = *l;
      } else {
        label = *st->row().get<std::string>(0);
      }
      out.push_back({label, *st->row().get<std::int64_t>(1)});
    }
    return out;
  };
  // Compares position by position, so a right set of buckets in the wrong order counts as
  // different.
  auto same = [](const std::vector<models::StatBucket>& a, const std::vector<models::StatBucket>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (a[i].label != b[i].label || a[i].count != b[i].count) return false;
    return true;
  };
  // The last filter matches no row, which empties four of the facets; the manufacturer facet
  // leaves out its own condition and still lists the whole library. A highest rate of 0 does the
  // same for frame rates while the other facets see rows at 0.
  for (const char* text : {
           R"({})",
           R"({"videoCodec":["H.264 High"]})",
           R"({"videoCodec":["H.264","H.265 Main 10"],"cameraManufacturer":["Sony","Unknown"]})",
           R"({"cameraModel":["FX6"],"resolutionLabel":["4K","720p"]})",
           R"({"frameRateMin":24,"frameRateMax":30})",
           R"({"frameRateMin":29.97,"videoCodec":["Apple ProRes 422 HQ"]})",
           R"({"frameRateMax":0})",
           R"({"volumeKey":"CARD-1","cameraManufacturer":["Canon"]})",
           R"({"folderPath":"/footage/day3","resolutionLabel":["1080p"]})",
           R"({"search":"c0001","shotAtStart":"2025-10-05","shotAtEnd":"2025-10-20"})",
           R"({"mountedOnly":true,"videoCodec":[]})",
           R"({"cameraManufacturer":["Nobody"]})",
       }) {
    const auto f = filter_of(text);
    auto facets = query::get_facets(pool, f);
    ASSERT_TRUE(facets) << text << ": " << facets.error().display();
    EXPECT_TRUE(same(facets->video_codecs, grouped(f, Facet::VideoCodec, query::kCodecLabel))) << text;
    EXPECT_TRUE(same(facets->camera_manufacturers, grouped(f, Facet::CameraManufacturer, "camera_manufacturer"))) << text;
    EXPECT_TRUE(same(facets->camera_models, grouped(f, Facet::CameraModel, "camera_model"))) << text;
    EXPECT_TRUE(same(facets->resolution_labels, grouped(f, Facet::ResolutionLabel, "resolution_label"))) << text;
    EXPECT_TRUE(same(facets->frame_rates, grouped(f, Facet::FrameRate, "frame_rate"))) << text;
  }
}

// Values of another type than the indexer writes, as another program may leave them: bytes as a
// profile join the codec label as SQLite gives it; a row with a text frame rate, or bytes where a name
// belongs, is left out of every facet and the rest answers, from the kept counts and from the rows alike.
TEST_F(SeededLibrary, FacetsLeaveOutRowsOfOtherTypes) {
  // Runs the script directly on a pooled connection, past the indexer, so the kept counts have to
  // follow plain SQL writes too. The connection returns to the pool when the lambda ends.
  auto write = [&](const std::string& sql) {
    auto c = pool.acquire();
    ASSERT_TRUE(c);
    ASSERT_TRUE((*c)->execute_script(sql)) << sql;
  };
  auto sum = [](const std::vector<models::StatBucket>& buckets) {
    std::int64_t n = 0;
    for (const auto& b : buckets) n += b.count;
    return n;
  };
  // Rows at both ends, so that the first and the last id range each meet one.
  write("UPDATE media_assets SET video_codec = 'H.264', codec_profile = CAST('7' AS BLOB) WHERE id IN (1, 2, 9999);"
        "UPDATE media_assets SET video_codec = 'VP9', codec_profile = NULL, frame_rate = 'fast' WHERE id = 10000;");
  // Without a search the kept counts answer; a search that every row passes reads the rows.
  for (const std::string read_rows : {"", R"(,"search":"/")"}) {
    // The object's closing brace is added last, so that the search condition can be put in before
    // it.
    auto f = query::get_facets(pool, filter_of(R"({"videoCodec":["H.264 7"])" + read_rows + "}"));
    ASSERT_TRUE(f) << read_rows << f.error().display();
    // In SQLite, joining text with the bytes of '7' gives the text "H.264 7", so rows 1, 2 and
    // 9999 form a bucket like any other label.
    EXPECT_EQ(count_of(f->video_codecs, "H.264 7"), 3) << read_rows;
    // VP9 exists in row 10000 alone, and its text frame rate removes the row even from the codec
    // facet, although its codec is fine.
    EXPECT_EQ(count_of(f->video_codecs, "VP9"), -1) << read_rows;
    // The codec facet ignores the codec condition and so covers the whole library except row
    // 10000. The two checks below apply that condition, which leaves the three changed rows.
    EXPECT_EQ(sum(f->video_codecs), sqlite_count("video_codec IS NOT NULL AND id <> 10000")) << read_rows;
    EXPECT_EQ(sum(f->camera_manufacturers), sqlite_count("id IN (1, 2, 9999) AND camera_manufacturer IS NOT NULL"));
    EXPECT_EQ(sum(f->frame_rates), sqlite_count("id IN (1, 2, 9999) AND frame_rate IS NOT NULL AND frame_rate != 0"));
    auto rates = query::get_facets(pool, filter_of(R"({"frameRateMin":24)" + read_rows + "}"));
    ASSERT_TRUE(rates) << read_rows << rates.error().display();
    // Row 10000 has to be excluded by id: SQLite sorts text after numbers, so 'fast' >= 24 is true
    // and the row would pass the SQL condition.
    EXPECT_EQ(sum(rates->video_codecs), sqlite_count("video_codec IS NOT NULL AND frame_rate >= 24 AND id <> 10000"));
  }
  // Row 10000 gets a number back and is counted again, while row 5000 now holds bytes as its
  // camera model.
  write("UPDATE media_assets SET frame_rate = 25 WHERE id = 10000; UPDATE media_assets SET camera_model = CAST('12' AS BLOB) WHERE id = 5000;");
  for (const std::string filter : {R"({})", R"({"search":"/"})"}) {
    auto all = query::get_facets(pool, filter_of(filter));
    ASSERT_TRUE(all) << filter << all.error().display();
    EXPECT_EQ(count_of(all->video_codecs, "VP9"), 1) << filter;
    EXPECT_EQ(sum(all->camera_models), sqlite_count("camera_model IS NOT NULL AND id <> 5000")) << filter;
    // The codec of row 5000 is good text, yet the row is missing here as well: one value of the
    // wrong type takes it out of every facet, which keeps the facets consistent with each other.
    EXPECT_EQ(sum(all->video_codecs), sqlite_count("video_codec IS NOT NULL AND id <> 5000")) << filter;
  }
}

// The facets of the mounted volumes' rows (from the kept counts) against the grouped counts of the rows
// the filter admits: removable volumes mounted or not, rows of fixed disks under an external mount base
// inside a root mounted there and outside it.
TEST_F(SeededLibrary, MountedFacetsMatchTheGroupedCounts) {
  auto c = pool.acquire();
  ASSERT_TRUE(c);
  // Three tenths of the rows move below /mnt. The folder /mnt/herex begins with the same letters
  // as the mounted root /mnt/here but is not inside it, so a prefix compared without the closing
  // slash would count too many rows.
  ASSERT_TRUE((*c)->execute_script(
      "UPDATE media_assets SET file_path = '/mnt/here/' || file_name WHERE id % 10 = 1;"
      "UPDATE media_assets SET file_path = '/mnt/gone/' || file_name WHERE id % 10 = 2;"
      "UPDATE media_assets SET file_path = '/mnt/herex/' || file_name WHERE id % 10 = 3;"));
  // Gives the connection back to the pool before the facets and the reference query ask for
  // theirs.
  c = tavrin_app_lib::sql::PooledConnection();
  const MountedVolume here{std::nullopt, "", "here", "/mnt/here", volume_info::VolumeKind::Internal};
  const MountedVolume card{std::nullopt, "CARD-1", "card", "/media/card", volume_info::VolumeKind::Removable};
  const std::vector<std::vector<MountedVolume>> mounts = {{kBoot}, {kBoot, here}, {kBoot, here, card}, {kBoot, card}};
  for (const auto& volumes : mounts) {
    // The list is captured by value because the enumerator stays installed until TearDown, when
    // the test's local lists no longer exist.
    volume_info::testing::set_enumerator([volumes] { return volumes; });
    volume_info::invalidate_cache();
    for (const char* text : {R"({"mountedOnly":true})", R"({"mountedOnly":true,"cameraManufacturer":["Sony"],"frameRateMax":30})"}) {
      const auto f = filter_of(text);
      auto facets = query::get_facets(pool, f);
      ASSERT_TRUE(facets) << text << facets.error().display();
      // Takes the same volumes the enumerator reports, so the reference and the facets see one set
      // of mounts. The manufacturer is left out of the conditions because it is the facet being
      // compared.
      const auto w = query::Where::build_with(f, query::Facet::CameraManufacturer, volumes);
      auto conn = pool.acquire();
      ASSERT_TRUE(conn);
      auto st = (*conn)->prepare_uncached("SELECT camera_manufacturer, COUNT(*) FROM media_assets WHERE " + w.sql +
                                          " AND camera_manufacturer IS NOT NULL GROUP BY 1");
      ASSERT_TRUE(st);
      int i = 0;
      for (const auto& b : w.binds) ASSERT_TRUE(std::visit([&](const auto& v) { return st->bind(++i, v); }, b));
      std::size_t labels = 0;
      while (*st->step()) {
        ++labels;
        const auto label = *st->row().get<std::string>(0);
        EXPECT_EQ(count_of(facets->camera_manufacturers, label), *st->row().get<std::int64_t>(1))
            << text << " " << volumes.size() << " " << label;
      }
      // The loop finds labels that the facet lacks or counts wrongly; comparing the sizes finds
      // the ones it has too many.
      EXPECT_EQ(facets->camera_manufacturers.size(), labels) << text << " " << volumes.size();
    }
  }
}

TEST_F(SeededLibrary, StatisticsAndOptions) {
  auto s = query::get_statistics(pool, std::nullopt);
  ASSERT_TRUE(s) << s.error().display();
  EXPECT_EQ(s->total_assets, kRows);
  // The row with id n is expected to have a size of 1000000 + n bytes, so 10000 rows add up to
  // 10000000000 + 50005000. The cast keeps the product in 64 bits; as int it would overflow once
  // there are more than 46340 rows.
  EXPECT_EQ(s->total_size_bytes, sqlite_count("1") * 1000000 + std::int64_t{kRows} * (kRows + 1) / 2);
  // NULLs and a stored "Unknown" are two buckets with the same label.
  int unknown = 0;
  std::int64_t unknown_sum = 0;
  // Adds up the buckets by hand because count_of would stop at the first of the two.
  for (const auto& b : s->by_camera)
    if (b.label == "Unknown") ++unknown, unknown_sum += b.count;
  EXPECT_EQ(unknown, 2);
  EXPECT_EQ(unknown_sum, sqlite_count("camera_manufacturer IS NULL OR camera_manufacturer = 'Unknown'"));
  // A stored 0 and NULL are both "Unknown" frame-rate buckets of their own.
  int unknown_rates = 0;
  for (const auto& b : s->by_frame_rate) unknown_rates += b.label == "Unknown";
  EXPECT_EQ(unknown_rates, 2);
  EXPECT_EQ(count_of(s->by_codec, "H.264 High"), sqlite_count("video_codec = 'H.264' AND codec_profile = 'High'"));
  // An empty folder text is the whole library; a folder scopes by its storage form.
  auto empty = query::get_statistics(pool, std::string());
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total_assets, kRows);
  auto day = query::get_statistics(pool, std::string("/footage/day3/"));
  ASSERT_TRUE(day);
  // The folder is given with a slash at its end and still counts the same rows as the path without
  // one.
  EXPECT_EQ(day->total_assets, sqlite_count("file_path LIKE '/footage/day3/%'"));

  auto o = query::get_filter_options(pool, std::nullopt);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->frame_rates, (std::vector<std::string>{"23.976 fps", "25 fps", "29.97 fps", "50 fps"}));
  EXPECT_TRUE(std::is_sorted(o->camera_manufacturers.begin(), o->camera_manufacturers.end()));
  // In the options "Unknown" appears once, unlike in the statistics above, which keep two buckets
  // under that label.
  EXPECT_EQ(std::count(o->camera_manufacturers.begin(), o->camera_manufacturers.end(), "Unknown"), 1);
  EXPECT_EQ(o->resolution_labels, (std::vector<std::string>{"1080p", "4K", "720p"}));
}

TEST_F(SeededLibrary, TopTwentyAndEmptyLibrary) {
  // Makes 30 different labels, R0 to R29, of which the statistics keep 20.
  ASSERT_TRUE(pool.execute("UPDATE media_assets SET resolution_label = 'R' || (id % 30)"));
  auto s = query::get_statistics(pool, std::nullopt);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->by_resolution.size(), 20u);
  ASSERT_TRUE(pool.execute("DELETE FROM media_assets"));
  auto e = query::get_statistics(pool, std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->total_assets, 0);
  // A SUM over no rows is NULL in SQL, so the empty library must be turned into 0 and not into an
  // error.
  EXPECT_EQ(e->total_size_bytes, 0);
  EXPECT_TRUE(e->by_codec.empty());
}

TEST_F(SeededLibrary, MountedOnlyViewsAndHiddenCount) {
  // CARD-1 unplugged: its rows are offline, without a path, and hidden under mounted-only.
  // Relative stored paths ("clips/…") sort after absolute ones: both kinds in the two directions.
  auto card = query::query_media_asset_views(pool, filter_of(R"({"pageSize":5,"sortBy":"filePath","sortDir":"desc"})"));
  auto boot = query::query_media_asset_views(pool, filter_of(R"({"pageSize":5,"sortBy":"filePath","sortDir":"asc"})"));
  ASSERT_TRUE(card && boot);
  // Without mountedOnly the offline rows are part of the result, so none of them counts as hidden.
  EXPECT_EQ(card->hidden_offline, 0);
  int offline = 0;
  auto views = card->views;
  views.insert(views.end(), boot->views.begin(), boot->views.end());
  for (const auto& v : views)
    if (v.asset.volume_key == "CARD-1") {
      ++offline;
      EXPECT_EQ(v.availability, models::AssetAvailability::VolumeOffline);
      EXPECT_FALSE(v.resolved_path);
    } else {
      EXPECT_EQ(v.availability, models::AssetAvailability::Online);
      EXPECT_EQ(v.resolved_path, v.asset.file_path);
    }
  // In ASCII 'c' comes after '/', so the descending page consists of five CARD-1 rows and the
  // ascending page of none.
  EXPECT_EQ(offline, 5);
  // A page size of 0 fetches no views but still fills the total and the hidden count.
  auto mounted = query::query_media_asset_views(pool, filter_of(R"({"mountedOnly":true,"pageSize":0})"));
  ASSERT_TRUE(mounted);
  EXPECT_EQ(mounted->total, sqlite_count("volume_key = ''"));
  EXPECT_EQ(mounted->hidden_offline, sqlite_count("volume_key = 'CARD-1'"));
  // Plugged in at /Volumes/CARD: online, resolved under the root, found by folder and not hidden.
  volume_info::testing::set_enumerator([] {
    return std::vector<MountedVolume>{kBoot, {1, "CARD-1", "CARD", "/Volumes/CARD", VolumeKind::Removable}};
  });
  volume_info::invalidate_cache();
  auto plugged = query::query_media_asset_views(pool, filter_of(R"({"folderPath":"/Volumes/CARD/clips","pageSize":1})"));
  ASSERT_TRUE(plugged);
  // The folder on the mounted volume is translated to the volume's key and the relative path
  // clips/, which is how the rows are stored. The count is the whole of CARD-1, so its rows all
  // lie under clips.
  EXPECT_EQ(plugged->total, sqlite_count("volume_key = 'CARD-1'"));
  EXPECT_EQ(plugged->views[0].availability, models::AssetAvailability::Online);
  EXPECT_TRUE(plugged->views[0].resolved_path->starts_with("/Volumes/CARD/clips/"));
  auto again = query::query_media_asset_views(pool, filter_of(R"({"mountedOnly":true,"pageSize":0})"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hidden_offline, 0);
  auto stats = query::get_statistics(pool, std::string("/Volumes/CARD"));
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->total_assets, sqlite_count("volume_key = 'CARD-1'"));
}

// The arguments after the asset are the keys of the mounted volumes and their roots. The same path
// is tried under three sets of mounts: with nothing known it counts as online, with just "/"
// mounted it is offline, and with its own root in the list it is online again.
TEST(Availability, Derive) {
  models::MediaAsset a;
  a.volume_key = "K";
  EXPECT_EQ(query::derive_availability(a, {"K"}, {"/"}), models::AssetAvailability::Online);
  EXPECT_EQ(query::derive_availability(a, {}, {}), models::AssetAvailability::VolumeOffline);
  a.volume_key = "";
  a.file_path = "/Volumes/Net/x.mov";
  EXPECT_EQ(query::derive_availability(a, {}, {}), models::AssetAvailability::Online);
  EXPECT_EQ(query::derive_availability(a, {""}, {"/"}), models::AssetAvailability::VolumeOffline);
  EXPECT_EQ(query::derive_availability(a, {""}, {"/", "/Volumes/Net"}), models::AssetAvailability::Online);
}

// ---- Path probes

class Probes : public ::testing::Test {
protected:
  void SetUp() override {
    volume_info::testing::set_enumerator([] { return std::vector<MountedVolume>{kBoot}; });
    volume_info::invalidate_cache();
  }
  void TearDown() override { volume_info::testing::set_enumerator(nullptr); }
  // A row for the file as it is now; a sequence row when `frames` is given.
  void add_row(const fs::path& p, const std::string& hash, std::optional<int> frames = {},
               const std::string& version = indexer::PARSER_VERSION) {
    // The row takes size and time from the file on disk, so a probe finds it unchanged until a
    // test rewrites the file. The file must therefore exist before the row is added. The time is
    // kept in whole seconds.
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    ASSERT_TRUE(pool.execute(
        "INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, file_mtime, "
        "parser_version, sequence_frame_count) VALUES (?1, ?2, ?3, 'mov', ?4, ?5, ?6, ?7)",
        hash, p.string(), p.filename().string(), static_cast<std::int64_t>(st.st_size),
        static_cast<std::int64_t>(st.st_mtim.tv_sec), version, frames ? std::optional<std::int64_t>(*frames) : std::nullopt));
  }
  test_support::TempDir dir;
  tavrin_app_lib::sql::Pool pool = mi_test::migrated_pool(dir.path());
  fs::path thumbs = dir / "thumbs";
};

TEST_F(Probes, ChunksOrderDuplicatesAndFields) {
  std::vector<std::string> paths;
  // With the remainder of 1199, the last two of the 1201 paths repeat f0 and f1, so there are 1199
  // different ones.
  for (int i = 0; i < 1201; ++i) paths.push_back((dir / ("f" + std::to_string(i % 1199) + ".mov")).string());
  test_support::write_file(dir / "f1.mov", "x");
  add_row(dir / "f1.mov", std::string(64, 'a'));
  // The twelve bytes a WebP file begins with: RIFF, a length, WEBP. They hold no picture data; the
  // test needs a stored file and not one that can be shown.
  const std::uint8_t webp[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  ASSERT_TRUE(thumbnail_cache::write_thumbnail(thumbs, std::string(64, 'a'), thumbnail_cache::ThumbKind::Auto, webp));
  ASSERT_TRUE(thumbnail_cache::write_thumbnail(thumbs, std::string(64, 'a'), thumbnail_cache::ThumbKind::UserFrame, webp));
  // A picture for the same content exists, but f8 has no row: nothing about pictures is said.
  test_support::write_file(dir / "f8.mov", "x");

  // Set back right before the probe, so that the count covers this one call.
  query::testing::reset_statements();
  auto probes = query::probe_paths(pool, thumbs, paths, std::nullopt);
  ASSERT_TRUE(probes) << probes.error().display();
  // Three statements for 1201 paths: they are looked up in chunks and not one by one.
  EXPECT_EQ(query::testing::statements(), 3u);
  ASSERT_EQ(probes->size(), 1201u);
  // Answers keep the order of the request, with repeats and misses in their places, so a caller
  // can match them by index.
  for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ((*probes)[i].path, paths[i]);
  const auto& hit = (*probes)[1];
  EXPECT_TRUE(hit.indexed);
  // Both an automatic picture and one chosen by the user are stored under this hash; the chosen
  // one wins.
  EXPECT_EQ(hit.thumb_kind, thumbnail_cache::ThumbKind::UserFrame);
  EXPECT_TRUE(hit.thumb_path->ends_with(".f.webp"));
  EXPECT_GT(*hit.thumb_mtime, 0);
  EXPECT_EQ(hit.availability, models::AssetAvailability::Online);
  ASSERT_TRUE(hit.asset);
  EXPECT_FALSE(hit.file_changed);
  EXPECT_FALSE(hit.parser_outdated);
  // f1 again at the end: an equal probe.
  EXPECT_EQ((*probes)[1200], hit);
  const auto& miss = (*probes)[8];
  EXPECT_FALSE(miss.indexed);
  EXPECT_FALSE(miss.thumb_path || miss.availability || miss.asset);

  // An empty field list: index state only, everything else the same.
  auto bare = query::probe_paths(pool, thumbs, {paths[1]}, std::vector<std::string>{});
  ASSERT_TRUE(bare);
  auto expect = hit;
  expect.asset.reset();
  // An empty list and no list differ: no list brings the whole asset, an empty one none. The
  // picture, availability and change flags do not depend on it.
  EXPECT_EQ((*bare)[0], expect);
  // No paths: no statement.
  query::testing::reset_statements();
  auto none = query::probe_paths(pool, thumbs, {}, std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(query::testing::statements(), 0u);
}

TEST_F(Probes, ChangeTestOfSequencesAndPlainFiles) {
  const fs::path frame = dir / "seq.000001.dpx";
  const fs::path plain = dir / "plain.mov";
  test_support::write_file(frame, "abc");
  test_support::write_file(plain, "abc");
  add_row(frame, std::string(64, 'b'), 3);
  add_row(plain, std::string(64, 'c'), std::nullopt, "");
  // Same time, another size: a sequence's frame is unchanged, a plain file changed.
  struct stat st {};
  ASSERT_EQ(::stat(frame.c_str(), &st), 0);
  for (const auto& p : {frame, plain}) {
    // Rewriting takes the size from 3 to 6 bytes and also sets a new time, which has to be put
    // back so that the size alone differs. Both files get the frame's times; for the plain one the
    // size already decides.
    test_support::write_file(p, "abcdef");
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  auto probes = query::probe_paths(pool, thumbs, {frame.string(), plain.string()}, std::vector<std::string>{"width"});
  ASSERT_TRUE(probes);
  EXPECT_FALSE((*probes)[0].file_changed);
  EXPECT_TRUE((*probes)[1].file_changed);
  EXPECT_TRUE((*probes)[1].parser_outdated);  // an empty parser version is outdated
  EXPECT_EQ((*probes)[0].asset->sequence_frame_count, 3);  // carried although not asked for
  EXPECT_FALSE((*probes)[0].thumb_kind);
  // A new time marks the sequence changed too.
  struct timespec later[2] = {{st.st_atim.tv_sec, 0}, {st.st_mtim.tv_sec + 10, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, frame.c_str(), later, 0), 0);
  auto again = query::probe_paths(pool, thumbs, {frame.string()}, std::vector<std::string>{});
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)[0].file_changed);
}

TEST_F(Probes, MissingThumbnails) {
  test_support::write_file(dir / "a.mov", "x");
  test_support::write_file(dir / "b.mov", "y");
  add_row(dir / "a.mov", std::string(64, 'a'));
  add_row(dir / "b.mov", std::string(64, 'b'));
  ASSERT_TRUE(pool.execute("INSERT INTO media_assets (file_hash, file_path, file_name, file_extension, file_size, "
                           "file_mtime, parser_version, volume_key) VALUES (?1, 'c.mov', 'c.mov', 'mov', 1, 1, '0.7.1', 'GONE')",
                           std::string(64, 'c')));
  const std::uint8_t webp[] = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  ASSERT_TRUE(thumbnail_cache::write_thumbnail(thumbs, std::string(64, 'a'), thumbnail_cache::ThumbKind::ResolveFirstFrame, webp));
  auto missing = query::list_assets_without_thumbnail(pool, thumbs);
  // Three rows, one answer: a.mov has a picture, of whatever kind, c.mov is on a volume that is
  // not mounted and so cannot be read, and b.mov remains.
  ASSERT_TRUE(missing);
  ASSERT_EQ(missing->size(), 1u);
  EXPECT_EQ((*missing)[0].resolved_path, (dir / "b.mov").string());
}

// ---- Saved filters

TEST(SavedFilters, Lifecycle) {
  test_support::TempDir dir;
  auto pool = mi_test::migrated_pool(dir.path());
  auto empty = saved_filter::list(pool);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto f = filter_of(R"({"mountedOnly":true,"folderPath":"/f","volumeKey":"K","fields":["width"],"page":2,
                         "pageSize":9,"videoCodec":["H.265"],"sortBy":"shotAt","sortDir":"asc"})");
  auto a = saved_filter::create(pool, "A", f);
  ASSERT_TRUE(a) << a.error().display();
  EXPECT_EQ(a->filter, saved_filter::normalize(f));
  EXPECT_EQ(a->sort_order, 0);
  EXPECT_EQ(a->created_at, a->updated_at);
  auto stored = pool.fetch_one<std::string>("SELECT filter_json FROM saved_filters WHERE id = ?1", a->id);
  ASSERT_TRUE(stored);
  // The row holds the normalized filter and not the one passed in, so the folder and the page do
  // not come back when the filter is loaded.
  EXPECT_EQ(*stored, common::to_json_string(saved_filter::normalize(f)));
  auto b = saved_filter::create(pool, "A", MediaAssetFilter{});
  ASSERT_TRUE(b);
  // Names may repeat; the id is what tells two saved filters apart.
  EXPECT_NE(a->id, b->id);
  auto listed = saved_filter::list(pool);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0], *a);

  // Update keeps the name and replaces the filter whole; rename keeps the filter.
  auto u = saved_filter::update(pool, a->id, filter_of(R"({"search":"x","page":4})"));
  ASSERT_TRUE(u);
  EXPECT_EQ(u->name, "A");
  // Update normalizes like create does: the page is gone, and the codec and sorting of the earlier
  // filter are replaced and not merged.
  EXPECT_EQ(u->filter, filter_of(R"({"search":"x"})"));
  ASSERT_TRUE(saved_filter::rename(pool, a->id, "B"));
  auto after = saved_filter::list(pool);
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[0].name, "B");
  EXPECT_EQ((*after)[0].filter, u->filter);
  EXPECT_EQ((*after)[0].created_at, a->created_at);

  // A missing id: update fails naming it, rename and remove succeed and change nothing.
  auto missing = saved_filter::update(pool, 999, MediaAssetFilter{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "saved_filter #999 不存在");
  EXPECT_TRUE(saved_filter::rename(pool, 999, "Z"));
  EXPECT_TRUE(saved_filter::remove(pool, 999));
  ASSERT_TRUE(saved_filter::remove(pool, b->id));
  EXPECT_EQ(saved_filter::list(pool)->size(), 1u);
  // Ids are never given again.
  auto c = saved_filter::create(pool, "C", MediaAssetFilter{});
  ASSERT_TRUE(c);
  // The row with the highest id was just removed. A plain SQLite rowid would be the highest
  // remaining id plus one and could give that number out again.
  EXPECT_GT(c->id, b->id);

  // A damaged row is left out of the listing and the rest answers; the row's own reading names its id
  // and field; keys missing from an old row read as absent.
  ASSERT_TRUE(pool.execute("UPDATE saved_filters SET filter_json = '{\"search\":\"old\"}' WHERE id = ?1", c->id));
  EXPECT_EQ(saved_filter::list(pool)->back().filter.search, "old");
  // One text that is no JSON, one with more text after the object and one with a fraction as page
  // number: the stored form is read by the same strict rules as a filter from outside.
  for (const char* bad : {"not json", "{} trailing", "{\"page\":1.5}"}) {
    ASSERT_TRUE(pool.execute("UPDATE saved_filters SET filter_json = ?1 WHERE id = ?2", std::string(bad), c->id));
    auto l = saved_filter::list(pool);
    ASSERT_TRUE(l) << bad << ": " << l.error().display();
    ASSERT_EQ(l->size(), 1u) << bad;
    EXPECT_NE(l->front().id, c->id);
    // Reads the bad row by itself, because the listing skips it without saying so. Just the
    // beginning of the message is compared; what follows is the parser's own reason.
    auto row = saved_filter::parse_row({c->id, "C", std::string(bad), 0, 0, 0});
    ASSERT_FALSE(row) << bad;
    EXPECT_TRUE(row.error().display().starts_with("saved_filter #" + std::to_string(c->id) + " 的 filter_json 解析失败: "))
        << row.error().display();
  }
}

}  // namespace
