#include "common/file.hpp"
#include "common/home.hpp"
#include "common/result.hpp"
#include "tavrin/shell/paths.hpp"
#include "tavrin/shell/private_temp.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "tavrin/build_info.hpp"

namespace fs = std::filesystem;

namespace tavrin_app_lib::shell {
namespace {

fs::path env_path(const char* name) {
  const char* v = std::getenv(name);
  if (v && *v == '/') return fs::path(v);
  return {};
}

}  // namespace

fs::path user_dir(const fs::path& config, const fs::path& home, std::string_view name, std::string_view fallback) {
  // xdg-user-dir reads ~/.config/user-dirs.dirs; read it the same way without running a program.
  if (FILE* f = std::fopen((config / "user-dirs.dirs").c_str(), "r")) {
    const std::string key = "XDG_" + std::string(name) + "_DIR=\"";
    char line[4096];
    fs::path found;
    while (std::fgets(line, sizeof line, f)) {
      std::string_view l(line);
      if (l.substr(0, key.size()) != key) continue;
      auto end = l.find('"', key.size());
      if (end == std::string_view::npos) continue;
      std::string value(l.substr(key.size(), end - key.size()));
      if (value.rfind("$HOME", 0) == 0) value = home.native() + value.substr(5);
      if (!value.empty() && value[0] == '/') found = value;
    }
    std::fclose(f);
    if (!found.empty() && found != home) return found;
  }
  return home / fallback;
}

common::Expected<Paths, std::string> Paths::from_environment() {
  const fs::path home = TAVRIN_TRY(common::home_dir());
  Paths p;
  const std::string id = build_info::kBundleId;
  fs::path data = env_path("XDG_DATA_HOME");
  if (data.empty()) data = home / ".local/share";
  fs::path state = env_path("XDG_STATE_HOME");
  if (state.empty()) state = home / ".local/state";
  fs::path cache = env_path("XDG_CACHE_HOME");
  if (cache.empty()) cache = home / ".cache";
  p.config = env_path("XDG_CONFIG_HOME");
  if (p.config.empty()) p.config = home / ".config";
  p.app_data = data / id;
  p.logs = state / id / "logs";
  p.cache = cache / id;
  p.documents = user_dir(p.config, home, "DOCUMENTS", "Documents");
  p.temp_root = env_path("TMPDIR");
  if (p.temp_root.empty()) p.temp_root = "/tmp";
  p.runtime = env_path("XDG_RUNTIME_DIR");
  return p;
}

namespace {

std::error_code os_error() { return std::error_code(errno, std::generic_category()); }

// A folder of this user only: a real folder (not a link), owned by the user, mode 0700.
std::error_code check_private_dir(const fs::path& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return os_error();
  if (!S_ISDIR(st.st_mode) || !common::owned_by_me(st)) return std::make_error_code(std::errc::permission_denied);
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return os_error();
  return {};
}

// The folders made with a random name by this process, one per temporary root; each is this
// process's own (no other process knows its name), and goes with what is in it when the process ends.
struct MadeTemps {
  std::mutex m;
  std::map<fs::path, fs::path> by_root;
  void remove_all() {
    std::lock_guard lock(m);
    for (const auto& [root, dir] : by_root) {
      if (check_private_dir(dir)) continue;
      std::error_code ec;
      fs::remove_all(dir, ec);  // links inside go as links
    }
    by_root.clear();
  }
  ~MadeTemps() { remove_all(); }
};

MadeTemps& made_temps() {
  static MadeTemps made;
  return made;
}

}  // namespace

void remove_private_temps() { made_temps().remove_all(); }

common::Expected<fs::path, std::error_code> Paths::private_temp() const {
  // In the user's runtime folder when there is one: no other user can name or take it first.
  if (!runtime.empty()) {
    fs::path dir = runtime / "tavrin-tmp";
    if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
      if (auto ec = check_private_dir(dir)) return std::unexpected(ec);
      return dir;
    }
    if (errno != ENOENT) return std::unexpected(os_error());
  }
  // Otherwise a fixed folder of the user's own cache, as the runtime folder would be: a file a command
  // answers with (a trimmed clip, an extracted frame) is still there when a one-command process ends,
  // and every process of this user shares the one folder instead of leaving one each.
  if (!cache.empty()) {
    fs::path dir = cache / "tmp";
    if (auto ec = create_private_dir(dir)) return std::unexpected(ec);
    if (auto ec = check_private_dir(dir)) return std::unexpected(ec);
    return dir;
  }
  // Without either, a folder with a random name under the temporary root, made once per process (a
  // name another user cannot guess and create first), removed with the process.
  auto& made = made_temps();
  std::lock_guard lock(made.m);
  if (auto it = made.by_root.find(temp_root); it != made.by_root.end()) {
    if (!check_private_dir(it->second)) return it->second;
    made.by_root.erase(it);
  }
  std::string tmpl = (temp_root / "tavrin-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(os_error());
  made.by_root.emplace(temp_root, tmpl);
  return fs::path(tmpl);
}

std::string user_name(unsigned uid) { return common::user_name(uid); }

namespace {

// The sockets go two levels below the runtime folder ("<bundle id>/instance.sock"): a folder longer
// than this leaves no room for them in a socket address (108 bytes with its terminating zero).
constexpr std::size_t kRuntimeBudget = 107 - 40;

// A short stand-in for `dir`, whose path would not leave room for the sockets: "run-<hash of dir>" in
// the user's own "/tmp/tavrin-<uid>", as other programs keep theirs. The name is fixed, so every process
// of this user that would use `dir` finds the same one, and each folder has its own. Both levels are made
// with mode 0700 and refused when they are links or another user's (someone who made them first).
// The refusal of `dir`, the folder that would hold the sockets: what stands there and whose it is.
RuntimeRefusal runtime_refusal(const fs::path& dir, std::error_code ec, std::string_view doing) {
  const std::string way_out = "; set XDG_RUNTIME_DIR to a folder of your own with a short path (mode 0700)";
  std::string text = fmt::format("the private runtime folder {} {}: {}", dir.string(), doing, ec.message());
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) text = fmt::format("the private runtime folder {} is a link, not a folder of its own", dir.string());
    else if (!S_ISDIR(st.st_mode)) text = fmt::format("the private runtime folder {} is not a folder", dir.string());
    else if (!common::owned_by_me(st))
      text = fmt::format("the private runtime folder {} belongs to {}, not to {} who runs this program: another user made it first",
                         dir.string(), user_name(st.st_uid), user_name(::geteuid()));
  }
  return RuntimeRefusal{ec, text + way_out};
}

common::Expected<fs::path, RuntimeRefusal> short_runtime(const fs::path& dir) {
  std::uint64_t hash = 0xcbf29ce484222325ULL;  // FNV-1a: the same in every build of the program
  for (unsigned char c : dir.native()) hash = (hash ^ c) * 0x100000001b3ULL;
  char name[32];
  std::snprintf(name, sizeof name, "run-%016llx", static_cast<unsigned long long>(hash));
  const fs::path user = fs::path("/tmp") / ("tavrin-" + std::to_string(::getuid()));
  for (const fs::path& d : {user, user / name}) {
    auto made = common::make_own_folder(d, {.parents = false, .guard_parent = d == user});
    if (!made) return std::unexpected(runtime_refusal(d, made.error().code(), "cannot be used"));
    if (::fchmod(made->get(), 0700) != 0) return std::unexpected(runtime_refusal(d, os_error(), "cannot be used"));
  }
  return user / name;
}

}  // namespace

common::Expected<fs::path, RuntimeRefusal> Paths::private_runtime() const {
  if (!runtime.empty()) {
    if (runtime.native().size() > kRuntimeBudget) return short_runtime(runtime);
    return runtime;
  }
  // A folder of the user's own cache: fixed, so that every process of this user finds the others,
  // and outside any folder other users can write.
  if (cache.empty())
    return std::unexpected(RuntimeRefusal{std::make_error_code(std::errc::no_such_file_or_directory),
                                          "there is neither a runtime folder (XDG_RUNTIME_DIR) nor a cache folder"});
  fs::path dir = cache / "run";
  if (dir.native().size() > kRuntimeBudget) return short_runtime(dir);
  if (auto ec = create_private_dir(dir)) return std::unexpected(runtime_refusal(dir, ec, "cannot be made"));
  if (auto ec = check_private_dir(dir)) return std::unexpected(runtime_refusal(dir, ec, "cannot be used"));
  return dir;
}

std::error_code create_private_dir(const fs::path& dir, unsigned mode) {
  auto made = common::make_own_folder(dir);
  if (!made) return made.error().code();
  // The folder itself gets the mode also when it was there; a link the user put there stays theirs, and
  // so does the folder it leads to.
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return {};
  if (::fchmod(made->get(), mode) != 0) return os_error();
  return {};
}

namespace {

// One of the application's own folders, the variable that places it, and what a refusal calls it.
struct OwnFolder {
  const char* what;
  fs::path dir;
  const char* variable;
};

// Why `o` is not the user's own, as common::make_own_folder refused it: the level that refused, whose it
// is, and the way out.
std::string own_folder_refusal(const OwnFolder& o, const common::FolderRefusal& r) {
  using Why = common::FolderRefusal::Why;
  const std::string way_out = fmt::format("move it out of the way, or set {} to a folder of your own", o.variable);
  const std::string named = r.where == o.dir ? fmt::format("the {} {}", o.what, o.dir.string())
                                             : fmt::format("the folder {} of the {} {}", r.where.string(), o.what, o.dir.string());
  const std::string me = user_name(::geteuid());
  switch (r.why) {
    case Why::other_user:
      return fmt::format("{} belongs to {}, not to {} who runs this program: another user made it first; {}", named, user_name(r.owner), me,
                         way_out);
    case Why::replaceable: {
      const bool theirs = r.owner != ::geteuid() && r.owner != 0;
      return fmt::format("the {} {} is in {}, which {}: another user can put a folder of their own in its place; set {} to a folder "
                         "of your own",
                         o.what, o.dir.string(), r.where.string(),
                         theirs ? fmt::format("belongs to {}, not to {} who runs this program", user_name(r.owner), me)
                                : std::string("other users may write to"),
                         o.variable);
    }
    case Why::link: return fmt::format("{} is a link, not a folder of its own: {}", named, way_out);
    case Why::not_folder: return fmt::format("{} is not a folder: {}", named, way_out);
    case Why::system: break;
  }
  return fmt::format("{} cannot be made: {}", named, r.code().message());
}

}  // namespace

std::optional<std::string> not_own_folder(const Paths& paths) {
  const std::string id = build_info::kBundleId;
  std::vector<OwnFolder> own{{"data folder", paths.app_data, "XDG_DATA_HOME"}, {"cache folder", paths.cache, "XDG_CACHE_HOME"}};
  if (!paths.logs.empty()) own.push_back({"state folder", paths.logs.parent_path(), "XDG_STATE_HOME"});
  if (!paths.logs.empty()) own.push_back({"log folder", paths.logs, "XDG_STATE_HOME"});
  if (!paths.config.empty()) own.push_back({"configuration folder", paths.config / id, "XDG_CONFIG_HOME"});
  // First what is there, so that a start refused for a folder someone else made first makes nothing;
  // then each that was not there yet is made (with the folders above it that are missing), and kept only
  // when it is the user's: every later use finds it there, out of other users' reach. One found is the
  // user's already, in a folder no one else can replace it in. A folder that cannot be had for a reason
  // of the system's (a read-only disk, no room) is left to what needs it to report.
  const auto refusal = [](const OwnFolder& o, const common::FolderRefusal& r) {
    return r.why == common::FolderRefusal::Why::system ? std::nullopt : std::optional(own_folder_refusal(o, r));
  };
  std::vector<const OwnFolder*> missing;
  for (const OwnFolder& o : own) {
    if (o.dir.empty()) continue;
    auto found = common::make_own_folder(o.dir, {.guard_parent = true, .make = false});
    if (!found) {
      if (auto why = refusal(o, found.error())) return why;
    } else if (!found->valid()) {
      missing.push_back(&o);
    }
  }
  for (const OwnFolder* o : missing) {
    auto made = common::make_own_folder(o->dir, {.guard_parent = true});
    if (!made)
      if (auto why = refusal(*o, made.error())) return why;
  }
  return std::nullopt;
}

void close_own_folders(const Paths& paths) {
  std::vector<fs::path> own{paths.app_data, paths.cache, paths.earlier_webview_data(), paths.earlier_webview_cache()};
  if (!paths.logs.empty()) own.insert(own.end(), {paths.logs.parent_path(), paths.logs});
  for (const fs::path& dir : own)
    if (!dir.empty()) (void)common::close_to_other_users(dir);
}

common::Expected<fs::path, std::error_code> write_private_temp_file(const Paths& paths, std::string_view prefix, std::string_view suffix,
                                                                 std::string_view content) {
  auto dir = TAVRIN_TRY(paths.private_temp());
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  fs::path path = dir / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(nanos) + std::string(suffix));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0 && errno == EEXIST) {
    path = dir / (std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + std::to_string(rng()) + std::string(suffix));
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      std::error_code ec(n < 0 ? errno : EIO, std::generic_category());
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(ec);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) {
    std::error_code ec(errno, std::generic_category());
    ::unlink(path.c_str());
    return std::unexpected(ec);
  }
  return path;
}

std::error_code write_file_atomic(const fs::path& path, std::string_view content, unsigned mode) {
  bool in_place = false;
  return write_file_atomic(path, content, mode, in_place);
}

std::error_code write_file_atomic(const fs::path& path, std::string_view content, unsigned mode, bool& in_place) {
  in_place = false;
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  fs::path tmp = path;
  tmp += ".tmp-" + std::to_string(rng());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::error_code(errno, std::generic_category());
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      ::unlink(tmp.c_str());
      return ec;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The descriptor is closed whether the sync went well or not.
  std::error_code synced;
  if (::fsync(fd) != 0) synced = std::error_code(errno, std::generic_category());
  if (::close(fd) != 0 && !synced) synced = std::error_code(errno, std::generic_category());
  if (synced) {
    ::unlink(tmp.c_str());
    return synced;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::error_code ec(errno, std::generic_category());
    ::unlink(tmp.c_str());
    return ec;
  }
  in_place = true;
  // The rename itself reaches the disk only with its folder.
  const fs::path folder = path.has_parent_path() ? path.parent_path() : fs::path(".");
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return {};  // a folder that cannot be read cannot be synced either; the file is in place
  std::error_code ec;
  if (::fsync(dir) != 0 && errno != EINVAL) ec = std::error_code(errno, std::generic_category());
  ::close(dir);
  return ec;
}

}  // namespace tavrin_app_lib::shell
