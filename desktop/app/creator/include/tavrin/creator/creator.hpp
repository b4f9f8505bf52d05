/*
 * Carries a creator's upload work between the command table and the cloud service, as records for
 * the caller, functions that each make one remote call, and converters between the service's
 * integer codes and the texts in the records. A file goes up in steps:
 * request_product_upload_token yields a key and an address, the bytes are PUT to that address, and
 * request_confirm_product_upload then reports the key and the file's hash. The summaries of
 * list_pending_uploads hold the product_id with which get_pending_upload_detail fetches SKUs and
 * file slots. The functions need the App to open a signed-in channel and keep no state between
 * calls.
 */
#pragma once
// A creator's side of the store: upload tokens and confirmations, pending uploads with their SKUs and
// file slots, draft files, new versions and the content format.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/record_decl.hpp"
#include "common/result.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
// Both types appear here by reference alone, so a forward declaration is enough and users of this
// header don't pull in the shell.
class App;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::creator {

struct ProductUploadTokenResponse {
  // The link between the two halves of an upload: the same key goes into
  // request_confirm_product_upload once the bytes are stored.
  std::string file_key;
  // Never empty in a successful result, because request_product_upload_token turns an empty
  // address into an error.
  std::string upload_url;
  // 0 when the reply carries no expiry, so test for 0 before comparing it with the clock.
  std::int64_t expires_at = 0;
};
TAVRIN_RECORD(ProductUploadTokenResponse, "tavrin_app_lib::creator", " 产品上传凭证响应",
              TAVRIN_FIELD_DOC(file_key, " 文件 key（存储路径）"),
              TAVRIN_FIELD_DOC(upload_url, " Presigned PUT URL，直接 HTTP PUT 文件字节到此地址"),
              TAVRIN_FIELD_DOC(expires_at, " 凭证过期时间（Unix 时间戳，秒）"));

struct PendingUploadItem {
  std::int64_t product_id = 0;
  std::string title;
  std::string product_type;
  std::string cover_image;
  std::int64_t created_at = 0;
  bool is_version_update = false;
  // Copied from the reply whatever is_version_update says; the flag, not an empty text here, tells
  // whether this is an update.
  std::string version;
};
TAVRIN_RECORD(PendingUploadItem, "tavrin_app_lib::creator", " 待上传任务项（前端友好的结构，仅概要信息）",
              TAVRIN_FIELD_DOC(product_id, " 产品 ID"), TAVRIN_FIELD_DOC(title, " 产品标题"),
              TAVRIN_FIELD_DOC(product_type, " 产品类型"),
              TAVRIN_FIELD_DOC(cover_image, " 封面图 URL"),
              TAVRIN_FIELD_DOC(created_at, " 创建时间（Unix 秒）"),
              TAVRIN_FIELD_DOC(is_version_update, " 是否为版本更新"),
              TAVRIN_FIELD_DOC(version, " 版本号（版本更新时）"));

struct ListPendingUploadsResponse {
  std::vector<PendingUploadItem> items;
  // The service's own count, not items.size(): with 45 tasks and pages of 20, the first page can
  // hold 20 items while total says 45.
  std::int32_t total = 0;
};
TAVRIN_RECORD(ListPendingUploadsResponse, "tavrin_app_lib::creator", " 待上传任务列表响应",
              TAVRIN_FIELD_DOC(items, " 待上传任务"), TAVRIN_FIELD_DOC(total, " 总数"));

struct PendingFile {
  std::string platform;
  std::string architecture;
  // Tells a filled slot from an empty one; the name and size below are copied in both cases.
  bool uploaded = false;
  std::string file_name;
  std::int64_t file_size = 0;
};
TAVRIN_RECORD(PendingFile, "tavrin_app_lib::creator", " 待上传文件信息",
              TAVRIN_FIELD_DOC(platform, " 目标平台：windows / macos / universal"),
              TAVRIN_FIELD_DOC(architecture, " CPU 架构：x86_64 / arm64 / universal"),
              TAVRIN_FIELD_DOC(uploaded, " 是否已上传"),
              TAVRIN_FIELD_DOC(file_name, " 已上传的文件名"),
              TAVRIN_FIELD_DOC(file_size, " 已上传的文件大小"));

struct PendingSKU {
  std::int64_t sku_id = 0;
  std::string edition;
  std::string edition_name;
  std::vector<PendingFile> files;
};
TAVRIN_RECORD(PendingSKU, "tavrin_app_lib::creator", " 待上传 SKU 信息", TAVRIN_FIELD_DOC(sku_id, " SKU ID"),
              TAVRIN_FIELD_DOC(edition, " 版本：basic / pro / ultimate / unspecified"),
              TAVRIN_FIELD_DOC(edition_name, " 版本名称"),
              TAVRIN_FIELD_DOC(files, " 文件槽位"));

struct PendingUploadDetail {
  std::int64_t id = 0;
  std::string short_id;
  std::string slug;
  std::string creator_vendor;
  std::string title;
  std::string product_type;
  std::string cover_image;
  std::string edition_mode;
  std::int64_t created_at = 0;
  std::vector<PendingSKU> skus;
  std::string content_format;
  // Reported by the service. update_content_format doesn't look at it, so a caller that wants to
  // avoid a refused request reads it first.
  bool content_format_locked = false;
  std::string pricing_type;
  bool is_version_update = false;
  std::string version;
  std::string changelog;
};
TAVRIN_RECORD(PendingUploadDetail, "tavrin_app_lib::creator", " 待上传任务详情响应",
              TAVRIN_FIELD_DOC(id, " 产品主键"), TAVRIN_FIELD_DOC(short_id, " 产品公开唯一标识"),
              TAVRIN_FIELD_DOC(slug, " 产品 slug"),
              TAVRIN_FIELD_DOC(creator_vendor, " 创作者厂商标识"),
              TAVRIN_FIELD_DOC(title, " 产品标题"), TAVRIN_FIELD_DOC(product_type, " 产品类型"),
              TAVRIN_FIELD_DOC(cover_image, " 封面图 URL"),
              TAVRIN_FIELD_DOC(edition_mode, " 版本模式：single / dual / triple / unspecified"),
              TAVRIN_FIELD_DOC(created_at, " 创建时间（Unix 秒）"),
              TAVRIN_FIELD_DOC(skus, " SKU 列表"),
              TAVRIN_FIELD_DOC(content_format, " 安装目录格式：path / files"),
              TAVRIN_FIELD_DOC(content_format_locked, " 安装目录格式是否已锁定"),
              TAVRIN_FIELD_DOC(pricing_type, " 定价类型：paid / free / unspecified"),
              TAVRIN_FIELD_DOC(is_version_update, " 是否为版本更新"),
              TAVRIN_FIELD_DOC(version, " 版本号"),
              TAVRIN_FIELD_DOC(changelog, " 更新日志（Markdown）"));

// Code tables of the cloud messages; every number has a text, every text a number.
std::string edition_to_string(std::int32_t code);
std::string platform_to_string(std::int32_t code);
std::string architecture_to_string(std::int32_t code);
std::int32_t string_to_platform(std::string_view text);
std::int32_t string_to_architecture(std::string_view text);
// 1, 2 and 3 give "single", "dual" and "triple"; 0 and unknown codes give "unspecified".
std::string edition_mode_to_string(std::int32_t code);
std::string pricing_type_to_string(std::int32_t code);
// Code 2 gives "files" and the rest "path". An unset 0 therefore reads as "path", and
// content_format_code turns that into 1, so a round trip doesn't restore 0.
std::string content_format_to_string(std::int32_t code);
// "path" → 1, every other text → 2.
std::int32_t content_format_code(std::string_view text);
// "product" → 2, every other text → 0.
std::int32_t file_type_code(std::string_view text);

// Must come before the PUT, since it supplies both the address and the key.
error::Result<ProductUploadTokenResponse> request_product_upload_token(
    shell::App& app, std::int64_t product_id, const std::string& file_type, std::int64_t sku_id,
    const std::string& file_name, std::int64_t file_size);
error::Result<void> request_confirm_product_upload(
    shell::App& app, std::int64_t product_id, const std::string& file_type, std::int64_t sku_id,
    const std::string& file_key, const std::string& file_name, std::int64_t file_size, const std::string& file_hash);
error::Result<ListPendingUploadsResponse> list_pending_uploads(
    shell::App& app, std::optional<std::int32_t> page, std::optional<std::int32_t> page_size);
error::Result<PendingUploadDetail> get_pending_upload_detail(shell::App& app,
                                                                                        std::int64_t product_id);
// Product, SKU, platform and architecture together name one file slot; the two texts are turned
// into codes before sending.
error::Result<void> remove_draft_file(shell::App& app, std::int64_t product_id,
                                                                  std::int64_t sku_id, const std::string& platform,
                                                                  const std::string& architecture);
error::Result<void> publish_new_version(shell::App& app, std::int64_t product_id);
error::Result<void> update_content_format(shell::App& app, std::int64_t product_id,
                                                                      const std::string& content_format);

// The seven creator commands of upload tokens, confirmations, pending uploads and drafts.
void register_creator_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::creator
