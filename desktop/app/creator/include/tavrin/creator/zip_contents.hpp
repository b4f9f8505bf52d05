// Product types and resource types of content packs, the path classifier, and the inspection of a
// product zip (its entries, its manifest, the resource types it holds) with the check against a product
// type. Nothing here needs the shell: the fuzz target of the inspection links it alone.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/record_decl.hpp"
#include "common/result.hpp"
#include "common/zip.hpp"

namespace tavrin_app_lib::creator {

struct ZipFileItem {
  std::string name;
  std::string path;
  bool is_directory = false;
  std::uint64_t size = 0;
};
TAVRIN_RECORD(ZipFileItem, "tavrin_app_lib::creator", " ZIP 包内的文件项",
              TAVRIN_FIELD_DOC(name, " 文件名（不含路径）"),
              TAVRIN_FIELD_DOC(path, " 在 ZIP 内的相对路径"),
              TAVRIN_FIELD_DOC(is_directory, " 是否是目录"),
              TAVRIN_FIELD_DOC(size, " 文件大小（字节）"));

struct DetectedResourceType {
  std::string resource_type;
  std::vector<std::string> files;
  std::string source_dir;
};
TAVRIN_RECORD(DetectedResourceType, "tavrin_app_lib::creator", " 检测到的资源类型信息",
              TAVRIN_FIELD_DOC(resource_type, " 资源类型（lut, fuse, module, macro, script, template, ofx 等）"),
              TAVRIN_FIELD_DOC(files, " 该类型的文件列表"),
              TAVRIN_FIELD_DOC(source_dir, " 源目录（如 Fuses/, Modules/Lua/）"));

struct ReadZipContentsResult {
  std::string zip_path;
  std::vector<ZipFileItem> files;
  std::uint64_t file_count = 0;
  bool has_manifest = false;
  std::vector<DetectedResourceType> detected_resource_types;
  bool is_composite_structure = false;
};
TAVRIN_RECORD(ReadZipContentsResult, "tavrin_app_lib::creator", " 读取 ZIP 包内容结果",
              TAVRIN_FIELD_DOC(zip_path, " ZIP 文件路径"),
              TAVRIN_FIELD_DOC(files, " ZIP 内的文件列表"),
              TAVRIN_FIELD_DOC(file_count, " 文件总数（不含目录）"),
              TAVRIN_FIELD_DOC(has_manifest, " 是否已包含 manifest.json"),
              TAVRIN_FIELD_DOC(detected_resource_types, " 检测到的资源类型列表"),
              TAVRIN_FIELD_DOC(is_composite_structure,
                               " 是否具有复合类型结构（包含多种资源类型的目录结构）"));

struct ZipValidationResult {
  bool valid = false;
  std::vector<std::string> detected_types;
  std::vector<std::string> allowed_types;
  std::vector<std::string> invalid_types;
  std::optional<std::string> error_message;
  bool is_composite_product = false;
  bool has_composite_structure = false;
  std::optional<std::string> structure_warning;
};
TAVRIN_RECORD(ZipValidationResult, "tavrin_app_lib::creator", " ZIP 校验结果",
              TAVRIN_FIELD_DOC(valid, " 是否校验通过"),
              TAVRIN_FIELD_DOC(detected_types, " 检测到的资源类型"),
              TAVRIN_FIELD_DOC(allowed_types, " 允许的资源类型"),
              TAVRIN_FIELD_DOC(invalid_types, " 不允许的资源类型（如有）"),
              TAVRIN_FIELD_DOC(error_message, " 错误信息（如有）"),
              TAVRIN_FIELD_DOC(is_composite_product, " 是否为复合类型产品"),
              TAVRIN_FIELD_DOC(has_composite_structure, " 是否具有复合类型结构"),
              TAVRIN_FIELD_DOC(structure_warning, " 结构警告信息（如单一类型但有目录结构）"));

// ---- the vocabularies (names compared byte for byte)

bool is_composite_product_type(std::string_view product_type);
// The allowed resource types in table order; empty for a name outside the table.
std::vector<std::string> get_allowed_resource_types(std::string_view product_type);
// The resource type that stands for a product type ("bundle" for a bundle, "unknown" outside the table).
std::string content_type_for_product_type(std::string_view product_type);
// "Fuses/", "Modules/Lua/", ...; empty for a type without a folder of its own.
std::string get_source_dir_for_resource_type(std::string_view resource_type);
// Each path (relative to the archive root) sorted into at most one resource type; the types in the
// order they were first met, each with its paths in input order.
std::vector<std::pair<std::string, std::vector<std::string>>> detect_resource_types_from_paths(
    const std::vector<std::string>& paths);

// ---- inspection

// A failure of the inspection, in the words the commands give it.
struct InspectError {
  std::string message;
};
// Every entry of an open archive, opened once each (an entry that cannot be opened fails the whole).
common::Expected<ReadZipContentsResult, InspectError> inspect_zip(const common::zip::Reader& zip,
                                                                              std::string zip_path);
// The inspection checked against a product type.
ZipValidationResult validate_contents(const ReadZipContentsResult& contents, std::string_view product_type);

}  // namespace tavrin_app_lib::creator
