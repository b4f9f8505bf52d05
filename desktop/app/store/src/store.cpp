// The store's cloud calls and the local update cache.
#include "common/result.hpp"
#include "tavrin/store/store.hpp"

#include <chrono>

#include "common/log.hpp"
#include "tavrin/database/pool.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::store {

namespace {

// Log target shared by the messages this code writes, so they can be filtered as one group.
constexpr const char* kStoreTarget = "tavrin_app_lib::store";
namespace pb = ::desktop::interface::v1;

// Renders an optional for a log line, so that an absent argument is distinct from a zero one: 3
// gives Some(3), nullopt gives None.
std::string debug_optional(const std::optional<std::int32_t>& v) {
  return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
}
// The text goes through the JSON writer, which quotes and escapes it, so a version 0.9.0 logs as
// Some("0.9.0") and a quote or line break inside it cannot break up the log line.
std::string debug_optional(const std::optional<std::string>& v) {
  return v ? "Some(" + common::json::dump(common::json::Value(*v)) + ")" : std::string("None");
}

// First step of each cloud call below. The detailed cause goes only to the log; the caller gets
// one fixed network error. Since this runs before a request is built, a signed-out user fails here
// and nothing reaches the cloud.
error::Result<grpc_client::CloudChannel> signed_in(shell::App& app) {
  auto channel = grpc_client::create_authenticated_client(app);
  if (!channel) {
    common::log::warn(kStoreTarget, "[Store] 创建 gRPC 客户端失败: {}", channel.error());
    return std::unexpected(error::Error::network("网络连接失败"));
  }
  return std::move(*channel);
}

// Turns a protobuf timestamp into whole seconds, dropping the nanoseconds: 5 s and some
// nanoseconds give 5. The presence flag is passed separately because an unset timestamp would
// otherwise read as second 0 instead of nullopt.
template <class M>
std::optional<std::int64_t> seconds_of(bool has, const M& ts) {
  return has ? std::optional<std::int64_t>(ts.seconds()) : std::nullopt;
}

PurchasedProduct convert_purchased_product(const pb::PurchasedProduct& p) {
  // The values are matched by position, not by name. Several neighbours are strings, so swapping
  // two of them would still compile and put a title where an image address belongs; keep this
  // order in step with the struct.
  return PurchasedProduct{p.product_id(),    p.title(),        p.cover_image(),   p.product_type(),
                          p.creator_name(),  p.sku_id(),       p.sku_name(),      p.license_type(),
                          p.acquired_type(), seconds_of(p.has_purchased_at(), p.purchased_at()),
                          p.latest_version(), p.has_update()};
}

UpgradableSKUInfo convert_upgradable_sku_info(const pb::UpgradableSkuInfo& s) {
  // Positional as well: id, edition, name, price.
  return UpgradableSKUInfo{s.id(), s.edition(), s.name(), s.upgrade_price()};
}

// Both download replies have the same fields; only the reading of the edition differs.
template <class Out, class Reply>
Out convert_download(const Reply& r, bool keep_negative_edition) {
  // Starts with the optional members empty. Expiry, edition and cover address are set below only
  // when the reply carries them, so the rest of the program sees null rather than a made-up zero
  // or blank.
  Out o;
  o.download_url = r.download_url();
  o.file_name = r.file_name();
  o.file_size = r.file_size();
  o.version = r.version();
  o.checksum = r.checksum();
  o.expires_at = seconds_of(r.has_expires_at(), r.expires_at());
  o.product_id = r.product_id();
  o.title = r.title();
  o.product_type = r.product_type();
  o.creator_vendor = r.creator_vendor();
  o.slug = r.slug();
  o.sku_name = r.sku_name();
  // Zero means no edition in both modes. With the flag false, only positive values pass, so -1
  // becomes nullopt; with it true, -1 is kept as -1. An edition of 2 passes either way.
  if (keep_negative_edition ? r.sku_edition() != 0 : r.sku_edition() > 0) o.sku_edition = r.sku_edition();
  // A proto3 string without presence cannot tell unset from blank, so a blank address is treated
  // as no cover.
  if (!r.cover_url().empty()) o.cover_url = r.cover_url();
  return o;
}

UpdatableSku convert_sku(const pb::UpdatableSku& s) { return UpdatableSku{s.sku_id(), s.sku_name(), s.sku_edition()}; }

MyPublishedProductFile convert_my_published_product_file(const pb::MyPublishedProductFile& f) {
  return MyPublishedProductFile{f.id(), f.file_name(), f.file_size(), f.platform(), f.architecture()};
}
MyPublishedProductSKU convert_my_published_product_sku(const pb::MyPublishedProductSku& s) {
  // The file list starts empty and is filled in reply order. A SKU without files therefore yields
  // an empty list and is still returned, not dropped.
  MyPublishedProductSKU out{s.id(), s.name(), {}};
  for (const auto& f : s.files()) out.files.push_back(convert_my_published_product_file(f));
  return out;
}
// Walks the nesting from the top: each product converts its SKUs, and each SKU converts its files
// through the function above.
MyPublishedProduct convert_my_published_product(const pb::MyPublishedProduct& p) {
  MyPublishedProduct out{p.id(), p.slug(), p.title(), p.cover_url(), p.product_type(), p.latest_version(), {}};
  for (const auto& s : p.skus()) out.skus.push_back(convert_my_published_product_sku(s));
  return out;
}

// The application database, or the one failure of its absence.
error::Result<sql::Pool> pool_of(shell::App& app) { return database::managed_pool(app, error::Error::other); }

}  // namespace

// Shows the pattern the other cloud calls share: log, open a signed-in channel, fill the request,
// send it, map the status, convert the reply. TAVRIN_TRY leaves the function with the error at the
// first step that fails, so conversion code runs only on a successful reply.
error::Result<PurchasedProductListResponse> list_my_purchases(shell::App& app, std::int32_t page,
                                                                            std::int32_t page_size,
                                                                            std::optional<std::int32_t> product_type) {
  common::log::info(kStoreTarget, "[Store] 获取已购买商品列表: page={}, page_size={}, product_type={}", page, page_size,
                    debug_optional(product_type));
  auto channel = TAVRIN_TRY(signed_in(app));
  pb::ListMyPurchasesRequest req;
  // Page and size are forwarded unchecked; 0 and -1 go out as given, and judging them is left to
  // the cloud.
  req.set_page(page);
  req.set_page_size(page_size);
  // No filter and a filter of 0 become the same request, as proto3 does not write a zero scalar.
  // The cloud cannot tell the two apart.
  req.set_product_type(product_type.value_or(0));
  // The app is handed to the mapping because some failures also raise an event there: an
  // unavailable server does, a missing item does not.
  auto reply = TAVRIN_TRY(grpc_client::map_status(grpc_client::DesktopStoreServiceClient(channel).list_my_purchases(req), app));
  PurchasedProductListResponse out;
  for (const auto& p : reply.message.products()) out.products.push_back(convert_purchased_product(p));
  // The total is the cloud's own figure and need not equal the number of entries in this page, for
  // example 7 with two products listed.
  out.total = reply.message.total();
  return out;
}

error::Result<PurchaseDetail> get_purchase_detail(shell::App& app, std::int64_t product_id) {
  common::log::info(kStoreTarget, "[Store] 获取购买详情: product_id={}", product_id);
  auto channel = TAVRIN_TRY(signed_in(app));
  pb::GetPurchaseDetailRequest req;
  req.set_product_id(product_id);
  auto reply = TAVRIN_TRY(grpc_client::map_status(grpc_client::DesktopStoreServiceClient(channel).get_purchase_detail(req), app));
  // Refers into the local reply, which lives until the function returns; the fields are copied
  // into the result, so nothing in it points back here.
  const auto& r = reply.message;
  PurchaseDetail d;
  d.product_id = r.product_id();
  d.title = r.title();
  d.description = r.description();
  d.cover_image = r.cover_image();
  d.sku_id = r.sku_id();
  d.sku_name = r.sku_name();
  d.license_type = r.license_type();
  d.purchased_price = r.purchased_price();
  d.acquired_type = r.acquired_type();
  // Stays nullopt when the reply has no purchase time.
  d.purchased_at = seconds_of(r.has_purchased_at(), r.purchased_at());
  for (const auto& s : r.upgradable_skus()) d.upgradable_skus.push_back(convert_upgradable_sku_info(s));
  d.latest_version = r.latest_version();
  d.latest_changelog = r.latest_changelog();
  return d;
}

error::Result<DownloadUrlInfo> request_download_url(shell::App& app, std::int64_t product_id,
                                                                  std::int64_t sku_id,
                                                                  std::optional<std::string> version) {
  common::log::info(kStoreTarget, "[Store] 获取下载链接: product_id={}, sku_id={}, version={}", product_id, sku_id,
                    debug_optional(version));
  auto channel = TAVRIN_TRY(signed_in(app));
  pb::GetDownloadUrlRequest req;
  req.set_product_id(product_id);
  req.set_sku_id(sku_id);
  // A missing version adds nothing to the request bytes, so the request then holds just the
  // product and the SKU.
  req.set_version(version.value_or(""));
  auto reply = TAVRIN_TRY(grpc_client::map_status(grpc_client::DesktopStoreServiceClient(channel).get_download_url(req), app));
  // False drops a negative edition: for a purchase, -1 reads as no edition. The creator's call
  // passes true instead.
  return convert_download<DownloadUrlInfo>(reply.message, false);
}

// Same steps as request_download_url, but with the creator's own request type and service method,
// and a result that keeps negative editions.
error::Result<CreatorProductDownloadInfo> request_creator_product_download_url(
    shell::App& app, std::int64_t product_id, std::int64_t sku_id, std::optional<std::string> version) {
  common::log::info(kStoreTarget, "[Store] 获取创作者作品下载链接: product_id={}, sku_id={}, version={}", product_id, sku_id,
                    debug_optional(version));
  auto channel = TAVRIN_TRY(signed_in(app));
  pb::GetCreatorProductDownloadUrlRequest req;
  req.set_product_id(product_id);
  req.set_sku_id(sku_id);
  req.set_version(version.value_or(""));
  auto reply = TAVRIN_TRY(grpc_client::map_status(
      grpc_client::DesktopStoreServiceClient(channel).get_creator_product_download_url(req), app));
  // True keeps -1 as a real value, so callers must be ready for a negative edition here.
  return convert_download<CreatorProductDownloadInfo>(reply.message, true);
}

error::Result<MyPublishedProductListResponse> list_my_published_products(shell::App& app,
                                                                                       std::int32_t page,
                                                                                       std::int32_t page_size) {
  common::log::info(kStoreTarget, "[Store] 获取我发布的作品列表: page={}, page_size={}", page, page_size);
  auto channel = TAVRIN_TRY(signed_in(app));
  pb::ListMyPublishedProductsRequest req;
  req.set_page(page);
  req.set_page_size(page_size);
  auto reply = TAVRIN_TRY(grpc_client::map_status(grpc_client::DesktopStoreServiceClient(channel).list_my_published_products(req), app));
  MyPublishedProductListResponse out;
  for (const auto& p : reply.message.products()) out.products.push_back(convert_my_published_product(p));
  out.total = reply.message.total();
  return out;
}

// Only asks and converts; it does not touch the local cache. Storing the answer is a separate call
// to save_update_info with the returned updates. An empty product list is sent too, so it still
// needs a signed-in user.
error::Result<CheckUpdatesResponse> check_updates(shell::App& app,
                                                                const std::vector<LocalProductVersion>& products) {
  common::log::info(kStoreTarget, "[Store] 检查更新: {} 个商品", products.size());
  auto channel = TAVRIN_TRY(signed_in(app));
  pb::CheckUpdatesRequest req;
  for (const auto& p : products) {
    // add_products appends an entry owned by the request and returns a pointer to it, so there is
    // nothing to free or add afterwards.
    auto* l = req.add_products();
    l->set_product_id(p.product_id);
    l->set_local_version(p.local_version);
  }
  auto reply = TAVRIN_TRY(grpc_client::map_status(grpc_client::DesktopStoreServiceClient(channel).check_updates(req), app));
  CheckUpdatesResponse out;
  for (const auto& u : reply.message.updates()) {
    // The SKU list is left empty here and filled by the loop below before the entry is moved into
    // the result. Entries whose has_update is false are passed on too; they are filtered out only
    // when saving.
    ProductUpdateInfo i{u.product_id(), u.title(),     u.local_version(), u.latest_version(),
                        u.has_update(), u.changelog(), u.file_size(),     {}};
    for (const auto& s : u.available_skus()) i.available_skus.push_back(convert_sku(s));
    out.updates.push_back(std::move(i));
  }
  // Taken from the reply, not counted from the list, so the two may differ.
  out.update_count = reply.message.update_count();
  return out;
}

// Replaces the whole cache with the given list instead of merging into it: the table is emptied,
// then one row is written per product that has an update. Products missing from the list lose
// their cached row, and an empty list leaves the table empty.
error::Result<void> save_update_info(shell::App& app, const std::vector<ProductUpdateInfo>& updates) {
  const auto since_epoch = app.clock().system_now().time_since_epoch();
  // Read once before the loop, so all rows of one save carry the same checked_at.
  std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count();
  // Tests the raw tick count and not the seconds, because duration_cast rounds toward zero: half a
  // second before the epoch would already read as 0 and pass unnoticed.
  if (since_epoch.count() < 0) {
    common::log::warn(kStoreTarget, "[Store] 系统时钟早于 UNIX epoch，时间戳记 0: {}",
                      "the system clock reads a time before the Unix epoch");
    now = 0;
  }
  auto pool = TAVRIN_TRY(pool_of(app));
  // Has to come before the inserts: a product still cached from an earlier save would otherwise
  // collide on its id.
  if (auto r = pool.execute("DELETE FROM product_update_cache"); !r)
    return std::unexpected(error::Error::other("清空更新缓存失败: " + r.error().message()));
  for (const auto& u : updates) {
    // Because the table was just emptied, skipping an entry also means its earlier row is gone.
    // With 11 updatable and 12 current, only 11 is left in the cache.
    if (!u.has_update) continue;
    // The SKU list is kept as JSON text in a single column; get_update_cache parses the same text
    // back, so a change to the JSON form of UpdatableSku affects rows already stored.
    std::string skus = common::to_json_string(u.available_skus);
    // Values are bound to the placeholders in column order. The first failing insert ends the
    // function with an error naming the product; later entries are not tried, and rows inserted
    // before it stay.
    TAVRIN_TRY_VOID_MAP(pool.execute(
                   "INSERT INTO product_update_cache (product_id, latest_version, changelog, file_size, available_skus, checked_at) "
                   "VALUES (?, ?, ?, ?, ?, ?)",
                   u.product_id, u.latest_version, u.changelog, u.file_size, skus, now),
                        [&](auto&& e) { return error::Error::other("保存产品 " + std::to_string(u.product_id) + " 的更新信息失败: " + e.message()); });
  }
  common::log::info(kStoreTarget, "[Store] 已保存更新信息到数据库");
  return {};
}

// Reads the rows written by save_update_info without contacting the cloud, so it works while
// signed out. An empty table gives an empty list, not an error.
error::Result<std::vector<CachedProductUpdate>> get_update_cache(shell::App& app) {
  using Row = std::tuple<std::int64_t, std::string, std::optional<std::string>, std::int64_t, std::string, std::int64_t>;
  auto pool = TAVRIN_TRY(pool_of(app));
  // The selected columns must keep the order and types of the Row tuple, since they are matched by
  // position. The change log is the one optional column: a NULL there reads as nullopt.
  auto rows = TAVRIN_TRY_MAP(pool.fetch_all<Row>(
                     "SELECT product_id, latest_version, changelog, file_size, available_skus, checked_at FROM product_update_cache"),
                             [&](auto&& e) { return error::Error::other("查询更新缓存失败: " + e.message()); });
  std::vector<CachedProductUpdate> out;
  // An upper bound, as damaged rows are skipped.
  out.reserve(rows.size());
  // Binds by non-const reference so that the strings can be moved out of the rows below.
  for (auto& [id, latest, changelog, size, skus_text, checked] : rows) {
    // A row another program damaged is left out, with a word in the log; the rest answers.
    auto skus = common::from_json_string<std::vector<UpdatableSku>>(skus_text);
    if (!skus) {
      common::log::warn(kStoreTarget, "[Store] 已跳过损坏的更新缓存记录: product_id={} 的 available_skus 解析失败: {}", id, skus.error());
      continue;
    }
    // Moving is fine here because rows is local and each row is visited once. The id, size and
    // time are plain integers and are copied.
    out.push_back(CachedProductUpdate{id, std::move(latest), std::move(changelog), size, std::move(*skus), checked});
  }
  return out;
}

// Drops the cached row of one product and leaves the others. Clearing a product that has no row
// succeeds, since a DELETE that matches nothing is no error.
error::Result<void> clear_product_update(shell::App& app, std::int64_t product_id) {
  auto pool = TAVRIN_TRY(pool_of(app));
  if (auto r = pool.execute("DELETE FROM product_update_cache WHERE product_id = ?", product_id); !r)
    return std::unexpected(error::Error::other("清除产品更新缓存失败: " + r.error().message()));
  common::log::info(kStoreTarget, "[Store] 已清除产品 {} 的更新缓存", product_id);
  return {};
}

// Binds the functions above to the command names the front end calls. Each entry gives the name,
// the mode, the argument names, a lambda and a help text. The argument names stand in the order of
// the lambda's parameters after app; change both together.
void register_store_commands(shell::CommandTable& t) {
  t.add(
      "store_list_my_purchases", shell::without_settings(shell::Mode::Blocking), {"page", "page_size", "product_type"},
      [](shell::App& app, std::int32_t page, std::int32_t page_size, std::optional<std::int32_t> product_type) {
        return list_my_purchases(app, page, page_size, product_type);
      },
      " 获取已购买商品列表\n\n 需要登录。");
  t.add(
      "store_get_purchase_detail", shell::without_settings(shell::Mode::Blocking), {"product_id"},
      [](shell::App& app, std::int64_t product_id) { return get_purchase_detail(app, product_id); },
      " 获取购买详情\n\n 需要登录。");
  // The command name says get while the function says request; both mean the same call.
  t.add(
      "store_get_download_url", shell::without_settings(shell::Mode::Blocking), {"product_id", "sku_id", "version"},
      [](shell::App& app, std::int64_t product_id, std::int64_t sku_id, std::optional<std::string> version) {
        return request_download_url(app, product_id, sku_id, std::move(version));
      },
      " 获取下载链接\n\n 需要登录，且必须已购买该商品。");
  // The list is taken by value, so the lambda owns it for the length of the call and the function
  // can borrow it by const reference.
  t.add(
      "store_check_updates", shell::without_settings(shell::Mode::Blocking), {"products"},
      [](shell::App& app, std::vector<LocalProductVersion> products) { return check_updates(app, products); },
      " 检查已安装商品的更新");
  // Expects the updates in the form store_check_updates returns them, entries without an update
  // included.
  t.add(
      "store_save_update_info", shell::without_settings(shell::Mode::Blocking), {"updates"},
      [](shell::App& app, std::vector<ProductUpdateInfo> updates) { return save_update_info(app, updates); },
      " 保存更新信息到本地缓存");
  // Takes no arguments beyond the app, hence the empty name list.
  t.add(
      "store_get_update_cache", shell::without_settings(shell::Mode::Blocking), {}, [](shell::App& app) { return get_update_cache(app); },
      " 读取本地缓存的更新信息");
  t.add(
      "store_clear_product_update", shell::without_settings(shell::Mode::Blocking), {"product_id"},
      [](shell::App& app, std::int64_t product_id) { return clear_product_update(app, product_id); },
      " 清除某个商品的更新缓存");
  t.add(
      "store_list_my_published_products", shell::without_settings(shell::Mode::Blocking), {"page", "page_size"},
      [](shell::App& app, std::int32_t page, std::int32_t page_size) {
        return list_my_published_products(app, page, page_size);
      },
      " 获取我发布的作品列表\n\n 创作者自测用。需要登录。");
  // The creator's counterpart of store_get_download_url, with the same three arguments; its answer
  // may hold a negative edition.
  t.add(
      "store_get_creator_product_download_url", shell::without_settings(shell::Mode::Blocking), {"product_id", "sku_id", "version"},
      [](shell::App& app, std::int64_t product_id, std::int64_t sku_id, std::optional<std::string> version) {
        return request_creator_product_download_url(app, product_id, sku_id, std::move(version));
      },
      " 获取创作者发布作品的下载链接\n\n 创作者自测用。需要登录，且必须是该作品的创作者。");
}

}  // namespace tavrin_app_lib::store
