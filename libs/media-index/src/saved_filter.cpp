#include "common/result.hpp"
#include "media_index/saved_filter.hpp"

#include <utility>

#include <common/log.hpp>
#include <common/record.hpp>

namespace media_index::saved_filter {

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
  auto filter = TAVRIN_TRY_MAP(models::read_filter_text(json), [&](const std::string& e) {
    return error::Error::message("saved_filter #" + std::to_string(id) + " 的 filter_json 解析失败: " + e);
  });
  return SavedFilter{id, std::move(name), std::move(filter), sort_order, created_at, updated_at};
}

Result<std::vector<SavedFilter>> list(const Pool& pool) {
  auto rows = TAVRIN_TRY(pool.fetch_all<Row>(
      "SELECT id, name, filter_json, sort_order, created_at, updated_at\n"
      "         FROM saved_filters ORDER BY sort_order, created_at"));
  std::vector<SavedFilter> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    // A row another program damaged is left out of the list, with a word in the log; the rest answers.
    auto f = parse_row(std::move(r));
    if (!f) {
      common::log::warn("media_index::saved_filter", "[SavedFilter] 已跳过损坏的记录: {}", f.error().display());
      continue;
    }
    out.push_back(std::move(*f));
  }
  return out;
}

Result<SavedFilter> create(const Pool& pool, std::string_view name, const MediaAssetFilter& filter) {
  MediaAssetFilter normalized = normalize(filter);
  // Writing a filter cannot fail on any value it can hold.
  const std::string json = common::to_json_string(normalized);
  auto id = TAVRIN_TRY(pool.fetch_one<std::int64_t>(
      "INSERT INTO saved_filters (name, filter_json) VALUES (?1, ?2) RETURNING id", name, json));
  using Times = std::tuple<std::int64_t, std::int64_t, std::int64_t>;
  auto t = TAVRIN_TRY(pool.fetch_one<Times>("SELECT sort_order, created_at, updated_at FROM saved_filters WHERE id = ?1", id));
  return SavedFilter{id, std::string(name), std::move(normalized), std::get<0>(t), std::get<1>(t), std::get<2>(t)};
}

Result<SavedFilter> update(const Pool& pool, std::int64_t id, const MediaAssetFilter& filter) {
  MediaAssetFilter normalized = normalize(filter);
  const std::string json = common::to_json_string(normalized);
  using Back = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t>;
  auto r = TAVRIN_TRY(pool.fetch_optional<Back>(
      "UPDATE saved_filters SET filter_json = ?1, updated_at = strftime('%s','now')\n"
      "         WHERE id = ?2\n"
      "         RETURNING name, sort_order, created_at, updated_at",
      json, id));
  if (!r) return std::unexpected(error::Error::message("saved_filter #" + std::to_string(id) + " 不存在"));
  auto& [name, sort_order, created_at, updated_at] = *r;
  return SavedFilter{id, std::move(name), std::move(normalized), sort_order, created_at, updated_at};
}

Result<void> rename(const Pool& pool, std::int64_t id, std::string_view name) {
  TAVRIN_TRY_VOID(pool.execute("UPDATE saved_filters SET name = ?1, updated_at = strftime('%s','now') WHERE id = ?2", name, id));
  return {};
}

Result<void> remove(const Pool& pool, std::int64_t id) {
  TAVRIN_TRY_VOID(pool.execute("DELETE FROM saved_filters WHERE id = ?1", id));
  return {};
}

}  // namespace media_index::saved_filter
