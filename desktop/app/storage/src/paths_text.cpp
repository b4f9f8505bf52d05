// Text helpers, the size walk and the path rewrite of the user data folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include <limits>
#include <vector>

#include "common/json.hpp"
#include "log.hpp"
#include "tavrin/storage/storage_paths.hpp"

namespace tavrin_app_lib::storage_paths {

namespace log = storage_detail;
using storage_detail::kPathsTarget;
namespace fs = std::filesystem;

namespace {


// Length of the valid UTF-8 sequence at the start of s, or the length of its maximal invalid prefix
// as a negative number (at least 1).
int utf8_sequence(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  int length = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3;
    // The narrowed second byte rules out overlong forms (after E0 and F0), surrogates (after ED)
    // and values above U+10FFFF (after F4). E0 80 80 therefore fails at its second byte and gives
    // -1.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int i = 1; i < length; ++i) {
    if (static_cast<std::size_t>(i) >= s.size()) return -i;
    const auto b = static_cast<unsigned char>(s[static_cast<std::size_t>(i)]);
    if (i == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xBF)) return -i;
  }
  return length;
}

// Does no checking of its own: length must be a positive result of utf8_sequence for the same s.
// E3 80 80 with length 3 gives (3 << 12) | 0 | 0 = 0x3000, the ideographic space.
char32_t decode(std::string_view s, int length) {
  const auto b = [&](int i) { return static_cast<char32_t>(static_cast<unsigned char>(s[static_cast<std::size_t>(i)])); };
  switch (length) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3: return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The JSON-escaped form of a text, without the surrounding quotes.
std::string json_escaped(std::string_view text) {
  std::string out;
  common::json::write_string(out, text);
  return out.substr(1, out.size() - 2);
}

// Whether text[pos] is a double quote that opens or closes a JSON string (not escaped).
bool unescaped_quote(std::string_view text, std::size_t pos) {
  if (text[pos] != '"') return false;
  std::size_t backslashes = 0;
  while (backslashes < pos && text[pos - 1 - backslashes] == '\\') ++backslashes;
  return backslashes % 2 == 0;
}

}  // namespace

std::string path_text(const fs::path& path) { return common::path_text(path.native()); }

// Returns a view into the caller's bytes, so it is valid only as long as they are. Invalid UTF-8
// is not white space: trimming on that side stops there and the bytes stay.
std::string_view trim_unicode(std::string_view text) {
  while (!text.empty()) {
    const int n = utf8_sequence(text);
    if (n <= 0 || !is_white_space(decode(text, n))) break;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  while (!text.empty()) {
    // Step back to the start of the last sequence (at most four bytes).
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    const auto tail = text.substr(start);
    // The sequence has to fill the whole tail. For "a" followed by a stray 80, the tail is both
    // bytes but the sequence is 1 long, so nothing is cut. For "a" followed by E3 80 80, the tail
    // is the last three bytes, and they are removed together.
    const int n = utf8_sequence(tail);
    if (n <= 0 || static_cast<std::size_t>(n) != tail.size() || !is_white_space(decode(tail, n))) break;
    text.remove_suffix(tail.size());
  }
  return text;
}

// Strips every trailing slash and backslash: "/data/x//" becomes "/data/x". The root "/" becomes
// an empty string, which the rewrite functions below treat as nothing to match.
std::string normalize(std::string_view path_bytes) {
  std::string text(path_bytes);
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.pop_back();
  return text;
}

std::optional<std::string> stored_path_from_text(std::string_view value) {
  const auto trimmed = trim_unicode(value);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Adds up the lengths of regular files with an explicit stack instead of recursion, so deep trees
// cost heap and not call stack, and one directory stream is open at a time. Links found inside the
// folder are not followed, which also keeps link cycles out of the walk. A file with several hard
// links is counted once for each name.
std::uint64_t dir_size_blocking(const fs::path& folder) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t total = 0;
  std::vector<std::string> pending{folder.native()};
  while (!pending.empty()) {
    const std::string dir = std::move(pending.back());
    pending.pop_back();
    DIR* stream = ::opendir(dir.c_str());
    // An unreadable directory adds nothing and the walk goes on, so the result can be lower than
    // the real size.
    if (!stream) {
      log::warn(kPathsTarget, "[storage] 读取目录失败 {}: {}", path_text(dir),
                std::generic_category().message(errno));
      continue;
    }
    const int dir_fd = ::dirfd(stream);
    while (const dirent* entry = ::readdir(stream)) {
      const std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      // The type comes from the listing; only where the file system does not give it is it asked for.
      unsigned char type = entry->d_type;
      struct stat st {};
      bool have_stat = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        have_stat = true;
        // DT_LNK here stands for anything that is neither a directory nor a regular file; such
        // entries are skipped below.
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        std::string child = dir;
        if (child.empty() || child.back() != '/') child.push_back('/');
        child.append(name);
        pending.push_back(std::move(child));
      } else if (type == DT_REG) {
        if (!have_stat && ::fstatat(dir_fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // The entry may have been replaced between the listing and the stat, so the type is
        // checked again before its size is used.
        if (!S_ISREG(st.st_mode)) continue;
        const auto size = static_cast<std::uint64_t>(st.st_size);
        // Comparing with the room left avoids wrapping: the sum stays at the maximum instead of
        // starting again near zero.
        total = size > kMax - total ? kMax : total + size;
      }
    }
    ::closedir(stream);
  }
  return total;
}

// Matches whole path components only. With old_dir "/a/b" and new_dir "/n", "/a/b/c" becomes
// "/n/c" and "/a/b" becomes "/n", but "/a/bc" gives nullopt. old_dir must come without a trailing
// slash, as normalize leaves it, since the character after the match has to be a slash.
std::optional<std::string> rewrite_path_value(std::string_view value, std::string_view old_dir,
                                              std::string_view new_dir) {
  if (old_dir.empty() || !value.starts_with(old_dir)) return std::nullopt;
  if (value.size() > old_dir.size() && value[old_dir.size()] != '/') return std::nullopt;
  std::string out(new_dir);
  out.append(value.substr(old_dir.size()));
  return out;
}

std::optional<std::string> rewrite_json_paths(std::string_view text, std::string_view old_dir,
                                              std::string_view new_dir) {
  if (old_dir.empty()) return std::nullopt;
  // The column may hold a plain path instead of JSON; then the whole text is the value and no
  // escaping applies.
  if (auto bare = rewrite_path_value(text, old_dir, new_dir)) return bare;

  const std::string old_form = json_escaped(old_dir);
  const std::string new_form = json_escaped(new_dir);
  std::string out;
  bool changed = false;
  std::size_t copied = 0;
  // A rejected match moves the search on by one character, an accepted one to just after the old
  // folder, because p is set to end - 1 and the loop adds 1.
  for (std::size_t p = text.find(old_form); p != std::string_view::npos; p = text.find(old_form, p + 1)) {
    const bool string_start = p > 0 && unescaped_quote(text, p - 1);
    const bool file_url = p >= 8 && text.substr(p - 7, 7) == "file://" && unescaped_quote(text, p - 8);
    if (!string_start && !file_url) continue;
    const std::size_t end = p + old_form.size();
    if (end >= text.size()) continue;
    const auto rest = text.substr(end);
    // The folder must end here at the closing quote or at a slash, written plainly or as \/, so
    // that "/a/b" does not match inside "/a/bc".
    if (!(rest.starts_with('"') || rest.starts_with('/') || rest.starts_with("\\/"))) continue;
    // copied marks the end of the input already handled. The text between matches goes over byte
    // for byte, so the JSON is not reformatted.
    out.append(text.substr(copied, p - copied));
    out.append(new_form);
    copied = end;
    changed = true;
    p = end - 1;
  }
  if (!changed) return std::nullopt;
  out.append(text.substr(copied));
  return out;
}

}  // namespace tavrin_app_lib::storage_paths
