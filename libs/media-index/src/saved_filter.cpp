#include "common/result.hpp"
#include "media_index/saved_filter.hpp"

#include <utility>

#include <common/record.hpp>

namespace media_index::saved_filter {

namespace db = tavrin_app_lib::database;


namespace {

template <class T>
Result<T> db_fail(db::SqlError e) {
  return std::unexpected(error::Error(std::move(e)));
}

}  // namespace

MediaAssetFilter normalize(const MediaAssetFilter& filter) {
  MediaAssetFilter out = filter;
  out.mounted_only = false;
  out.folder_path.reset();
  out.volume_key.reset();
  out.fields.reset();
  out.page.reset();
  out.page_size.reset();
  return out;
}

Result<SavedFilter> parse_row(Row row) {
  auto& [id, name, json, sort_order, created_at, updated_at] = row;
  auto filter = models::read_filter_text(json);
  if (!filter)
    return std::unexpected(error::Error::message("saved_filter #" + std::to_string(id) + " 的 filter_json 解析失败: " +
                                                 filter.error()));
  return SavedFilter{id, std::move(name), std::move(*filter), sort_order, created_at, updated_at};
}

Result<std::vector<SavedFilter>> list(const Pool& pool) {
  auto rows = pool.fetch_all<Row>(
      "SELECT id, name, filter_json, sort_order, created_at, updated_at\n"
      "         FROM saved_filters ORDER BY sort_order, created_at");
  if (!rows) return db_fail<std::vector<SavedFilter>>(rows.error());
  std::vector<SavedFilter> out;
  out.reserve(rows->size());
  for (auto& r : *rows) {
    auto f = TAVRIN_TRY(parse_row(std::move(r)));
    out.push_back(std::move(f));
  }
  return out;
}

Result<SavedFilter> create(const Pool& pool, std::string_view name, const MediaAssetFilter& filter) {
  MediaAssetFilter normalized = normalize(filter);
  // Writing a filter cannot fail on any value it can hold.
  const std::string json = common::to_json_string(normalized);
  auto id = pool.fetch_one<std::int64_t>("INSERT INTO saved_filters (name, filter_json) VALUES (?1, ?2) RETURNING id",
                                         name, json);
  if (!id) return db_fail<SavedFilter>(id.error());
  using Times = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
  auto t = pool.fetch_one<Times>("SELECT sort_order, created_at, updated_at FROM saved_filters WHERE id = ?1", *id);
  if (!t) return db_fail<SavedFilter>(t.error());
  return SavedFilter{*id, std::string(name), std::move(normalized), std::get<0>(*t), std::get<1>(*t), std::get<2>(*t)};
}

Result<SavedFilter> update(const Pool& pool, std::int64_t id, const MediaAssetFilter& filter) {
  MediaAssetFilter normalized = normalize(filter);
  const std::string json = common::to_json_string(normalized);
  using Back = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>;
  auto r = pool.fetch_optional<Back>(
      "UPDATE saved_filters SET filter_json = ?1, updated_at = strftime('%s','now')\n"
      "         WHERE id = ?2\n"
      "         RETURNING name, sort_order, created_at, updated_at",
      json, id);
  if (!r) return db_fail<SavedFilter>(r.error());
  if (!*r) return std::unexpected(error::Error::message("saved_filter #" + std::to_string(id) + " 不存在"));
  auto& [name, sort_order, created_at, updated_at] = **r;
  return SavedFilter{id, std::move(name), std::move(normalized), sort_order, created_at, updated_at};
}

Result<void> rename(const Pool& pool, std::int64_t id, std::string_view name) {
  auto r = pool.execute("UPDATE saved_filters SET name = ?1, updated_at = strftime('%s','now') WHERE id = ?2", name, id);
  if (!r) return db_fail<void>(r.error());
  return {};
}

Result<void> remove(const Pool& pool, std::int64_t id) {
  auto r = pool.execute("DELETE FROM saved_filters WHERE id = ?1", id);
  if (!r) return db_fail<void>(r.error());
  return {};
}

}  // namespace media_index::saved_filter
