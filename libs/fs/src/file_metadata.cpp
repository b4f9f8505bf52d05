/*
 * Produces file icons as WebP data URLs and formats timestamps in local time. An icon request goes
 * to the installed provider or, without one, to the icon themes on disk: GIO supplies candidate
 * names, the theme folders are searched for a PNG, and the picture is decoded and scaled. The
 * pixels are then encoded losslessly. The cached variant keys results by extension, so one lookup
 * serves many files. The provider is shared state behind a mutex.
 */
#include <sys/stat.h>
#include <webp/encode.h>

#include <common/glib_api.hpp>
#include <common/utf8.hpp>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "common/home.hpp"
#include "common/pictures.hpp"

#include "tavrin_fs/file_metadata.hpp"
#include "common/base64.hpp"

namespace tavrin_fs {

namespace fsys = std::filesystem;

namespace {

// Guards `provider`, which may be replaced while icons are being fetched.
std::mutex provider_m;
IconProvider provider;

// Stops at 16 MiB; a longer file comes back cut, without an error.
std::optional<std::string> read_small_file(const fsys::path& p) {
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string data;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0 && data.size() < (16u << 20)) data.append(buf, n);
  std::fclose(f);
  return data;
}

// Candidate names, with the generic ones last, so the list is never empty even when GIO is
// unavailable. The type is guessed from the file name alone; the content is not read.
std::vector<std::string> icon_names(const fsys::path& p) {
  struct stat st {};
  const bool dir = ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  const auto& gio = common::glib::GioApi::get();
  const auto& gobject = common::glib::GobjectApi::get();
  std::vector<std::string> names;
  if (common::glib::gio_failure().empty()) {
    gchar* type = dir ? nullptr : gio.g_content_type_guess(p.filename().c_str(), nullptr, 0, nullptr);
    GIcon* icon = gio.g_content_type_get_icon(dir ? "inode/directory" : type);
    if (icon && gobject.g_type_check_instance_is_a(reinterpret_cast<GTypeInstance*>(icon), gio.g_themed_icon_get_type())) {
      // The list belongs to the icon, so the names are copied out before the icon is released.
      const gchar* const* list = gio.g_themed_icon_get_names(reinterpret_cast<GThemedIcon*>(icon));
      for (; list && *list; ++list) names.emplace_back(*list);
    }
    if (icon) gobject.g_object_unref(icon);
    if (type) common::glib::GlibApi::get().g_free(type);
  }
  names.push_back(dir ? "folder" : "text-x-generic");
  names.push_back(dir ? "inode-directory" : "application-x-generic");
  return names;
}

std::vector<fsys::path> icon_roots() {
  std::vector<fsys::path> dirs;
  std::vector<fsys::path> bases;
  if (auto home = common::home_dir()) bases.emplace_back(*home / ".local/share/icons");
  const char* xdg = std::getenv("XDG_DATA_DIRS");
  std::string list = xdg && *xdg ? xdg : "/usr/local/share:/usr/share";
  for (size_t start = 0; start <= list.size();) {
    size_t end = list.find(':', start);
    if (end == std::string::npos) end = list.size();
    if (end > start) bases.emplace_back(fsys::path(list.substr(start, end - start)) / "icons");
    start = end + 1;
  }
  // The theme is the outer loop: Adwaita is tried in each base folder, the user's own first,
  // before hicolor is tried at all.
  for (const char* theme : {"Adwaita", "hicolor"})
    for (const auto& b : bases) dirs.push_back(b / theme);
  return dirs;
}

// The theme PNG of the nearest size of at least `size` (else the largest), per theme in order.
std::optional<fsys::path> find_theme_png(const std::vector<std::string>& names, int size) {
  for (const auto& theme : icon_roots()) {
    std::error_code ec;
    if (!fsys::is_directory(theme, ec)) continue;
    std::vector<std::pair<int, fsys::path>> sizes;
    for (const auto& e : fsys::directory_iterator(theme, ec)) {
      const std::string n = e.path().filename().string();
      int w = 0, h = 0;
      // "48x48" gives 48; "scalable" and "48x32" are passed over.
      if (std::sscanf(n.c_str(), "%dx%d", &w, &h) == 2 && w == h && w > 0) sizes.emplace_back(w, e.path());
    }
    // Nearest at least `size` first (ascending), then the smaller ones from the largest down.
    std::sort(sizes.begin(), sizes.end(), [size](const auto& a, const auto& b) {
      // For size 128, the folders 16, 48, 256 and 512 are tried as 256, 512, 48, 16.
      const bool ab = a.first >= size, bb = b.first >= size;
      if (ab != bb) return ab;
      return ab ? a.first < b.first : a.first > b.first;
    });
    // Names come before sizes: a specific icon in a poor size wins over a generic one in the right
    // size.
    for (const auto& name : names) {
      // A slash would make the name a path leading out of the size's folders.
      if (name.find('/') != std::string::npos) continue;
      for (const auto& [px, dir] : sizes)
        for (const auto& ctx : fsys::directory_iterator(dir, ec)) {
          fsys::path png = ctx.path() / (name + ".png");
          if (fsys::is_regular_file(png, ec)) return png;
        }
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<IconPixels> theme_icon(const fsys::path& p, int size) {
  auto png = find_theme_png(icon_names(p), size);
  if (!png) return std::nullopt;
  auto data = read_small_file(*png);
  if (!data) return std::nullopt;
  // A theme's PNG may be anyone's (~/.local/share/icons, a folder of XDG_DATA_DIRS): libpng reads it, and
  // no icon is larger than 4,096 pixels a side.
  auto icon = common::pictures::decode_png(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data->data()), data->size()), 4096u * 4096u);
  if (!icon || size <= 0) return std::nullopt;
  // The result is always size by size, four bytes per pixel; a picture that is not square is
  // stretched to fit.
  IconPixels out;
  out.width = size;
  out.height = size;
  out.rgba.resize(static_cast<size_t>(size) * size * 4);
  if (!common::pictures::resize(icon->pixels.data(), static_cast<int>(icon->width), static_cast<int>(icon->height), 0,
                                out.rgba.data(), size, size, 0, 4, -1, common::pictures::Filter::Default))
    return std::nullopt;
  return out;
}

void set_icon_provider(IconProvider p) {
  std::lock_guard lock(provider_m);
  provider = std::move(p);
}

std::optional<std::string> get_file_icon(const fsys::path& p) {
  // The provider is copied under the lock and called outside it, so a slow one does not block
  // others and it may itself call set_icon_provider. A call already running can still finish with
  // the old provider.
  IconProvider prov;
  {
    std::lock_guard lock(provider_m);
    prov = provider;
  }
  auto px = prov ? prov(p, 128) : theme_icon(p, 128);
  // The encoder reads width * 4 bytes for each of `height` rows, so a provider's buffer must be at
  // least that large.
  if (!px || px->width <= 0 || px->height <= 0 ||
      px->rgba.size() < static_cast<size_t>(px->width) * static_cast<size_t>(px->height) * 4)
    return std::nullopt;
  uint8_t* out = nullptr;
  size_t n = WebPEncodeLosslessRGBA(px->rgba.data(), px->width, px->height, px->width * 4, &out);
  if (n == 0 || !out) return std::nullopt;
  std::string bytes(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  return "data:image/webp;base64," + common::base64::encode(bytes);
}

std::string icon_cache_key(const fsys::path& p, bool is_directory) {
  if (is_directory) return "<dir>";
  // The extension: after the last dot of the name, a leading dot not counting.
  const std::string name = p.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return "<none>";
  std::string ext = name.substr(dot + 1);
  if (ext.empty()) return "<none>";
  if (!common::valid_utf8(ext)) return "<none>";
  for (auto& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext;
}

// A missing icon is cached too and is not looked up again. Files with the same key share the icon
// of the first one asked for. Nothing here locks `cache`, so callers sharing one between threads
// must do so.
std::optional<std::string> get_file_icon_cached(const fsys::path& p, bool is_directory, IconCache& cache) {
  std::string key = icon_cache_key(p, is_directory);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  auto icon = get_file_icon(p);
  cache.emplace(std::move(key), icon);
  return icon;
}

std::optional<std::string> local_rfc3339(std::int64_t sec, std::int64_t nsec) {
  std::time_t t = static_cast<std::time_t>(sec);
  std::tm tm{};
  if (!::localtime_r(&t, &tm)) return std::nullopt;
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, tm.tm_sec);
  if (nsec > 0) {
    // The shortest exact form of 3, 6 or 9 digits: 500000000 ns gives ".500", 1500000 ns gives
    // ".001500".
    if (nsec % 1000000 == 0) out += fmt::format(".{:03}", nsec / 1000000);
    else if (nsec % 1000 == 0) out += fmt::format(".{:06}", nsec / 1000);
    else out += fmt::format(".{:09}", nsec);
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken off first so that hours and minutes divide as positive numbers: -12600
  // seconds gives "-03:30".
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off % 3600) / 60);
}

std::optional<std::string> local_rfc3339(fsys::file_time_type t) {
  auto sys = std::chrono::file_clock::to_sys(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count();
  std::int64_t sec = ns / 1000000000, rem = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 can leave a negative rest. For -1 ns,
  // second 0 and rest -1 become second -1 and rest 999999999.
  if (rem < 0) {
    rem += 1000000000;
    --sec;
  }
  return local_rfc3339(sec, rem);
}

}  // namespace tavrin_fs
