#pragma once
// The records through which the rest of the application names a project library, a project and a
// project folder, and the paths of a disk library's files. Values only: nothing here touches the disk.

#include <common/record_decl.hpp>
#include <common/uuid.hpp>

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "resolve_client/database/pg_target.hpp"

namespace resolve_client::database {

namespace fs = std::filesystem;
using common::Uuid;

// One project library: a disk library's root folder, or a PostgreSQL server.
struct DbStr : std::variant<fs::path, PgTarget> {
  using variant::variant;
  bool is_disk() const { return index() == 0; }
  const fs::path* root() const { return std::get_if<fs::path>(this); }
  const PgTarget* pg() const { return std::get_if<PgTarget>(this); }

  // root/"Projects"/f1/…/fn; nothing for a PostgreSQL library.
  std::optional<fs::path> projects_folder_path(const std::vector<std::string>& folders) const;
  // root/"ProjectMetadataCache"/f1/…/fn.
  std::optional<fs::path> metadata_cache_path(const std::vector<std::string>& folders) const;
  // root/"Projects"/f1/…/fn/P/"Project.db".
  std::optional<fs::path> project_db_path(const std::string& project, const std::vector<std::string>& folders) const;
};

// A name that arrives from outside and becomes one path component: not empty, not "." or "..",
// without "/" or NUL.
bool is_valid_path_component(std::string_view name);
bool are_valid_path_components(const std::vector<std::string>& names);

// A moment shown in local time: an instant plus the UTC offset the local zone had then.
struct LocalDateTime {
  std::int64_t secs = 0;    // since 1970-01-01 00:00:00 UTC
  std::uint32_t nanos = 0;  // sub-second part
  std::int32_t offset = 0;  // seconds east of UTC

  // The local time of an instant (the zone of the process, TZ included).
  static LocalDateTime from_unix(std::int64_t secs, std::uint32_t nanos = 0);
  static LocalDateTime now();
  // A wall-clock text of the given strftime-like form, read as local time; nothing when it does
  // not parse or names no single local instant (a daylight-saving gap or overlap).
  // Forms: "%Y-%m-%dT%H:%M:%S" and "%b %d %Y %T" (English month abbreviations).
  static std::optional<LocalDateTime> parse_iso_local(std::string_view text);
  static std::optional<LocalDateTime> parse_mdy_local(std::string_view text);
  // RFC 3339 with the offset, fractional seconds only when not zero.
  std::string to_rfc3339() const;

  friend bool operator==(const LocalDateTime& a, const LocalDateTime& b) {
    return a.secs == b.secs && a.nanos == b.nanos;
  }
  friend std::strong_ordering operator<=>(const LocalDateTime& a, const LocalDateTime& b) {
    if (auto c = a.secs <=> b.secs; c != 0) return c;
    return a.nanos <=> b.nanos;
  }
};

enum class ProjectType { Project, Folder };
TAVRIN_ENUM(ProjectType, "resolve_client::database", "", TAVRIN_VARIANT(Project, "project"),
            TAVRIN_VARIANT(Folder, "folder"));

struct Project {
  std::string name;
  std::optional<Uuid> unique_id;
  LocalDateTime mod_date_time;
  std::optional<std::string> format;
  std::optional<float> frame_rate;
  std::optional<std::uint32_t> timelines;
  ProjectType project_type = ProjectType::Project;
  bool operator==(const Project&) const = default;
};
TAVRIN_RECORD(Project, "resolve_client::database", "", TAVRIN_FIELD(name),
              TAVRIN_FIELD(unique_id), TAVRIN_FIELD(mod_date_time),
              TAVRIN_FIELD(format), TAVRIN_FIELD(frame_rate),
              TAVRIN_FIELD(timelines), TAVRIN_FIELD(project_type));

struct NameIdParam {
  std::string name;
  std::optional<Uuid> unique_id;
  bool operator==(const NameIdParam&) const = default;
};
TAVRIN_RECORD(NameIdParam, "resolve_client::database", "", TAVRIN_FIELD(name),
              TAVRIN_FIELD_EX(unique_id, "", common::kDefault));

struct MpFolder {
  std::string name;
  Uuid unique_id;
  bool operator==(const MpFolder&) const = default;
};
TAVRIN_RECORD(MpFolder, "resolve_client::database", " 达芬奇媒体池管理的文件夹", TAVRIN_FIELD(name),
              TAVRIN_FIELD(unique_id));

namespace blob {
struct ClipInfo;
}

struct MpMedia {
  std::string name;
  std::string path;
  std::string sm2_mp_media_id;
  std::optional<bool> online;
  std::optional<std::string> thumbnail;
  std::optional<std::string> codec;
  bool operator==(const MpMedia&) const = default;

  // The clip's record with its file path derived from the clip record (image-sequence ranges and
  // frame conversions resolved to the first frame).
  static MpMedia make(std::string name, blob::ClipInfo info, std::string id);
};
TAVRIN_RECORD(MpMedia, "resolve_client::database", "", TAVRIN_FIELD(name), TAVRIN_FIELD(path),
              TAVRIN_FIELD(sm2_mp_media_id), TAVRIN_FIELD(online),
              TAVRIN_FIELD(thumbnail), TAVRIN_FIELD(codec));

// A frame range "[first-last]" in a name: the first number's text and the byte positions of the
// brackets. Only the first "[" is looked at.
struct FrameRange {
  std::string first;
  std::size_t open = 0;
  std::size_t close = 0;
  bool operator==(const FrameRange&) const = default;
};
std::optional<FrameRange> find_frame_range(std::string_view text);
std::optional<std::uint64_t> parse_frame_range_start(std::string_view text);

}  // namespace resolve_client::database

namespace common {
template <>
struct Codec<resolve_client::database::LocalDateTime> {
  static void write(std::string& out, const resolve_client::database::LocalDateTime& v) {
    json::write_string(out, v.to_rfc3339());
  }
  static ReadResult read(const json::Value& v, resolve_client::database::LocalDateTime& out);
  static typedesc::TypeRef describe(typedesc::Registry&) { return typedesc::TypeRef::primitive(typedesc::Prim::String); }
};
}  // namespace common
