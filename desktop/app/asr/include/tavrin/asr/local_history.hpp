// The local recognition history: rows of `asr_local_history`, each naming its result file, listed a
// page at a time, added (with a 30-day retention cleanup), deleted and cleared with their files.
#pragma once

#include <common/record_decl.hpp>
#include "common/result.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tavrin_app_lib::sql {
class Pool;
class SqlError;
}  // namespace tavrin_app_lib::sql
namespace tavrin_app_lib::shell {
class App;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::asr::local_history {

struct LocalAsrHistoryItem {
  std::int64_t id = 0;
  std::string filename;
  std::string original_path;
  std::string original_name;
  std::int64_t duration_ms = 0;
  std::string model;
  std::optional<std::string> language;
  std::int64_t created_at = 0;
};
TAVRIN_RECORD(LocalAsrHistoryItem, "tavrin_app_lib::asr::local_history", " 本地转写历史记录",
              TAVRIN_FIELD(id), TAVRIN_FIELD(filename), TAVRIN_FIELD(original_path), TAVRIN_FIELD(original_name),
              TAVRIN_FIELD(duration_ms), TAVRIN_FIELD(model), TAVRIN_FIELD(language), TAVRIN_FIELD(created_at));

struct LocalAsrHistoryResponse {
  std::vector<LocalAsrHistoryItem> items;
  std::int32_t total = 0;
};
TAVRIN_RECORD(LocalAsrHistoryResponse, "tavrin_app_lib::asr::local_history", " 本地转写历史（分页）",
              TAVRIN_FIELD(items), TAVRIN_FIELD(total));

struct AddLocalHistoryParams {
  std::string filename;
  std::string original_path;
  std::string original_name;
  std::int64_t duration_ms = 0;
  std::string model;
  std::optional<std::string> language;
};
TAVRIN_RECORD(AddLocalHistoryParams, "tavrin_app_lib::asr::local_history", " 新增本地转写历史的参数",
              TAVRIN_FIELD(filename), TAVRIN_PATH_FIELD(original_path), TAVRIN_FIELD(original_name), TAVRIN_FIELD(duration_ms),
              TAVRIN_FIELD(model), TAVRIN_FIELD(language));

// The insert of one row (the add command's statement, also used by the offline saving); the new id.
common::Expected<std::int64_t, std::string> insert_row(const sql::Pool& pool, const AddLocalHistoryParams& params);
// Removes the rows older than 30 days and the result files that no remaining row names.
void cleanup_expired(shell::App& app);
// The offset of a page: (page - 1) × size computed in 64 bits, wrapped to 32 bits.
std::int32_t page_offset(std::int32_t page, std::int32_t page_size);

void register_local_history_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::asr::local_history
