// Workflow packages: the document ("project.json") that carries a project with its graph and canvas
// assets, the rules that strip run-time keys from node data, and the reader of both package forms (a
// zip holding "project.json" and the image files, or the plain JSON document).
//
// A package is outside input. The reader opens every zip entry (so an encrypted one fails at once)
// but reads only "project.json"; image entries are read one at a time when they are written, each
// bounded by its declared and by its inflated size.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"
#include "common/record_decl.hpp"
#include "common/result.hpp"
#include "common/zip.hpp"

namespace tavrin_app_lib::ai_workflow::import_export {

inline constexpr std::uint32_t kSchemaVersion = 2;
inline constexpr std::string_view kProjectEntry = "project.json";

struct ExportProjectMeta {
  std::string name;
  std::string description;
  std::string cover_color;
  double viewport_x = 0;
  double viewport_y = 0;
  double viewport_zoom = 1;
};
TAVRIN_RECORD(ExportProjectMeta, "tavrin_app_lib::ai_workflow::import_export", " 导出包中的项目设置",
    TAVRIN_FIELD(name), TAVRIN_FIELD(description), TAVRIN_FIELD(cover_color), TAVRIN_FIELD(viewport_x),
    TAVRIN_FIELD(viewport_y), TAVRIN_FIELD(viewport_zoom));

struct ExportNode {
  std::string id;
  std::string node_type;
  double position_x = 0;
  double position_y = 0;
  std::optional<double> width;
  std::optional<double> height;
  common::json::Value data;
};
TAVRIN_RECORD(ExportNode, "tavrin_app_lib::ai_workflow::import_export", " 导出包中的节点", TAVRIN_FIELD(id),
    TAVRIN_FIELD(node_type), TAVRIN_FIELD(position_x), TAVRIN_FIELD(position_y), TAVRIN_FIELD(width),
    TAVRIN_FIELD(height), TAVRIN_FIELD(data));

struct ExportEdge {
  std::string id;
  std::string source_node_id;
  std::string source_port;
  std::string target_node_id;
  std::string target_port;
  double sort_order = 0;
};
TAVRIN_RECORD(ExportEdge, "tavrin_app_lib::ai_workflow::import_export", " 导出包中的连线", TAVRIN_FIELD(id),
    TAVRIN_FIELD(source_node_id), TAVRIN_FIELD(source_port), TAVRIN_FIELD(target_node_id),
    TAVRIN_FIELD(target_port), TAVRIN_FIELD(sort_order));

struct ExportAssetLook {
  std::string key;
  std::string name;
  std::optional<std::string> gen_spec;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
};
TAVRIN_RECORD(ExportAssetLook, "tavrin_app_lib::ai_workflow::import_export", " 导出包中资产的 look",
    TAVRIN_FIELD(key), TAVRIN_FIELD(name), TAVRIN_FIELD(gen_spec), TAVRIN_FIELD(created_at),
    TAVRIN_FIELD(updated_at));

struct ExportAssetImage {
  std::string key;
  std::string look_key;
  std::string ext;
  std::int64_t sort_order = 0;
  std::int64_t created_at = 0;
};
TAVRIN_RECORD(ExportAssetImage, "tavrin_app_lib::ai_workflow::import_export", " 导出包中资产的图片",
    TAVRIN_FIELD(key), TAVRIN_FIELD(look_key), TAVRIN_FIELD(ext), TAVRIN_FIELD(sort_order),
    TAVRIN_FIELD(created_at));

struct ExportAsset {
  std::string key;
  std::string name;
  std::string asset_type;
  std::string description;
  std::vector<std::string> tags;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::vector<ExportAssetLook> looks;
  std::vector<ExportAssetImage> images;
};
TAVRIN_RECORD(ExportAsset, "tavrin_app_lib::ai_workflow::import_export", " 导出包中的画布资产",
    TAVRIN_FIELD(key), TAVRIN_FIELD(name), TAVRIN_FIELD(asset_type), TAVRIN_FIELD(description),
    TAVRIN_FIELD(tags), TAVRIN_FIELD(created_at), TAVRIN_FIELD(updated_at), TAVRIN_FIELD(looks),
    TAVRIN_FIELD(images));

// The document of a package.
struct ExportEnvelope {
  std::uint32_t schema_version = kSchemaVersion;
  std::string app_version;
  std::int64_t exported_at = 0;
  ExportProjectMeta project;
  std::vector<ExportNode> nodes;
  std::vector<ExportEdge> edges;
  std::vector<ExportAsset> assets;
};
TAVRIN_RECORD(ExportEnvelope, "tavrin_app_lib::ai_workflow::import_export", " 工作流导出包",
    TAVRIN_FIELD(schema_version), TAVRIN_FIELD(app_version), TAVRIN_FIELD(exported_at), TAVRIN_FIELD(project),
    TAVRIN_FIELD(nodes), TAVRIN_FIELD(edges), TAVRIN_FIELD(assets));
TAVRIN_RECORD_COMPILED(ExportEnvelope);

// ---- node data

// Keys of node data that hold run-time state: removed when a project is cloned.
inline constexpr std::string_view kCloneRemovedKeys[] = {"output", "cells", "batch_cells", "firstFramePath",
                                                         "lastFramePath", "lastSummary", "error", "status"};
// Removed when a project is exported, and from imported node data: the run-time keys and the local
// file of an image.
inline constexpr std::string_view kExportRemovedKeys[] = {"output",      "cells",  "batch_cells", "firstFramePath",
                                                          "lastFramePath", "lastSummary", "error", "status",
                                                          "filePath",    "fileName"};

// Repeated keys of an object collapse into one member, at the first one's place with the last one's
// value (the way a parsed map keeps them). Nested objects are left alone.
void collapse_repeated_keys(common::json::Object& object);
// Removes `key` if present: the object's last member moves into its place, the others keep their order.
void swap_remove(common::json::Object& object, std::string_view key);
// Applies swap_remove for each key, in order.
void swap_remove_all(common::json::Object& object, std::span<const std::string_view> keys);
// The data text parsed, with the export's keys removed; text that does not parse gives {}, a value
// that is not an object comes back unchanged.
common::json::Value strip_node_data_for_export(std::string_view data);
// The envelope as written into packages: two-space indent, no trailing newline.
std::string envelope_text(const ExportEnvelope& envelope);

// ---- reading

// Bounds on what one package may make the reader hold or write.
struct PackageLimits {
  std::uint64_t project_json = 64ull << 20;   // "project.json", or the whole plain file
  std::uint64_t image = 64ull << 20;          // one image entry
  std::uint64_t total_images = 2ull << 30;    // every image entry of one import together
};

enum class PackageFailure {
  OpenFile,        // the file cannot be opened
  ReadHeader,      // its first bytes cannot be read (code set)
  InvalidZip,      // not a readable zip archive
  EntryOpen,       // an entry cannot be opened (encrypted, unknown method)
  EntryRead,       // an entry's bytes cannot be read
  MissingProject,  // no "project.json"
  ReadPlain,       // the plain file cannot be read
  TooLarge,        // "project.json" past its bound
  BadEnvelope,     // not a valid envelope
  Version,         // schemaVersion other than 2
};
struct PackageError {
  PackageFailure kind;
  std::string message;  // the full text for the user
  std::error_code code;
};

// A package read in phase one: its document and, for the zip form, the open archive and its entries.
struct Package {
  // The nodes' data is not in `envelope` (each node's `data` is null there): it is in `node_data`, one
  // compact JSON text per node in the same order, as common::json::dump writes it.
  ExportEnvelope envelope;
  std::vector<std::string> node_data;
  bool zip_form = false;
  std::optional<common::zip::Reader> zip;
  std::map<std::string, std::uint64_t, std::less<>> entries;  // entry name to index; the later of two wins
};

// True when the file's first four bytes are the zip local header signature (one read).
common::Expected<bool, PackageError> is_zip_file(const std::filesystem::path& path);
// Reads a package file: the form by its first bytes, the document parsed and its version checked.
common::Expected<Package, PackageError> read_package(const std::filesystem::path& path,
                                                                const PackageLimits& limits = {});
// The same for a package in memory (the bytes must outlive the package).
common::Expected<Package, PackageError> read_package_bytes(std::span<const std::byte> bytes,
                                                                      const PackageLimits& limits = {});
// The text of a package's document checked as an envelope of the supported version.
common::Expected<ExportEnvelope, PackageError> parse_envelope(std::string_view text);
// The same, with each node's data left out of the envelope and given as its compact text instead
// (`node_data`, in node order): the document is never held as a whole, so a package costs a small
// multiple of its size in memory whatever it holds. `text` is released once read.
common::Expected<ExportEnvelope, PackageError> parse_envelope(std::string&& text, std::vector<std::string>& node_data);
// A node's data as an import stores it, from its compact text: repeated keys collapsed (the first
// place, the last value), "parentNode" through `ids`, the keys an export removes left out; the text
// of anything but an object as it is.
std::string imported_node_data_text(std::string_view compact,
                                    const std::unordered_map<std::string, std::string>& ids);
// The entry name of an image file: "assets/{asset}/images/{image}.{ext}".
std::string image_entry_name(std::string_view asset_key, std::string_view image_key, std::string_view ext);

// A path as the user reads it in messages: quoted, with quotes and backslashes escaped.
std::string quoted_path(const std::filesystem::path& path);

}  // namespace tavrin_app_lib::ai_workflow::import_export
