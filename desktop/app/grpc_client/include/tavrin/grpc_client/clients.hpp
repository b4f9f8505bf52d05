/*
 * Each class pairs a gRPC service name with a channel, and two macros generate its methods, so
 * adding a cloud operation means adding one macro line. A call builds its path from the service
 * name and method name, then hands channel, path, request and options to the shared call frame. A
 * failed call comes back as a Status on the error side of the Expected, which map_status can turn
 * into an application error. The stubs keep nothing but the channel between calls, so the caller
 * carries upload tokens, task ids and the like from one call to the next.
 */
#pragma once
// Client stubs of the thirteen cloud services, one operation per method in snake case.
// A stub is cheap: build one per call from the shared channel and drop it afterwards. A stub built over a
// `CloudChannel` sends every call through that channel's interceptor (see tavrin/grpc_client/cloud.hpp).
// Heavy header (generated messages): include it only where cloud calls are made.
#include <google/protobuf/empty.pb.h>

#include <memory>
#include <string_view>

#include "common/result.hpp"
#include "common/types/v1/types.pb.h"
#include "desktop/interface/v1/asr.pb.h"
#include "desktop/interface/v1/auth.pb.h"
#include "desktop/interface/v1/creator.pb.h"
#include "desktop/interface/v1/generation.pb.h"
#include "desktop/interface/v1/llm.pb.h"
#include "desktop/interface/v1/platform.pb.h"
#include "desktop/interface/v1/store.pb.h"
#include "desktop/interface/v1/tts.pb.h"
#include "tavrin/grpc_client/call.hpp"

namespace tavrin_app_lib::grpc_client {

// Defines two members for a request with a single answer: path_of_<op>, which is static so the
// path can be had without a stub, and the call itself. The expansion relies on the class having
// members named exactly kService and channel_. The op argument is pasted into a name and must be a
// plain identifier, and a type containing a comma would be split into two macro arguments. Resp is
// passed explicitly to unary_call because it appears in none of the arguments. The macros are
// undefined at the end of the header so they do not leak into files that include it.
#define TAVRIN_CLOUD_UNARY(op, method, Req, Resp)                                                  \
  static std::string path_of_##op() { return method_path(kService, method); }                    \
  common::Expected<Response<Resp>, Status> op(const Req& request, const CallOptions& options = {}) \
      const {                                                                                    \
    return unary_call<Resp>(channel_, path_of_##op(), request, options);                         \
  }

// Differs from the unary form in what success means: the Expected only tells whether the call was
// opened, and the items then come from the ServerStream. A failure can therefore surface in two
// places, and a caller has to handle both.
#define TAVRIN_CLOUD_STREAM(op, method, Req, Item)                                                 \
  static std::string path_of_##op() { return method_path(kService, method); }                    \
  common::Expected<ServerStream<Item>, Status> op(const Req& request, const CallOptions& options = {}) \
      const {                                                                                    \
    return server_stream_call<Item>(channel_, path_of_##op(), request, options);                 \
  }

// Calls around login and the current user. While no token is stored, an interceptor with
// require_auth set ends a call with code 16, so calls made before login, such as
// exchange_auth_code, need a channel whose interceptor does not require one.
class DesktopAuthServiceClient {
 public:
  // The protobuf package and service name, exactly as the server registers them. gRPC addresses a
  // method as "/service/method", here for example
  // "/desktop.interface.v1.DesktopAuthService/GetMe". A misspelling still compiles and shows up
  // only when a call fails, typically as Unimplemented.
  static constexpr std::string_view kService = "desktop.interface.v1.DesktopAuthService";
  // Only stores the channel; no call is made here. It is explicit so that a CloudChannel never
  // turns into a stub unnoticed, since the same channel type fits each of the service classes.
  explicit DesktopAuthServiceClient(CloudChannel channel) : channel_(std::move(channel)) {}

  // The first argument is the C++ name and the second the name on the wire; the macro does not
  // derive one from the other, so they must be kept in step by hand. This line yields
  // path_of_get_o_auth_url() and get_o_auth_url(request, options), where "OAuth" is split at each
  // capital into "o_auth".
  TAVRIN_CLOUD_UNARY(get_o_auth_url, "GetOAuthUrl", ::desktop::interface::v1::GetOAuthUrlRequest, ::desktop::interface::v1::GetOAuthUrlResponse)
  TAVRIN_CLOUD_UNARY(get_o_auth_redirect_uri, "GetOAuthRedirectUri", ::desktop::interface::v1::GetOAuthRedirectUriRequest, ::desktop::interface::v1::GetOAuthRedirectUriResponse)
  TAVRIN_CLOUD_UNARY(exchange_auth_code, "ExchangeAuthCode", ::desktop::interface::v1::ExchangeAuthCodeRequest, ::desktop::interface::v1::ExchangeAuthCodeResponse)
  TAVRIN_CLOUD_UNARY(refresh_token, "RefreshToken", ::desktop::interface::v1::RefreshTokenRequest, ::desktop::interface::v1::RefreshTokenResponse)
  TAVRIN_CLOUD_UNARY(get_me, "GetMe", ::google::protobuf::Empty, ::desktop::interface::v1::DesktopGetMeResponse)

 private:
  // Named by the macro bodies, so renaming it breaks each generated method. It can stand below
  // them because member function bodies are compiled as if the class were already complete.
  CloudChannel channel_;
};

class DesktopWalletServiceClient {
 public:
  static constexpr std::string_view kService = "desktop.interface.v1.DesktopWalletService";
  explicit DesktopWalletServiceClient(CloudChannel channel) : channel_(std::move(channel)) {}

  // The request type is Empty, yet it is still a required argument; callers pass {} for it, as in
  // get_wallet_info({}).
  TAVRIN_CLOUD_UNARY(get_wallet_info, "GetWalletInfo", ::google::protobuf::Empty, ::desktop::interface::v1::DesktopWalletInfoResponse)

 private:
  CloudChannel channel_;
};

class DesktopPlatformServiceClient {
 public:
  static constexpr std::string_view kService = "desktop.interface.v1.DesktopPlatformService";
  explicit DesktopPlatformServiceClient(CloudChannel channel) : channel_(std::move(channel)) {}

  // Platforms travel as numbers; platform_provider_text gives their texts and returns nothing for
  // an unknown code, so a reader must be ready to skip a binding. unbind_platform answers Empty:
  // success of the Expected is all the caller learns.
  TAVRIN_CLOUD_UNARY(list_platform_bindings, "ListPlatformBindings", ::desktop::interface::v1::ListPlatformBindingsRequest, ::desktop::interface::v1::ListPlatformBindingsResponse)
  TAVRIN_CLOUD_UNARY(create_platform_bind_session, "CreatePlatformBindSession", ::desktop::interface::v1::CreatePlatformBindSessionRequest, ::desktop::interface::v1::CreatePlatformBindSessionResponse)
  TAVRIN_CLOUD_UNARY(unbind_platform, "UnbindPlatform", ::desktop::interface::v1::UnbindPlatformRequest, ::google::protobuf::Empty)

 private:
  CloudChannel channel_;
};

class DesktopNotificationServiceClient {
 public:
  static constexpr std::string_view kService = "desktop.interface.v1.DesktopNotificationService";
  explicit DesktopNotificationServiceClient(CloudChannel channel) : channel_(std::move(channel)) {}

  TAVRIN_CLOUD_UNARY(send_render_notification, "SendRenderNotification", ::desktop::interface::v1::SendRenderNotificationRequest, ::desktop::interface::v1::SendRenderNotificationResponse)
  TAVRIN_CLOUD_UNARY(send_test_notification, "SendTestNotification", ::desktop::interface::v1::SendTestNotificationRequest, ::desktop::interface::v1::SendTestNotificationResponse)

 private:
  CloudChannel channel_;
};

// Gives the version of the catalogue only. The model lists themselves come from the recognition,
// speech, image, video and LLM stubs, each through its own list method.
class DesktopModelCatalogServiceClient {
 public:
  static constexpr std::string_view kService = "desktop.interface.v1.DesktopModelCatalogService";
  explicit DesktopModelCatalogServiceClient(CloudChannel channel) : channel_(std::move(channel)) {}

  TAVRIN_CLOUD_UNARY(get_model_catalog_version, "GetModelCatalogVersion", ::google::protobuf::Empty, ::desktop::interface::v1::GetModelCatalogVersionResponse)

 private:
  CloudChannel channel_;
};

class DesktopStoreServiceClient {
 public:
  static constexpr std::string_view kService = "desktop.interface.v1.DesktopStoreService";
  explicit DesktopStoreServiceClient(CloudChannel channel) : channel_(std::move(channel)) {}

  // Method names are case-sensitive on the wire. "GetDownloadURL" and
  // "GetCreatorProductDownloadURL" end in capitals although their message types are spelled "Url",
  // so aligning the strings with the types would address methods of another name.
  TAVRIN_CLOUD_UNARY(check_updates, "CheckUpdates", ::desktop::interface::v1::CheckUpdatesRequest, ::desktop::interface::v1::CheckUpdatesResponse)
  TAVRIN_CLOUD_UNARY(get_download_url, "GetDownloadURL", ::desktop::interface::v1::GetDownloadUrlRequest, ::desktop::interface::v1::GetDownloadUrlResponse)
  TAVRIN_CLOUD_UNARY(list_my_purchases, "ListMyPurchases", ::desktop::interface::v1::ListMyPurchasesRequest, ::desktop::interface::v1::ListMyPurchasesResponse)
  TAVRIN_CLOUD_UNARY(get_purchase_detail, "GetPurchaseDetail", ::desktop::interface::v1::GetPurchaseDetailRequest, ::desktop::interface::v1::GetPurchaseDetailResponse)
  TAVRIN_CLOUD_UNARY(list_my_published_products, "ListMyPublishedProducts", ::desktop::interface::v1::ListMyPublishedProductsRequest, ::desktop::interface::v1::ListMyPublishedProductsResponse)
  TAVRIN_CLOUD_UNARY(get_creator_product_download_url, "GetCreatorProductDownloadURL", ::desktop::interface::v1::GetCreatorProductDownloadUrlRequest, ::desktop::interface::v1::GetCreatorProductDownloadUrlResponse)

 private:
  CloudChannel channel_;
};

class DesktopCreatorServiceClient {
 public:
  static constexpr std::string_view kService = "desktop.interface.v1.DesktopCreatorService";
  explicit DesktopCreatorServiceClient(CloudChannel channel) : channel_(std::move(channel)) {}

  // The last four operations of this service answer Empty, so a caller that wants to see the
  // resulting state has to ask for it with one of the list or detail calls.
  TAVRIN_CLOUD_UNARY(list_pending_uploads, "ListPendingUploads", ::desktop::interface::v1::ListPendingUploadsRequest, ::desktop::interface::v1::ListPendingUploadsResponse)
  TAVRIN_CLOUD_UNARY(get_pending_upload_detail, "GetPendingUploadDetail", ::desktop::interface::v1::GetPendingUploadDetailRequest, ::desktop::interface::v1::GetPendingUploadDetailResponse)
  TAVRIN_CLOUD_UNARY(get_product_upload_token, "GetProductUploadToken", ::desktop::interface::v1::GetProductUploadTokenRequest, ::desktop::interface::v1::GetProductUploadTokenResponse)
  TAVRIN_CLOUD_UNARY(confirm_product_upload, "ConfirmProductUpload", ::desktop::interface::v1::ConfirmProductUploadRequest, ::google::protobuf::Empty)
  TAVRIN_CLOUD_UNARY(publish_new_version, "PublishNewVersion", ::desktop::interface::v1::PublishNewVersionRequest, ::google::protobuf::Empty)
  TAVRIN_CLOUD_UNARY(update_content_format, "UpdateContentFormat", ::desktop::interface::v1::UpdateContentFormatRequest, ::google::protobuf::Empty)
  TAVRIN_CLOUD_UNARY(remove_draft_file, "RemoveDraftFile", ::desktop::interface::v1::RemoveDraftFileRequest, ::google::protobuf::Empty)

 private:
  CloudChannel channel_;
};

class DesktopAsrServiceClient {
 public:
  static constexpr std::string_view kService = "desktop.interface.v1.DesktopAsrService";
  explicit DesktopAsrServiceClient(CloudChannel channel) : channel_(std::move(channel)) {}

  // Single and batch operations have separate request and response types, so mixing them up fails
  // to compile. For the model in a request, asr_model_code falls back to 1 when the name is absent
  // or unknown. Task states are read with basic_task_state, which knows 1 to 4: a code of 5 reads
  // as pending.
  TAVRIN_CLOUD_UNARY(get_asr_quota, "GetAsrQuota", ::desktop::interface::v1::GetAsrQuotaRequest, ::desktop::interface::v1::GetAsrQuotaResponse)
  TAVRIN_CLOUD_UNARY(list_asr_models, "ListAsrModels", ::desktop::interface::v1::ListAsrModelsRequest, ::desktop::interface::v1::ListAsrModelsResponse)
  TAVRIN_CLOUD_UNARY(get_asr_upload_token, "GetAsrUploadToken", ::desktop::interface::v1::GetAsrUploadTokenRequest, ::desktop::interface::v1::GetAsrUploadTokenResponse)
  TAVRIN_CLOUD_UNARY(batch_get_asr_upload_tokens, "BatchGetAsrUploadTokens", ::desktop::interface::v1::BatchGetAsrUploadTokensRequest, ::desktop::interface::v1::BatchGetAsrUploadTokensResponse)
  TAVRIN_CLOUD_UNARY(create_asr_task, "CreateAsrTask", ::desktop::interface::v1::CreateAsrTaskRequest, ::desktop::interface::v1::CreateAsrTaskResponse)
  TAVRIN_CLOUD_UNARY(create_asr_batch_task, "CreateAsrBatchTask", ::desktop::interface::v1::CreateAsrBatchTaskRequest, ::desktop::interface::v1::CreateAsrBatchTaskResponse)
  TAVRIN_CLOUD_UNARY(get_asr_task_status, "GetAsrTaskStatus", ::desktop::interface::v1::GetAsrTaskStatusRequest, ::desktop::interface::v1::GetAsrTaskStatusResponse)
  TAVRIN_CLOUD_UNARY(list_asr_tasks, "ListAsrTasks", ::desktop::interface::v1::ListAsrTasksRequest, ::desktop::interface::v1::ListAsrTasksResponse)
  TAVRIN_CLOUD_UNARY(get_asr_result, "GetAsrResult", ::desktop::interface::v1::GetAsrResultRequest, ::desktop::interface::v1::GetAsrResultResponse)

 private:
  CloudChannel channel_;
};

class DesktopTtsServiceClient {
 public:
  static constexpr std::string_view kService = "desktop.interface.v1.DesktopTtsService";
  explicit DesktopTtsServiceClient(CloudChannel channel) : channel_(std::move(channel)) {}

  // Unlike its recognition counterpart, tts_model_code returns nothing for a name it does not
  // know, so the caller must decide what to do before filling in a request. Voice cloning goes
  // through this same service and therefore the same kService.
  TAVRIN_CLOUD_UNARY(list_tts_models, "ListTtsModels", ::desktop::interface::v1::ListTtsModelsRequest, ::desktop::interface::v1::ListTtsModelsResponse)
  TAVRIN_CLOUD_UNARY(create_tts_task, "CreateTtsTask", ::desktop::interface::v1::CreateTtsTaskRequest, ::desktop::interface::v1::CreateTtsTaskResponse)
  TAVRIN_CLOUD_UNARY(get_tts_task_status, "GetTtsTaskStatus", ::desktop::interface::v1::GetTtsTaskStatusRequest, ::desktop::interface::v1::GetTtsTaskStatusResponse)
  TAVRIN_CLOUD_UNARY(get_tts_result, "GetTtsResult", ::desktop::interface::v1::GetTtsResultRequest, ::desktop::interface::v1::GetTtsResultResponse)
  TAVRIN_CLOUD_UNARY(list_tts_tasks, "ListTtsTasks", ::desktop::interface::v1::ListTtsTasksRequest, ::desktop::interface::v1::ListTtsTasksResponse)
  TAVRIN_CLOUD_UNARY(get_tts_preview_urls, "GetTtsPreviewUrls", ::desktop::interface::v1::GetTtsPreviewUrlsRequest, ::desktop::interface::v1::GetTtsPreviewUrlsResponse)
  TAVRIN_CLOUD_UNARY(list_voice_clone_models, "ListVoiceCloneModels", ::desktop::interface::v1::ListVoiceCloneModelsRequest, ::desktop::interface::v1::ListVoiceCloneModelsResponse)
  TAVRIN_CLOUD_UNARY(create_voice_clone_task, "CreateVoiceCloneTask", ::desktop::interface::v1::CreateVoiceCloneTaskRequest, ::desktop::interface::v1::CreateVoiceCloneTaskResponse)
  TAVRIN_CLOUD_UNARY(get_voice_clone_upload_token, "GetVoiceCloneUploadToken", ::desktop::interface::v1::GetVoiceCloneUploadTokenRequest, ::desktop::interface::v1::GetVoiceCloneUploadTokenResponse)

 private:
  CloudChannel channel_;
};

class DesktopImageServiceClient {
 public:
  static constexpr std::string_view kService = "desktop.interface.v1.DesktopImageService";
  explicit DesktopImageServiceClient(CloudChannel channel) : channel_(std::move(channel)) {}

  // Creating a task and getting its result are separate calls, with the status call between them
  // for polling; the stub itself neither waits nor repeats. Status codes are read with
  // basic_task_state, as for recognition and speech.
  TAVRIN_CLOUD_UNARY(list_image_models, "ListImageModels", ::desktop::interface::v1::ListImageModelsRequest, ::desktop::interface::v1::ListImageModelsResponse)
  TAVRIN_CLOUD_UNARY(create_image_task, "CreateImageTask", ::desktop::interface::v1::CreateImageTaskRequest, ::desktop::interface::v1::CreateImageTaskResponse)
  TAVRIN_CLOUD_UNARY(get_image_task_status, "GetImageTaskStatus", ::desktop::interface::v1::GetImageTaskStatusRequest, ::desktop::interface::v1::GetImageTaskStatusResponse)
  TAVRIN_CLOUD_UNARY(get_image_result, "GetImageResult", ::desktop::interface::v1::GetImageResultRequest, ::desktop::interface::v1::GetImageResultResponse)
  TAVRIN_CLOUD_UNARY(list_image_tasks, "ListImageTasks", ::desktop::interface::v1::ListImageTasksRequest, ::desktop::interface::v1::ListImageTasksResponse)
  TAVRIN_CLOUD_UNARY(get_image_upload_token, "GetImageUploadToken", ::desktop::interface::v1::GetImageUploadTokenRequest, ::desktop::interface::v1::GetImageUploadTokenResponse)

 private:
  CloudChannel channel_;
};

class DesktopVideoServiceClient {
 public:
  static constexpr std::string_view kService = "desktop.interface.v1.DesktopVideoService";
  explicit DesktopVideoServiceClient(CloudChannel channel) : channel_(std::move(channel)) {}

  // Video statuses need video_task_state and video_task_is_final rather than the basic reader,
  // because codes 5 to 8 have meanings of their own here: 6 is running, whereas basic_task_state
  // would give pending. The three upload-token calls, for audio, reference image and reference
  // video, each take their own request type.
  TAVRIN_CLOUD_UNARY(list_video_models, "ListVideoModels", ::desktop::interface::v1::ListVideoModelsRequest, ::desktop::interface::v1::ListVideoModelsResponse)
  TAVRIN_CLOUD_UNARY(create_video_task, "CreateVideoTask", ::desktop::interface::v1::CreateVideoTaskRequest, ::desktop::interface::v1::CreateVideoTaskResponse)
  TAVRIN_CLOUD_UNARY(get_video_audio_upload_token, "GetVideoAudioUploadToken", ::desktop::interface::v1::GetVideoAudioUploadTokenRequest, ::desktop::interface::v1::GetVideoAudioUploadTokenResponse)
  TAVRIN_CLOUD_UNARY(get_video_reference_image_upload_token, "GetVideoReferenceImageUploadToken", ::desktop::interface::v1::GetVideoReferenceImageUploadTokenRequest, ::desktop::interface::v1::GetVideoReferenceImageUploadTokenResponse)
  TAVRIN_CLOUD_UNARY(get_video_reference_video_upload_token, "GetVideoReferenceVideoUploadToken", ::desktop::interface::v1::GetVideoReferenceVideoUploadTokenRequest, ::desktop::interface::v1::GetVideoReferenceVideoUploadTokenResponse)
  TAVRIN_CLOUD_UNARY(get_video_task_status, "GetVideoTaskStatus", ::desktop::interface::v1::GetVideoTaskStatusRequest, ::desktop::interface::v1::GetVideoTaskStatusResponse)
  TAVRIN_CLOUD_UNARY(get_video_result, "GetVideoResult", ::desktop::interface::v1::GetVideoResultRequest, ::desktop::interface::v1::GetVideoResultResponse)
  TAVRIN_CLOUD_UNARY(list_video_tasks, "ListVideoTasks", ::desktop::interface::v1::ListVideoTasksRequest, ::desktop::interface::v1::ListVideoTasksResponse)
  TAVRIN_CLOUD_UNARY(list_kling_elements, "ListKlingElements", ::desktop::interface::v1::ListKlingElementsRequest, ::desktop::interface::v1::ListKlingElementsResponse)

 private:
  CloudChannel channel_;
};

class DesktopLlmServiceClient {
 public:
  static constexpr std::string_view kService = "desktop.interface.v1.DesktopLlmService";
  explicit DesktopLlmServiceClient(CloudChannel channel) : channel_(std::move(channel)) {}

  // The response is called ListLlmModelsResponse although the method is "ListModels", which is why
  // the macros take full type names instead of building them from the method. For chat_stream, an
  // error of the Expected goes to chat_call_failure_text, while an opened stream is handed over to
  // read_chat_answer.
  TAVRIN_CLOUD_UNARY(list_models, "ListModels", ::google::protobuf::Empty, ::desktop::interface::v1::ListLlmModelsResponse)
  TAVRIN_CLOUD_STREAM(chat_stream, "ChatStream", ::desktop::interface::v1::ChatStreamRequest, ::desktop::interface::v1::ChatStreamResponse)

 private:
  CloudChannel channel_;
};

// Follows tasks by server push instead of polling. A channel from
// create_authenticated_streaming_client suits it, having no time limit and pinging while idle.
class TaskStreamServiceClient {
 public:
  static constexpr std::string_view kService = "desktop.interface.v1.TaskStreamService";
  explicit TaskStreamServiceClient(CloudChannel channel) : channel_(std::move(channel)) {}

  // The items are TaskEvent messages from the common types package, not a response type of this
  // service. The request's task_type takes a WatchTaskKind number, for example 2 for images, and
  // task_stream_phase groups the statuses, so 4, 7 and 8 all count as failed.
  TAVRIN_CLOUD_STREAM(watch_tasks, "WatchTasks", ::desktop::interface::v1::WatchTasksRequest, ::common::types::v1::TaskEvent)

 private:
  CloudChannel channel_;
};

#undef TAVRIN_CLOUD_UNARY
#undef TAVRIN_CLOUD_STREAM

}  // namespace tavrin_app_lib::grpc_client
