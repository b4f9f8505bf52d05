#include "resolve_client/config.hpp"
#include "common/utf8.hpp"
#include "common/result.hpp"

#include <pugixml.hpp>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "resolve_client/paths.hpp"
#include "tavrin_fs/volumes.hpp"

namespace resolve_client {

namespace {
// Resolve's own small files are read whole, up to a bound far above any of them.
constexpr std::size_t kMaxConfigBytes = std::size_t{16} << 20;
std::optional<std::string> read_bounded(std::ifstream& in) {
  std::string text;
  char buf[65536];
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<std::size_t>(in.gcount()));
    if (text.size() > kMaxConfigBytes) return std::nullopt;
  }
  return text;
}
// Resolve's line-by-line files, read a line at a time up to the same bound for the whole file: a file
// that never ends (a line without end, or lines without end) is not read whole.
class BoundedLines {
public:
  explicit BoundedLines(std::istream& in) : buf_(in.rdbuf()) {}
  // The next line into `line` without its line break; false at the end of the file or past the bound.
  bool next(std::string& line) {
    line.clear();
    if (!buf_ || too_large_) return false;
    for (;;) {
      const int c = buf_->sbumpc();
      if (c == std::char_traits<char>::eof()) return !line.empty();
      if (++read_ > kMaxConfigBytes) {
        too_large_ = true;
        line.clear();
        return false;
      }
      if (c == '\n') return true;
      line.push_back(static_cast<char>(c));
    }
  }
  bool too_large() const { return too_large_; }

private:
  std::streambuf* buf_;
  std::size_t read_ = 0;
  bool too_large_ = false;
};
std::string too_large(const std::filesystem::path& path) {
  return path.string() + " is larger than " + std::to_string(kMaxConfigBytes) + " bytes";
}
}  // namespace
namespace fs = std::filesystem;
namespace {

std::string trim(std::string_view s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return lines;
}

bool active_mark(const std::string& user) { return !user.empty() && user.back() == '*'; }

std::optional<uint64_t> parse_unsigned(const std::string& s) {
  std::string_view v = s;
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    if (n > (UINT64_MAX - 9) / 10) return std::nullopt;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

std::optional<DbListEntry> parse_dblist_line(std::string_view line) {
  auto last = line.rfind(':');
  if (last == std::string_view::npos) return std::nullopt;
  DbListEntry e;
  e.kind = std::string(line.substr(last + 1));
  std::string_view head = line.substr(0, last);
  if (trim(e.kind) == "QPSQL") {
    // name:location:user:password(with ':'):database
    std::vector<std::string_view> parts;
    std::string_view rest = head;
    for (int i = 0; i < 3; ++i) {
      auto c = rest.find(':');
      if (c == std::string_view::npos) return std::nullopt;
      parts.push_back(rest.substr(0, c));
      rest = rest.substr(c + 1);
    }
    auto c = rest.rfind(':');
    if (c == std::string_view::npos) return std::nullopt;
    e.name = parts[0];
    e.location = parts[1];
    e.user = parts[2];
    e.password = rest.substr(0, c);
    e.database = rest.substr(c + 1);
    return e;
  }
  auto first = line.find(':');
  if (first >= last) return std::nullopt;
  e.name = line.substr(0, first);
  std::string_view mid = line.substr(first + 1, last - first - 1);
  std::string_view right[3];
  for (auto& piece : right) {
    auto c = mid.rfind(':');
    if (c == std::string_view::npos) return std::nullopt;
    piece = mid.substr(c + 1);
    mid = mid.substr(0, c);
  }
  e.database = right[0];
  e.password = right[1];
  e.user = right[2];
  e.location = mid;
  return e;
}

common::Expected<std::vector<DbConnection>, error::Error> get_resolve_db_list() {
  std::vector<DbConnection> out;
  auto path = paths::resolve_dblist_path();
  if (!path) return out;
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(*path, ec)) return out;
    return std::unexpected(error::Error::io(std::error_code(errno, std::generic_category())));
  }
  std::string line;
  BoundedLines lines(in);
  while (lines.next(line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!common::valid_utf8(line)) continue;
    if (auto e = parse_dblist_line(line)) out.push_back({e->name, trim(e->kind), active_mark(e->user)});
  }
  if (lines.too_large()) return std::unexpected(error::Error::other(too_large(*path)));
  return out;
}

common::Expected<std::optional<ActiveProjectLibrary>, error::Error> get_active_project_library() {
  auto path = paths::resolve_dblist_path();
  if (!path) return std::nullopt;
  std::ifstream in(*path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    if (!fs::exists(*path, ec)) return std::nullopt;
    return std::unexpected(error::Error::io(std::error_code(errno, std::generic_category())));
  }
  auto read = read_bounded(in);
  if (!read) return std::unexpected(error::Error::other(too_large(*path)));
  std::string text = std::move(*read);
  if (!common::valid_utf8(text))
    return std::unexpected(error::Error::io(std::make_error_code(std::errc::illegal_byte_sequence),
                                            "stream did not contain valid UTF-8"));
  for (const auto& line : split_lines(text)) {
    auto e = parse_dblist_line(line);
    if (!e || !active_mark(e->user)) continue;
    std::string kind = trim(e->kind);
    if (kind == "DISK") {
      std::string loc = e->location;
      if (loc.size() >= 2 && std::isalpha(static_cast<unsigned char>(loc[0])) && (loc[1] == '/' || loc[1] == '\\'))
        loc = loc.substr(0, 1) + ":" + loc.substr(1);
      return ActiveProjectLibrary{DiskLibrary{fs::path(loc) / "Resolve Projects" / "Users" / "guest"}};
    }
    if (kind == "QPSQL") {
      std::string user = e->user;
      while (!user.empty() && user.back() == '*') user.pop_back();
      return ActiveProjectLibrary{database::PgTarget{e->location, user, e->password, e->database}};
    }
    return ActiveProjectLibrary{UnsupportedLibrary{trim(e->name), kind}};
  }
  return std::nullopt;
}

common::Expected<UserPreferences, error::Error> get_resolve_user_conf() {
  auto path = paths::resolve_user_config_path();
  if (!path) return std::unexpected(error::Error::other("Failed to get preference directory"));
  std::ifstream in(*path, std::ios::binary);
  if (!in) return std::unexpected(error::Error::io(std::error_code(errno, std::generic_category())));
  auto read = read_bounded(in);
  if (!read) return std::unexpected(error::Error::other(too_large(*path)));
  std::string text = std::move(*read);
  pugi::xml_document doc;
  auto res = doc.load_buffer(text.data(), text.size());
  if (!res) return std::unexpected(error::Error::other(std::string("Failed to parse XML: ") + res.description()));
  auto root = doc.document_element();
  pugi::xml_node found;
  for (auto child : root.children("Language")) {
    if (found) return std::unexpected(error::Error::other("Failed to parse XML: duplicate field `Language`"));
    found = child;
  }
  if (!found) return std::unexpected(error::Error::other("Failed to parse XML: missing field `Language`"));
  return UserPreferences{found.text().get()};
}

std::vector<fs::path> get_resolve_media_storage_list() {
  std::vector<fs::path> out;
  auto dir = paths::resolve_config_dir();
  if (!dir) return out;
  std::ifstream in(*dir / ".config.data", std::ios::binary);
  if (!in) return out;
  uint64_t count = 0;
  std::string line;
  // A file past the bound ends the list where the bound falls.
  BoundedLines lines(in);
  while (lines.next(line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!common::valid_utf8(line)) break;
    auto eq = line.find('=');
    if (line.size() >= 7 && line.compare(0, 7, "IoFsNum") == 0) {
      if (eq != std::string::npos) count = parse_unsigned(trim(line.substr(eq + 1))).value_or(0);
    } else if (line.size() >= 10 && line.compare(0, 10, "IoFsMount_") == 0) {
      if (eq != std::string::npos) {
        out.emplace_back(trim(line.substr(eq + 1)));
        if (out.size() >= count) return out;
      }
    }
  }
  return out;
}

std::vector<fs::path> get_system_volumes() {
  std::vector<fs::path> out;
  for (auto& v : tavrin_fs::list_mounted_volumes()) out.emplace_back(std::move(v.root));
  return out;
}

std::vector<fs::path> get_media_storage_locations() {
  auto out = get_resolve_media_storage_list();
  auto same = [](const fs::path& a, const fs::path& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const fs::path& x, const fs::path& y) {
      return x == y || (x.empty() && y.empty());
    }) || (a / "").lexically_normal() == (b / "").lexically_normal();
  };
  for (auto& v : get_system_volumes()) {
    bool dup = false;
    for (const auto& p : out) dup = dup || same(p, v);
    if (!dup) out.push_back(std::move(v));
  }
  return out;
}

}  // namespace resolve_client
