#!/usr/bin/env bash
# Makes the tables of a Resolve project library.
#   make_library.sh project FILE     a disk library's Project.db (sqlite3)
#   make_library.sh metadata FILE    a disk library's Metadata.db (sqlite3)
#   make_library.sh pg-schema        the PostgreSQL form on standard output (for psql)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
case "${1:-}" in
  project)
    mkdir -p "$(dirname "$2")"
    sed -e 's/{ID}/TEXT/g' -e 's/{BLOB}/BLOB/g' -e 's/{I64}/INTEGER/g' -e 's/{I32}/INTEGER/g' "$here/schema.sql.in" | sqlite3 "$2" ;;
  metadata)
    mkdir -p "$(dirname "$2")"
    sqlite3 "$2" < "$here/metadata.sql" ;;
  pg-schema)
    sed -e 's/{ID}/uuid/g' -e 's/{BLOB}/bytea/g' -e 's/{I64}/bigint/g' -e 's/{I32}/integer/g' "$here/schema.sql.in" ;;
  *) echo "usage: $0 project FILE | metadata FILE | pg-schema" >&2; exit 2 ;;
esac
