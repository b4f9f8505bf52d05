// The manifest, Resolve's folders and the install target table.

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include "common/result.hpp"
#include "resolve_client/paths.hpp"
#include "tavrin/file/system_tools.hpp"
#include "tavrin/install/install.hpp"
#include "common/record.hpp"

namespace tavrin_app_lib::install {

using error::Error;

error::Result<Manifest> parse_manifest(std::string_view text) {
  auto m = TAVRIN_TRY_MAP(common::from_json_string<Manifest>(text),
                          [&](auto&& e) { return Error::other("解析 manifest.json 失败: " + e); });
  return m;
}

fs::path get_system_resolve_dir() {
  // BMD_RESOLVE_SYSTEM_DIR first, then whichever system folder exists; on Linux, where the macOS
  // folder never does, Resolve's own install folder holds its system-wide Fusion and LUT folders.
  fs::path dir = resolve_client::paths::system_resolve_dir();
#ifdef __linux__
  if (!std::getenv("BMD_RESOLVE_SYSTEM_DIR") && dir == fs::path(resolve_client::paths::SYSTEM_RESOLVE_DIR))
    return resolve_client::paths::LINUX_INSTALL_DIR;
#endif
  return dir;
}

error::Result<fs::path> get_user_resolve_dir() {
  auto dir = resolve_client::paths::resolve_support_dir();
  if (!dir) return std::unexpected(Error::other("无法获取用户数据目录 (AppData/Application Support)"));
  return *dir;
}

fs::path get_ofx_plugins_dir() { return elevated_fs::ofx_plugins_dir(); }

namespace {

// One row of the target table: type, subtype (none: any other or absent), the base folder below R, F
// or L, and the source folder inside "content/".
enum class Root { Resolve, Fusion, Library, Ofx };
struct Target {
  std::string_view type;
  std::optional<std::string_view> subtype;
  Root root;
  std::string_view base;
  std::string_view source;
};

constexpr std::array<Target, 23> kTargets{{
    {"lut", {}, Root::Resolve, "LUT", ""},
    {"dctl", {}, Root::Resolve, "LUT", ""},
    {"fuse", {}, Root::Fusion, "Fuses", "Fuses"},
    {"macro", {}, Root::Fusion, "Macros", "Macros"},
    {"ograf", {}, Root::Fusion, "Templates/Edit/Titles/OGraf", "Templates/Edit/Titles/OGraf"},
    {"module", {}, Root::Fusion, "Modules/Lua", "Modules/Lua"},
    {"script", "deliver", Root::Fusion, "Scripts/Deliver", "Scripts/Deliver"},
    {"script", "color", Root::Fusion, "Scripts/Color", "Scripts/Color"},
    {"script", "comp", Root::Fusion, "Scripts/Comp", "Scripts/Comp"},
    {"script", "tool", Root::Fusion, "Scripts/Tool", "Scripts/Tool"},
    {"script", "edit", Root::Fusion, "Scripts/Edit", "Scripts/Edit"},
    {"script", {}, Root::Fusion, "Scripts/Utility", "Scripts/Utility"},
    {"template", "title", Root::Fusion, "Templates/Edit/Titles", "Templates/Edit/Titles"},
    {"template", "effect", Root::Fusion, "Templates/Edit/Effects", "Templates/Edit/Effects"},
    {"template", "generator", Root::Fusion, "Templates/Edit/Generators", "Templates/Edit/Generators"},
    {"template", "transition", Root::Fusion, "Templates/Edit/Transitions", "Templates/Edit/Transitions"},
    {"template", {}, Root::Fusion, "Templates", "Templates"},
    {"ofx", {}, Root::Ofx, "", ""},
    {"bin", {}, Root::Library, "DaVinci Resolve Bin", ""},
    {"project", {}, Root::Library, "DaVinci Resolve Project", ""},
    {"lottie", {}, Root::Library, "Lottie Animation", ""},
    {"powergrade", {}, Root::Library, "DaVinci Resolve eXchange", ""},
    {"fusion_composition", {}, Root::Library, "Fusion Composition", ""},
}};

// The row of a type and subtype: the exact subtype row first, then the type's catch-all row.
const Target* find_target(std::string_view type, const std::optional<std::string>& subtype) {
  const Target* fallback = nullptr;
  for (const auto& t : kTargets) {
    if (t.type != type) continue;
    if (!t.subtype) fallback = &t;
    else if (subtype && *subtype == *t.subtype) return &t;
  }
  return fallback;
}

}  // namespace

error::Result<fs::path> get_install_base_dir(std::string_view type, const std::optional<std::string>& subtype,
                                             std::int32_t location_preference, const fs::path& library_dir) {
  const Target* t = find_target(type, subtype);
  if (!t) return std::unexpected(Error::invalid_parameters("未知的资源类型: " + std::string(type)));
  switch (t->root) {
    case Root::Ofx: return get_ofx_plugins_dir();
    case Root::Library: return library_dir / t->base;
    case Root::Resolve:
    case Root::Fusion: {
      fs::path r;
      if (location_preference == 1) {
        r = get_system_resolve_dir();
      } else {
        auto user = TAVRIN_TRY(get_user_resolve_dir());
        r = user;
      }
      return t->root == Root::Fusion ? r / "Fusion" / t->base : r / t->base;
    }
  }
  return std::unexpected(Error::invalid_parameters("未知的资源类型: " + std::string(type)));
}

std::vector<PlaceRoot> place_roots(const fs::path& library_dir) {
  std::vector<PlaceRoot> out;
  for (const auto& t : kTargets) {
    const std::optional<std::string> subtype = t.subtype ? std::optional<std::string>(std::string(*t.subtype)) : std::nullopt;
    // A file of a product lies below the folder get_shared_target_dir gives: the base itself or its
    // vendor's folder in it.
    const int depth = get_shared_target_dir("base", t.type, subtype, "vendor") == fs::path("base") ? 1 : 2;
    for (std::int32_t location : {0, 1})
      if (auto base = get_install_base_dir(t.type, subtype, location, library_dir)) {
        if (std::none_of(out.begin(), out.end(), [&](const PlaceRoot& r) { return r.base == *base; }))
          out.push_back(PlaceRoot{*base, depth});
      }
  }
  return out;
}

std::string get_source_subdir(std::string_view type, const std::optional<std::string>& subtype) {
  const Target* t = find_target(type, subtype);
  return t ? std::string(t->source) : std::string();
}

fs::path get_shared_target_dir(const fs::path& base, std::string_view type, const std::optional<std::string>& subtype,
                               std::string_view creator_vendor) {
  if ((type == "template" && !subtype) || type == "ofx") return base;
  return base / creator_vendor;
}

bool is_shared_directory_mode(std::string_view type, bool shared) {
  return type == "fuse" || type == "ograf" || type == "module" || type == "script" || type == "template" || shared;
}

std::optional<SourcePrefix> match_source_prefix(std::string_view path) {
  const Target* best = nullptr;
  for (const auto& t : kTargets) {
    if (t.source.empty()) continue;
    std::string prefix = std::string(t.source) + "/";
    if (path.substr(0, prefix.size()) != prefix) continue;
    if (!best || t.source.size() > best->source.size()) best = &t;
  }
  if (!best) return std::nullopt;
  SourcePrefix p;
  p.type = std::string(best->type);
  if (best->subtype) p.subtype = std::string(*best->subtype);
  p.rest = std::string(path.substr(best->source.size() + 1));
  return p;
}

std::optional<std::string> sha256_of_checksum(std::string_view checksum) {
  std::string_view hex = checksum;
  if (hex.size() > 7) {
    std::string head(hex.substr(0, 7));
    std::transform(head.begin(), head.end(), head.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (head == "sha256:") hex.remove_prefix(7);
  }
  if (hex.size() != 64 || !std::all_of(hex.begin(), hex.end(), [](unsigned char c) { return std::isxdigit(c) != 0; }))
    return std::nullopt;
  std::string out(hex);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

}  // namespace tavrin_app_lib::install
