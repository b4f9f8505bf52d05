// Every method of the catalogue is reachable through its stub.
#include <gtest/gtest.h>
#include "common/result.hpp"

#include <set>

#include "fake_cloud/fake_cloud.hpp"
#include "tavrin/grpc_client/channel.hpp"
#include "tavrin/grpc_client/clients.hpp"

namespace {

using namespace tavrin_app_lib::grpc_client;
using Chan = std::shared_ptr<grpc::Channel>;

// Reduces a unary reply to a single pass or fail, so that every unary row can share one function
// signature. An empty reply message still counts as success, because only the presence of a value
// is tested and never its contents.
template <class T>
bool ok(const common::Expected<T, Status>& r) {
  return r.has_value();
}

// Streaming counterpart of `ok`: it passes only if the stream opens, gives no failed item and
// reaches its end. The stream is taken by value because reading it consumes it.
template <class T>
bool drained(common::Expected<ServerStream<T>, Status> s) {
  // The stream may fail to open at all, and then there is nothing to read from; this test must
  // come before the first `next()`.
  if (!s) return false;
  // Two layers are unpacked here: an empty `item` means the stream has ended, while a filled one
  // holds either a message or an error. The loop condition looks only at the outer layer.
  while (auto item = s->next()) {
    // An error item fails the row at once; without this check a stream that broke off would look
    // the same as one that ended normally.
    if (!*item) return false;
  }
  // A stream that ends without sending one message also arrives here, so zero items count as a
  // pass.
  return true;
}

// One catalogue entry: a label and the call that goes with it.
struct Row {
  // Used only as the trace text of a failing row. The comparison at the end of the test works on
  // the paths that the fake cloud recorded, not on this string.
  const char* method;
  // A plain function pointer is enough because the lambdas in the table capture nothing; a lambda
  // that captured a variable would not convert to it.
  bool (*call)(const Chan&);
};

// There is one row per method, 61 in all: 59 unary ones through `ok` and two streaming ones,
// ChatStream and WatchTasks, through `drained`. Each lambda builds its client on the channel it is
// given and passes `{}`, a request with every field at its default. A method added to the
// catalogue needs a row here as well as new totals in the test below.
const Row kRows[] = {
    {"/desktop.interface.v1.DesktopAuthService/GetOAuthUrl", [](const Chan& c) { return ok(DesktopAuthServiceClient(c).get_o_auth_url({})); }},
    {"/desktop.interface.v1.DesktopAuthService/GetOAuthRedirectUri", [](const Chan& c) { return ok(DesktopAuthServiceClient(c).get_o_auth_redirect_uri({})); }},
    {"/desktop.interface.v1.DesktopAuthService/ExchangeAuthCode", [](const Chan& c) { return ok(DesktopAuthServiceClient(c).exchange_auth_code({})); }},
    {"/desktop.interface.v1.DesktopAuthService/RefreshToken", [](const Chan& c) { return ok(DesktopAuthServiceClient(c).refresh_token({})); }},
    {"/desktop.interface.v1.DesktopAuthService/GetMe", [](const Chan& c) { return ok(DesktopAuthServiceClient(c).get_me({})); }},
    {"/desktop.interface.v1.DesktopWalletService/GetWalletInfo", [](const Chan& c) { return ok(DesktopWalletServiceClient(c).get_wallet_info({})); }},
    {"/desktop.interface.v1.DesktopPlatformService/ListPlatformBindings", [](const Chan& c) { return ok(DesktopPlatformServiceClient(c).list_platform_bindings({})); }},
    {"/desktop.interface.v1.DesktopPlatformService/CreatePlatformBindSession", [](const Chan& c) { return ok(DesktopPlatformServiceClient(c).create_platform_bind_session({})); }},
    {"/desktop.interface.v1.DesktopPlatformService/UnbindPlatform", [](const Chan& c) { return ok(DesktopPlatformServiceClient(c).unbind_platform({})); }},
    {"/desktop.interface.v1.DesktopNotificationService/SendRenderNotification", [](const Chan& c) { return ok(DesktopNotificationServiceClient(c).send_render_notification({})); }},
    {"/desktop.interface.v1.DesktopNotificationService/SendTestNotification", [](const Chan& c) { return ok(DesktopNotificationServiceClient(c).send_test_notification({})); }},
    {"/desktop.interface.v1.DesktopModelCatalogService/GetModelCatalogVersion", [](const Chan& c) { return ok(DesktopModelCatalogServiceClient(c).get_model_catalog_version({})); }},
    {"/desktop.interface.v1.DesktopStoreService/CheckUpdates", [](const Chan& c) { return ok(DesktopStoreServiceClient(c).check_updates({})); }},
    {"/desktop.interface.v1.DesktopStoreService/GetDownloadURL", [](const Chan& c) { return ok(DesktopStoreServiceClient(c).get_download_url({})); }},
    {"/desktop.interface.v1.DesktopStoreService/ListMyPurchases", [](const Chan& c) { return ok(DesktopStoreServiceClient(c).list_my_purchases({})); }},
    {"/desktop.interface.v1.DesktopStoreService/GetPurchaseDetail", [](const Chan& c) { return ok(DesktopStoreServiceClient(c).get_purchase_detail({})); }},
    {"/desktop.interface.v1.DesktopStoreService/ListMyPublishedProducts", [](const Chan& c) { return ok(DesktopStoreServiceClient(c).list_my_published_products({})); }},
    {"/desktop.interface.v1.DesktopStoreService/GetCreatorProductDownloadURL", [](const Chan& c) { return ok(DesktopStoreServiceClient(c).get_creator_product_download_url({})); }},
    {"/desktop.interface.v1.DesktopCreatorService/ListPendingUploads", [](const Chan& c) { return ok(DesktopCreatorServiceClient(c).list_pending_uploads({})); }},
    {"/desktop.interface.v1.DesktopCreatorService/GetPendingUploadDetail", [](const Chan& c) { return ok(DesktopCreatorServiceClient(c).get_pending_upload_detail({})); }},
    {"/desktop.interface.v1.DesktopCreatorService/GetProductUploadToken", [](const Chan& c) { return ok(DesktopCreatorServiceClient(c).get_product_upload_token({})); }},
    {"/desktop.interface.v1.DesktopCreatorService/ConfirmProductUpload", [](const Chan& c) { return ok(DesktopCreatorServiceClient(c).confirm_product_upload({})); }},
    {"/desktop.interface.v1.DesktopCreatorService/PublishNewVersion", [](const Chan& c) { return ok(DesktopCreatorServiceClient(c).publish_new_version({})); }},
    {"/desktop.interface.v1.DesktopCreatorService/UpdateContentFormat", [](const Chan& c) { return ok(DesktopCreatorServiceClient(c).update_content_format({})); }},
    {"/desktop.interface.v1.DesktopCreatorService/RemoveDraftFile", [](const Chan& c) { return ok(DesktopCreatorServiceClient(c).remove_draft_file({})); }},
    {"/desktop.interface.v1.DesktopAsrService/GetAsrQuota", [](const Chan& c) { return ok(DesktopAsrServiceClient(c).get_asr_quota({})); }},
    {"/desktop.interface.v1.DesktopAsrService/ListAsrModels", [](const Chan& c) { return ok(DesktopAsrServiceClient(c).list_asr_models({})); }},
    {"/desktop.interface.v1.DesktopAsrService/GetAsrUploadToken", [](const Chan& c) { return ok(DesktopAsrServiceClient(c).get_asr_upload_token({})); }},
    {"/desktop.interface.v1.DesktopAsrService/BatchGetAsrUploadTokens", [](const Chan& c) { return ok(DesktopAsrServiceClient(c).batch_get_asr_upload_tokens({})); }},
    {"/desktop.interface.v1.DesktopAsrService/CreateAsrTask", [](const Chan& c) { return ok(DesktopAsrServiceClient(c).create_asr_task({})); }},
    {"/desktop.interface.v1.DesktopAsrService/CreateAsrBatchTask", [](const Chan& c) { return ok(DesktopAsrServiceClient(c).create_asr_batch_task({})); }},
    {"/desktop.interface.v1.DesktopAsrService/GetAsrTaskStatus", [](const Chan& c) { return ok(DesktopAsrServiceClient(c).get_asr_task_status({})); }},
    {"/desktop.interface.v1.DesktopAsrService/ListAsrTasks", [](const Chan& c) { return ok(DesktopAsrServiceClient(c).list_asr_tasks({})); }},
    {"/desktop.interface.v1.DesktopAsrService/GetAsrResult", [](const Chan& c) { return ok(DesktopAsrServiceClient(c).get_asr_result({})); }},
    {"/desktop.interface.v1.DesktopTtsService/ListTtsModels", [](const Chan& c) { return ok(DesktopTtsServiceClient(c).list_tts_models({})); }},
    {"/desktop.interface.v1.DesktopTtsService/CreateTtsTask", [](const Chan& c) { return ok(DesktopTtsServiceClient(c).create_tts_task({})); }},
    {"/desktop.interface.v1.DesktopTtsService/GetTtsTaskStatus", [](const Chan& c) { return ok(DesktopTtsServiceClient(c).get_tts_task_status({})); }},
    {"/desktop.interface.v1.DesktopTtsService/GetTtsResult", [](const Chan& c) { return ok(DesktopTtsServiceClient(c).get_tts_result({})); }},
    {"/desktop.interface.v1.DesktopTtsService/ListTtsTasks", [](const Chan& c) { return ok(DesktopTtsServiceClient(c).list_tts_tasks({})); }},
    {"/desktop.interface.v1.DesktopTtsService/GetTtsPreviewUrls", [](const Chan& c) { return ok(DesktopTtsServiceClient(c).get_tts_preview_urls({})); }},
    {"/desktop.interface.v1.DesktopTtsService/ListVoiceCloneModels", [](const Chan& c) { return ok(DesktopTtsServiceClient(c).list_voice_clone_models({})); }},
    {"/desktop.interface.v1.DesktopTtsService/CreateVoiceCloneTask", [](const Chan& c) { return ok(DesktopTtsServiceClient(c).create_voice_clone_task({})); }},
    {"/desktop.interface.v1.DesktopTtsService/GetVoiceCloneUploadToken", [](const Chan& c) { return ok(DesktopTtsServiceClient(c).get_voice_clone_upload_token({})); }},
    {"/desktop.interface.v1.DesktopImageService/ListImageModels", [](const Chan& c) { return ok(DesktopImageServiceClient(c).list_image_models({})); }},
    {"/desktop.interface.v1.DesktopImageService/CreateImageTask", [](const Chan& c) { return ok(DesktopImageServiceClient(c).create_image_task({})); }},
    {"/desktop.interface.v1.DesktopImageService/GetImageTaskStatus", [](const Chan& c) { return ok(DesktopImageServiceClient(c).get_image_task_status({})); }},
    {"/desktop.interface.v1.DesktopImageService/GetImageResult", [](const Chan& c) { return ok(DesktopImageServiceClient(c).get_image_result({})); }},
    {"/desktop.interface.v1.DesktopImageService/ListImageTasks", [](const Chan& c) { return ok(DesktopImageServiceClient(c).list_image_tasks({})); }},
    {"/desktop.interface.v1.DesktopImageService/GetImageUploadToken", [](const Chan& c) { return ok(DesktopImageServiceClient(c).get_image_upload_token({})); }},
    {"/desktop.interface.v1.DesktopVideoService/ListVideoModels", [](const Chan& c) { return ok(DesktopVideoServiceClient(c).list_video_models({})); }},
    {"/desktop.interface.v1.DesktopVideoService/CreateVideoTask", [](const Chan& c) { return ok(DesktopVideoServiceClient(c).create_video_task({})); }},
    {"/desktop.interface.v1.DesktopVideoService/GetVideoAudioUploadToken", [](const Chan& c) { return ok(DesktopVideoServiceClient(c).get_video_audio_upload_token({})); }},
    {"/desktop.interface.v1.DesktopVideoService/GetVideoReferenceImageUploadToken", [](const Chan& c) { return ok(DesktopVideoServiceClient(c).get_video_reference_image_upload_token({})); }},
    {"/desktop.interface.v1.DesktopVideoService/GetVideoReferenceVideoUploadToken", [](const Chan& c) { return ok(DesktopVideoServiceClient(c).get_video_reference_video_upload_token({})); }},
    {"/desktop.interface.v1.DesktopVideoService/GetVideoTaskStatus", [](const Chan& c) { return ok(DesktopVideoServiceClient(c).get_video_task_status({})); }},
    {"/desktop.interface.v1.DesktopVideoService/GetVideoResult", [](const Chan& c) { return ok(DesktopVideoServiceClient(c).get_video_result({})); }},
    {"/desktop.interface.v1.DesktopVideoService/ListVideoTasks", [](const Chan& c) { return ok(DesktopVideoServiceClient(c).list_video_tasks({})); }},
    {"/desktop.interface.v1.DesktopVideoService/ListKlingElements", [](const Chan& c) { return ok(DesktopVideoServiceClient(c).list_kling_elements({})); }},
    {"/desktop.interface.v1.DesktopLlmService/ListModels", [](const Chan& c) { return ok(DesktopLlmServiceClient(c).list_models({})); }},
    {"/desktop.interface.v1.DesktopLlmService/ChatStream", [](const Chan& c) { return drained(DesktopLlmServiceClient(c).chat_stream({})); }},
    {"/desktop.interface.v1.TaskStreamService/WatchTasks", [](const Chan& c) { return drained(TaskStreamServiceClient(c).watch_tasks({})); }},
};

// Runs the whole table against one fake cloud, then compares what the server saw with what the
// catalogue declares. The check therefore works in both directions: a declared method without a
// row fails, and so does a row that ends up at another method's path.
TEST(Catalogue, EveryMethodAnswersItsDefaultRequest) {
  // Started first because the channel needs its URL; a failed start stops the test here and prints
  // the reason.
  auto cloud = fake_cloud::FakeCloud::start();
  ASSERT_TRUE(cloud) << cloud.error();
  // One channel serves all the rows, so every call lands in the same server's record.
  auto channel = make_channel({(*cloud)->url()});
  ASSERT_TRUE(channel);
  // An empty reply body for unary methods: each answers its default message.
  for (const auto& m : fake_cloud::FakeCloud::methods()) {
    // Only unary methods get a scripted reply. The two streaming ones are left without a script,
    // and their rows still expect a stream that ends without an error.
    if (!m.server_stream) {
      // Zero bytes are a valid protobuf encoding: they decode to a message with all fields at
      // their defaults, so the same reply fits every unary method whatever its reply type.
      ASSERT_TRUE((*cloud)->script(m.path, {fake_cloud::Reply::raw("")}));
    }
  }
  // All rows run before any totals are checked, since the record compared below must cover the
  // full table.
  for (const auto& row : kRows) {
    // Adds the method path to any failure inside this iteration; the expectation below would
    // otherwise show only the same `row.call` expression for each row.
    SCOPED_TRACE(row.method);
    // EXPECT rather than ASSERT, so that one broken stub does not hide the results of the rows
    // after it.
    EXPECT_TRUE(row.call(*channel));
  }

  // The list comes from the fake cloud and not from `kRows`, which gives the comparison a source
  // independent of the table.
  const auto declared = fake_cloud::FakeCloud::methods();
  // A fixed total makes a change to the catalogue visible here, even when the table and the server
  // were changed together.
  EXPECT_EQ(declared.size(), 61u);
  // The two are ChatStream and WatchTasks, the rows that go through `drained`; the other 59 of the
  // 61 are unary.
  EXPECT_EQ(std::count_if(declared.begin(), declared.end(), [](const auto& m) { return m.server_stream; }), 2);
  // Sets drop order and repeats, so `got` and `want` can be compared although calls arrive in
  // table order and declarations in their own.
  std::set<std::string> want, got, services;
  for (const auto& m : declared) {
    want.insert(m.path);
    services.insert(m.service);
  }
  // Filled from the calls the server really received; a stub that returned success without sending
  // anything would leave its path out.
  for (const auto& c : (*cloud)->calls()) got.insert(c.method);
  // Thirteen distinct services own the 61 methods, from DesktopAuthService with five down to
  // services with a single method, such as DesktopWalletService.
  EXPECT_EQ(services.size(), 13u);
  // On a mismatch the printed sets show which path is absent or unexpected.
  EXPECT_EQ(got, want);
  // The set comparison cannot see repeats, so the raw count is needed too: 61 calls over 61
  // different paths leave room for just one call per method, with no hidden retry.
  EXPECT_EQ((*cloud)->calls().size(), 61u);
  // A protobuf message with only default values serialises to no bytes, so anything here would
  // mean that a client had filled in a field on its own.
  for (const auto& c : (*cloud)->calls()) EXPECT_EQ(c.request_bytes, "") << c.method;
}

}  // namespace
