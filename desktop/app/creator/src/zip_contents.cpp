/*
 * Sorts the entries of a ZIP into resource types by folder and extension, then checks the types
 * found against what a product type allows. inspect_zip walks the archive once, records its
 * entries and hands the paths of non-directories to detect_resource_types_from_paths.
 * validate_contents works on that result alone, so the archive is not read again for it. Product
 * rules come from one constant table, and an unknown product name allows nothing. An unreadable
 * entry is an error from inspect_zip, while a type that does not fit is reported inside the
 * returned ZipValidationResult.
 */
#include "common/result.hpp"
#include "tavrin/creator/zip_contents.hpp"

#include <algorithm>

namespace tavrin_app_lib::creator {

namespace {

// The views point at string literals, so they stay valid for the whole run. More than one allowed
// type makes a product composite, so adding a second type to a row also switches off its structure
// warning.
struct ProductType {
  std::string_view name;
  std::vector<std::string_view> allowed;
  std::string_view representative;
};

const std::vector<ProductType>& product_types() {
  // Built on the first call and constant afterwards, which lets find_product_type hand out
  // pointers into it.
  static const std::vector<ProductType> table = [] {
    std::vector<ProductType> t{
        {"lut_pack", {"lut"}, "lut"},
        {"powergrade_pack", {"powergrade"}, "powergrade"},
        {"fusion_template", {"template", "macro"}, "template"},
        {"fusion_effect", {"fuse", "module", "native_module"}, "fuse"},
        {"fusion_macro", {"macro", "module", "fuse"}, "macro"},
        {"script", {"script", "module", "native_module", "fuse"}, "script"},
        {"ofx_plugin", {"ofx"}, "ofx"},
        {"workflow_plugin", {"workflow"}, "workflow"},
        {"project_template", {"project"}, "project"},
        {"bundle", {}, "bundle"},
        {"ograf", {"ograf", "template"}, "ograf"},
        {"lottie", {"lottie"}, "lottie"},
    };
    // "bundle" allows every resource type, in the order of the resource-type table (with "bin" and
    // "fusion_composition" where that table has them).
    for (auto& p : t)
      if (p.name == "bundle")
        p.allowed = {"lut",    "dctl", "powergrade", "template", "macro", "fuse", "module", "native_module",
                     "script", "ofx",  "workflow",   "project",  "bin",   "fusion_composition", "ograf", "lottie"};
    return t;
  }();
  return table;
}

const ProductType* find_product_type(std::string_view name) {
  for (const auto& p : product_types())
    if (p.name == name) return &p;
  return nullptr;
}

// substr clamps the length, so a string shorter than the prefix simply compares unequal.
bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test must come first: the subtraction is unsigned and would wrap for a shorter string,
// making substr throw.
bool ends_with(std::string_view s, std::string_view p) { return s.size() >= p.size() && s.substr(s.size() - p.size()) == p; }

// The last component of a path by Unix rules (trailing "/" ignored); the path itself when it has none.
std::string last_component(const std::string& path) {
  std::string_view v = path;
  while (!v.empty() && v.back() == '/') v.remove_suffix(1);
  auto slash = v.rfind('/');
  std::string_view last = slash == std::string_view::npos ? v : v.substr(slash + 1);
  // "LUT/" gives "LUT" and "a/b.cube" gives "b.cube", while "/" and "a/.." have no usable last
  // name and come back whole.
  if (last.empty() || last == "..") return path;
  return std::string(last);
}

}  // namespace

bool is_composite_product_type(std::string_view product_type) {
  const auto* p = find_product_type(product_type);
  return p && p->allowed.size() > 1;
}

// Keeps the table's order, which is also the order shown in the error message of
// validate_contents.
std::vector<std::string> get_allowed_resource_types(std::string_view product_type) {
  std::vector<std::string> out;
  if (const auto* p = find_product_type(product_type))
    for (auto a : p->allowed) out.emplace_back(a);
  return out;
}

std::string content_type_for_product_type(std::string_view product_type) {
  const auto* p = find_product_type(product_type);
  return std::string(p ? p->representative : "unknown");
}

// Types without a fixed folder, such as "lut" or "ofx", give an empty string.
std::string get_source_dir_for_resource_type(std::string_view t) {
  if (t == "template") return "Templates/";
  if (t == "macro") return "Macros/";
  if (t == "fuse") return "Fuses/";
  if (t == "module" || t == "native_module") return "Modules/Lua/";
  if (t == "script") return "Scripts/";
  if (t == "ograf") return "Templates/Edit/Titles/OGraf/";
  return {};
}

std::vector<std::pair<std::string, std::vector<std::string>>> detect_resource_types_from_paths(
    const std::vector<std::string>& paths) {
  // Backslashes become slashes before matching, so "Fuses\b.fuse" is found under "Fuses/". The
  // returned paths carry the slashes too.
  std::vector<std::string> norm;
  norm.reserve(paths.size());
  for (const auto& p : paths) {
    std::string n = p;
    std::replace(n.begin(), n.end(), '\\', '/');
    norm.push_back(std::move(n));
  }
  // Found in a pass of its own, so files listed before the manifest are still claimed by the
  // plugin. "plug/manifest.xml" gives "plug/"; a manifest at the root gives an empty prefix, which
  // matches each path. The first hit in list order wins.
  std::optional<std::string> plugin_prefix;
  for (const auto& n : norm) {
    if (n == "manifest.xml") {
      plugin_prefix = "";
      break;
    }
    if (ends_with(n, "/manifest.xml")) {
      plugin_prefix = n.substr(0, n.rfind('/') + 1);
      break;
    }
  }
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  // Groups appear in the order in which their type is first met, and paths keep their input order
  // within a group.
  auto add = [&](std::string_view type, std::string path) {
    for (auto& [t, list] : out)
      if (t == type) {
        list.push_back(std::move(path));
        return;
      }
    out.emplace_back(std::string(type), std::vector<std::string>{std::move(path)});
  };
  for (const auto& n : norm) {
    // The first match wins, so the order matters. Folders go before extensions:
    // "Modules/Lua/x.lua" is a module, not a script. The ".cube" test precedes ".ofx.bundle", so
    // "p.ofx.bundle/l.cube" is a lut. Only fuse, macro and module paths lose their folder, 6, 7
    // and 12 characters long. Matching is case-sensitive, and a path that fits no rule is dropped.
    if (plugin_prefix && starts_with(n, *plugin_prefix)) add("workflow", n);
    else if (starts_with(n, "Fuses/")) add("fuse", n.substr(6));
    else if (starts_with(n, "Macros/")) add("macro", n.substr(7));
    else if (starts_with(n, "Modules/Lua/")) add("module", n.substr(12));
    else if (starts_with(n, "Scripts/")) add("script", n);
    else if (starts_with(n, "Templates/")) add("template", n);
    else if (ends_with(n, ".cube") || ends_with(n, ".3dl")) add("lut", n);
    else if (ends_with(n, ".dctl") || ends_with(n, ".dctle")) add("dctl", n);
    else if (ends_with(n, ".drx")) add("powergrade", n);
    else if (ends_with(n, ".drp")) add("project", n);
    else if (ends_with(n, ".drb")) add("bin", n);
    else if (ends_with(n, ".comp")) add("fusion_composition", n);
    else if (ends_with(n, ".ograf")) add("ograf", n);
    else if (ends_with(n, ".lottie")) add("lottie", n);
    else if (n.find(".ofx.bundle") != std::string::npos) add("ofx", n);
    else if (ends_with(n, ".drfx")) add("template", n);
    else if (ends_with(n, ".setting")) add("macro", n);
    else if (ends_with(n, ".fuse")) add("fuse", n);
    else if (ends_with(n, ".py") || ends_with(n, ".lua")) add("script", n);
    else if (ends_with(n, ".dll") || ends_with(n, ".dylib")) add("native_module", n);
  }
  return out;
}

common::Expected<ReadZipContentsResult, InspectError> inspect_zip(const common::zip::Reader& zip, std::string zip_path) {
  ReadZipContentsResult r;
  r.zip_path = std::move(zip_path);
  std::vector<std::string> classify;
  const std::uint64_t n = zip.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    auto entry = TAVRIN_TRY_MAP(zip.entry(i), [&](auto&& e) { return InspectError{"读取 ZIP 条目失败: " + e}; });
    // The opened entry is not used; opening it makes an entry that is listed but cannot be opened
    // fail the inspection.
    if (auto opened = zip.open_entry(i); !opened)
      return std::unexpected(InspectError{"读取 ZIP 条目失败: " + opened.error().message});
    ZipFileItem item;
    item.path = entry.name;
    item.is_directory = entry.is_directory();
    item.size = entry.size;
    item.name = last_component(item.path);
    // The root manifest counts as a file but is not classified. A nested one sets has_manifest
    // too, yet is still classified by its folder.
    bool root_manifest = item.path == "manifest.json";
    if (root_manifest || ends_with(item.path, "/manifest.json")) r.has_manifest = true;
    if (!item.is_directory) {
      ++r.file_count;
      if (!root_manifest) classify.push_back(item.path);
    }
    r.files.push_back(std::move(item));
  }
  for (auto& [type, files] : detect_resource_types_from_paths(classify))
    r.detected_resource_types.push_back(DetectedResourceType{type, std::move(files), get_source_dir_for_resource_type(type)});
  // Two types are enough. A single type counts as composite only when a path lies in one of the
  // known folders: "Fuses/a.fuse" does, "LUT/a.cube" does not.
  r.is_composite_structure = r.detected_resource_types.size() >= 2;
  if (!r.is_composite_structure)
    for (const auto& p : classify)
      for (auto prefix : {"Fuses/", "Macros/", "Modules/", "Scripts/", "Templates/"})
        if (starts_with(p, prefix)) r.is_composite_structure = true;
  return r;
}

ZipValidationResult validate_contents(const ReadZipContentsResult& contents, std::string_view product_type) {
  ZipValidationResult v;
  for (const auto& d : contents.detected_resource_types) v.detected_types.push_back(d.resource_type);
  v.allowed_types = get_allowed_resource_types(product_type);
  for (const auto& t : v.detected_types)
    if (std::find(v.allowed_types.begin(), v.allowed_types.end(), t) == v.allowed_types.end()) v.invalid_types.push_back(t);
  v.is_composite_product = is_composite_product_type(product_type);
  v.has_composite_structure = contents.is_composite_structure;
  // Only a warning: it has no influence on valid.
  if (!v.is_composite_product && v.has_composite_structure)
    v.structure_warning = "警告：" + std::string(product_type) +
                          " 是单一类型产品，但 ZIP 包含目录结构。建议使用扁平结构或选择复合类型产品。";
  auto join = [](const std::vector<std::string>& list) {
    std::string s;
    for (std::size_t i = 0; i < list.size(); ++i) s += (i ? ", " : "") + list[i];
    return s;
  };
  // Disallowed types take precedence over the message for unrecognised content. An archive with no
  // entries gets neither and passes, while one holding only directories fails, because files is
  // not empty.
  if (!v.invalid_types.empty())
    v.error_message = "产品类型 " + std::string(product_type) + " 不允许包含以下资源类型: " + join(v.invalid_types) +
                      "。允许的类型: " + join(v.allowed_types);
  else if (v.detected_types.empty() && !contents.files.empty())
    v.error_message = "未能识别 ZIP 包中的任何资源类型，请检查文件格式和目录结构是否正确。";
  v.valid = v.invalid_types.empty() && !v.error_message;
  return v;
}

}  // namespace tavrin_app_lib::creator
