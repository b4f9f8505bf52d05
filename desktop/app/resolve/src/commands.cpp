// The Resolve commands of the project browser and of Resolve's installation and configuration.

#include <common/log.hpp>
#include <common/result.hpp>

#include <tuple>

#include "common/utf8.hpp"
#include "resolve_client/assets.hpp"
#include "resolve_client/config.hpp"
#include "resolve_client/database/timeline.hpp"
#include "resolve_client/rpc/api.hpp"
#include "resolve_client/textplus.hpp"
#include "tavrin/lifecycle/diagnostics.hpp"
#include "tavrin/resolve/database_state.hpp"
#include "tavrin/resolve/textplus.hpp"
#include "tavrin/shell/builder.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/storage/user_data_dir.hpp"

namespace tavrin_app_lib::resolve {

namespace {

// Keeps order and number, so entry i of the result belongs to path i.
std::vector<std::string> path_texts(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(common::path_text(p.native()));
  return out;
}

}  // namespace

// Names one folder per asset type below "library" in the user data folder. When that folder can't
// be determined the result is an empty list, not an error, so the interface sees no failure.
std::vector<resolve_client::ImportAssetDirectory> list_import_asset_directories(shell::App& app) {
  auto dir = storage_paths::user_data_dir(app);
  if (!dir) return {};
  auto base = *dir / "library";
  std::vector<resolve_client::ImportAssetDirectory> out;
  using T = resolve_client::ImportAssetType;
  // The order here is the order of the returned list. A new asset type shows up only once it is
  // added to this list.
  for (T t : {T::ResolveProject, T::ResolveBin, T::ResolveExchange, T::FusionComposition, T::Lottie})
    out.push_back(resolve_client::ImportAssetDirectory::make(t, common::path_text((base / resolve_client::display_name(t)).native())));
  return out;
}

// Asks Resolve through the rpc interface on each call and keeps no copy. A failed call returns
// early with the client error turned into the application's own by to_app_error.
error::Result<std::string> get_resolve_version() {
  auto v = TAVRIN_TRY_MAP(resolve_client::rpc::api::get_version_string(), to_app_error);
  return v;
}

// Each entry gives the command's name, its mode, the names of its arguments, the handler and a
// description. The argument names cover only what the interface sends: App and State parameters
// are left out, so get_project_previews lists three names for six parameters. Keep the names in
// the order of the handler's remaining parameters.
void register_resolve_commands(shell::CommandTable& t) {
  using rdb::NameIdParam;

  // Fills the state that list_projects, active_project, list_media_pool and get_project_previews
  // read. Until it has succeeded once, the library is empty; active_project then does nothing and
  // the other three report that no library is active.
  t.add(
      "get_resolve_active_db", shell::without_settings(shell::Mode::Blocking), {},
      [](shell::State<ResolveDatabaseState> state) -> error::Result<void> {
        return get_resolve_active_db(*state);
      },
      " 使应用状态跟随达芬奇当前激活的项目库");

  t.add(
      "list_projects", shell::without_settings(shell::Mode::Blocking), {"paths"},
      [](shell::State<ResolveDatabaseState> state, std::vector<NameIdParam> paths) -> error::Result<std::vector<rdb::Project>> {
        return list_projects(*state, paths);
      },
      " 列出项目库某一层的项目与项目文件夹（最新在前）");

  // Returns nothing, so a project that could not be opened is not reported to the caller. On a
  // disk library, list_media_pool needs the pool opened here.
  t.add(
      "active_project", shell::without_settings(shell::Mode::Blocking), {"project_name", "folder_paths"},
      [](shell::State<ResolveDatabaseState> state, std::string project_name, std::vector<std::string> folder_paths) {
        active_project(*state, project_name, folder_paths);
      },
      " 打开磁盘项目库中选中项目的数据库（只读）");

  t.add(
      "get_project_previews", shell::Mode::Blocking, {"project_paths", "project_name", "project_id"},
      [](shell::App& app, shell::State<ResolveDatabaseState> state, shell::State<ProjectPreviewCache> cache,
         std::vector<NameIdParam> project_paths, std::string project_name,
         std::optional<common::Uuid> project_id) -> error::Result<std::vector<std::string>> {
        return get_project_previews(app, *state, *cache, project_paths, project_name, project_id);
      },
      " 项目的预览帧（data URL）");

  t.add(
      "list_media_pool", shell::without_settings(shell::Mode::Blocking), {"project_param", "mp_folder_id"},
      [](shell::App& app, shell::State<ResolveDatabaseState> state, std::optional<NameIdParam> project_param,
         std::optional<common::Uuid> mp_folder_id)
          -> error::Result<std::tuple<std::vector<rdb::MpFolder>, std::vector<rdb::MpMedia>>> {
        auto listing = TAVRIN_TRY(list_media_pool(app, *state, project_param, mp_folder_id));
        // The interface receives a pair by position, folders first and media second, so swapping
        // them changes the command's result.
        return std::make_tuple(std::move(listing.folders), std::move(listing.media));
      },
      " 从项目库读取媒体池的文件夹与片段");

  t.add(
      "list_import_asset_directories", shell::Mode::Async, {},
      [](shell::App& app) { return list_import_asset_directories(app); }, " 导入资源的目录");

  t.add(
      "list_resolve_asset_directories", shell::without_settings(shell::Mode::Async), {},
      []() -> error::Result<std::vector<resolve_client::ResolveAssetDirectory>> {
        auto r = TAVRIN_TRY_MAP(resolve_client::list_resolve_asset_directories(), to_app_error);
        return r;
      },
      " 达芬奇内置资源目录");

  t.add(
      "get_resolve_media_storage_list", shell::without_settings(shell::Mode::Blocking), {},
      [] { return path_texts(resolve_client::get_resolve_media_storage_list()); },
      " 达芬奇的媒体存储目录");

  t.add(
      "get_media_storage_locations", shell::without_settings(shell::Mode::Blocking), {},
      [] { return path_texts(resolve_client::get_media_storage_locations()); },
      " 媒体存储目录与已挂载的卷");

  t.add(
      "get_resolve_db_list", shell::without_settings(shell::Mode::Blocking), {},
      []() -> error::Result<std::vector<resolve_client::DbConnection>> {
        auto r = TAVRIN_TRY_MAP(resolve_client::get_resolve_db_list(), to_app_error);
        return r;
      },
      " 达芬奇的项目库列表");

  t.add(
      "get_resolve_user_conf", shell::without_settings(shell::Mode::Blocking), {},
      []() -> error::Result<resolve_client::UserPreferences> {
        auto r = TAVRIN_TRY_MAP(resolve_client::get_resolve_user_conf(), to_app_error);
        return r;
      },
      " 达芬奇的用户偏好（界面语言）");

  t.add(
      "get_resolve_version", shell::without_settings(shell::Mode::Blocking), {},
      []() -> error::Result<std::string> { return get_resolve_version(); },
      " 正在运行的达芬奇的版本");

  t.add(
      "get_system_fonts", shell::without_settings(shell::Mode::Sync), {},
      [] {
        std::vector<textplus::FontFamily> out;
        // Converts to the application's own FontFamily, the one declared as a record in
        // textplus.hpp.
        for (const auto& f : resolve_client::textplus::get_system_fonts()) out.push_back(textplus::FontFamily::from(f));
        return out;
      },
      " 系统已安装的字体族");
}

// None of these types appears in the signature of a command registered above, so each one is
// exported by name.
void export_resolve_types(shell::Builder& b) {
  b.export_type<textplus::Style>();
  b.export_type<textplus::Speaker>();
  b.export_type<textplus::ColorModifier>();
  b.export_type<resolve_client::database::timeline::TimelineAudioTrack>();
}

// Hands the diagnostics export a callback instead of a version text, so Resolve is asked when the
// callback runs and not at start-up. database_state.cpp declares this function itself and calls it
// from manage_resolve_states, so a changed signature must be changed there too.
void manage_version_source(shell::App& app) {
  app.manage(std::make_shared<diagnostics::ResolveVersionSource>(diagnostics::ResolveVersionSource{
      []() -> std::optional<std::string> {
        auto v = resolve_client::rpc::api::get_version_string();
        // The reason for the failure is dropped here: the export learns only that no version is
        // known.
        if (!v) return std::nullopt;
        return std::move(*v);
      }}));
}

}  // namespace tavrin_app_lib::resolve
