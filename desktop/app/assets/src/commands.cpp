// The canvas asset library's commands. Rows live in `assets`, `asset_looks` and `asset_images`;
// image files are copied before the rows naming them are written and removed after those rows are
// gone; a command that fails after copying removes its copies.

#include "tavrin/assets/commands.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <utility>

#include <common/json.hpp>
#include <common/log.hpp>
#include <common/result.hpp>
#include <common/utf8.hpp>
#include <common/uuid.hpp>

#include "tavrin/assets/storage.hpp"
#include "tavrin/database/commands.hpp"
#include "tavrin/database/pool.hpp"
#include "tavrin/sql/sql.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/storage/storage_paths.hpp"

namespace tavrin_app_lib::assets {

namespace {

namespace fs = std::filesystem;
using sql::Connection;
using sql::Pool;
using sql::SqlError;
using error::Error;
using storage::Library;

constexpr std::string_view kCommandsTarget = "tavrin_app_lib::assets::commands";

// The pool lookup shared by the commands below. Error::database goes along as the maker of the
// error, so a command that cannot get the pool fails before it reads or changes a row.
error::Result<Pool> pool_of(shell::App& app) {
  return database::managed_pool(app, Error::database);
}

// Gives an owned string, so the result does not depend on the argument's lifetime. Names are
// trimmed before they are tested for emptiness, which makes a name of blanks count as empty.
std::string trimmed(std::string_view s) { return std::string(storage_paths::trim_unicode(s)); }

// ---- the asset query

constexpr std::string_view kAssetSelect =
    "SELECT p.key, p.name, p.type, p.description, p.tags, p.scope, p.pipeline_project_id, p.created_at, "
    "p.updated_at, "
    "(SELECT i.key || '.' || i.ext FROM asset_images i WHERE i.asset_key = p.key "
    "ORDER BY i.sort_order ASC, i.created_at ASC LIMIT 1) AS thumbnail_file, "
    "EXISTS (SELECT 1 FROM asset_looks l WHERE l.asset_key = p.key AND l.gen_spec IS NOT NULL) AS has_gen_spec "
    "FROM assets p";

using AssetRow = std::tuple<std::string, std::string, std::string, std::string, std::string, std::string,
                            std::optional<std::string>, std::int64_t, std::int64_t, std::optional<std::string>,
                            std::int64_t>;

// The covers' folder of the library, as the text each cover's path starts with; none without a library.
std::optional<std::string> covers_root(const Library* lib) {
  // No value here means that the user data folder could not be found. thumbnail_into then leaves
  // each cover path empty instead of failing the asset.
  if (!lib) return std::nullopt;
  return lib->root_dir().native();
}

// The cover's path (the library's images_dir(key) / file) into `path`, "" when there is none or the
// stored names would leave the asset's folder. Joined as text: both names are plain, so no part needs
// splitting.
void thumbnail_into(std::string& path, const std::optional<std::string>& root, std::string_view key,
                    std::optional<std::string_view> file) {
  // The buffer belongs to the caller and may still hold the cover of the row before, so it is
  // cleared ahead of the early return. Without that, an asset with no images would show its
  // predecessor's cover.
  path.clear();
  if (!root || !file || !storage::is_plain_name(*file) || !storage::is_plain_name(key)) return;
  // The 9 is the most that is added to the three parts: one separator after the root and the eight
  // characters of "/images/". A single reservation therefore covers all the appends below.
  path.reserve(root->size() + key.size() + file->size() + 9);
  path = *root;
  // A separator is added just when the root lacks one. With root "/u/assets", key "k1" and file
  // "i1.png" the result is "/u/assets/k1/images/i1.png".
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path.append(key).append("/images/").append(*file);
  // The text of a path that is not its own text (common::path_text); most are, and keep their room.
  if (!common::valid_utf8(path) || path.find("\xEF\xBF\xBD") != std::string::npos) path = common::path_text(path);
}

// The error of a row whose tags another program damaged: it names the row and the field.
Error damaged_tags(std::string_view key) {
  return Error::database("assets " + std::string(key) + " 的 tags 解析失败: 不是文本的 JSON 列表");
}

// The tags as parse_tags reads them, into `tags` (whose strings keep their room from row to row); false
// for text that is not a list of texts. The form the commands store, a list of plain printable ASCII
// texts without spaces between them, is read here; any other text goes through the JSON parser.
bool tags_into(std::vector<std::string>& tags, std::string_view text) {
  // The characters that stand for themselves inside a JSON string. A quote would end the text and
  // a backslash would start an escape, so both are left out, as are control characters and all
  // bytes above 0x7e. A tag holding one of these, such as a Chinese word, sends the whole text to
  // the parser.
  const auto plain = [](char c) { return c >= 0x20 && c <= 0x7e && c != '"' && c != '\\'; };
  // n counts the tags read so far and doubles as the index of the next string to fill. It also
  // tells whether a comma must come first: none before the first tag, one before each later tag.
  std::size_t n = 0;
  bool simple = text.size() >= 2 && text.front() == '[' && text.back() == ']';
  // The bound i + 1 < size keeps i before the closing bracket. For ["a","b"], nine characters
  // long, i starts at 1, stands at 4 after the first tag and at 8 after the second, where the loop
  // ends with n = 2. For [] the loop does not run and n stays 0.
  for (std::size_t i = 1; simple && i + 1 < text.size();) {
    // The increment in this test steps over the comma, so the next branch already looks at the
    // opening quote. In ["a",] that step lands on the closing bracket, the next branch clears
    // simple, and the parser decides about the text.
    if (n && text[i++] != ',') simple = false;
    else if (i + 1 >= text.size() || text[i] != '"') simple = false;
    else {
      const std::size_t start = ++i;
      while (i + 1 < text.size() && plain(text[i])) ++i;
      if (i + 1 >= text.size() || text[i] != '"') simple = false;
      else {
        // Grows the list just when this row has more tags than the list already holds; otherwise
        // the existing string is overwritten and keeps its buffer.
        if (tags.size() <= n) tags.emplace_back();
        tags[n++].assign(text.substr(start, i - start));
        ++i;
      }
    }
  }
  // Cuts off tags left from a longer earlier row. If the previous row had three tags and this one
  // has one, the list shrinks to one here.
  if (simple) {
    tags.resize(n);
    return true;
  }
  // The quick reading may have overwritten some strings before it gave up. That does no harm on
  // success, because the parsed list replaces the whole vector; on failure the contents of tags
  // are not to be used.
  auto parsed = parse_tags(text);
  if (!parsed) return false;
  tags = std::move(*parsed);
  return true;
}

// Builds an Asset from a fully read row, for single lookups and for the rows read_asset cannot
// take directly. It takes the row's strings by moving them, so the row is spent afterwards.
error::Result<Asset> to_asset(AssetRow&& r, const std::optional<std::string>& covers) {
  // The names follow the column order of kAssetSelect. A column added or moved there must be
  // changed alike in AssetRow, in this binding and in the column numbers used by read_asset.
  auto& [key, name, type, description, tags, scope, project, created, updated, thumb, gen] = r;
  Asset a;
  // Tags and cover come first because both need key: the error names it and the cover path
  // contains it. Once key has been moved into the asset below, it can no longer be used for
  // either.
  auto parsed = parse_tags(tags);
  if (!parsed) return std::unexpected(damaged_tags(key));
  thumbnail_into(a.thumbnail_path, covers, key, thumb ? std::optional<std::string_view>(*thumb) : std::nullopt);
  a.key = std::move(key);
  a.name = std::move(name);
  a.asset_type = std::move(type);
  a.description = std::move(description);
  a.tags = std::move(*parsed);
  a.has_gen_spec = gen != 0;
  a.scope = std::move(scope);
  a.pipeline_project_id = std::move(project);
  a.created_at = created;
  a.updated_at = updated;
  return a;
}

// One row of the asset query into `a`, as to_asset makes it, with the row's texts copied into the
// strings `a` already has (a list read row by row allocates almost nothing per row). A row whose
// columns are not stored as the query's types are read goes through read_row, which refuses it as it
// refuses it everywhere else. False (and `a` unspecified) for a row whose tags another program damaged.
sql::SqlResult<bool> read_asset(const sql::Row& row, Asset& a, const std::optional<std::string>& covers) {
  using Storage = sql::Row::Storage;
  // Column numbers of kAssetSelect, counted from 0: 7 and 8 are the two times, 9 is the cover's
  // file name and 10 the has_gen_spec flag. The views are copied into the asset below, so nothing
  // of the row is kept once the function returns.
  const auto key = row.text_view(0), name = row.text_view(1), type = row.text_view(2), description = row.text_view(3),
             tags = row.text_view(4), scope = row.text_view(5), project = row.text_view(6), thumb = row.text_view(9);
  // Just two columns may be null: the project id (6), empty for an asset without a project, and
  // the cover file (9), empty for an asset without images. A null or a value of another storage
  // class anywhere else makes the row take the slower path.
  const bool as_typed = key && name && type && description && tags && scope && (project || row.is_null(6)) &&
                        row.storage(7) == Storage::Integer && row.storage(8) == Storage::Integer &&
                        (thumb || row.is_null(9)) && row.storage(10) == Storage::Integer;
  if (!as_typed) {
    // Two kinds of failure part here. An error from read_row is passed on and ends the caller's
    // reading, while a row that reads well but has damaged tags gives false, so that the caller
    // can leave out this row and go on.
    auto read = to_asset(TAVRIN_TRY(sql::read_row<AssetRow>(row)), covers);
    if (!read) return false;
    a = std::move(*read);
    return true;
  }
  thumbnail_into(a.thumbnail_path, covers, *key, thumb);
  a.key.assign(*key);
  a.name.assign(*name);
  a.asset_type.assign(*type);
  a.description.assign(*description);
  if (!tags_into(a.tags, *tags)) return false;
  a.has_gen_spec = TAVRIN_TRY(row.get<std::int64_t>(10)) != 0;
  a.scope.assign(*scope);
  // The reset matters because the asset is reused: without it, a global asset read after a project
  // asset would be written with the other one's project id.
  if (project) a.pipeline_project_id.emplace().assign(*project);
  else a.pipeline_project_id.reset();
  a.created_at = TAVRIN_TRY(row.get<std::int64_t>(7));
  a.updated_at = TAVRIN_TRY(row.get<std::int64_t>(8));
  return true;
}

// A row left out of the asset list, with a word in the log; the rest answers.
void log_left_out(const sql::Row& row) {
  // The key is the one thing that identifies the row in the log; "?" stands in when the column
  // gives no text.
  const auto key = row.text_view(0);
  common::log::warn(kCommandsTarget, "[Assets] 已跳过损坏的资产记录: {}", damaged_tags(key ? *key : std::string_view("?")).message());
}

using LookRow = std::tuple<std::string, std::string, std::string, std::optional<std::string>,
                           std::optional<std::string>, std::int64_t, std::int64_t>;
// The column order is shared by three places: the fields of LookRow, the structured binding in
// to_look, and the placeholders ?1 to ?7 of the insert in assets_add_look. All of them change
// together.
constexpr std::string_view kLookColumns = "key, asset_key, name, gen_spec, canvas_node_id, created_at, updated_at";

// The row's values are listed in the field order of AssetLook. The two times at the end have the
// same type, so swapping them would compile without complaint.
AssetLook to_look(LookRow&& r) {
  auto& [key, asset_key, name, gen_spec, node, created, updated] = r;
  return AssetLook{std::move(key), std::move(asset_key), std::move(name), std::move(gen_spec), std::move(node),
                   created, updated};
}

using ImageRow = std::tuple<std::string, std::string, std::string, std::string, std::int64_t, std::int64_t>;

// Turns an image row into the record with its file path. Unlike a cover, which becomes empty when
// its names are not plain, an image whose path cannot be formed is an error, and that error ends
// the call that asked for the list.
error::Result<AssetImage> row_to_image(const Library& lib, ImageRow&& r) {
  auto& [key, asset_key, look_key, ext, sort_order, created] = r;
  // The path is computed before the return statement moves the keys and the extension out of the
  // row.
  auto path = TAVRIN_TRY(lib.image_path(asset_key, key, ext));
  return AssetImage{std::move(key), std::move(asset_key), std::move(look_key), std::move(ext), sort_order,
                    storage_paths::path_text(path), created};
}

// Files copied by one call, removed again when the call fails.
struct Copies {
  // A reference, so the Library must outlive this object. The commands keep both as locals, with
  // the library declared first.
  const Library& lib;
  std::string asset_key;
  std::vector<std::pair<std::string, std::string>> files;  // image key, extension
  // A file that cannot be removed is logged and the loop goes on, so the caller can still return
  // the error that made the clean-up necessary. The list is not emptied; a second call is harmless
  // because a missing file counts as removed.
  void remove() const {
    for (const auto& [key, ext] : files)
      if (auto r = lib.remove_image_file(asset_key, key, ext); !r)
        common::log::warn(kCommandsTarget, "[assets] 清理已复制的图片失败 {}: {}", asset_key, r.error().display());
  }
};

// Copies each trimmed source path under a new image key; on the first failure removes what it copied.
error::Result<void> copy_sources(Copies& copies, const std::vector<std::string>& sources) {
  // Files are appended in the order of the sources, and the callers turn that position into the
  // sort order. The first source thus comes before the second in the asset's images.
  for (const auto& source : sources) {
    std::string key = new_key();
    auto ext = copies.lib.add_image_from_source(copies.asset_key, key, fs::path(trimmed(source)));
    if (!ext) {
      // Removes all files recorded in copies, not just those of this call.
      // assets_promote_to_global depends on this: it calls once for each look with the same
      // object, so a failure at the third look also clears the files of the first two.
      copies.remove();
      return std::unexpected(ext.error());
    }
    // Recorded after the copy succeeded, with the stored extension instead of the source's
    // spelling: a source "A.PNG" is entered as "png", which is the name the file has on disk.
    copies.files.emplace_back(std::move(key), std::move(*ext));
  }
  return {};
}

// Shared by the three commands that add pictures: create, add and promote. They bind key, asset,
// look, extension, sort order and time in this order.
constexpr std::string_view kInsertImage =
    "INSERT INTO asset_images (key, asset_key, look_key, ext, sort_order, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)";
// Both conditions are needed: the beat must use this asset and name this look. The row stays and
// just loses its look, so the beat still refers to the asset.
constexpr std::string_view kClearBeatLook =
    "UPDATE drama_beat_assets SET look_key = NULL WHERE asset_key = ?1 AND look_key = ?2";

}  // namespace

// ---------------------------------------------------------------------------------------------
// Shared functions

std::optional<std::vector<std::string>> parse_tags(std::string_view text) {
  // All or nothing: ["a",1] gives no value at all, not the list with "a". An empty array is a
  // valid result with no tags and must be told apart from the missing value.
  auto v = common::json::parse(text);
  if (!v || !v->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return std::nullopt;
    out.push_back(e.as_string());
  }
  return out;
}

// Writes no space after commas, which is the form tags_into can read without the JSON parser. A
// change of this layout would still read correctly, but each listed row would then take the slower
// way.
std::string dump_tags(const std::vector<std::string>& tags) {
  std::string out = "[";
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i) out.push_back(',');
    common::json::write_string(out, tags[i]);
  }
  out.push_back(']');
  return out;
}

error::Result<void> validate_type(std::string_view type) {
  // The text is compared as it stands, without trimming or folding case, so "Scene" and " scene"
  // are both refused. Callers store the same text they passed in here.
  if (type == "character" || type == "scene" || type == "prop" || type == "material") return {};
  return std::unexpected(Error::invalid_parameters("不支持的资产类型: " + std::string(type)));
}

std::int64_t now_ts() {
  // This is wall-clock time, which can be set back by the user or the system. Two calls in a row
  // may therefore give equal or even falling values, and the look and image lists add the key as a
  // last sorting rule.
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

// Version-7 UUIDs begin with their creation time, so sorting by key roughly follows creation. The
// text has just hexadecimal digits and hyphens and is therefore usable as a folder or file name in
// the library.
std::string new_key() { return common::Uuid::new_v7().to_string(); }

// The common read at the end of the creating and promoting commands, so they answer with what the
// tables now hold, including columns filled by defaults and the computed cover.
error::Result<Asset> fetch_asset(shell::App& app, std::string_view key) {
  auto pool = TAVRIN_TRY(pool_of(app));
  auto row = TAVRIN_TRY(pool.fetch_optional<AssetRow>(std::string(kAssetSelect) + " WHERE p.key = ?1", key));
  if (!row) return std::unexpected(Error::not_found("asset " + std::string(key)));
  // A library that cannot be found is not an error here: the asset is still returned, with an
  // empty cover path. write_assets_list differs and fails in that case.
  auto lib = storage::library(app);
  return to_asset(std::move(*row), covers_root(lib ? &*lib : nullptr));
}

// ---------------------------------------------------------------------------------------------
// Assets

namespace {
// Kept apart from kAssetSelect, which ends at its FROM clause so that a caller can append either
// this order or a WHERE on one key.
constexpr std::string_view kListOrder = " ORDER BY p.updated_at DESC";
}  // namespace

// Sends the list through read_asset and common::write one row at a time. After an error in the
// middle the closing bracket is not written, so the text produced until then is not a complete
// JSON array.
error::Result<void> write_assets_list(shell::App& app, shell::AnswerWriter& writer) {
  auto pool = TAVRIN_TRY(pool_of(app));
  auto lib = TAVRIN_TRY(storage::library(app));
  // One connection is held from the first row to the last, including the time the caller takes to
  // accept each piece of the answer.
  auto c = TAVRIN_TRY(pool.acquire());
  const auto covers = covers_root(&lib);
  // One asset reused for every row, written into the answer as soon as it is read, and the answer
  // handed on in pieces as it grows: no list of assets, and no whole answer held.
  Asset a;
  std::string& out = writer.text();
  out.push_back('[');
  // Counts the rows written, not the rows read. If the first of three rows is left out, the second
  // is written with no comma before it and the third with one, which keeps the array well formed.
  std::size_t rows = 0;
  TAVRIN_TRY_VOID(c->for_each(std::string(kAssetSelect).append(kListOrder), [&](const sql::Row& row) -> sql::SqlResult<void> {
    if (!TAVRIN_TRY(read_asset(row, a, covers))) {
      log_left_out(row);
      return {};
    }
    if (rows++) out.push_back(',');
    common::write(out, a);
    // A caller that went away stops the reading.
    if (!writer.pass_on())
      return std::unexpected(sql::SqlError(sql::SqlError::Kind::Database, 9 /* SQLITE_INTERRUPT */,
                                                "the caller stopped taking the answer"));
    return {};
  }));
  out.push_back(']');
  return {};
}

error::Result<Asset> assets_get(shell::App& app, const std::string& key) { return fetch_asset(app, key); }

// Creates the asset, its first look and its images together. All input is checked before the first
// file is copied, so a refused draft leaves nothing on disk or in the tables.
error::Result<Asset> assets_create(shell::App& app, const AssetDraft& draft, const std::vector<std::string>& images,
                                   const AssetLookDraft& look) {
  std::string name = trimmed(draft.name);
  if (name.empty()) return std::unexpected(Error::invalid_parameters("资产名称不能为空"));
  TAVRIN_TRY_VOID(validate_type(draft.asset_type));
  if (images.empty()) return std::unexpected(Error::invalid_parameters("至少需要一张图片"));
  std::string look_name = trimmed(look.name);
  if (look_name.empty()) return std::unexpected(Error::invalid_parameters("look 名称不能为空"));

  auto pool = TAVRIN_TRY(pool_of(app));
  auto lib = TAVRIN_TRY(storage::library(app));
  // The keys are made here and not by the database, because the asset key names the folder the
  // pictures are copied into before any row exists.
  const std::string asset_key = new_key(), look_key = new_key();
  const std::int64_t now = now_ts();
  const std::string tags = dump_tags(draft.tags);

  Copies copies{lib, asset_key, {}};
  if (auto c = copy_sources(copies, images); !c) {
    // copy_sources has already removed the files; this takes away the folder around them. Deleting
    // it whole is possible because the key was made in this call, so no other asset has files
    // there. A failure is logged, and the caller gets the copying error.
    if (auto r = lib.remove_asset_dir(asset_key); !r)
      common::log::warn(kCommandsTarget, "[assets] 删除资产目录失败 {}: {}", asset_key, r.error().display());
    return std::unexpected(c.error());
  }
  // One transaction, so a failed image insert does not leave an asset without pictures. The asset
  // row goes in first, then the look that names it, then the images that name both.
  auto written = pool.transaction([&](Connection& tx) -> error::Result<void> {
    TAVRIN_TRY_VOID(tx.execute("INSERT INTO assets (key, name, type, description, tags, created_at, updated_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                        asset_key, name, draft.asset_type, trimmed(draft.description), tags, now, now));
    TAVRIN_TRY_VOID(tx.execute("INSERT INTO asset_looks (key, asset_key, name, gen_spec, created_at, updated_at) "
                        "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                        look_key, asset_key, look_name, look.gen_spec, now, now));
    // The position becomes the sort order: three images get 0, 1 and 2. The cover is the image
    // with the lowest order, so the first picture in the list becomes the cover.
    for (std::size_t i = 0; i < copies.files.size(); ++i)
      TAVRIN_TRY_VOID(tx.execute(kInsertImage, copies.files[i].first, asset_key, look_key, copies.files[i].second,
                          static_cast<std::int64_t>(i), now));
    return {};
  });
  if (!written) {
    if (auto r = lib.remove_asset_dir(asset_key); !r)
      common::log::warn(kCommandsTarget, "[assets] 删除资产目录失败 {}: {}", asset_key, r.error().display());
    return std::unexpected(written.error());
  }
  return fetch_asset(app, asset_key);
}

// Changes the given fields and leaves the others. All values are checked and prepared before the
// transaction, which then does the update and reads the row back.
error::Result<Asset> assets_update(shell::App& app, const std::string& key, const AssetPatch& patch) {
  if (patch.asset_type) TAVRIN_TRY_VOID(validate_type(*patch.asset_type));
  std::optional<std::string> name;
  if (patch.name) {
    name = trimmed(*patch.name);
    if (name->empty()) return std::unexpected(Error::invalid_parameters("资产名称不能为空"));
  }
  const std::int64_t now = now_ts();
  std::optional<std::string> tags, description;
  // An empty tag list is a real change: it becomes the text [] and replaces the stored tags. An
  // empty description likewise clears the column. Just an absent value reaches the statement as
  // NULL, and COALESCE then keeps what is stored.
  if (patch.tags) tags = dump_tags(*patch.tags);
  if (patch.description) description = trimmed(*patch.description);
  auto pool = TAVRIN_TRY(pool_of(app));
  // A missing library is tolerated: the change goes through and the returned asset has an empty
  // cover path.
  auto lib = storage::library(app);
  const auto covers = covers_root(lib ? &*lib : nullptr);
  // The changed row is read back before the change is kept: a row it leaves unreadable (tags another
  // program damaged, and the patch does not replace them) is refused with nothing changed.
  std::optional<Asset> updated;
  TAVRIN_TRY_VOID(pool.transaction([&](Connection& tx) -> error::Result<void> {
    TAVRIN_TRY_VOID(tx.execute("UPDATE assets SET name = COALESCE(?1, name), type = COALESCE(?2, type), "
                        "description = COALESCE(?3, description), tags = COALESCE(?4, tags), updated_at = ?5 "
                        "WHERE key = ?6",
                        name, patch.asset_type, description, tags, now, key));
    // An unknown key is noticed here: the update then matches no row without being an error, and
    // this read finds none.
    auto row = TAVRIN_TRY(tx.fetch_optional<AssetRow>(std::string(kAssetSelect) + " WHERE p.key = ?1", key));
    if (!row) return std::unexpected(Error::not_found("asset " + key));
    updated = TAVRIN_TRY(to_asset(std::move(*row), covers));
    return {};
  }));
  // updated is set in the last step of the transaction body, so it has a value whenever the
  // transaction came back without an error.
  return std::move(*updated);
}

error::Result<void> assets_delete(shell::App& app, const std::string& key) {
  // A key that names no folder deletes nothing at all, rows included.
  auto lib = TAVRIN_TRY(storage::library(app));
  TAVRIN_TRY_VOID(lib.asset_dir(key));
  auto pool = TAVRIN_TRY(pool_of(app));
  // A project asset goes with its canvas node; one whose drama project is gone has no node left and
  // is deleted like a global asset.
  using ScopeRow = std::tuple<std::string, std::int64_t>;
  auto row = TAVRIN_TRY(pool.fetch_optional<ScopeRow>(
      "SELECT a.scope, a.pipeline_project_id IS NOT NULL AND EXISTS "
      "(SELECT 1 FROM drama_projects d WHERE d.id = a.pipeline_project_id) FROM assets a WHERE a.key = ?1",
      key));
  // With no row for the key the database part is skipped, but the folder is still removed below. A
  // call that deleted the rows and then failed on the folder can thus be repeated to finish the
  // work.
  if (row) {
    if (std::get<0>(*row) == "project" && std::get<1>(*row) != 0)
      return std::unexpected(Error::invalid_parameters(
          "资产 " + key + " 是项目资产（画布节点投影），请通过删除对应画布节点移除，勿直接删除"));
    TAVRIN_TRY_VOID(pool.transaction([&](Connection& tx) -> error::Result<void> {
      // Images, looks, the asset and the beats' references go in one transaction. The rows that
      // name the asset's images and looks are deleted before the asset row itself.
      TAVRIN_TRY_VOID(tx.execute("DELETE FROM asset_images WHERE asset_key = ?1", key));
      TAVRIN_TRY_VOID(tx.execute("DELETE FROM asset_looks WHERE asset_key = ?1", key));
      TAVRIN_TRY_VOID(tx.execute("DELETE FROM assets WHERE key = ?1", key));
      TAVRIN_TRY_VOID(tx.execute("DELETE FROM drama_beat_assets WHERE asset_key = ?1", key));
      return {};
    }));
  }
  // Comes after the rows are gone, so no row names a file that has already been deleted. An error
  // here is returned although the database part has been kept.
  return lib.remove_asset_dir(key);
}

// ---------------------------------------------------------------------------------------------
// Looks

error::Result<std::vector<AssetLook>> assets_list_looks(shell::App& app, const std::string& asset_key) {
  // The asset itself is not looked up, so an unknown key gives an empty list and not a NotFound
  // error. Looks come oldest first; assets_delete_by_node uses the same order to tell which look
  // is the first.
  auto pool = TAVRIN_TRY(pool_of(app));
  auto rows = TAVRIN_TRY(pool.fetch_all<LookRow>("SELECT " + std::string(kLookColumns) +
                                          " FROM asset_looks WHERE asset_key = ?1 ORDER BY created_at ASC, key ASC",
                                          asset_key));
  std::vector<AssetLook> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(to_look(std::move(r)));
  return out;
}

error::Result<AssetLook> assets_add_look(shell::App& app, const std::string& asset_key, const std::string& name,
                                         const std::optional<std::string>& gen_spec,
                                         const std::optional<std::string>& canvas_node_id) {
  std::string look_name = trimmed(name);
  if (look_name.empty()) return std::unexpected(Error::invalid_parameters("look 名称不能为空"));
  auto pool = TAVRIN_TRY(pool_of(app));
  // Checked ahead of the insert so that an unknown asset is reported as NotFound with its key.
  auto exists = TAVRIN_TRY(pool.fetch_optional<std::int64_t>("SELECT 1 FROM assets WHERE key = ?1", asset_key));
  if (!exists) return std::unexpected(Error::not_found("asset " + asset_key));
  AssetLook look{new_key(), asset_key, look_name, gen_spec, canvas_node_id, now_ts(), 0};
  // The second time is copied from the first instead of reading the clock again, so a new look has
  // equal creation and change times.
  look.updated_at = look.created_at;
  TAVRIN_TRY_VOID(pool.execute("INSERT INTO asset_looks (" + std::string(kLookColumns) +
                            ") VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                        look.key, look.asset_key, look.name, look.gen_spec, look.canvas_node_id, look.created_at,
                        look.updated_at));
  return look;
}

error::Result<AssetLook> assets_update_look(shell::App& app, const std::string& look_key,
                                            const std::optional<std::string>& name,
                                            const std::optional<std::string>& gen_spec) {
  // Stays without a value when no name is given, and COALESCE then keeps the stored one. A name
  // that is given but blank is refused, not treated as absent.
  std::optional<std::string> new_name;
  if (name) {
    new_name = trimmed(*name);
    if (new_name->empty()) return std::unexpected(Error::invalid_parameters("look 名称不能为空"));
  }
  auto pool = TAVRIN_TRY(pool_of(app));
  auto asset_key = TAVRIN_TRY(pool.fetch_optional<std::string>("SELECT asset_key FROM asset_looks WHERE key = ?1", look_key));
  if (!asset_key) return std::unexpected(Error::not_found("look " + look_key));
  const std::int64_t now = now_ts();
  // An absent gen_spec means "keep", so this command can replace a look's spec but cannot set it
  // back to NULL.
  TAVRIN_TRY_VOID(pool.execute("UPDATE asset_looks SET name = COALESCE(?1, name), gen_spec = COALESCE(?2, gen_spec), "
                        "updated_at = ?3 WHERE key = ?4",
                        new_name, gen_spec, now, look_key));
  // A change to a look also counts as a change to its asset, which moves the asset to the front of
  // the list, ordered by newest change.
  TAVRIN_TRY_VOID(pool.execute("UPDATE assets SET updated_at = ?1 WHERE key = ?2", now, *asset_key));
  auto row = TAVRIN_TRY(pool.fetch_optional<LookRow>(
      "SELECT " + std::string(kLookColumns) + " FROM asset_looks WHERE key = ?1", look_key));
  if (!row) return std::unexpected(Error::not_found("look " + look_key));
  return to_look(std::move(*row));
}

error::Result<void> assets_remove_look(shell::App& app, const std::string& look_key) {
  const std::int64_t now = now_ts();
  auto pool = TAVRIN_TRY(pool_of(app));
  auto asset_key = TAVRIN_TRY(pool.fetch_optional<std::string>("SELECT asset_key FROM asset_looks WHERE key = ?1", look_key));
  if (!asset_key) return std::unexpected(Error::not_found("look " + look_key));
  using Pair = std::tuple<std::string, std::string>;
  // Keys and extensions are read before the rows are deleted, because the file names can be built
  // from nothing else afterwards.
  auto images = TAVRIN_TRY(pool.fetch_all<Pair>("SELECT key, ext FROM asset_images WHERE look_key = ?1", look_key));
  if (!images.empty()) {
    // If the look holds as many images as the whole asset, removing it would leave the asset with
    // none. With 5 images in the asset, a look holding 3 may go and a look holding all 5 is
    // refused. A look without images skips this test.
    auto count = TAVRIN_TRY(pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM asset_images WHERE asset_key = ?1", *asset_key));
    if (count == static_cast<std::int64_t>(images.size()))
      return std::unexpected(Error::invalid_parameters("这是资产仅有的图片，请改删资产"));
  }
  TAVRIN_TRY_VOID(pool.transaction([&](Connection& tx) -> error::Result<void> {
    TAVRIN_TRY_VOID(tx.execute("DELETE FROM asset_images WHERE look_key = ?1", look_key));
    TAVRIN_TRY_VOID(tx.execute("DELETE FROM asset_looks WHERE key = ?1", look_key));
    TAVRIN_TRY_VOID(tx.execute("UPDATE assets SET updated_at = ?1 WHERE key = ?2", now, *asset_key));
    // Beats that named the look keep the asset as a whole.
    TAVRIN_TRY_VOID(tx.execute(kClearBeatLook, *asset_key, look_key));
    return {};
  }));
  // Without images there is no file to remove, so the library is not looked up and its absence
  // cannot fail the call.
  if (images.empty()) return {};
  auto lib = TAVRIN_TRY(storage::library(app));
  for (const auto& [key, ext] : images) TAVRIN_TRY_VOID(lib.remove_image_file(*asset_key, key, ext));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Images

error::Result<std::vector<AssetImage>> assets_list_images(shell::App& app, const std::string& asset_key) {
  auto pool = TAVRIN_TRY(pool_of(app));
  // Sorted by the same first two rules as the cover in kAssetSelect, so the image with the lowest
  // sort order leads. The key settles ties between images added in the same millisecond.
  auto rows = TAVRIN_TRY(pool.fetch_all<ImageRow>(
      "SELECT key, asset_key, look_key, ext, sort_order, created_at FROM asset_images WHERE asset_key = ?1 "
      "ORDER BY sort_order ASC, created_at ASC, key ASC",
      asset_key));
  std::vector<AssetImage> out;
  // Returns before the library is needed, so an asset without images gives an empty list even when
  // the user data folder is unavailable.
  if (rows.empty()) return out;
  auto lib = TAVRIN_TRY(storage::library(app));
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(TAVRIN_TRY(row_to_image(lib, std::move(r))));
  return out;
}

error::Result<std::vector<AssetImage>> assets_add_images(shell::App& app, const std::string& asset_key,
                                                         const std::string& look_key,
                                                         const std::vector<std::string>& source_paths) {
  if (source_paths.empty()) return std::unexpected(Error::invalid_parameters("source_paths 不能为空"));
  auto pool = TAVRIN_TRY(pool_of(app));
  // Both keys must match. A look that exists under another asset is reported as not found, which
  // keeps an image's asset_key and look_key in agreement.
  auto look = TAVRIN_TRY(pool.fetch_optional<std::string>("SELECT key FROM asset_looks WHERE key = ?1 AND asset_key = ?2",
                                                   look_key, asset_key));
  if (!look) return std::unexpected(Error::not_found("look " + look_key + " (asset " + asset_key + ")"));
  // MAX over no rows still gives one row, holding NULL. Hence a fetch of exactly one optional
  // value, not an optional row.
  auto max = TAVRIN_TRY(pool.fetch_one<std::optional<std::int64_t>>("SELECT MAX(sort_order) FROM asset_images WHERE asset_key = ?1",
                                                             asset_key));
  // New images go after all existing ones of the asset, whatever their look, so the cover does not
  // change. With a highest order of 4, three new images get 5, 6 and 7; an asset without images
  // starts at 0.
  const std::int64_t base = max ? *max + 1 : 0;
  const std::int64_t now = now_ts();
  auto lib = TAVRIN_TRY(storage::library(app));
  Copies copies{lib, asset_key, {}};
  TAVRIN_TRY_VOID(copy_sources(copies, source_paths));
  auto written = pool.transaction([&](Connection& tx) -> error::Result<void> {
    for (std::size_t i = 0; i < copies.files.size(); ++i)
      TAVRIN_TRY_VOID(tx.execute(kInsertImage, copies.files[i].first, asset_key, look_key, copies.files[i].second,
                          base + static_cast<std::int64_t>(i), now));
    TAVRIN_TRY_VOID(tx.execute("UPDATE assets SET updated_at = ?1 WHERE key = ?2", now, asset_key));
    return {};
  });
  if (!written) {
    // Takes away just the files copied by this call. The asset's folder stays, because it may hold
    // the images that were there before.
    copies.remove();
    return std::unexpected(written.error());
  }
  std::vector<AssetImage> out;
  out.reserve(copies.files.size());
  // The answer is built from the values just inserted, in the same order and with the same sort
  // numbers, without a second query.
  for (std::size_t i = 0; i < copies.files.size(); ++i)
    out.push_back(TAVRIN_TRY(row_to_image(lib, ImageRow{copies.files[i].first, asset_key, look_key, copies.files[i].second,
                                                        base + static_cast<std::int64_t>(i), now})));
  return out;
}

error::Result<void> assets_remove_image(shell::App& app, const std::string& image_key) {
  auto pool = TAVRIN_TRY(pool_of(app));
  using Found = std::tuple<std::string, std::string, std::string>;
  auto row = TAVRIN_TRY(pool.fetch_optional<Found>("SELECT asset_key, look_key, ext FROM asset_images WHERE key = ?1", image_key));
  if (!row) return std::unexpected(Error::not_found("image " + image_key));
  const auto& [asset_key, look_key, ext] = *row;
  // Counted over the asset, not the look: the last image of a look may be removed as long as
  // another look still has one.
  auto count = TAVRIN_TRY(pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM asset_images WHERE asset_key = ?1", asset_key));
  if (count < 2)
    return std::unexpected(Error::invalid_parameters("不能删除最后一张图片，如需移除请直接删除资产"));
  TAVRIN_TRY_VOID(pool.execute("DELETE FROM asset_images WHERE key = ?1", image_key));
  // Counted after the delete, so 0 means that the removed image was the look's last. The emptied
  // look then goes too, and beats naming it keep the asset alone. With one image in each of two
  // looks, removing either image also removes its look.
  auto left = TAVRIN_TRY(pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM asset_images WHERE look_key = ?1", look_key));
  if (left == 0) {
    TAVRIN_TRY_VOID(pool.execute("DELETE FROM asset_looks WHERE key = ?1", look_key));
    TAVRIN_TRY_VOID(pool.execute(kClearBeatLook, asset_key, look_key));
  }
  auto lib = TAVRIN_TRY(storage::library(app));
  TAVRIN_TRY_VOID(lib.remove_image_file(asset_key, image_key, ext));
  TAVRIN_TRY_VOID(pool.execute("UPDATE assets SET updated_at = ?1 WHERE key = ?2", now_ts(), asset_key));
  return {};
}

// Makes an image the cover by giving it a sort order below all others of its asset. The other rows
// keep their numbers, so their order among themselves is unchanged.
error::Result<void> assets_promote_image(shell::App& app, const std::string& image_key) {
  auto pool = TAVRIN_TRY(pool_of(app));
  auto asset_key = TAVRIN_TRY(pool.fetch_optional<std::string>("SELECT asset_key FROM asset_images WHERE key = ?1", image_key));
  if (!asset_key) return std::unexpected(Error::not_found("image " + image_key));
  auto min = TAVRIN_TRY(pool.fetch_one<std::optional<std::int64_t>>("SELECT MIN(sort_order) FROM asset_images WHERE asset_key = ?1",
                                                             *asset_key));
  // Orders may become negative. From 0, 1 and 2, promoting the last image gives it -1, and
  // promoting another afterwards gives that one -2. assets_add_images counts up from the highest
  // order and is not disturbed by this.
  const std::int64_t order = min ? *min - 1 : -1;
  TAVRIN_TRY_VOID(pool.execute("UPDATE asset_images SET sort_order = ?1 WHERE key = ?2", order, image_key));
  TAVRIN_TRY_VOID(pool.execute("UPDATE assets SET updated_at = ?1 WHERE key = ?2", now_ts(), *asset_key));
  return {};
}

// ---------------------------------------------------------------------------------------------
// Project assets

error::Result<Asset> assets_create_project(shell::App& app, const std::string& name, const std::string& asset_type,
                                           const std::string& pipeline_project_id, const std::string& look_name,
                                           const std::string& canvas_node_id) {
  std::string asset_name = trimmed(name);
  if (asset_name.empty()) return std::unexpected(Error::invalid_parameters("资产名称不能为空"));
  TAVRIN_TRY_VOID(validate_type(asset_type));
  std::string look = trimmed(look_name);
  // A blank look name gets this default, unlike in assets_create and assets_add_look, where it is
  // an error.
  if (look.empty()) look = "基础形象";
  std::string project = trimmed(pipeline_project_id);
  if (project.empty()) return std::unexpected(Error::invalid_parameters("pipeline_project_id 不能为空"));
  std::string node = trimmed(canvas_node_id);
  if (node.empty()) return std::unexpected(Error::invalid_parameters("canvas_node_id 不能为空"));
  const std::int64_t now = now_ts();
  const std::string asset_key = new_key(), look_key = new_key();
  auto pool = TAVRIN_TRY(pool_of(app));
  TAVRIN_TRY_VOID(pool.transaction([&](Connection& tx) -> error::Result<void> {
    // A project asset starts with no images, an empty description and no tags, so the fetch below
    // returns it with an empty cover path. No file or folder is touched, and the library is not
    // needed for the inserts.
    TAVRIN_TRY_VOID(tx.execute("INSERT INTO assets (key, name, type, description, tags, scope, pipeline_project_id, "
                        "created_at, updated_at) VALUES (?1, ?2, ?3, '', '[]', 'project', ?4, ?5, ?6)",
                        asset_key, asset_name, asset_type, project, now, now));
    TAVRIN_TRY_VOID(tx.execute("INSERT INTO asset_looks (key, asset_key, name, gen_spec, canvas_node_id, created_at, "
                        "updated_at) VALUES (?1, ?2, ?3, NULL, ?4, ?5, ?6)",
                        look_key, asset_key, look, node, now, now));
    return {};
  }));
  return fetch_asset(app, asset_key);
}

error::Result<Asset> assets_promote_to_global(shell::App& app, const std::string& asset_key,
                                              const std::vector<PromoteLookImages>& looks) {
  bool any = false;
  // One picture in total is enough; looks with an empty list are allowed and keep their rows
  // without new images.
  for (const auto& l : looks) any = any || !l.source_paths.empty();
  if (!any) return std::unexpected(Error::invalid_parameters("提升为全局资产至少需要一张图"));
  auto pool = TAVRIN_TRY(pool_of(app));
  auto lib = TAVRIN_TRY(storage::library(app));

  Copies copies{lib, asset_key, {}};
  std::vector<std::size_t> per_look;  // how many copies each look took, in order
  for (const auto& l : looks) {
    // The copies of all looks lie in one list, and per_look tells how to divide it again. Looks
    // with 2, 0 and 3 sources give the counts 2, 0 and 3 over five files.
    std::size_t before = copies.files.size();
    TAVRIN_TRY_VOID(copy_sources(copies, l.source_paths));
    per_look.push_back(copies.files.size() - before);
  }
  const std::int64_t now = now_ts();

  // Called on the spot, so that each error inside, from the scope check to the last update,
  // arrives at the single place below that removes the copied files.
  auto promoted = [&]() -> error::Result<void> {
    auto scope = TAVRIN_TRY(pool.fetch_optional<std::string>("SELECT scope FROM assets WHERE key = ?1", asset_key));
    if (!scope) return std::unexpected(Error::not_found("asset " + asset_key));
    if (*scope != "project") return std::unexpected(Error::invalid_parameters("仅项目资产可提升为全局"));
    return pool.transaction([&](Connection& tx) -> error::Result<void> {
      // Neither counter starts again at a new look. With counts 2, 0 and 3 the first look takes
      // files 0 and 1, the second is skipped, and the third takes files 2 to 4 with the sort
      // orders 2 to 4. The first picture copied gets order 0.
      std::int64_t order = 0;
      std::size_t next = 0;
      for (std::size_t li = 0; li < looks.size(); ++li) {
        if (per_look[li] == 0) continue;
        // Pictures go only under the asset's own looks: rows under another asset's look would be
        // deleted with that look and leave their files behind.
        auto owner = TAVRIN_TRY(tx.fetch_optional<std::string>("SELECT asset_key FROM asset_looks WHERE key = ?1",
                                                        looks[li].look_key));
        if (owner && *owner != asset_key)
          return std::unexpected(Error::invalid_parameters("look " + looks[li].look_key + " 不属于资产 " + asset_key));
        for (std::size_t k = 0; k < per_look[li]; ++k, ++next, ++order)
          TAVRIN_TRY_VOID(tx.execute(kInsertImage, copies.files[next].first, asset_key, looks[li].look_key,
                              copies.files[next].second, order, now));
      }
      // The scope is tested again in the statement itself, since the earlier check ran outside
      // this transaction. If another call promoted the asset in between, no row changes, and the
      // test below turns that into an error.
      auto changed = TAVRIN_TRY(tx.execute("UPDATE assets SET scope = 'global', pipeline_project_id = NULL, updated_at = ?1 "
                                    "WHERE key = ?2 AND scope = 'project'",
                                    now, asset_key));
      if (changed.rows_affected != 1)
        return std::unexpected(Error::invalid_parameters("资产已不是项目资产（可能已被提升）"));
      // A global asset has no canvas nodes. With the ids cleared, deleting one of the former nodes
      // finds no look in assets_delete_by_node and leaves the asset alone.
      TAVRIN_TRY_VOID(tx.execute("UPDATE asset_looks SET canvas_node_id = NULL, updated_at = ?1 WHERE asset_key = ?2", now,
                          asset_key));
      return {};
    });
  }();
  if (!promoted) {
    copies.remove();
    return std::unexpected(promoted.error());
  }
  return fetch_asset(app, asset_key);
}

// Removes what a canvas node stood for: a single look, or the whole asset when the node belonged
// to its first or sole look. The answer lists the nodes of the other looks that went with the
// asset, and is empty when just one look was removed.
error::Result<std::vector<std::string>> assets_delete_by_node(shell::App& app, const std::string& canvas_node_id) {
  const std::int64_t now = now_ts();
  auto pool = TAVRIN_TRY(pool_of(app));
  using Pair = std::tuple<std::string, std::string>;
  auto hit = TAVRIN_TRY(pool.fetch_optional<Pair>("SELECT key, asset_key FROM asset_looks WHERE canvas_node_id = ?1",
                                           canvas_node_id));
  // A node without a look is an ordinary case and gives an empty list, so repeating the call for a
  // node already handled is not an error.
  if (!hit) return std::vector<std::string>{};
  const auto& [look_key, asset_key] = *hit;
  using LookNode = std::tuple<std::string, std::optional<std::string>>;
  auto looks = TAVRIN_TRY(pool.fetch_all<LookNode>(
      "SELECT key, canvas_node_id FROM asset_looks WHERE asset_key = ?1 ORDER BY created_at ASC, key ASC", asset_key));
  // The looks are sorted oldest first, so the front one is the look the asset began with. With
  // looks A, B and C in that order, deleting A's node removes the asset and returns the nodes of B
  // and C; deleting B's node removes B alone.
  const bool whole = looks.size() < 2 || std::get<0>(looks.front()) == look_key;

  std::vector<std::string> others;
  std::vector<Pair> files;
  if (whole) {
    for (const auto& [key, node] : looks)
      if (key != look_key && node) others.push_back(*node);
    // Read ahead of the transaction, because the rows with the file names are gone after it.
    files = TAVRIN_TRY(pool.fetch_all<Pair>("SELECT key, ext FROM asset_images WHERE asset_key = ?1", asset_key));
    TAVRIN_TRY_VOID(pool.transaction([&](Connection& tx) -> error::Result<void> {
      TAVRIN_TRY_VOID(tx.execute("DELETE FROM asset_images WHERE asset_key = ?1", asset_key));
      TAVRIN_TRY_VOID(tx.execute("DELETE FROM asset_looks WHERE asset_key = ?1", asset_key));
      TAVRIN_TRY_VOID(tx.execute("DELETE FROM assets WHERE key = ?1", asset_key));
      TAVRIN_TRY_VOID(tx.execute("DELETE FROM drama_beat_assets WHERE asset_key = ?1", asset_key));
      return {};
    }));
  } else {
    // Just this look's files are collected; the asset, its other looks and their images stay.
    files = TAVRIN_TRY(pool.fetch_all<Pair>("SELECT key, ext FROM asset_images WHERE look_key = ?1", look_key));
    TAVRIN_TRY_VOID(pool.transaction([&](Connection& tx) -> error::Result<void> {
      TAVRIN_TRY_VOID(tx.execute("DELETE FROM asset_images WHERE look_key = ?1", look_key));
      TAVRIN_TRY_VOID(tx.execute("DELETE FROM asset_looks WHERE key = ?1", look_key));
      TAVRIN_TRY_VOID(tx.execute("UPDATE assets SET updated_at = ?1 WHERE key = ?2", now, asset_key));
      TAVRIN_TRY_VOID(tx.execute(kClearBeatLook, asset_key, look_key));
      return {};
    }));
  }
  // A whole asset goes through here even without images, since its folder may exist all the same.
  // A single look without images needs no library.
  if (!files.empty() || whole) {
    auto lib = TAVRIN_TRY(storage::library(app));
    for (const auto& [key, ext] : files) TAVRIN_TRY_VOID(lib.remove_image_file(asset_key, key, ext));
    if (whole) {
      // The rows and image files are gone by now, so a folder that cannot be removed is logged and
      // the caller still gets the list of nodes.
      if (auto r = lib.remove_asset_dir(asset_key); !r)
        common::log::warn(kCommandsTarget, "[assets] 删除资产目录失败 {}: {}", asset_key, r.error().display());
    }
  }
  return others;
}

error::Result<std::int64_t> assets_beat_ref_count(shell::App& app, const std::string& asset_key) {
  auto pool = TAVRIN_TRY(pool_of(app));
  // Counts rows, with or without a look named, and gives 0 for an unknown asset instead of a
  // NotFound error.
  return TAVRIN_TRY(pool.fetch_one<std::int64_t>("SELECT COUNT(*) FROM drama_beat_assets WHERE asset_key = ?1", asset_key));
}

// ---------------------------------------------------------------------------------------------
// Registration

void register_assets_commands(shell::CommandTable& t) {
  using shell::App;
  using shell::Mode;
  using std::optional;
  using std::string;
  using std::vector;
  // Every command reads the database and most touch the disk: they run on the blocking pool.
  // The list is written as its rows are read and handed to the caller in pieces as it is written.
  t.add(
      "assets_list", Mode::Blocking, {},
      [](App& app) -> error::Result<shell::Streamed<vector<Asset>>> {
        // Returns a function to be run later, when the answer is written. It holds the application
        // by reference, so the application must outlive the writing.
        return shell::Streamed<vector<Asset>>{[&app](shell::AnswerWriter& out) { return write_assets_list(app, out); }};
      },
      " 列出全部资产（最近更新在前）");
  // Here and below, the argument names stand in the same order as the handler's parameters after
  // the application; a parameter added to one must be added to the other at the same place.
  t.add("assets_get", Mode::Blocking, {"key"}, [](App& app, string key) { return assets_get(app, key); }, " 读取一个资产");
  t.add(
      "assets_create", Mode::Blocking, {"draft", "images", "look"},
      [](App& app, AssetDraft draft, vector<string> images, AssetLookDraft look) {
        return assets_create(app, draft, images, look);
      },
      " 新建全局资产：首个 look 与图片");
  t.add(
      "assets_create_project", Mode::Blocking, {"name", "asset_type", "pipeline_project_id", "look_name", "canvas_node_id"},
      [](App& app, string name, string asset_type, string pipeline_project_id, string look_name, string canvas_node_id) {
        return assets_create_project(app, name, asset_type, pipeline_project_id, look_name, canvas_node_id);
      },
      " 新建项目资产（画布节点投影）");
  t.add(
      "assets_update", Mode::Blocking, {"key", "patch"},
      [](App& app, string key, AssetPatch patch) { return assets_update(app, key, patch); }, " 修改资产");
  t.add("assets_delete", Mode::Blocking, {"key"}, [](App& app, string key) { return assets_delete(app, key); },
        " 删除全局资产及其文件");
  t.add(
      "assets_list_images", Mode::Blocking, {"asset_key"},
      [](App& app, string asset_key) { return assets_list_images(app, asset_key); }, " 按封面顺序列出资产图片");
  t.add(
      "assets_add_images", Mode::Blocking, {"asset_key", "look_key", shell::path_arg("source_paths")},
      [](App& app, string asset_key, string look_key, vector<string> source_paths) {
        return assets_add_images(app, asset_key, look_key, source_paths);
      },
      " 向 look 添加图片");
  t.add(
      "assets_remove_image", Mode::Blocking, {"image_key"},
      [](App& app, string image_key) { return assets_remove_image(app, image_key); }, " 删除一张图片");
  t.add(
      "assets_promote_image", Mode::Blocking, {"image_key"},
      [](App& app, string image_key) { return assets_promote_image(app, image_key); }, " 设为封面");
  t.add(
      "assets_list_looks", Mode::Blocking, {"asset_key"},
      [](App& app, string asset_key) { return assets_list_looks(app, asset_key); }, " 列出资产的 look");
  t.add(
      "assets_add_look", Mode::Blocking, {"asset_key", "name", "gen_spec", "canvas_node_id"},
      [](App& app, string asset_key, string name, optional<string> gen_spec, optional<string> canvas_node_id) {
        return assets_add_look(app, asset_key, name, gen_spec, canvas_node_id);
      },
      " 添加 look");
  t.add(
      "assets_update_look", Mode::Blocking, {"look_key", "name", "gen_spec"},
      [](App& app, string look_key, optional<string> name, optional<string> gen_spec) {
        return assets_update_look(app, look_key, name, gen_spec);
      },
      " 修改 look");
  t.add(
      "assets_remove_look", Mode::Blocking, {"look_key"},
      [](App& app, string look_key) { return assets_remove_look(app, look_key); }, " 删除 look 及其图片");
  t.add(
      "assets_delete_by_node", Mode::Blocking, {"canvas_node_id"},
      [](App& app, string canvas_node_id) { return assets_delete_by_node(app, canvas_node_id); },
      " 画布节点删除时移除其对应的 look 或资产");
  t.add(
      "assets_promote_to_global", Mode::Blocking, {"asset_key", "looks"},
      [](App& app, string asset_key, vector<PromoteLookImages> looks) {
        return assets_promote_to_global(app, asset_key, looks);
      },
      " 项目资产提升为全局资产");
  t.add(
      "assets_beat_ref_count", Mode::Blocking, {"asset_key"},
      [](App& app, string asset_key) { return assets_beat_ref_count(app, asset_key); }, " 引用该资产的分镜数");
}

}  // namespace tavrin_app_lib::assets
