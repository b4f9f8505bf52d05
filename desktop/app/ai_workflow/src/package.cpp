#include "common/result.hpp"
#include "tavrin/ai_workflow/package.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "common/file.hpp"
#include "common/os_error.hpp"
#include "common/record.hpp"

namespace tavrin_app_lib::ai_workflow::import_export {

TAVRIN_RECORD_CODEC(ExportEnvelope)

namespace fs = std::filesystem;
using common::json::Object;
using common::json::Value;

// ---------------------------------------------------------------------------------------------
// Node data

void collapse_repeated_keys(Object& object) {
  if (object.size() < 2) return;
  // Where each key was kept, by the kept member's own text: `out` never grows past its reserve, so
  // the views stay valid. Node data from a package may hold millions of keys.
  Object out;
  out.reserve(object.size());
  std::unordered_map<std::string_view, std::size_t> kept;
  kept.reserve(object.size());
  for (auto& m : object) {
    if (auto it = kept.find(m.key); it != kept.end()) {
      out[it->second].value = std::move(m.value);
      continue;
    }
    out.push_back(std::move(m));
    kept.emplace(out.back().key, out.size() - 1);
  }
  object = std::move(out);
}

void swap_remove(Object& object, std::string_view key) {
  for (std::size_t i = 0; i < object.size(); ++i) {
    if (object[i].key != key) continue;
    if (i + 1 != object.size()) object[i] = std::move(object.back());
    object.pop_back();
    return;
  }
}

void swap_remove_all(Object& object, std::span<const std::string_view> keys) {
  for (auto k : keys) swap_remove(object, k);
}

Value strip_node_data_for_export(std::string_view data) {
  auto parsed = common::json::parse(data);
  if (!parsed) return Value::object();
  if (!parsed->is_object()) return std::move(*parsed);
  auto& object = parsed->as_object();
  collapse_repeated_keys(object);
  swap_remove_all(object, kExportRemovedKeys);
  return std::move(*parsed);
}

std::string envelope_text(const ExportEnvelope& envelope) {
  return common::json::dump_pretty(common::to_json(envelope));
}

std::string image_entry_name(std::string_view asset_key, std::string_view image_key, std::string_view ext) {
  return fmt::format("assets/{}/images/{}.{}", asset_key, image_key, ext);
}

std::string quoted_path(const fs::path& path) {
  std::string out = "\"";
  for (char c : path.string()) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reading

namespace {


PackageError fail(PackageFailure kind, std::string message, std::error_code code = {}) {
  return PackageError{kind, std::move(message), code};
}

std::string too_large(std::uint64_t limit) {
  return fmt::format("project.json 过大（上限 {} 字节）", limit);
}

// Phase one of the zip form: every entry opened, only "project.json" read.
common::Expected<Package, PackageError> read_zip_package(common::zip::Reader reader, const PackageLimits& limits) {
  Package pkg;
  pkg.zip_form = true;
  const std::uint64_t n = reader.size();
  for (std::uint64_t i = 0; i < n; ++i) {
    auto entry = TAVRIN_TRY_MAP(reader.entry(i), [](auto&& e) { return fail(PackageFailure::EntryRead, e); });
    if (auto opened = reader.open_entry(i); !opened)
      return std::unexpected(fail(PackageFailure::EntryOpen, "读取 zip entry 失败: " + opened.error().message));
    if (entry.is_directory()) continue;
    pkg.entries.insert_or_assign(std::move(entry.name), i);
  }
  auto project = pkg.entries.find(kProjectEntry);
  if (project == pkg.entries.end())
    return std::unexpected(fail(PackageFailure::MissingProject, "zip 内缺少 project.json"));
  auto text = reader.read(project->second, limits.project_json);
  if (!text) {
    const auto& e = text.error();
    if (e.kind == common::zip::ReadFailure::TooLarge)
      return std::unexpected(fail(PackageFailure::TooLarge, too_large(limits.project_json)));
    if (e.kind == common::zip::ReadFailure::Open)
      return std::unexpected(fail(PackageFailure::EntryOpen, "读取 zip entry 失败: " + e.message));
    return std::unexpected(fail(PackageFailure::EntryRead, e.message));
  }
  auto envelope = TAVRIN_TRY(parse_envelope(*text));
  pkg.envelope = std::move(envelope);
  pkg.zip.emplace(std::move(reader));
  return pkg;
}

common::Expected<std::string, PackageError> read_plain(const fs::path& path, std::uint64_t limit) {
  auto fd = TAVRIN_TRY_MAP(common::open_regular_file(path),
                           [&](auto&& e) { return fail(PackageFailure::ReadPlain, "无法读取文件 " + quoted_path(path) + ": " + common::os_error_text(e)); });
  std::string out;
  std::array<char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(fail(PackageFailure::ReadPlain, "无法读取文件 " + quoted_path(path) + ": " + common::os_error_text(ec)));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return std::unexpected(fail(PackageFailure::TooLarge, too_large(limit)));
    }
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

common::Expected<ExportEnvelope, PackageError> parse_envelope(std::string_view text) {
  auto envelope = TAVRIN_TRY_MAP(common::from_json_string<ExportEnvelope>(text),
                                 [&](auto&& e) { return fail(PackageFailure::BadEnvelope, "解析工作流 envelope 失败: " + e); });
  if (envelope.schema_version != kSchemaVersion)
    return std::unexpected(fail(PackageFailure::Version, fmt::format("不支持的工作流文件版本 {} (当前应用支持 {})",
                                                                     envelope.schema_version, kSchemaVersion)));
  return envelope;
}

common::Expected<bool, PackageError> is_zip_file(const fs::path& path) {
  auto fd = TAVRIN_TRY_MAP(common::open_regular_file(path),
                           [&](auto&& e) { return fail(PackageFailure::OpenFile, "无法打开文件 " + quoted_path(path) + ": " + common::os_error_text(e)); });
  unsigned char head[4];
  ssize_t n;
  do n = ::read(fd, head, sizeof head);
  while (n < 0 && errno == EINTR);
  int saved = errno;
  ::close(fd);
  if (n < 0) {
    std::error_code ec(saved, std::generic_category());
    return std::unexpected(fail(PackageFailure::ReadHeader, common::os_error_text(ec), ec));
  }
  return n == 4 && head[0] == 0x50 && head[1] == 0x4B && head[2] == 0x03 && head[3] == 0x04;
}

common::Expected<Package, PackageError> read_package(const fs::path& path, const PackageLimits& limits) {
  auto zip = TAVRIN_TRY(is_zip_file(path));
  if (zip) {
    auto reader = TAVRIN_TRY_MAP(common::zip::Reader::open(path),
                                 [&](auto&& e) { return fail(PackageFailure::InvalidZip, "无效的 zip 文件: " + e); });
    return read_zip_package(std::move(reader), limits);
  }
  auto text = TAVRIN_TRY(read_plain(path, limits.project_json));
  auto envelope = TAVRIN_TRY(parse_envelope(text));
  Package pkg;
  pkg.envelope = std::move(envelope);
  return pkg;
}

common::Expected<Package, PackageError> read_package_bytes(std::span<const std::byte> bytes, const PackageLimits& limits) {
  static constexpr unsigned char kMagic[4] = {0x50, 0x4B, 0x03, 0x04};
  if (bytes.size() >= 4 && std::memcmp(bytes.data(), kMagic, 4) == 0) {
    auto reader = TAVRIN_TRY_MAP(common::zip::Reader::open_buffer(bytes),
                                 [&](auto&& e) { return fail(PackageFailure::InvalidZip, "无效的 zip 文件: " + e); });
    return read_zip_package(std::move(reader), limits);
  }
  if (bytes.size() > limits.project_json) return std::unexpected(fail(PackageFailure::TooLarge, too_large(limits.project_json)));
  auto envelope = TAVRIN_TRY(parse_envelope(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  Package pkg;
  pkg.envelope = std::move(envelope);
  return pkg;
}

}  // namespace tavrin_app_lib::ai_workflow::import_export
