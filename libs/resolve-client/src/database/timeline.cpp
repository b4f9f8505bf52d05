/*
 * Reads timelines, audio tracks and audio clips from a project database, which is either a SQLite
 * disk project or a PostgreSQL one. Each list function passes a pair of queries to run(), which
 * picks the one for the open backend and binds its parameters, then turns the rows into plain
 * structs. A failed query or an unreadable required column ends the call with that error, while
 * display fields fall back to defaults.
 */
#include "resolve_client/database/timeline.hpp"

#include <common/result.hpp>

#include <cstring>

#include "queries.hpp"
#include "resolve_client/database/project.hpp"

namespace resolve_client::database {

using error::Error;


namespace timeline {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// PostgreSQL holds the id as a UUID and SQLite as text; both leave here as a string, which a
// caller can pass back as timeline_id.
common::Expected<std::string, Error> id_text(const sql::Row& r, bool pg) {
  if (!pg) return sql::get_text(r, "id");
  auto u = TAVRIN_TRY(sql::get_uuid(r, "id"));
  return u.to_string();
}


// The parameter order is fixed: timeline id first, then project id, so the PostgreSQL queries must
// number their placeholders that way. The SQLite branch ignores with_project and binds at most the
// timeline id.
common::Expected<std::vector<sql::Row>, Error> run(const ProjectDb& db, std::string_view sqlite_q, std::string_view pg_q,
                                                const std::optional<std::string>& timeline_id, bool with_project) {
  if (auto* d = std::get_if<ProjectDb::Disk>(&db.form)) {
    if (!d->pool) return std::unexpected(Error::invalid_parameters("SQLite pool is required"));
    std::vector<sql::Param> params;
    if (timeline_id) params.push_back(sql::Param::text(*timeline_id));
    return d->pool->fetch_all(sqlite_q, params);
  }
  auto& p = std::get<ProjectDb::PostgreSql>(db.form);
  std::vector<sql::Param> params;
  // The text id is parsed before the pool is checked, so a malformed id is the error reported when
  // both are wrong.
  if (timeline_id) params.push_back(sql::Param::uuid(TAVRIN_TRY(timeline_uuid(*timeline_id))));
  if (with_project) params.push_back(sql::Param::uuid(p.project_id));
  if (!p.pool) return std::unexpected(Error::invalid_parameters("PostgreSQL pool is required"));
  return p.pool->fetch_all(pg_q, params);
}

bool is_pg(const ProjectDb& db) { return std::holds_alternative<ProjectDb::PostgreSql>(db.form); }

}  // namespace

common::Expected<Uuid, Error> timeline_uuid(std::string_view text) {
  // Outer whitespace goes first, then braces, so " {id} " is accepted but "{ id }" keeps its inner
  // spaces and fails the length test.
  std::string_view t = text;
  while (!t.empty() && is_space(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_space(t.back())) t.remove_suffix(1);
  while (!t.empty() && (t.front() == '{' || t.front() == '}')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '{' || t.back() == '}')) t.remove_suffix(1);
  // 32 characters is the form without hyphens, 36 the form with them.
  if (t.size() == 32 || t.size() == 36)
    if (auto u = common::Uuid::parse(t)) return *u;
  return std::unexpected(Error::invalid_parameters("时间线 id 不是合法 UUID: " + std::string(text)));
}

common::Expected<std::vector<TimelineSummary>, Error> list_timelines(const ProjectDb& db) {
  auto rows = TAVRIN_TRY(run(db, queries::kTlSqlite, queries::kTlPg, std::nullopt, true));
  std::vector<TimelineSummary> out;
  for (const auto& r : rows) {
    TimelineSummary t;
    t.id = TAVRIN_TRY(id_text(r, is_pg(db)));
    t.name = sql::get_text(r, "name").value_or("");
    // A failed read, a NULL column and a blob that yields no rate all end as 24 fps.
    t.frame_rate = frame_rate_from_blob(sql::get_opt_bytes(r, "frame_rate").value_or(std::nullopt)).value_or(24.0f);
    out.push_back(std::move(t));
  }
  return out;
}

common::Expected<std::vector<TimelineAudioTrack>, Error> list_audio_tracks(const ProjectDb& db, const std::string& timeline_id) {
  auto rows = TAVRIN_TRY(run(db, queries::kTracksSqlite, queries::kTracksPg, timeline_id, false));
  std::vector<TimelineAudioTrack> out;
  for (const auto& r : rows) {
    TimelineAudioTrack t;
    t.id = TAVRIN_TRY(id_text(r, is_pg(db)));
    t.index = TAVRIN_TRY(sql::get_i32(r, "idx"));
    t.name = sql::get_text(r, "uname").value_or("");
    // An unnamed track gets a label from its index, so index 3 shows as "A3".
    if (t.name.empty()) t.name = "A" + std::to_string(t.index);
    out.push_back(std::move(t));
  }
  return out;
}

common::Expected<std::vector<TimelineAudioClip>, Error> list_audio_clips(const ProjectDb& db, const std::string& timeline_id) {
  auto rows = TAVRIN_TRY(run(db, queries::kClipsSqlite, queries::kClipsPg, timeline_id, false));
  std::vector<TimelineAudioClip> out;
  for (const auto& r : rows) {
    TimelineAudioClip c;
    c.track_index = TAVRIN_TRY(sql::get_i32(r, "track_index"));
    c.start_frame = TAVRIN_TRY(sql::get_i64(r, "start_frame"));
    c.duration_frames = TAVRIN_TRY(sql::get_i64(r, "duration_frames"));
    c.source_in_frames = TAVRIN_TRY(sql::get_i64(r, "source_in_frames"));
    c.media_path = TAVRIN_TRY(sql::get_text(r, "media_path"));
    c.media_track_idx = TAVRIN_TRY(sql::get_i32(r, "media_track_idx"));
    auto blob = sql::get_opt_bytes(r, "virtual_audio_track").value_or(std::nullopt);
    // A missing or unparsable blob doesn't fail the clip; it just carries no source channels.
    if (blob) c.source_channels = virtual_audio_track::parse_source_channels(*blob).value_or(std::vector<std::uint16_t>{});
    c.name = sql::get_text(r, "name").value_or("");
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace timeline
}  // namespace resolve_client::database
