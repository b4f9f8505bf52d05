// Purchases, download addresses, update checks and their cache, published products and the creator's
// calls, against the fake cloud and a migrated database.
#include <gtest/gtest.h>

#include "support/cloud_test_support.hpp"
#include "tavrin/creator/creator.hpp"
#include "tavrin/sql/recovery.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/store/store.hpp"

namespace {

using namespace tavrin_app_lib;
using cloud_test::CloudFixture;
using fake_cloud::Reply;

// Returns the encoded request of a method that must have been called exactly once. A test that
// calls the same method twice has to reset the fake cloud in between. EXPECT is used because
// ASSERT cannot be used in a function that returns a value; the blank fallback then avoids back()
// on an empty list.
std::string bytes_of(CloudFixture& f, std::string_view method) {
  auto calls = f.cloud->calls(method);
  EXPECT_EQ(calls.size(), 1u) << method;
  return calls.empty() ? std::string() : calls.back().request_bytes;
}

// No sign_in here, so each command must stop while opening its channel. The arguments are
// otherwise ordinary, which leaves the missing login as the reason for failure.
TEST(StoreCloud, SignedOutEveryCommandFailsWithoutACall) {
  CloudFixture f;
  auto& app = *f.app;
  std::vector<std::optional<error::Error>> store_errors, creator_errors;
  // Stores the error, or nullopt when a call succeeded by mistake, so the loops below catch an
  // unexpected success through ASSERT_TRUE. The lambda is generic because the calls return
  // different result types.
  auto keep = [](auto& list, const auto& r) { list.push_back(r ? std::nullopt : std::optional(r.error())); };
  keep(store_errors, store::list_my_purchases(app, 1, 20, {}));
  keep(store_errors, store::get_purchase_detail(app, 1));
  keep(store_errors, store::request_download_url(app, 1, 2, {}));
  keep(store_errors, store::request_creator_product_download_url(app, 1, 2, {}));
  keep(store_errors, store::list_my_published_products(app, 1, 20));
  keep(store_errors, store::check_updates(app, {}));
  keep(creator_errors, creator::request_product_upload_token(app, 1, "product", 2, "a.zip", 3));
  keep(creator_errors, creator::request_confirm_product_upload(app, 1, "product", 2, "k", "a.zip", 3, "h"));
  keep(creator_errors, creator::list_pending_uploads(app, {}, {}));
  keep(creator_errors, creator::get_pending_upload_detail(app, 1));
  keep(creator_errors, creator::remove_draft_file(app, 1, 2, "macos", "arm64"));
  keep(creator_errors, creator::publish_new_version(app, 1));
  keep(creator_errors, creator::update_content_format(app, 1, "path"));
  // Both groups share the error kind but not the text, so they are collected in two lists.
  for (const auto& e : store_errors) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), "network");
    EXPECT_EQ(e->message(), "网络连接失败");
  }
  for (const auto& e : creator_errors) {
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind(), "network");
    EXPECT_EQ(e->message(), "无法连接到服务器");
  }
  // Shows that the failures arose locally: the fake cloud recorded no request at all.
  EXPECT_TRUE(f.cloud->calls().empty());
}

TEST(StoreCloud, PurchasesRequestsAndConversions) {
  CloudFixture f;
  f.sign_in();
  f.load_scenario("store.json");
  auto list = store::list_my_purchases(*f.app, 1, 20, 0);
  ASSERT_TRUE(list) << list.error().display();
  // Field 1 holds 1 and field 2 holds 20 (0x14). The product type 0 is missing from the bytes, as
  // proto3 leaves out zero scalars. The explicit length keeps the string constructor from stopping
  // at a zero byte.
  EXPECT_EQ(bytes_of(f, "DesktopStoreService/ListMyPurchases"), std::string("\x08\x01\x10\x14", 4));
  EXPECT_EQ(list->total, 7);
  ASSERT_EQ(list->products.size(), 2u);
  EXPECT_EQ(list->products[0].purchased_at, 5);  // nanoseconds dropped
  // A product without a purchase time gives nullopt, which the JSON below shows as null, while its
  // other blank fields keep their defaults.
  EXPECT_FALSE(list->products[1].purchased_at);
  EXPECT_EQ(common::to_json_string(list->products[1]),
            R"({"productId":12,"title":"Titles","coverImage":"","productType":5,"creatorName":"","skuId":0,"skuName":"",)"
            R"("licenseType":0,"acquiredType":0,"purchasedAt":null,"latestVersion":"","hasUpdate":false})");
  // Clears the recorded calls so that bytes_of again finds one; the scenario is loaded anew for
  // the calls that follow.
  f.cloud->reset();
  f.load_scenario("store.json");
  ASSERT_TRUE(store::list_my_purchases(*f.app, 0, -1, 3));
  // Page 0 is left out. A size of -1 is a negative int32, which protobuf sign-extends to 64 bits
  // and writes as ten bytes, nine 0xff and a 0x01. With its tag and the two bytes for type 3 that
  // makes 13.
  EXPECT_EQ(bytes_of(f, "DesktopStoreService/ListMyPurchases"),
            std::string("\x10\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01\x18\x03", 13));

  auto detail = store::get_purchase_detail(*f.app, 11);
  ASSERT_TRUE(detail);
  EXPECT_EQ(common::to_json_string(detail->upgradable_skus), R"([{"id":111,"edition":3,"name":"Ultimate","upgradePrice":5000}])");

  auto dl = store::request_download_url(*f.app, 11, 110, std::nullopt);
  ASSERT_TRUE(dl);
  // Product 11 is 0x0b and SKU 110 is 0x6e.
  EXPECT_EQ(bytes_of(f, "DesktopStoreService/GetDownloadURL"), std::string("\x08\x0b\x10\x6e", 4));  // no version
  EXPECT_FALSE(dl->sku_edition);  // -1 reads as none for a purchase
  EXPECT_FALSE(dl->cover_url);
  EXPECT_FALSE(dl->expires_at);
  // Asks for another product through the creator's call, to set its handling of edition, expiry
  // and cover against the purchase above.
  auto mine = store::request_creator_product_download_url(*f.app, 21, 210, std::string("0.9.0"));
  ASSERT_TRUE(mine);
  EXPECT_EQ(mine->sku_edition, -1);  // the creator's twin keeps it
  EXPECT_EQ(mine->expires_at, 1700000000);
  EXPECT_EQ(mine->cover_url, "https://cdn.example/21.png");

  auto published = store::list_my_published_products(*f.app, 1, 10);
  ASSERT_TRUE(published);
  // Compares the whole JSON, which fixes the camelCase keys and the nesting of products, SKUs and
  // files. The SKU without files must appear with an empty list, and the total of 3 stands beside
  // a single product.
  EXPECT_EQ(common::to_json_string(*published),
            R"({"products":[{"id":21,"slug":"mine","title":"Mine","coverUrl":"","productType":3,"latestVersion":"0.9.0",)"
            R"("skus":[{"id":210,"name":"Basic","files":[{"id":2100,"fileName":"mine.zip","fileSize":4096,"platform":0,"architecture":0}]},)"
            R"({"id":211,"name":"Empty","files":[]}]}],"total":3})");
}

// Checks that store and creator calls map gRPC statuses alike, and which of them raise the network
// event.
TEST(StoreCloud, FailuresTakeTheCommonMapping) {
  CloudFixture f;
  f.sign_in();
  cloud_test::EventRecorder events(*f.app);
  // Status 5 is NOT_FOUND in gRPC: the server answered, so no network event is expected.
  ASSERT_TRUE(f.cloud->script("DesktopStoreService/GetPurchaseDetail", {Reply::status(5, "gone")}));
  auto nf = store::get_purchase_detail(*f.app, 1);
  ASSERT_FALSE(nf);
  EXPECT_EQ(nf.error().kind(), "notFound");
  EXPECT_EQ(events.count(grpc_client::kNetworkErrorEvent), 0u);
  // Status 14 is UNAVAILABLE, which counts as a connection problem and raises the event once.
  ASSERT_TRUE(f.cloud->script("DesktopCreatorService/GetPendingUploadDetail", {Reply::status(14, "down")}));
  auto un = creator::get_pending_upload_detail(*f.app, 1);
  ASSERT_FALSE(un);
  EXPECT_EQ(un.error().kind(), "network");
  EXPECT_EQ(events.count(grpc_client::kNetworkErrorEvent), 1u);
}

// Gives each test a signed-in app with a freshly migrated database and three installed products.
// GoogleTest builds a new fixture per test, so cached rows do not carry over.
class UpdateCache : public ::testing::Test {
 protected:
  void SetUp() override {
    f.sign_in();
    auto p = sql::run_migrations(f.dir / "data.db");
    ASSERT_TRUE(p);
    pool = std::make_shared<sql::Pool>(std::move(*p));
    // Hands the pool to the app, where the store functions look it up. The test keeps its own
    // share of the same pool to write rows directly.
    f.app->manage(pool);
    // Cache rows can exist only for installed products, so these ids must be present before a save
    // can succeed. 99 is left out and serves as the orphan below.
    for (int id : {11, 12, 13})
      ASSERT_TRUE(pool->execute("INSERT INTO installed_products (product_id, slug, title, product_type, version, "
                                "creator_vendor, manifest_json) VALUES (?, 's', 't', 1, '1.0.0', 'v', '{}')",
                                id));
  }
  // Builds an update entry with fixed text and one SKU; only the id and the update flag matter to
  // these tests.
  static store::ProductUpdateInfo info(std::int64_t id, bool has) {
    return {id, "t", "1.0.0", "2.0.0", has, "", 10, {{1, "Pro", 2}}};
  }
  CloudFixture f;
  std::shared_ptr<sql::Pool> pool;
};

// Runs the intended sequence: ask the cloud, save the answer, read it back.
TEST_F(UpdateCache, CheckThenSaveThenRead) {
  f.load_scenario("store.json");
  auto checked = store::check_updates(*f.app, {{11, "1.0.0"}, {12, "2.0.0"}});
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->update_count, 5);        // the cloud's count, not the list's
  ASSERT_EQ(checked->updates.size(), 2u);     // entries without update stay
  ASSERT_TRUE(store::save_update_info(*f.app, checked->updates));
  auto cache = store::get_update_cache(*f.app);
  ASSERT_TRUE(cache);
  ASSERT_EQ(cache->size(), 1u);  // only the entry with an update is stored
  EXPECT_EQ((*cache)[0].product_id, 11);
  // The SKUs went into the column as JSON text and came out again unchanged.
  EXPECT_EQ(common::to_json_string((*cache)[0].available_skus), R"([{"skuId":110,"skuName":"Pro","skuEdition":2}])");
  // The time comes from the app's clock, which the fixture controls, so an exact comparison is
  // possible.
  EXPECT_EQ((*cache)[0].checked_at, f.now());
}

TEST_F(UpdateCache, FailuresStopAndBadRowsAreLeftOut) {
  // A repeated id stops the save at the second, keeping the first.
  auto dup = store::save_update_info(*f.app, {info(12, true), info(11, true), info(12, true), info(13, true)});
  ASSERT_FALSE(dup);
  // Only the start is compared, since the rest is the database's own message.
  EXPECT_TRUE(dup.error().message().starts_with("保存产品 12 的更新信息失败: ")) << dup.error().message();
  auto cache = store::get_update_cache(*f.app);
  ASSERT_TRUE(cache);
  // 12 and 11 were stored, the second 12 failed, and 13 was never reached.
  ASSERT_EQ(cache->size(), 2u);
  EXPECT_EQ((*cache)[0].product_id, 11);  // ascending ids
  // An id without an installed product fails the same way.
  auto orphan = store::save_update_info(*f.app, {info(99, true)});
  // This save emptied the table before its insert failed, so the rows for 12 and 11 are gone from
  // here on.
  ASSERT_FALSE(orphan);
  EXPECT_TRUE(orphan.error().message().starts_with("保存产品 99 的更新信息失败: "));
  // A row whose SKU text does not read (left by another program) is left out and the rest answers;
  // a NULL change log reads as null.
  ASSERT_TRUE(pool->execute("INSERT INTO product_update_cache (product_id, latest_version, changelog, file_size, "
                            "available_skus, checked_at) VALUES (13, '3', NULL, 1, '[{\"skuId\":1}]', 7)"));
  // The only row now is the one just inserted, whose SKU object has an id but lacks the other
  // fields. It is skipped and the call still succeeds with an empty list.
  cache = store::get_update_cache(*f.app);
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->empty());
  // Repairs just the SKU text; an empty JSON array is valid, so the same row is now returned.
  ASSERT_TRUE(pool->execute("UPDATE product_update_cache SET available_skus = '[]' WHERE product_id = 13"));
  cache = store::get_update_cache(*f.app);
  ASSERT_TRUE(cache);
  ASSERT_EQ(cache->size(), 1u);
  EXPECT_EQ(common::to_json_string((*cache)[0]),
            R"({"productId":13,"latestVersion":"3","changelog":null,"fileSize":1,"availableSkus":[],"checkedAt":7})");
  // Deleting the installed product drops its cache row; clearing a missing row succeeds.
  ASSERT_TRUE(pool->execute("DELETE FROM installed_products WHERE product_id = 13"));
  // The row vanishes without a call to the store, so the database itself ties it to the installed
  // product.
  EXPECT_TRUE(store::get_update_cache(*f.app)->empty());
  EXPECT_TRUE(store::clear_product_update(*f.app, 13));
  // An empty list empties the table.
  ASSERT_TRUE(store::save_update_info(*f.app, {info(11, true)}));
  // Saves one row first, so that the empty list has something to remove.
  ASSERT_TRUE(store::save_update_info(*f.app, {}));
  EXPECT_TRUE(store::get_update_cache(*f.app)->empty());
}

// Pins the translations between codes and names, including what out-of-range codes and unlisted
// spellings fall back to.
TEST(Creator, CodeTables) {
  using namespace creator;
  EXPECT_EQ(edition_to_string(0), "unspecified");
  EXPECT_EQ(edition_to_string(4), "unspecified");
  EXPECT_EQ(edition_to_string(2), "pro");
  EXPECT_EQ(platform_to_string(3), "universal");
  EXPECT_EQ(architecture_to_string(0), "universal");
  EXPECT_EQ(content_format_to_string(1), "path");
  // Code 3 reads as path, the same as 1, while 2 gives files.
  EXPECT_EQ(content_format_to_string(3), "path");
  EXPECT_EQ(content_format_to_string(2), "files");
  EXPECT_EQ(pricing_type_to_string(3), "unspecified");
  EXPECT_EQ(edition_mode_to_string(4), "unspecified");
  EXPECT_EQ(string_to_platform("Windows"), 0);
  EXPECT_EQ(string_to_platform("universal"), 0);
  EXPECT_EQ(string_to_architecture("x86-64"), 0);
  EXPECT_EQ(string_to_architecture("arm64"), 2);
  EXPECT_EQ(content_format_code("path"), 1);
  // Only the exact lower-case path gives 1; a capital letter or any other text tried here gives 2.
  for (const char* t : {"Path", "files", ""}) EXPECT_EQ(content_format_code(t), 2) << t;
  EXPECT_EQ(file_type_code("product"), 2);
  // Case matters here too: the capitalised form falls back to 0.
  EXPECT_EQ(file_type_code("Product"), 0);
}

TEST(Creator, CallsAgainstTheFakeCloud) {
  CloudFixture f;
  f.sign_in();
  f.load_scenario("creator.json");
  auto token = creator::request_product_upload_token(*f.app, 21, "product", 210, "mine.zip", 4096);
  ASSERT_TRUE(token);
  EXPECT_EQ(common::to_json_string(*token),
            R"({"fileKey":"products/21/mine.zip","uploadUrl":"https://storage.example/put?sig=secret","expiresAt":1700000000})");
  // Without page arguments the request carries page 1 and size 20, as the bytes below show.
  auto list = creator::list_pending_uploads(*f.app, std::nullopt, std::nullopt);
  ASSERT_TRUE(list);
  EXPECT_EQ(bytes_of(f, "DesktopCreatorService/ListPendingUploads"), std::string("\x08\x01\x10\x14", 4));
  // The total comes from the cloud and is independent of the items listed.
  EXPECT_EQ(list->total, 9);
  EXPECT_EQ(list->items[0].product_type, "powergrade_pack");
  EXPECT_EQ(list->items[0].created_at, 1700000000);
  EXPECT_EQ(list->items[1].product_type, "unknown");
  EXPECT_EQ(list->items[1].created_at, 0);
  auto detail = creator::get_pending_upload_detail(*f.app, 21);
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->edition_mode, "dual");
  EXPECT_EQ(detail->pricing_type, "free");
  EXPECT_EQ(detail->content_format, "files");
  // Covers an uploaded file, one not uploaded whose name and size stay at their defaults, and a
  // SKU with no files at all, which is still listed.
  EXPECT_EQ(common::to_json_string(detail->skus),
            R"([{"skuId":210,"edition":"pro","editionName":"专业版","files":[)"
            R"({"platform":"macos","architecture":"arm64","uploaded":true,"fileName":"m.zip","fileSize":10},)"
            R"({"platform":"universal","architecture":"universal","uploaded":false,"fileName":"","fileSize":0}]},)"
            R"({"skuId":211,"edition":"unspecified","editionName":"","files":[]}])");
  ASSERT_TRUE(creator::remove_draft_file(*f.app, 21, 210, "Windows", "arm64"));
  // 21 is 0x15, and 210 takes two varint bytes, 0xd2 0x01. The platform maps to 0 and is therefore
  // absent, so the next tag, 0x20, is field 4 with arm64 as 2.
  EXPECT_EQ(bytes_of(f, "DesktopCreatorService/RemoveDraftFile"), std::string("\x08\x15\x10\xd2\x01\x20\x02", 7));
  ASSERT_TRUE(creator::update_content_format(*f.app, 21, "path"));
  // Product 21 in field 1, then the code 1 for path in field 2.
  EXPECT_EQ(bytes_of(f, "DesktopCreatorService/UpdateContentFormat"), std::string("\x08\x15\x10\x01", 4));
  ASSERT_TRUE(creator::request_confirm_product_upload(*f.app, 0, "x", 0, "", "", 0, ""));
  EXPECT_EQ(bytes_of(f, "DesktopCreatorService/ConfirmProductUpload"), "");  // defaults are left out
  // Scripts a reply that holds a file key but no upload address, with a successful status.
  ASSERT_TRUE(f.cloud->script("DesktopCreatorService/GetProductUploadToken",
                              {Reply::message(R"({"fileKey":"k"})")}));
  // The call must fail although the cloud answered without an error: a token is of no use without
  // an address to upload to, so the creator code checks for it.
  auto empty = creator::request_product_upload_token(*f.app, 21, "product", 210, "mine.zip", 4096);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "服务端返回的上传地址为空，请稍后重试");
}

}  // namespace
