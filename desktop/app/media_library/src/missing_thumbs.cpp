// Missing thumbnails and the care of the thumbnail cache: the list and count of assets without any
// picture, the batch that fills them in with the local extraction chain, the cache's size, and the
// removal of pictures that no asset row uses any more.
#include "common/missing.hpp"
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>

#include "tavrin/database/pool.hpp"
#include "tavrin/error.hpp"
#include "common/result.hpp"
#include "tavrin/media_library/progress_forwarder.hpp"
#include "common/flag_stop.hpp"
#include "common/log.hpp"
#include "media_index/progress.hpp"
#include "media_index/query.hpp"
#include "media_index/thumbnail_cache.hpp"
#include "media_index/thumbnail_chain.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/media.hpp"
#include "tavrin/media_library/cover_batch.hpp"
#include "tavrin/shell/commands.hpp"
#include "thumbnail_batches.hpp"

namespace tavrin_app_lib::media_library {

namespace {

constexpr const char* kMissingThumbsTarget = "tavrin_app_lib::media_library::missing_thumbs";

using media_index::models::CoverBatchProgress;
using media_index::models::MissingThumbAsset;
using shell::State;

// One asset after the other through the local extraction chain; the pictures go to the cache as
// the automatic kind, every file read with the batch's camera kits. Ends by opening the gate once the
// last item has gone to the channel.
void run_missing_thumbs(std::vector<MissingThumbAsset> assets, std::filesystem::path root,
                        const media_metadata::Kits& kits, shell::Channel<CoverBatchProgress> channel,
                        MediaLibraryState state) {
  using namespace media_index::models;
  {
    // The inner block ends this forwarder before the gate opens below, so a following batch starts
    // only when this one has nothing left to send.
    ProgressForwarder<CoverBatchProgress> out(std::move(channel));
    const auto total = static_cast<std::uint32_t>(assets.size());
    out.send(CoverStarted{total, 1});
    std::uint32_t extracted = 0;
    std::uint32_t failed = 0;
    std::optional<std::string> first_error;
    bool cancelled = false;
    std::uint32_t index = 0;
    // A cancel also ends the picture being made.
    const common::FlagStop stop(*state.cover_batch_cancel);
    // Example with three assets: the first is stored, the second cannot be written to the cache,
    // and a cancel arrives while the third is being made. The channel gets items 1, 2 and 3 of 3,
    // then the cancelled message with 1 extracted and 1 failed; the third counts as neither.
    for (const auto& asset : assets) {
      if (state.cover_batch_cancel->load(std::memory_order_acquire)) {
        cancelled = true;
        break;
      }
      out.send(CoverExtracting{++index, total, asset.file_name});
      auto made = media_index::thumbnail_chain::thumbnail_only(asset.resolved_path, {kits, stop.token(), nullptr});
      auto& picture = made.picture;
      // No picture after a stop request is put down to the cancel and kept out of the failures. A
      // picture finished despite the stop is still stored and counted; the check at the top of the
      // loop then ends the batch, unless that was the last asset, in which case it reports
      // completion.
      if (!picture && stop.token().stop_requested()) {
        cancelled = true;
        break;
      }
      // A failed asset does not end the loop. A lack reported by the chain and a failed cache
      // write are logged as warnings, a plain absence of a picture only at debug level; all three
      // count as failed.
      std::optional<std::string> failure;
      if (!picture && made.lack) {
        failure = asset.file_name + "：提取链没能出图（" + made.why + "）";
        common::log::warn(kMissingThumbsTarget, "[MissingThumbs] {}", *failure);
      } else if (!picture) {
        failure = asset.file_name + "：提取链没能出图";
        common::log::debug(kMissingThumbsTarget, "[MissingThumbs] {}", *failure);
      } else if (auto written = media_index::thumbnail_cache::write_thumbnail(
                     root, asset.file_hash, media_index::thumbnail_cache::ThumbKind::Auto, *picture);
                 !written) {
        failure = asset.file_name + "：写缓存失败（" + written.error().message() + "）";
        common::log::warn(kMissingThumbsTarget, "[MissingThumbs] {}", *failure);
      }
      if (failure) {
        ++failed;
        if (!first_error) first_error = std::move(*failure);
      } else {
        ++extracted;
      }
    }
    if (cancelled) out.send(CoverCancelled{extracted, failed});
    else out.send(CoverCompleted{extracted, failed, std::move(first_error)});
    out.finish();
  }
  detail::release_thumbnail_batch(state);
}

// Takes the gate before listing, so no other batch holding the same gate can run between the list
// and the work. Until the task is spawned, an early return has to release the gate by hand; from
// then on the task does it. Success means only that the batch was started: its outcome comes
// through the channel.
error::Result<void> extract_missing_thumbnails(shell::App& app, const MediaLibraryState& state,
                                               shell::Channel<CoverBatchProgress> channel) {
  TAVRIN_TRY_VOID(detail::claim_thumbnail_batch(state));
  auto root = thumbnail_root(app);
  if (!root) {
    detail::release_thumbnail_batch(state);
    return std::unexpected(root.error());
  }
  auto assets = commands::list_missing_thumbs(app);
  if (!assets) {
    detail::release_thumbnail_batch(state);
    return std::unexpected(assets.error());
  }
  app.spawn_blocking([assets = std::move(*assets), root = std::move(*root), kits = media::camera_kits(app),
                      channel = std::move(channel), state]() mutable {
    run_missing_thumbs(std::move(assets), std::move(root), kits, std::move(channel), std::move(state));
  });
  return {};
}

// Several rows may share a hash, so a picture counts as used as long as one row names it. A failed
// query returns before the cache is touched; taken as an empty list, it would turn every picture
// into an orphan.
error::Result<std::uint32_t> collect_thumbnail_garbage(const shell::App& app, const sql::Pool& pool) {
  auto root = TAVRIN_TRY(thumbnail_root(app));
  auto hashes = TAVRIN_TRY_MAP(pool.fetch_all<std::string>("SELECT DISTINCT file_hash FROM media_assets"),
                               [](const sql::SqlError& e) { return index_error(media_index::error::Error(e)); });
  const std::set<std::string> in_use(hashes.begin(), hashes.end());
  // No grace period: a picture nobody references goes whatever its age.
  return media_index::thumbnail_cache::collect_garbage(root, in_use, 0);
}

}  // namespace

namespace commands {

// Serves both the count and the batch, so the number shown and the assets worked on follow the
// same rule.
error::Result<std::vector<MissingThumbAsset>> list_missing_thumbs(const shell::App& app) {
  auto pool = TAVRIN_TRY(database::managed_pool(app, error::Error::database));
  auto root = TAVRIN_TRY(thumbnail_root(app));
  return TAVRIN_TRY_MAP(media_index::query::list_assets_without_thumbnail(pool, root), index_error);
}

}  // namespace commands

namespace detail {

// The exchange tests and takes the gate in one step: of two simultaneous starts only one reads
// false. The loser leaves the running batch's cancel flag alone.
error::Result<void> claim_thumbnail_batch(const MediaLibraryState& state) {
  if (state.cover_batch_running->exchange(true, std::memory_order_acq_rel))
    return std::unexpected(error::Error::other("批量提取已在进行中"));
  // A cancel may have been raised while no batch was running; left standing, it would end the new
  // batch before its first asset.
  state.cover_batch_cancel->store(false, std::memory_order_release);
  return {};
}

// For the holder of the gate only. The cancel flag is cleared while the gate is still shut: in the
// reverse order a new batch could start in between and lose a cancel meant for it.
void release_thumbnail_batch(const MediaLibraryState& state) {
  state.cover_batch_cancel->store(false, std::memory_order_release);
  state.cover_batch_running->store(false, std::memory_order_release);
}

void register_missing_thumbs_commands(shell::CommandTable& t) {
  using shell::Mode;
  t.add(
      "media_library_count_assets_without_thumbnail", Mode::Blocking, {},
      [](shell::App& app) -> error::Result<cover_batch::MissingThumbCount> {
        auto assets = TAVRIN_TRY(commands::list_missing_thumbs(app));
        return cover_batch::MissingThumbCount{static_cast<std::uint32_t>(assets.size()),
                                              cover_batch::rounds_for(assets.size())};
      },
      " 缺缩略图的素材数，以及按每轮 200 条批量提取需要的轮数");
  t.add(
      "media_library_extract_missing_thumbnails", Mode::Blocking, {"on_progress"},
      [](shell::App& app, State<MediaLibraryState> state, shell::Channel<CoverBatchProgress> on_progress) {
        return extract_missing_thumbnails(app, *state, std::move(on_progress));
      },
      " 在后台用本地提取链逐个补齐缺失的缩略图；进度经通道送达，与从达芬奇批量提取封面互斥");
  t.add(
      "media_library_cache_stats", Mode::Blocking, {},
      [](shell::App& app) -> error::Result<commands::CacheStats> {
        auto root = TAVRIN_TRY(thumbnail_root(app));
        const std::uint64_t bytes = media_index::thumbnail_cache::thumbnail_dir_size(root);
        // The size is unsigned and the answer signed, so a value above INT64_MAX is capped there
        // before the cast.
        return commands::CacheStats{static_cast<std::int64_t>(std::min<std::uint64_t>(bytes, INT64_MAX))};
      },
      " 缩略图缓存目录的总字节数");
  t.add(
      "media_library_collect_thumbnail_garbage", Mode::Blocking, {},
      [](shell::App& app, State<sql::Pool> pool) { return collect_thumbnail_garbage(app, *pool); },
      " 删除没有任何素材行引用的缓存缩略图，回答找到的孤立 hash 数");
}

}  // namespace detail

}  // namespace tavrin_app_lib::media_library
