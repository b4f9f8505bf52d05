#pragma once
// The query texts of the project library reader, byte for byte as Resolve's readers use them.

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace resolve_client::database::queries {

// One text for the two dialects of the queries that differ only in how they spell a parameter and an
// integer cast: written in PostgreSQL's form, SQLite's form made from it at compile time ("$1" becomes
// "?", "BIGINT" becomes "INTEGER"), every other byte the same.
template <std::size_t N>
struct SqlText {
  char chars[N];
  constexpr SqlText(const char (&text)[N]) { std::copy_n(text, N, chars); }
  constexpr std::string_view view() const { return {chars, N - 1}; }
};

using Spellings = std::pair<std::string_view, std::string_view>;

// `text` with every occurrence of each spelling's first text replaced by its second (the first that
// matches at a place wins), written to `out` when given; returns its length.
template <std::size_t K>
constexpr std::size_t respell(std::string_view text, const Spellings (&spellings)[K], char* out) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [from, to] : spellings) {
      if (text.substr(i, from.size()) != from) continue;
      for (char c : to) {
        if (out) out[n] = c;
        ++n;
      }
      i += from.size();
      replaced = true;
      break;
    }
    if (replaced) continue;
    if (out) out[n] = text[i];
    ++n, ++i;
  }
  return n;
}

// A query text respelled at compile time.
template <SqlText Text, const auto& With>
struct Respelled {
  static constexpr std::size_t kSize = respell(Text.view(), With, nullptr);
  static constexpr std::array<char, kSize> kChars = [] {
    std::array<char, kSize> a{};
    respell(Text.view(), With, a.data());
    return a;
  }();
  static constexpr std::string_view text{kChars.data(), kChars.size()};
};

inline constexpr Spellings kSqliteSpelling[] = {{"$1", "?"}, {"BIGINT", "INTEGER"}};

template <SqlText Pg>
struct Dialects {
  static constexpr std::string_view pg = Pg.view();
  static constexpr std::string_view sqlite = Respelled<Pg, kSqliteSpelling>::text;
};

inline constexpr std::string_view kSummary = R"SQL(SELECT * FROM project_metadata ORDER BY modDateTime DESC)SQL";
inline constexpr std::string_view kPgFoldersIn = R"SQL(SELECT "Name","SM_ProjectFolder_id","ModDateTime" FROM "SM_ProjectFolder" WHERE "ParentFolder" = $1 ORDER BY "Name")SQL";
inline constexpr std::string_view kPgFoldersTop = R"SQL(SELECT "Name","SM_ProjectFolder_id","ModDateTime" FROM "SM_ProjectFolder" WHERE "ParentFolder" is null ORDER BY "Name")SQL";
inline constexpr SqlText kPgProjectsTopText = R"SQL(
                SELECT p."ProjectName", p."SM_Project_id", p."LastModTimeInSecs",
                       tc.cnt as timeline_count,
                       seq."FrameRate" as seq_frame_rate
                FROM "SM_Project" p
                LEFT JOIN (
                    SELECT "DbOwner", count(*) as cnt
                    FROM "SM_Project_Sm2Timeline"
                    GROUP BY "DbOwner"
                ) tc ON tc."DbOwner" = p."SM_Project_id"
                LEFT JOIN LATERAL (
                    SELECT s."FrameRate"
                    FROM "SM_Project_Sm2Timeline" pt
                    JOIN "Sm2Sequence" s ON s."Sm2Timeline_id" = pt."DbAssociate"
                    WHERE pt."DbOwner" = p."SM_Project_id"
                    ORDER BY pt."DbIndex"
                    LIMIT 1
                ) seq ON true
                WHERE p."Folder" is null
                ORDER BY p."LastModTimeInSecs" DESC
                )SQL";
inline constexpr std::string_view kPgProjectsTop = kPgProjectsTopText.view();
// The same in one folder, as Resolve's reader spells it: a parameter for the folder, every line
// indented four spaces more.
inline constexpr Spellings kInFolderIndented[] = {{"\n", "\n    "}, {"\"Folder\" is null", "\"Folder\" = $1"}};
inline constexpr std::string_view kPgProjectsIn = Respelled<kPgProjectsTopText, kInFolderIndented>::text;
inline constexpr std::string_view kS1 = R"SQL(SELECT Name, Sm2MpFolder_id FROM Sm2MpFolder WHERE Sm2MediaPool_id is not null)SQL";
inline constexpr std::string_view kS2 = R"SQL(SELECT Name, Sm2MpFolder_id FROM Sm2MpFolder WHERE Sm2MpFolder_Owner_id = ? ORDER BY Name)SQL";
inline constexpr std::string_view kP1 = R"SQL(SELECT "Name", "Sm2MpFolder_id" FROM "Sm2MpFolder" WHERE "Sm2MediaPool_id" = ( SELECT "Sm2MediaPool_id" FROM "Sm2MediaPool" WHERE "SM_Project_id" = $1 ))SQL";
inline constexpr std::string_view kP2 = R"SQL(SELECT "Name", "Sm2MpFolder_id" FROM "Sm2MpFolder" WHERE "Sm2MpFolder_Owner_id" = $1 ORDER BY "Name")SQL";
inline constexpr auto kMediaInFolder = Dialects<R"SQL(
            SELECT
                "Sm2MpMedia"."Name",
                "Sm2MpMedia"."Sm2MpMedia_id",
                "Sm2MpMedia"."FieldsBlob",
                "BtVideoInfo"."Clip"
            FROM
                "BtVideoInfo"
                INNER JOIN "Sm2MpMedia" ON "BtVideoInfo"."Sm2MpMedia_id" = "Sm2MpMedia"."Sm2MpMedia_id"
            WHERE
                "Sm2MpMedia"."Sm2MpFolder_id" = $1
            ORDER BY
                "Sm2MpMedia"."Name"
            )SQL">{};
inline constexpr std::string_view kS3 = kMediaInFolder.sqlite;
inline constexpr std::string_view kP3 = kMediaInFolder.pg;
inline constexpr std::string_view kS4 = R"SQL(
            SELECT
                "Sm2MpMedia"."Name",
                "Sm2MpMedia"."Sm2MpMedia_id",
                "BtVideoInfo"."Clip"
            FROM
                "BtVideoInfo"
                INNER JOIN "Sm2MpMedia" ON "BtVideoInfo"."Sm2MpMedia_id" = "Sm2MpMedia"."Sm2MpMedia_id"
            )SQL";
inline constexpr std::string_view kP4 = R"SQL(
            SELECT
                "Sm2MpMedia"."Name",
                "Sm2MpMedia"."Sm2MpMedia_id",
                "BtVideoInfo"."Clip"
            FROM
                "BtVideoInfo"
                INNER JOIN "Sm2MpMedia" ON "BtVideoInfo"."Sm2MpMedia_id" = "Sm2MpMedia"."Sm2MpMedia_id"
                INNER JOIN "Sm2MpFolder" ON "Sm2MpMedia"."Sm2MpFolder_id" = "Sm2MpFolder"."Sm2MpFolder_id"
            WHERE
                "Sm2MpFolder"."MediaPool" = (
                    SELECT "Sm2MediaPool_id" FROM "Sm2MediaPool" WHERE "SM_Project_id" = $1
                )
            )SQL";
inline constexpr std::string_view kTlSqlite = R"SQL(
                SELECT tl."Sm2Timeline_id" AS id, tl."Name" AS name, sq."FrameRate" AS frame_rate
                FROM "Sm2Timeline" tl
                LEFT JOIN "Sm2Sequence" sq ON sq."Sm2Timeline_id" = tl."Sm2Timeline_id"
                ORDER BY tl."Name"
                )SQL";
inline constexpr std::string_view kTlPg = R"SQL(
                SELECT tl."Sm2Timeline_id" AS id, tl."Name" AS name, sq."FrameRate" AS frame_rate
                FROM "SM_Project_Sm2Timeline" pt
                JOIN "Sm2Timeline" tl ON tl."Sm2Timeline_id" = pt."DbAssociate"
                LEFT JOIN "Sm2Sequence" sq ON sq."Sm2Timeline_id" = tl."Sm2Timeline_id"
                WHERE pt."DbOwner" = $1
                ORDER BY tl."Name"
                )SQL";
inline constexpr auto kTracks = Dialects<R"SQL(
                SELECT tr."Sm2TiTrack_id" AS id,
                       ct."DbIndex" + 1   AS idx,
                       COALESCE(tr."UserDefinedName", '') AS uname
                FROM "Sm2Timeline" tl
                JOIN "Sm2Sequence" sq ON sq."Sm2Timeline_id" = tl."Sm2Timeline_id"
                JOIN "Sm2TiTrack"  tr ON tr."Sequence" = sq."Sm2Sequence_id"
                JOIN "Sm2SequenceContainer_Sm2TiTrack" ct
                     ON ct."DbAssociate" = tr."Sm2TiTrack_id"
                    AND ct."DbPropertyName" = 'AudioTrackVec'
                WHERE tl."Sm2Timeline_id" = $1
                ORDER BY ct."DbIndex"
                )SQL">{};
inline constexpr std::string_view kTracksSqlite = kTracks.sqlite;
inline constexpr std::string_view kTracksPg = kTracks.pg;
inline constexpr auto kClips = Dialects<R"SQL(
                SELECT ct."DbIndex" + 1 AS track_index,
                       CAST(it."Start"    AS BIGINT) AS start_frame,
                       CAST(it."Duration" AS BIGINT) AS duration_frames,
                       COALESCE(CAST(it."In" AS BIGINT), 0) AS source_in_frames,
                       COALESCE(it."MediaFilePath", '') AS media_path,
                       COALESCE(it."MediaTrackIdx", 0)  AS media_track_idx,
                       it."VirtualAudioTrackBA"          AS virtual_audio_track,
                       COALESCE(it."Name", '')          AS name
                FROM "Sm2Timeline" tl
                JOIN "Sm2Sequence" sq ON sq."Sm2Timeline_id" = tl."Sm2Timeline_id"
                JOIN "Sm2TiTrack"  tr ON tr."Sequence" = sq."Sm2Sequence_id"
                JOIN "Sm2SequenceContainer_Sm2TiTrack" ct
                     ON ct."DbAssociate" = tr."Sm2TiTrack_id"
                    AND ct."DbPropertyName" = 'AudioTrackVec'
                JOIN "Sm2TiItem" it
                     ON it."Sm2TiTrack_id" = tr."Sm2TiTrack_id"
                    AND it."DbType" = 'Sm2TiAudioClip'
                WHERE tl."Sm2Timeline_id" = $1
                ORDER BY ct."DbIndex", start_frame
                )SQL">{};
inline constexpr std::string_view kClipsSqlite = kClips.sqlite;
inline constexpr std::string_view kClipsPg = kClips.pg;
inline constexpr std::string_view kThumbsSqlite = R"SQL(
            SELECT t."Buffer"
            FROM "BtThumnail_SM_Project" tp
            JOIN "BtThumnail" t ON t."BtThumnail_id" = tp."DbAssociate"
            WHERE tp."DbPropertyName" = 'Thumbnails'
            ORDER BY tp."DbIndex"
            )SQL";
inline constexpr std::string_view kThumbsPg = R"SQL(
            SELECT t."Buffer"
            FROM "BtThumnail_SM_Project" tp
            JOIN "BtThumnail" t ON t."BtThumnail_id" = tp."DbAssociate"
            WHERE tp."DbPropertyName" = 'Thumbnails' AND tp."DbOwner" = $1
            ORDER BY tp."DbIndex"
            )SQL";

}  // namespace resolve_client::database::queries
