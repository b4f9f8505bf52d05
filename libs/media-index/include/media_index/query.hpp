#pragma once
// The library's queries: the condition a filter stands for (the one place filter fields become
// SQL), a page of assets with its count, assets still without a picture, availability and views,
// path probes, facet counts, statistics and filter options. Every value is bound; the only texts
// put into a statement are fixed ones (column lists, sort expressions from a whitelist).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "media_index/error.hpp"
#include "media_index/library.hpp"
#include "media_index/models.hpp"
#include "media_index/volume_info.hpp"

namespace media_index::query {

using Pool = tavrin_app_lib::sql::Pool;

// One value for the next "?": text or a real number.
using Bind = std::variant<std::string, double>;

// The dimension a facet count is about; the condition leaves it out.
enum class Facet { VideoCodec, CameraManufacturer, CameraModel, ResolutionLabel, FrameRate };

// The codec label: the codec, a space and the profile when both are stored, else the codec alone.
inline constexpr const char* kCodecLabel = "COALESCE(video_codec || ' ' || codec_profile, video_codec)";

struct Where {
  std::string sql = "1=1";  // the text after WHERE; never empty
  std::vector<Bind> binds;  // in the order of the "?" marks

  // Reads the mounted volumes (through their short-lived cache) for mounted_only and folder_path.
  static Where build(const models::MediaAssetFilter& filter, std::optional<Facet> exclude = std::nullopt);
  static Where build_with(const models::MediaAssetFilter& filter, std::optional<Facet> exclude,
                          const std::vector<volume_info::MountedVolume>& volumes);
};

// The sort expression of a key ("indexed_at" for any key outside the whitelist).
std::string sort_expression(const std::optional<std::string>& sort_by);
// (LIMIT, OFFSET) of a filter: 50 by default, at most 500, no lower bound; pages count from 1.
std::pair<std::int64_t, std::int64_t> page_window(const models::MediaAssetFilter& filter);

struct AssetPage {
  std::vector<models::MediaAsset> assets;
  std::int64_t total = 0;
};
Result<AssetPage> query_media_assets(const Pool& pool, const models::MediaAssetFilter& filter);

Result<std::vector<models::MissingThumbAsset>> list_assets_without_thumbnail(
    const Pool& pool, const std::filesystem::path& thumbnail_root);

models::AssetAvailability derive_availability(const models::MediaAsset& asset, const std::set<std::string>& keys,
                                              const std::set<std::string>& roots);

struct ViewPage {
  std::vector<models::MediaAssetView> views;
  std::int64_t total = 0;
  std::int64_t hidden_offline = 0;
};
Result<ViewPage> query_media_asset_views(const Pool& pool, const models::MediaAssetFilter& filter);

// One probe per path, in input order; one statement per 500 paths.
Result<std::vector<models::PathProbe>> probe_paths(const Pool& pool,
                                                   const std::filesystem::path& thumbnail_root,
                                                   const std::vector<std::string>& paths,
                                                   const std::optional<std::vector<std::string>>& fields);

Result<models::FacetCounts> get_facets(const Pool& pool, const models::MediaAssetFilter& filter);
// The folder is reduced to its storage form first, as the filter's folder is, so a folder on a
// removable volume finds its rows.
Result<models::IndexStatistics> get_statistics(const Pool& pool,
                                               const std::optional<std::string>& folder_path);
Result<models::FilterOptions> get_filter_options(const Pool& pool,
                                                 const std::optional<std::string>& folder_path);

namespace testing {
// Statements run by this module since the start (or the last reset).
std::uint64_t statements();
void reset_statements();
}  // namespace testing

}  // namespace media_index::query
