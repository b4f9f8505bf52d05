/*
 * Finds the input colour space that fits the gamma and gamut recorded in a clip's file and sets it
 * on the clips of the current project's media pool. rcm_color_space_match drives the run: it
 * checks the project's colour mode, gathers the clips, reads each file through extract_gamma_gamut
 * and looks the pair up with find_input_color_space. The lookup is a fixed table and does not
 * touch Resolve. A problem with the project ends the run with an error, while a problem with a
 * single clip is noted in the summary and the run goes on.
 */
#include "common/result.hpp"
#include "tavrin/camera_hud/color_space.hpp"

#include <fmt/format.h>

#include "media_metadata/library.hpp"
#include "resolve_client/rpc/api.hpp"
#include "resolve_client/rpc/client.hpp"
#include "tavrin/resolve/database_state.hpp"
#include "tavrin/resolve_live/media_pool_import.hpp"

namespace tavrin_app_lib::resolve::color_space {

namespace api = resolve_client::rpc::api;

namespace {

// `gamma` and `gamut` must be written in lower case, because the lookup lowers its input and
// compares exactly. A row with an empty gamut serves clips that record none and is also the
// fallback for a gamut not listed with that gamma.
struct Row {
  const char* gamma;
  const char* gamut;
  const char* name;
};
constexpr Row kRows[] = {
    {"clog", "cinema", "Canon Cinema Gamut/Canon Log"},
    {"clog2", "cinema", "Canon Cinema Gamut/Canon Log2"},
    {"clog3", "cinema", "Canon Cinema Gamut/Canon Log3"},
    {"f-log", "f-gamut", "Fujifilm F-Log"},
    {"v-log", "v-gamut", "Panasonic V-Gamut/V-Log"},
    {"slog3", "sgamut3", "S-Gamut3/S-Log3"},
    {"slog3", "sgamut3cine", "S-Gamut3.Cine/S-Log3"},
    {"n-log", "bt.2020", "Nikon N-Log"},
    {"hlg", "bt.2020", "Rec.2100 HLG"},
    {"clogv1", "", "Canon Cinema Gamut/Canon Log"},
    {"clogv2", "", "Canon Cinema Gamut/Canon Log2"},
    {"clogv3", "", "Canon Cinema Gamut/Canon Log3"},
    {"canon log", "cinema gamut", "Canon Cinema Gamut/Canon Log"},
    {"canon log 2", "cinema gamut", "Canon Cinema Gamut/Canon Log2"},
    {"canon log 3", "cinema gamut", "Canon Cinema Gamut/Canon Log3"},
    {"canon log", "bt.2020", "Canon Cinema Gamut/Canon Log"},
    {"canon log 2", "bt.2020", "Canon Cinema Gamut/Canon Log2"},
    {"canon log 3", "bt.2020", "Canon Cinema Gamut/Canon Log3"},
    {"canon log", "", "Canon Cinema Gamut/Canon Log"},
    {"canon log 2", "", "Canon Cinema Gamut/Canon Log2"},
    {"canon log 3", "", "Canon Cinema Gamut/Canon Log3"},
    {"f-log", "", "Fujifilm F-Log"},
    {"f-log2", "", "Fujifilm F-Log2"},
    {"hlg", "", "Rec.2100 HLG"},
    {"i-log", "", "Insta360 I-Log"},
    {"ilog", "", "Insta360 I-Log"},
    {"n-log", "", "Nikon N-Log"},
    {"v-log", "v-gamut", "Panasonic V-Gamut/V-Log"},
    {"v-log", "", "Panasonic V-Gamut/V-Log"},
    {"s-log2", "", "S-Gamut/S-Log2"},
    {"s-log2", "s-gamut", "S-Gamut/S-Log2"},
    {"s-log3-cine", "s-gamut3-cine", "S-Gamut3.Cine/S-Log3"},
    {"s-log3", "s-gamut3", "S-Gamut3/S-Log3"},
    {"s-log3", "", "S-Gamut3/S-Log3"},
    {"rec2100-hlg", "rec2020", "Rec.2100 HLG"},
    // Sony's own spelling of S-Gamut3.Cine, which the rows above would send to S-Gamut3.
    {"s-log3", "s-gamut3.cine", "S-Gamut3.Cine/S-Log3"},
};

// A missing value becomes an empty text, which is how it matches the rows with an empty gamut.
// Only ASCII letters change.
std::string lower(const std::optional<std::string>& s) {
  std::string out = s.value_or("");
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string upper(std::string s) {
  for (auto& c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

error::Error resolve_error(std::string text) { return error::Error::resolve(std::move(text)); }

// A clip property as text; none when the call fails or the answer is not a text.
std::optional<std::string> property_text(const api::MediaPoolItem& item, const char* name) {
  auto v = item.get_clip_property(std::string(name));
  if (!v || !v->is_string()) return std::nullopt;
  return v->as_string();
}

}  // namespace

// Looks for the exact pair first, then for the gamma alone. "S-Log3" with "S-Gamut3.Cine" matches
// exactly; "S-Log3" with an unlisted gamut falls back to "S-Gamut3/S-Log3"; "slog3" with an
// unlisted gamut gives none, as it has no row with an empty gamut.
std::optional<std::string> find_input_color_space(const std::optional<std::string>& gamma,
                                                  const std::optional<std::string>& gamut) {
  const std::string g = lower(gamma), t = lower(gamut);
  if (g.empty()) return std::nullopt;
  for (const auto& r : kRows)
    if (g == r.gamma && t == r.gamut) return std::string(r.name);
  // Without a gamut the first pass has already tried the rows with an empty one, so a second pass
  // would find nothing new.
  if (!t.empty())
    for (const auto& r : kRows)
      if (g == r.gamma && std::string_view(r.gamut).empty()) return std::string(r.name);
  return std::nullopt;
}

GammaGamutResult extract_gamma_gamut(const std::string& path) {
  auto r = media_metadata::extract_gamma_gamut(path);
  if (!r) {
    std::string text = r.error().display();
    // The unsupported case is told apart by the wording of the error. If that wording changes,
    // such files are counted as failures instead of being skipped.
    if (text.find("not supported") != std::string::npos) return UnsupportedFormat{};
    return ReadFailure{std::move(text)};
  }
  if (r->not_applicable) return NoProcessingNeeded{};
  // One of the two is enough to go on; a gamut alone, however, finds no rule later because the
  // lookup needs a gamma.
  if (!r->gamma && !r->gamut) return NothingFound{};
  return GammaGamutFound{r->gamma, r->gamut};
}

error::Result<ColorSpaceMatchSummary> rcm_color_space_match() {
  if (!resolve_client::rpc::is_bridge_reachable()) return std::unexpected(resolve_error("DaVinci Resolve 未运行"));
  auto project = TAVRIN_TRY_MAP(api::get_current_project(),
                                [&](auto&& e) { return resolve_error(fmt::format("获取当前项目失败: {}", e.display())); });
  std::string mode = project.get_setting("colorScienceMode").value_or("");
  // A substring test, so longer mode names that contain this text are accepted too. A setting that
  // cannot be read counts as not managed.
  if (mode.find("davinciYRGBColorManaged") == std::string::npos)
    return std::unexpected(resolve_error("请先在「项目设置 → 色彩管理」中启用 RCM"));
  auto pool = TAVRIN_TRY_MAP(project.get_media_pool(),
                             [&](auto&& e) { return resolve_error(fmt::format("Failed to get media pool: {}", e.display())); });
  auto root = TAVRIN_TRY_MAP(pool.get_root_folder(),
                             [&](auto&& e) { return resolve_error(fmt::format("Failed to get root folder: {}", e.display())); });
  std::vector<api::MediaPoolItem> clips;
  TAVRIN_TRY_VOID(collect_folder_clips(root, clips));

  struct Candidate {
    std::string name, path, codec;
    // Points into `clips`, which must not grow or be reassigned while the candidates are in use.
    const api::MediaPoolItem* item;
  };
  std::vector<Candidate> candidates;
  for (const auto& clip : clips) {
    std::string name = property_text(clip, "Clip Name").value_or("Unknown");
    auto path = property_text(clip, "File Path");
    // Items without a file path or a video codec are dropped before counting, so they appear
    // neither in the total nor among the skipped.
    if (!path || path->empty()) continue;
    auto codec = property_text(clip, "Video Codec");
    if (!codec || codec->empty()) continue;
    candidates.push_back({std::move(name), std::move(*path), std::move(*codec), &clip});
  }

  ColorSpaceMatchSummary s;
  // From here each candidate ends up as exactly one of matched, skipped or failed, so the three
  // counts add up to this total.
  s.total = candidates.size();
  auto skip = [&](const Candidate& c, SkipReason r) { s.skipped_items.push_back({c.name, r}); };
  auto failed = [&](const Candidate& c, std::string why) { s.failed_items.push_back({c.name, std::move(why)}); };
  for (const auto& c : candidates) {
    std::string codec = upper(c.codec);
    // Decided from the codec name alone, before the file is opened. Upper-casing first lets a name
    // such as "ProRes RAW" match.
    if (codec == "RED" || codec.find("RAW") != std::string::npos) {
      skip(c, SkipReason::NoProcessingNeeded);
      continue;
    }
    auto found = extract_gamma_gamut(c.path);
    if (std::holds_alternative<NoProcessingNeeded>(found)) {
      skip(c, SkipReason::NoProcessingNeeded);
      continue;
    }
    if (std::holds_alternative<UnsupportedFormat>(found) || std::holds_alternative<NothingFound>(found)) {
      skip(c, SkipReason::NoColorSpaceInfo);
      continue;
    }
    if (const auto* e = std::get_if<ReadFailure>(&found)) {
      failed(c, "Read error: " + e->text);
      continue;
    }
    // The other four outcomes have been handled above; std::get would throw if one of them reached
    // this point.
    const auto& gg = std::get<GammaGamutFound>(found);
    auto target = find_input_color_space(gg.gamma, gg.gamut);
    if (!target) {
      failed(c, fmt::format("无匹配规则: Gamma='{}', Gamut='{}'", gg.gamma.value_or("-"), gg.gamut.value_or("-")));
      continue;
    }
    // A property that cannot be read is none and never equals the target, so the value is then
    // written anyway.
    if (property_text(*c.item, "Input Color Space") == *target) {
      skip(c, SkipReason::AlreadySet);
      continue;
    }
    auto set = resolve_client::rpc::rpc_call_async(
        "SetClipProperty", {c.item->handle_json(), std::string("Input Color Space"), *target});
    if (!set) {
      failed(c, "RPC error: " + set.error().display());
    } else if (set->is_bool() && set->as_bool()) {
      // Only an answer of true counts as matched; false or another type of answer is recorded as a
      // failure below.
      ++s.matched;
    } else {
      failed(c, fmt::format("Failed to set Input Color Space to '{}'", *target));
    }
  }
  s.skipped = s.skipped_items.size();
  s.failed = s.failed_items.size();
  return s;
}

}  // namespace tavrin_app_lib::resolve::color_space
