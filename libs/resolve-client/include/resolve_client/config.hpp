/*
 * Declares the readers that turn Resolve's settings into plain value types, which own their
 * strings. A look-up returning Expected can say why it failed, while the folder lists are bare
 * vectors, where a failure could show only as an empty or shorter list. The active library comes
 * as a variant whose alternative tells the caller how to reach it.
 */
#pragma once
// Resolve's own configuration, read-only: the project libraries of
// "dblist.conf", the user's language of "config.user.xml", the media storage
// of ".config.data", and the mounted volumes.

#include <common/record_decl.hpp>
#include "common/result.hpp"

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "resolve_client/database/pg_target.hpp"
#include "resolve_client/error.hpp"

namespace resolve_client {

struct DbConnection {
  std::string name;
  std::string connection_type;
  bool is_active = false;
  bool operator==(const DbConnection&) const = default;
};
TAVRIN_RECORD(DbConnection, "resolve_client", "",
              TAVRIN_FIELD(name),
              TAVRIN_FIELD(connection_type),
              TAVRIN_FIELD(is_active));

struct UserPreferences {
  std::string language;
  bool operator==(const UserPreferences&) const = default;
};
TAVRIN_RECORD(UserPreferences, "resolve_client", "", TAVRIN_FIELD(language));

struct SmUserPrefs {
  std::string Language;
};

struct DbListEntry {
  std::string name, location, user, password, database, kind;
  bool operator==(const DbListEntry&) const = default;
};

struct DiskLibrary {
  std::filesystem::path root;
  bool operator==(const DiskLibrary&) const = default;
};
struct UnsupportedLibrary {
  std::string name;
  std::string kind;
  bool operator==(const UnsupportedLibrary&) const = default;
};
using ActiveProjectLibrary = std::variant<DiskLibrary, database::PgTarget, UnsupportedLibrary>;

// The entry owns its text, so it may outlive the line; a refused line gives nothing, without a
// reason.
std::optional<DbListEntry> parse_dblist_line(std::string_view line);

common::Expected<std::vector<DbConnection>, error::Error> get_resolve_db_list();
// Three outcomes to tell apart: an Error, success holding nothing, and success holding a library,
// which may still be an UnsupportedLibrary.
common::Expected<std::optional<ActiveProjectLibrary>, error::Error> get_active_project_library();
common::Expected<UserPreferences, error::Error> get_resolve_user_conf();
std::vector<std::filesystem::path> get_resolve_media_storage_list();
// The mount points of the user's volumes (/media/$USER, /run/media/$USER, /mnt), as libs/fs lists them.
std::vector<std::filesystem::path> get_system_volumes();
std::vector<std::filesystem::path> get_media_storage_locations();

}  // namespace resolve_client
