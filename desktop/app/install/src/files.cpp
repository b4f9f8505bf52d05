// Folder copies, the OFX bundle, cover images and the pruning of folders left empty.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "common/file.hpp"
#include "common/log.hpp"
#include "internal.hpp"
#include "resolve_client/paths.hpp"
#include "tavrin/install/install.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/storage/user_data_dir.hpp"

namespace tavrin_app_lib::install {

namespace {

using detail::kTarget;
using detail::os_text;
using error::Error;
using Visited = std::set<std::pair<std::uint64_t, std::uint64_t>>;

Result<void> copy_dir(const fs::path& source, const fs::path& destination, Visited& visited) {
  std::error_code ec;
  if (!fs::exists(source, ec)) return {};
  // A folder reached again through a link is copied once: a link cycle ends.
  struct stat st {};
  if (::stat(source.c_str(), &st) == 0 &&
      !visited.insert({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}).second) {
    common::log::warn(kTarget, "[Install] 目录已复制过（符号链接循环），跳过: {}", detail::quoted(source));
    return {};
  }
  fs::create_directories(destination, ec);
  if (ec) return std::unexpected(Error::other("创建目录失败: " + os_text(ec)));
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(Error::other("读取目录失败: " + os_text(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(Error::other("读取目录条目失败: " + os_text(ec)));
    const fs::path from = it->path();
    const fs::path to = destination / from.filename();
    std::error_code st_ec;
    if (fs::is_directory(from, st_ec)) {
      if (auto r = copy_dir(from, to, visited); !r) return r;
      continue;
    }
    // Only regular files are copied: a FIFO or a device would never end.
    auto fd = common::open_regular_file(from);
    if (!fd) return std::unexpected(Error::other("复制文件失败: " + os_text(fd.error())));
    ::close(*fd);
    std::error_code cp;
    fs::copy_file(from, to, fs::copy_options::overwrite_existing, cp);
    if (cp) return std::unexpected(Error::other("复制文件失败: " + os_text(cp)));
  }
  return {};
}

bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

}  // namespace

Result<void> copy_dir_all(const fs::path& source, const fs::path& destination) {
  Visited visited;
  return copy_dir(source, destination, visited);
}

Result<fs::path> find_ofx_bundle_dir(const fs::path& content) {
  std::error_code ec;
  fs::directory_iterator it(content, ec);
  if (ec) return std::unexpected(Error::other("读取解压目录失败: " + os_text(ec)));
  std::vector<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(Error::other("读取目录条目失败: " + os_text(ec)));
    std::error_code st;
    if (!fs::is_directory(it->path(), st)) continue;
    std::string name = it->path().filename().string();
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (name.size() >= 11 && name.substr(name.size() - 11) == ".ofx.bundle") found.push_back(it->path());
  }
  if (found.empty()) return std::unexpected(Error::other("压缩包里没有找到 *.ofx.bundle 目录: " + detail::quoted(content)));
  if (found.size() > 1) {
    std::sort(found.begin(), found.end());
    std::string list = "[";
    for (std::size_t i = 0; i < found.size(); ++i) list += (i ? ", " : "") + detail::quoted(found[i]);
    list += "]";
    return std::unexpected(
        Error::other("压缩包里有 " + std::to_string(found.size()) + " 个 *.ofx.bundle，无法确定装哪个: " + list));
  }
  return found.front();
}

Result<fs::path> get_covers_dir(shell::App& app) {
  const fs::path& cache = app.paths().cache;
  if (cache.empty()) return std::unexpected(Error::other("获取应用缓存目录失败: no cache folder"));
  return cache / "covers";
}

Result<fs::path> get_product_cover_path(shell::App& app, std::int64_t product_id) {
  auto dir = get_covers_dir(app);
  if (!dir) return std::unexpected(dir.error());
  return *dir / (std::to_string(product_id) + ".webp");
}

Result<void> delete_product_cover(shell::App& app, std::int64_t product_id) {
  auto path = get_product_cover_path(app, product_id);
  if (!path) return std::unexpected(path.error());
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(*path, ec))) return {};
  fs::remove(*path, ec);
  if (ec) return std::unexpected(Error::other("删除封面图失败: " + os_text(ec)));
  common::log::info(kTarget, "[Install] 已删除封面图: {}", detail::quoted(*path));
  return {};
}

void cleanup_empty_parent_dirs(const fs::path& path, const std::vector<fs::path>& stops) {
  fs::path dir = path.lexically_normal().parent_path();
  while (!dir.empty() && dir != dir.root_path()) {
    if (std::any_of(stops.begin(), stops.end(), [&](const fs::path& s) { return same_path(dir, s); })) return;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec || it != fs::directory_iterator()) return;
    // Never a link's target: only a real, empty folder goes.
    if (fs::is_symlink(fs::symlink_status(dir, ec))) return;
    fs::remove(dir, ec);
    dir = dir.parent_path();
  }
}

std::vector<fs::path> prune_stops(shell::App& app) {
  std::vector<fs::path> stops{get_system_resolve_dir(), get_ofx_plugins_dir()};
  if (auto user = get_user_resolve_dir()) stops.push_back(*user);
  if (auto ud = storage_paths::user_data_dir(app)) {
    stops.push_back(*ud);
    stops.push_back(*ud / "library");
  }
  if (!app.paths().documents.empty()) stops.push_back(app.paths().documents);
  if (auto home = resolve_client::paths::home_dir()) stops.push_back(*home);
  return stops;
}

}  // namespace tavrin_app_lib::install
