#pragma once
// The media pool of one project, read from the project library: the root folder, sub-folders,
// the clips of a folder and the media paths of every clip.

#include <expected>
#include <optional>
#include <string>
#include <vector>
#include "common/result.hpp"

#include "resolve_client/database/records.hpp"
#include "resolve_client/database/sql.hpp"
#include "resolve_client/error.hpp"

namespace resolve_client::database::media_pool {

namespace sqlite {
// With a folder id (lower-case hyphenated text): its sub-folders by name; without: the root.
common::Expected<std::vector<MpFolder>, error::Error> list_media_pool_folders(
    SqlitePool& pool, const std::optional<std::string>& folder_id);
common::Expected<std::vector<MpMedia>, error::Error> list_media_in_folder(SqlitePool& pool,
                                                                                    const std::string& folder_id);
common::Expected<std::vector<std::string>, error::Error> list_all_media_paths(SqlitePool& pool);
// The project's preview frames (thumbnail buffers) in Resolve's order.
common::Expected<std::vector<std::string>, error::Error> list_project_thumbnails(SqlitePool& pool);
}  // namespace sqlite

namespace postgres {
common::Expected<std::vector<MpFolder>, error::Error> list_media_pool_folders(
    PgPool& pool, const std::optional<Uuid>& project_id, const std::optional<Uuid>& folder_id);
common::Expected<std::vector<MpMedia>, error::Error> list_media_in_folder(PgPool& pool, const Uuid& folder_id);
common::Expected<std::vector<std::string>, error::Error> list_all_media_paths(PgPool& pool,
                                                                                        const Uuid& project_id);
common::Expected<std::vector<std::string>, error::Error> list_project_thumbnails(PgPool& pool,
                                                                                           const Uuid& project_id);
}  // namespace postgres

// The `Buffer` column of each row, leaving out NULL, empty and unreadable values.
std::vector<std::string> collect_preview_buffers(const std::vector<sql::Row>& rows);

}  // namespace resolve_client::database::media_pool
