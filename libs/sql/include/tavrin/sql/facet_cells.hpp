// The facet cells: how many media assets carry each combination of the five browsing dimensions
// (codec and its profile, maker, model, resolution label, frame rate) on each volume, kept by triggers on
// `media_assets` in the transaction of every write, so that the facet counts of the whole library read
// a few hundred cells instead of every row. The one write no trigger sees, a row that REPLACE removes,
// is found where the cells are read.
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

// Makes the table and its triggers when any of them is missing or defined otherwise, counting the
// existing rows, in one write transaction (a stop half-way leaves the database as it was). Nothing is
// written, and nothing but the schema read, when they are all there: whether their counts still agree
// with the rows is asked where the counts are read (facet_cells_agree).
SqlResult<void> ensure_facet_cells(Connection& conn);

// ensure_facet_cells for a database that has the media assets' table; nothing for one without it. When
// all is in place, this costs one read of the schema.
SqlResult<void> ensure_facet_cells_beside_assets(Connection& conn);

// Whether the cells count the rows as this connection reads them now: kept as this build defines them,
// and counting as many rows as there are (another program's REPLACE removes rows without the delete
// trigger, which leaves them counted). Asked inside a read transaction, so that the cells read next are
// of the same snapshot. The schema and the rows are read only when another connection (another
// program's, or another of this process) has committed since this connection last found them agreeing,
// which `PRAGMA data_version` tells; until then the answer costs that one pragma.
SqlResult<bool> facet_cells_agree(Connection& conn);

// Makes the cells afresh from the rows in one write transaction, unless they are found agreeing once the
// write lock is held (another process may have counted them since).
SqlResult<void> recount_facet_cells(Connection& conn);

}  // namespace tavrin_app_lib::sql
