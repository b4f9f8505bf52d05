#pragma once
// One level of a project library: the projects and project folders directly inside one folder,
// newest first, and the opening of one project's file of a disk library.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include "common/result.hpp"

#include "resolve_client/database/records.hpp"
#include "resolve_client/database/sql.hpp"
#include "resolve_client/error.hpp"

namespace resolve_client::database {

// Lists one level of the library. `pg_pool` is the library's pool when it is a PostgreSQL one.
common::Expected<std::vector<Project>, error::Error> list_projects(const DbStr& library,
                                                                             const std::shared_ptr<PgPool>& pg_pool,
                                                                             const std::vector<NameIdParam>& paths);

// Opens one project's "Project.db" of a disk library read-only; nothing for a PostgreSQL
// library. Names that are not single path components are refused before the disk is touched.
common::Expected<std::shared_ptr<SqlitePool>, error::Error> open_sqlite_readonly(
    const DbStr& library, const std::string& project_name, const std::vector<std::string>& folders,
    PoolOptions options = {});

// A `FrameRate` blob: the first 8 bytes as a little-endian double, when 0 < v <= 240.
std::optional<float> frame_rate_from_blob(const std::optional<std::string>& blob);

namespace project {
void sort_by_mod_date_desc(std::vector<Project>& projects);

namespace sqlite {
common::Expected<std::vector<Project>, error::Error> list_projects(const DbStr& library,
                                                                             const std::vector<std::string>& folders);
common::Expected<std::vector<Project>, error::Error> list_filesystem_entries(
    const std::filesystem::path& folder, const std::vector<Project>& summary);
}  // namespace sqlite

namespace postgres {
common::Expected<std::vector<Project>, error::Error> list_projects(PgPool& pool, const std::optional<Uuid>& folder);
common::Expected<std::vector<Project>, error::Error> list_project_folders(PgPool& pool,
                                                                                    const std::optional<Uuid>& folder);
}  // namespace postgres
}  // namespace project

}  // namespace resolve_client::database
