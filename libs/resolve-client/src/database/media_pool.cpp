#include "resolve_client/database/media_pool.hpp"

#include <common/result.hpp>

#include "../log.hpp"
#include "queries.hpp"
#include "resolve_client/database/blob.hpp"

namespace resolve_client::database::media_pool {

using error::Error;

namespace {

enum class Backend { Sqlite, Postgres };

Error no_row() { return Error::database("no rows returned by a query that expected to return at least one row"); }

common::Expected<MpFolder, Error> folder_row(const sql::Row& r, Backend b) {
  MpFolder f;
  f.name = TAVRIN_TRY(sql::get_text(r, "Name"));
  if (b == Backend::Sqlite) {
    auto text = TAVRIN_TRY(sql::get_text(r, "Sm2MpFolder_id"));
    f.unique_id = common::Uuid::parse(text).value_or(common::Uuid::nil());
  } else {
    f.unique_id = TAVRIN_TRY(sql::get_uuid(r, "Sm2MpFolder_id"));
  }
  return f;
}

common::Expected<std::vector<MpFolder>, Error> folders(const std::vector<sql::Row>& rows, Backend b, bool first_only) {
  std::vector<MpFolder> out;
  if (first_only) {
    if (rows.empty()) return std::unexpected(no_row());
    out.push_back(TAVRIN_TRY(folder_row(rows.front(), b)));
    return out;
  }
  for (const auto& r : rows) out.push_back(TAVRIN_TRY(folder_row(r, b)));
  return out;
}

common::Expected<std::string, Error> media_id(const sql::Row& r, Backend b) {
  if (b == Backend::Sqlite) return sql::get_text(r, "Sm2MpMedia_id");
  auto u = TAVRIN_TRY(sql::get_uuid(r, "Sm2MpMedia_id"));
  return u.to_string();
}

common::Expected<std::vector<MpMedia>, Error> media_rows(const std::vector<sql::Row>& rows, Backend b) {
  const char* target = b == Backend::Sqlite ? "resolve_client::database::media_pool::sqlite"
                                            : "resolve_client::database::media_pool::postgres";
  std::vector<MpMedia> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    auto name = TAVRIN_TRY(sql::get_text(r, "Name"));
    auto id = TAVRIN_TRY(media_id(r, b));
    std::string clip = sql::get_opt_bytes(r, "Clip").value_or(std::nullopt).value_or("");
    blob::ClipInfo info;
    if (auto decoded = blob::read_clip_info(clip)) {
      info = std::move(*decoded);
    } else if (b == Backend::Sqlite) {
      RC_LOG(warn, target, "[list_media_in_folder] read_clip_info failed for {}: {}, clip_data_hex={}", name,
             decoded.error().display(), blob::hex_list(clip, 64));
    } else {
      RC_LOG(warn, target, "[list_media_in_folder/pg] read_clip_info failed for {}: {}, clip_data_hex={}", name,
             decoded.error().display(), blob::hex_list(clip, 64));
    }
    std::optional<std::string> custom;
    if (auto fields = sql::get_opt_bytes(r, "FieldsBlob"); fields && *fields) custom = blob::read_custom_clip_name(**fields);
    auto m = MpMedia::make(std::move(name), std::move(info), std::move(id));
    if (custom) m.name = std::move(*custom);
    out.push_back(std::move(m));
  }
  return out;
}

common::Expected<std::vector<std::string>, Error> path_rows(const std::vector<sql::Row>& rows, Backend b) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    auto name = TAVRIN_TRY(sql::get_text(r, "Name"));
    auto id = TAVRIN_TRY(media_id(r, b));
    std::string clip = sql::get_opt_bytes(r, "Clip").value_or(std::nullopt).value_or("");
    auto info = blob::read_clip_info(clip).value_or(blob::ClipInfo{});
    auto m = MpMedia::make(std::move(name), std::move(info), std::move(id));
    if (!m.path.empty() && m.path.front() == '/') out.push_back(std::move(m.path));
  }
  return out;
}

}  // namespace

namespace sqlite {

common::Expected<std::vector<MpFolder>, Error> list_media_pool_folders(SqlitePool& pool, const std::optional<std::string>& folder_id) {
  if (folder_id) {
    sql::Param p[] = {sql::Param::text(*folder_id)};
    auto rows = TAVRIN_TRY(pool.fetch_all(queries::kS2, p));
    return folders(rows, Backend::Sqlite, false);
  }
  auto rows = TAVRIN_TRY(pool.fetch_all(queries::kS1));
  return folders(rows, Backend::Sqlite, true);
}

common::Expected<std::vector<MpMedia>, Error> list_media_in_folder(SqlitePool& pool, const std::string& folder_id) {
  sql::Param p[] = {sql::Param::text(folder_id)};
  auto rows = TAVRIN_TRY(pool.fetch_all(queries::kS3, p));
  return media_rows(rows, Backend::Sqlite);
}

common::Expected<std::vector<std::string>, Error> list_all_media_paths(SqlitePool& pool) {
  auto rows = TAVRIN_TRY(pool.fetch_all(queries::kS4));
  return path_rows(rows, Backend::Sqlite);
}

common::Expected<std::vector<std::string>, Error> list_project_thumbnails(SqlitePool& pool) {
  auto rows = TAVRIN_TRY(pool.fetch_all(queries::kThumbsSqlite));
  return collect_preview_buffers(rows);
}

}  // namespace sqlite

namespace postgres {

common::Expected<std::vector<MpFolder>, Error> list_media_pool_folders(PgPool& pool, const std::optional<Uuid>& project_id,
                                                                   const std::optional<Uuid>& folder_id) {
  if (project_id) {
    sql::Param p[] = {sql::Param::uuid(*project_id)};
    auto rows = TAVRIN_TRY(pool.fetch_all(queries::kP1, p));
    return folders(rows, Backend::Postgres, true);
  }
  if (folder_id) {
    sql::Param p[] = {sql::Param::uuid(*folder_id)};
    auto rows = TAVRIN_TRY(pool.fetch_all(queries::kP2, p));
    return folders(rows, Backend::Postgres, false);
  }
  return std::unexpected(Error::invalid_parameters("project_id and folder_id are all empty"));
}

common::Expected<std::vector<MpMedia>, Error> list_media_in_folder(PgPool& pool, const Uuid& folder_id) {
  sql::Param p[] = {sql::Param::uuid(folder_id)};
  auto rows = TAVRIN_TRY(pool.fetch_all(queries::kP3, p));
  return media_rows(rows, Backend::Postgres);
}

common::Expected<std::vector<std::string>, Error> list_all_media_paths(PgPool& pool, const Uuid& project_id) {
  sql::Param p[] = {sql::Param::uuid(project_id)};
  auto rows = TAVRIN_TRY(pool.fetch_all(queries::kP4, p));
  return path_rows(rows, Backend::Postgres);
}

common::Expected<std::vector<std::string>, Error> list_project_thumbnails(PgPool& pool, const Uuid& project_id) {
  sql::Param p[] = {sql::Param::uuid(project_id)};
  auto rows = TAVRIN_TRY(pool.fetch_all(queries::kThumbsPg, p));
  return collect_preview_buffers(rows);
}

}  // namespace postgres

std::vector<std::string> collect_preview_buffers(const std::vector<sql::Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    auto b = sql::get_opt_bytes(r, "Buffer");
    if (b && *b && !(*b)->empty()) out.push_back(std::move(**b));
  }
  return out;
}

}  // namespace resolve_client::database::media_pool
