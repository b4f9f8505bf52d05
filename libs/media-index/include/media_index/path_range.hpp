#pragma once
// Half-open ranges of stored paths: the rows under a folder F are those with lower <= path < upper,
// compared byte by byte (SQLite's default collation). Never LIKE, which reads "_" and "%" as wildcards.

#include <string>
#include <string_view>
#include <utility>

namespace media_index::path_range {

// (F without trailing "/" + "/", F without trailing "/" + "0"): "0" is the byte after "/".
std::pair<std::string, std::string> prefix_bounds(std::string_view dir);
// The path lies one level below the folder (the lower bound itself counts).
bool is_direct_child(std::string_view dir, std::string_view path);
// lower <= path < upper; a folder is not inside itself.
bool is_inside(std::string_view path, std::string_view dir);

}  // namespace media_index::path_range
