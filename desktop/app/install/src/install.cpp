// Installing a content pack: download (size and checksum checked), safe extraction, the manifest's
// entries placed in priority order, every folder and file recorded, and the cover image.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <set>

#include "common/file.hpp"
#include "common/http.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"
#include "internal.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/file/system_tools.hpp"
#include "tavrin/install/install.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/storage/user_data_dir.hpp"
#include "tavrin/upload/download.hpp"
#include "tavrin/shell/paths.hpp"
#include "tavrin_fs/owned_removal.hpp"

namespace tavrin_app_lib::install {

namespace {

using detail::kTarget;
using detail::pool_of;
using error::Error;

// The largest pack a download may bring; a pack whose size the store declares stops there.
constexpr std::uint64_t kMaxDownloadBytes = 16ull << 30;
// The largest cover image.
constexpr std::uint64_t kMaxCoverBytes = 64ull << 20;
constexpr std::uint64_t kMaxManifestBytes = 16ull << 20;

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// A path as the install's rows hold it: its text that leads back to its bytes.
std::string text_of(const fs::path& p) { return common::path_text(p.native()); }

std::string optional_text(const std::optional<std::string>& v) { return v ? "Some(\"" + *v + "\")" : "None"; }

// GET into `destination`; nothing is left there unless the whole body arrived. `before_part` is given
// the hidden file's name before it is made.
error::Result<std::uint64_t> download_file(const std::string& url, const fs::path& destination, std::uint64_t max_bytes,
                                           std::int64_t declared_bytes = 0,
                                           decltype(download::GetOptions::before_part) before_part = {}) {
  TAVRIN_TRY_VOID_MAP(common::http::ensure_available(), [&](auto&& e) { return Error::network("创建 HTTP 客户端失败: " + e); });
  download::GetOptions options;
  options.max_bytes = max_bytes;
  if (declared_bytes > 0) options.declared_bytes = static_cast<std::uint64_t>(declared_bytes);
  options.timeout = std::chrono::seconds(300);
  options.before_part = std::move(before_part);
  // Into the private temporary folder or the cache: the user's only.
  options.mode = 0600;
  auto got = download::get_to_file(url, destination, options);
  if (!got) {
    const auto& e = got.error();
    switch (e.where) {
      case download::GetFailure::Request: return std::unexpected(Error::network("下载请求失败: " + e.text));
      case download::GetFailure::Body:
        // More than the store said the pack holds: not the pack the store described.
        if (e.past_declared) {
          common::log::error(kTarget, "[Install] 下载文件校验失败 (大小超过声明的 {} 字节): {}", declared_bytes,
                             download::redact_url(url));
          return std::unexpected(Error::network("下载文件校验失败: " + e.text));
        }
        return std::unexpected(Error::network("读取响应内容失败: " + e.text));
      case download::GetFailure::Write: return std::unexpected(Error::other("写入文件失败: " + e.text));
      case download::GetFailure::Rename: return std::unexpected(Error::other("创建文件失败: " + e.text));
    }
  }
  if (!got->success()) return std::unexpected(Error::network("下载失败，HTTP 状态码: " + got->status_text()));
  return got->bytes;
}

// Lower-case hex SHA-256 of a file.
common::Expected<std::string, std::string> sha256_file(const fs::path& path) {
  auto fd = TAVRIN_TRY_MAP(common::open_regular_file(path), [&](auto&& e) { return e.message(); });
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::array<char, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      EVP_MD_CTX_free(ctx);
      return std::unexpected(std::error_code(e, std::system_category()).message());
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx, buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest, &length);
  EVP_MD_CTX_free(ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 15]);
  }
  return out;
}

// The download compared with what the store said of it; a mismatch installs nothing.
error::Result<void> verify_download(const InstallRequest& r, const fs::path& archive, std::uint64_t bytes) {
  auto mismatch = [&](const std::string& why) {
    common::log::error(kTarget, "[Install] 下载文件校验失败 ({}): {}", why, detail::quoted(archive));
    std::error_code ec;
    fs::remove(archive, ec);
    return std::unexpected(Error::network("下载文件校验失败"));
  };
  if (r.file_size > 0 && bytes != static_cast<std::uint64_t>(r.file_size))
    return mismatch("大小 " + std::to_string(bytes) + " ≠ " + std::to_string(r.file_size));
  if (auto want = sha256_of_checksum(r.checksum)) {
    auto got = sha256_file(archive);
    if (!got) return mismatch("无法计算 SHA-256: " + got.error());
    if (*got != *want) return mismatch("SHA-256 不符");
  } else if (!r.checksum.empty()) {
    common::log::warn(kTarget, "[Install] 无法识别的校验和格式，未校验: {}", r.checksum);
  }
  return {};
}

error::Result<std::string> read_manifest_text(const fs::path& path) {
  auto fd = TAVRIN_TRY_MAP(common::open_regular_file(path),
                           [&](auto&& e) { return Error::other("读取 manifest.json 失败: " + common::os_error_text(e)); });
  std::string text;
  std::array<char, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code ec(errno, std::system_category());
      ::close(fd);
      return std::unexpected(Error::other("读取 manifest.json 失败: " + common::os_error_text(ec)));
    }
    if (n == 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
    if (text.size() > kMaxManifestBytes) {
      ::close(fd);
      return std::unexpected(Error::other("读取 manifest.json 失败: 文件过大"));
    }
  }
  ::close(fd);
  if (!common::valid_utf8(text)) return std::unexpected(Error::other("读取 manifest.json 失败: stream did not contain valid UTF-8"));
  return text;
}

// A listed file of a shared-mode entry: plain components only, never absolute or climbing.
bool is_safe_relative(std::string_view f) {
  if (f.empty() || f.front() == '/' || f.find('\0') != std::string_view::npos) return false;
  for (const auto& c : fs::path(f))
    if (c == "..") return false;
  return true;
}

// Every folder and file one install creates, in order, written to a journal before it is made: an
// install cut short (by a failure, or by the process being killed) is undone from it, and only a
// complete install is recorded.
class Journal {
public:
  explicit Journal(fs::path file) : file_(std::move(file)) {}
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  // An install that returns takes its journal away (what it placed is recorded or undone by then);
  // only a process that is killed leaves it, for the next start.
  ~Journal() { remove(); }
  error::Result<void> open() {
    if (auto ec = shell::create_private_dir(file_.parent_path()))
      return std::unexpected(Error::other("创建安装记录目录失败: " + common::os_error_text(ec)));
    fd_ = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) return std::unexpected(Error::other("创建安装记录失败: " + common::os_error_text({errno, std::system_category()})));
    // The journal is locked for as long as the install runs, so that no other process takes it for
    // the leftovers of an install cut short and undoes a live one.
    if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd_);
      fd_ = -1;
      return std::unexpected(Error::other("该产品正在另一个进程中安装"));
    }
    if (::ftruncate(fd_, 0) != 0)
      return std::unexpected(Error::other("创建安装记录失败: " + common::os_error_text({errno, std::system_category()})));
    return {};
  }
  // 'D' a folder, 'F' a file, 'T' a folder tree placed whole; 'P' the temporary name a file is
  // written under beside its place, 'A' the downloaded archive, 'G' the hidden file the archive is
  // downloaded into, 'X' the extracted tree (the last three in the private temporary folder).
  error::Result<void> add(char kind, const fs::path& p) {
    std::string rec(1, kind);
    rec += p.native();
    rec.push_back('\0');
    for (std::size_t done = 0; done < rec.size();) {
      ssize_t w = ::write(fd_, rec.data() + done, rec.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return std::unexpected(Error::other("写入安装记录失败: " + common::os_error_text({errno, std::system_category()})));
      done += static_cast<std::size_t>(w);
    }
    return {};
  }
  void remove() {
    if (fd_ < 0) return;
    // Unlinked while still locked: no other process takes it for the leftovers of a cut install.
    ::unlink(file_.c_str());
    ::close(fd_);
    fd_ = -1;
  }

private:
  fs::path file_;
  int fd_ = -1;
};

fs::path journal_dir(shell::App& app) { return app.paths().app_data / "install-pending"; }

std::vector<std::pair<char, fs::path>> read_journal(const fs::path& file) {
  std::vector<std::pair<char, fs::path>> out;
  auto fd = common::open_regular_file(file);
  if (!fd) return out;
  std::string text;
  std::array<char, 1 << 16> buf;
  for (;;) {
    ssize_t n = ::read(*fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(*fd);
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\0', at);
    if (end == std::string::npos) break;  // a record cut short was never acted on
    if (end > at + 1) out.emplace_back(text[at], fs::path(text.substr(at + 1, end - at - 1)));
    at = end + 1;
  }
  return out;
}

// `p` as the system reaches it: the folders above it resolved (links and ".."), its own name as it is
// (a link there is removed as a link). None when they cannot be resolved.
std::optional<fs::path> reached(const fs::path& p) {
  const fs::path name = p.filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  std::error_code ec;
  fs::path parent = fs::weakly_canonical(p.parent_path(), ec);
  if (ec) return std::nullopt;
  return parent / name;
}

// The folder of the target table that `path` lies in deep enough to be an install's own (the nearest
// such): a folder at least one level below it, a file or bundle at its root's depth, measured where the
// system reaches it (a link planted in a vendor's folder that leads back up makes nothing beside the
// vendors' folders an install's). None for a path outside all of them, which names nothing an install
// makes. The roots are resolved already (journal_places).
std::optional<fs::path> own_root(const fs::path& path, const std::vector<PlaceRoot>& roots, bool folder) {
  const auto p = reached(path);
  if (!p) return std::nullopt;
  std::optional<fs::path> best;
  for (const auto& r : roots) {
    const fs::path& base = r.base;
    const fs::path rel = p->lexically_relative(base);
    if (rel.empty() || rel == "." || *rel.begin() == "..") continue;
    const auto levels = std::distance(rel.begin(), rel.end());
    if (levels < (folder ? 1 : r.depth)) continue;
    if (!best || base.native().size() > best->native().size()) best = base;
  }
  return best;
}

// The places a journal's entries may name: the folders of the target table (with the library the user
// data folder holds now), and the private temporary folder's download folder. An entry elsewhere was
// never made by an install, whatever its name, and is left where it is.
struct JournalPlaces {
  std::vector<PlaceRoot> roots;
  std::optional<fs::path> downloads;
};

JournalPlaces journal_places(shell::App& app) {
  JournalPlaces out;
  if (auto ud = storage_paths::user_data_dir(app)) out.roots = place_roots(*ud / "library");
  for (auto& r : out.roots) {
    std::error_code ec;
    auto real = fs::weakly_canonical(r.base, ec);
    r.base = ec ? r.base.lexically_normal() : std::move(real);
  }
  if (auto temp = app.paths().private_temp()) out.downloads = (*temp / "tavrin-install").lexically_normal();
  return out;
}

// The temporary files of an install: the names written beside the product's files, and the archive
// and extracted tree in the private temporary folder. Each is taken only when its name is one an
// install makes, in the place an install makes it.
void remove_temporaries(const JournalPlaces& places, const std::vector<std::pair<char, fs::path>>& placed) {
  const auto downloaded = [&](const fs::path& p) {
    return places.downloads && p.lexically_normal().parent_path() == *places.downloads;
  };
  for (const auto& [kind, path] : placed) {
    const std::string name = path.filename().string();
    if (kind == 'P' && detail::is_part_name(name)) {
      auto root = own_root(path, places.roots, false);
      if (!root) {
        common::log::warn(kTarget, "[Install] 不在已知安装目录内，保留: {}", detail::quoted(path));
        continue;
      }
      if (auto r = tavrin_fs::owned::remove_inside(*root, path, {tavrin_fs::owned::What::File, {}}); !r)
        common::log::warn(kTarget, "[Install] 清理临时文件失败 {}: {}", detail::quoted(path), r.error().text());
    } else if ((kind == 'A' && downloaded(path) && name.ends_with(".zip")) ||
               (kind == 'G' && downloaded(path) && download::is_partial_download_name(name))) {
      if (auto r = tavrin_fs::owned::remove_inside(*places.downloads, path, {tavrin_fs::owned::What::File, {}}); !r)
        common::log::warn(kTarget, "[Install] 清理临时文件失败 {}: {}", detail::quoted(path), r.error().text());
    } else if (kind == 'X' && downloaded(path) && name.ends_with("_temp")) {
      // Its folder resolved, not its text, must be the download folder: a planted "link/.." leads elsewhere.
      if (auto r = tavrin_fs::owned::remove_inside(*places.downloads, path, {tavrin_fs::owned::What::Tree, {}}); !r)
        common::log::warn(kTarget, "[Install] 清理临时目录失败 {}: {}", detail::quoted(path), r.error().text());
    }
  }
}

// Undoes what a journal lists, newest first: files the install wrote (never one another product's
// record lists), then the folders it made once empty, and bundles placed whole; only inside the
// folders installs place into.
void undo_placed(const JournalPlaces& places, const sql::Pool& pool, const std::vector<std::pair<char, fs::path>>& placed) {
  for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
    const auto& [kind, path] = *it;
    if (kind != 'F' && kind != 'D' && kind != 'T') continue;
    auto root = own_root(path, places.roots, kind == 'D');
    if (!root) {
      common::log::warn(kTarget, "[Install] 不在已知安装目录内，保留: {}", detail::quoted(path));
      continue;
    }
    if (kind == 'F') {
      auto others = pool.fetch_one<std::int32_t>("SELECT COUNT(*) FROM installed_files WHERE path = ?", text_of(path));
      if (!others || *others > 0) continue;
    }
    if (kind == 'T' && elevated_fs::needs_elevation(path)) {
      if (auto r = elevated_fs::remove_dir_elevated(path); !r)
        common::log::warn(kTarget, "[Install] 撤销安装失败 {}: {}", detail::quoted(path), r.error().display());
      continue;
    }
    using tavrin_fs::owned::What;
    const What what = kind == 'F' ? What::File : kind == 'T' ? What::Tree : What::EmptyFolder;
    if (auto r = tavrin_fs::owned::remove_inside(*root, path, {what, {}}); !r)
      common::log::warn(kTarget, "[Install] 撤销安装失败 {}: {}", detail::quoted(path), r.error().text());
  }
}

}  // namespace

void recover_interrupted_installs(shell::App& app) {
  auto p = pool_of(app);
  if (!p) return;
  const fs::path dir = journal_dir(app);
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const fs::path file = it->path();
    const std::string name = file.filename().string();
    if (name.empty() || name.size() > 18 || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A journal another process holds locked belongs to an install still running there.
    const int held = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (held < 0) continue;
    if (::flock(held, LOCK_EX | LOCK_NB) != 0) {
      ::close(held);
      continue;
    }
    auto recorded = p->fetch_one<std::int32_t>("SELECT COUNT(*) FROM installed_products WHERE product_id = ?", std::stoll(name));
    if (recorded) {
      const auto placed = read_journal(file);
      const auto places = journal_places(app);
      if (*recorded == 0) {
        common::log::warn(kTarget, "[Install] 上次安装未完成（产品 {}），撤销已放置的文件", name);
        undo_placed(places, *p, placed);
      }
      remove_temporaries(places, placed);
      ::unlink(file.c_str());
    }
    ::close(held);
  }
}

namespace {

struct EntryContext {
  shell::App& app;
  const sql::Pool& pool;
  const InstallRequest& request;
  const fs::path& content;
  const fs::path& library;
  Journal& journal;
  std::vector<std::pair<std::string, std::string>> dirs;   // path, resource type
  std::vector<std::pair<std::string, std::string>> files;  // path, resource type
  std::set<std::string> written;                           // the files this install wrote

  detail::OnPlace on_place() {
    return [this](const fs::path& p, bool folder) { return journal.add(folder ? 'D' : 'F', p); };
  }
  // A file of the user's standing where the pack puts one is never replaced (and so never taken by
  // an uninstall or an undo later): the install is refused with its name. A file another installed
  // product recorded, or one this install wrote, may be replaced.
  detail::BeforeFile before_file() {
    return [this](const fs::path& part, const fs::path& to) -> error::Result<void> {
      TAVRIN_TRY_VOID(refuse_users(to, "installed_files"));
      if (auto j = journal.add('P', part); !j) return j;
      if (auto j = journal.add('F', to); !j) return j;
      written.insert(text_of(to));
      return {};
    };
  }
  error::Result<void> refuse_users(const fs::path& to, std::string_view table) {
    struct stat st {};
    if (::lstat(to.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      return std::unexpected(Error::other("检查目标文件失败 " + detail::quoted(to) + ": " +
                                          common::os_error_text({errno, std::system_category()})));
    }
    if (written.contains(text_of(to))) return {};
    auto listed = pool.fetch_one<std::int32_t>("SELECT COUNT(*) FROM " + std::string(table) + " WHERE path = ?", text_of(to));
    if (!listed) return std::unexpected(Error::other("查询文件记录失败: " + listed.error().message()));
    if (*listed > 0) return {};
    return std::unexpected(Error::other("目标位置已有不属于任何已安装产品的文件，为保留它已停止安装: " + detail::quoted(to)));
  }
};

// A folder the install writes into must lie inside its base folder once links are resolved.
error::Result<void> check_inside(const fs::path& base, const fs::path& dir) {
  if (tavrin_fs::owned::resolves_inside(base, dir)) return {};
  return std::unexpected(Error::other("目标目录经符号链接指向安装目录之外，已拒绝: " + detail::quoted(dir)));
}

error::Result<void> install_bundle(EntryContext& ctx) {
  auto bundle = TAVRIN_TRY(find_ofx_bundle_dir(ctx.content));
  if (bundle.filename().empty()) return std::unexpected(Error::other("bundle 路径没有目录名: " + detail::quoted(bundle)));
  const fs::path target = elevated_fs::ofx_plugins_dir() / bundle.filename();
  common::log::info(kTarget, "[Install] OFX bundle 安装: {} -> {}", detail::quoted(bundle), detail::quoted(target));
  // A bundle of the same name that no installed product recorded is the user's: it stays.
  TAVRIN_TRY_VOID(ctx.refuse_users(target, "installed_directories"));
  if (auto j = ctx.journal.add('T', target); !j) return j;
  error::Result<void> placed;
  if (elevated_fs::needs_elevation(target)) {
    common::log::info(kTarget, "[Install] 目标目录不可写，请求提权");
    placed = elevated_fs::install_dir_elevated(bundle, target);
  } else {
    placed = elevated_fs::install_dir(bundle, target);
  }
  if (!placed) return placed;
  ctx.dirs.emplace_back(text_of(target), "ofx");
  return {};
}

error::Result<void> install_shared(EntryContext& ctx, const ManifestContent& c) {
  if (!c.files)
    return std::unexpected(Error::other("资源类型 " + c.type + " 使用共享目录模式，必须提供 files 列表"));
  const auto& r = ctx.request;
  auto base = TAVRIN_TRY(get_install_base_dir(c.type, c.subtype, r.location_preference, ctx.library));
  const fs::path target = get_shared_target_dir(base, c.type, c.subtype, r.creator_vendor);
  const std::string sub = get_source_subdir(c.type, c.subtype);
  const fs::path source = sub.empty() ? ctx.content : ctx.content / sub;
  if (auto made = detail::make_folders_placed(target, ctx.on_place()); !made) return made;
  for (const auto& f : *c.files) {
    if (!is_safe_relative(f)) return std::unexpected(Error::other("资源文件路径不合法（不能是绝对路径或包含 ..）: " + f));
    fs::path from = source / f;
    fs::path to = target / f;
    fs::path to_base = base;
    // The creator's packer lists files with their source folder in front ("Scripts/Color/x.lua"):
    // such a file is taken from "content/" itself and placed below that folder's own target.
    std::error_code st;
    if (!fs::exists(from, st) && fs::exists(ctx.content / f, st)) {
      from = ctx.content / f;
      if (auto prefix = match_source_prefix(f)) {
        auto other = TAVRIN_TRY(get_install_base_dir(prefix->type, prefix->subtype, r.location_preference, ctx.library));
        to = get_shared_target_dir(other, prefix->type, prefix->subtype, r.creator_vendor) / prefix->rest;
        to_base = other;
      }
    }
    if (auto made = detail::make_folders_placed(to.parent_path(), ctx.on_place()); !made) return made;
    if (auto inside = check_inside(to_base, to.parent_path()); !inside) return inside;
    common::log::info(kTarget, "[Install] 文件安装: {} -> {}", detail::quoted(from), detail::quoted(to));
    if (auto cp = detail::place_file(from, to, ctx.before_file()); !cp) return cp;
    ctx.files.emplace_back(text_of(to), c.type);
  }
  return {};
}

error::Result<void> install_directory(EntryContext& ctx, const ManifestContent& c) {
  const auto& r = ctx.request;
  auto base = TAVRIN_TRY(get_install_base_dir(c.type, c.subtype, r.location_preference, ctx.library));
  const fs::path product = base / r.creator_vendor / r.slug;
  const std::string sub = get_source_subdir(c.type, c.subtype);
  const fs::path source = sub.empty() ? ctx.content : ctx.content / sub;
  common::log::info(kTarget, "[Install] 产品目录安装: {} -> {}", detail::quoted(source), detail::quoted(product));
  if (auto made = detail::make_folders_placed(product, ctx.on_place()); !made) return made;
  struct stat st {};
  if (::lstat(product.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(Error::other("目标目录经符号链接指向安装目录之外，已拒绝: " + detail::quoted(product)));
  if (auto inside = check_inside(base, product); !inside) return inside;
  // Every file is listed in the record, so that uninstalling takes exactly these and leaves what
  // the user adds to the folder later.
  const std::size_t first = ctx.files.size();
  // Folders are journalled before they are made and files before they are written (before_file);
  // a file enters the record once it is in place.
  auto on_place = [&ctx, &c](const fs::path& p, bool folder) -> error::Result<void> {
    if (folder) return ctx.journal.add('D', p);
    ctx.files.emplace_back(text_of(p), c.type);
    return {};
  };
  if (auto cp = detail::copy_dir_placed(source, product, on_place, ctx.before_file()); !cp) {
    ctx.files.resize(first);
    return cp;
  }
  ctx.dirs.emplace_back(text_of(product), c.type);
  return {};
}

error::Result<void> install_entry(EntryContext& ctx, const ManifestContent& c) {
  if (c.type == "ofx") return install_bundle(ctx);
  const bool use_shared = is_shared_directory_mode(c.type, c.shared);
  common::log::info(kTarget, "[Install] 安装内容: type={}, subtype={}, shared={}, use_shared={}", c.type,
                    optional_text(c.subtype), c.shared, use_shared);
  return use_shared ? install_shared(ctx, c) : install_directory(ctx, c);
}

// Removes the temporary archive and extraction folder of one install, whatever its outcome.
struct TempCleanup {
  fs::path archive, extracted;
  ~TempCleanup() {
    if (!extracted.empty())
      if (auto r = tavrin_fs::owned::remove_tree(extracted); !r)
        common::log::warn(kTarget, "[Install] 清理临时目录失败 {}: {}", detail::quoted(extracted), r.error().text());
    if (!archive.empty()) ::unlink(archive.c_str());
  }
};

// The most one pack may inflate to: its size times this, and never less than the floor.
constexpr std::uint64_t kInflateRatio = 32;
constexpr std::uint64_t kInflateFloor = 64ull << 20;

}  // namespace

error::Result<void> install_product(shell::App& app, const InstallRequest& r) {
  // The vendor and the slug become folder names (and the slug a temporary file name): one plain
  // component each, before anything is downloaded.
  if (!is_plain_name(r.slug))
    return std::unexpected(Error::invalid_parameters("产品 slug 不是合法的目录名: \"" + common::lossy_utf8(r.slug) + "\""));
  if (!is_plain_name(r.creator_vendor))
    return std::unexpected(
        Error::invalid_parameters("创作者标识不是合法的目录名: \"" + common::lossy_utf8(r.creator_vendor) + "\""));
  common::log::info(kTarget, "[Install] 开始安装产品: id={}, slug={} v{} ({})", r.product_id, r.slug, r.version, r.install_source);

  auto pool = TAVRIN_TRY(pool_of(app));
  auto user_data = TAVRIN_TRY(storage_paths::user_data_dir(app));
  const fs::path library = user_data / "library";
  // What an earlier install cut short left is undone first, its journal among them.
  recover_interrupted_installs(app);

  auto temp = TAVRIN_TRY_MAP(app.paths().private_temp(),
                             [&](auto&& e) { return Error::other("创建下载目录失败: " + common::os_error_text(e)); });
  const fs::path downloads = temp / "tavrin-install";
  std::error_code ec = shell::create_private_dir(downloads);
  if (ec) return std::unexpected(Error::other("创建下载目录失败: " + common::os_error_text(ec)));
  const std::string stem = std::to_string(r.product_id) + "_" + r.slug;
  const fs::path archive = downloads / (stem + ".zip");
  const fs::path extracted = downloads / (stem + "_temp");
  // Every step in the journal before it is taken, from the download on: a process killed anywhere
  // leaves nothing the next start does not find and take away.
  Journal journal(journal_dir(app) / std::to_string(r.product_id));
  if (auto j = journal.open(); !j) return j;
  if (auto j = journal.add('A', archive); !j) return j;
  if (auto j = journal.add('X', extracted); !j) return j;
  TempCleanup cleanup{archive, {}};
  common::log::info(kTarget, "[Install] 下载分发包到: {}", detail::quoted(archive));
  auto bytes = TAVRIN_TRY(download_file(r.download_url, archive, kMaxDownloadBytes, r.file_size,
                                        [&journal](const fs::path& part) -> common::Expected<void, std::string> {
                                          if (auto j = journal.add('G', part); !j) return std::unexpected(j.error().text());
                                          return {};
                                        }));
  if (auto ok = verify_download(r, archive, bytes); !ok) return ok;

  if (auto old = tavrin_fs::owned::remove_tree(extracted); !old)
    return std::unexpected(Error::other("清理临时目录失败: " + old.error().text()));
  if (::mkdir(extracted.c_str(), 0700) != 0)
    return std::unexpected(Error::other("创建临时目录失败: " + common::os_error_text({errno, std::system_category()})));
  cleanup.extracted = extracted;
  // The pack inflates to a bounded multiple of its size: a small pack never fills the disk.
  ExtractLimits limits;
  const std::uint64_t declared = std::max<std::uint64_t>(bytes, r.file_size > 0 ? static_cast<std::uint64_t>(r.file_size) : 0);
  limits.total_bytes = std::min(limits.total_bytes, std::max(kInflateFloor, declared * kInflateRatio));
  limits.entry_bytes = std::min(limits.entry_bytes, limits.total_bytes);
  if (auto x = extract_zip(archive, extracted, limits); !x) return x;

  auto manifest_text = TAVRIN_TRY(read_manifest_text(extracted / "manifest.json"));
  auto manifest = TAVRIN_TRY(parse_manifest(manifest_text));
  common::log::info(kTarget, "[Install] 解析 manifest: id={}, contents={} 项", manifest.id, manifest.contents.size());
  auto entries = manifest.contents;
  std::stable_sort(entries.begin(), entries.end(),
                   [](const ManifestContent& a, const ManifestContent& b) { return a.priority < b.priority; });

  auto count = pool.fetch_one<std::int32_t>("SELECT COUNT(*) FROM installed_products WHERE product_id = ?", r.product_id);
  if (count && *count >= 1) {
    common::log::info(kTarget, "[Install] 产品已安装，执行更新（先卸载再安装）");
    if (auto removed = remove_installed_product(app, r.product_id); !removed) return removed;
  }
  const fs::path content = extracted / "content";
  if (!fs::exists(content, ec))
    return std::unexpected(Error::other(
        "ZIP 包格式不正确：缺少 content/ 目录。请确保 ZIP 包结构为 manifest.json + content/{files}"));
  // Files first, each step in the journal; the record only once everything is in place, in one
  // transaction. A failure undoes what was placed and records nothing.
  EntryContext ctx{app, pool, r, content, library, journal, {}, {}, {}};
  auto placed = [&]() -> error::Result<void> {
    for (const auto& c : entries)
      if (auto done = install_entry(ctx, c); !done) return done;
    return pool.transaction([&](sql::Connection& tx) -> error::Result<void> {
      if (auto row = tx.execute(
              "INSERT INTO installed_products (product_id, slug, title, product_type, version, sku_id, sku_name, sku_edition, "
              "creator_vendor, install_source, version_check_status, manifest_json) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
              "'no_requirement', ?)",
              r.product_id, r.slug, r.title, r.product_type, r.version, r.sku_id, r.sku_name, r.sku_edition, r.creator_vendor,
              r.install_source, manifest_text);
          !row)
        return std::unexpected(Error::other("写入产品记录失败: " + row.error().message()));
      for (const auto& [path, type] : ctx.dirs)
        if (auto row = tx.execute("INSERT INTO installed_directories (product_id, path, resource_type) VALUES (?, ?, ?)",
                                  r.product_id, path, type);
            !row)
          return std::unexpected(Error::other("记录目录失败: " + row.error().message()));
      for (const auto& [path, type] : ctx.files)
        if (auto row = tx.execute("INSERT INTO installed_files (product_id, path, resource_type) VALUES (?, ?, ?)",
                                  r.product_id, path, type);
            !row)
          return std::unexpected(Error::other("记录文件失败: " + row.error().message()));
      return {};
    });
  }();
  if (!placed) {
    common::log::warn(kTarget, "[Install] 安装失败，撤销已放置的文件: {}", placed.error().display());
    undo_placed(journal_places(app), pool, read_journal(journal_dir(app) / std::to_string(r.product_id)));
    journal.remove();
    return placed;
  }
  journal.remove();

  if (r.cover_url) {
    auto cover = [&]() -> error::Result<void> {
      auto dir = TAVRIN_TRY(get_covers_dir(app));
      std::error_code mk = shell::create_private_dir(dir);
      if (mk) return std::unexpected(Error::other("创建封面图目录失败: " + common::os_error_text(mk)));
      // A covers folder that is a link leads out of the cache: nothing is written through it.
      if (!tavrin_fs::owned::resolves_inside(app.paths().cache, dir))
        return std::unexpected(Error::other("封面图目录经符号链接指向缓存目录之外，已拒绝: " + detail::quoted(dir)));
      auto path = TAVRIN_TRY(get_product_cover_path(app, r.product_id));
      common::log::info(kTarget, "[Install] 下载封面图: {} -> {}", download::redact_url(*r.cover_url), detail::quoted(path));
      TAVRIN_TRY_VOID(download_file(*r.cover_url, path, kMaxCoverBytes));
      return {};
    }();
    if (!cover) common::log::warn(kTarget, "[Install] 下载封面图失败: {}", cover.error().display());
  }
  common::log::info(kTarget, "[Install] 产品安装完成: id={}", r.product_id);
  return {};
}

}  // namespace tavrin_app_lib::install
