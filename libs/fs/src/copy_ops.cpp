/*
 * Copies files and folder trees into a destination and reports what happened to each item.
 * copy_with_resolution drives it: it names each source, refuses copies into themselves, then picks
 * a fresh numbered name, a plain copy, a merge or a replacement. Folders are walked recursively
 * with a set of the folders being descended, which catches link loops. Each file ends in
 * copy_file_replacing, which fills a temporary file and renames it into place. Links in sources
 * are followed throughout, so the copy holds their contents instead of links.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <common/process.hpp>

#include <set>
#include <utility>

#include "common/os_error.hpp"
#include "tavrin_fs/copy_ops.hpp"
#include "tavrin_fs/error.hpp"

namespace tavrin_fs::copy_ops {

namespace fsys = std::filesystem;

namespace {

using DevIno = std::pair<dev_t, ino_t>;

// Reads errno, so it must run before a cleanup call such as close() can overwrite it.
std::error_code last_error() { return {errno, std::system_category()}; }

// stat follows links, so a link whose target is gone counts as absent.
bool exists_following(const fsys::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool is_dir_following(const fsys::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Equal bytes, or equal component by component (a//b/ equals a/b).
bool same_components(const fsys::path& a, const fsys::path& b) {
  if (a.native() == b.native()) return true;
  auto ia = a.begin(), ib = b.begin();
  for (;;) {
    while (ia != a.end() && ia->empty()) ++ia;
    while (ib != b.end() && ib->empty()) ++ib;
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (ia->native() != ib->native()) return false;
    ++ia;
    ++ib;
  }
}

// Compares whole components: "/a/bc" does not start with "/a/b", while "/a/b" starts with itself.
bool starts_with_components(const fsys::path& p, const fsys::path& prefix) {
  auto ip = p.begin(), iq = prefix.begin();
  for (;;) {
    while (ip != p.end() && ip->empty()) ++ip;
    while (iq != prefix.end() && iq->empty()) ++iq;
    if (iq == prefix.end()) return true;
    if (ip == p.end() || ip->native() != iq->native()) return false;
    ++ip;
    ++iq;
  }
}

// Both paths resolved, or both as given when either cannot be resolved: comparing a resolved path
// with an unresolved one would miss a match or find a false one.
std::pair<fsys::path, fsys::path> canonical_pair(const fsys::path& a, const fsys::path& b) {
  std::error_code e1, e2;
  auto ca = fsys::canonical(a, e1);
  auto cb = fsys::canonical(b, e2);
  if (e1 || e2) return {a, b};
  return {ca, cb};
}

bool is_same_path(const fsys::path& a, const fsys::path& b) {
  auto [x, y] = canonical_pair(a, b);
  return same_components(x, y);
}

// The final component, as the item's name; empty for "/" or a path ending in "..".
std::optional<fsys::path> final_component(const fsys::path& p) {
  fsys::path name = p.filename();
  if (name.empty()) {
    // "dir/" has the name of dir.
    fsys::path trimmed = p.parent_path();
    if (p.native().size() > 1 && p.native().back() == '/' && !trimmed.empty()) name = trimmed.filename();
  }
  if (name.empty() || name == ".." || name == ".") return std::nullopt;
  return name;
}

// An empty path, the parent of a bare file name, needs no folder. An error is dropped when a
// folder stands there after all, for example one another program made meanwhile.
std::error_code make_dirs(const fsys::path& p) {
  std::error_code ec;
  if (p.empty()) return {};
  fsys::create_directories(p, ec);
  if (ec && is_dir_following(p)) ec.clear();
  return ec;
}

std::error_code copy_tree(const fsys::path& source, const fsys::path& target, std::set<DevIno>& descent);

// `descent` holds only the folders between the start and here, since each is taken out again on
// the way back. Two sibling links to one folder are therefore both copied; only a folder reached
// from inside itself is a loop. The first error ends the walk, and what was copied before it
// stays.
std::error_code copy_dir_entries(const fsys::path& source, const fsys::path& target, std::set<DevIno>& descent,
                                 bool merge) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return last_error();
  // A folder already on the descent path is reached again through a link: a loop.
  DevIno id{st.st_dev, st.st_ino};
  if (!descent.insert(id).second) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  std::error_code ec = make_dirs(target);
  if (!ec && !is_dir_following(target)) ec = std::make_error_code(std::errc::file_exists);
  if (!ec) {
    std::error_code walk;
    fsys::directory_iterator it(source, walk);
    for (; !walk && it != fsys::directory_iterator(); it.increment(walk)) {
      const fsys::path from = it->path();
      const fsys::path to = target / from.filename();
      if (merge && is_dir_following(from)) ec = copy_dir_entries(from, to, descent, true);
      else if (merge) ec = copy_file_replacing(from, to);
      else ec = copy_tree(from, to, descent);
      if (ec) break;
    }
    // A failed increment also ends the loop, so a listing cut short is reported here. An entry's
    // own error takes precedence.
    if (!ec) ec = walk;
  }
  descent.erase(id);
  return ec;
}

std::error_code copy_tree(const fsys::path& source, const fsys::path& target, std::set<DevIno>& descent) {
  if (is_dir_following(source)) return copy_dir_entries(source, target, descent, false);
  return copy_file_replacing(source, target);
}

}  // namespace

// Replaces by rename: readers of `target` see the old file or the complete new one, and a link
// standing there is itself replaced, not written through. After a failure the old target is still
// in place.
std::error_code copy_file_replacing(const fsys::path& source, const fsys::path& target) {
  if (auto ec = make_dirs(target.parent_path())) return ec;
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return last_error();
  struct stat st {};
  // open() with O_RDONLY succeeds on a folder, so the kind has to be checked on the descriptor.
  if (::fstat(in, &st) != 0 || S_ISDIR(st.st_mode)) {
    auto ec = S_ISDIR(st.st_mode) ? std::make_error_code(std::errc::is_a_directory) : last_error();
    ::close(in);
    return ec;
  }
  if (is_dir_following(target)) {
    ::close(in);
    return std::make_error_code(std::errc::is_a_directory);
  }
  // A temporary file beside the target, renamed over it once complete.
  fsys::path dir = target.parent_path().empty() ? fsys::path(".") : target.parent_path();
  // The temporary file must share the target's folder, because rename cannot cross file systems.
  // mkostemp writes the final name into this string, which the rename and unlink below then use.
  std::string tmpl = (dir / ("." + target.filename().string() + ".tavrin-copy-XXXXXX")).string();
  int out = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (out < 0) {
    auto ec = last_error();
    ::close(in);
    return ec;
  }
  std::error_code ec;
  // The kernel copies (and may share blocks on file systems that can) where it is able; the
  // read/write loop takes over where it is not (other file systems, pipes, old kernels).
  bool in_kernel = true;
  for (;;) {
    // With null offsets the call advances both files' own positions. If the kernel gives up
    // partway, the read/write loop therefore continues where it stopped instead of starting over.
    ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, std::size_t{1} << 30, 0);
    if (n > 0) continue;
    if (n == 0) break;
    if (errno == EINTR) continue;
    // These errors mean the kernel cannot do this kind of copy. Others, such as a full disk, would
    // hit the fallback too and end the copy.
    if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF) {
      in_kernel = false;
    } else {
      ec = last_error();
    }
    break;
  }
  char buf[1 << 16];
  for (; !in_kernel && !ec;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      break;
    }
    if (n == 0) break;
    // write may take less than asked: of 65536 bytes read, a write of 40000 leaves 25536 for the
    // next round.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        ec = last_error();
        break;
      }
      off += w;
    }
    if (ec) break;
  }
  // mkostemp creates the file readable by its owner alone. The source's permission bits are set
  // before the rename, so the target never shows up with the temporary ones.
  if (!ec && ::fchmod(out, st.st_mode & 07777) != 0) ec = last_error();
  // close can report a write error that was delayed, so its result must be known before the
  // rename.
  if (::close(out) != 0 && !ec) ec = last_error();
  ::close(in);
  if (!ec && ::rename(tmpl.c_str(), target.c_str()) != 0) ec = last_error();
  if (ec) ::unlink(tmpl.c_str());
  return ec;
}

std::error_code copy_recursive(const fsys::path& source, const fsys::path& target) {
  std::set<DevIno> descent;
  return copy_tree(source, target, descent);
}

// `source` must be a folder, which copy_with_resolution checks before calling; copy_recursive
// takes either kind.
std::error_code merge_directory(const fsys::path& source, const fsys::path& target) {
  std::set<DevIno> descent;
  return copy_dir_entries(source, target, descent, true);
}

// An item already lying in the destination is no conflict, because copy_with_resolution gives its
// copy a numbered name whatever the resolution. The flag in the result describes the source, not
// what stands at the target.
std::vector<ConflictItem> detect_conflicts(const std::vector<fsys::path>& sources, const fsys::path& destination) {
  std::vector<ConflictItem> out;
  for (const auto& src : sources) {
    auto name = final_component(src);
    if (!name) continue;
    fsys::path target = destination / *name;
    if (!exists_following(target)) continue;
    if (is_same_path(src, target)) continue;
    out.push_back({path_text(*name), is_dir_following(src)});
  }
  return out;
}

// The number goes before the last extension: "a.txt" becomes "a (1).txt", "a.tar.gz" becomes
// "a.tar (1).gz", and ".bashrc", whose leading dot starts no extension, becomes ".bashrc (1)".
std::string next_available_name(const fsys::path& dir, const std::string& name) {
  if (!exists_following(dir / name)) return name;
  std::string stem = name, ext;
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot + 1);
  }
  for (unsigned long n = 1;; ++n) {
    std::string candidate = stem + " (" + std::to_string(n) + ")" + (dot != std::string::npos && dot != 0 ? "." + ext : "");
    if (!exists_following(dir / candidate)) return candidate;
  }
}

// One item's failure is recorded and the rest still run. Abort, like an empty list, touches
// nothing and returns an empty report.
CopyReport copy_with_resolution(const std::vector<fsys::path>& sources, const fsys::path& destination,
                                FileConflictResolution resolution) {
  CopyReport report;
  if (resolution == FileConflictResolution::Abort || sources.empty()) return report;
  for (const auto& src : sources) {
    auto name_path = final_component(src);
    if (!name_path) {
      report.failed.push_back({path_text(src), kInvalidName});
      continue;
    }
    const std::string name = path_text(*name_path);
    auto [cdest, csrc] = canonical_pair(destination, src);
    // Copying "/a/b" into "/a/b/c" would make the walk meet its own output, so a destination at or
    // below the source is refused.
    if (starts_with_components(cdest, csrc)) {
      report.failed.push_back({name, kSelfCopy});
      continue;
    }
    const fsys::path target = destination / *name_path;
    std::error_code ec;
    std::string custom;
    const bool target_exists = exists_following(target);
    if (target_exists && (resolution == FileConflictResolution::KeepBoth || is_same_path(src, target))) {
      // The name on disk is built from the native bytes; `name` is the text form for the report.
      ec = copy_recursive(src, destination / next_available_name(destination, name_path->native()));
    } else if (!target_exists) {
      ec = copy_recursive(src, target);
    } else if (is_dir_following(src)) {
      // From here the target exists and is to be replaced. Folders are merged, so entries found
      // only in the target stay, and a file never takes the place of a folder.
      ec = merge_directory(src, target);
    } else if (is_dir_following(target)) {
      custom = kFileOntoFolder;
    } else {
      ec = copy_file_replacing(src, target);
    }
    if (!custom.empty()) report.failed.push_back({name, custom});
    else if (ec == std::errc::too_many_symbolic_link_levels) report.failed.push_back({name, std::string(kFolderLoop) + ": " + ec.message()});
    else if (ec) report.failed.push_back({name, common::os_error_text(ec)});
    else ++report.copied;
  }
  return report;
}

}  // namespace tavrin_fs::copy_ops
