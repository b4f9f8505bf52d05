#include "resolve_client/database/project.hpp"
#include "common/utf8.hpp"

#include <sys/stat.h>

#include <common/json.hpp>
#include <common/result.hpp>

#include <algorithm>
#include <cstring>

#include "../log.hpp"
#include "queries.hpp"

namespace resolve_client::database {

namespace fs = std::filesystem;
using error::Error;

std::optional<float> frame_rate_from_blob(const std::optional<std::string>& blob) {
  if (!blob || blob->size() < 8) return std::nullopt;
  unsigned char b[8];
  std::memcpy(b, blob->data(), 8);
  std::uint64_t bits = 0;
  for (int i = 7; i >= 0; --i) bits = (bits << 8) | b[i];
  double v;
  std::memcpy(&v, &bits, 8);
  if (v > 0 && v <= 240) return static_cast<float>(v);
  return std::nullopt;
}

common::Expected<std::shared_ptr<SqlitePool>, Error> open_sqlite_readonly(const DbStr& library, const std::string& project_name,
                                                                       const std::vector<std::string>& folders,
                                                                       PoolOptions options) {
  if (!library.is_disk()) return std::shared_ptr<SqlitePool>();
  if (!is_valid_path_component(project_name) || !are_valid_path_components(folders))
    return std::unexpected(Error::invalid_parameters("Invalid SQLite path"));
  auto path = library.project_db_path(project_name, folders);
  return SqlitePool::open(*path, std::move(options));
}

namespace project {

void sort_by_mod_date_desc(std::vector<Project>& projects) {
  std::stable_sort(projects.begin(), projects.end(),
                   [](const Project& a, const Project& b) { return a.mod_date_time > b.mod_date_time; });
}

namespace sqlite {

namespace {
constexpr const char* kProjectTarget = "resolve_client::database::project::sqlite";

std::optional<Project> summary_row(const sql::Row& row) {
  auto key = sql::get_text(row, "key");
  if (!key) return std::nullopt;
  Project p;
  p.name = std::move(*key);
  if (auto id = sql::get_text(row, "uniqueId")) p.unique_id = common::Uuid::parse(*id);
  auto when = sql::get_text(row, "modDateTime");
  std::optional<LocalDateTime> t;
  if (when) t = LocalDateTime::parse_iso_local(*when);
  p.mod_date_time = t ? *t : LocalDateTime::now();
  auto w = sql::get_u32(row, "width"), h = sql::get_u32(row, "height");
  p.format = std::to_string(w.value_or(0)) + " * " + std::to_string(h.value_or(0));
  if (auto fps = sql::get_f32(row, "fps")) p.frame_rate = *fps;
  if (auto n = sql::get_u32(row, "numTimelines")) p.timelines = *n;
  p.project_type = ProjectType::Project;
  return p;
}
}  // namespace

common::Expected<std::vector<Project>, Error> list_filesystem_entries(const fs::path& folder, const std::vector<Project>& summary) {
  std::vector<Project> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(Error::io(ec));
  }
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      RC_LOG(warn, kProjectTarget, "[list_filesystem_entries] 读目录项失败: {}", ec.message());
      break;
    }
    std::string name = it->path().filename().string();
    if (!common::valid_utf8(name)) {
      std::string quoted;
      common::json::write_string(quoted, name);
      RC_LOG(warn, kProjectTarget, "[list_filesystem_entries] 跳过非 UTF-8 目录名: {} (in {})", quoted, folder.string());
      continue;
    }
    std::error_code ec2;
    if (!fs::is_directory(it->path(), ec2)) continue;
    bool listed = std::any_of(summary.begin(), summary.end(), [&](const Project& p) { return p.name == name; });
    if (listed) continue;
    Project p;
    p.name = name;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0)
      p.mod_date_time = LocalDateTime::from_unix(st.st_mtim.tv_sec, static_cast<std::uint32_t>(st.st_mtim.tv_nsec));
    else
      p.mod_date_time = LocalDateTime::now();
    std::error_code ec3;
    p.project_type = fs::is_regular_file(it->path() / "Project.db", ec3) ? ProjectType::Project : ProjectType::Folder;
    out.push_back(std::move(p));
  }
  std::stable_sort(out.begin(), out.end(), [](const Project& a, const Project& b) { return a.name < b.name; });
  return out;
}

common::Expected<std::vector<Project>, Error> list_projects(const DbStr& library, const std::vector<std::string>& folders) {
  // Folder names become path components: refuse any that is not one before touching the disk.
  if (!are_valid_path_components(folders)) return std::unexpected(Error::invalid_parameters("Invalid SQLite path"));
  const fs::path* root = library.root();
  std::error_code ec;
  if (!root || !fs::is_directory(*root, ec))
    return std::unexpected(Error::invalid_parameters("项目库路径不存在: " + (root ? root->string() : std::string())));
  auto summary_dir = library.metadata_cache_path(folders);
  auto projects_dir = library.projects_folder_path(folders);
  if (!summary_dir || !projects_dir) return std::unexpected(Error::invalid_parameters("Invalid SQLite path"));
  std::vector<Project> out;
  fs::path summary_file = *summary_dir / "Metadata.db";
  if (fs::is_regular_file(summary_file, ec)) {
    auto pool = TAVRIN_TRY(SqlitePool::open(summary_file, PoolOptions::single()));
    auto rows = pool->fetch_all(queries::kSummary);
    pool->close();
    if (!rows) return std::unexpected(rows.error());
    for (const auto& r : *rows)
      if (auto p = summary_row(r)) out.push_back(std::move(*p));
  }
  auto entries = TAVRIN_TRY(list_filesystem_entries(*projects_dir, out));
  for (auto& e : entries) out.push_back(std::move(e));
  sort_by_mod_date_desc(out);
  return out;
}

}  // namespace sqlite

namespace postgres {

common::Expected<std::vector<Project>, Error> list_projects(PgPool& pool, const std::optional<Uuid>& folder) {
  std::vector<sql::Param> params;
  if (folder) params.push_back(sql::Param::uuid(*folder));
  auto rows = TAVRIN_TRY(pool.fetch_all(folder ? queries::kPgProjectsIn : queries::kPgProjectsTop, params));
  std::vector<Project> out;
  for (const auto& r : rows) {
    Project p;
    p.name = sql::get_text(r, "ProjectName").value_or("");
    if (auto id = sql::get_uuid(r, "SM_Project_id")) p.unique_id = *id;
    std::int64_t secs = sql::get_i64(r, "LastModTimeInSecs").value_or(0);
    // Dates that do not fit the calendar's years are "now".
    if (secs < -62135596800LL || secs > 253402300799LL) p.mod_date_time = LocalDateTime::now();
    else p.mod_date_time = LocalDateTime::from_unix(secs);
    p.frame_rate = frame_rate_from_blob(sql::get_opt_bytes(r, "seq_frame_rate").value_or(std::nullopt));
    if (auto n = sql::get_i64(r, "timeline_count")) p.timelines = static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n));
    p.project_type = ProjectType::Project;
    out.push_back(std::move(p));
  }
  return out;
}

common::Expected<std::vector<Project>, Error> list_project_folders(PgPool& pool, const std::optional<Uuid>& folder) {
  std::vector<sql::Param> params;
  if (folder) params.push_back(sql::Param::uuid(*folder));
  auto rows = TAVRIN_TRY(pool.fetch_all(folder ? queries::kPgFoldersIn : queries::kPgFoldersTop, params));
  std::vector<Project> out;
  for (const auto& r : rows) {
    Project p;
    p.name = sql::get_text(r, "Name").value_or("");
    if (auto id = sql::get_uuid(r, "SM_ProjectFolder_id")) p.unique_id = *id;
    std::optional<LocalDateTime> t;
    if (auto when = sql::get_text(r, "ModDateTime")) t = LocalDateTime::parse_mdy_local(*when);
    p.mod_date_time = t ? *t : LocalDateTime::now();
    p.project_type = ProjectType::Folder;
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace postgres
}  // namespace project

common::Expected<std::vector<Project>, Error> list_projects(const DbStr& library, const std::shared_ptr<PgPool>& pg_pool,
                                                         const std::vector<NameIdParam>& paths) {
  if (library.is_disk()) {
    std::vector<std::string> names;
    for (const auto& p : paths) names.push_back(p.name);
    return project::sqlite::list_projects(library, names);
  }
  if (!pg_pool) return std::unexpected(Error::invalid_parameters("PostgreSQL pool is required"));
  std::optional<Uuid> folder;
  if (!paths.empty()) folder = paths.back().unique_id;
  auto out = TAVRIN_TRY(project::postgres::list_projects(*pg_pool, folder));
  auto folders = TAVRIN_TRY(project::postgres::list_project_folders(*pg_pool, folder));
  for (auto& f : folders) out.push_back(std::move(f));
  project::sort_by_mod_date_desc(out);
  return out;
}

}  // namespace resolve_client::database
