/*
 * Gives tests their surroundings: temporary folders, files, sockets, child processes and the
 * environment a program is started in. Folders made for a test sit inside a few per-process roots,
 * held in function statics, whose destructors remove the content at exit. A program is typically
 * started with the prefix from `isolated_env`, read by `start_instance` until it prints its
 * address, and ended with `kill_instance`. Most helpers report failure by an empty or negative
 * result, while a temporary folder that can't be made aborts the test.
 */
#include "test_support/support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

namespace test_support {

TempDir::TempDir(std::string_view prefix) : TempDir(prefix, std::filesystem::temp_directory_path()) {}

TempDir::TempDir(std::string_view prefix, const std::filesystem::path& base) {
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  // `mkdtemp` writes the chosen name over the X's, so `tmpl` holds the real path afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  namespace fs = std::filesystem;
  // Folders left without the owner's rights get them back first, so that their content goes too
  // (links are not followed).
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::recursive_directory_iterator it(path_, fs::directory_options::skip_permission_denied, ec), end;
  while (!ec && it != end) {
    std::error_code e;
    // Done before `increment`, which is what opens this folder and would skip it without the
    // rights.
    if (!it->is_symlink(e) && it->is_directory(e))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, e);
    it.increment(ec);
  }
  fs::remove_all(path_, ec);
}

std::filesystem::path socket_base() {
  // Room for a folder of about twenty characters and the program's deepest socket below it
  // ("/run/app.tavrin.desktop/command.sock").
  constexpr std::size_t kLongest = 32;
  // Worst case: 32 for the base, a slash, 20 for the folder and 36 for the socket make 89
  // characters, below the 108 bytes of a socket address on Linux.
  std::error_code ec;
  std::filesystem::path base = std::filesystem::temp_directory_path(ec);
  if (ec || base.native().size() > kLongest) return "/tmp";
  return base;
}

// The whole value must be a positive number: "90" gives 90 seconds, while "90s", "0", an empty
// value and an unset variable give 300.
std::chrono::seconds time_limit() {
  const char* v = std::getenv("TAVRIN_TEST_TIMEOUT");
  char* end = nullptr;
  const long seconds = v ? std::strtol(v, &end, 10) : 0;
  if (!v || end == v || *end != 0 || seconds <= 0) return std::chrono::seconds(300);
  return std::chrono::seconds(seconds);
}

const std::filesystem::path& process_temp_dir(std::string_view prefix) {
  // Made on the first call, whose prefix names it; later calls get the same folder whatever prefix
  // they pass.
  static const TempDir dir(prefix);
  return dir.path();
}

// Binds through the parent folder's descriptor, so that the length of the full path doesn't
// matter: with descriptor 7, the address is "/proc/self/fd/7/command.sock", 28 characters. The
// caller owns the returned socket, which isn't listening yet; -1 means failure.
int bind_unix_socket(const std::filesystem::path& path) {
  const int dir = ::open(path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string name = "/proc/self/fd/" + std::to_string(dir) + "/" + path.filename().string();
  int fd = name.size() < sizeof addr.sun_path ? ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
  if (fd >= 0) {
    name.copy(addr.sun_path, name.size());
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::close(dir);
  return fd;
}

namespace {
// Removes nothing itself: the folder goes with `base`.
std::filesystem::path new_dir_in(const std::filesystem::path& base, std::string_view prefix) {
  std::string tmpl = (base / (std::string(prefix) + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}
}  // namespace

std::filesystem::path new_temp_dir(std::string_view prefix) { return new_dir_in(process_temp_dir(), prefix); }

std::filesystem::path new_socket_dir(std::string_view prefix) {
  static const SocketDir dir("tvs");
  return new_dir_in(dir.path(), prefix);
}

std::filesystem::path new_shared_dir(std::string_view prefix) {
  struct Shared {
    TempDir dir{"tvo", "/tmp"};
    // `mkdtemp` gives 0700. With 0711 other users can pass through to a folder whose name they
    // know, but can't list what is here.
    Shared() { ::chmod(dir.path().c_str(), 0711); }
  };
  static const Shared shared;
  return new_dir_in(shared.dir.path(), prefix);
}

// A file that can't be opened reads as empty.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  const std::string text = read_file(p);
  return {text.begin(), text.end()};
}

// Sends the request and collects the answer until the peer closes or stays silent for ten seconds;
// what came by then is returned. A failed connection gives an empty string.
std::string loopback_exchange(std::uint16_t port, std::string_view request) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return {};
  timeval tv{10, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(s, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(s);
  return got;
}

int listen_loopback(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  // The port is left at zero, so the kernel picks a free one; `getsockname` below then tells
  // which.
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(a.sin_port);
  return fd;
}

// Give `key` without its colon. The file is read word by word, and the number after the matching
// word is the result; a missing process or key gives 0.
long proc_status_kb(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string wanted = std::string(key) + ":";
  std::string k;
  long value = 0;
  while (in >> k)
    if (k == wanted && in >> value) return value;
  return 0;
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Copies the program to a place where another user can reach and run it, once per program. The
// lock covers the copying too, so a second caller waits for the finished copy. If a step fails,
// the empty path stays in the map and is what later calls get.
std::filesystem::path binary_for_uid(const std::filesystem::path& program) {
  namespace fs = std::filesystem;
  static std::mutex m;
  static std::map<fs::path, fs::path> copies;
  std::lock_guard lock(m);
  auto [it, added] = copies.try_emplace(program);
  if (added) {
    const fs::path dir = new_shared_dir("bin");
    const fs::path copy = dir / program.filename();
    std::error_code ec;
    fs::copy_file(program, copy, ec);
    if (!ec) fs::permissions(copy, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec, ec);
    // The folder comes from `mkdtemp` with rights for its owner only, so it has to be opened up as
    // well.
    if (!ec && ::chmod(dir.c_str(), 0755) == 0) it->second = copy;
  }
  return it->second;
}

void write_forwarding_script(const std::filesystem::path& at, const std::filesystem::path& program) {
  // `exec` keeps the process id, so a signal to the script's process reaches the program; the
  // quoted `$@` passes arguments with spaces unchanged.
  write_file(at, "#!/bin/sh\nexec " + shell_quote(program) + " \"$@\"\n");
  std::filesystem::permissions(at, std::filesystem::perms::owner_all);
}

// Makes copies of one clip that differ in two bytes of the data after the first "mdat". The low
// byte goes first: copy 300 gets 0x2c, then 0x01. Numbers up to 65535 stay distinct. A clip
// without the tag, or with too little after it, writes nothing.
bool write_numbered_copies(std::string_view clip, int count, const std::function<std::filesystem::path(int)>& path_of) {
  const auto mdat = clip.find("mdat");
  if (mdat == std::string_view::npos || mdat + 16 >= clip.size()) return false;
  std::string b(clip);
  for (int i = 0; i < count; ++i) {
    b[mdat + 10] = static_cast<char>(i & 0xff);
    b[mdat + 11] = static_cast<char>(i >> 8);
    write_file(path_of(i), b);
  }
  return true;
}

bool process_running(pid_t pid) {
  // `EPERM` means that the process exists but belongs to someone else. Zero and negative ids would
  // address process groups.
  if (pid <= 0 || (::kill(pid, 0) != 0 && errno != EPERM)) return false;
  // The state follows the name in parentheses, which may itself hold any character.
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const auto name_end = stat.rfind(')');
  // The state is two places after the last parenthesis: in "42 (a) b) S 1" that is the S. A zombie
  // counts as ended; a state that can't be read counts as running.
  return name_end == std::string::npos || name_end + 2 >= stat.size() || stat[name_end + 2] != 'Z';
}

// Captures standard output only, unless the command line redirects the rest. The status is -1 when
// the shell was ended by a signal.
ProcessResult run_shell(const std::string& command_line) {
  ProcessResult r;
  FILE* p = ::popen(command_line.c_str(), "r");
  if (!p) return r;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) r.out.append(buf.data(), n);
  const int st = ::pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

CommandResult run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  CommandResult r;
  if (argv.empty()) return r;
  std::vector<std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    const std::string_view var(*e);
    // The equals sign is kept in the name, so an override of PATH doesn't also drop PATHEXT.
    const auto name = var.substr(0, var.find('=') + 1);
    if (std::none_of(env.begin(), env.end(), [&](const std::string& v) { return v.starts_with(name); })) vars.emplace_back(var);
  }
  vars.insert(vars.end(), env.begin(), env.end());
  // These pointers borrow from `argv` and `vars`, which must stay unchanged until the spawn.
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& v : vars) envp.push_back(const_cast<char*>(v.c_str()));
  envp.push_back(nullptr);
  int out[2], err[2];
  // Close-on-exec keeps the pipe ends themselves out of the child; the copies `dup2` makes on the
  // standard descriptors don't carry the flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return r;
  if (::pipe2(err, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = -1;
  // Returns the error number itself rather than setting `errno`.
  const int failed = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  ::close(err[1]);
  if (failed != 0) {
    ::close(out[0]);
    ::close(err[0]);
    r.err = argv[0] + ": " + std::strerror(failed);
    return r;
  }
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  std::string* into[2] = {&r.out, &r.err};
  std::array<char, 4096> buf{};
  // Both pipes are drained together, since a child blocked on one full pipe would never finish the
  // other. The end of file comes only when all write ends are closed, which is why the parent has
  // closed its own.
  for (int open = 2; open > 0;) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n > 0) {
        into[i]->append(buf.data(), static_cast<std::size_t>(n));
        continue;
      }
      ::close(fds[i].fd);
      // Poll ignores negative descriptors, so the finished pipe can stay in the array.
      fds[i].fd = -1;
      --open;
    }
  }
  for (const auto& f : fds)
    if (f.fd >= 0) ::close(f.fd);
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// The first line the command prints has to be its pid. Lines are then read until one carries the
// address; on success the stream stays open in the result, for the caller to read on or hand to
// `kill_instance`.
StartedInstance start_instance(const std::string& command_line) {
  StartedInstance r;
  // The command's exit status follows what it printed, where the output ends; the status pclose gives
  // stays the command's, also when no one reads that line (SIGPIPE is ignored only once the command has
  // ended: the program runs with the signals as they were).
  const std::string said =
      "{ " + command_line + "\n}; s=$?; trap '' PIPE; echo \"[the command ended with status $s]\" 2>/dev/null; exit $s";
  r.out = ::popen(said.c_str(), "r");
  if (!r.out) {
    r.failure = "could not start: " + command_line;
    return r;
  }
  char line[1024];
  if (!std::fgets(line, sizeof line, r.out)) {
    r.failure = "the shell printed no pid";
    return r;
  }
  r.pid = std::atoi(line);
  // The groups are the whole address, the port and the token: port 8123 followed by "/s/ab12/"
  // gives 8123 and "ab12".
  static const std::regex re(R"(is running at (http://127\.0\.0\.1:(\d+)/s/([0-9a-f]+)/))");
  std::string printed;
  while (std::fgets(line, sizeof line, r.out)) {
    std::smatch m;
    // The match refers into this string, so it needs a name and must live as long as `m`.
    std::string l = line;
    if (std::regex_search(l, m, re)) {
      r.address = m[1];
      r.port = static_cast<std::uint16_t>(std::stoi(m[2]));
      r.token = m[3];
      return r;
    }
    // Enough for the failure message; reading goes on beyond it so that the program isn't blocked
    // by a full pipe.
    if (printed.size() < 8192) printed += l;
  }
  r.failure = "the program ended before it printed an address; it printed:\n" + printed;
  return r;
}

void kill_instance(pid_t& pid, FILE*& out) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  // Comes after the kill, because `pclose` waits for the shell to end.
  if (out) ::pclose(out);
  // Makes a second call do nothing.
  pid = -1;
  out = nullptr;
}

std::string shell_quote(std::string_view s) {
  std::string q = "'";
  // A single quote can't stand inside single quotes, so the string is closed, an escaped quote
  // added and the string reopened: it's becomes 'it'\''s'.
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

std::string percent_encoded(std::string_view path) {
  std::string out;
  // Taken as unsigned, so that bytes above 127 give valid indexes into `kHex`. A space becomes
  // %20, and a two-byte UTF-8 letter becomes two such groups; slashes stay.
  for (unsigned char c : path) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '/' || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      constexpr char kHex[] = "0123456789ABCDEF";
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

std::filesystem::path file_uri_path(std::string_view uri) {
  if (!uri.starts_with("file://")) return {};
  std::string out;
  for (std::size_t i = 7; i < uri.size(); ++i) {
    // A percent sign with fewer than two characters after it is kept as it is.
    if (uri[i] == '%' && i + 2 < uri.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(uri.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(uri[i]);
    }
  }
  return out;
}

// The target of the page's immediate refresh, exactly as written in the attribute, or empty when
// there is none.
std::string page_leads_to(std::string_view page) {
  static const std::regex re(R"re(<meta http-equiv="refresh" content="0;url=([^"]*)">)re");
  std::match_results<std::string_view::const_iterator> m;
  return std::regex_search(page.begin(), page.end(), m, re) ? m[1].str() : std::string();
}

std::string sqlite3(const std::filesystem::path& db, std::string_view statement) {
  // Error messages are part of the result, as both streams are joined.
  return run_shell("sqlite3 " + shell_quote(db) + " " + shell_quote(statement) + " 2>&1").out;
}

// Chooses the folder for the sockets of `home`: `home` itself up to 63 characters, where the
// deepest path has 99, otherwise a short folder elsewhere. The map gives the same home the same
// folder each time, so programs started separately for it find each other's sockets.
std::filesystem::path sockets_of(const std::filesystem::path& home) {
  // The deepest socket the program makes in its runtime folder.
  if ((home / "run/app.tavrin.desktop/command.sock").native().size() < 100) return home;
  static std::mutex m;
  static std::map<std::filesystem::path, std::filesystem::path> moved;
  std::lock_guard lock(m);
  auto [it, added] = moved.try_emplace(home);
  if (added) it->second = new_socket_dir("home");
  return it->second;
}

// Returns a prefix to put straight before a command, hence the space at its end. The XDG variables
// of the surrounding session are removed so that they don't reach the program, and the home and
// runtime folders exist when this returns.
std::string isolated_env(const std::filesystem::path& home) {
  const std::filesystem::path sockets = sockets_of(home);
  std::error_code ec;
  std::filesystem::create_directories(home, ec);
  std::filesystem::create_directories(sockets / "run", ec);
  // Sets the rights rather than adding to them: the runtime folder ends up open to its owner
  // alone.
  std::filesystem::permissions(sockets / "run", std::filesystem::perms::owner_all, ec);
  return "env -u XDG_DATA_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME -u XDG_CONFIG_HOME HOME=" + shell_quote(home.string()) +
         " XDG_RUNTIME_DIR=" + shell_quote((sockets / "run").string()) + " TAVRIN_APP_SOCKET=" +
         shell_quote((sockets / "app.sock").string()) + " TAVRIN_BRIDGE_SOCKET=" +
         shell_quote((sockets / "bridge.sock").string()) + " TAVRIN_DIALOG_ANSWER= ";
}

}  // namespace test_support
