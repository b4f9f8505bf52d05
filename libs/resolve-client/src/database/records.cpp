/*
 * Derives library paths, date-times and clip file paths from stored text and numbers. Text dates
 * go through Scanner into a Wall, which from_wall resolves to an instant in the process's time
 * zone, refusing a wall time that matches no instant or two. A date-time is held as seconds since
 * the epoch plus an offset, and to_rfc3339 and the JSON reader convert that to and from text.
 * MpMedia::make combines the frame-range search with frame-number substitution to settle on one
 * path per clip. Parsers answer bad input with an empty optional, the JSON reader with an error
 * string.
 */
#include "resolve_client/database/records.hpp"

#include <time.h>

#include <fmt/format.h>

#include <array>
#include <cctype>
#include <cstring>

#include "common/civil_date.hpp"
#include "resolve_client/database/blob.hpp"
#include "common/utf8.hpp"

namespace resolve_client::database {

// ---------------------------------------------------------------------------------------------
// Paths

namespace {
// An empty list returns base unchanged. Names are taken as given, and operator/= drops base
// altogether when the right-hand side is absolute, so names have to be single relative components.
fs::path join(fs::path base, const std::vector<std::string>& folders) {
  for (const auto& f : folders) base /= fs::path(f);
  return base;
}
}  // namespace

std::optional<fs::path> DbStr::projects_folder_path(const std::vector<std::string>& folders) const {
  if (!root()) return std::nullopt;
  return join(*root() / "Projects", folders);
}

std::optional<fs::path> DbStr::metadata_cache_path(const std::vector<std::string>& folders) const {
  if (!root()) return std::nullopt;
  return join(*root() / "ProjectMetadataCache", folders);
}

std::optional<fs::path> DbStr::project_db_path(const std::string& project, const std::vector<std::string>& folders) const {
  if (!root()) return std::nullopt;
  return join(*root() / "Projects", folders) / fs::path(project) / "Project.db";
}

// A '/' would add levels or make the name absolute, ".." would climb out of the parent folder, and
// an embedded NUL would cut the name short in system calls.
bool is_valid_path_component(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// An empty list passes; to the path functions above it means the top folder itself.
bool are_valid_path_components(const std::vector<std::string>& names) {
  for (const auto& n : names)
    if (!is_valid_path_component(n)) return false;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Local date-times

namespace {

// localtime_r returns null when the year does not fit in tm_year, which is the case reported as
// empty here.
std::optional<std::tm> local_tm(std::int64_t secs) {
  std::tm tm{};
  time_t t = static_cast<time_t>(secs);
  if (!localtime_r(&t, &tm)) return std::nullopt;
  return tm;
}

// Calendar numbers as people write them: the full year and months from 1, unlike std::tm, which
// counts years from 1900 and months from 0.
struct Wall {
  int year, month, day, hour, minute, second;
};

// The instant of a local wall-clock time, when there is exactly one.
std::optional<LocalDateTime> from_wall(const Wall& w) {
  // There are no checks for negative values because Scanner reads digits without a sign. A leap
  // second written as :60 is refused.
  if (w.month < 1 || w.month > 12 || w.day < 1 || w.day > 31 || w.hour > 23 || w.minute > 59 || w.second > 59)
    return std::nullopt;
  std::tm tm{};
  tm.tm_year = w.year - 1900;
  tm.tm_mon = w.month - 1;
  tm.tm_mday = w.day;
  tm.tm_hour = w.hour;
  tm.tm_min = w.minute;
  tm.tm_sec = w.second;
  // timegm rewrites its argument, so it gets a copy and tm keeps the requested fields for the
  // comparisons below. February 30 comes back as March 1 or 2 and fails the check.
  std::tm check = tm;
  time_t as_utc = timegm(&check);
  // timegm normalises: a day past the month's end is not a date.
  if (check.tm_mday != w.day || check.tm_mon != w.month - 1) return std::nullopt;
  // The wall time read as UTC is less than a day from the true instant, so probing a day either
  // side finds the offsets before and after a nearby clock change. Three probes yield at most
  // three distinct offsets, which is the array's size.
  std::array<long, 3> offsets{};
  std::size_t n_off = 0;
  for (std::int64_t probe : {std::int64_t{as_utc} - 86400, std::int64_t{as_utc}, std::int64_t{as_utc} + 86400}) {
    auto lt = local_tm(probe);
    if (!lt) continue;
    long off = lt->tm_gmtoff;
    bool seen = false;
    for (std::size_t i = 0; i < n_off; ++i) seen = seen || offsets[i] == off;
    if (!seen) offsets[n_off++] = off;
  }
  std::optional<std::int64_t> found;
  int matches = 0;
  for (std::size_t i = 0; i < n_off; ++i) {
    // At offset 3600, wall time 12:00 gives the candidate 11:00 UTC. The candidate counts only if
    // converting it back to local time reproduces all six fields.
    std::int64_t instant = std::int64_t{as_utc} - offsets[i];
    auto lt = local_tm(instant);
    if (!lt) continue;
    if (lt->tm_year == tm.tm_year && lt->tm_mon == tm.tm_mon && lt->tm_mday == tm.tm_mday && lt->tm_hour == tm.tm_hour &&
        lt->tm_min == tm.tm_min && lt->tm_sec == tm.tm_sec) {
      if (!found || *found != instant) ++matches;
      found = instant;
    }
  }
  // If clocks jump from 02:00 to 03:00, 02:30 matches no candidate; if they fall back from 03:00
  // to 02:00, it matches two. Both cases return nothing rather than a guess.
  if (matches != 1) return std::nullopt;
  return LocalDateTime::from_unix(*found);
}

// A forward-only cursor. A failed number() may already have consumed digits, so callers chain the
// calls with || and give up at the first failure.
struct Scanner {
  std::string_view s;
  std::size_t pos = 0;
  // Stops after max_digits even if more digits follow: with a maximum of 2, "123" gives 12 and
  // leaves "3" for the next step to reject. The cap also keeps v from overflowing.
  bool number(int min_digits, int max_digits, int& out) {
    int n = 0, v = 0;
    while (pos < s.size() && n < max_digits && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      v = v * 10 + (s[pos++] - '0');
      ++n;
    }
    out = v;
    return n >= min_digits;
  }
  bool lit(char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  }
  bool spaces() {
    std::size_t start = pos;
    while (pos < s.size() && std::isspace(static_cast<unsigned char>(s[pos]))) ++pos;
    return pos > start;
  }
  bool done() const { return pos == s.size(); }
};

}  // namespace

// The offset is the one in force at secs, not today's, so summer and winter instants can differ.
// If the conversion fails, offset keeps its initial value.
LocalDateTime LocalDateTime::from_unix(std::int64_t secs, std::uint32_t nanos) {
  LocalDateTime d;
  d.secs = secs;
  d.nanos = nanos;
  if (auto lt = local_tm(secs)) d.offset = static_cast<std::int32_t>(lt->tm_gmtoff);
  return d;
}

LocalDateTime LocalDateTime::now() {
  auto t = std::chrono::system_clock::now().time_since_epoch();
  // floor rounds towards the past even before the epoch, so t - s is never negative and fits the
  // unsigned nanosecond count.
  auto s = std::chrono::floor<std::chrono::seconds>(t);
  return from_unix(s.count(), static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(t - s).count()));
}

// Takes a four-digit year and one or two digits elsewhere, such as 2024-3-5T7:05:09. A zone or
// fraction at the end fails done().
std::optional<LocalDateTime> LocalDateTime::parse_iso_local(std::string_view text) {
  Scanner sc{text};
  Wall w{};
  if (!sc.number(4, 4, w.year) || !sc.lit('-') || !sc.number(1, 2, w.month) || !sc.lit('-') || !sc.number(1, 2, w.day) ||
      !sc.lit('T') || !sc.number(1, 2, w.hour) || !sc.lit(':') || !sc.number(1, 2, w.minute) || !sc.lit(':') ||
      !sc.number(1, 2, w.second) || !sc.done())
    return std::nullopt;
  return from_wall(w);
}

// Reads text such as "Mar 5 2024 07:05:09", with the month in either case. "March" fails because
// spaces() meets the 'c' straight after the three letters.
std::optional<LocalDateTime> LocalDateTime::parse_mdy_local(std::string_view text) {
  static constexpr const char* kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
  Scanner sc{text};
  Wall w{};
  if (text.size() < 3) return std::nullopt;
  char m[4] = {0};
  for (int i = 0; i < 3; ++i) m[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[static_cast<std::size_t>(i)])));
  w.month = 0;
  for (int i = 0; i < 12; ++i)
    if (std::strcmp(m, kMonths[i]) == 0) w.month = i + 1;
  if (!w.month) return std::nullopt;
  sc.pos = 3;
  if (!sc.spaces() || !sc.number(1, 2, w.day) || !sc.spaces() || !sc.number(4, 4, w.year) || !sc.spaces() ||
      !sc.number(2, 2, w.hour) || !sc.lit(':') || !sc.number(2, 2, w.minute) || !sc.lit(':') ||
      !sc.number(2, 2, w.second) || !sc.done())
    return std::nullopt;
  return from_wall(w);
}

std::string LocalDateTime::to_rfc3339() const {
  std::int64_t local = secs + offset;
  // Division rounds down so that rem stays within 0 to 86399. For local = -1, days is -1 and rem
  // is 86399, which is 23:59:59 on the day before the epoch.
  std::int64_t days = local >= 0 ? local / 86400 : (local - 86399) / 86400;
  std::int64_t rem = local - days * 86400;
  const auto date = common::civil_from_days(days);
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day, rem / 3600,
                              rem / 60 % 60, rem % 60);
  // Padding to nine digits first keeps the place value: 500000000 becomes ".5" and 1000 becomes
  // ".000001". As nanos is not zero, at least one digit survives the trimming.
  if (nanos) {
    std::string frac = fmt::format("{:09}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    s += "." + frac;
  }
  if (offset == 0) return s + "+00:00";
  // The sign is split off first so that the divisions work on a positive number: -12600 gives
  // "-03:30".
  int a = offset < 0 ? -offset : offset;
  return s + fmt::format("{}{:02}:{:02}", offset < 0 ? '-' : '+', a / 3600, a / 60 % 60);
}

// ---------------------------------------------------------------------------------------------
// Frame ranges and clip paths

std::optional<FrameRange> find_frame_range(std::string_view t) {
  // Only the first '[' is tried. "shot_[0010-0100].exr" gives first "0010", open 5 and close 15;
  // "a[b]_[1-9]" gives nothing, since its first ']' comes before the dash.
  auto open = t.find('[');
  if (open == std::string_view::npos) return std::nullopt;
  auto dash = t.find('-', open + 1);
  if (dash == std::string_view::npos) return std::nullopt;
  auto close = t.find(']', open + 1);
  if (close == std::string_view::npos || close < dash) return std::nullopt;
  auto first = t.substr(open + 1, dash - open - 1);
  auto last = t.substr(dash + 1, close - dash - 1);
  auto digits = [](std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
      if (c < '0' || c > '9') return false;
    return true;
  };
  if (!digits(first) || !digits(last)) return std::nullopt;
  // The first number stays text so that its leading zeros survive when it is put back into a file
  // name. The last number is checked but not returned, and the two are not compared.
  return FrameRange{std::string(first), open, close};
}

std::optional<std::uint64_t> parse_frame_range_start(std::string_view text) {
  auto r = find_frame_range(text);
  if (!r) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : r->first) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as v * 10 + d would wrap silently. A start above UINT64_MAX counts
    // as no start at all.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

namespace {

// Widths above this are treated as unusable, so a stored record never sizes an allocation.
constexpr std::uint64_t kMaxWidth = 65535;

// The file name with the first usable printf-style frame conversion replaced, or nothing.
std::optional<std::string> substitute_frame(const std::string& file_name, std::optional<std::uint64_t> frame) {
  const std::string& s = file_name;
  std::size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '%') {
      ++i;
      continue;
    }
    // "%%" is stepped over as a pair, so its second '%' cannot begin a conversion. It stays
    // doubled in the result.
    if (i + 1 < s.size() && s[i + 1] == '%') {
      i += 2;
      continue;
    }
    std::size_t j = i + 1;
    while (j < s.size() && s[j] == '0') ++j;
    std::size_t ws = j;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
    // Not a conversion: move past this '%' alone, so that a later one in the name is still found.
    if (j >= s.size() || (s[j] != 'd' && s[j] != 'i' && s[j] != 'u')) {
      i += 1;
      continue;
    }
    std::uint64_t width = 0;
    bool overflow = false;
    for (std::size_t k = ws; k < j; ++k) {
      std::uint64_t d = static_cast<std::uint64_t>(s[k] - '0');
      if (width > (UINT64_MAX - d) / 10) {
        overflow = true;
        break;
      }
      width = width * 10 + d;
    }
    // A width too large for 64 bits means no padding, while one that fits but exceeds kMaxWidth
    // makes the text literal.
    if (overflow) width = 0;
    if (width > kMaxWidth) {
      i += 1;
      continue;
    }
    // Empty also means that no conversion was found; has_conversion tells the two cases apart.
    if (!frame) return std::nullopt;
    std::string num = std::to_string(*frame);
    // With frame 12, "%04d" becomes "0012". "%4d" does too, since padding is always zeros. A
    // longer number is not cut.
    if (num.size() < width) num.insert(0, width - num.size(), '0');
    return s.substr(0, i) + num + s.substr(j + 1);
  }
  return std::nullopt;
}

// Passing a frame rules out the missing-frame case, so an empty result can only mean that there is
// no usable conversion.
bool has_conversion(const std::string& s) { return substitute_frame(s, 0).has_value(); }

}  // namespace

MpMedia MpMedia::make(std::string name, blob::ClipInfo info, std::string id) {
  std::optional<std::string> file;
  if (info.file_name) {
    // The clip's own range name takes precedence over the media name as the source of the start
    // frame.
    std::optional<std::uint64_t> frame;
    if (info.range_name) frame = parse_frame_range_start(*info.range_name);
    if (!frame) frame = parse_frame_range_start(name);
    if (auto sub = substitute_frame(*info.file_name, frame)) file = std::move(sub);
    else if (!has_conversion(*info.file_name)) file = *info.file_name;
  }
  // Reached without a file name, or when its pattern has no frame to fill it. The range in the
  // name then collapses to its first frame: "shot_[0010-0100].exr" becomes "shot_0010.exr".
  if (!file) {
    if (auto r = find_frame_range(name)) file = name.substr(0, r->open) + r->first + name.substr(r->close + 1);
    else file = name;
  }
  std::string path;
  // An absolute file name stands alone and info.path is ignored.
  if (!file->empty() && file->front() == '/') path = *file;
  else if (info.path.empty()) path = *file;
  else if (info.path.back() == '/') path = info.path + *file;
  else path = info.path + "/" + *file;
  MpMedia m;
  m.name = std::move(name);
  m.path = common::lossy_utf8(path);
  m.sm2_mp_media_id = std::move(id);
  m.codec = std::move(info.codec);
  return m;
}

}  // namespace resolve_client::database

namespace common {
ReadResult Codec<resolve_client::database::LocalDateTime>::read(const json::Value& v,
                                                                resolve_client::database::LocalDateTime& out) {
  if (!v.is_string()) return std::unexpected(detail::invalid_type(v, "a date-time"));
  const std::string& s = v.as_string();
  // YYYY-MM-DDTHH:MM:SS[.frac](Z|±HH:MM)
  int y, mo, d, h, mi, se;
  if (s.size() < 20 || std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &y, &mo, &d, &h, &mi, &se) != 6)
    return std::unexpected("input contains invalid characters");
  // The date and time take 19 characters, so the fraction or zone starts at index 19. The size
  // check above guarantees that this index exists.
  std::size_t pos = 19;
  std::uint32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // Scales the fraction to nanoseconds: ".25" is read as 25, then multiplied by ten seven times
    // to 250000000. Digits past the ninth are consumed but dropped.
    int digits = 0;
    while (pos < s.size() && std::isdigit(static_cast<unsigned char>(s[pos]))) {
      if (digits < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[pos] - '0'), ++digits;
      ++pos;
    }
    while (digits++ < 9) nanos *= 10;
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos + 6 == s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (std::sscanf(s.c_str() + pos + 1, "%2d:%2d", &oh, &om) != 2) return std::unexpected("input contains invalid characters");
    // The sign covers hours and minutes together: "-03:30" gives -12600.
    offset = (s[pos] == '-' ? -1 : 1) * (oh * 3600 + om * 60);
    pos += 6;
  } else {
    return std::unexpected("input contains invalid characters");
  }
  if (pos != s.size()) return std::unexpected("trailing input");
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = se;
  // The fields are local to the written offset, so subtracting it gives UTC: 12:00+02:00 is 10:00
  // UTC. out is first touched here, so a failed read leaves it unchanged.
  out.secs = static_cast<std::int64_t>(timegm(&tm)) - offset;
  out.nanos = nanos;
  out.offset = offset;
  return {};
}
}  // namespace common
