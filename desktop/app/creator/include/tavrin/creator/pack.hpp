// Packing a creator's content pack: zips of chosen files and folders, the generated "manifest.json",
// a given zip re-packed under "content/" with a manifest in front, and the upload of the result.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/record_decl.hpp"
#include "common/result.hpp"
#include "common/zip.hpp"
#include "tavrin/error.hpp"

namespace tavrin_app_lib::shell {
class App;
// Needed for the registration function at the end, which takes the table by reference.
class CommandTable;
}  // namespace tavrin_app_lib::shell

namespace tavrin_app_lib::creator {

// file_size describes the finished archive and file_count what went into it: three files of 10 MB
// give a count of 3, while the size depends on how well they compress.
struct ZipArchiveResult {
  std::string output_path;
  std::uint64_t file_size = 0;
  std::uint64_t file_count = 0;
};
TAVRIN_RECORD(ZipArchiveResult, "tavrin_app_lib::creator", " ZIP 打包结果",
              TAVRIN_FIELD_DOC(output_path, " 输出的 ZIP 文件路径"),
              TAVRIN_FIELD_DOC(file_size, " ZIP 文件大小（字节）"),
              TAVRIN_FIELD_DOC(file_count, " 打包的文件数量"));

// Folders already walked, by (device, inode): a folder met again through a symbolic link is skipped,
// so a link cycle ends.
using VisitedFolders = std::set<std::pair<std::uint64_t, std::uint64_t>>;

// Deflate 6, mode 0644, one UTC time per archive.
common::zip::EntryOptions pack_entry_options();

// {"id", "contents"} as the installer reads it (see the manifest of the installed packs).
common::json::Value generate_manifest_json(std::string_view id, std::string_view product_type,
                                           std::string_view content_format, const std::vector<std::string>& paths);

// Every file below `folder` as "<prefix>/<name>"; no folder entries.
error::Result<void> add_directory_to_zip(common::zip::Writer& writer,
                                                                     const std::filesystem::path& folder,
                                                                     const std::string& prefix,
                                                                     const common::zip::EntryOptions& options,
                                                                     VisitedFolders& visited);
// Without base_dir the optional is empty, which differs from passing an empty text; keep the two
// apart when forwarding a caller's value.
error::Result<ZipArchiveResult> create_zip_archive(
    const std::vector<std::string>& file_paths, const std::string& output_path, const std::optional<std::string>& base_dir);
// Success yields the path of the new archive, not its bytes. The caller holds on to that path for
// the upload and then passes it to cleanup_prepared_zip.
error::Result<std::string> prepare_zip_with_manifest(
    shell::App& app, const std::string& source_zip_path, std::int64_t product_id, const std::string& slug,
    const std::string& product_type, const std::string& content_format);
// Takes a path given out by prepare_zip_with_manifest, so it belongs after the last use of that
// archive.
error::Result<void> cleanup_prepared_zip(shell::App& app, const std::string& zip_path);
// Appends every file below `folder` (folders followed, cycles cut), in listing order.
common::Expected<void, std::error_code> collect_files_recursively(const std::filesystem::path& folder,
                                                                             std::vector<std::string>& out,
                                                                             VisitedFolders& visited);

// The private folder of a product's work: "<prefix><product id>" in the per-user temporary folder.
error::Result<std::filesystem::path> work_dir(shell::App& app, std::string_view prefix,
                                                                          std::int64_t product_id);

// ---- upload

struct VirtualPathEntry {
  // Marked as a path on disk by kPath, unlike virtual_path, which names a place inside the archive
  // and must not be opened as a file.
  std::string actual_path;
  std::string virtual_path;
};
TAVRIN_RECORD(VirtualPathEntry, "tavrin_app_lib::creator", " 虚拟路径映射条目",
              TAVRIN_FIELD_EX(actual_path, " 文件在磁盘上的实际路径", common::kPath),
              TAVRIN_FIELD_DOC(virtual_path, " 文件在包内 content 目录下的路径"));

// Joins the cloud's keys (product_id, file_type, sku_id), which the token and confirm calls take,
// with the local sources to pack. The sources are a plain list, a ready zip or a mapping from disk
// paths to archive paths.
struct ProductUploadRequest {
  std::int64_t product_id = 0;
  std::string slug;
  std::string product_type;
  // Compared exactly by file_type_code: "product" becomes 2, while "Product" or an empty text
  // becomes 0.
  std::string file_type;
  std::int64_t sku_id = 0;
  // Being a plain vector, it can't tell a list left out from an empty one, as the two optional
  // sources below can.
  std::vector<std::string> file_paths;
  std::string platform;
  std::string architecture;
  std::string content_format;
  std::optional<std::string> source_zip_path;
  // Three states are possible: no mapping, an empty mapping and a filled one. Test has_value()
  // before looking at the entries.
  std::optional<std::vector<VirtualPathEntry>> virtual_path_mapping;
};
TAVRIN_RECORD(ProductUploadRequest, "tavrin_app_lib::creator", " 产品文件上传请求",
              TAVRIN_FIELD_DOC(product_id, " 产品主键"),
              TAVRIN_FIELD_DOC(slug, " 产品标识"),
              TAVRIN_FIELD_DOC(product_type, " 产品类型"),
              TAVRIN_FIELD_DOC(file_type, " 上传文件类型（product）"),
              TAVRIN_FIELD_DOC(sku_id, " SKU ID"),
              TAVRIN_FIELD_EX(file_paths, " 要打包的文件（列表模式）", common::kPath),
              TAVRIN_FIELD_DOC(platform, " 目标平台：windows / macos / universal"),
              TAVRIN_FIELD_DOC(architecture, " CPU 架构：x86_64 / arm64 / universal"),
              TAVRIN_FIELD_DOC(content_format, " 安装目录格式：path / files"),
              TAVRIN_FIELD_EX(source_zip_path, " 直接上传的 ZIP 路径", common::kPath),
              TAVRIN_FIELD_DOC(virtual_path_mapping, " 虚拟路径映射"));

// The message-only stages have the same shape but stay separate types, so that the type alone
// picks the alternative in ProductUploadProgress.
struct UploadPackaging {
  std::string message;
};
TAVRIN_RECORD(UploadPackaging, "tavrin_app_lib::creator", "", TAVRIN_FIELD(message));
struct UploadPackaged {
  std::string zip_path;
  // Unsigned, while the token and confirm calls take the file size as std::int64_t, so handing it
  // on needs a conversion.
  std::uint64_t zip_size = 0;
  std::uint64_t file_count = 0;
};
TAVRIN_RECORD(UploadPackaged, "tavrin_app_lib::creator", "", TAVRIN_FIELD(zip_path, "zip_path"),
              TAVRIN_FIELD(zip_size, "zip_size"), TAVRIN_FIELD(file_count, "file_count"));
struct UploadUploading {
  std::string message;
};
TAVRIN_RECORD(UploadUploading, "tavrin_app_lib::creator", "", TAVRIN_FIELD(message));
struct UploadProgressed {
  std::uint8_t progress = 0;
  std::uint64_t bytes_uploaded = 0;
  // Starts at 0, so code that derives a ratio from the two byte counts has to handle a zero total.
  std::uint64_t total_bytes = 0;
};
TAVRIN_RECORD(UploadProgressed, "tavrin_app_lib::creator", "", TAVRIN_FIELD(progress),
              TAVRIN_FIELD(bytes_uploaded, "bytes_uploaded"), TAVRIN_FIELD(total_bytes, "total_bytes"));
struct UploadConfirming {
  std::string message;
};
TAVRIN_RECORD(UploadConfirming, "tavrin_app_lib::creator", "", TAVRIN_FIELD(message));
struct UploadCompleted {
  std::string message;
};
TAVRIN_RECORD(UploadCompleted, "tavrin_app_lib::creator", "", TAVRIN_FIELD(message));
// Carries its text under "error" instead of "message", so a receiver has to look at the event name
// before it reads the data.
struct UploadFailed {
  std::string error;
};
TAVRIN_RECORD(UploadFailed, "tavrin_app_lib::creator", "", TAVRIN_FIELD(error));

// A type of its own instead of an alias, which gives the union below a name to describe. The
// inherited constructors let a stage such as UploadConfirming be turned straight into a progress
// value. Default construction yields the first alternative, UploadPackaging with an empty message.
struct ProductUploadProgress : std::variant<UploadPackaging, UploadPackaged, UploadUploading, UploadProgressed,
                                            UploadConfirming, UploadCompleted, UploadFailed> {
  using variant::variant;
};
// The numbers are positions in the variant above, so inserting or moving an alternative there
// means renumbering here. Adjacent tagging puts the name and the payload side by side: a failure
// travels as {"event": "failed", "data": {"error": "..."}}. The event names are a contract with
// the receiver; alternative 3 is sent as "progress" although its type is UploadProgressed.
TAVRIN_UNION(ProductUploadProgress, "tavrin_app_lib::creator", " 产品上传进度", common::adjacently_tagged("event", "data"),
             TAVRIN_ALT_DOC(0, Packaging, "packaging", " 正在打包"), TAVRIN_ALT_DOC(1, Packaged, "packaged", " 打包完成"),
             TAVRIN_ALT_DOC(2, Uploading, "uploading", " 正在上传"), TAVRIN_ALT_DOC(3, Progress, "progress", " 上传进度"),
             TAVRIN_ALT_DOC(4, Confirming, "confirming", " 正在确认"), TAVRIN_ALT_DOC(5, Completed, "completed", " 上传完成"),
             TAVRIN_ALT_DOC(6, Failed, "failed", " 上传失败"));

// "slug.zip", "slug_macos.zip", "slug_universal_arm64.zip", ...
std::string upload_file_name(std::string_view slug, std::string_view platform, std::string_view architecture);

// The zip, read-only packing and upload commands: read_zip_contents, validate_zip_for_product_type,
// create_zip_archive, prepare_zip_with_manifest, cleanup_prepared_zip and upload_product_file.
void register_pack_commands(shell::CommandTable& t);

}  // namespace tavrin_app_lib::creator
