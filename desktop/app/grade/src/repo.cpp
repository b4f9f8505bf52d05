/*
 * Finds the grade files below the library folder, reads their database rows and joins the two into
 * the list that is shown. The scan gives sorted paths, list_by_dir gives rows with the vendor of
 * their product, and reconcile matches them by the exact text of the path. The name and path tests
 * here also guard deletion, so a change to them changes what may be deleted.
 */
#include "tavrin/grade/repo.hpp"
#include "common/result.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <tuple>
#include <unordered_map>

#include <common/log.hpp>

#include "common/os_error.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/storage/storage_paths.hpp"

namespace tavrin_app_lib::grade::repo {

namespace fs = std::filesystem;

// Looks at what follows the last dot, in either case: "a.DRX" passes, "x.drx.bak" and "drx" do
// not, and neither does ".drx", which has no name before its dot.
bool is_drx_name(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  auto ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  auto lower = [](char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); };
  return lower(ext[0]) == 'd' && lower(ext[1]) == 'r' && lower(ext[2]) == 'x';
}

namespace {

constexpr std::string_view kRepoTarget = "tavrin_app_lib::grade::repo";

// The folders from the root down to one being listed, to notice a link leading back up.
struct Ancestor {
  // Device and inode together identify a folder whatever path led to it.
  dev_t dev;
  ino_t ino;
  // Shared, since the subfolders of one folder all point to the same chain.
  std::shared_ptr<const Ancestor> parent;
};

bool on_path(const std::shared_ptr<const Ancestor>& a, dev_t dev, ino_t ino) {
  for (const Ancestor* p = a.get(); p; p = p->parent.get())
    if (p->dev == dev && p->ino == ino) return true;
  return false;
}


// Makes spellings comparable: "/a/./b/" and "/a/b" both give "/", "a", "b". A ".." is kept as it
// is.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) {
    const auto& s = c.native();
    if (s.empty() || s == ".") continue;  // a trailing "/" or "."
    out.push_back(s);
  }
  return out;
}

// Compares whole names, so "/lib-sibling/b.drx" is not below "/lib", as it would be by a plain
// text prefix. The root itself counts as below itself.
bool starts_with_components(const fs::path& path, const fs::path& root) {
  auto p = components(path), r = components(root);
  if (r.size() > p.size()) return false;
  return std::equal(r.begin(), r.end(), p.begin());
}

}  // namespace

fs::path library_dir(const fs::path& user_data) { return user_data / "library" / "DaVinci Resolve eXchange"; }

// Walks the tree with its own stack instead of recursion. A folder that cannot be opened is logged
// and skipped, and the rest is still listed.
std::vector<fs::path> scan_drx(const fs::path& root) {
  std::vector<fs::path> found;
  struct Pending {
    fs::path dir;
    std::shared_ptr<const Ancestor> above;
  };
  std::vector<Pending> stack{{root, nullptr}};
  while (!stack.empty()) {
    Pending cur = std::move(stack.back());
    stack.pop_back();
    // The identity is read from the open descriptor, so the folder checked for a loop is the very
    // one listed next.
    int fd = ::open(cur.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat self {};
    if (fd < 0 || ::fstat(fd, &self) != 0) {
      int e = errno;
      if (fd >= 0) ::close(fd);
      common::log::warn(kRepoTarget, "[grade] 扫描调色库目录失败 {}: {}", storage_paths::path_text(cur.dir), common::os_error_text(e));
      continue;
    }
    // With a link sub/loop back to the root, the root's identity is found again among the
    // ancestors of sub/loop and the walk stops there. Only ancestors count, so a folder reached by
    // two separate ways is listed under both.
    if (on_path(cur.above, self.st_dev, self.st_ino)) {
      ::close(fd);
      common::log::warn(kRepoTarget, "[grade] 扫描调色库目录失败 {}: {}", storage_paths::path_text(cur.dir),
                        "符号链接成环，已跳过");
      continue;
    }
    auto here = std::make_shared<const Ancestor>(Ancestor{self.st_dev, self.st_ino, cur.above});
    // On success the stream owns the descriptor and closedir closes it; only the failure branch
    // closes it by hand.
    DIR* d = ::fdopendir(fd);
    if (!d) {
      int e = errno;
      ::close(fd);
      common::log::warn(kRepoTarget, "[grade] 扫描调色库目录失败 {}: {}", storage_paths::path_text(cur.dir), common::os_error_text(e));
      continue;
    }
    while (dirent* ent = ::readdir(d)) {
      std::string_view name = ent->d_name;
      if (name == "." || name == "..") continue;
      bool is_dir = ent->d_type == DT_DIR;
      // Some file systems do not tell the type, and a link's own type says nothing about its
      // target, so both are asked by fstatat.
      if (ent->d_type == DT_LNK || ent->d_type == DT_UNKNOWN) {
        struct stat st {};
        // A link to a folder is followed; one that leads nowhere is an ordinary entry.
        if (::fstatat(::dirfd(d), ent->d_name, &st, 0) == 0) is_dir = S_ISDIR(st.st_mode);
      }
      // The folder test comes first: a folder named "x.drx" is walked, not listed as a grade.
      if (is_dir) stack.push_back({cur.dir / ent->d_name, here});
      else if (is_drx_name(name)) found.push_back(cur.dir / ent->d_name);
    }
    ::closedir(d);
  }
  // readdir promises no order; sorting gives the same list each time.
  std::stable_sort(found.begin(), found.end());
  return found;
}

// The left join keeps rows without a product, whose vendor is then empty.
common::Expected<std::vector<RowWithAuthor>, std::string> list_by_dir(const sql::Pool& pool) {
  using Row = std::tuple<std::string, std::optional<std::int64_t>, std::string, std::string, std::string, std::string,
                         std::string, std::optional<std::string>>;
  auto rows = TAVRIN_TRY_MAP(pool.fetch_all<Row>(
                                 "SELECT g.id, g.product_id, g.display_name, g.drx_path, g.before_img, g.after_img, g.color_settings, "
                                 "p.creator_vendor FROM grade_previews g LEFT JOIN installed_products p ON p.product_id = g.product_id"),
                             [](auto&& e) { return e.message(); });
  std::vector<RowWithAuthor> out;
  out.reserve(rows.size());
  for (auto& r : rows) {
    auto& [id, product, name, drx, before, after, settings, vendor] = r;
    out.push_back({{std::move(id), product, std::move(name), std::move(drx), std::move(before), std::move(after),
                    std::move(settings)},
                   std::move(vendor)});
  }
  return out;
}

// Gives one entry for each file, in the order of files; a row whose file was not scanned is
// dropped. The map points into rows, which must not grow or move while it is used.
std::vector<GradeLibraryEntry> reconcile(const std::vector<fs::path>& files, std::vector<RowWithAuthor> rows) {
  // A row another program damaged is left out, with a word in the log: its file lists as it would
  // without the row.
  std::unordered_map<std::string, std::pair<RowWithAuthor*, color::GradeColorSettings>> by_path;
  by_path.reserve(rows.size());
  for (auto& r : rows) {
    // Parsed before the row enters the map, so a damaged later row cannot push out a good earlier
    // one of the same path.
    auto settings = color::GradeColorSettings::from_json(r.row.color_settings);
    if (!settings) {
      common::log::warn(kRepoTarget, "[grade] 已跳过损坏的调色记录: grade_previews {} 的 color_settings 解析失败: {}", r.row.id,
                        settings.error());
      continue;
    }
    by_path.insert_or_assign(r.row.drx_path, std::pair{&r, std::move(*settings)});  // a later row replaces an earlier one
  }
  std::vector<GradeLibraryEntry> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    GradeLibraryEntry e;
    e.drx_path = storage_paths::path_text(f);
    auto it = by_path.find(e.drx_path);
    if (it == by_path.end()) {
      const std::string name = f.filename().native();
      // A file name that is not valid UTF-8 lists with an empty display name.
      e.display_name = common::valid_utf8(name) ? name : std::string();
      e.source = GradeSource::Untracked;
    } else {
      const auto& [row, vendor] = *it->second.first;

      e.display_name = row.display_name;
      e.source = row.product_id ? GradeSource::Store : GradeSource::Local;
      e.before_img = row.before_img;
      e.after_img = row.after_img;
      // Moved out of the map, so files must name a path only once.
      e.color_settings = std::move(it->second.second);
      e.author = vendor;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Wants an absolute path without NUL or "..": the comparison by names does not resolve "..", so
// "/lib/../x" would otherwise pass for "/lib".
bool path_within(std::string_view path, const fs::path& root, const fs::path& canonical_root) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string_view::npos) return false;
  fs::path p{std::string(path)};
  for (const auto& c : p)
    if (c.native() == "..") return false;
  // This match does not touch the disk, so a file already gone still passes. It does not resolve
  // links either; the caller must check the resolved folder itself.
  if (starts_with_components(p, root)) return true;
  std::error_code ec;
  // The second way in is for a path spelled through the library's real location, and needs the
  // path to exist.
  auto canonical = fs::canonical(p, ec);
  if (ec) return false;
  return starts_with_components(canonical, canonical_root);
}

}  // namespace tavrin_app_lib::grade::repo
