/*
 * Describes two parallel families of asset, each made of a scoped enum of kinds, a display_name
 * overload and a record that ties a kind to its location. Records can be built from a kind and its
 * location through make, and list_resolve_asset_directories returns those of the first family or
 * an error. The TAVRIN macro after each type lists its members again, so the type and its macro
 * have to be changed together.
 */
#pragma once
// The kinds of asset installed into Resolve's folders, the kinds of project
// resource imported into it, and where Resolve keeps each kind.

#include <common/record_decl.hpp>
#include "common/result.hpp"

#include <expected>
#include <string>
#include <vector>

#include "resolve_client/error.hpp"

namespace resolve_client {

// The enumerators count from 0 while the Proto numbers noted below start at 1: FusionTemplate is 0
// here and 1 there, Ograf 10 and 11. A plain cast between the two would therefore be off by one.
enum class AssetType {
  FusionTemplate, FusionFuse, FusionMacro, FusionModule, Script, Lut, Dctl, Aces, Ofx, WorkflowPlugin, Ograf,
};
TAVRIN_ENUM(AssetType, "resolve_client",
            " 安装资源类型 - DaVinci Resolve 内置资源目录\n\n 对应 Proto: `common.types.v1.ResolveAssetType`\n"
            " 序列化为 camelCase 字符串，Proto 使用数字值",
            TAVRIN_VARIANT_DOC(FusionTemplate, "fusionTemplate", " Proto: RESOLVE_ASSET_TYPE_FUSION_TEMPLATE = 1"),
            TAVRIN_VARIANT_DOC(FusionFuse, "fusionFuse", " Proto: RESOLVE_ASSET_TYPE_FUSION_FUSE = 2"),
            TAVRIN_VARIANT_DOC(FusionMacro, "fusionMacro", " Proto: RESOLVE_ASSET_TYPE_FUSION_MACRO = 3"),
            TAVRIN_VARIANT_DOC(FusionModule, "fusionModule", " Proto: RESOLVE_ASSET_TYPE_FUSION_MODULE = 4"),
            TAVRIN_VARIANT_DOC(Script, "script", " Proto: RESOLVE_ASSET_TYPE_SCRIPT = 5"),
            TAVRIN_VARIANT_DOC(Lut, "lut", " Proto: RESOLVE_ASSET_TYPE_LUT = 6"),
            TAVRIN_VARIANT_DOC(Dctl, "dctl", " Proto: RESOLVE_ASSET_TYPE_DCTL = 7"),
            TAVRIN_VARIANT_DOC(Aces, "aces", " Proto: RESOLVE_ASSET_TYPE_ACES = 8"),
            TAVRIN_VARIANT_DOC(Ofx, "ofx", " Proto: RESOLVE_ASSET_TYPE_OFX = 9"),
            TAVRIN_VARIANT_DOC(WorkflowPlugin, "workflowPlugin", " Proto: RESOLVE_ASSET_TYPE_WORKFLOW_PLUGIN = 10"),
            TAVRIN_VARIANT_DOC(Ograf, "ograf",
                               " Proto: RESOLVE_ASSET_TYPE_OGRAF = 11 (OGraf HTML 图文模板，装到 Fusion/Templates/Edit/Titles/OGraf/)"));

// Here too the values run one below the Proto numbers, from ResolveProject, 0 against 1, to
// FusionComposition, 3 against 4. Lottie has no Proto number noted.
enum class ImportAssetType { ResolveProject, ResolveBin, ResolveExchange, FusionComposition, Lottie };
TAVRIN_ENUM(ImportAssetType, "resolve_client",
            " 导入资源类型 - 可下载导入的项目资源\n\n 对应 Proto: `common.types.v1.ResolveImportAssetType`\n"
            " 序列化为 camelCase 字符串，Proto 使用数字值",
            TAVRIN_VARIANT_DOC(ResolveProject, "resolveProject", " Proto: RESOLVE_IMPORT_ASSET_TYPE_PROJECT = 1"),
            TAVRIN_VARIANT_DOC(ResolveBin, "resolveBin", " Proto: RESOLVE_IMPORT_ASSET_TYPE_BIN = 2"),
            TAVRIN_VARIANT_DOC(ResolveExchange, "resolveExchange", " Proto: RESOLVE_IMPORT_ASSET_TYPE_EXCHANGE = 3"),
            TAVRIN_VARIANT_DOC(FusionComposition, "fusionComposition",
                               " Proto: RESOLVE_IMPORT_ASSET_TYPE_FUSION_COMP = 4"),
            TAVRIN_VARIANT_DOC(Lottie, "lottie", " Lottie 动画导入目录（Resolve 21 原生支持 .json/.lottie）"));

// Scoped enums do not convert to each other or from int, so the argument's type alone picks the
// overload.
const char* display_name(AssetType t);
const char* display_name(ImportAssetType t);

struct ResolveAssetDirectory {
  std::string name;
  // A list, since one kind may be kept in several folders. Order carries meaning, so it has to
  // survive copying and editing.
  std::vector<std::string> paths;
  // The default is merely the first kind; a record built without make does not show that its kind
  // was left unset.
  AssetType asset_type = AssetType::FusionTemplate;
  static ResolveAssetDirectory make(AssetType type, std::vector<std::string> paths);
  // Compares all fields, and paths element by element: the same folders in another order make
  // unequal records.
  bool operator==(const ResolveAssetDirectory&) const = default;
};
// A field added to the struct has to be added here by hand, whereas the defaulted comparison picks
// it up by itself.
TAVRIN_RECORD(ResolveAssetDirectory, "resolve_client", "",
              TAVRIN_FIELD(name), TAVRIN_FIELD(paths), TAVRIN_FIELD(asset_type));

// Differs from the record above in holding a single path, so code that handles both cannot treat
// their locations alike.
struct ImportAssetDirectory {
  std::string name;
  std::string path;
  ImportAssetType asset_type = ImportAssetType::ResolveProject;
  static ImportAssetDirectory make(ImportAssetType type, std::string path);
  bool operator==(const ImportAssetDirectory&) const = default;
};
TAVRIN_RECORD(ImportAssetDirectory, "resolve_client", "",
              TAVRIN_FIELD(name), TAVRIN_FIELD(path), TAVRIN_FIELD(asset_type));

// The ten asset folders, most general path first. Never fails.
common::Expected<std::vector<ResolveAssetDirectory>, error::Error> list_resolve_asset_directories();

}  // namespace resolve_client
