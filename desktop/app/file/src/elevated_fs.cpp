#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "common/home.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "common/result.hpp"
#include "resolve_client/paths.hpp"
#include "tavrin/file/system_tools.hpp"
#include "common/utf8.hpp"

namespace tavrin_app_lib::elevated_fs {

namespace fsys = std::filesystem;

namespace {
constexpr const char* kElevatedFsTarget = "tavrin_app_lib::elevated_fs";

bool path_exists(const fsys::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

bool same_components(const fsys::path& a, const fsys::path& b) { return a.native() == b.native() || a.lexically_normal() == b.lexically_normal(); }

bool starts_with_components(const fsys::path& p, const fsys::path& prefix) {
  auto ip = p.begin(), iq = prefix.begin();
  for (; iq != prefix.end(); ++iq, ++ip) {
    if (iq->empty()) {
      --ip;
      continue;
    }
    if (ip == p.end() || *ip != *iq) return false;
  }
  return true;
}

// Rust's debug form of a path: in double quotes, with `"`, `\` and control characters escaped.
std::string debug_quoted(const fsys::path& p) {
  std::string out = "\"";
  for (unsigned char c : common::lossy_utf8(p.native())) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) out += fmt::format("\\u{{{:x}}}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\f\v") - b + 1);
}

// The canonical form of the nearest existing ancestor of `p` (p itself when it exists), with the
// missing rest appended.
std::optional<fsys::path> canonical_nearest(const fsys::path& p) {
  fsys::path cur = normalize_path(fsys::absolute(p));
  fsys::path rest;
  while (!path_exists(cur)) {
    if (!cur.has_parent_path() || cur.parent_path() == cur) return std::nullopt;
    rest = cur.filename() / rest;
    cur = cur.parent_path();
  }
  std::error_code ec;
  auto c = fsys::canonical(cur, ec);
  if (ec) return std::nullopt;
  return rest.empty() ? c : c / rest;
}

error::Result<fsys::path> install_parent(const fsys::path& staging, const fsys::path& target) {
  struct stat st {};
  if (::stat(staging.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return std::unexpected(error::Error::invalid_parameters("staging 不是目录: " + debug_quoted(staging)));
  fsys::path parent = target.parent_path();
  if (parent.empty() || !target.has_filename())
    return std::unexpected(error::Error::invalid_parameters("目标没有父目录: " + debug_quoted(target)));
  return parent;
}

std::string install_command(const fsys::path& staging, const fsys::path& target, const fsys::path& parent) {
  // `cp -a SRC TARGET` onto a removed TARGET makes it a copy of SRC, as `ditto SRC TARGET` does.
  return "/bin/mkdir -p " + shell_quote(parent) + " && /bin/rm -rf " + shell_quote(target) + " && /bin/cp -a " +
         shell_quote(staging) + " " + shell_quote(target);
}
}  // namespace

fsys::path ofx_plugins_dir() { return resolve_client::paths::ofx_dir(); }

fsys::path normalize_path(const fsys::path& p) {
  fsys::path out;
  for (const auto& c : p) {
    if (c == "/") out = "/";
    else if (c == "." || c.empty()) continue;
    else if (c == "..") {
      if (out.has_filename()) out = out.parent_path();
    } else out /= c;
  }
  return out;
}

// The path's own bytes, whatever their encoding: the shell must name the very folder that was checked,
// not a UTF-8 rendering of it.
std::string shell_quote(const fsys::path& p) { return common::shell_quote(p); }

bool needs_elevation(const fsys::path& target) {
  fsys::path cur = target.parent_path();
  if (cur.empty()) return true;
  while (!path_exists(cur)) {
    fsys::path parent = cur.parent_path();
    if (parent.empty() || parent == cur) return true;
    cur = parent;
  }
  struct stat st {};
  if (::stat(cur.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return true;
  fsys::path probe = cur / (".tavrin-write-probe-" + std::to_string(::getpid()));
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return true;
  ::unlink(probe.c_str());
  ::close(fd);
  return false;
}

error::Result<void> ensure_allowed_target(const fsys::path& target) {
  const fsys::path root = ofx_plugins_dir();
  const fsys::path norm = normalize_path(target);
  auto refuse = [&] { return std::unexpected(error::Error::invalid_parameters("拒绝对白名单外的路径提权: " + debug_quoted(target))); };
  // A NUL would end the argument the shell receives early.
  if (target.native().find('\0') != std::string::npos) return refuse();
  if (same_components(norm, root) || !starts_with_components(norm, root)) return refuse();
  // Links inside the folder must not lead outside it: the nearest existing ancestor, resolved,
  // must still lie strictly inside the resolved folder.
  std::error_code ec;
  auto croot = fsys::canonical(root, ec);
  auto ctarget = canonical_nearest(norm);
  if (ec || !ctarget || same_components(*ctarget, croot) || !starts_with_components(*ctarget, croot)) return refuse();
  return {};
}

error::Result<void> install_dir(const fsys::path& staging, const fsys::path& target) {
  auto parent = TAVRIN_TRY(install_parent(staging, target));
  common::process::Options o;
  o.argv = {"/bin/sh", "-c", install_command(staging, target, parent)};
  auto r = TAVRIN_TRY_MAP(common::process::run(o),
                          [&](auto&& e) { return error::Error::other("启动 sh 失败: " + e.message()); });
  if (!r.success()) return std::unexpected(error::Error::other("安装目录失败: " + trim(common::lossy_utf8(r.err))));
  return {};
}

error::Result<void> install_dir_elevated(const fsys::path& staging, const fsys::path& target) {
  if (auto ok = ensure_allowed_target(target); !ok) return ok;
  auto parent = TAVRIN_TRY(install_parent(staging, target));
  return run_elevated(install_command(staging, target, parent));
}

error::Result<void> remove_dir_elevated(const fsys::path& target) {
  if (auto ok = ensure_allowed_target(target); !ok) return ok;
  // The path that was checked: the system would read a ".." after a link from the link's target.
  return run_elevated("/bin/rm -rf " + shell_quote(normalize_path(target)));
}

error::Result<void> run_elevated(const std::string& line) {
  common::log::info(kElevatedFsTarget, "[ElevatedFs] 请求提权执行: {}", common::lossy_utf8(line));
  // pkexec (or the stand-in named by TAVRIN_ELEVATOR) runs /bin/sh with the line as one argument.
  const char* elevator = std::getenv("TAVRIN_ELEVATOR");
  common::process::Options o;
  o.argv = {elevator && *elevator ? elevator : "pkexec", "/bin/sh", "-c", line};
  auto r = TAVRIN_TRY_MAP(common::process::run(o),
                          [&](auto&& e) { return error::Error::other("启动 pkexec 失败: " + e.message()); });
  if (r.success()) return {};
  // pkexec: 126 when the authentication dialog was dismissed, 127 when not authorised.
  if (r.exit_code == 126) {
    common::log::info(kElevatedFsTarget, "[ElevatedFs] 用户取消授权");
    return std::unexpected(error::Error::cancelled());
  }
  return std::unexpected(error::Error::permission_denied("提权操作失败: " + trim(common::lossy_utf8(r.err))));
}

}  // namespace tavrin_app_lib::elevated_fs
