#include "resolve_client/assets.hpp"
#include "common/result.hpp"
#include "common/utf8.hpp"

#include "resolve_client/paths.hpp"

namespace resolve_client {

const char* display_name(AssetType t) {
  switch (t) {
    case AssetType::FusionTemplate: return "Fusion Templates";
    case AssetType::FusionFuse: return "Fusion Fuse";
    case AssetType::FusionMacro: return "Fusion Macros";
    case AssetType::FusionModule: return "Fusion Modules";
    case AssetType::Script: return "Script";
    case AssetType::Lut: return "LUT";
    case AssetType::Dctl: return "DCTL";
    case AssetType::Aces: return "ACES";
    case AssetType::Ofx: return "OFX Plugins";
    case AssetType::WorkflowPlugin: return "Workflow Integration Plugins";
    case AssetType::Ograf: return "OGraf Templates";
  }
  return "";
}

const char* display_name(ImportAssetType t) {
  switch (t) {
    case ImportAssetType::ResolveProject: return "DaVinci Resolve Project";
    case ImportAssetType::ResolveBin: return "DaVinci Resolve Bin";
    case ImportAssetType::ResolveExchange: return "DaVinci Resolve eXchange";
    case ImportAssetType::FusionComposition: return "Fusion Composition";
    case ImportAssetType::Lottie: return "Lottie Animation";
  }
  return "";
}

ResolveAssetDirectory ResolveAssetDirectory::make(AssetType type, std::vector<std::string> paths) {
  return {display_name(type), std::move(paths), type};
}

ImportAssetDirectory ImportAssetDirectory::make(ImportAssetType type, std::string path) {
  return {display_name(type), std::move(path), type};
}

common::Expected<std::vector<ResolveAssetDirectory>, error::Error> list_resolve_asset_directories() {
  auto fusion = [](const char* rel) {
    std::vector<std::string> out;
    for (const auto& p : paths::fusion_dirs(rel)) out.push_back(common::path_text(p.native()));
    return out;
  };
  std::string lut = common::path_text(paths::resolve_lut_dir().native());
  auto support = paths::resolve_support_dir();
  std::vector<ResolveAssetDirectory> out;
  out.push_back(ResolveAssetDirectory::make(AssetType::FusionTemplate, fusion("Templates")));
  out.push_back(ResolveAssetDirectory::make(AssetType::FusionFuse, fusion("Fuses")));
  out.push_back(ResolveAssetDirectory::make(AssetType::FusionMacro, fusion("Macros")));
  out.push_back(ResolveAssetDirectory::make(AssetType::FusionModule, fusion("Modules")));
  out.push_back(ResolveAssetDirectory::make(AssetType::Script, fusion("Scripts")));
  out.push_back(ResolveAssetDirectory::make(AssetType::Lut, {lut}));
  out.push_back(ResolveAssetDirectory::make(AssetType::Dctl, {lut}));
  out.push_back(ResolveAssetDirectory::make(
      AssetType::Aces, support ? std::vector<std::string>{common::path_text((*support / "ACES Transforms").native())}
                               : std::vector<std::string>{}));
  out.push_back(ResolveAssetDirectory::make(AssetType::Ofx, {common::path_text(paths::ofx_dir().native())}));
  out.push_back(ResolveAssetDirectory::make(AssetType::WorkflowPlugin, {common::path_text(paths::workflow_plugins_dir().native())}));
  return out;
}

}  // namespace resolve_client
