// The facet cells: how many media assets carry each combination of the five browsing dimensions
// (codec and its profile, maker, model, resolution label, frame rate) on each volume, kept by triggers on
// `media_assets` in the transaction of every write, so that the facet counts of the whole library read
// a few hundred cells instead of every row.
#pragma once

#include "tavrin/sql/sql.hpp"

#include <array>
#include <string_view>

namespace tavrin_app_lib::sql {

inline constexpr std::string_view kFacetCellsTable = "media_asset_facet_cells";
inline constexpr std::array<std::string_view, 3> kFacetCellsTriggers = {
    "media_asset_facet_cells_insert", "media_asset_facet_cells_update", "media_asset_facet_cells_delete"};

// Whether the table and its three triggers are in the database as this build defines them (each write
// since keeps the counts).
SqlResult<bool> facet_cells_kept(Connection& conn);

// Makes the table and its triggers when any of them is missing or defined otherwise, or when the cells
// count another number of rows than there are (another program's REPLACE removes rows without a
// delete trigger), counting the existing rows, in one write transaction (a stop half-way leaves the
// database as it was). Nothing is written when they are all there and the totals agree.
SqlResult<void> ensure_facet_cells(Connection& conn);

}  // namespace tavrin_app_lib::sql
