// Folder copies, the OFX bundle, cover images and the pruning of folders left empty.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <set>

#include "common/file.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/result.hpp"
#include "internal.hpp"
#include "resolve_client/paths.hpp"
#include "tavrin/install/install.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/storage/user_data_dir.hpp"
#include "tavrin_fs/owned_removal.hpp"

namespace tavrin_app_lib::install {

namespace {

using detail::kTarget;
using error::Error;
using Visited = std::set<std::pair<std::uint64_t, std::uint64_t>>;

// Creates the missing folders of `dir` (mode 0755 at most), announcing each before it is made.
error::Result<void> make_folders(const fs::path& dir, const detail::OnPlace& on_place) {
  // Filled from the deepest folder up and walked in reverse below, so parents are made first. With
  // only /a present, /a/b/c gives {/a/b/c, /a/b}, and /a/b is created before /a/b/c. Folders that
  // already exist never enter the list, so they are not announced and an undo cannot take them for
  // the install's own.
  std::vector<fs::path> missing;
  for (fs::path cur = dir; !cur.empty(); cur = cur.parent_path()) {
    struct stat st {};
    // lstat does not follow links, so a link standing here ends the climb as an existing entry,
    // even when its target is gone.
    if (::lstat(cur.c_str(), &st) == 0) break;
    if (errno != ENOENT) return std::unexpected(Error::other("创建目录失败: " + common::os_error_text({errno, std::system_category()})));
    missing.push_back(cur);
    // The parent of "/" is "/" itself, so without this check the climb would not end there.
    if (cur == cur.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (auto r = on_place(*it, true); !r) return r;
    if (::mkdir(it->c_str(), 0755) != 0 && errno != EEXIST)
      return std::unexpected(Error::other("创建目录失败: " + common::os_error_text({errno, std::system_category()})));
  }
  return {};
}

error::Result<void> copy_dir(const fs::path& source, const fs::path& destination, Visited& visited, const detail::OnPlace& on_place,
                             const detail::BeforeFile& before_file) {
  std::error_code ec;
  // A missing source is a success that creates nothing, not even the destination folder.
  if (!fs::exists(source, ec)) return {};
  // A folder reached again through a link is copied once: a link cycle ends.
  struct stat st {};
  // stat follows links, so a link and the folder it leads to give the same device and inode pair.
  // Pairs are never taken out of the set, so a second link to a folder already copied is skipped
  // too, not only a true cycle.
  if (::stat(source.c_str(), &st) == 0 &&
      !visited.insert({static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}).second) {
    common::log::warn(kTarget, "[Install] 目录已复制过（符号链接循环），跳过: {}", detail::quoted(source));
    return {};
  }
  if (auto r = make_folders(destination, on_place); !r) return r;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(Error::other("读取目录失败: " + common::os_error_text(ec)));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(Error::other("读取目录条目失败: " + common::os_error_text(ec)));
    const fs::path from = it->path();
    const fs::path to = destination / from.filename();
    std::error_code st_ec;
    // This test follows links as well: a linked folder arrives at the destination as a real folder
    // holding copies of the contents.
    if (fs::is_directory(from, st_ec)) {
      if (auto r = copy_dir(from, to, visited, on_place, before_file); !r) return r;
      continue;
    }
    // A file is announced once it is in place: a copy that fails leaves whatever stood there.
    if (auto r = detail::place_file(from, to, before_file); !r) return r;
    if (auto r = on_place(to, false); !r) return r;
  }
  return {};
}

// Compares text only, without touching the disk: /a/x/../b equals /a/b, but two paths that meet
// through a link stay different.
bool same_path(const fs::path& a, const fs::path& b) { return a.lexically_normal() == b.lexically_normal(); }

}  // namespace

error::Result<void> copy_dir_all(const fs::path& source, const fs::path& destination) {
  Visited visited;
  // Nothing is announced here: the callback accepts every place, and the empty before_file is
  // skipped by the test in place_file.
  return copy_dir(source, destination, visited, [](const fs::path&, bool) -> error::Result<void> { return {}; }, {});
}

namespace detail {

error::Result<void> copy_dir_placed(const fs::path& source, const fs::path& destination, const OnPlace& on_place,
                                    const BeforeFile& before_file) {
  Visited visited;
  return copy_dir(source, destination, visited, on_place, before_file);
}

// Must accept the names place_file builds, because remove_temporaries deletes a journalled 'P'
// entry only when this returns true. For ".a.txt.part-412-7" the marker is found at 6, the rest is
// "412-7", and both halves are decimal.
bool is_part_name(std::string_view name) {
  // "." NAME ".part-" PID "-" N, the PID and N in decimal.
  if (name.size() < 2 || name.front() != '.') return false;
  // Searched from the end, since the file's own name may contain ".part-" too.
  const auto at = name.rfind(".part-");
  // Below 2 there would be no character of a name between the leading dot and the marker.
  if (at == std::string_view::npos || at < 2) return false;
  const auto rest = name.substr(at + 6);
  const auto dash = rest.find('-');
  // Empty halves are refused here because the digits test below is true for an empty string.
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) return false;
  const auto digits = [](std::string_view d) { return d.find_first_not_of("0123456789") == std::string_view::npos; };
  return digits(rest.substr(0, dash)) && digits(rest.substr(dash + 1));
}

error::Result<void> make_folders_placed(const fs::path& dir, const OnPlace& on_place) { return make_folders(dir, on_place); }

error::Result<void> place_file(const fs::path& from, const fs::path& to, const BeforeFile& before_file) {
  // Shared by all calls and threads of the process; together with the PID it keeps simultaneous
  // copies from choosing the same temporary name.
  static std::atomic<std::uint64_t> counter{0};
  // Same folder as the target, so the final rename stays within one file system. For x.lua the
  // name is like ".x.lua.part-412-0".
  const fs::path tmp = to.parent_path() / ("." + to.filename().native() + ".part-" + std::to_string(::getpid()) + "-" +
                                           std::to_string(counter++));
  // Runs before anything is created, with both names. EntryContext uses it to refuse a user's file
  // and to journal the two paths, so an error here leaves the disk as it was.
  if (before_file)
    if (auto r = before_file(tmp, to); !r) return r;
  // Only regular files are copied: a FIFO or a device would never end.
  auto in = TAVRIN_TRY_MAP(common::open_regular_file(from),
                           [&](auto&& e) { return Error::other("复制文件失败: " + common::os_error_text(e)); });
  // A new file beside the target, renamed over it: a link standing at the target is replaced, never
  // written through, and the mode is 0644 whatever the source had.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out < 0) {
    // Taken before the close, which may overwrite errno.
    std::error_code e(errno, std::system_category());
    ::close(in);
    return std::unexpected(Error::other("复制文件失败: " + common::os_error_text(e)));
  }
  std::error_code failed;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = {errno, std::system_category()};
      break;
    }
    if (n == 0) break;
    // A write may take fewer bytes than asked: if 40000 of 65536 go out, the next round offers the
    // remaining 25536.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        failed = {errno, std::system_category()};
        break;
      }
      done += w;
    }
    // The break after a failed write leaves only the inner loop; this one ends the copy.
    if (failed) break;
  }
  ::close(in);
  // The mode given to open is cut by the umask (077 would leave 0600), so it is set again on the
  // open file.
  if (!failed && ::fchmod(out, 0644) != 0) failed = {errno, std::system_category()};
  // The close comes first in the condition so that it runs after a failure too. Its own error
  // counts, as some file systems report a failed write only here, but it does not hide an earlier
  // one.
  if (::close(out) != 0 && !failed) failed = {errno, std::system_category()};
  // Reached with a complete file only. On any failure the temporary file is unlinked and the
  // target keeps its former content.
  if (!failed && ::rename(tmp.c_str(), to.c_str()) != 0) failed = {errno, std::system_category()};
  if (failed) {
    ::unlink(tmp.c_str());
    return std::unexpected(Error::other("复制文件失败: " + common::os_error_text(failed)));
  }
  return {};
}

// Finds the deepest stop strictly above the path: for /h/u/lib/v/f with stops /h/u and /h/u/lib it
// gives /h/u/lib. The comparison is by text, so links are not resolved.
std::optional<fs::path> owning_root(const fs::path& path, const std::vector<fs::path>& stops) {
  const fs::path p = path.lexically_normal();
  std::optional<fs::path> best;
  for (const auto& s : stops) {
    const fs::path n = s.lexically_normal();
    if (n.empty() || same_path(n, p)) continue;
    auto rel = p.lexically_relative(n);
    // Works by whole components: /a/bc relative to /a/b is ../bc, so it is not taken as lying
    // below it.
    if (rel.empty() || *rel.begin() == "..") continue;
    // Every stop that gets this far is an ancestor of the same path, so the longer text is the
    // deeper folder.
    if (!best || n.native().size() > best->native().size()) best = n;
  }
  return best;
}

}  // namespace detail

// Looks only at the direct children of the content folder and needs exactly one match, since
// install_bundle takes the target's name from it.
error::Result<fs::path> find_ofx_bundle_dir(const fs::path& content) {
  std::error_code ec;
  fs::directory_iterator it(content, ec);
  if (ec) return std::unexpected(Error::other("读取解压目录失败: " + common::os_error_text(ec)));
  std::vector<fs::path> found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(Error::other("读取目录条目失败: " + common::os_error_text(ec)));
    std::error_code st;
    if (!fs::is_directory(it->path(), st)) continue;
    std::string name = it->path().filename().string();
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // of a UTF-8 name can be as plain char.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // 11 is the length of ".ofx.bundle"; the name was lowered first, so "X.OFX.Bundle" matches as
    // well.
    if (name.size() >= 11 && name.substr(name.size() - 11) == ".ofx.bundle") found.push_back(it->path());
  }
  if (found.empty()) return std::unexpected(Error::other("压缩包里没有找到 *.ofx.bundle 目录: " + detail::quoted(content)));
  if (found.size() > 1) {
    // Directory order is unspecified; sorting keeps the message the same from run to run.
    std::sort(found.begin(), found.end());
    std::string list = "[";
    for (std::size_t i = 0; i < found.size(); ++i) list += (i ? ", " : "") + detail::quoted(found[i]);
    list += "]";
    return std::unexpected(
        Error::other("压缩包里有 " + std::to_string(found.size()) + " 个 *.ofx.bundle，无法确定装哪个: " + list));
  }
  return found.front();
}

// Only forms the path. The folder is created by install_product before it downloads a cover.
error::Result<fs::path> get_covers_dir(shell::App& app) {
  const fs::path& cache = app.paths().cache;
  if (cache.empty()) return std::unexpected(Error::other("获取应用缓存目录失败: no cache folder"));
  return cache / "covers";
}

error::Result<fs::path> get_product_cover_path(shell::App& app, std::int64_t product_id) {
  auto dir = TAVRIN_TRY(get_covers_dir(app));
  return dir / (std::to_string(product_id) + ".webp");
}

error::Result<void> delete_product_cover(shell::App& app, std::int64_t product_id) {
  auto path = TAVRIN_TRY(get_product_cover_path(app, product_id));
  auto dir = TAVRIN_TRY(get_covers_dir(app));
  // Only a Failed refusal is worded from its system error code; the others bring their own text.
  auto removed = TAVRIN_TRY_MAP(tavrin_fs::owned::remove_inside(dir, path, {tavrin_fs::owned::What::File, ".webp"}), [](const auto& e) {
    return Error::other("删除封面图失败: " + (e.why == tavrin_fs::owned::Refusal::Failed ? common::os_error_text(e.code) : e.text()));
  });
  // When nothing was removed the call still succeeds, just without the log line.
  if (removed) common::log::info(kTarget, "[Install] 已删除封面图: {}", detail::quoted(path));
  return {};
}

void cleanup_empty_parent_dirs(const fs::path& path, const std::vector<fs::path>& stops) {
  // Up to the nearest stop above the path, never through a link; a path below no stop is left.
  auto root = detail::owning_root(path, stops);
  if (!root) return;
  // Starts at the parent, so the path's own entry is not touched. It is normalised as in
  // owning_root, so both arguments have the same form.
  tavrin_fs::owned::remove_empty_folders(*root, path.lexically_normal().parent_path());
}

// The order of the list does not matter, because owning_root picks the deepest match. Folders that
// cannot be determined are simply left out.
std::vector<fs::path> prune_stops(shell::App& app) {
  std::vector<fs::path> stops{get_system_resolve_dir(), get_ofx_plugins_dir()};
  if (auto user = get_user_resolve_dir()) stops.push_back(*user);
  if (auto ud = storage_paths::user_data_dir(app)) {
    stops.push_back(*ud);
    // Listed beside its parent so that pruning below the library is bounded by the library, not by
    // the whole user data folder.
    stops.push_back(*ud / "library");
  }
  if (!app.paths().documents.empty()) stops.push_back(app.paths().documents);
  // The widest of the user's stops: it serves paths under the home folder that no narrower stop
  // covers.
  if (auto home = resolve_client::paths::home_dir()) stops.push_back(*home);
  return stops;
}

}  // namespace tavrin_app_lib::install
