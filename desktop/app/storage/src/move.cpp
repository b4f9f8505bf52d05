// Moving the user data folder: checks, rename or copy, store, rewrite, and only then clean up.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <cerrno>
#include <utility>
#include <vector>

#include "common/file.hpp"
#include "common/result.hpp"
#include "log.hpp"
#include "tavrin/storage/storage_paths.hpp"

namespace tavrin_app_lib::storage_paths {

namespace log = storage_detail;
using storage_detail::kPathsTarget;
namespace fs = std::filesystem;

namespace {

Failure invalid(std::string message) { return Failure{FailureKind::InvalidParameters, std::move(message)}; }
Failure other(std::string message) { return Failure{FailureKind::Other, std::move(message)}; }

constexpr std::string_view kMoveRunning = "数据目录迁移正在进行中，请等待完成后再试";

std::error_code last_error() { return {errno, std::generic_category()}; }

std::atomic<bool> g_move_running{false};

// The lock that keeps the moves of two processes apart; released when the file is closed.
class ProcessLock {
public:
  ProcessLock() = default;
  ProcessLock(const ProcessLock&) = delete;
  ProcessLock& operator=(const ProcessLock&) = delete;
  ~ProcessLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  common::Expected<void, Failure> take(const fs::path& file) {
    // The data folder, made the user's only when missing; what fails here, the opening tells.
    (void)common::create_private_directories(file.parent_path());
    fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return std::unexpected(other(fmt::format("锁定数据目录迁移失败 {}: {}", path_text(file), last_error().message())));
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      if (errno == EWOULDBLOCK) return std::unexpected(invalid(std::string(kMoveRunning)));
      return std::unexpected(other(fmt::format("锁定数据目录迁移失败 {}: {}", path_text(file), last_error().message())));
    }
    return {};
  }

private:
  int fd_ = -1;
};

// Makes a rename or a new entry in the folder durable.
void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  if (::fsync(fd) != 0) {
    const auto ec = last_error();
    log::warn(kPathsTarget, "[storage] fsync {} failed: {}", path_text(dir), ec.message());
  }
  ::close(fd);
}

// Owner (where the process may give it), permission bits and times of a copied entry. A failure
// leaves the copy private to the user, never more open than its source.
void keep_metadata(const fs::path& dst, const struct stat& st, bool is_link) {
  const int flags = is_link ? AT_SYMLINK_NOFOLLOW : 0;
  (void)::fchownat(AT_FDCWD, dst.c_str(), st.st_uid, st.st_gid, flags);
  if (!is_link) (void)::chmod(dst.c_str(), st.st_mode & 07777);
  const timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::utimensat(AT_FDCWD, dst.c_str(), times, flags);
}

std::error_code copy_regular_file(const fs::path& src, const fs::path& dst, const struct stat& st) {
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (in < 0) return last_error();
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    const auto ec = last_error();
    ::close(in);
    return ec;
  }
  std::error_code ec;
  std::vector<char> buffer(1 << 20);
  for (;;) {
    const ssize_t n = ::read(in, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ec = last_error();
      break;
    }
    if (n == 0) break;
    for (ssize_t done = 0; done < n && !ec;) {
      const ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) ec = last_error();
      else done += w;
    }
    if (ec) break;
  }
  if (!ec) {
    // As keep_metadata: a failure leaves the copy private to the user.
    (void)::fchown(out, st.st_uid, st.st_gid);
    (void)::fchmod(out, st.st_mode & 07777);
    const timespec times[2] = {st.st_atim, st.st_mtim};
    (void)::futimens(out, times);
    // On the disk before the source can be deleted.
    if (::fsync(out) != 0) ec = last_error();
  }
  if (::close(out) != 0 && !ec) ec = last_error();
  ::close(in);
  if (ec) ::unlink(dst.c_str());
  return ec;
}

class MoveGuard {
public:
  MoveGuard() : owns_(!g_move_running.exchange(true)) {}
  ~MoveGuard() {
    if (owns_) g_move_running.store(false);
  }
  MoveGuard(const MoveGuard&) = delete;
  MoveGuard& operator=(const MoveGuard&) = delete;
  bool owns() const { return owns_; }

private:
  bool owns_;
};

// The path with repeated separators and "." components folded, for comparing folders.
fs::path comparable(std::string_view text) { return fs::path(normalize(text)).lexically_normal(); }

bool is_inside(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return i != inner.end();
}

// Whether an existing target holds nothing; failures carry the texts of the check.
common::Expected<bool, Failure> is_empty_folder(const fs::path& target) {
  DIR* stream = ::opendir(target.c_str());
  if (!stream) return std::unexpected(other(fmt::format("读取新目录失败: {}", std::generic_category().message(errno))));
  bool empty = true;
  errno = 0;
  while (const dirent* entry = ::readdir(stream)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      empty = false;
      break;
    }
  }
  const int read_error = errno;
  ::closedir(stream);
  if (empty && read_error != 0)
    return std::unexpected(other(fmt::format("枚举新目录失败: {}", std::generic_category().message(read_error))));
  return empty;
}

// Takes away a copy made by the move. A target given as a link to a folder keeps its link and
// loses only what was copied into the folder.
void discard_copy(const fs::path& target) {
  std::error_code ec;
  if (fs::is_symlink(target, ec)) {
    std::vector<fs::path> copied;
    for (fs::directory_iterator it(target, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      copied.push_back(it->path());
    for (const auto& p : copied) fs::remove_all(p, ec);
    return;
  }
  fs::remove_all(target, ec);
}

}  // namespace

common::Expected<CopyReport, Failure> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::create_directories(to, ec);
  if (ec) return std::unexpected(other(fmt::format("创建目录失败 {}: {}", path_text(to), ec.message())));

  CopyReport report;
  // Folders get their metadata at the end, once nothing is written into them any more.
  std::vector<std::pair<fs::path, struct stat>> folders;
  struct stat root{};
  if (::stat(from.c_str(), &root) == 0) folders.emplace_back(to, root);

  std::vector<std::pair<fs::path, fs::path>> pending{{from, to}};
  while (!pending.empty()) {
    auto [src_dir, dst_dir] = std::move(pending.back());
    pending.pop_back();
    fs::directory_iterator it(src_dir, ec);
    if (ec) return std::unexpected(other(fmt::format("读取目录 {} 失败: {}", path_text(src_dir), ec.message())));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const fs::path src = it->path();
      const fs::path dst = dst_dir / src.filename();
      struct stat st{};
      if (::lstat(src.c_str(), &st) != 0)
        return std::unexpected(other(fmt::format("获取文件类型失败: {}", last_error().message())));
      if (S_ISDIR(st.st_mode)) {
        if (::mkdir(dst.c_str(), 0700) != 0 && errno != EEXIST)
          return std::unexpected(other(fmt::format("创建子目录失败: {}", last_error().message())));
        folders.emplace_back(dst, st);
        pending.emplace_back(src, dst);
      } else if (S_ISREG(st.st_mode)) {
        if (const auto failed = copy_regular_file(src, dst, st))
          return std::unexpected(
              other(fmt::format("复制文件 {} -> {} 失败: {}", path_text(src), path_text(dst), failed.message())));
      } else if (S_ISLNK(st.st_mode)) {
        const fs::path target = fs::read_symlink(src, ec);
        if (!ec) fs::create_symlink(target, dst, ec);
        if (ec)
          return std::unexpected(
              other(fmt::format("复制符号链接 {} -> {} 失败: {}", path_text(src), path_text(dst), ec.message())));
        keep_metadata(dst, st, true);
      } else if (S_ISFIFO(st.st_mode)) {
        if (::mkfifo(dst.c_str(), st.st_mode & 07777) != 0) report.not_copied.push_back(path_text(src));
        else keep_metadata(dst, st, false);
      } else {
        // Sockets and device nodes belong to whoever created them; they cannot be carried over.
        report.not_copied.push_back(path_text(src));
      }
    }
    if (ec) return std::unexpected(other(fmt::format("枚举失败: {}", ec.message())));
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    keep_metadata(it->first, it->second, false);
    sync_folder(it->first);
  }
  return report;
}

common::Expected<void, Failure> move_user_data_dir(const MoveHooks& hooks, std::string_view given) {
  MoveGuard guard;
  if (!guard.owns()) return std::unexpected(invalid(std::string(kMoveRunning)));
  ProcessLock process_lock;
  if (!hooks.lock_file.empty())
    TAVRIN_TRY_VOID(process_lock.take(hooks.lock_file));
  if (hooks.reload_setting) hooks.reload_setting();

  // The folders' bytes for the file system, their texts for the setting, the rows and the messages.
  const std::string target_bytes(trim_unicode(given));
  if (target_bytes.empty()) return std::unexpected(invalid("路径不能为空"));
  if (!target_bytes.starts_with('/')) return std::unexpected(invalid("必须是绝对路径"));

  auto current_dir = TAVRIN_TRY(hooks.current_dir());
  const fs::path current = current_dir;
  const std::string old_text = path_text(current);

  const fs::path target_cmp = comparable(target_bytes);
  const fs::path current_cmp = comparable(current.native());
  if (target_cmp == current_cmp) return hooks.store_path(target_bytes);
  if (is_inside(target_cmp, current_cmp)) return std::unexpected(invalid("新目录不能位于当前数据目录内部"));
  // Through a symbolic link the text can hide that the target is the current folder or inside it:
  // compare where both really are (the nearest existing ancestor resolved).
  {
    std::error_code target_ec, current_ec;
    const fs::path target_real = fs::weakly_canonical(target_cmp, target_ec);
    const fs::path current_real = fs::weakly_canonical(current_cmp, current_ec);
    if (!target_ec && !current_ec && (target_real == current_real || is_inside(target_real, current_real)))
      return std::unexpected(invalid("新目录不能位于当前数据目录内部"));
  }

  const fs::path target(target_bytes);
  const std::string target_text = path_text(target);
  const fs::path parent = fs::path(normalize(target_bytes)).parent_path();
  std::error_code ec;
  if (!parent.empty() && !fs::exists(parent, ec))
    return std::unexpected(invalid(fmt::format("父目录不存在: {}", path_text(parent))));

  if (fs::exists(target, ec)) {
    auto empty = TAVRIN_TRY(is_empty_folder(target));
    if (!empty)
      return std::unexpected(invalid(fmt::format("新目录已存在且非空，请选择空目录或新位置: {}", target_text)));
    // An empty folder gives its place to the rename; a link to an empty folder stays, and the copy
    // below fills the folder it names.
    ::rmdir(target.c_str());
  }

  log::info(kPathsTarget, "[storage] migrating user_data_dir: {} -> {}", old_text, target_text);

  const auto rename = hooks.rename ? hooks.rename : [](const fs::path& a, const fs::path& b) {
    std::error_code e;
    fs::rename(a, b, e);
    return e;
  };
  bool copied = false;
  CopyReport report;
  if (const auto rename_error = rename(current, target); rename_error) {
    log::warn(kPathsTarget, "[storage] rename failed ({}); falling back to copy+delete", rename_error.message());
    auto result = copy_tree(current, target);
    if (!result) {
      // The old folder is complete; take away the partial copy so the same target can be chosen again.
      discard_copy(target);
      return std::unexpected(result.error());
    }
    copied = true;
    report = std::move(*result);
    sync_folder(target.parent_path());
  } else {
    sync_folder(target.parent_path());
    sync_folder(current.parent_path());
  }

  // Puts the folder back where it was: nothing names the new place any more.
  const auto undo_move = [&] {
    if (copied) {
      discard_copy(target);
    } else if (auto back = rename(target, current); back) {
      log::error(kPathsTarget, "[storage] 无法将数据目录移回 {}: {}", old_text, back.message());
    }
  };

  if (auto stored = hooks.store_path(target_bytes); !stored) {
    undo_move();
    return std::unexpected(stored.error());
  }

  // The text of a folder leads the text of every path in it, so the rows are rewritten text for text.
  auto counts = hooks.rewrite_paths(path_text(normalize(current.native())), path_text(normalize(target_bytes)));
  if (!counts) {
    // The rows still name the old folder (the rewrite is one transaction): go back to it, unless
    // the setting cannot go back; then the files stay where the setting names them.
    if (hooks.restore_setting) {
      if (auto restored = hooks.restore_setting(); restored)
        undo_move();
      else
        log::error(kPathsTarget, "[storage] 无法恢复数据目录设置 ({}); 数据保留在 {}", restored.error().message, target_text);
    }
    return std::unexpected(other(fmt::format("更新数据库路径失败: {}", counts.error())));
  }

  if (copied) {
    if (!report.not_copied.empty()) {
      log::warn(kPathsTarget, "[storage] 旧目录已保留 {}: {} 个条目无法复制 ({})", old_text,
                report.not_copied.size(), fmt::join(report.not_copied, ", "));
    } else if (fs::remove_all(current, ec); ec) {
      log::warn(kPathsTarget, "[storage] 清理旧目录失败 {}: {}", old_text, ec.message());
    }
  }

  log::info(kPathsTarget,
            "[storage] user_data_dir migrated successfully; rewrote {} workflow-output rows, {} grade-preview rows, "
            "{} installed-dir rows, {} installed-file rows, {} drama-output rows",
            counts->workflow_outputs, counts->grade_previews, counts->installed_dirs, counts->installed_files,
            counts->drama_outputs);
  return {};
}

}  // namespace tavrin_app_lib::storage_paths
