// Colour-space matching: each media-pool clip's input colour space set from what its camera recorded.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/record_decl.hpp"
#include "common/result.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::resolve::color_space {

enum class SkipReason { NoProcessingNeeded, NoColorSpaceInfo, AlreadySet };

struct SkippedItem {
  std::string clip_name;
  SkipReason reason = SkipReason::NoProcessingNeeded;
};
struct FailedItem {
  std::string clip_name;
  std::string reason;
};
struct ColorSpaceMatchSummary {
  std::uint64_t total = 0, matched = 0, skipped = 0, failed = 0;
  std::vector<SkippedItem> skipped_items;
  std::vector<FailedItem> failed_items;
};

// Resolve's input colour space for a gamma and gamut as a camera wrote them, or none.
std::optional<std::string> find_input_color_space(const std::optional<std::string>& gamma,
                                                  const std::optional<std::string>& gamut);

// What the metadata reader says of a file's colours.
struct GammaGamutFound {
  std::optional<std::string> gamma, gamut;
};
struct NoProcessingNeeded {};
struct UnsupportedFormat {};
struct NothingFound {};
struct ReadFailure {
  std::string text;
};
using GammaGamutResult = std::variant<GammaGamutFound, NoProcessingNeeded, UnsupportedFormat, NothingFound, ReadFailure>;
GammaGamutResult extract_gamma_gamut(const std::string& path);

// The command: every clip of the current project's media pool.
error::Result<ColorSpaceMatchSummary> rcm_color_space_match();

constexpr const char* kModule = "tavrin_app_lib::resolve::color_space";
TAVRIN_ENUM(SkipReason, kModule, " 跳过原因",
            TAVRIN_VARIANT_DOC(NoProcessingNeeded, "noProcessingNeeded", " 无需处理（RAW格式、复合片段、非视频文件等）"),
            TAVRIN_VARIANT_DOC(NoColorSpaceInfo, "noColorSpaceInfo", " 无有效色彩信息（真实没有或无法读取）"),
            TAVRIN_VARIANT_DOC(AlreadySet, "alreadySet", " 已设置色彩信息"));
TAVRIN_RECORD(SkippedItem, kModule, " 跳过的素材", TAVRIN_FIELD_DOC(clip_name, " 素材名称"),
              TAVRIN_FIELD_DOC(reason, " 跳过原因"));
TAVRIN_RECORD(FailedItem, kModule, " 失败项详情", TAVRIN_FIELD_DOC(clip_name, " 素材名称"),
              TAVRIN_FIELD_DOC(reason, " 原因说明"));
TAVRIN_RECORD(ColorSpaceMatchSummary, kModule, " 色彩空间匹配汇总结果", TAVRIN_FIELD_DOC(total, " 总素材数"),
              TAVRIN_FIELD_DOC(matched, " 成功匹配并设置的数量"),
              TAVRIN_FIELD_DOC(skipped, " 跳过的数量"), TAVRIN_FIELD_DOC(failed, " 失败的数量"),
              TAVRIN_FIELD_DOC(skipped_items, " 跳过的素材"),
              TAVRIN_FIELD_DOC(failed_items, " 失败项详情"));

}  // namespace tavrin_app_lib::resolve::color_space
