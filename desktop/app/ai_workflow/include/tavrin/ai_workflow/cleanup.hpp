// Node output cleanup: the local files an output names are removed and the row stays as a tombstone
// (its data cleared, the cleanup time set).
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::sql {
class Pool;
}

namespace tavrin_app_lib::ai_workflow::cleanup {

// The file paths an output's JSON text names: "localPaths" (its strings), then "localPath",
// "firstFramePath" and "lastFramePath"; empty for text that is not a JSON object.
std::vector<std::string> collect_local_paths(std::string_view output_data);

// The fixed selections of the four cleanup commands.
enum class Selection { Output, Node, Run, Project };

// Cleans every output of the selection not cleaned yet; every row of one call gets the same time.
error::Result<void> clean_outputs_where(shell::App& app, const sql::Pool& pool,
                                                                    Selection selection, const std::string& value);

void register_cleanup_commands(shell::CommandTable& t);

}  // namespace tavrin_app_lib::ai_workflow::cleanup
