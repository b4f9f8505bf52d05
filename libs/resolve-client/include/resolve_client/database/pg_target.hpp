#pragma once
// Connection data of a PostgreSQL project library.
#include <string>

namespace resolve_client::database {
struct PgTarget {
  std::string host;
  std::string username;
  std::string password;  // held in memory only; never logged
  std::string database;
  bool operator==(const PgTarget&) const = default;
};
}  // namespace resolve_client::database
