// The thumbnail batches of the library and the care of its thumbnail cache: covers taken from
// Resolve's first frames in rounds, the local extraction of missing thumbnails, the count of assets
// without any picture, the size of the cache and the removal of pictures no asset uses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/result.hpp"

#include "common/record_decl.hpp"
#include "media_index/library.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::media_library {

namespace cover_batch {

// Assets per round of the cover batch: the size of one temporary bin and timeline in Resolve.
inline constexpr std::uint32_t BATCH_SIZE = 200;
// Prefix of the bins and timelines a batch creates in Resolve.
inline constexpr std::string_view TEMP_PREFIX = "_Tavrin_CoverBatch";

// Rounds of BATCH_SIZE for `total` assets (rounded up; 0 for none).
std::uint32_t rounds_for(std::size_t total);
// The key under which a round finds the asset of a timeline clip: the path text as it is.
std::string path_key(std::string_view path);
// Nanoseconds since the Unix epoch in decimal; "0" when the clock reads earlier.
std::string batch_stamp();

// Running totals of one batch.
struct Tally {
  std::optional<std::string> first_error;
  std::uint32_t processed = 0;
  std::uint32_t extracted = 0;
  std::uint32_t failed = 0;
  // Keeps the text when no failure was kept before.
  void keep_first(std::string text);
  // A round that could do nothing: all its assets count as dealt with and failed.
  void skip_round(std::uint32_t count, std::string reason);
};

struct MissingThumbCount {
  std::uint32_t total = 0;
  std::uint32_t rounds = 0;
  bool operator==(const MissingThumbCount&) const = default;
};
TAVRIN_RECORD(MissingThumbCount, "tavrin_app_lib::media_library::cover_batch", " 缺缩略图的素材数与批量提取的轮数",
              TAVRIN_FIELD_DOC(total, " 三种缩略图都没有的素材数（不含未挂载的可移动卷上的行）"),
              TAVRIN_FIELD_DOC(rounds, " 按每轮 200 条向上取整；没有素材时为 0"));

}  // namespace cover_batch

namespace commands {

struct CacheStats {
  std::int64_t total_cache_bytes = 0;
  bool operator==(const CacheStats&) const = default;
};
TAVRIN_RECORD(CacheStats, "tavrin_app_lib::media_library::commands", " 缩略图缓存的占用",
              TAVRIN_FIELD_DOC(total_cache_bytes, " 缩略图目录下所有文件的字节数（各盘合计）"));

// Every asset on a reachable location without a cached picture of any kind, in stored-path order.
error::Result<std::vector<media_index::models::MissingThumbAsset>> list_missing_thumbs(
    const shell::App& app);

}  // namespace commands

// The cover batch, the missing-thumbnail batch, their cancel, the count, the cache statistics and the
// garbage collection.
void register_thumbnail_batch_commands(shell::CommandTable& table);

}  // namespace tavrin_app_lib::media_library
