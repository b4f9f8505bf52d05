// The grade library: DRX files in "<user data>/library/DaVinci Resolve eXchange" (sub-folders
// included), enriched from the table `grade_previews`. Files first: a row without its file is not
// shown, a file without a row is listed as untracked.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>
#include "common/result.hpp"

#include "common/record_decl.hpp"
#include "tavrin/grade/color.hpp"

namespace tavrin_app_lib::sql {
class Pool;
}

namespace tavrin_app_lib::grade::repo {

struct GradePreviewRow {
  std::string id;
  std::optional<std::int64_t> product_id;
  std::string display_name;
  std::string drx_path;
  std::string before_img;
  std::string after_img;
  std::string color_settings;
};

// A row with the creator of its store product, when there is one.
struct RowWithAuthor {
  GradePreviewRow row;
  std::optional<std::string> creator_vendor;
};

enum class GradeSource { Local, Store, Untracked };
TAVRIN_ENUM(GradeSource, "tavrin_app_lib::grade::repo", " 调色条目的来源",
    TAVRIN_VARIANT(Local, "local"), TAVRIN_VARIANT(Store, "store"), TAVRIN_VARIANT(Untracked, "untracked"));

struct GradeLibraryEntry {
  std::string drx_path;
  std::string display_name;
  GradeSource source = GradeSource::Untracked;
  std::optional<std::string> before_img;
  std::optional<std::string> after_img;
  std::optional<color::GradeColorSettings> color_settings;
  std::optional<std::string> author;
};
TAVRIN_RECORD(GradeLibraryEntry, "tavrin_app_lib::grade::repo", " 供前端的调色库条目（文件系统优先 + DB 富化）",
    TAVRIN_FIELD(drx_path), TAVRIN_FIELD(display_name), TAVRIN_FIELD(source), TAVRIN_FIELD(before_img),
    TAVRIN_FIELD(after_img), TAVRIN_FIELD(color_settings), TAVRIN_FIELD(author));

// "<user data>/library/DaVinci Resolve eXchange".
std::filesystem::path library_dir(const std::filesystem::path& user_data);

// Every file under `root` (following links to folders) whose extension is "drx" in any case, sorted
// by path. A folder that cannot be listed, or one reached again through a link cycle, is skipped
// with a warning.
std::vector<std::filesystem::path> scan_drx(const std::filesystem::path& root);

// Every row with its product's creator; the error is the database's text.
common::Expected<std::vector<RowWithAuthor>, std::string> list_by_dir(const sql::Pool& pool);

// One entry per scanned file, in the scan's order.
std::vector<GradeLibraryEntry> reconcile(const std::vector<std::filesystem::path>& files,
                                         std::vector<RowWithAuthor> rows);

// A grade file's name: an extension of "drx", any case, after a non-empty stem.
bool is_drx_name(std::string_view name);

// True when `path` may be treated as inside the library: absolute, no "..", and under the root
// (lexically, else once resolved).
bool path_within(std::string_view path, const std::filesystem::path& root, const std::filesystem::path& canonical_root);

}  // namespace tavrin_app_lib::grade::repo
