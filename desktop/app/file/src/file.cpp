/*
 * Serves the app's folder listings, path checks, deletion and the export of a clip's looks as
 * .cube files. The listings check the folder with validate_directory, take raw names from
 * read_names, look each one up on disk, sort by name and hand paths back as common::path_text. The
 * metadata listings of files run sequence detection first, so that a run of frames becomes one
 * item and its frames can be left out of the later loop. The state kept between calls is the look
 * finder, which set_look_finder installs and a mutex guards.
 */
#include <dirent.h>
#include "common/utf8.hpp"
#include "common/file.hpp"
#include "common/os_error.hpp"
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "common/process.hpp"
#include "common/result.hpp"
#include "media_metadata/sequence.hpp"
#include "tavrin/file/file.hpp"

namespace tavrin_app_lib::file {

namespace fsys = std::filesystem;

namespace {

// Follows links, so a link whose target is gone gives nullopt just as a missing path does. On
// failure errno is still the one stat set, and collect reads it right after the call.
std::optional<struct stat> stat_follow(const fsys::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}
// Describes the entry itself: a link is seen as a link here, where stat_follow sees its target.
std::optional<struct stat> stat_own(const fsys::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}
bool is_dir(const fsys::path& p) {
  auto st = stat_follow(p);
  return st && S_ISDIR(st->st_mode);
}
bool is_reg(const fsys::path& p) {
  auto st = stat_follow(p);
  return st && S_ISREG(st->st_mode);
}
// A name that is not valid UTF-8 gives an empty text; the item can still be reached through its
// path field.
std::string name_text(const fsys::path& p) {
  std::string n = p.filename().native();
  return common::valid_utf8(n) ? n : std::string();
}
bool is_hidden(const std::string& raw_name) { return !raw_name.empty() && raw_name.front() == '.'; }

// The folder's entries' names, in the order the system gives them; unreadable entries skipped.
common::Expected<std::vector<std::string>, std::error_code> read_names(const fsys::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  // errno is taken at once, before another call can overwrite it.
  if (!d) return std::unexpected(std::error_code(errno, std::system_category()));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    // Without this skip, collect would enter the folder it is already in through "." and report a
    // link loop.
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  }
  ::closedir(d);
  return names;
}

fsys::path join(const std::string& p, const std::string& name) { return fsys::path(p) / name; }

// Compares bytes, not words or numbers: "Z" comes before "a", and "clip10" before "clip2". Equal
// names, such as several empty ones, keep the order they came in.
void sort_by_name(std::vector<tavrin_fs::FileMetadata>& v) {
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
}
// Looks at the last component only, which suffices because each caller passes entries of a single
// folder.
void sort_paths_by_name(std::vector<fsys::path>& v) {
  std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.filename().native() < b.filename().native(); });
}
// The paths as the texts that lead back to them (common::path_text).
std::vector<std::string> texts(const std::vector<fsys::path>& v) {
  std::vector<std::string> out;
  for (const auto& p : v) out.push_back(common::path_text(p.native()));
  return out;
}

std::optional<std::string> mtime_text(const struct stat& st) { return tavrin_fs::local_rfc3339(st.st_mtim.tv_sec, st.st_mtim.tv_nsec); }

// Mixes two views of a link: the kind comes from its target, size and time from the link itself. A
// link to a folder is therefore listed as a folder, and a link to a file gets no size.
tavrin_fs::FileMetadata create_file_metadata(const fsys::path& path, tavrin_fs::IconCache& cache, bool with_icon) {
  tavrin_fs::FileMetadata m;
  auto own = stat_own(path);
  // Set before the icon and is_video, which both depend on it.
  m.is_directory = is_dir(path);
  if (with_icon) m.icon_path = tavrin_fs::get_file_icon_cached(path, m.is_directory, cache);
  m.name = name_text(path);
  m.path = common::path_text(path.native());
  if (own && S_ISREG(own->st_mode)) m.size = static_cast<std::uint64_t>(own->st_size);
  if (own) m.modified = mtime_text(*own);
  m.is_video = !m.is_directory && media_metadata::video_type::is_video_file(path);
  return m;
}

std::string sequence_display_name(const media_metadata::sequence::ImageSequence& s) { return s.display_name(); }

// Gives one item for each image sequence in the folder, plus the paths of all their frames.
// Callers use that set with is_member to keep the frames from being listed a second time.
std::pair<std::set<fsys::path>, std::vector<tavrin_fs::FileMetadata>> sequence_file_items(const fsys::path& dir,
                                                                                       tavrin_fs::IconCache& cache,
                                                                                       bool with_icon) {
  std::set<fsys::path> members;
  std::vector<tavrin_fs::FileMetadata> out;
  for (const auto& seq : media_metadata::sequence::detect_in_dir(dir)) {
    if (seq.frames.empty()) continue;
    std::uint64_t total = 0;
    std::optional<timespec> latest;
    for (const auto& f : seq.frames) {
      auto st = stat_follow(f);
      // A frame that cannot be looked up adds nothing to size or time, yet still goes into members
      // below.
      if (!st) continue;
      total += static_cast<std::uint64_t>(st->st_size);
      const timespec t = st->st_mtim;
      // Keeps the newest time, by seconds first and nanoseconds on a tie: with latest at 100 s 9
      // ns, a frame at 100 s 5 ns is earlier and is passed over.
      if (!latest || !(t.tv_sec < latest->tv_sec || (t.tv_sec == latest->tv_sec && t.tv_nsec < latest->tv_nsec))) latest = t;
    }
    tavrin_fs::FileMetadata m;
    m.name = sequence_display_name(seq);
    // The first frame's path stands for the whole sequence.
    m.path = common::path_text(seq.first_frame().native());
    m.size = total;
    if (latest) m.modified = tavrin_fs::local_rfc3339(latest->tv_sec, latest->tv_nsec);
    m.is_video = true;
    if (with_icon) m.icon_path = tavrin_fs::get_file_icon_cached(seq.first_frame(), false, cache);
    out.push_back(std::move(m));
    for (const auto& f : seq.frames) members.insert(f);
  }
  return {std::move(members), std::move(out)};
}

// The second lookup is for a folder given with dot parts: "/m/./s/f.0001.exr" is then also sought
// as "/m/s/f.0001.exr".
bool is_member(const std::set<fsys::path>& members, const fsys::path& p) {
  // Paths compare component by component.
  return members.contains(p) || members.contains(p.lexically_normal());
}

}  // namespace

// A kind that does not return inside the switch ends as a general error that keeps its message.
error::Error to_app_error(const tavrin_fs::error::Error& e) {
  switch (e.kind) {
    case tavrin_fs::error::Kind::PathNotFound: return error::Error::not_found(e.message);
    case tavrin_fs::error::Kind::InvalidPath: return error::Error::invalid_parameters(e.message);
    case tavrin_fs::error::Kind::CommandFailed: break;
  }
  return error::Error::other(e.message);
}

error::Result<fsys::path> validate_directory(const fsys::path& p) {
  TAVRIN_TRY_VOID_MAP(tavrin_fs::ensure_directory_exists(p), to_app_error);
  return p;
}

// Folders first, then regular files, each group sorted by name; hidden entries are included. Links
// count as what they point to, and entries of another kind, such as a FIFO, are left out.
error::Result<std::vector<std::string>> list_directory_items(const std::string& p) {
  TAVRIN_TRY_VOID(validate_directory(p));
  auto names = TAVRIN_TRY_MAP(read_names(p), error::Error::io);
  std::vector<fsys::path> dirs, files;
  for (const auto& n : names) {
    auto path = join(p, n);
    auto st = stat_follow(path);
    // A link without a target, or an entry removed since the names were read, is dropped rather
    // than failing the listing.
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) dirs.push_back(path);
    else if (S_ISREG(st->st_mode)) files.push_back(path);
  }
  sort_paths_by_name(dirs);
  sort_paths_by_name(files);
  auto out = texts(dirs);
  for (auto& f : texts(files)) out.push_back(std::move(f));
  return out;
}

// Unlike list_directory_items, this drops no entry for its kind: whatever is not a folder, a
// dangling link included, lands in others.
error::Result<std::vector<tavrin_fs::FileMetadata>> list_directory_items_with_metadata(const std::string& p) {
  TAVRIN_TRY_VOID(validate_directory(p));
  tavrin_fs::IconCache cache;
  auto [members, seq_items] = sequence_file_items(p, cache, true);
  auto names = TAVRIN_TRY_MAP(read_names(p), error::Error::io);
  // others starts with the sequences, so the sort below places them among the single files by
  // name.
  std::vector<tavrin_fs::FileMetadata> dirs, others = std::move(seq_items);
  for (const auto& n : names) {
    auto path = join(p, n);
    if (is_member(members, path)) continue;
    auto m = create_file_metadata(path, cache, true);
    (m.is_directory ? dirs : others).push_back(std::move(m));
  }
  sort_by_name(dirs);
  sort_by_name(others);
  for (auto& o : others) dirs.push_back(std::move(o));
  return dirs;
}

// Frames are not folded into sequences here: each file is judged alone by is_video_file.
error::Result<std::vector<std::string>> list_video_files(const std::string& p) {
  TAVRIN_TRY_VOID(validate_directory(p));
  auto names = TAVRIN_TRY_MAP(read_names(p), error::Error::io);
  std::vector<fsys::path> files;
  for (const auto& n : names) {
    // Tested on the raw name before the path is looked up, which spares hidden entries a stat.
    if (is_hidden(n)) continue;
    auto path = join(p, n);
    if (is_reg(path) && media_metadata::video_type::is_video_file(path)) files.push_back(path);
  }
  sort_paths_by_name(files);
  return texts(files);
}

error::Result<std::vector<tavrin_fs::FileMetadata>> list_video_files_with_metadata(const std::string& p) {
  TAVRIN_TRY_VOID(validate_directory(p));
  tavrin_fs::IconCache cache;
  // out already holds the sequence items; single videos are added to it and everything is sorted
  // together. Icons are off, so the cache only satisfies the signature.
  auto [members, out] = sequence_file_items(p, cache, false);
  auto names = TAVRIN_TRY_MAP(read_names(p), error::Error::io);
  for (const auto& n : names) {
    if (is_hidden(n)) continue;
    auto path = join(p, n);
    if (!is_reg(path) || !media_metadata::video_type::is_video_file(path) || is_member(members, path)) continue;
    out.push_back(create_file_metadata(path, cache, false));
  }
  sort_by_name(out);
  return out;
}

// A link to a folder counts as a folder, since is_dir follows it.
error::Result<std::vector<std::string>> list_folders(const std::string& p) {
  TAVRIN_TRY_VOID(validate_directory(p));
  auto names = TAVRIN_TRY_MAP(read_names(p), error::Error::io);
  std::vector<fsys::path> dirs;
  for (const auto& n : names)
    if (!is_hidden(n) && is_dir(join(p, n))) dirs.push_back(join(p, n));
  sort_paths_by_name(dirs);
  return texts(dirs);
}

error::Result<std::vector<tavrin_fs::FileMetadata>> list_folders_with_metadata(const std::string& p) {
  TAVRIN_TRY_VOID(validate_directory(p));
  auto names = TAVRIN_TRY_MAP(read_names(p), error::Error::io);
  tavrin_fs::IconCache cache;
  std::vector<tavrin_fs::FileMetadata> out;
  for (const auto& n : names)
    if (!is_hidden(n) && is_dir(join(p, n))) out.push_back(create_file_metadata(join(p, n), cache, false));
  sort_by_name(out);
  return out;
}

error::Result<FsStat> fs_stat(const std::string& path) {
  struct stat st {};
  // The failure names the path, as fs_read_text_file's does.
  if (::stat(path.c_str(), &st) != 0)
    return std::unexpected(error::Error::io_text(path + ": " + common::os_error_text(errno)));
  FsStat s;
  s.is_file = S_ISREG(st.st_mode);
  s.is_dir = S_ISDIR(st.st_mode);
  // Only a regular file has its size reported; a folder or device gives 0.
  s.size = s.is_file ? static_cast<std::uint64_t>(st.st_size) : 0;
  return s;
}

// Once open, the descriptor belongs to this function, so a new early return must close it too.
error::Result<std::string> fs_read_text_file(const std::string& path) {
  // The failure names the file: "/a/b.txt: No such file or directory (os error 2)".
  auto failed = [&](std::error_code code) { return error::Error::io_text(path + ": " + common::os_error_text(code)); };
  const int fd = TAVRIN_TRY_MAP(common::open_regular_file(path), [&](std::error_code code) {
    if (code == std::errc::invalid_argument) return error::Error::io_text(path + " is not a regular file");
    return failed(code);
  });
  // A text file read whole for the interface: far larger than any text a person edits is refused.
  constexpr std::size_t kMaxTextBytes = std::size_t{64} << 20;
  std::string data;
  char buf[65536];
  ssize_t n = 0;
  // An interrupted read is tried again; 0 ends the loop at the end of the file, and another
  // negative result ends it as a failure.
  while ((n = ::read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
    if (n <= 0) continue;
    // Checked before the append, so data never grows past the limit: a file of exactly 67108864
    // bytes is read, one byte more is refused.
    if (data.size() + static_cast<std::size_t>(n) > kMaxTextBytes) {
      ::close(fd);
      return std::unexpected(error::Error::io_text(path + " is larger than " + std::to_string(kMaxTextBytes) + " bytes"));
    }
    data.append(buf, static_cast<std::size_t>(n));
  }
  // Saved before close, which may change errno; it has a meaning only when n is negative.
  const int e = errno;
  ::close(fd);
  if (n < 0) return std::unexpected(failed(std::error_code(e, std::system_category())));
  // The check waits for the whole text because a character of several bytes can be split between
  // two reads.
  if (!common::valid_utf8(data)) return std::unexpected(error::Error::io_text("stream did not contain valid UTF-8"));
  return data;
}

// Keeps the order and duplicates of the input. A link whose target is gone counts as missing.
std::vector<std::string> fs_filter_missing_paths(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths)
    if (!stat_follow(p)) out.push_back(common::path_text(p));  // named as it was given: by its text
  return out;
}

error::Result<void> delete_file_or_folder(const std::string& path) {
  auto st = stat_follow(path);
  if (!st) return std::unexpected(error::Error::not_found(path));
  // Needed beside st, which follows links: a link to a folder looks like a folder there, and
  // remove_all must be kept for real ones.
  auto own = stat_own(path);
  std::error_code ec;
  // A link is removed as a link, whatever it points to.
  if (S_ISDIR(st->st_mode) && own && !S_ISLNK(own->st_mode)) fsys::remove_all(path, ec);
  else if (::unlink(path.c_str()) != 0) ec = std::error_code(errno, std::system_category());
  if (ec) return std::unexpected(error::Error::io(ec));
  return {};
}

namespace {
using DevIno = std::pair<dev_t, ino_t>;

// Takes the last extension in any ASCII case: "grade.DRX" passes, "grade.drx.bak" does not, and
// neither does ".drx", whose only dot is its first character.
bool is_drx(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "drx";
}

// Walks depth first and adds one group for each folder that directly holds matching files, a
// parent before its subfolders. descent holds the folders from the start down to the current one,
// by device and inode, so a link back to an ancestor is caught whatever path leads to it. Siblings
// that lead to one folder are no loop, and each lists it.
std::error_code collect(const fsys::path& root, const fsys::path& folder, std::vector<DrxFileGroup>& groups,
                        std::set<DevIno>& descent) {
  auto fst = stat_follow(folder);
  if (!fst) return {errno, std::system_category()};
  DevIno id{fst->st_dev, fst->st_ino};
  // The id belongs to an ancestor's call here, so it must stay in the set; the later exits erase
  // their own.
  if (!descent.insert(id).second) return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  auto names = read_names(folder);
  if (!names) {
    descent.erase(id);
    return names.error();
  }
  std::vector<fsys::path> subs;
  std::vector<DrxFileItem> items;
  for (const auto& n : *names) {
    auto path = folder / n;
    auto st = stat_follow(path);
    if (!st) continue;
    if (S_ISDIR(st->st_mode)) subs.push_back(path);
    else if (S_ISREG(st->st_mode) && is_drx(n)) items.push_back({name_text(path), common::path_text(path.native())});
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  if (!items.empty()) {
    std::string label;
    // The root's own group keeps an empty label. The normalized comparison covers spellings such
    // as "/g/." for "/g/".
    if (folder.native() != root.native() && folder.lexically_normal() != root.lexically_normal()) {
      // With root "/g" and folder "/g/day1/cam" the label is "day1/cam"; a folder that does not
      // lie under root is labelled with its own name.
      auto rel = folder.lexically_relative(root);
      if (!rel.empty() && *rel.begin() != "..") label = common::lossy_utf8(rel.generic_string());
      else label = name_text(folder);
    }
    groups.push_back({std::move(label), std::move(items)});
  }
  sort_paths_by_name(subs);
  // The first failure below stops the whole walk and is passed up; groups added before it remain
  // in the caller's vector.
  std::error_code ec;
  for (const auto& s : subs)
    if ((ec = collect(root, s, groups, descent))) break;
  descent.erase(id);
  return ec;
}
}  // namespace

// Starts each walk with an empty descent. Labels are relative to root, which may differ from the
// folder where the walk begins.
std::error_code collect_drx_files_grouped(const fsys::path& root, const fsys::path& folder, std::vector<DrxFileGroup>& groups) {
  std::set<DevIno> descent;
  return collect(root, folder, groups, descent);
}

error::Result<std::vector<DrxFileGroup>> list_drx_files_grouped(const std::string& p) {
  TAVRIN_TRY_VOID(validate_directory(p));
  std::vector<DrxFileGroup> groups;
  // On failure the groups gathered so far are discarded with the local vector.
  if (auto ec = collect_drx_files_grouped(p, p, groups)) return std::unexpected(error::Error::io(ec));
  return groups;
}

// ---- looks

namespace {
std::mutex finder_m;
// Read and replaced only under finder_m. While it is unset, find_embedded_looks answers an empty
// list, not an error.
LookFinder finder;
}  // namespace

// For clip "A001" and look "Warm" this gives "A001_Warm", or "A001_Warm_cdl" for a CDL.
std::string EmbeddedLook::file_stem(const std::string& clip_stem) const {
  return clip_stem + "_" + name + (is_cdl ? "_cdl" : "");
}

// look.size and look.table must agree: a cube of size 33 needs 33 × 33 × 33 × 3 = 107811 values,
// written in the order the table holds them.
std::string cube_text(const EmbeddedLook& look) {
  // Quotes are left out because one inside the name would end the quoted TITLE early.
  std::string title;
  for (char c : look.name)
    if (c != '"') title.push_back(c);
  std::string out = fmt::format("TITLE \"{}\"\nLUT_3D_SIZE {}\nDOMAIN_MIN 0.0 0.0 0.0\nDOMAIN_MAX 1.0 1.0 1.0\n\n", title, look.size);
  // Only full triples are written: a table of 7 values gives two lines and the last value is left
  // out.
  for (std::size_t i = 0; i + 2 < look.table.size(); i += 3)
    out += fmt::format("{:.6f} {:.6f} {:.6f}\n", look.table[i], look.table[i + 1], look.table[i + 2]);
  return out;
}

// Turns slashes and control characters into "_", so "Day/Night" becomes "Day_Night" and stays one
// path component. Bytes from 0x80 up are kept, which preserves UTF-8 names.
std::string safe_file_component(std::string_view name) {
  std::string out;
  for (char c : name) {
    // Where char is signed, those high bytes would be negative and count as below 0x20 without
    // this cast.
    const auto u = static_cast<unsigned char>(c);
    out.push_back(c == '/' || u < 0x20 || u == 0x7F ? '_' : c);
  }
  // These two names would mean a folder rather than a file.
  if (out == "." || out == "..") out = "_";
  return out;
}

common::Expected<std::vector<EmbeddedLook>, std::string> find_embedded_looks(const fsys::path& clip) {
  // Copied under the lock and called after its release, so a long search does not hold up
  // set_look_finder, and a finder may itself call it without deadlock.
  LookFinder f;
  {
    std::lock_guard lock(finder_m);
    f = finder;
  }
  if (f) return f(clip);
  return std::vector<EmbeddedLook>{};
}

// A search already running finishes with the finder it copied.
void set_look_finder(LookFinder f) {
  std::lock_guard lock(finder_m);
  finder = std::move(f);
}

// Stops at the first look that cannot be written; files finished before it stay in the folder.
error::Result<std::vector<std::string>> export_looks_to_dir(const fsys::path& clip, const fsys::path& dir) {
  auto looks = TAVRIN_TRY_MAP(find_embedded_looks(clip), error::Error::metadata);
  std::vector<std::string> out;
  // Leaves before the folder is created, so a clip without looks makes no empty folder.
  if (looks.empty()) return out;
  std::string stem = clip.stem().native();
  if (clip.filename().empty() || stem.empty() || !common::valid_utf8(stem)) stem = "clip";
  std::error_code ec;
  fsys::create_directories(dir, ec);
  // An error is passed over when the folder is there all the same.
  if (ec && !is_dir(dir)) return std::unexpected(error::Error::io(ec));
  for (const auto& look : looks) {
    // The look's name comes from the clip: it never leads outside the chosen folder.
    fsys::path file = dir / (safe_file_component(look.file_stem(stem)) + ".cube");
    // An earlier export under the same name is replaced.
    std::ofstream os(file, std::ios::binary | std::ios::trunc);
    // The stream need not set errno when opening fails, so EIO stands in for a zero.
    if (!os) return std::unexpected(error::Error::io(std::error_code(errno ? errno : EIO, std::system_category())));
    os << cube_text(look);
    // Closing flushes what is still buffered, so a full disk may show only now; the check has to
    // come after it.
    os.close();
    if (!os) return std::unexpected(error::Error::io(std::make_error_code(std::errc::io_error)));
    out.push_back(common::path_text(file.native()));
  }
  return out;
}

}  // namespace tavrin_app_lib::file
