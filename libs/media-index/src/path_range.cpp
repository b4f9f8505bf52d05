/*
 * Expresses "below this folder" as a half-open range of path strings, comparing text only and
 * never touching the file system.
 */
#include "media_index/path_range.hpp"

namespace media_index::path_range {

std::pair<std::string, std::string> prefix_bounds(std::string_view dir) {
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  std::string lower(dir), upper(dir);
  lower.push_back('/');
  // '0' is the byte right after '/', so "/a/b" gives ["/a/b/", "/a/b0"): "/a/b/c" falls inside,
  // "/a/b" itself and "/a/bc" do not.
  upper.push_back('0');
  return {std::move(lower), std::move(upper)};
}

bool is_direct_child(std::string_view dir, std::string_view path) {
  auto [lower, upper] = prefix_bounds(dir);
  if (!path.starts_with(lower)) return false;
  return path.substr(lower.size()).find('/') == std::string_view::npos;
}

bool is_inside(std::string_view path, std::string_view dir) {
  auto [lower, upper] = prefix_bounds(dir);
  return path >= std::string_view(lower) && path < std::string_view(upper);
}

}  // namespace media_index::path_range
