/*
 * Answers the catalogue command by weighing a stored copy against the version the cloud names. The
 * stored value is read first, then the version is asked, and the plan made from the two either
 * returns the stored copy or starts a full fetch. Failures degrade in steps: without a named
 * version the stored copy serves, after a failed fetch it serves again, and a failed write is only
 * logged. An error reaches the caller only when a fetch fails with nothing stored to fall back on.
 */
#include "common/result.hpp"
#include "tavrin/model_catalog/commands.hpp"

#include "common/thread_pool.hpp"

#include "common/log.hpp"
#include "tavrin/asr/cloud_commands.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "tavrin/grpc_client/cloud.hpp"
#include "tavrin/image/commands.hpp"
#include "tavrin/llm/cloud_client.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/tts/cloud_commands.hpp"
#include "tavrin/video/commands.hpp"

namespace tavrin_app_lib::model_catalog::commands {

namespace {
namespace pb = ::desktop::interface::v1;
using error::Error;
using types::ModelCatalog;
constexpr std::string_view kCommandsTarget = "tavrin_app_lib::model_catalog::commands";

// The version the cloud names, if it names one; every failure only logged.
std::optional<std::string> server_version(shell::App& app) {
  auto channel = grpc_client::create_public_client(app);
  if (!channel) return std::nullopt;
  auto reply = grpc_client::DesktopModelCatalogServiceClient(*channel).get_model_catalog_version({});
  // An empty version is returned as a value, not as nullopt, so plan_catalog compares it like any
  // other.
  if (reply) return reply->message.version();
  if (reply.error().code == grpc_client::StatusCode::Unimplemented) {
    common::log::debug(kCommandsTarget, "[catalog] GetModelCatalogVersion Unimplemented —— 服务端未部署，按版本不可用处理");
  } else {
    common::log::warn(kCommandsTarget, "[catalog] GetModelCatalogVersion failed: {}", reply.error().message);
  }
  return std::nullopt;
}

// Starts `f` on the blocking pool; its result later. The caller already holds a blocking thread: a
// list that no worker has taken by the time it is joined runs on the caller's thread, so callers
// enough to fill the pool never wait on lists that cannot start.
template <class F>
auto start(F f) {
  return common::fork_blocking(std::move(f));
}

}  // namespace

std::optional<ModelCatalog> load_cached(shell::App& app) {
  auto value = app.settings().get(kStoreKey);
  if (!value) return std::nullopt;
  ModelCatalog catalog;
  if (!common::Codec<ModelCatalog>::read(*value, catalog)) return std::nullopt;
  return catalog;
}

error::Result<void> persist(shell::App& app, const ModelCatalog& catalog) {
  // The settings store takes a json::Value while the codec writes text, so the catalogue is
  // written out and parsed again.
  auto value = TAVRIN_TRY_MAP(common::json::parse(common::to_json_string(catalog)),
                              [&](auto&& e) { return Error::other("序列化 ModelCatalog 失败: " + e); });
  if (auto written = app.settings().set(std::string(kStoreKey), std::move(value)); !written)
    return std::unexpected(Error::other("写入 store 失败: " + written.error().message()));
  return {};
}

error::Result<ModelCatalog> fetch_full(shell::App& app, const std::string& version) {
  // All five start before the first join, so they can overlap. The tasks hold `app` by reference,
  // which is sound because each one is joined before this function returns.
  auto image = start([&app] { return image::commands::image_list_models(app); });
  auto video = start([&app] { return video::commands::video_list_models(app); });
  auto tts = start([&app] { return tts::cloud_commands::tts_list_models(app); });
  auto asr = start([&app] { return asr::cloud_commands::list_models(app); });
  auto llm = start([&app] { return llm::cloud_client::list_cloud_endpoints(app); });
  // All five are waited for: one failure does not cut the others short.
  auto image_r = image.join();
  auto video_r = video.join();
  auto tts_r = tts.join();
  auto asr_r = asr.join();
  auto llm_r = llm.join();
  // Checked only after every join and in a fixed order: if video and recognition both fail, the
  // video error is returned, whichever finished first.
  TAVRIN_TRY_VOID(image_r);
  TAVRIN_TRY_VOID(video_r);
  TAVRIN_TRY_VOID(tts_r);
  TAVRIN_TRY_VOID(asr_r);
  // `llm_r` is a plain list without an error to check; signed out it is empty.
  return ModelCatalog{version, std::move(*image_r), std::move(*video_r), std::move(*tts_r), std::move(*asr_r),
                      std::move(llm_r)};
}

error::Result<ModelCatalog> get_model_catalog(shell::App& app) {
  auto cached = load_cached(app);
  auto server = server_version(app);
  auto plan = types::plan_catalog(cached ? std::optional<std::string>(cached->version) : std::nullopt, server);
  if (std::holds_alternative<types::UseCache>(plan)) {
    // plan_catalog picks UseCache only when it was given a cached version; this check guards the
    // dereference below should that rule change.
    if (!cached) return std::unexpected(Error::other("catalog plan=UseCache 但无缓存（不应发生）"));
    return std::move(*cached);
  }
  const auto& refetch = std::get<types::Refetch>(plan);
  auto fresh = fetch_full(app, refetch.server_version.value_or(""));
  if (!fresh) {
    common::log::warn(kCommandsTarget, "[catalog] 整体重拉失败: {}", fresh.error().display());
    if (cached) return std::move(*cached);
    return std::unexpected(fresh.error());
  }
  // An unversioned catalogue is not stored: kept under "", it would be served on every later call
  // for as long as the cloud names no version.
  if (refetch.server_version) {
    if (auto stored = persist(app, *fresh); !stored) {
      common::log::warn(kCommandsTarget, "[catalog] 落盘失败（忽略，本次仍返回新数据）: {}", stored.error().display());
    }
  }
  return fresh;
}

void register_model_catalog_commands(shell::CommandTable& t) {
  t.add("get_model_catalog", shell::Mode::Blocking, {}, [](shell::App& app) { return get_model_catalog(app); },
        " 聚合获取模型目录：版本预检 → 命中返缓存 / 未命中整体重拉 → 落盘 → 返回。\n\n"
        " 生命周期内由前端 dedup 调一次。");
}

}  // namespace tavrin_app_lib::model_catalog::commands
