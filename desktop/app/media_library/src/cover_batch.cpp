// Covers from Resolve: the assets without any picture are imported into a temporary bin of the
// current project, laid on a temporary timeline, and the first frame of each clip is exported as a
// still that becomes the asset's cover of the kind resolveFirstFrame. Rounds of BATCH_SIZE assets,
// each with its own bin and timeline, removed again when the round ends; the user's timeline is made
// current again when the batch ends.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/result.hpp"
#include "tavrin/media_library/progress_forwarder.hpp"
#include "common/log.hpp"
#include "cover_still.hpp"
#include "media_index/progress.hpp"
#include "resolve_client/database/records.hpp"
#include "resolve_client/rpc/api.hpp"
#include "resolve_client/rpc/client.hpp"
#include "tavrin/media_library/cover_batch.hpp"
#include "tavrin/media_library/media_library.hpp"
#include "tavrin/resolve/database_state.hpp"
#include "tavrin/resolve_live/timecode.hpp"
#include "tavrin/shell/commands.hpp"
#include "thumbnail_batches.hpp"

namespace tavrin_app_lib::media_library {

namespace cover_batch {

namespace {

constexpr const char* kCoverBatchTarget = "tavrin_app_lib::media_library::cover_batch";

namespace api = resolve_client::rpc::api;
namespace fs = std::filesystem;
using error::Error;
using media_index::models::CoverBatchProgress;
using media_index::models::MissingThumbAsset;
using Progress = ProgressForwarder<CoverBatchProgress>;
// A round that ran (nothing), one that was skipped (its reason), or one that ends the batch.

Error bridge_error(std::string_view what, const api::Error& e) { return Error::resolve(std::string(what) + e.display()); }
// bridge_error as a conversion for TAVRIN_TRY_MAP; `what` is a literal.
auto bridge_failure(std::string_view what) {
  return [what](const api::Error& e) { return bridge_error(what, e); };
}

// Compares the whole word, ignoring ASCII case: "Video" and "VIDEO" match, "video1" does not
// because the lengths differ.
bool is_video_track(std::string_view type) {
  constexpr std::string_view video = "video";
  return std::equal(type.begin(), type.end(), video.begin(), video.end(),
                    [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b; });
}

// A frame number read from Resolve, truncated toward zero into 64 bits.
std::int64_t whole_frame(double v) {
  // NaN and the infinities have no integer value, and casting them would be undefined behaviour;
  // they become frame 0.
  if (!std::isfinite(v)) return 0;
  const double t = std::trunc(v);
  if (t <= static_cast<double>(std::numeric_limits<std::int64_t>::min())) return std::numeric_limits<std::int64_t>::min();
  // The largest 64-bit integer rounds up to 2^63 as a double, so >= is needed to stop 2^63 itself
  // from reaching the cast. An ordinary value such as 86400.9 passes both limits and becomes
  // 86400.
  if (t >= static_cast<double>(std::numeric_limits<std::int64_t>::max())) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(t);
}

std::optional<std::string> text_property(const common::Expected<common::json::Value, api::Error>& props,
                                         const char* key) {
  // A failed property call, an absent key and a value that is not a string all give nothing, so
  // callers need only one fallback.
  if (!props) return std::nullopt;
  const common::json::Value* member = props->find(key);
  if (!member || !member->is_string()) return std::nullopt;
  return member->as_string();
}

// What the rounds of one batch share.
struct Batch {
  // The members are references to objects owned by run_batch or its caller, so a Batch must not
  // outlive that call.
  const shell::App& app;
  const api::Project& project;
  const api::MediaPool& pool;
  const fs::path& thumbs;
  const Flag& cancel;
  Progress& out;
  const std::string& stamp;
  std::uint32_t total = 0;

  // The acquire load pairs with the release store in the cancel command, which runs outside the
  // batch task.
  bool cancelled() const { return cancel->load(std::memory_order_acquire); }
};

// The cover of one claimed asset: the clip's first frame under the playhead, exported and cached.
error::Result<void> take_cover(const Batch& b, const api::Timeline& timeline, const api::TimelineItem& item,
                                      const std::string& rate, const std::optional<std::string>& resolution,
                                      const MissingThumbAsset& asset) {
  const std::optional<double> aspect = resolution ? cover::parse_resolution(*resolution) : std::nullopt;
  const std::int64_t frame = whole_frame(TAVRIN_TRY_MAP(item.get_start(false), bridge_failure("无法读取片段起始帧: ")));
  auto tc = resolve::frame_to_timecode(frame, rate);
  if (!tc) return std::unexpected(Error::resolve(fmt::format("帧号 {} 换算时间码失败（帧率「{}」）", frame, rate)));
  // The still export takes whatever frame the playhead is on, so the move has to succeed before
  // store_playhead_still is called; a refusal would otherwise save another clip's picture under
  // this asset.
  auto moved = TAVRIN_TRY_MAP(timeline.set_current_timecode(*tc), bridge_failure("移动播放头失败: "));
  if (!moved) return std::unexpected(Error::resolve("达芬奇拒绝把播放头移到 " + *tc));
  return cover::store_playhead_still(b.app, b.project, aspect, b.thumbs, asset.file_hash,
                                     media_index::thumbnail_cache::ThumbKind::ResolveFirstFrame);
}

// The round after its bin exists; `temp` receives the timeline as soon as Resolve made it.
error::Result<std::optional<std::string>> round_body(const Batch& b, std::span<const MissingThumbAsset> slice, Tally& tally, std::size_t round_index,
                                                     const api::Folder& bin, std::optional<api::Timeline>& temp) {
  using namespace media_index::models;
  // Resolve imports into the current folder, so the bin must be selected first; otherwise the
  // clips would land in the user's own folder and teardown, which lists only the bin, would miss
  // them.
  TAVRIN_TRY_VOID_MAP(b.pool.set_current_folder(bin), bridge_failure("无法切到临时 bin: "));
  std::vector<std::string> paths;
  paths.reserve(slice.size());
  for (const auto& a : slice) paths.push_back(a.resolved_path);
  auto imported = TAVRIN_TRY_MAP(b.pool.import_media(std::move(paths)), bridge_failure("导入达芬奇失败: "));
  if (imported.empty())
    return fmt::format("本批 {} 条素材，达芬奇一条都没有导入（可能都已在媒体池中，或格式不受支持）。", slice.size());

  auto created = TAVRIN_TRY_MAP(
      b.pool.create_empty_timeline(fmt::format("{}_{}_{}", TEMP_PREFIX, b.stamp, round_index + 1)),
      bridge_failure("无法创建临时时间线: "));
  if (!created) return std::unexpected(Error::resolve("达芬奇未能创建临时时间线"));
  // Handed to the caller before the next call that can fail, so that teardown deletes the timeline
  // even if switching to it goes wrong.
  temp = *created;
  const api::Timeline& timeline = *temp;
  // Resolve appends clips to the current timeline, so this switch must come before
  // append_to_timeline.
  TAVRIN_TRY_VOID_MAP(b.project.set_current_timeline(timeline), bridge_failure("无法切到临时时间线: "));
  // The name is read back from Resolve, and this reading, not the requested name, is what the
  // check before each clip compares with.
  const std::string round_name = TAVRIN_TRY_MAP(timeline.get_name(), bridge_failure("无法读取临时时间线名: "));
  auto items = TAVRIN_TRY_MAP(b.pool.append_to_timeline(std::move(imported)), bridge_failure("追加到临时时间线失败: "));
  if (items.empty()) return std::string("达芬奇没有把本批任何素材追加到临时时间线，本轮无事可做。");
  auto rate = TAVRIN_TRY_MAP(timeline.get_setting("timelineFrameRate"), bridge_failure("无法读取时间线帧率: "));

  // Which asset each clip stands for; a second asset of the same path waits for the end of the round.
  std::unordered_map<std::string, std::size_t> claims;
  // For the paths A, B, A the claims become A→0 and B→1, and index 2 goes to the duplicates: one
  // clip can serve only one asset.
  std::vector<std::size_t> duplicates;
  for (std::size_t i = 0; i < slice.size(); ++i)
    if (!claims.emplace(path_key(slice[i].resolved_path), i).second) duplicates.push_back(i);

  for (const auto& item : items) {
    // Returns the same empty outcome as a finished round, so run_batch must look at the flag
    // again. Assets not reached yet are counted neither as extracted nor as failed.
    if (b.cancelled()) return std::nullopt;
    // A timeline switched in Resolve would make every further still a frame of somewhere else.
    auto current = TAVRIN_TRY_MAP(b.project.get_current_timeline(), bridge_failure("无法获取当前时间线: "));
    if (!current) return std::unexpected(Error::resolve("当前时间线已不存在，本轮中止"));
    auto current_name = TAVRIN_TRY_MAP(current->get_name(), bridge_failure("无法读取当前时间线名: "));
    if (current_name != round_name)
      return std::unexpected(Error::resolve(fmt::format(
          "达芬奇的当前时间线已被切换成「{}」（本轮用的是「{}」）。继续抽帧会把别处的画面写成素材封面，已中止。请勿在批量提取期间切换时间线。",
          current_name, round_name)));

    auto track = item.get_track_type_and_index();
    if (!track) {
      common::log::debug(kCoverBatchTarget, "[CoverBatch] 读不到片段轨道类型，按视频轨处理: {}", track.error().display());
    } else if (!is_video_track(track->track_type)) {
      common::log::debug(kCoverBatchTarget, "[CoverBatch] 跳过非视频轨（{}）片段", track->track_type);
      // Skipped before the claim is taken, so the audio part of a clip does not use up the asset
      // that its video part should serve.
      continue;
    }
    auto clip = item.get_media_pool_item();
    if (!clip || !*clip) {
      common::log::warn(kCoverBatchTarget, "[CoverBatch] 时间线片段没有对应的媒体池条目，跳过");
      continue;
    }
    const auto props = (*clip)->get_clip_property(std::nullopt);
    const std::string file_path = text_property(props, "File Path").value_or("");
    // Items are matched by file path, not by position, because Resolve may leave out some imports
    // and a clip may appear as several timeline items.
    auto claim = claims.find(path_key(file_path));
    if (claim == claims.end()) {
      common::log::warn(kCoverBatchTarget, "[CoverBatch] 片段「{}」不在本批清单里（或已被认领过），跳过", file_path);
      continue;
    }
    const MissingThumbAsset& asset = slice[claim->second];
    // Erasing the claim makes a further item of the same file fall into the branch above, and
    // leaves in the map just the assets no clip has served. `asset` refers into the slice, so it
    // stays valid.
    claims.erase(claim);

    // Counted before sending, so the first asset is reported as 1 of the total, and an asset that
    // then fails has still moved the progress on.
    ++tally.processed;
    b.out.send(CoverExtracting{tally.processed, b.total, asset.file_name});
    // Must precede take_cover, since the hash becomes part of a file name there. A bad hash costs
    // only this asset; the loop goes on.
    if (auto shape = cover::ensure_hash_shape(asset.file_hash); !shape) {
      common::log::warn(kCoverBatchTarget, "[CoverBatch] 跳过 {}（hash 形态非法）: {}", asset.resolved_path, shape.error().display());
      ++tally.failed;
      tally.keep_first(shape.error().display());
      continue;
    }
    // An error for one clip, even a bridge error, is tallied and does not end the round. If the
    // bridge is really gone, the timeline check at the next clip ends it.
    if (auto taken = take_cover(b, timeline, item, rate, text_property(props, "Resolution"), asset); taken) {
      ++tally.extracted;
    } else {
      common::log::warn(kCoverBatchTarget, "[CoverBatch] {} 抽图失败: {}", asset.resolved_path, taken.error().display());
      ++tally.failed;
      tally.keep_first(taken.error().display());
    }
  }

  // Assets no clip stood for: Resolve gave nothing back for them.
  std::vector<std::size_t> unclaimed = std::move(duplicates);
  for (const auto& [_, i] : claims) unclaimed.push_back(i);
  // The map yields its entries in no fixed order; sorting the indices reports the leftovers,
  // duplicates included, in the order of the slice.
  std::sort(unclaimed.begin(), unclaimed.end());
  for (std::size_t i : unclaimed) {
    const MissingThumbAsset& asset = slice[i];
    ++tally.processed;
    b.out.send(CoverExtracting{tally.processed, b.total, asset.file_name});
    std::string text = "达芬奇没有给回这条素材对应的片段（常见原因：它已在媒体池中、格式不受支持，或被识别成了图像序列/合并片段的一部分）: " +
                       asset.resolved_path;
    common::log::warn(kCoverBatchTarget, "[CoverBatch] {}", text);
    ++tally.failed;
    tally.keep_first(std::move(text));
  }
  return std::nullopt;
}

// Removes what a round left in Resolve; never changes the round's outcome.
void teardown(const api::MediaPool& pool, const api::Folder& bin, const std::optional<api::Timeline>& temp) {
  // Works from the inside out: timeline, then clips, then the bin that held them. Each step is
  // tried even if the one before failed, and a failure is only logged. `temp` is empty when the
  // round ended before its timeline existed.
  if (temp) {
    if (auto r = pool.delete_timelines({*temp}); !r)
      common::log::warn(kCoverBatchTarget, "[CoverBatch] 删除临时时间线失败: {}", r.error().display());
  }
  if (auto clips = bin.get_clip_list(); clips && !clips->empty()) {
    std::vector<common::json::Value> values;
    values.reserve(clips->size());
    for (const auto& c : *clips) values.push_back(c.handle_json());
    if (auto r = pool.delete_clips(std::move(values)); !r)
      common::log::warn(kCoverBatchTarget, "[CoverBatch] 清空临时 bin 失败: {}", r.error().display());
  }
  if (auto r = pool.delete_folders({bin}); !r)
    common::log::warn(kCoverBatchTarget, "[CoverBatch] 删除临时 bin 失败: {}", r.error().display());
  // The deleted bin was the current folder, so the pool is pointed at the root; the folder the
  // user had open before is not restored.
  if (auto root = pool.get_root_folder())
    if (auto r = pool.set_current_folder(*root); !r)
      common::log::warn(kCoverBatchTarget, "[CoverBatch] 切回根目录失败: {}", r.error().display());
}

error::Result<std::optional<std::string>> run_one_round(const Batch& b, std::span<const MissingThumbAsset> slice, Tally& tally, std::size_t round_index) {
  auto root = TAVRIN_TRY_MAP(b.pool.get_root_folder(), bridge_failure("无法获取媒体池根目录: "));
  // Rounds of one batch share this bin name, as the stamp is taken once per batch; only the
  // timeline names carry the round number.
  auto bin = TAVRIN_TRY_MAP(b.pool.add_sub_folder(root, fmt::format("{}_{}", TEMP_PREFIX, b.stamp)),
                            bridge_failure("无法创建临时 bin: "));
  std::optional<api::Timeline> temp;
  // The outcome is held, not returned through TAVRIN_TRY, so that teardown also runs after an
  // error. A failure before this point leaves no bin to remove.
  auto outcome = round_body(b, slice, tally, round_index, bin, temp);
  teardown(b.pool, bin, temp);
  return outcome;
}

void restore_timeline(const api::Project& project, const std::optional<api::Timeline>& users) {
  // Empty when no current timeline could be read at the start of the batch; Resolve is then left
  // as the last teardown left it.
  if (!users) return;
  auto r = project.set_current_timeline(*users);
  if (!r) common::log::warn(kCoverBatchTarget, "[CoverBatch] 还原用户时间线失败: {}", r.error().display());
  else if (!*r) common::log::warn(kCoverBatchTarget, "[CoverBatch] 还原用户时间线失败: {}", "达芬奇拒绝切换");
}

// The batch from its set-up to its last item; the gate is opened by the caller.
void run_batch(shell::App& app, const std::vector<MissingThumbAsset>& assets, const Flag& cancel, Progress& out) {
  using namespace media_index::models;
  const auto total = static_cast<std::uint32_t>(assets.size());
  // Sent before the first Resolve call, so a failed set-up still shows as started and then failed.
  // An empty list announces 0 rounds, skips the loop and completes with zero counts.
  out.send(CoverStarted{total, rounds_for(assets.size())});
  const std::string stamp = batch_stamp();
  Tally tally;

  // Logs and sends the closing message of a failed batch. Callers return straight after it, so one
  // run sends just one of failed, cancelled or completed.
  auto fail = [&](const Error& e, std::uint32_t extracted) {
    common::log::error(kCoverBatchTarget, "[CoverBatch] 批量提取失败: {}", e.display());
    out.send(CoverFailed{e.display(), extracted});
  };
  auto project = api::get_current_project();
  if (!project) return fail(bridge_error("无法获取当前项目: ", project.error()), 0);
  auto pool = project->get_media_pool();
  if (!pool) return fail(bridge_error("无法获取媒体池: ", pool.error()), 0);
  std::optional<api::Timeline> users;
  // Must be read before the first round, because each round that gets as far as its own timeline
  // makes that one current. A failed read does not stop the batch.
  if (auto current = project->get_current_timeline(); current) users = std::move(*current);
  auto thumbs = thumbnail_root(app);
  if (!thumbs) return fail(thumbs.error(), 0);

  const Batch b{app, *project, *pool, *thumbs, cancel, out, stamp, total};
  bool cancelled = false;
  const std::span<const MissingThumbAsset> all(assets);
  for (std::size_t first = 0, round = 0; first < all.size(); first += BATCH_SIZE, ++round) {
    if (b.cancelled()) {
      cancelled = true;
      break;
    }
    // The last slice may be shorter: at the 200 per round named in the command's description, 450
    // assets give slices of 200, 200 and 50.
    const auto slice = all.subspan(first, std::min<std::size_t>(BATCH_SIZE, all.size() - first));
    auto outcome = run_one_round(b, slice, tally, round);
    if (!outcome) {
      common::log::error(kCoverBatchTarget, "[CoverBatch] 第 {} 轮失败: {}", round + 1, outcome.error().display());
      // The user's timeline comes back before the failure is announced. Covers stored so far are
      // kept, and their number goes out with the message.
      restore_timeline(*project, users);
      return fail(outcome.error(), tally.extracted);
    }
    if (*outcome) {
      common::log::warn(kCoverBatchTarget, "[CoverBatch] 第 {} 轮跳过，{} 条记为失败: {}", round + 1, slice.size(), **outcome);
      // A round is skipped only before its clip loop starts, when none of its assets has been
      // counted, so adding the whole slice counts nothing twice.
      tally.skip_round(static_cast<std::uint32_t>(slice.size()), std::move(**outcome));
    }
    // A round cut short by cancelling looks like one that ran, so the flag is read again here. If
    // it was set during the last round, the batch therefore ends as cancelled, not completed.
    if (b.cancelled()) {
      cancelled = true;
      break;
    }
  }
  restore_timeline(*project, users);
  if (cancelled) out.send(CoverCancelled{tally.extracted, tally.failed});
  else out.send(CoverCompleted{tally.extracted, tally.failed, tally.first_error});
}

// The media paths of a project's media pool, as the project library lists them: absolute paths only.
error::Result<std::vector<std::string>> project_media_paths(const shell::App& app,
                                                                   const resolve_client::database::NameIdParam& project) {
  auto state = app.state<ResolveDatabaseState>();
  if (!state) return std::unexpected(resolve::no_active_library());
  auto paths = TAVRIN_TRY(resolve::load_media_pool_clip_previews(*state, project));
  // The result is compared with resolved asset paths as plain strings, so entries that are empty
  // or do not start with a slash are dropped.
  std::erase_if(paths, [](const std::string& p) { return p.empty() || p.front() != '/'; });
  return paths;
}

error::Result<void> extract_covers_from_resolve(shell::App& app, const MediaLibraryState& state,
                                                       const std::optional<resolve_client::database::NameIdParam>& project,
                                                       shell::Channel<CoverBatchProgress> channel) {
  // A dead Bridge refuses before any flag changes.
  if (!resolve_client::rpc::is_bridge_reachable())
    return std::unexpected(Error::resolve("DaVinci Resolve Bridge 未连接，请确保 DaVinci Resolve 正在运行"));
  // From here the claim has to be given back on each way out: the early returns below do so
  // themselves, and once the task is spawned, the task does.
  TAVRIN_TRY_VOID(detail::claim_thumbnail_batch(state));
  auto assets = commands::list_missing_thumbs(app);
  if (!assets) {
    detail::release_thumbnail_batch(state);
    return std::unexpected(assets.error());
  }
  if (project) {
    auto paths = project_media_paths(app, *project);
    if (!paths) {
      detail::release_thumbnail_batch(state);
      return std::unexpected(paths.error());
    }
    const std::unordered_set<std::string> used(paths->begin(), paths->end());
    // Keeps the assets whose path equals a media pool path exactly. If none is left, the batch
    // still runs and reports an empty completion.
    std::erase_if(*assets, [&](const MissingThumbAsset& a) { return !used.contains(a.resolved_path); });
  }
  // `state` is copied into the task because the caller's reference may end when this function
  // returns. `app` is held by reference and must outlive the task.
  app.spawn_blocking([&app, assets = std::move(*assets), channel = std::move(channel), state]() mutable {
    {
      Progress out(std::move(channel));
      run_batch(app, assets, state.cover_batch_cancel, out);
      out.finish();  // every item handed to the channel before the gate opens
    }
    detail::release_thumbnail_batch(state);
  });
  // Success means only that the batch was started; what goes wrong later reaches the caller
  // through the channel.
  return {};
}

}  // namespace

// Division rounded up: with 200 per round, 450 assets give 649 / 200 = 3 rounds, 200 give 1 and 0
// give 0.
std::uint32_t rounds_for(std::size_t total) {
  return static_cast<std::uint32_t>((total + BATCH_SIZE - 1) / BATCH_SIZE);
}

// The key is the path byte for byte, so "/a/B.mov" and "/a/b.mov" are different assets. Storing
// and looking up claims both go through here; a looser comparison has to be made in this place to
// hold for both.
std::string path_key(std::string_view path) { return std::string(path); }

// Nanoseconds since the epoch, so that batches started at different moments get different bin and
// timeline names; a clock set before the epoch gives 0.
std::string batch_stamp() {
  const auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  return fmt::format("{}", ns < 0 ? 0 : ns);
}

// Later errors are dropped here and survive only in the log; the completed message carries just
// the first reason.
void Tally::keep_first(std::string text) {
  if (!first_error) first_error = std::move(text);
}

// Counts a whole round as handled and failed: a skipped slice of 50 adds 50 to both numbers, so
// later progress goes on from the right position.
void Tally::skip_round(std::uint32_t count, std::string reason) {
  processed += count;
  failed += count;
  keep_first(std::move(reason));
}

}  // namespace cover_batch

void register_thumbnail_batch_commands(shell::CommandTable& t) {
  using shell::Mode;
  t.add(
      "media_library_extract_covers_from_resolve", Mode::Blocking, {"project", "on_progress"},
      [](shell::App& app, shell::State<MediaLibraryState> state, std::optional<resolve_client::database::NameIdParam> project,
         shell::Channel<media_index::models::CoverBatchProgress> on_progress) {
        return cover_batch::extract_covers_from_resolve(app, *state, project, std::move(on_progress));
      },
      " 让达芬奇为缺缩略图的素材导出首帧作封面（每轮 200 条，给出工程时只处理该工程媒体池用到的素材）；"
      "立即返回，进度经通道送达");
  // Only raises the flag and does not wait. The cover batch reads it before a round, before each
  // clip and after a round, so a call to Resolve already under way finishes first and its cover
  // may still be stored.
  t.add(
      "media_library_cancel_cover_batch", Mode::Sync, {},
      [](shell::State<MediaLibraryState> state) { state->cover_batch_cancel->store(true, std::memory_order_release); },
      " 取消正在进行的批量提取（达芬奇封面或本地缩略图）；没有批量在进行时也成功");
  detail::register_missing_thumbs_commands(t);
}

}  // namespace tavrin_app_lib::media_library
