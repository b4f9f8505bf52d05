#pragma once
// Saved smart filters: named filters in saved_filters, stored normalised (without what only says
// where or how one look was taken).

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "media_index/error.hpp"
#include "media_index/library.hpp"

namespace media_index::saved_filter {

using Pool = tavrin_app_lib::sql::Pool;
using models::MediaAssetFilter;
using models::SavedFilter;

// The filter without mounted_only, folder_path, volume_key, fields, page and page_size.
MediaAssetFilter normalize(const MediaAssetFilter& filter);
// (id, name, filter_json, sort_order, created_at, updated_at).
using Row = std::tuple<std::int64_t, std::string, std::string, std::int64_t, std::int64_t, std::int64_t>;
Result<SavedFilter> parse_row(Row row);

Result<std::vector<SavedFilter>> list(const Pool& pool);
Result<SavedFilter> create(const Pool& pool, std::string_view name, const MediaAssetFilter& filter);
Result<SavedFilter> update(const Pool& pool, std::int64_t id, const MediaAssetFilter& filter);
Result<void> rename(const Pool& pool, std::int64_t id, std::string_view name);
Result<void> remove(const Pool& pool, std::int64_t id);

}  // namespace media_index::saved_filter
