/*
 * Keeps pictures on disk under names built from a hash and a picture kind, and finds, reads,
 * lists, measures and deletes them. Functions that touch the disk for a single hash first check it
 * with plain_hash, then get the path from thumbnail_path, so writer and readers agree on the
 * place. The folder tree is the only record: memory holds just a counter for temporary names, so
 * each call sees the disk as it is then. collect_garbage joins the parts: it lists hashes with
 * read_thumbnail_dir, spares those in use or too young, and hands the rest to remove_thumbnails.
 */
#include "common/result.hpp"
#include "media_index/thumbnail_cache.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include <common/file.hpp>
#include <common/log.hpp>
#include <common/utf8.hpp>

#include "media_index/error.hpp"
#include "tavrin_fs/owned_removal.hpp"

namespace media_index::thumbnail_cache {

namespace {

constexpr const char* kThumbnailCacheTarget = "media_index::thumbnail_cache";
// The order matters to locate, which returns the first kind found: a user's frame wins over a
// ResolveFirstFrame picture, and that over an Auto one. Deletion and the age check walk the same
// list, so a kind left out here would be neither found nor collected.
constexpr ThumbKind kPriority[] = {ThumbKind::UserFrame, ThumbKind::ResolveFirstFrame, ThumbKind::Auto};

// Call it straight after the failed system call, before another call can overwrite errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// A hash names files and a folder inside the cache: only letters and digits, so that no text of a
// caller reaches outside the root ("..", "/").
bool plain_hash(std::string_view hash) {
  if (hash.empty()) return false;
  for (char c : hash)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

std::error_code invalid_hash() { return std::make_error_code(std::errc::invalid_argument); }

// Follows links, and gives nullopt for any failure, so a file that is absent and one that cannot
// be reached look the same to callers.
std::optional<struct stat> stat_follow(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return st;
}

// Narrower than plain_hash, which also takes g to z: names with those letters are not listed by
// read_thumbnail_dir. An empty text passes, so the caller rules it out first.
bool is_hex(std::string_view s) {
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  return true;
}


// Atomic because threads may write at once; together with the process id in the name it keeps two
// writers of the same hash and kind off each other's temporary file.
std::atomic<std::uint64_t> g_tmp_counter{0};

}  // namespace

// Each suffix is empty or starts with a dot, which lets read_thumbnail_dir recover the hash by
// cutting a name at its first dot.
std::string_view suffix(ThumbKind kind) {
  switch (kind) {
    case ThumbKind::Auto: return "";
    case ThumbKind::ResolveFirstFrame: return ".dr";
    case ThumbKind::UserFrame: return ".f";
  }
  return "";
}

// Hash "ab12cd" with ResolveFirstFrame gives root/ab/ab12cd.dr.webp. The hash is not checked here;
// callers must have done so.
std::filesystem::path thumbnail_path(const std::filesystem::path& root, std::string_view hash, ThumbKind kind) {
  std::string dir(hash.substr(0, 2));
  return root / dir / fmt::format("{}{}.webp", hash, suffix(kind));
}

bool exists(const std::filesystem::path& root, std::string_view hash, ThumbKind kind) {
  if (!plain_hash(hash)) return false;
  auto st = stat_follow(thumbnail_path(root, hash, kind));
  return st && S_ISREG(st->st_mode);
}

std::optional<ThumbLocation> locate(const std::filesystem::path& root, std::string_view hash) {
  if (!plain_hash(hash)) return std::nullopt;
  for (ThumbKind kind : kPriority) {
    auto path = thumbnail_path(root, hash, kind);
    auto st = stat_follow(path);
    if (!st || !S_ISREG(st->st_mode)) continue;
    // A time before 1970 becomes 0 rather than wrapping to a huge unsigned number.
    std::uint64_t mtime = st->st_mtim.tv_sec > 0 ? static_cast<std::uint64_t>(st->st_mtim.tv_sec) : 0;
    return ThumbLocation{std::move(path), mtime, kind};
  }
  return std::nullopt;
}

IoResult write_thumbnail(const std::filesystem::path& root, std::string_view hash, ThumbKind kind,
                         std::span<const std::uint8_t> bytes) {
  if (!plain_hash(hash)) return std::unexpected(invalid_hash());
  const auto final_path = thumbnail_path(root, hash, kind);
  const auto dir = final_path.parent_path();
  // The pictures show the user's footage: the folders are the user's only (0700), as each file is (0600).
  if (auto ec = common::create_private_directories(dir)) return std::unexpected(ec);
  // A shard folder that is a link leads out of the cache: nothing is written through it.
  if (!tavrin_fs::owned::resolves_inside(root, dir)) return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  // A hidden name: the listing of hashes passes over it, and a crash leaves no picture behind.
  const auto tmp = dir / fmt::format(".{}{}.webp.tmp.{}.{}", hash, suffix(kind), ::getpid(), g_tmp_counter++);
  // O_EXCL makes the open fail if the name is already there, so an existing file is never written
  // over.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(last_error());
  std::error_code ec;
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      break;
    }
    // A write may take fewer bytes than asked, so the loop resumes after those already written.
    done += static_cast<std::size_t>(n);
  }
  // An error reported only at close also counts, and must be known before the rename; an earlier
  // write error is kept as the cause.
  if (::close(fd) != 0 && !ec) ec = last_error();
  // Both names are in one folder, so the rename replaces an old picture in one step: a reader
  // meets the old file or the complete new one.
  if (!ec && ::rename(tmp.c_str(), final_path.c_str()) != 0) ec = last_error();
  if (ec) {
    ::unlink(tmp.c_str());
    return std::unexpected(ec);
  }
  return {};
}

common::Expected<std::vector<std::uint8_t>, std::error_code> read_thumbnail(const std::filesystem::path& root,
                                                                         std::string_view hash, ThumbKind kind) {
  if (!plain_hash(hash)) return std::unexpected(invalid_hash());
  auto fd = TAVRIN_TRY(common::open_regular_file(thumbnail_path(root, hash, kind)));
  std::vector<std::uint8_t> out;
  std::uint8_t buf[16384];
  std::error_code ec;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      break;
    }
    if (n == 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  // A read that broke off yields the error, not the bytes gathered so far.
  if (ec) return std::unexpected(ec);
  return out;
}

IoResult remove_thumbnail_file(const std::filesystem::path& root, std::string_view hash, ThumbKind kind) {
  if (!plain_hash(hash)) return std::unexpected(invalid_hash());
  // Never through a link planted in the cache: the file goes only from below the root.
  auto r = tavrin_fs::owned::remove_inside(root, thumbnail_path(root, hash, kind));
  if (!r) {
    if (r.error().why == tavrin_fs::owned::Refusal::Failed) return std::unexpected(r.error().code);
    return std::unexpected(std::make_error_code(std::errc::operation_not_permitted));
  }
  return {};
}

void remove_thumbnails(const std::filesystem::path& root, const std::vector<std::string>& hashes) {
  for (const auto& hash : hashes) {
    for (ThumbKind kind : kPriority) {
      if (auto r = remove_thumbnail_file(root, hash, kind); !r) {
        common::log::warn(kThumbnailCacheTarget, "[MediaIndex] Failed to delete orphan thumbnail {}: {}", common::lossy_utf8(hash),
                          error::io_text(r.error()));
        // One failure ends the work on this hash, leaving its later kinds in place, and the loop
        // goes on with the next hash.
        break;
      }
    }
  }
}

common::Expected<std::set<std::string>, std::error_code> read_thumbnail_dir(const std::filesystem::path& root) {
  std::set<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(root, ec), end;
  if (ec) {
    // A cache that was never created is an empty one, not an error.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return std::unexpected(ec);
  }
  for (; it != end; it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    // The entry's own type: a link to a folder is not a folder of the cache.
    auto type = it->symlink_status(ec).type();
    if (ec) return std::unexpected(ec);
    if (type != std::filesystem::file_type::directory) continue;
    std::filesystem::directory_iterator sub(it->path(), ec);
    if (ec) return std::unexpected(ec);
    for (; sub != end; sub.increment(ec)) {
      if (ec) return std::unexpected(ec);
      std::string name = common::lossy_utf8(sub->path().filename().native());
      auto dot = name.find('.');
      // Skips names without a dot and hidden ones, such as the temporary files of write_thumbnail.
      if (dot == std::string::npos || dot == 0) continue;
      std::string_view part(name.data(), dot);
      // "ab12cd.webp" and "ab12cd.f.webp" both give "ab12cd", which the set holds once.
      if (is_hex(part)) out.emplace(part);
    }
    // A failed increment turns the iterator into the end one, so the loop stops without reaching
    // its own check; the error is caught here.
    if (ec) return std::unexpected(ec);
  }
  if (ec) return std::unexpected(ec);
  return out;
}

IoResult clear_thumbnail_dir(const std::filesystem::path& root) {
  // Links inside (and a link in the root's place) go as links, never their targets.
  TAVRIN_TRY_VOID_MAP(tavrin_fs::owned::remove_tree(root), [](const tavrin_fs::owned::RemovalError& e) { return e.code; });
  return {};
}

// Best effort: folders and entries that cannot be read are left out of the sum. lstat counts a
// link by its own size and does not descend through it; folders add nothing themselves.
std::uint64_t thumbnail_dir_size(const std::filesystem::path& root) {
  std::uint64_t total = 0;
  std::vector<std::filesystem::path> stack{root};
  while (!stack.empty()) {
    auto dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      if (S_ISDIR(st.st_mode)) stack.push_back(it->path());
      else total += static_cast<std::uint64_t>(st.st_size);
    }
  }
  return total;
}

std::uint32_t collect_garbage(const std::filesystem::path& root, const std::set<std::string>& in_use,
                              std::uint64_t min_age_secs) {
  auto present = read_thumbnail_dir(root);
  // A listing that failed counts as empty, so nothing is deleted on partial knowledge and the
  // result is 0.
  std::set<std::string> hashes = present ? std::move(*present) : std::set<std::string>{};
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> orphans;
  for (const auto& hash : hashes) {
    if (in_use.contains(hash)) continue;
    bool keep = false;
    // With a minimum age of 0 no file times are looked at, and each hash not in use goes.
    if (min_age_secs > 0) {
      for (ThumbKind kind : kPriority) {
        auto st = stat_follow(thumbnail_path(root, hash, kind));
        if (!st) continue;
        auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st->st_mtim.tv_sec) +
                                                           std::chrono::nanoseconds(st->st_mtim.tv_nsec));
        // A time in the future does not protect the hash; past this line the age is not negative,
        // so the cast below keeps its value.
        if (mtime > now) continue;
        auto age = std::chrono::duration_cast<std::chrono::seconds>(now - mtime).count();
        // One young file keeps all kinds of its hash: with a minimum of 3600, a user frame 600
        // seconds old also spares a week-old Auto picture.
        if (static_cast<std::uint64_t>(age) < min_age_secs) {
          keep = true;
          break;
        }
      }
    }
    if (!keep) orphans.push_back(hash);
  }
  // The set is already in ascending text order.
  remove_thumbnails(root, orphans);
  // Counts the hashes chosen for deletion, not files; failed removals are only logged and still
  // count.
  return static_cast<std::uint32_t>(orphans.size());
}

}  // namespace media_index::thumbnail_cache
