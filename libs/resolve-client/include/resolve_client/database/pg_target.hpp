#pragma once
// Connection data of a PostgreSQL project library.
#include <string>
#include <utility>
#include <vector>

namespace resolve_client::database {
struct PgTarget {
  std::string host;
  std::string username;
  std::string password;  // held in memory only; never logged
  std::string database;
  bool operator==(const PgTarget&) const = default;

  // libpq keywords and values: host, user, password and dbname over libpq's defaults (the
  // standard PG* environment settings such as PGPORT and PGSSLMODE still apply), plus
  // read-only transactions. Handed to PQconnectStartParams, never joined into one text.
  std::vector<std::pair<std::string, std::string>> to_connect_options() const;
};
}  // namespace resolve_client::database
