// Content packs on disk: the manifest, the install targets in Resolve's folders, safe extraction of a
// downloaded pack, installation with a record of every folder and file placed, and exact removal.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record_decl.hpp"
#include "common/result.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::install {

namespace fs = std::filesystem;

// ---- the manifest

struct ManifestContent {
  std::string type;
  std::optional<std::string> subtype;
  bool shared = false;
  std::optional<std::vector<std::string>> files;
  std::int32_t priority = 100;
};
TAVRIN_RECORD(ManifestContent, "tavrin_app_lib::install", " manifest 中的一项资源",
              TAVRIN_FIELD(type), TAVRIN_FIELD(subtype), TAVRIN_FIELD_EX(shared, "", ::common::kDefault),
              TAVRIN_FIELD(files), TAVRIN_FIELD_EX(priority, "", ::common::kDefault));

struct Manifest {
  std::string id;
  std::vector<ManifestContent> contents;
};
TAVRIN_RECORD(Manifest, "tavrin_app_lib::install", " 内容包的 manifest.json", TAVRIN_FIELD(id), TAVRIN_FIELD(contents));

// The manifest text read strictly ("解析 manifest.json 失败: …" on failure, kind other).
error::Result<Manifest> parse_manifest(std::string_view text);

// ---- folders and targets

fs::path get_system_resolve_dir();
error::Result<fs::path> get_user_resolve_dir();
fs::path get_ofx_plugins_dir();
// `InvalidParameters` "未知的资源类型: {}" for a type outside the table.
error::Result<fs::path> get_install_base_dir(std::string_view type, const std::optional<std::string>& subtype,
                                             std::int32_t location_preference, const fs::path& library_dir);
std::string get_source_subdir(std::string_view type, const std::optional<std::string>& subtype);
fs::path get_shared_target_dir(const fs::path& base, std::string_view type, const std::optional<std::string>& subtype,
                               std::string_view creator_vendor);
bool is_shared_directory_mode(std::string_view type, bool shared);

// A listed file of a shared-mode entry that the creator's packer wrote with its source folder in
// front ("Scripts/Color/x.lua", "Templates/Edit/Titles/t.setting"): the type and subtype whose source
// folder is the longest prefix of `path`, and the rest of the path after it.
// A folder installs place into (a row of the target table, in the user's or the system's Resolve
// folder, the library, the OFX folder), and how many levels below it an install's own entries begin:
// 2 where each product has a vendor's folder of its own there (the vendor's folder is made by the install,
// what is beside it is not), 1 where a pack's files or bundle go straight into it.
struct PlaceRoot {
  fs::path base;
  int depth = 2;
};
std::vector<PlaceRoot> place_roots(const fs::path& library_dir);

struct SourcePrefix {
  std::string type;
  std::optional<std::string> subtype;
  std::string rest;
};
std::optional<SourcePrefix> match_source_prefix(std::string_view path);

// ---- extraction

struct ExtractLimits {
  std::uint64_t entry_bytes = 4ull << 30;   // one entry, inflated
  std::uint64_t total_bytes = 16ull << 30;  // every entry together
  std::uint64_t entries = 200000;
};
// Extracts `archive` into `target` (which exists): nothing is written outside it. Entries whose names
// are absolute, climb with "..", hold NUL or start with a drive letter are skipped; no folder, file or
// link is created through an existing link; a link whose target leads outside is refused.
error::Result<void> extract_zip(const fs::path& archive, const fs::path& target, const ExtractLimits& limits = {});

// ---- files

error::Result<void> copy_dir_all(const fs::path& source, const fs::path& destination);
error::Result<fs::path> find_ofx_bundle_dir(const fs::path& content);
error::Result<fs::path> get_covers_dir(shell::App& app);
error::Result<fs::path> get_product_cover_path(shell::App& app, std::int64_t product_id);
error::Result<void> delete_product_cover(shell::App& app, std::int64_t product_id);
// Removes the folders above `path` that became empty, up to (not including) any of `stops` and the
// file-system root.
void cleanup_empty_parent_dirs(const fs::path& path, const std::vector<fs::path>& stops);
// The folders pruning never removes: Resolve's folders, the OFX folder, the library and user data
// folders, the documents folder and the home folder.
std::vector<fs::path> prune_stops(shell::App& app);
// Undoes the installs a previous process left unfinished (killed while placing files): what their
// journals list is removed unless the product was recorded, and the journals go.
void recover_interrupted_installs(shell::App& app);
// The same at the application's start, one at a time with installs and uninstalls: what an install
// killed midway placed goes at the next start, not only at the next install.
void recover_interrupted_installs_at_start(shell::App& app);

// ---- installed products

struct InstalledProduct {
  std::int64_t product_id = 0;
  std::string slug;
  std::string title;
  std::int32_t product_type = 0;
  std::string version;
  std::optional<std::int64_t> sku_id;
  std::optional<std::string> sku_name;
  std::optional<std::int32_t> sku_edition;
  std::string creator_vendor;
  std::string install_source;
  std::int64_t installed_at = 0;
};
TAVRIN_RECORD(InstalledProduct, "tavrin_app_lib::install", " 已安装产品信息", TAVRIN_FIELD(product_id),
              TAVRIN_FIELD(slug), TAVRIN_FIELD(title), TAVRIN_FIELD(product_type), TAVRIN_FIELD(version),
              TAVRIN_FIELD(sku_id), TAVRIN_FIELD(sku_name), TAVRIN_FIELD(sku_edition), TAVRIN_FIELD(creator_vendor),
              TAVRIN_FIELD(install_source), TAVRIN_FIELD(installed_at));

struct InstalledProductListResponse {
  std::vector<InstalledProduct> products;
  std::int32_t total = 0;
};
TAVRIN_RECORD(InstalledProductListResponse, "tavrin_app_lib::install", " 已安装产品列表响应", TAVRIN_FIELD(products),
              TAVRIN_FIELD(total));

struct InstallRequest {
  std::int64_t product_id = 0;
  std::string slug;
  std::string title;
  std::string version;
  std::string creator_vendor;
  std::optional<std::int64_t> sku_id;
  std::optional<std::string> sku_name;
  std::optional<std::int32_t> sku_edition;
  std::string install_source;  // "purchase" or "creator_test"
  std::int32_t product_type = 0;
  std::int32_t location_preference = 0;
  std::string download_url;
  std::optional<std::string> cover_url;
  std::int64_t file_size = 0;  // checked when above 0
  std::string checksum;        // checked when it reads as SHA-256
};

error::Result<void> install_product(shell::App& app, const InstallRequest& request);
error::Result<void> remove_installed_product(shell::App& app, std::int64_t product_id);
error::Result<InstalledProductListResponse> list_installed_products(shell::App& app);

// The SHA-256 a checksum text names ("sha256:<hex>" or 64 hex digits), lower case; none otherwise.
std::optional<std::string> sha256_of_checksum(std::string_view checksum);

void register_install_commands(shell::CommandTable& t);

}  // namespace tavrin_app_lib::install
