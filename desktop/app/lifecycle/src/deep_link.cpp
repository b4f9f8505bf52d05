#include <sys/stat.h>
#include <unistd.h>
#include "common/result.hpp"

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/glib_api.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/process.hpp"
#include "tavrin/config/app_config.hpp"
#include "tavrin/lifecycle/run.hpp"
#include "tavrin/lifecycle/window.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/paths.hpp"

namespace tavrin_app_lib::run {

namespace fs = std::filesystem;

namespace {
#include "icon.inc"

constexpr const char* kDeepLinkTarget = "tavrin_app_lib";

// A URL as logs show it: its query may hold a one-time authorisation code, so it is left out.
std::string loggable(std::string_view url) {
  auto q = url.find_first_of("?#");
  if (q == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, q)) + "?…";
}

error::Result<bool> handle(shell::App& app, const std::string& url) {
  auto h = app.state<DeepLinkHandler>();
  if (!h || !h->handle) return false;  // no sign-in handler: nothing is a callback
  return h->handle(app, url);
}
}  // namespace

std::optional<std::string> normalize_url(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ') return std::nullopt;
  std::string out(text);
  for (size_t i = 0; i < colon; ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

std::vector<std::string> deep_links_in_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  const std::string scheme = std::string(config::kDeepLinkScheme) + ":";
  for (const auto& a : args)
    if (auto u = normalize_url(a); u && u->starts_with(scheme)) out.push_back(*u);
  return out;
}

void handle_cold_start_url(shell::App& app, const std::string& url) {
  auto r = handle(app, url);
  if (!r) common::log::error(kDeepLinkTarget, "[DeepLink] Cold start URL handling failed: {}", r.error().display());
  else if (*r) common::log::info(kDeepLinkTarget, "[DeepLink] Cold start URL handled successfully");
  else common::log::info(kDeepLinkTarget, "[DeepLink] Cold start URL not a callback");
}

void handle_opened_url(shell::App& app, const std::string& url) {
  auto r = handle(app, url);
  if (!r) common::log::error(kDeepLinkTarget, "[DeepLink] URL handling failed: {}", r.error().display());
  else if (*r) common::log::info(kDeepLinkTarget, "[DeepLink] URL handled successfully");
  else common::log::info(kDeepLinkTarget, "[DeepLink] URL not a callback URL");
}

void wire_deep_links(shell::App& app, const std::optional<std::vector<std::string>>& launch_urls) {
  if (launch_urls) {
    common::log::info(kDeepLinkTarget, "[DeepLink] Cold start with {} URL(s)", launch_urls->size());
    for (const auto& u : *launch_urls) {
      auto text = normalize_url(u).value_or(u);
      // The handler may exchange a sign-in code with the cloud: on the blocking pool.
      if (text.starts_with(kDeepLinkPrefix)) app.spawn_blocking([&app, text] { handle_cold_start_url(app, text); });
    }
  }
  app.listen([&app](std::string_view event, const std::string& payload) {
    if (event == kNewUrlEvent) on_open_url(app, payload);
  });
  common::log::info(kDeepLinkTarget, "[DeepLink] Deep link handler registered");
}

void on_open_url(shell::App& app, const std::string& payload_json) {
  auto v = common::json::parse(payload_json);
  if (!v || !v->is_array()) return;
  std::vector<std::string> urls;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return;
    auto u = normalize_url(e.as_string());
    if (!u) return;
    urls.push_back(*u);
  }
  common::log::info(kDeepLinkTarget, "[DeepLink] on_open_url triggered with {} URL(s)", urls.size());
  window::unminimize_and_focus(app, config::kMainWindowLabel);
  for (const auto& u : urls) {
    common::log::info(kDeepLinkTarget, "[DeepLink] Received URL: {}", loggable(u));
    if (u.starts_with(kDeepLinkPrefix)) app.spawn_blocking([&app, u] { handle_opened_url(app, u); });
  }
}

namespace {

// A string value of a desktop entry: the characters its format reserves written as escapes.
std::string entry_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\') out += "\\\\";
    else if (c == '\n') out += "\\n";
    else if (c == '\t') out += "\\t";
    else if (c == '\r') out += "\\r";
    else out.push_back(c);
  }
  return out;
}

// The program as the first argument of an Exec line: as it is unless it holds a character the
// format reserves, else quoted (with `"`, `` ` ``, `$` and `\` escaped inside); a `%` doubled either way.
// Openers that split the line on spaces (xdg-open in its generic mode) then find the plain program.
std::string exec_argument(std::string_view program) {
  constexpr std::string_view kReserved = " \t\n\r\"'\\><~|&;$*?#()`";
  const bool quote = program.empty() || program.find_first_of(kReserved) != std::string_view::npos;
  std::string out = quote ? "\"" : "";
  for (char c : program) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  return out;
}

// The program that an entry's Exec line starts: the first argument, unquoted and unescaped.
std::optional<fs::path> exec_program(const std::string& entry_text) {
  std::istringstream in(entry_text);
  bool in_entry = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("[")) {
      in_entry = line.starts_with("[Desktop Entry]");
      continue;
    }
    if (!in_entry || !line.starts_with("Exec=")) continue;
    // The string value's escapes first, then the argument's quoting.
    std::string value;
    for (std::size_t i = 5; i < line.size(); ++i) {
      char c = line[i];
      if (c == '\\' && i + 1 < line.size()) {
        char n = line[++i];
        value.push_back(n == 's' ? ' ' : n == 'n' ? '\n' : n == 't' ? '\t' : n == 'r' ? '\r' : n);
      } else {
        value.push_back(c);
      }
    }
    std::string program;
    std::size_t i = 0;
    if (!value.empty() && value[0] == '"') {
      for (i = 1; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        program.push_back(value[i]);
      }
    } else {
      program = value.substr(0, value.find(' '));
    }
    std::string plain;
    for (std::size_t k = 0; k < program.size(); ++k) {
      plain.push_back(program[k]);
      if (program[k] == '%' && k + 1 < program.size() && program[k + 1] == '%') ++k;
    }
    if (plain.empty()) return std::nullopt;
    return fs::path(plain);
  }
  return std::nullopt;
}

}  // namespace

common::Expected<fs::path, std::string> write_desktop_entry(const fs::path& dir, const fs::path& exe) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  fs::path file = dir / (std::string(config::identity().bundle_identifier) + ".desktop");
  // An entry that starts another program that is there (an installed copy, while this one runs from
  // a build tree) stays that program's.
  if (auto st = fs::symlink_status(file, ec); !ec && fs::is_regular_file(st)) {
    std::ifstream f(file, std::ios::binary);
    std::ostringstream ss;
    ss << f.rdbuf();
    if (auto program = exec_program(ss.str()); program && program->is_absolute() && *program != exe) {
      std::error_code e1, e2;
      const bool present = fs::is_regular_file(*program, e1) && ::access(program->c_str(), X_OK) == 0;
      if (present && !fs::equivalent(*program, exe, e2)) {
        common::log::info(kDeepLinkTarget, "[DeepLink] {} starts another installed program, {}; left as it is", file.string(),
                          program->string());
        return file;
      }
    }
  }
  std::string name(config::identity().product_name);
  std::string text = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + entry_value(exec_argument(exe.string())) +
                     " run %u\nTerminal=false\nNoDisplay=false\nStartupNotify=true\nCategories=AudioVideo;Video;\n"
                     "MimeType=x-scheme-handler/" + std::string(config::kDeepLinkScheme) + ";\n" +
                     "Icon=" + std::string(config::identity().bundle_identifier) + "\n";
  if (auto e = shell::write_file_atomic(file, text, 0644)) return std::unexpected(e.message());
  return file;
}

namespace {

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t\r") == std::string_view::npos; }

std::string_view trimmed(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

// The file `path` names once symbolic links are followed (the last one may name a file that does not
// exist yet); `path` itself when it is no link, or past a depth that only a loop reaches.
fs::path link_target(fs::path path) {
  std::error_code ec;
  for (int depth = 0; depth < 40 && fs::is_symlink(path, ec); ++depth) {
    fs::path to = fs::read_symlink(path, ec);
    if (ec) break;
    path = to.is_absolute() ? to : path.parent_path() / to;
  }
  return path;
}

// mimeapps.list with `key`=`value` set in [Default Applications], unless the section already names a
// handler for `key`: then nothing (the user's choice stands), and `named` is the entry it names first.
std::optional<std::string> with_default(const std::string& text, std::string_view key, std::string_view value,
                                        std::string& named) {
  std::vector<std::string> lines;
  {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  const std::string entry = std::string(key) + "=" + std::string(value);
  std::optional<std::size_t> section_end;  // where the entry goes: after the section's last line
  bool in_defaults = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = trimmed(lines[i]);
    if (t.starts_with("[")) {
      in_defaults = t == "[Default Applications]";
      if (in_defaults) section_end = i + 1;
      continue;
    }
    if (!in_defaults) continue;
    auto eq = t.find('=');
    if (eq != std::string_view::npos && trimmed(t.substr(0, eq)) == key && !is_blank(t.substr(eq + 1))) {
      std::string_view handlers = t.substr(eq + 1);
      named = std::string(trimmed(handlers.substr(0, handlers.find(';'))));
      return std::nullopt;
    }
    if (!is_blank(t)) section_end = i + 1;
  }
  if (section_end) {
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(*section_end), entry);
  } else {
    if (!lines.empty() && !is_blank(lines.back())) lines.emplace_back();
    lines.emplace_back("[Default Applications]");
    lines.push_back(entry);
  }
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

// The id of the handler of `key` that GIO answers when it is another entry than `entry_name`. GIO, as the
// openers use it, reads every list of defaults (the desktop's own $XDG_CURRENT_DESKTOP-mimeapps.list, the
// system's) the way xdg-open does. It writes no list here: its writer replaces a linked mimeapps.list
// with a copy, and sets its default over a choice the user made for an entry that is not installed. It
// reads a FIFO as a list until a writer comes, so it is asked only when every list in the configuration
// folder is a regular file.
std::optional<std::string> default_elsewhere(const std::string& key, const std::string& entry_name,
                                             const fs::path& config_home) {
  std::vector<fs::path> lists{config_home / "mimeapps.list"};
  if (const char* d = std::getenv("XDG_CURRENT_DESKTOP"); d && *d) {
    std::istringstream names{std::string(d)};
    for (std::string n; std::getline(names, n, ':');) {
      for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (!n.empty()) lists.push_back(config_home / (n + "-mimeapps.list"));
    }
  }
  for (const auto& l : lists) {
    std::error_code ec;
    auto st = fs::status(l, ec);
    if (!ec && fs::exists(st) && !fs::is_regular_file(st)) return std::nullopt;
  }
  if (!common::glib::gio_failure().empty()) return std::nullopt;
  const auto& gio = common::glib::GioApi::get();
  GAppInfo* info = gio.g_app_info_get_default_for_type(key.c_str(), FALSE);
  if (!info) return std::nullopt;
  std::optional<std::string> other;
  if (const char* id = gio.g_app_info_get_id(info); id && entry_name != id) other = id;
  common::glib::GobjectApi::get().g_object_unref(info);
  return other;
}

}  // namespace

common::Expected<void, std::string> register_scheme_handler(const fs::path& entry, const fs::path& config_home,
                                                         const fs::path& data_home) {
  const std::string key = "x-scheme-handler/" + std::string(config::kDeepLinkScheme);
  const std::string entry_name = entry.filename().string();
  // The icon the entry names, in the theme every desktop looks in.
  const fs::path icon_dir = data_home / "icons" / "hicolor" / "scalable" / "apps";
  std::error_code ec;
  fs::create_directories(icon_dir, ec);
  if (ec) return std::unexpected("cannot create " + icon_dir.string() + ": " + ec.message());
  if (auto e = shell::write_file_atomic(icon_dir / (std::string(config::identity().bundle_identifier) + ".svg"),
                                        kIconSvg, 0644))
    return std::unexpected("cannot write the icon: " + e.message());

  fs::create_directories(config_home, ec);
  if (ec) return std::unexpected("cannot create " + config_home.string() + ": " + ec.message());
  // A list kept elsewhere and linked here (a dotfiles checkout) is updated where it is: the file the
  // link names is replaced, and the link stays.
  const fs::path list = link_target(config_home / "mimeapps.list");
  std::string text;
  // Only a regular file is read: a FIFO or device planted under that name would hold start-up.
  if (auto st = fs::status(list, ec); !ec && fs::exists(st) && !fs::is_regular_file(st))
    return std::unexpected(list.string() + " is not a regular file; left as it is");
  if (std::ifstream f(list, std::ios::binary); f) {
    std::ostringstream ss;
    ss << f.rdbuf();
    text = ss.str();
  } else if (fs::exists(list, ec)) {
    return std::unexpected("cannot read " + list.string());
  }
  std::string named;
  auto updated = with_default(text, key, entry_name + ";", named);
  // A choice made in another list that the openers read (the desktop's own, the system's) stands too.
  std::optional<std::string> other = updated ? default_elsewhere(key, entry_name, config_home) : std::nullopt;
  if (!updated && named == entry_name) {
    common::log::info(kDeepLinkTarget, "[DeepLink] {} names Tavrin's own {} as the handler of {} already", list.string(),
                      entry_name, key);
  } else if (!updated) {
    common::log::info(kDeepLinkTarget, "[DeepLink] {} names another handler of {}, {}; left as it is", list.string(), key,
                      named);
  } else if (other) {
    common::log::info(kDeepLinkTarget, "[DeepLink] {} is the handler of {} already; left as it is", *other, key);
  } else {
    // The list keeps its mode (a user's 0600 stays private); a new one is readable by all, as usual.
    struct stat st {};
    const bool existed = ::stat(list.c_str(), &st) == 0;
    const mode_t mode = existed ? st.st_mode & 0777 : 0644;
    if (auto e = shell::write_file_atomic(list, *updated, mode))
      return std::unexpected("cannot write " + list.string() + ": " + e.message());
    // The umask may have narrowed what the new file was given.
    if (existed && ::chmod(list.c_str(), mode) != 0)
      common::log::warn(kDeepLinkTarget, "[DeepLink] cannot keep the mode of {}: {}", list.string(), std::strerror(errno));
    common::log::info(kDeepLinkTarget, "[DeepLink] {} is the handler of {} in {}", entry_name, key, list.string());
  }

  // GIO reads the scheme's handlers from the folder's MIME cache when there is one.
  common::process::Options o;
  o.argv = {"update-desktop-database", "-q", entry.parent_path().string()};
  o.timeout = std::chrono::seconds(10);
  if (auto r = common::process::run(o); r && !r->success())
    common::log::warn(kDeepLinkTarget, "[DeepLink] update-desktop-database failed: {}", r->err);
  return {};
}

common::Expected<std::optional<uint16_t>, std::string> port_from_environment() {
  const char* p = std::getenv("TAVRIN_PORT");
  if (!p || !*p) return std::nullopt;
  std::string_view text(p);
  unsigned long value = 0;
  auto [end, err] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (err != std::errc() || end != text.data() + text.size() || value < 1 || value > 65535)
    return std::unexpected("TAVRIN_PORT must be a port number from 1 to 65535, not '" + std::string(text) + "'");
  return static_cast<uint16_t>(value);
}

}  // namespace tavrin_app_lib::run
