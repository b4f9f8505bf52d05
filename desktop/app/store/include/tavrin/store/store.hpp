/*
 * Declares the records exchanged with the store and the functions that fetch or keep them. Each
 * struct is followed by a TAVRIN_RECORD that names its members again, so the two have to change
 * together. The functions take the shell::App and return an error::Result, which the caller must
 * check before using the value. For updates, check_updates turns local versions into
 * ProductUpdateInfo entries, save_update_info takes entries of that same type, and
 * get_update_cache hands back CachedProductUpdate records until clear_product_update is called for
 * a product.
 */
#pragma once
// The signed-in user's purchases in the content-pack store, download addresses, update checks with
// their local cache (`product_update_cache`), and a creator's own published products.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "common/record_decl.hpp"
#include "common/result.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
// A forward declaration is enough because this header uses both classes only by reference. Code
// that calls their members has to include the full definitions.
class App;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::store {

// The type fields are plain integer codes that default to 0, so a 0 that was received cannot be
// told apart from a field that was never filled in.
struct PurchasedProduct {
  std::int64_t product_id = 0;
  std::string title;
  std::string cover_image;
  std::int32_t product_type = 0;
  std::string creator_name;
  std::int64_t sku_id = 0;
  std::string sku_name;
  std::int32_t license_type = 0;
  std::int32_t acquired_type = 0;
  // Optional, so that a purchase without a known time differs from one at time 0.
  std::optional<std::int64_t> purchased_at;
  std::string latest_version;
  bool has_update = false;
};
// The members are listed by name, in the order of the struct. A member added above has to be added
// here by hand.
TAVRIN_RECORD(PurchasedProduct, "tavrin_app_lib::store", " 已购买商品信息", TAVRIN_FIELD(product_id), TAVRIN_FIELD(title),
              TAVRIN_FIELD(cover_image), TAVRIN_FIELD(product_type), TAVRIN_FIELD(creator_name), TAVRIN_FIELD(sku_id),
              TAVRIN_FIELD(sku_name), TAVRIN_FIELD(license_type), TAVRIN_FIELD(acquired_type),
              TAVRIN_FIELD(purchased_at), TAVRIN_FIELD(latest_version), TAVRIN_FIELD(has_update));

struct PurchasedProductListResponse {
  std::vector<PurchasedProduct> products;
  // A separate number that nothing ties to products.size(). Since purchases are requested by page,
  // do not use one in place of the other.
  std::int32_t total = 0;
};
TAVRIN_RECORD(PurchasedProductListResponse, "tavrin_app_lib::store", " 已购买商品列表响应", TAVRIN_FIELD(products),
              TAVRIN_FIELD(total));

struct UpgradableSKUInfo {
  std::int64_t id = 0;
  std::int32_t edition = 0;
  std::string name;
  // A whole number, like purchased_price below. The type does not state the currency or its unit.
  std::int64_t upgrade_price = 0;
};
TAVRIN_RECORD(UpgradableSKUInfo, "tavrin_app_lib::store", " 可升级的 SKU 信息", TAVRIN_FIELD(id), TAVRIN_FIELD(edition),
              TAVRIN_FIELD(name), TAVRIN_FIELD(upgrade_price));

// Goes beyond the list entry with the description, the price paid, the changelog and possible
// upgrades, but has no creator name, product type or has_update. It cannot stand in for a
// PurchasedProduct.
struct PurchaseDetail {
  std::int64_t product_id = 0;
  std::string title;
  std::string description;
  std::string cover_image;
  std::int64_t sku_id = 0;
  std::string sku_name;
  std::int32_t license_type = 0;
  std::int64_t purchased_price = 0;
  std::int32_t acquired_type = 0;
  std::optional<std::int64_t> purchased_at;
  // Empty when there is no edition to upgrade to.
  std::vector<UpgradableSKUInfo> upgradable_skus;
  std::string latest_version;
  std::string latest_changelog;
};
TAVRIN_RECORD(PurchaseDetail, "tavrin_app_lib::store", " 购买详情", TAVRIN_FIELD(product_id), TAVRIN_FIELD(title),
              TAVRIN_FIELD(description), TAVRIN_FIELD(cover_image), TAVRIN_FIELD(sku_id), TAVRIN_FIELD(sku_name),
              TAVRIN_FIELD(license_type), TAVRIN_FIELD(purchased_price), TAVRIN_FIELD(acquired_type),
              TAVRIN_FIELD(purchased_at), TAVRIN_FIELD(upgradable_skus), TAVRIN_FIELD(latest_version),
              TAVRIN_FIELD(latest_changelog));

// The members shared by the two download records, kept in one place so that the records stay
// alike. Each line except the last needs its closing backslash, and a // comment inside would
// swallow the members after it, because lines are joined before comments are removed. The last
// member brings its own semicolon, so the structs use the macro without one.
#define TAVRIN_DOWNLOAD_INFO_MEMBERS          \
  std::string download_url;                   \
  std::string file_name;                      \
  std::int64_t file_size = 0;                 \
  std::string version;                        \
  std::string checksum;                       \
  std::optional<std::int64_t> expires_at;     \
  std::int64_t product_id = 0;                \
  std::string title;                          \
  std::int32_t product_type = 0;              \
  std::string creator_vendor;                 \
  std::string slug;                           \
  std::string sku_name;                       \
  std::optional<std::int32_t> sku_edition;    \
  std::optional<std::string> cover_url;
// Must name the same members as the macro above. It ends without a comma or semicolon because it
// is expanded as the last arguments of TAVRIN_RECORD.
#define TAVRIN_DOWNLOAD_INFO_FIELDS                                                                             \
  TAVRIN_FIELD(download_url), TAVRIN_FIELD(file_name), TAVRIN_FIELD(file_size), TAVRIN_FIELD(version),          \
      TAVRIN_FIELD(checksum), TAVRIN_FIELD(expires_at), TAVRIN_FIELD(product_id), TAVRIN_FIELD(title),          \
      TAVRIN_FIELD(product_type), TAVRIN_FIELD(creator_vendor), TAVRIN_FIELD(slug), TAVRIN_FIELD(sku_name),     \
      TAVRIN_FIELD(sku_edition), TAVRIN_FIELD(cover_url)

struct DownloadUrlInfo {
  TAVRIN_DOWNLOAD_INFO_MEMBERS
};
TAVRIN_RECORD(DownloadUrlInfo, "tavrin_app_lib::store", " 下载链接信息（包含安装所需的产品元数据）",
              TAVRIN_DOWNLOAD_INFO_FIELDS);

// Has the same members as DownloadUrlInfo but is a type of its own, so passing one where the other
// is expected does not compile.
struct CreatorProductDownloadInfo {
  TAVRIN_DOWNLOAD_INFO_MEMBERS
};
TAVRIN_RECORD(CreatorProductDownloadInfo, "tavrin_app_lib::store", " 创作者作品下载信息（创作者自测用）",
              TAVRIN_DOWNLOAD_INFO_FIELDS);

// The input of an update check: one installed product and the version found locally, as text.
struct LocalProductVersion {
  std::int64_t product_id = 0;
  std::string local_version;
};
TAVRIN_RECORD(LocalProductVersion, "tavrin_app_lib::store", " 本地商品版本（用于检查更新）", TAVRIN_FIELD(product_id),
              TAVRIN_FIELD(local_version));

struct UpdatableSku {
  std::int64_t sku_id = 0;
  std::string sku_name;
  // The documented levels start at 1, so the default 0 matches none of them.
  std::int32_t sku_edition = 0;
};
TAVRIN_RECORD(UpdatableSku, "tavrin_app_lib::store", " 可更新的 SKU 信息", TAVRIN_FIELD_DOC(sku_id, " SKU ID"),
              TAVRIN_FIELD_DOC(sku_name, " SKU 名称"),
              TAVRIN_FIELD_DOC(sku_edition, " SKU 版本等级 (Basic=1, Pro=2, Ultimate=3)"));

// An entry may be present with has_update false, so being in the list does not by itself mean that
// there is an update.
struct ProductUpdateInfo {
  std::int64_t product_id = 0;
  std::string title;
  std::string local_version;
  std::string latest_version;
  bool has_update = false;
  std::string changelog;
  std::int64_t file_size = 0;
  std::vector<UpdatableSku> available_skus;
};
TAVRIN_RECORD(ProductUpdateInfo, "tavrin_app_lib::store", " 商品更新信息", TAVRIN_FIELD(product_id), TAVRIN_FIELD(title),
              TAVRIN_FIELD(local_version), TAVRIN_FIELD(latest_version), TAVRIN_FIELD(has_update),
              TAVRIN_FIELD(changelog), TAVRIN_FIELD(file_size), TAVRIN_FIELD(available_skus));

struct CheckUpdatesResponse {
  std::vector<ProductUpdateInfo> updates;
  // Nothing in the type keeps this equal to updates.size() or to the number of entries with
  // has_update set. Code that filters the list has to adjust it.
  std::int32_t update_count = 0;
};
TAVRIN_RECORD(CheckUpdatesResponse, "tavrin_app_lib::store", " 检查更新响应", TAVRIN_FIELD(updates),
              TAVRIN_FIELD(update_count));

// Holds no local version and no has_update flag, since the installed version can change after the
// check. A reader has to compare latest_version with what is installed now.
struct CachedProductUpdate {
  std::int64_t product_id = 0;
  std::string latest_version;
  // Optional here but a plain string in ProductUpdateInfo, so a cached entry can tell a missing
  // changelog from an empty one.
  std::optional<std::string> changelog;
  std::int64_t file_size = 0;
  std::vector<UpdatableSku> available_skus;
  // The time of the check, which lets a reader judge how old the entry is.
  std::int64_t checked_at = 0;
};
TAVRIN_RECORD(CachedProductUpdate, "tavrin_app_lib::store", " 缓存的产品更新信息", TAVRIN_FIELD(product_id),
              TAVRIN_FIELD(latest_version), TAVRIN_FIELD(changelog), TAVRIN_FIELD(file_size),
              TAVRIN_FIELD(available_skus), TAVRIN_FIELD(checked_at));

// The innermost level of a published product: a product holds SKUs, and each SKU holds its files.
// Platform and architecture belong to the file, so one SKU can offer several builds.
struct MyPublishedProductFile {
  std::int64_t id = 0;
  std::string file_name;
  std::int64_t file_size = 0;
  std::int32_t platform = 0;
  std::int32_t architecture = 0;
};
TAVRIN_RECORD(MyPublishedProductFile, "tavrin_app_lib::store", " 我发布的作品文件信息", TAVRIN_FIELD(id),
              TAVRIN_FIELD(file_name), TAVRIN_FIELD(file_size), TAVRIN_FIELD(platform), TAVRIN_FIELD(architecture));

struct MyPublishedProductSKU {
  std::int64_t id = 0;
  std::string name;
  std::vector<MyPublishedProductFile> files;
};
TAVRIN_RECORD(MyPublishedProductSKU, "tavrin_app_lib::store", " 我发布的作品 SKU 信息", TAVRIN_FIELD(id),
              TAVRIN_FIELD(name), TAVRIN_FIELD(files));

struct MyPublishedProduct {
  std::int64_t id = 0;
  std::string slug;
  std::string title;
  std::string cover_url;
  std::int32_t product_type = 0;
  std::string latest_version;
  std::vector<MyPublishedProductSKU> skus;
};
TAVRIN_RECORD(MyPublishedProduct, "tavrin_app_lib::store", " 我发布的作品信息", TAVRIN_FIELD(id), TAVRIN_FIELD(slug),
              TAVRIN_FIELD(title), TAVRIN_FIELD(cover_url), TAVRIN_FIELD(product_type), TAVRIN_FIELD(latest_version),
              TAVRIN_FIELD(skus));

struct MyPublishedProductListResponse {
  std::vector<MyPublishedProduct> products;
  std::int32_t total = 0;
};
TAVRIN_RECORD(MyPublishedProductListResponse, "tavrin_app_lib::store", " 我发布的作品列表响应",
              TAVRIN_FIELD(products), TAVRIN_FIELD(total));

// Without a product_type the request names no type to narrow the list to.
error::Result<PurchasedProductListResponse> list_my_purchases(
    shell::App& app, std::int32_t page, std::int32_t page_size, std::optional<std::int32_t> product_type);
error::Result<PurchaseDetail> get_purchase_detail(shell::App& app, std::int64_t product_id);
// The download address of one version of a purchased pack (shared with the installer).
error::Result<DownloadUrlInfo> request_download_url(shell::App& app,
                                                                                std::int64_t product_id,
                                                                                std::int64_t sku_id,
                                                                                std::optional<std::string> version);
// Takes the same arguments as request_download_url but is meant for the creator's own products,
// and returns its own record type.
error::Result<CreatorProductDownloadInfo> request_creator_product_download_url(
    shell::App& app, std::int64_t product_id, std::int64_t sku_id, std::optional<std::string> version);
error::Result<MyPublishedProductListResponse> list_my_published_products(
    shell::App& app, std::int32_t page, std::int32_t page_size);

error::Result<CheckUpdatesResponse> check_updates(
    shell::App& app, const std::vector<LocalProductVersion>& products);
// Accepts the updates member of a CheckUpdatesResponse as it is. Checking and saving are separate
// calls, so a caller that wants the result cached has to make both.
error::Result<void> save_update_info(shell::App& app,
                                                                 const std::vector<ProductUpdateInfo>& updates);
error::Result<std::vector<CachedProductUpdate>> get_update_cache(shell::App& app);
// Addresses a single product by id, for instance once its update has been installed.
error::Result<void> clear_product_update(shell::App& app, std::int64_t product_id);

// The nine store commands of purchases, download addresses, update checks and published products.
void register_store_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::store
