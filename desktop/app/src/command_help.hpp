// `tavrin help NAME`: one command's arguments and result in readable form, from its typed description.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_app_lib {
namespace shell {
class Builder;
}

// The help text of `name`, or nothing when no command has that name.
std::optional<std::string> command_help(shell::Builder& builder, std::string_view name);
// Up to `most` command names nearest to `name` (by edit distance, and names that contain it).
std::vector<std::string> nearest_command_names(shell::Builder& builder, std::string_view name, std::size_t most = 3);

}  // namespace tavrin_app_lib
