// The creator's cloud commands: upload tokens and confirmations, pending uploads, drafts, new versions
// and the content format.
#include "common/result.hpp"
#include "tavrin/creator/creator.hpp"
#include "tavrin/creator/pack.hpp"

#include "common/log.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/codes.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"

namespace tavrin_app_lib::creator {

namespace {

// Shared by the log calls of this source, so that its lines can be filtered under one target.
constexpr const char* kCreatorTarget = "tavrin_app_lib::creator";
namespace pb = ::desktop::interface::v1;

// First step of each cloud call below. It turns a failure to get a channel into the error type the
// commands return, so callers can leave with TAVRIN_TRY before building a request.
error::Result<grpc_client::CloudChannel> signed_in(shell::App& app) {
  auto channel = grpc_client::create_authenticated_client(app);
  if (!channel) {
    common::log::warn(kCreatorTarget, "[Creator] 创建 gRPC 客户端失败: {}", channel.error());
    // The channel's own error is logged first and then translated, because the caller sees just
    // the translated form.
    return std::unexpected(grpc_client::connect_failure(channel.error()));
  }
  // Moves the channel out of the local result, which is about to end, instead of copying it.
  return std::move(*channel);
}

// A failed call: the common mapping (with its event for network codes), then our own line.
error::Error failed(shell::App& app, std::string_view method, const grpc_client::Status& st) {
  // Mapped once and reused for both the log line and the return value. Since mapping can raise an
  // event, calling it a second time for the same status could announce one failure twice.
  auto e = grpc_client::map_status_to_error(st, app);
  common::log::error(kCreatorTarget, "[Creator] {} RPC 调用失败: {}", method, e.display());
  return e;
}

// A template so that it takes whatever message type the generated getters return, as long as it
// has seconds().
template <class Ts>
std::int64_t seconds_or_zero(bool has, const Ts& ts) {
  // Fractions are dropped, and a missing time becomes 0, the same value as the start of 1970. The
  // getter's result is passed in before the flag is tested, so ts must be a valid reference even
  // when has is false.
  return has ? ts.seconds() : 0;
}

PendingUploadItem convert_pending_upload_item(const pb::PendingUploadItem& i) {
  // Filled by position, so the order must follow the fields of PendingUploadItem. Title, type and
  // cover are all strings: swapping two of them would still compile and show the wrong text.
  return PendingUploadItem{i.product_id(),
                           i.title(),
                           std::string(grpc_client::product_type_text(i.product_type())),
                           i.cover_image(),
                           seconds_or_zero(i.has_created_at(), i.created_at()),
                           i.is_version_update(),
                           i.version()};
}

// Flattens the reply into plain texts and numbers, so that no protobuf type or raw code reaches
// the caller. Fields are set by name here, which leaves the order of the struct free to change.
PendingUploadDetail convert_pending_upload_detail(const pb::GetPendingUploadDetailResponse& r) {
  PendingUploadDetail d;
  d.id = r.id();
  d.short_id = r.short_id();
  d.slug = r.slug();
  d.creator_vendor = r.creator_vendor();
  d.title = r.title();
  d.product_type = std::string(grpc_client::product_type_text(r.product_type()));
  d.cover_image = r.cover_image();
  d.edition_mode = edition_mode_to_string(r.edition_mode());
  d.created_at = seconds_or_zero(r.has_created_at(), r.created_at());
  // SKUs and their files keep the order of the reply; a SKU without slots still appears, with an
  // empty file list.
  for (const auto& s : r.skus()) {
    // Starts with an empty file list, which the inner loop fills before the SKU is moved away.
    PendingSKU sku{s.sku_id(), edition_to_string(s.edition()), s.edition_name(), {}};
    for (const auto& f : s.files())
      sku.files.push_back(PendingFile{platform_to_string(f.platform()), architecture_to_string(f.architecture()),
                                      f.uploaded(), f.file_name(), f.file_size()});
    // Has to stay after the inner loop, since sku is moved from here and must not be used again.
    d.skus.push_back(std::move(sku));
  }
  // A reply with no format set shows up as "path", never as an empty text.
  d.content_format = content_format_to_string(r.content_format());
  d.content_format_locked = r.content_format_locked();
  d.pricing_type = pricing_type_to_string(r.pricing_type());
  d.is_version_update = r.is_version_update();
  d.version = r.version();
  d.changelog = r.changelog();
  return d;
}

}  // namespace

// This and the next two wrap the shared tables of grpc_client and return an owned string, so the
// result doesn't depend on the table's storage.
std::string edition_to_string(std::int32_t code) { return std::string(grpc_client::edition_text(code)); }
std::string platform_to_string(std::int32_t code) { return std::string(grpc_client::file_platform_text(code)); }
std::string architecture_to_string(std::int32_t code) { return std::string(grpc_client::architecture_text(code)); }
// The opposite direction goes through the same shared tables; what an unknown text becomes is
// decided there, not here.
std::int32_t string_to_platform(std::string_view text) { return grpc_client::file_platform_code(text); }
std::int32_t string_to_architecture(std::string_view text) { return grpc_client::architecture_code(text); }
// The default branch also covers codes that a newer service may send, so a reply with an unknown
// mode still converts.
std::string edition_mode_to_string(std::int32_t code) {
  switch (code) {
    case 1: return "single";
    case 2: return "dual";
    case 3: return "triple";
    default: return "unspecified";
  }
}
std::string pricing_type_to_string(std::int32_t code) {
  switch (code) {
    case 1: return "paid";
    case 2: return "free";
    default: return "unspecified";
  }
}
// Tests for 2 alone, so 0, 1 and unknown codes all read as "path".
std::string content_format_to_string(std::int32_t code) { return code == 2 ? "files" : "path"; }
// The fallback runs the other way from content_format_to_string: "files", "Path" and an empty text
// all give 2. Pass the exact lowercase word.
std::int32_t content_format_code(std::string_view text) { return text == "path" ? 1 : 2; }
// An unknown type isn't rejected here; it is sent as 0 and the answer is left to the service.
std::int32_t file_type_code(std::string_view text) { return text == "product" ? 2 : 0; }

error::Result<ProductUploadTokenResponse> request_product_upload_token(
    shell::App& app, std::int64_t product_id, const std::string& file_type, std::int64_t sku_id,
    const std::string& file_name, std::int64_t file_size) {
  common::log::info(kCreatorTarget, "[Creator] 获取产品上传凭证: product_id={}, file_type={}, sku_id={}, file_name={}, file_size={}",
                    product_id, file_type, sku_id, file_name, file_size);
  // On failure the function returns at this point, before any request is built or sent.
  auto channel = TAVRIN_TRY(signed_in(app));
  pb::GetProductUploadTokenRequest req;
  req.set_product_id(product_id);
  req.set_file_type(file_type_code(file_type));
  req.set_sku_id(sku_id);
  req.set_file_name(file_name);
  req.set_file_size(file_size);
  // The lambda runs only for a failed call: it maps and logs the status, and the macro returns the
  // result. The method name passed to it is just a label for the log line.
  auto reply = TAVRIN_TRY_MAP(grpc_client::DesktopCreatorServiceClient(channel).get_product_upload_token(req),
                              [&](auto&& e) { return failed(app, "GetProductUploadToken", e); });
  // Refers into reply, so reply has to stay a named local for as long as r is read.
  const auto& r = reply.message;
  // The presigned address grants a write: it is not logged.
  common::log::info(kCreatorTarget, "[Creator] 获取上传凭证成功: file_key={}", r.file_key());
  // A successful call can still come back without an address. Without this test the caller would
  // get a token with nowhere to PUT the file and fail later, with a less helpful message.
  if (r.upload_url().empty()) {
    common::log::error(kCreatorTarget, "[Creator] 服务端返回的上传地址为空");
    return std::unexpected(error::Error::other("服务端返回的上传地址为空，请稍后重试"));
  }
  // Positional again: key and address are both strings, so their order has to match
  // ProductUploadTokenResponse.
  return ProductUploadTokenResponse{r.file_key(), r.upload_url(), seconds_or_zero(r.has_expires_at(), r.expires_at())};
}

// Comes after the PUT has finished. product_id, file_type and sku_id should be those used for the
// token, and file_key the one it returned, so that the service can match the stored file to its
// slot.
error::Result<void> request_confirm_product_upload(shell::App& app, std::int64_t product_id,
                                                                 const std::string& file_type, std::int64_t sku_id,
                                                                 const std::string& file_key,
                                                                 const std::string& file_name, std::int64_t file_size,
                                                                 const std::string& file_hash) {
  common::log::info(kCreatorTarget, "[Creator] 确认产品上传: product_id={}, file_type={}, sku_id={}, file_key={}, file_hash={}",
                    product_id, file_type, sku_id, file_key, file_hash);
  auto channel = TAVRIN_TRY(signed_in(app));
  pb::ConfirmProductUploadRequest req;
  req.set_product_id(product_id);
  req.set_file_type(file_type_code(file_type));
  req.set_sku_id(sku_id);
  req.set_file_key(file_key);
  req.set_file_name(file_name);
  req.set_file_size(file_size);
  req.set_file_hash(file_hash);
  // The void form of the macro: the reply has no content used here, and reaching the next line
  // already means success.
  TAVRIN_TRY_VOID_MAP(grpc_client::DesktopCreatorServiceClient(channel).confirm_product_upload(req),
                      [&](auto&& e) { return failed(app, "ConfirmProductUpload", e); });
  common::log::info(kCreatorTarget, "[Creator] 产品上传确认成功");
  return {};
}

error::Result<ListPendingUploadsResponse> list_pending_uploads(shell::App& app,
                                                                             std::optional<std::int32_t> page,
                                                                             std::optional<std::int32_t> page_size) {
  common::log::info(kCreatorTarget, "[Creator] 获取待上传任务列表...");
  auto channel = TAVRIN_TRY(signed_in(app));
  pb::ListPendingUploadsRequest req;
  // Defaults stand in only for absent values: no arguments ask for page 1 with 20 items, whereas
  // an explicit 0 is sent as 0.
  req.set_page(page.value_or(1));
  req.set_page_size(page_size.value_or(20));
  auto reply = TAVRIN_TRY_MAP(grpc_client::DesktopCreatorServiceClient(channel).list_pending_uploads(req),
                              [&](auto&& e) { return failed(app, "ListPendingUploads", e); });
  const auto& r = reply.message;
  // Two different counts, the items on this page and the service's total.
  common::log::info(kCreatorTarget, "[Creator] 成功获取待上传任务列表，共 {} 条，总计 {} 条", r.items_size(), r.total());
  ListPendingUploadsResponse out;
  for (const auto& i : r.items()) out.items.push_back(convert_pending_upload_item(i));
  // Taken from the service, because counting items would give the size of one page.
  out.total = r.total();
  return out;
}

// Works for one product at a time; the id normally comes from an item of list_pending_uploads.
error::Result<PendingUploadDetail> get_pending_upload_detail(shell::App& app, std::int64_t product_id) {
  common::log::info(kCreatorTarget, "[Creator] 获取待上传任务详情: product_id={}", product_id);
  auto channel = TAVRIN_TRY(signed_in(app));
  pb::GetPendingUploadDetailRequest req;
  req.set_product_id(product_id);
  auto reply = TAVRIN_TRY_MAP(grpc_client::DesktopCreatorServiceClient(channel).get_pending_upload_detail(req),
                              [&](auto&& e) { return failed(app, "GetPendingUploadDetail", e); });
  const auto& r = reply.message;
  common::log::info(kCreatorTarget, "[Creator] 成功获取待上传任务详情: id={}, short_id={}, title={}", r.id(), r.short_id(),
                    r.title());
  // Converts into an owned record before reply goes out of scope, so nothing returned points into
  // the message.
  return convert_pending_upload_detail(r);
}

error::Result<void> remove_draft_file(shell::App& app, std::int64_t product_id, std::int64_t sku_id,
                                                    const std::string& platform, const std::string& architecture) {
  common::log::info(kCreatorTarget, "[Creator] 删除草稿文件: product_id={}, sku_id={}, platform={}, architecture={}",
                    product_id, sku_id, platform, architecture);
  auto channel = TAVRIN_TRY(signed_in(app));
  pb::RemoveDraftFileRequest req;
  req.set_product_id(product_id);
  req.set_sku_id(sku_id);
  // The log line above keeps the caller's texts, which helps when a word has no match in the table
  // and the code sent looks unexpected.
  req.set_platform(string_to_platform(platform));
  req.set_architecture(string_to_architecture(architecture));
  TAVRIN_TRY_VOID_MAP(grpc_client::DesktopCreatorServiceClient(channel).remove_draft_file(req),
                      [&](auto&& e) { return failed(app, "RemoveDraftFile", e); });
  common::log::info(kCreatorTarget, "[Creator] 草稿文件删除成功");
  return {};
}

error::Result<void> publish_new_version(shell::App& app, std::int64_t product_id) {
  common::log::info(kCreatorTarget, "[Creator] 发布新版本: product_id={}", product_id);
  auto channel = TAVRIN_TRY(signed_in(app));
  pb::PublishNewVersionRequest req;
  // The id is all that is sent; version and changelog are not parameters, so they must already be
  // known to the service.
  req.set_product_id(product_id);
  TAVRIN_TRY_VOID_MAP(grpc_client::DesktopCreatorServiceClient(channel).publish_new_version(req),
                      [&](auto&& e) { return failed(app, "PublishNewVersion", e); });
  common::log::info(kCreatorTarget, "[Creator] 新版本发布成功: product_id={}", product_id);
  return {};
}

error::Result<void> update_content_format(shell::App& app, std::int64_t product_id,
                                                        const std::string& content_format) {
  common::log::info(kCreatorTarget, "[Creator] 更新安装目录格式: product_id={}, content_format={}", product_id, content_format);
  auto channel = TAVRIN_TRY(signed_in(app));
  pb::UpdateContentFormatRequest req;
  req.set_product_id(product_id);
  // "path" is sent as 1 and any other text as 2, so a misspelled format would ask for "files". The
  // log above shows the text as it was given.
  req.set_content_format(content_format_code(content_format));
  TAVRIN_TRY_VOID_MAP(grpc_client::DesktopCreatorServiceClient(channel).update_content_format(req),
                      [&](auto&& e) { return failed(app, "UpdateContentFormat", e); });
  common::log::info(kCreatorTarget, "[Creator] 安装目录格式更新成功");
  return {};
}

// Binds command names to the functions above. In each entry the name list follows the lambda's
// parameters after app, in the same order; adding or moving a parameter means changing both. The
// functions wait for the cloud's answer before returning, which is why the entries use the
// Blocking mode.
void register_creator_commands(shell::CommandTable& t) {
  t.add(
      "get_product_upload_token", shell::without_settings(shell::Mode::Blocking), {"product_id", "file_type", "sku_id", "file_name", "file_size"},
      [](shell::App& app, std::int64_t product_id, std::string file_type, std::int64_t sku_id, std::string file_name,
         std::int64_t file_size) {
        // The lambda owns its strings by value and the call finishes before it returns, so passing
        // them on as const references is sound.
        return request_product_upload_token(app, product_id, file_type, sku_id, file_name, file_size);
      },
      " 获取产品文件上传凭证");
  t.add(
      "confirm_product_upload", shell::without_settings(shell::Mode::Blocking),
      {"product_id", "file_type", "sku_id", "file_key", "file_name", "file_size", "file_hash"},
      [](shell::App& app, std::int64_t product_id, std::string file_type, std::int64_t sku_id, std::string file_key,
         std::string file_name, std::int64_t file_size, std::string file_hash) {
        // file_key, file_name and file_hash are all strings, so the compiler won't notice if two
        // of them trade places.
        return request_confirm_product_upload(app, product_id, file_type, sku_id, file_key, file_name, file_size,
                                              file_hash);
      },
      " 确认产品文件上传完成");
  // Both parameters are optional, and the defaults are applied in list_pending_uploads, not in the
  // table.
  t.add(
      "list_pending_uploads", shell::without_settings(shell::Mode::Blocking), {"page", "page_size"},
      [](shell::App& app, std::optional<std::int32_t> page, std::optional<std::int32_t> page_size) {
        return list_pending_uploads(app, page, page_size);
      },
      " 获取待上传任务列表");
  t.add(
      "get_pending_upload_detail", shell::without_settings(shell::Mode::Blocking), {"product_id"},
      [](shell::App& app, std::int64_t product_id) { return get_pending_upload_detail(app, product_id); },
      " 获取待上传任务详情");
  t.add(
      "remove_draft_file", shell::without_settings(shell::Mode::Blocking), {"product_id", "sku_id", "platform", "architecture"},
      [](shell::App& app, std::int64_t product_id, std::int64_t sku_id, std::string platform, std::string architecture) {
        return remove_draft_file(app, product_id, sku_id, platform, architecture);
      },
      " 删除草稿文件（删除 SKU 的待发布文件）");
  t.add(
      "publish_new_version", shell::without_settings(shell::Mode::Blocking), {"product_id"},
      [](shell::App& app, std::int64_t product_id) { return publish_new_version(app, product_id); },
      " 发布新版本\n\n 将草稿版本直接发布，无需审核；仅适用于已发布的产品（版本更新场景）");
  t.add(
      "update_content_format", shell::without_settings(shell::Mode::Blocking), {"product_id", "content_format"},
      [](shell::App& app, std::int64_t product_id, std::string content_format) {
        return update_content_format(app, product_id, content_format);
      },
      " 更新安装目录格式\n\n 仅在无文件上传时可修改，上传后锁定");
  // Adds the zip and upload commands too, so the shell needs just this one registration call;
  // calling register_pack_commands again on the same table would add those names twice.
  register_pack_commands(t);
}

}  // namespace tavrin_app_lib::creator
