// Extraction of a downloaded content pack. The archive is outside input: every path is made of plain
// components below the target folder, every folder on the way is opened without following links (so
// nothing is ever created through a link, also one the archive itself made), a link's target must stay
// inside the target folder both as written and as the file system resolves it, and every entry is
// streamed to its file within bounds.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "common/fd.hpp"
#include "common/file.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"
#include "common/zip.hpp"
#include "internal.hpp"
#include "tavrin/install/install.hpp"

namespace tavrin_app_lib::install {

namespace {

using error::Error;


// A descriptor closed when it goes.
// The entry's name as plain components below the target, or none when it would leave it.
std::optional<std::vector<std::string>> safe_components(const std::string& name) {
  if (name.empty() || name.front() == '/' || name.front() == '\\') return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string c = name.substr(start, slash - start);
    start = slash + 1;
    if (c.empty() || c == ".") continue;
    if (c == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(c));
  }
  // "C:…" names a drive on the systems that write such archives.
  if (!parts.empty() && parts.front().size() >= 2 && parts.front()[1] == ':' && std::isalpha(static_cast<unsigned char>(parts.front()[0])))
    return std::nullopt;
  return parts;
}

// Opens (creating when missing) each folder of `parts` below `root`, never through a link.
common::Expected<common::Fd, int> open_folders(int root, const std::vector<std::string>& parts, std::size_t count) {
  common::Fd cur(::dup(root));
  if (cur.get() < 0) return std::unexpected(errno);
  for (std::size_t i = 0; i < count; ++i) {
    if (::mkdirat(cur.get(), parts[i].c_str(), 0755) != 0 && errno != EEXIST) return std::unexpected(errno);
    common::Fd next(::openat(cur.get(), parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return std::unexpected(errno);
    cur = std::move(next);
  }
  return cur;
}

fs::path join(const fs::path& base, const std::vector<std::string>& parts, std::size_t count) {
  fs::path p = base;
  for (std::size_t i = 0; i < count; ++i) p /= parts[i];
  return p;
}

// True when `inner`, normalised lexically, lies at or below `outer` (component-wise).
bool lexically_inside(const fs::path& inner, const fs::path& outer) {
  fs::path a = inner.lexically_normal(), b = outer.lexically_normal();
  auto ai = a.begin();
  for (auto bi = b.begin(); bi != b.end(); ++bi, ++ai) {
    if (bi->empty() && std::next(bi) == b.end()) break;  // a trailing "/" of the outer folder
    if (ai == a.end() || *ai != *bi) return false;
  }
  return true;
}

}  // namespace

error::Result<void> extract_zip(const fs::path& archive, const fs::path& target, const ExtractLimits& limits) {
  auto fd = TAVRIN_TRY_MAP(common::open_regular_file(archive),
                           [&](auto&& e) { return Error::other("打开 ZIP 文件失败: " + common::os_error_text(e)); });
  ::close(fd);
  auto zip = TAVRIN_TRY_MAP(common::zip::Reader::open(archive),
                            [&](auto&& e) { return Error::other("解析 ZIP 文件失败: " + e); });
  common::Fd root(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (root.get() < 0) return std::unexpected(Error::other("创建目录失败: " + common::os_error_text(errno)));
  std::error_code ec;
  const fs::path real_root = fs::canonical(target, ec);
  if (ec) return std::unexpected(Error::other("创建目录失败: " + common::os_error_text(ec)));

  const std::uint64_t n = zip.size();
  if (n > limits.entries)
    return std::unexpected(Error::other("压缩包条目过多: " + std::to_string(n) + "（上限 " + std::to_string(limits.entries) + "）"));
  std::uint64_t total = 0;
  for (std::uint64_t i = 0; i < n; ++i) {
    auto entry = TAVRIN_TRY_MAP(zip.entry(i), [&](auto&& e) { return Error::other("读取 ZIP 条目失败: " + e); });
    auto parts = safe_components(entry.name);
    if (!parts) continue;
    if (entry.is_directory()) {
      if (auto d = open_folders(root.get(), *parts, parts->size()); !d)
        return std::unexpected(Error::other("创建目录失败: " + common::os_error_text(d.error())));
      continue;
    }
    if (parts->empty()) continue;
    const std::size_t last = parts->size() - 1;
    const fs::path out = join(target, *parts, parts->size());
    auto parent = open_folders(root.get(), *parts, last);
    if (!parent) {
      // A folder on the way is a link (one the archive made itself, say): a link placed through it
      // could lead anywhere.
      if (entry.is_symlink() && (parent.error() == ELOOP || parent.error() == ENOTDIR))
        return std::unexpected(Error::other("压缩包内的符号链接指向解压目录之外，已拒绝: " + detail::quoted(out) + " -> " +
                                            entry.name));
      return std::unexpected(Error::other("创建目录失败: " + common::os_error_text(parent.error())));
    }
    const char* leaf = (*parts)[last].c_str();

    if (entry.is_symlink()) {
      auto text = zip.read(i, 4096);
      if (!text || !common::valid_utf8(*text) || text->empty() || text->find('\0') != std::string::npos)
        return std::unexpected(
            Error::other("读取符号链接目标失败: " + (text ? std::string("invalid link target") : text.error().message)));
      const fs::path stored(*text);
      const fs::path real_parent = join(real_root, *parts, last);
      const fs::path resolved = stored.is_absolute() ? stored : real_parent / stored;
      auto refuse = [&] {
        return std::unexpected(Error::other("压缩包内的符号链接指向解压目录之外，已拒绝: " + detail::quoted(out) + " -> " + *text));
      };
      if (!lexically_inside(resolved, real_root)) return refuse();
      (void)::unlinkat(parent->get(), leaf, 0);  // whatever stood there: symlinkat reports what stays in the way
      if (::symlinkat(text->c_str(), parent->get(), leaf) != 0)
        return std::unexpected(Error::other("创建符号链接失败: " + common::os_error_text(errno)));
      // As the file system resolves it, through the links already made: the link must lead inside
      // too (a link through another link can climb where its text alone does not).
      std::error_code rc;
      auto physical = fs::weakly_canonical(real_parent / (*parts)[last], rc);
      if (rc || !lexically_inside(physical, real_root)) {
        if (::unlinkat(parent->get(), leaf, 0) != 0) {
          const int e = errno;
          common::log::error(detail::kTarget, "[Install] 删除指向解压目录之外的符号链接失败 {}: {}", detail::quoted(out),
                             common::os_error_text(e));
        }
        return refuse();
      }
      continue;
    }

    // O_NONBLOCK: a FIFO at the path fails at once instead of waiting for a reader.
    common::Fd file(::openat(parent->get(), leaf, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (file.get() < 0) return std::unexpected(Error::other("创建文件失败: " + common::os_error_text(errno)));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
      return std::unexpected(Error::other("创建文件失败: " + common::os_error_text(EINVAL)));
    const std::uint64_t room = limits.total_bytes > total ? limits.total_bytes - total : 0;
    const std::uint64_t cap = std::min(limits.entry_bytes, room);
    auto copied = zip.copy_to(i, cap, [&](std::span<const std::byte> piece) -> common::Expected<void, std::string> {
      std::size_t done = 0;
      while (done < piece.size()) {
        ssize_t w = ::write(file.get(), piece.data() + done, piece.size() - done);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (w < 0) return std::unexpected("写入文件失败: " + common::os_error_text(errno));
        done += static_cast<std::size_t>(w);
      }
      return {};
    });
    if (!copied) {
      const auto& e = copied.error();
      if (e.kind == common::zip::ReadFailure::TooLarge)
        return std::unexpected(Error::other("压缩包内容超过大小上限: " + entry.name));
      if (e.message.rfind("写入文件失败: ", 0) == 0) return std::unexpected(Error::other(e.message));
      return std::unexpected(Error::other("读取文件内容失败: " + e.message));
    }
    total += *copied;
    // The stored mode only says whether the file runs: never writable by others, and set-id bits
    // never come from an archive.
    const mode_t mode = entry.unix_mode && (*entry.unix_mode & 0111) != 0 ? 0755 : 0644;
    if (::fchmod(file.get(), mode) != 0)
      return std::unexpected(Error::other("设置权限失败: " + common::os_error_text(errno)));
  }
  return {};
}

}  // namespace tavrin_app_lib::install
