/*
 * Turns asset and image keys into paths below one library root, and copies or removes files there.
 * A key must pass the plain-name check before it joins a path, and the path builders nest: an
 * image path is built on the images folder, which is built on the asset folder. Copying and
 * removing first work out the path, then go through the owned-removal helpers with the library
 * root as the limit. The free functions at the end hold no state: each call looks up the user data
 * folder, makes a Library from it and forwards its arguments.
 */
#include "common/result.hpp"
#include "tavrin/assets/storage.hpp"
#include "common/utf8.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "tavrin/storage/storage_paths.hpp"
#include "tavrin_fs/owned_removal.hpp"
#include "tavrin/storage/user_data_dir.hpp"

namespace tavrin_app_lib::assets::storage {

namespace fs = std::filesystem;
using error::Error;

namespace {

// The system's text of an I/O failure, as the interface shows it.
std::string os_text(std::error_code ec) { return Error::io(ec).message(); }

// Only a Failed refusal is described by its error code; the other reasons bring their own text, so
// their code is not read.
std::string removal_text(const tavrin_fs::owned::RemovalError& e) {
  return e.why == tavrin_fs::owned::Refusal::Failed ? os_text(e.code) : e.text();
}

// `what` names the checked part in the message, and the refused value is quoted after passing
// through display_text.
error::Result<void> check_name(std::string_view what, std::string_view value) {
  if (is_plain_name(value)) return {};
  return std::unexpected(Error::invalid_parameters(std::string(what) + " 不是合法的名称: \"" +
                                                   storage_paths::display_text(value) + "\""));
}

// The text after the last dot of the file name; none for a name without a dot or whose only dot
// comes first.
std::optional<std::string> extension_of(const fs::path& p) {
  // A path ending in a slash has an empty file name, so "pics/a.png/" takes "a.png" from its
  // parent path instead.
  fs::path name = p.filename();
  if (name.empty()) name = p.parent_path().filename();
  const std::string& s = name.native();
  if (s == "." || s == "..") return std::nullopt;
  auto dot = s.rfind('.');
  // "a.tar.gz" gives "gz" and ".png" gives none, while "a." gives an empty text, which is not the
  // same as none.
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  return s.substr(dot + 1);
}


}  // namespace

bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length 3 keeps the NUL in the searched set; built from the bare literal, the view
  // would stop before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The match is case-sensitive, so a caller holding "PNG" must lower it first.
bool is_allowed_image_ext(std::string_view ext) {
  return ext == "jpg" || ext == "jpeg" || ext == "png" || ext == "webp" || ext == "gif" || ext == "bmp";
}

// The check must come before the join: an empty key would name the root itself, ".." its parent,
// and a key with a slash could reach another folder.
error::Result<fs::path> Library::asset_dir(std::string_view asset_key) const {
  TAVRIN_TRY_VOID(check_name("资产 key", asset_key));
  return root_dir() / fs::path(std::string(asset_key));
}

error::Result<fs::path> Library::images_dir(std::string_view asset_key) const {
  auto d = asset_dir(asset_key);
  if (!d) return d;
  return *d / "images";
}

error::Result<fs::path> Library::image_path(std::string_view asset_key, std::string_view image_key,
                                            std::string_view ext) const {
  // Key and extension are checked separately, so an empty extension is refused here and cannot
  // produce "img.".
  TAVRIN_TRY_VOID(check_name("图片 key", image_key));
  TAVRIN_TRY_VOID(check_name("图片扩展名", ext));
  auto d = images_dir(asset_key);
  if (!d) return d;
  return *d / fs::path(std::string(image_key) + "." + std::string(ext));
}

error::Result<std::string> Library::add_image_from_source(std::string_view asset_key, std::string_view image_key,
                                                          const fs::path& source) const {
  struct stat st {};
  // stat stops at the first NUL, so "A.png\0x" would pass as "A.png" without the explicit search
  // for one.
  if (source.empty() || source.native().find('\0') != std::string::npos || ::stat(source.c_str(), &st) != 0)
    return std::unexpected(Error::not_found("图片源文件不存在: " + storage_paths::path_text(source)));
  auto ext = extension_of(source);
  // An extension that is not valid UTF-8 is reported as missing, which keeps its bytes out of the
  // message and the returned text.
  if (!ext || !common::valid_utf8(*ext)) return std::unexpected(Error::invalid_parameters("图片缺少扩展名"));
  std::string lower = *ext;
  // Only ASCII letters are lowered, whatever the locale; other bytes stay as they are.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  if (!is_allowed_image_ext(lower)) return std::unexpected(Error::invalid_parameters("不支持的图片格式: " + lower));
  // Both paths are worked out before anything is created, so a bad key leaves no folder behind.
  auto dir = TAVRIN_TRY(images_dir(asset_key));
  auto target = TAVRIN_TRY(image_path(asset_key, image_key, lower));
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(Error::other("创建 images 目录失败: " + os_text(ec)));
  // Only regular files are copied: a folder, FIFO or device is refused rather than read.
  if (!S_ISREG(st.st_mode))
    return std::unexpected(Error::other("复制图片失败: " + os_text(std::make_error_code(
                                            S_ISDIR(st.st_mode) ? std::errc::is_a_directory : std::errc::invalid_argument))));
  // The copy lands only inside the library and never through a link: a planted link on the way is
  // refused, one in the image's place goes first.
  if (!tavrin_fs::owned::resolves_inside(root_dir(), dir))
    return std::unexpected(Error::other("复制图片失败: " + tavrin_fs::owned::RemovalError{tavrin_fs::owned::Refusal::Outside, {}}.text()));
  // A target that does not exist counts as removed; otherwise the first copy under a key would
  // fail.
  if (auto old = tavrin_fs::owned::remove_inside(root_dir(), target, {tavrin_fs::owned::What::File, {}}); !old)
    return std::unexpected(Error::other("复制图片失败: " + removal_text(old.error())));
  fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected(Error::other("复制图片失败: " + os_text(ec)));
  // The caller gets the extension as used on disk, "jpg" for "B.JPG", and needs it to name the
  // same file again through image_path.
  return lower;
}

// An asset folder that is already gone counts as success, so the call can be repeated.
error::Result<void> Library::remove_asset_dir(std::string_view asset_key) const {
  auto d = TAVRIN_TRY(asset_dir(asset_key));
  // Never through a link: one standing for the asset's folder goes as a link.
  auto removed = tavrin_fs::owned::remove_inside(root_dir(), d, {tavrin_fs::owned::What::Tree, {}});
  if (!removed) return std::unexpected(Error::other("删除资产目录失败: " + removal_text(removed.error())));
  return {};
}

error::Result<void> Library::remove_image_file(std::string_view asset_key, std::string_view image_key,
                                               std::string_view ext) const {
  auto p = TAVRIN_TRY(image_path(asset_key, image_key, ext));
  // The images folder reached through a link leads outside the library: refused, nothing removed.
  auto removed = tavrin_fs::owned::remove_inside(root_dir(), p, {tavrin_fs::owned::What::File, {}});
  if (!removed) return std::unexpected(Error::other("删除图片失败: " + removal_text(removed.error())));
  return {};
}

// An error from the user data lookup is returned as it is, and no Library is made.
error::Result<Library> library(shell::App& app) {
  auto dir = TAVRIN_TRY(storage_paths::user_data_dir(app));
  return Library{std::move(dir)};
}

error::Result<fs::path> root_dir(shell::App& app) {
  auto lib = TAVRIN_TRY(library(app));
  return lib.root_dir();
}


// In these forwarders a failed library lookup returns from the function before the member is
// called.
error::Result<fs::path> asset_dir(shell::App& app, std::string_view asset_key) { return TAVRIN_TRY(library(app)).asset_dir(asset_key); }
error::Result<fs::path> images_dir(shell::App& app, std::string_view asset_key) { return TAVRIN_TRY(library(app)).images_dir(asset_key); }
error::Result<fs::path> image_path(shell::App& app, std::string_view asset_key, std::string_view image_key, std::string_view ext) {
  return TAVRIN_TRY(library(app)).image_path(asset_key, image_key, ext);
}
error::Result<std::string> add_image_from_source(shell::App& app, std::string_view asset_key, std::string_view image_key,
                                                 const fs::path& source) {
  return TAVRIN_TRY(library(app)).add_image_from_source(asset_key, image_key, source);
}
error::Result<void> remove_asset_dir(shell::App& app, std::string_view asset_key) { return TAVRIN_TRY(library(app)).remove_asset_dir(asset_key); }
error::Result<void> remove_image_file(shell::App& app, std::string_view asset_key, std::string_view image_key, std::string_view ext) {
  return TAVRIN_TRY(library(app)).remove_image_file(asset_key, image_key, ext);
}


}  // namespace tavrin_app_lib::assets::storage
