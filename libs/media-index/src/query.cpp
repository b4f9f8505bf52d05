#include "common/result.hpp"
#include "media_index/query.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <limits>
#include <map>
#include <string_view>
#include <unordered_map>

#include <common/log.hpp>
#include <common/thread_pool.hpp>
#include <common/utf8.hpp>
#include <media_metadata/util.hpp>
#include <tavrin/sql/facet_cells.hpp>

#include "media_index/indexer.hpp"
#include "media_index/path_range.hpp"
#include "media_index/thumbnail_cache.hpp"
#include "media_index/volume.hpp"
#include "common/record.hpp"

namespace media_index::models {

TAVRIN_RECORD_CODEC(MediaAssetFilter);

common::Expected<MediaAssetFilter, std::string> read_filter(const common::json::Value& v) {
  MediaAssetFilter f;
  TAVRIN_TRY_VOID(tavrin_codec_read(v, f));
  return f;
}

common::Expected<MediaAssetFilter, std::string> read_filter_text(std::string_view text) {
  auto v = TAVRIN_TRY(common::json::parse(text));
  return read_filter(v);
}

}  // namespace media_index::models

namespace media_index::query {

namespace sql = tavrin_app_lib::sql;
using models::MediaAsset;
using models::MediaAssetFilter;

namespace {

std::atomic<std::uint64_t> g_statements{0};

template <class T>
Result<T> db_fail(sql::SqlError e) {
  return std::unexpected(error::Error(std::move(e)));
}

sql::SqlResult<void> bind_values(sql::Statement& st, int& index, const std::vector<Bind>& binds) {
  for (const auto& b : binds) {
    TAVRIN_TRY_VOID(std::visit([&](const auto& v) { return st.bind(++index, v); }, b));
  }
  return {};
}

// Runs one statement with the binds (then the trailing integers) and reads every row as T.
template <class T, class... Extra>
Result<std::vector<T>> fetch_bound(const Pool& pool, const std::string& sql, const std::vector<Bind>& binds,
                                   const Extra&... extra) {
  ++g_statements;
  auto c = TAVRIN_TRY(pool.acquire());
  auto st = TAVRIN_TRY(c->prepare_uncached(sql));
  int index = 0;
  TAVRIN_TRY_VOID(bind_values(st, index, binds));
  sql::SqlResult<void> extra_ok;
  ((extra_ok ? (extra_ok = st.bind(++index, extra), 0) : 0), ...);
  TAVRIN_TRY_VOID(extra_ok);
  std::vector<T> out;
  for (;;) {
    auto more = TAVRIN_TRY(st.step());
    if (!more) break;
    out.push_back(TAVRIN_TRY(sql::read_row<T>(st.row())));
  }
  return out;
}

Result<std::int64_t> count_bound(const Pool& pool, const std::string& sql, const std::vector<Bind>& binds) {
  auto rows = TAVRIN_TRY(fetch_bound<std::int64_t>(pool, sql, binds));
  if (rows.empty()) return db_fail<std::int64_t>(sql::SqlError::row_not_found());
  return rows.front();
}

bool set(const std::optional<std::string>& s) { return s && !s->empty(); }
bool set(const std::optional<std::vector<std::string>>& l) { return l && !l->empty(); }

std::string placeholders(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += i ? ",?" : "?";
  return s;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string s;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) s += sep;
    s += parts[i];
  }
  return s;
}

bool under_external_base(std::string_view root) {
  for (const auto& base : volume::external_mount_bases())
    if (root.starts_with(base)) return true;
  return false;
}

// The rows whose volume key is mounted: the empty key (fixed disks) or the key of a mounted removable
// volume.
std::string mounted_keys_condition(const std::vector<volume_info::MountedVolume>& volumes, std::vector<Bind>& binds) {
  std::vector<std::string> keys;
  for (const auto& v : volumes)
    if (v.kind == volume_info::VolumeKind::Removable && !v.key.empty()) keys.push_back(v.key);
  if (keys.empty()) return "volume_key = ''";
  const std::string cond = "(volume_key = '' OR volume_key IN (" + placeholders(keys.size()) + "))";
  for (auto& k : keys) binds.emplace_back(std::move(k));
  return cond;
}

std::set<std::string> mounted_keys(const std::vector<volume_info::MountedVolume>& volumes) {
  std::set<std::string> keys;
  for (const auto& v : volumes) keys.insert(v.key);
  return keys;
}

}  // namespace

Where Where::build(const MediaAssetFilter& filter, std::optional<Facet> exclude) {
  std::vector<volume_info::MountedVolume> volumes;
  if (filter.mounted_only || set(filter.folder_path)) volumes = volume_info::list_mounted_volumes();
  return build_with(filter, exclude, volumes);
}

Where Where::build_with(const MediaAssetFilter& f, std::optional<Facet> exclude,
                        const std::vector<volume_info::MountedVolume>& volumes) {
  Where w;
  std::vector<std::string> conds;
  if (f.mounted_only) {
    conds.push_back(mounted_keys_condition(volumes, w.binds));
    // Rows with the empty key pass outside the external mount bases, or inside a root mounted there.
    std::vector<std::string> alternatives = {"volume_key <> ''"};
    const auto bases = volume::external_mount_bases();
    std::vector<std::string> outside;
    for (const auto& base : bases) {
      auto [lo, hi] = path_range::prefix_bounds(base);
      outside.emplace_back("file_path < ? OR file_path >= ?");
      w.binds.emplace_back(std::move(lo));
      w.binds.emplace_back(std::move(hi));
    }
    if (outside.size() == 1) {
      alternatives.emplace_back("file_path < ?");
      alternatives.emplace_back("file_path >= ?");
    } else {
      std::vector<std::string> wrapped;
      for (auto& o : outside) wrapped.push_back("(" + o + ")");
      alternatives.push_back("(" + join(wrapped, " AND ") + ")");
    }
    for (const auto& v : volumes) {
      if (!under_external_base(v.root)) continue;
      auto [lo, hi] = path_range::prefix_bounds(v.root);
      alternatives.emplace_back("(file_path >= ? AND file_path < ?)");
      w.binds.emplace_back(std::move(lo));
      w.binds.emplace_back(std::move(hi));
    }
    conds.push_back("(" + join(alternatives, " OR ") + ")");
  }
  if (set(f.folder_path)) {
    auto [key, bounds] = volume_info::split_dir_for_query(*f.folder_path, volumes);
    if (!bounds) {
      conds.emplace_back("volume_key = ?");
      w.binds.emplace_back(std::move(key));
    } else {
      conds.emplace_back("(volume_key = ? AND file_path >= ? AND file_path < ?)");
      w.binds.emplace_back(std::move(key));
      w.binds.emplace_back(std::move(bounds->first));
      w.binds.emplace_back(std::move(bounds->second));
    }
  }
  if (set(f.volume_key)) {
    conds.emplace_back("volume_key = ?");
    w.binds.emplace_back(*f.volume_key);
  }
  const std::array<std::tuple<const std::optional<std::vector<std::string>>*, const char*, Facet>, 4> lists = {{
      {&f.video_codec, kCodecLabel, Facet::VideoCodec},
      {&f.camera_manufacturer, "camera_manufacturer", Facet::CameraManufacturer},
      {&f.camera_model, "camera_model", Facet::CameraModel},
      {&f.resolution_label, "resolution_label", Facet::ResolutionLabel},
  }};
  for (const auto& [list, column, facet] : lists) {
    if (exclude == facet || !set(*list)) continue;
    conds.push_back(std::string(column) + " IN (" + placeholders((*list)->size()) + ")");
    for (const auto& v : **list) w.binds.emplace_back(v);
  }
  if (exclude != Facet::FrameRate) {
    if (f.frame_rate_min) {
      conds.emplace_back("frame_rate >= ?");
      w.binds.emplace_back(*f.frame_rate_min);
    }
    if (f.frame_rate_max) {
      conds.emplace_back("frame_rate <= ?");
      w.binds.emplace_back(*f.frame_rate_max);
    }
  }
  if (set(f.shot_at_start)) {
    conds.emplace_back("shot_at_raw >= ?");
    w.binds.emplace_back(*f.shot_at_start);
  }
  if (set(f.shot_at_end)) {
    conds.emplace_back("shot_at_raw < ?");
    w.binds.emplace_back(*f.shot_at_end);
  }
  if (set(f.search)) {
    conds.emplace_back("(file_name LIKE ? OR file_path LIKE ?)");
    std::string pattern = "%" + *f.search + "%";
    w.binds.emplace_back(pattern);
    w.binds.emplace_back(std::move(pattern));
  }
  if (!conds.empty()) w.sql = join(conds, " AND ");
  return w;
}

std::string sort_expression(const std::optional<std::string>& sort_by) {
  static const std::map<std::string, std::string, std::less<>> kSort = {
      {"width", "width"},
      {"codec", "video_codec"},
      {"videoCodec", "video_codec"},
      {"gamma", "gamma"},
      {"format", "format"},
      {"camera", "camera_manufacturer"},
      {"cameraManufacturer", "camera_manufacturer"},
      {"cameraModel", "camera_model"},
      {"shotAt", "shot_at_raw"},
      {"bitRate", "bit_rate"},
      {"bitDepth", "bit_depth"},
      {"fileName", "file_name"},
      {"filePath", "file_path"},
      {"fileSize", "file_size"},
      {"fileMtime", "file_mtime"},
      {"duration", "duration"},
      {"frameRate", "frame_rate"},
      {"lensModel", "lens_model"},
      {"resolution", "resolution_label"},
      {"resolutionLabel", "resolution_label"},
      {"frameCount", "COALESCE(sequence_frame_count, CAST(duration * frame_rate / 1000.0 AS INTEGER))"},
      {"codecProfile", "codec_profile"},
      {"codecLevel", "codec_level"},
      {"colorGamut", "color_gamut"},
      {"chromaSubsampling", "chroma_subsampling"},
      {"audioCodec", "audio_codec"},
      {"sampleRate", "sample_rate"},
      {"audioChannels", "audio_channels"},
  };
  if (sort_by) {
    auto it = kSort.find(*sort_by);
    if (it != kSort.end()) return it->second;
  }
  return "indexed_at";
}

std::pair<std::int64_t, std::int64_t> page_window(const MediaAssetFilter& f) {
  const std::int64_t size = f.page_size ? std::min<std::int64_t>(*f.page_size, 500) : 50;
  std::int64_t offset = 0;
  // Saturating: a page number no library reaches must not overflow the product.
  if (f.page && *f.page >= 2) {
    const std::int64_t pages = *f.page - 1;
    if (size > 0 && pages > std::numeric_limits<std::int64_t>::max() / size)
      offset = std::numeric_limits<std::int64_t>::max();
    else
      offset = pages * size;
  }
  return {size, offset};
}

Result<AssetPage> query_media_assets(const Pool& pool, const MediaAssetFilter& filter) {
  auto [size, offset] = page_window(filter);
  Where w = Where::build(filter);
  const std::string dir = filter.sort_dir && *filter.sort_dir == "asc" ? "ASC" : "DESC";
  std::string sql = "SELECT " + models::select_columns(filter.fields) +
                    "\n         FROM media_assets\n         WHERE " + w.sql + "\n         ORDER BY " +
                    sort_expression(filter.sort_by) + " " + dir + "\n         LIMIT ? OFFSET ?";
  auto rows = TAVRIN_TRY(fetch_bound<MediaAsset>(pool, sql, w.binds, size, offset));
  auto total = TAVRIN_TRY(count_bound(pool, "SELECT COUNT(*) FROM media_assets WHERE " + w.sql, w.binds));
  return AssetPage{std::move(rows), total};
}

Result<std::vector<models::MissingThumbAsset>> list_assets_without_thumbnail(const Pool& pool,
                                                                              const std::filesystem::path& root) {
  auto present = TAVRIN_TRY_MAP(thumbnail_cache::read_thumbnail_dir(root), error::Error::io);
  using RowT = std::tuple<std::string, std::string, std::string, std::string>;
  auto rows = TAVRIN_TRY(fetch_bound<RowT>(pool, "SELECT file_path, file_hash, file_name, volume_key FROM media_assets ORDER BY file_path", {}));
  auto volumes = volume_info::list_mounted_volumes();
  std::vector<models::MissingThumbAsset> out;
  for (auto& [path, hash, name, key] : rows) {
    if (present.contains(hash)) continue;
    auto resolved = volume_info::resolve_stored(key, path, volumes);
    if (!resolved) continue;
    out.push_back({common::path_text(resolved->native()), std::move(hash), std::move(name)});
  }
  return out;
}

models::AssetAvailability derive_availability(const MediaAsset& asset, const std::set<std::string>& keys,
                                              const std::set<std::string>& roots) {
  using models::AssetAvailability;
  if (!asset.volume_key.empty())
    return keys.contains(asset.volume_key) ? AssetAvailability::Online : AssetAvailability::VolumeOffline;
  return volume::root_mounted(asset.file_path, roots) ? AssetAvailability::Online : AssetAvailability::VolumeOffline;
}

Result<ViewPage> query_media_asset_views(const Pool& pool, const MediaAssetFilter& filter) {
  auto page = TAVRIN_TRY(query_media_assets(pool, filter));
  ViewPage out;
  out.total = page.total;
  if (filter.mounted_only) {
    MediaAssetFilter all = filter;
    all.mounted_only = false;
    Where w = Where::build(all);
    auto n = TAVRIN_TRY(count_bound(pool, "SELECT COUNT(*) FROM media_assets WHERE " + w.sql, w.binds));
    out.hidden_offline = std::max<std::int64_t>(n - page.total, 0);
  }
  auto volumes = volume_info::list_mounted_volumes();
  auto keys = mounted_keys(volumes);
  auto roots = volume_info::mounted_roots(volumes);
  out.views.reserve(page.assets.size());
  for (auto& a : page.assets) {
    models::MediaAssetView v;
    v.availability = derive_availability(a, keys, roots);
    if (auto p = volume_info::resolve_stored(a.volume_key, a.file_path, volumes))
      v.resolved_path = common::path_text(p->native());
    v.asset = std::move(a);
    out.views.push_back(std::move(v));
  }
  return out;
}

Result<std::vector<models::PathProbe>> probe_paths(const Pool& pool, const std::filesystem::path& root,
                                                   const std::vector<std::string>& paths,
                                                   const std::optional<std::vector<std::string>>& fields) {
  const bool rows_out = !fields || !fields->empty();
  std::optional<std::vector<std::string>> columns = fields;
  if (columns && std::find(columns->begin(), columns->end(), "sequenceFrameCount") == columns->end())
    columns->emplace_back("sequenceFrameCount");
  const std::string column_list = models::select_columns(columns);
  std::vector<models::PathProbe> out;
  if (paths.empty()) return out;
  out.reserve(paths.size());
  constexpr std::size_t kChunk = 500;
  for (std::size_t start = 0; start < paths.size(); start += kChunk) {
    const std::size_t end = std::min(paths.size(), start + kChunk);
    auto volumes = volume_info::list_mounted_volumes();
    std::vector<std::pair<std::string, std::string>> forms;
    std::vector<Bind> binds;
    std::vector<std::string> pairs;
    for (std::size_t i = start; i < end; ++i) {
      forms.push_back(volume_info::split_for_storage(paths[i], volumes));
      binds.emplace_back(forms.back().first);
      binds.emplace_back(forms.back().second);
      pairs.emplace_back("(volume_key = ? AND file_path = ?)");
    }
    std::string sql = "SELECT " + column_list + "\n             FROM media_assets\n             WHERE (" +
                      join(pairs, " OR ") + ")";
    auto rows = TAVRIN_TRY(fetch_bound<MediaAsset>(pool, sql, binds));
    std::map<std::pair<std::string, std::string>, MediaAsset> by_key;
    for (auto& r : rows) {
      auto k = std::make_pair(r.volume_key, r.file_path);
      by_key.emplace(std::move(k), std::move(r));
    }
    auto keys = mounted_keys(volumes);
    auto roots = volume_info::mounted_roots(volumes);
    for (std::size_t i = start; i < end; ++i) {
      models::PathProbe p;
      p.path = paths[i];
      auto it = by_key.find(forms[i - start]);
      if (it == by_key.end()) {
        out.push_back(std::move(p));
        continue;
      }
      const MediaAsset& row = it->second;
      if (auto loc = thumbnail_cache::locate(root, row.file_hash)) {
        p.thumb_kind = loc->kind;
        p.thumb_path = common::path_text(loc->path.native());
        p.thumb_mtime = static_cast<std::int64_t>(loc->mtime);
      }
      struct stat st {};
      if (::stat(paths[i].c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
        const std::int64_t secs = st.st_mtim.tv_sec;
        if (row.sequence_frame_count)
          p.file_changed = secs != row.file_mtime;
        else
          p.file_changed = secs != row.file_mtime || static_cast<std::int64_t>(st.st_size) != row.file_size;
      }
      p.parser_outdated = row.parser_version != indexer::PARSER_VERSION;
      p.availability = derive_availability(row, keys, roots);
      p.indexed = true;
      if (rows_out) p.asset = row;
      out.push_back(std::move(p));
    }
  }
  return out;
}

namespace {

using RateRow = std::tuple<std::optional<double>, std::int64_t>;

// The scope of a folder: its storage form, as the filter's folder is split; empty for no folder.
std::pair<std::string, std::vector<Bind>> folder_scope(const std::optional<std::string>& folder) {
  if (!set(folder)) return {};
  auto volumes = volume_info::list_mounted_volumes();
  auto [key, bounds] = volume_info::split_dir_for_query(*folder, volumes);
  if (!bounds) return {" AND volume_key = ?", {Bind(std::move(key))}};
  return {" AND (volume_key = ? AND file_path >= ? AND file_path < ?)",
          {Bind(std::move(key)), Bind(std::move(bounds->first)), Bind(std::move(bounds->second))}};
}

}  // namespace

namespace {

// One cell of the facet cube: a combination of the five dimensions and how many rows carry it.
struct Cell {
  std::optional<std::string> codec, maker, model, label;
  std::optional<double> rate;
  std::int64_t count = 0;
};

// The rows left out of the counts because a counted column holds a value of another type than the
// library writes (bytes or a number where a name belongs, a text frame rate): what the log says.
struct Damaged {
  std::int64_t rows = 0;
  std::optional<std::int64_t> first_id;  // the kept cells name no row
  std::string column;
  void add(std::int64_t n, std::optional<std::int64_t> id, std::string_view col) {
    if (rows == 0) {
      first_id = id;
      column = col;
    }
    rows += n;
  }
};

// The key of a cell: each dimension as a presence byte, its length and its bytes.
void append_key(std::string& key, std::optional<std::string_view> v) {
  if (!v) {
    key.push_back('\0');
    return;
  }
  key.push_back('\1');
  const auto n = static_cast<std::uint32_t>(v->size());
  key.append(reinterpret_cast<const char*>(&n), sizeof n);
  key.append(*v);
}
void append_key(std::string& key, const std::optional<std::string>& v) {
  append_key(key, v ? std::optional<std::string_view>(*v) : std::nullopt);
}
void append_rate(std::string& key, const std::optional<double>& rate) {
  if (!rate) {
    key.push_back('\0');
    return;
  }
  key.push_back('\1');
  key.append(reinterpret_cast<const char*>(&*rate), sizeof(double));
}

using Cube = std::unordered_map<std::string, Cell>;
using Part = std::optional<std::pair<std::int64_t, std::int64_t>>;

struct Counted {
  Cube cube;
  Damaged damaged;
};

// What the cube is counted from: the rows of the library, or the facet cells (one row per combination,
// each with its count) when no condition but the facets' own narrows the rows.
enum class Source { Assets, Cells };

// The statement reading `columns` of the rows under `w` (restricted to ids lo..hi when given), bound;
// from the cells, each row's count follows the columns.
Result<sql::Statement> cells_statement(sql::Connection& c, const Where& w, const Part& ids, std::string_view columns,
                                      Source source) {
  ++g_statements;
  std::string sql = "SELECT " + std::string(columns) +
                    (source == Source::Cells ? ", asset_count FROM " + std::string(sql::kFacetCellsTable)
                                             : std::string(" FROM media_assets")) +
                    " WHERE " + w.sql;
  if (ids) sql += " AND id >= " + std::to_string(ids->first) + " AND id <= " + std::to_string(ids->second);
  auto st = TAVRIN_TRY(c.prepare_uncached(sql));
  int index = 0;
  TAVRIN_TRY_VOID(bind_values(st, index, w.binds));
  return st;
}

// Counts the rows under `w` by the five facet dimensions, each read as SQLite gives it: the codec label
// through SQL (bytes as a profile join it as text), the other names as texts, the frame rate as a
// number. A row with a value of another type (bytes as the codec or another name, a text frame rate)
// is left out and counted as damaged.
Result<Counted> count_cells_exact(sql::Connection& c, const Where& w, const Part& ids, Source source) {
  auto st = TAVRIN_TRY(cells_statement(
      c, w, ids,
      "video_codec, " + std::string(kCodecLabel) + ", camera_manufacturer, camera_model, resolution_label, frame_rate" +
          (source == Source::Assets ? ", id" : ""),
      source));
  static constexpr std::array<const char*, 5> kNames = {"video_codec", "video_codec", "camera_manufacturer",
                                                        "camera_model", "resolution_label"};
  Counted counted;
  std::string key;
  for (;;) {
    auto more = TAVRIN_TRY(st.step());
    if (!more) break;
    const auto row = st.row();
    // The row's id, or the cell's count of rows.
    const std::int64_t tag = TAVRIN_TRY(row.get<std::int64_t>(6));
    const std::int64_t weight = source == Source::Cells ? tag : 1;
    Cell cell;
    std::optional<std::string_view> bad;
    // The codec's own cell is read only for its type: bytes there are no codec, whatever a profile joins.
    std::optional<std::string> codec;
    std::optional<std::string>* texts[] = {&codec, &cell.codec, &cell.maker, &cell.model, &cell.label};
    for (int i = 0; i < 5 && !bad; ++i) {
      if (auto v = row.get<std::optional<std::string>>(i)) *texts[i] = std::move(*v);
      else bad = kNames[static_cast<std::size_t>(i)];
    }
    if (!bad) {
      if (auto rate = row.get<std::optional<double>>(5)) cell.rate = *rate;
      else bad = "frame_rate";
    }
    if (bad) {
      counted.damaged.add(weight, source == Source::Assets ? std::optional(tag) : std::nullopt, *bad);
      continue;
    }
    key.clear();
    for (const auto* t : {&cell.codec, &cell.maker, &cell.model, &cell.label}) append_key(key, *t);
    append_rate(key, cell.rate);
    auto [it, fresh] = counted.cube.try_emplace(key);
    if (fresh) it->second = std::move(cell);
    it->second.count += weight;
  }
  return counted;
}


std::optional<std::string> owned(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::in_place, *v) : std::nullopt;
}

// The same counts without a copy per row: the stored columns are read in place and the codec label is
// joined here, only for a combination not met before. Texts, numbers and NULLs are what the library
// stores; the first value of another type (a number where a text belongs, a text frame rate) leaves the
// whole range to count_cells_exact, which reads it as SQLite converts it.
Result<Counted> count_cells(sql::Connection& c, const Where& w, Part ids, Source source = Source::Assets) {
  auto st = TAVRIN_TRY(cells_statement(c, w, ids,
                                       "video_codec, codec_profile, camera_manufacturer, camera_model, resolution_label, "
                                       "frame_rate",
                                       source));
  using Storage = sql::Row::Storage;
  Counted counted;
  Cube& cube = counted.cube;
  std::string key;
  for (;;) {
    auto more = TAVRIN_TRY(st.step());
    if (!more) break;
    const auto row = st.row();
    std::optional<std::string_view> text[5];
    bool plain = true;
    for (int i = 0; i < 5 && plain; ++i) {
      text[i] = row.text_view(i);
      if (!text[i]) plain = row.storage(i) == Storage::Null;
    }
    std::optional<double> rate;
    if (const Storage t = row.storage(5); plain && (t == Storage::Float || t == Storage::Integer)) {
      rate = TAVRIN_TRY(row.get<double>(5));
    } else if (t != Storage::Null) {
      plain = false;
    }
    if (!plain) {
      st = sql::Statement();
      return count_cells_exact(c, w, ids, source);
    }
    // The codec label as COALESCE(video_codec || ' ' || codec_profile, video_codec) gives it.
    const auto& codec = text[0];
    const auto& profile = text[1];
    key.clear();
    if (!codec) {
      key.push_back('\0');
    } else {
      key.push_back('\1');
      const auto n = static_cast<std::uint32_t>(codec->size() + (profile ? 1 + profile->size() : 0));
      key.append(reinterpret_cast<const char*>(&n), sizeof n);
      key.append(*codec);
      if (profile) key.append(" ").append(*profile);
    }
    for (int i = 2; i < 5; ++i) append_key(key, text[i]);
    append_rate(key, rate);
    auto it = cube.find(key);
    if (it == cube.end()) {
      Cell cell;
      if (codec) cell.codec = std::string(key, 1 + sizeof(std::uint32_t), codec->size() + (profile ? 1 + profile->size() : 0));
      cell.maker = owned(text[2]);
      cell.model = owned(text[3]);
      cell.label = owned(text[4]);
      cell.rate = rate;
      it = cube.emplace(key, std::move(cell)).first;
    }
    it->second.count += source == Source::Cells ? TAVRIN_TRY(row.get<std::int64_t>(6)) : 1;
  }
  return counted;
}

// The facets of the mounted volumes' rows from the kept cells: the cells of the mounted volume keys,
// less the rows of fixed disks (the empty key) that lie under an external mount base but outside every
// root mounted there, which are few and read from the rows, one base at a time so that each is a range
// of the (volume_key, file_path) index (the bases are apart: no row lies under two).
Result<Counted> count_mounted_cells(sql::Connection& c) {
  const auto volumes = volume_info::list_mounted_volumes();
  Where keys;
  keys.sql = mounted_keys_condition(volumes, keys.binds);
  auto counted = TAVRIN_TRY(count_cells(c, keys, std::nullopt, Source::Cells));
  for (const auto& base : volume::external_mount_bases()) {
    Where offline;
    auto [lo, hi] = path_range::prefix_bounds(base);
    offline.sql = "volume_key = '' AND file_path >= ? AND file_path < ?";
    offline.binds.emplace_back(std::move(lo));
    offline.binds.emplace_back(std::move(hi));
    for (const auto& v : volumes) {
      if (!v.root.starts_with(base)) continue;
      auto [root_lo, root_hi] = path_range::prefix_bounds(v.root);
      offline.sql += " AND NOT (file_path >= ? AND file_path < ?)";
      offline.binds.emplace_back(std::move(root_lo));
      offline.binds.emplace_back(std::move(root_hi));
    }
    const auto gone = TAVRIN_TRY(count_cells(c, offline, std::nullopt));
    for (const auto& [key, cell] : gone.cube) {
      auto it = counted.cube.find(key);
      if (it == counted.cube.end()) continue;
      it->second.count -= cell.count;
      if (it->second.count <= 0) counted.cube.erase(it);
    }
    counted.damaged.rows = std::max<std::int64_t>(counted.damaged.rows - gone.damaged.rows, 0);
  }
  return counted;
}

void log_damaged(const Damaged& d) {
  if (d.rows == 0) return;
  common::log::warn("media_index::query", "[MediaIndex] 分面统计已跳过类型不符的素材记录 {} 条（{}列 {}）", d.rows,
                    d.first_id ? "首条 #" + std::to_string(*d.first_id) + "，" : std::string(), d.column);
}

bool listed(const std::optional<std::vector<std::string>>& list, const std::optional<std::string>& v) {
  if (!list || list->empty()) return true;
  return v && std::find(list->begin(), list->end(), *v) != list->end();
}

bool rate_in_range(const MediaAssetFilter& f, const Cell& c) {
  if (f.frame_rate_min && !(c.rate && *c.rate >= *f.frame_rate_min)) return false;
  if (f.frame_rate_max && !(c.rate && *c.rate <= *f.frame_rate_max)) return false;
  return true;
}

// Whether a cell passes every facet condition of the filter but the one left out.
bool passes(const MediaAssetFilter& f, const Cell& c, Facet exclude) {
  if (exclude != Facet::VideoCodec && !listed(f.video_codec, c.codec)) return false;
  if (exclude != Facet::CameraManufacturer && !listed(f.camera_manufacturer, c.maker)) return false;
  if (exclude != Facet::CameraModel && !listed(f.camera_model, c.model)) return false;
  if (exclude != Facet::ResolutionLabel && !listed(f.resolution_label, c.label)) return false;
  if (exclude != Facet::FrameRate && !rate_in_range(f, c)) return false;
  return true;
}

std::vector<models::StatBucket> text_buckets(const Cube& cube, const MediaAssetFilter& f, Facet facet,
                                             std::optional<std::string> Cell::*dim) {
  std::map<std::string, std::int64_t> counts;
  for (const auto& [key, cell] : cube)
    if (cell.*dim && passes(f, cell, facet)) counts[*(cell.*dim)] += cell.count;
  std::vector<std::pair<std::string, std::int64_t>> rows(counts.begin(), counts.end());
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<models::StatBucket> out;
  for (auto& [label, n] : rows) out.push_back({std::move(label), n});
  return out;
}

std::vector<models::StatBucket> rate_buckets(const Cube& cube, const MediaAssetFilter& f) {
  std::map<double, std::int64_t> counts;
  for (const auto& [key, cell] : cube)
    if (cell.rate && passes(f, cell, Facet::FrameRate)) counts[*cell.rate] += cell.count;
  std::vector<std::pair<double, std::int64_t>> rows(counts.begin(), counts.end());
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<models::StatBucket> out;
  for (auto& [rate, n] : rows)
    if (auto label = media_metadata::util::format_fps(rate)) out.push_back({std::move(*label), n});
  return out;
}

models::FacetCounts facets_of(const Counted& counted, const MediaAssetFilter& filter) {
  log_damaged(counted.damaged);
  const Cube& cube = counted.cube;
  return models::FacetCounts{text_buckets(cube, filter, Facet::VideoCodec, &Cell::codec),
                             text_buckets(cube, filter, Facet::CameraManufacturer, &Cell::maker),
                             text_buckets(cube, filter, Facet::CameraModel, &Cell::model),
                             text_buckets(cube, filter, Facet::ResolutionLabel, &Cell::label), rate_buckets(cube, filter)};
}

// The counts of the rows under `w` (in the id range `ids`) on a connection of their own, so that the
// parts of a large library are read side by side.
Result<Counted> count_rows(const Pool& pool, const Where& w, const Part& ids) {
  auto c = TAVRIN_TRY(pool.acquire());
  return count_cells(*c, w, ids);
}

// Runs fn(Connection&) in a read transaction: every statement of it reads one snapshot, and no lock
// is taken that a writer waits for.
template <class Fn>
auto read_snapshot(sql::Connection& c, Fn&& fn) -> std::invoke_result_t<Fn, sql::Connection&> {
  TAVRIN_TRY_VOID(c.execute_script("BEGIN"));
  auto r = fn(c);
  if (auto end = c.execute_script(r ? "COMMIT" : "ROLLBACK"); !end) {
    if (c.in_transaction()) (void)c.execute_script("ROLLBACK");
    if (r) return std::unexpected(error::Error(std::move(end.error())));
  }
  return r;
}

// The facets' counts from the kept cells, when they count the rows as they are now, read in the
// snapshot that was checked: nothing when they cannot answer. Cells found disagreeing (another program
// wrote since this connection last looked) are counted again from the rows and looked at once more.
Result<std::optional<Counted>> count_kept_cells(sql::Connection& c, bool mounted_only, const Where& all) {
  auto read = [&](sql::Connection& tx) -> Result<std::optional<Counted>> {
    if (!TAVRIN_TRY(sql::facet_cells_agree(tx))) return std::optional<Counted>();
    return mounted_only ? TAVRIN_TRY(count_mounted_cells(tx)) : TAVRIN_TRY(count_cells(tx, all, std::nullopt, Source::Cells));
  };
  auto counted = TAVRIN_TRY(read_snapshot(c, read));
  if (counted) return counted;
  // A database that cannot be written now (read-only, or its write lock held past the busy timeout)
  // answers from the rows.
  if (auto recounted = sql::recount_facet_cells(c); !recounted) {
    common::log::warn("media_index::query", "[MediaIndex] 分面计数未能重新计数，改为逐行统计：{}", recounted.error().message());
    return std::optional<Counted>();
  }
  return read_snapshot(c, read);
}

constexpr std::int64_t kRowsPerPart = 2500;
constexpr std::int64_t kMaxParts = 4;

}  // namespace

// The five facets answer what their five grouped counts would (each dimension under every condition of
// the filter but its own): the rows under the filter's other conditions are read once, counted by the
// combination of the five dimensions, and each facet is summed from those counts. The codec label, the
// IN lists and the frame-rate range keep SQLite's meaning (exact text). A row holding a value of
// another type than the library writes is left out, with a word in the log. A large library is read in
// id ranges side by side on the blocking pool.
Result<models::FacetCounts> get_facets(const Pool& pool, const MediaAssetFilter& filter) {
  MediaAssetFilter common = filter;
  common.video_codec.reset();
  common.camera_manufacturer.reset();
  common.camera_model.reset();
  common.resolution_label.reset();
  common.frame_rate_min.reset();
  common.frame_rate_max.reset();
  {
    // No condition but the facets' own and the mounted volumes: the counts kept per combination and
    // volume answer, when they are kept.
    MediaAssetFilter rest = common;
    rest.mounted_only = false;
    const Where all = Where::build(rest);
    if (all.binds.empty() && all.sql == Where{}.sql) {
      auto c = TAVRIN_TRY(pool.acquire());
      auto counted = TAVRIN_TRY(count_kept_cells(*c, common.mounted_only, all));
      if (counted) return facets_of(*counted, filter);
    }
  }
  const Where w = Where::build(common);

  using Bounds = std::tuple<std::optional<std::int64_t>, std::optional<std::int64_t>>;
  // Each bound on its own: SQLite reads a lone MIN or MAX of the key from the end of the table, but
  // both in one statement from a scan of every row.
  auto bounds = TAVRIN_TRY(fetch_bound<Bounds>(
      pool, "SELECT (SELECT MIN(id) FROM media_assets), (SELECT MAX(id) FROM media_assets)", {}));
  std::vector<Part> parts;
  const bool narrowed = set(common.folder_path) || set(common.volume_key);
  if (!bounds.empty() && std::get<0>(bounds.front()) && !narrowed) {
    const std::int64_t lo = *std::get<0>(bounds.front()), hi = *std::get<1>(bounds.front());
    const std::int64_t span = hi - lo + 1;
    const std::int64_t n = std::clamp<std::int64_t>(span / kRowsPerPart, 1, kMaxParts);
    for (std::int64_t k = 0; k < n; ++k) {
      const std::int64_t a = lo + span / n * k;
      const std::int64_t b = k + 1 == n ? hi : lo + span / n * (k + 1) - 1;
      parts.emplace_back(std::pair{a, b});
    }
  }
  if (parts.size() <= 1) parts.assign(1, std::nullopt);

  std::vector<common::Forked<Result<Counted>>> forks;
  for (std::size_t k = 1; k < parts.size(); ++k)
    forks.push_back(common::fork_blocking([&pool, &w, part = parts[k]] { return count_rows(pool, w, part); }));
  auto first = count_rows(pool, w, parts[0]);
  Counted all;
  std::optional<error::Error> failed;
  auto merge = [&](Result<Counted>&& r) {
    if (!r) {
      if (!failed) failed = r.error();
      return;
    }
    for (auto& [key, cell] : r->cube) {
      auto [it, fresh] = all.cube.try_emplace(key);
      if (fresh) it->second = std::move(cell);
      else it->second.count += cell.count;
    }
    if (r->damaged.rows) all.damaged.add(r->damaged.rows, r->damaged.first_id, r->damaged.column);
  };
  merge(std::move(first));
  for (auto& f : forks) merge(f.join());
  if (failed) return std::unexpected(*failed);
  return facets_of(all, filter);
}

// The statistics and filter options run their independent reads side by side on the blocking pool; a
// read that no worker has taken yet runs on the calling thread when it is joined.
Result<models::IndexStatistics> get_statistics(const Pool& pool, const std::optional<std::string>& folder) {
  auto [scope, binds] = folder_scope(folder);
  using Totals = std::tuple<std::int64_t, std::int64_t>;
  auto totals = TAVRIN_TRY(fetch_bound<Totals>(pool, "SELECT COUNT(*), COALESCE(SUM(file_size), 0) FROM media_assets WHERE 1=1" + scope, binds));
  if (totals.empty()) return db_fail<models::IndexStatistics>(sql::SqlError::row_not_found());
  auto buckets = [&](std::string column) {
    return common::fork_blocking([&pool, &scope, &binds, column]() -> Result<std::vector<models::StatBucket>> {
      std::string sql = "SELECT COALESCE(" + column + ", 'Unknown'), COUNT(*) FROM media_assets WHERE 1=1" + scope +
                        " GROUP BY " + column + " ORDER BY COUNT(*) DESC LIMIT 20";
      auto rows = TAVRIN_TRY(fetch_bound<std::tuple<std::string, std::int64_t>>(pool, sql, binds));
      std::vector<models::StatBucket> out;
      for (auto& [label, n] : rows) out.push_back({std::move(label), n});
      return out;
    });
  };
  auto by_resolution = buckets("resolution_label");
  auto by_codec = buckets(kCodecLabel);
  auto by_camera = buckets("camera_manufacturer");
  auto by_rate = common::fork_blocking([&]() -> Result<std::vector<models::StatBucket>> {
    auto rows = TAVRIN_TRY(fetch_bound<RateRow>(pool, "SELECT frame_rate, COUNT(*) FROM media_assets WHERE 1=1" + scope +
                                               " GROUP BY frame_rate ORDER BY COUNT(*) DESC LIMIT 20",
                                                binds));
    std::vector<models::StatBucket> out;
    for (auto& [rate, n] : rows) {
      std::optional<std::string> label = rate ? media_metadata::util::format_fps(*rate) : std::nullopt;
      out.push_back({label ? std::move(*label) : std::string("Unknown"), n});
    }
    return out;
  });
  std::array<Result<std::vector<models::StatBucket>>, 4> r = {by_resolution.join(), by_codec.join(), by_camera.join(),
                                                              by_rate.join()};
  for (auto& one : r) TAVRIN_TRY_VOID(one);
  models::IndexStatistics s;
  s.total_assets = std::get<0>(totals.front());
  s.total_size_bytes = std::get<1>(totals.front());
  s.by_resolution = std::move(*r[0]);
  s.by_codec = std::move(*r[1]);
  s.by_camera = std::move(*r[2]);
  s.by_frame_rate = std::move(*r[3]);
  return s;
}

Result<models::FilterOptions> get_filter_options(const Pool& pool, const std::optional<std::string>& folder) {
  auto [scope, binds] = folder_scope(folder);
  auto strings = [&](std::string column) {
    return common::fork_blocking([&pool, &scope, &binds, column]() -> Result<std::vector<std::string>> {
      return fetch_bound<std::string>(pool, "SELECT DISTINCT " + column + " FROM media_assets WHERE 1=1" + scope +
                                                 " AND " + column + " IS NOT NULL ORDER BY " + column,
                                      binds);
    });
  };
  auto codecs = strings(kCodecLabel);
  auto makers = strings("camera_manufacturer");
  auto models_ = strings("camera_model");
  auto labels = strings("resolution_label");
  auto rates = common::fork_blocking([&]() -> Result<std::vector<std::string>> {
    auto rows = TAVRIN_TRY(fetch_bound<double>(pool, "SELECT DISTINCT frame_rate FROM media_assets WHERE 1=1" + scope +
                                              " AND frame_rate IS NOT NULL ORDER BY frame_rate",
                                               binds));
    std::vector<std::string> out;
    for (double r : rows)
      if (auto label = media_metadata::util::format_fps(r)) out.push_back(std::move(*label));
    return out;
  });
  std::array<Result<std::vector<std::string>>, 5> r = {codecs.join(), makers.join(), models_.join(), labels.join(),
                                                        rates.join()};
  for (auto& one : r) TAVRIN_TRY_VOID(one);
  return models::FilterOptions{std::move(*r[0]), std::move(*r[1]), std::move(*r[2]), std::move(*r[3]), std::move(*r[4])};
}

namespace testing {
std::uint64_t statements() { return g_statements.load(); }
void reset_statements() { g_statements = 0; }
}  // namespace testing

}  // namespace media_index::query
