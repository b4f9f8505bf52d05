// Inspecting, packing and uploading a creator's content pack.

#include "common/result.hpp"
#include "tavrin/creator/pack.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>

#include "common/file.hpp"
#include "common/log.hpp"
#include "common/os_error.hpp"
#include "common/utf8.hpp"
#include "tavrin/creator/creator.hpp"
#include "tavrin/creator/zip_contents.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/commands.hpp"
#include "tavrin/shell/paths.hpp"
#include "tavrin/upload/upload.hpp"

namespace tavrin_app_lib::creator {

namespace {

namespace fs = std::filesystem;
using common::json::Value;
using error::Error;
constexpr const char* kPackTarget = "tavrin_app_lib::creator";

Error fs_error(std::string text) { return Error::fs_error(std::move(text)); }
// A name as the archive's entries, the manifest and the log show it: what is not UTF-8 becomes U+FFFD.
using common::display_text;

// One plain path component: not empty, ".", ".." and without "/", "\" or NUL.
bool is_plain_name(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The length of 3 is given by hand because the set contains a NUL: built from the literal alone,
  // the view would end before it and names holding a NUL would pass.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// The folder's (device, inode), or none when it cannot be examined.
std::optional<std::pair<std::uint64_t, std::uint64_t>> identity(const fs::path& folder) {
  // stat() follows symbolic links, so a link to a folder and the folder itself yield the same
  // pair. That is what lets a loop of links be recognised.
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0) return std::nullopt;
  return std::make_pair(static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino));
}

// True when the folder was not walked yet (and marks it); a repeat is skipped with a warning.
bool first_visit(const fs::path& folder, VisitedFolders& visited) {
  auto id = identity(folder);
  // A folder that cannot be examined counts as unvisited, so the caller goes on to open it and
  // reports the real error from there instead of silently skipping it.
  if (!id) return true;
  if (visited.insert(*id).second) return true;
  common::log::warn(kPackTarget, "[Creator] 目录已打包过（符号链接循环），跳过: {}", display_text(folder));
  return false;
}

// Takes what follows the last dot and compares it without regard to ASCII case: "Pack.ZIP" passes,
// "pack.zip.bak" does not. A name whose only dot comes first, such as ".zip", counts as having no
// extension.
bool is_zip_extension(const fs::path& p) {
  std::string name = p.filename().string();
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  if (!common::valid_utf8(ext)) return false;
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F may be.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext == "zip";
}

}  // namespace

// Settings shared by the file entries of one archive. Callers fetch them once per archive, so its
// entries carry the same UTC time instead of drifting while packing runs.
common::zip::EntryOptions pack_entry_options() {
  common::zip::EntryOptions o;
  o.level = 6;
  o.mtime = common::zip::DosTime::utc(std::time(nullptr));
  // Octal Unix mode: 0100000 marks a regular file and 0644 gives the owner read and write, others
  // read. Folder entries need a different type, so prepare_zip_with_manifest overrides this field
  // for them.
  o.unix_mode = 0100644;
  return o;
}

// Builds the path of a product's work folder and creates nothing. The name depends only on prefix
// and id, for example "tavrin_upload_42", so a later run for the same product meets the earlier
// folder and must clear it first. The differing prefixes keep the two packing modes out of each
// other's folders.
error::Result<fs::path> work_dir(shell::App& app, std::string_view prefix, std::int64_t product_id) {
  auto root = TAVRIN_TRY_MAP(app.paths().private_temp(),
                             [&](auto&& e) { return fs_error("创建临时目录失败: " + common::os_error_text(e)); });
  return root / (std::string(prefix) + std::to_string(product_id));
}

// ---------------------------------------------------------------------------------------------
// Inspection

error::Result<ReadZipContentsResult> read_zip_contents(const std::string& zip_path) {
  common::log::info(kPackTarget, "[Creator] 读取 ZIP 内容: {}", zip_path);
  std::error_code ec;
  (void)fs::status(zip_path, ec);  // only its error code is read
  // Existence is tested before the extension, so a missing "notes.txt" is reported as missing and
  // not as the wrong format. A dangling symbolic link fails here too, since status() follows
  // links.
  if (ec) return std::unexpected(fs_error("ZIP 文件不存在: " + zip_path));
  if (!is_zip_extension(zip_path)) return std::unexpected(Error::invalid_parameters("文件不是 ZIP 格式"));
  // A FIFO or a device would hold the reader for good: only a regular file is opened.
  auto fd = TAVRIN_TRY_MAP(common::open_regular_file(zip_path),
                           [&](auto&& e) { return fs_error("打开 ZIP 文件失败: " + common::os_error_text(e)); });
  ::close(fd);
  auto zip = TAVRIN_TRY_MAP(common::zip::Reader::open(zip_path),
                            [&](auto&& e) { return fs_error("读取 ZIP 格式失败: " + e); });
  auto r = TAVRIN_TRY_MAP(inspect_zip(zip, zip_path), [&](auto&& e) { return fs_error(e.message); });
  // Builds a list for the log line only, for example ["lut", "ofx"]; the result itself is returned
  // unchanged.
  std::string types = "[";
  for (std::size_t i = 0; i < r.detected_resource_types.size(); ++i)
    types += (i ? ", \"" : "\"") + r.detected_resource_types[i].resource_type + "\"";
  types += "]";
  common::log::info(kPackTarget, "[Creator] ZIP 内容读取完成: {} 个文件, has_manifest={}, detected_types={}, is_composite={}",
                    r.file_count, r.has_manifest, types, r.is_composite_structure);
  return r;
}

// A pack that does not suit the product type is not an Error: the call still succeeds and the
// verdict is in the result's valid field. An Error means that the archive could not be read or
// inspected at all, and it comes unchanged from read_zip_contents.
error::Result<ZipValidationResult> validate_zip_for_product_type(const std::string& zip_path,
                                                                                      const std::string& product_type) {
  common::log::info(kPackTarget, "[Creator] 校验 ZIP 内容: zip={}, product_type={}", zip_path, product_type);
  auto contents = TAVRIN_TRY(read_zip_contents(zip_path));
  auto v = validate_contents(contents, product_type);
  auto list = [](const std::vector<std::string>& l) {
    std::string s = "[";
    for (std::size_t i = 0; i < l.size(); ++i) s += (i ? ", \"" : "\"") + l[i] + "\"";
    return s + "]";
  };
  common::log::info(kPackTarget, "[Creator] ZIP 校验完成: valid={}, detected={}, invalid={}", v.valid, list(v.detected_types),
                    list(v.invalid_types));
  return v;
}

// ---------------------------------------------------------------------------------------------
// The manifest

Value generate_manifest_json(std::string_view id, std::string_view product_type, std::string_view content_format,
                             const std::vector<std::string>& paths) {
  // The file lists are written as given, relative to the archive's content folder: "lut/a.cube" in
  // the manifest is the entry "content/lut/a.cube". Both packing modes pass their paths without
  // that prefix.
  auto list = [](const std::vector<std::string>& files) {
    common::json::Array a;
    for (const auto& f : files) a.emplace_back(f);
    return Value(std::move(a));
  };
  common::json::Array contents;
  // A composite product gets one contents entry per resource type detected in the paths; any other
  // product gets exactly one entry, whose type follows from the product type and not from the
  // files.
  if (is_composite_product_type(product_type)) {
    auto found = detect_resource_types_from_paths(paths);
    // Fixes the order of the entries whatever order detection returns. It is also a filter: a
    // detected type missing from this list never reaches the manifest, so a new type has to be
    // added here.
    static constexpr std::string_view kOrder[] = {"module", "native_module", "fuse", "macro", "template", "script",
                                                  "lut", "dctl", "ofx", "workflow", "powergrade", "project", "bin",
                                                  "fusion_composition", "ograf", "lottie"};
    // Types in this list are written without a "shared" key; the others get "shared": true. A lut
    // group becomes {"type": "lut", "shared": true, "files": [...]}, an ofx group has just type
    // and files.
    static constexpr std::string_view kUnshared[] = {"ofx", "fuse", "ograf", "module", "script", "template", "workflow",
                                                     "native_module"};
    for (auto type : kOrder)
      for (const auto& [t, files] : found) {
        // Groups without files are dropped, so a composite pack in which nothing is detected ends
        // with an empty contents array.
        if (t != type || files.empty()) continue;
        common::json::Object o{{"type", Value(std::string(type))}};
        if (std::find(std::begin(kUnshared), std::end(kUnshared), type) == std::end(kUnshared)) o.push_back({"shared", Value(true)});
        o.push_back({"files", list(files)});
        contents.emplace_back(std::move(o));
      }
  } else {
    std::string r = content_type_for_product_type(product_type);
    common::json::Object o{{"type", Value(r)}};
    // Only the "files" format lists paths. With another format the entry is just {"type": ...},
    // without the shared flag.
    if (content_format == "files") {
      // This branch has its own, shorter exception list: only ofx and workflow go without the flag
      // here, whereas the composite branch consults kUnshared.
      if (r != "ofx" && r != "workflow") o.push_back({"shared", Value(true)});
      o.push_back({"files", list(paths)});
    }
    contents.emplace_back(std::move(o));
  }
  return Value(common::json::Object{{"id", Value(std::string(id))}, {"contents", Value(std::move(contents))}});
}

// ---------------------------------------------------------------------------------------------
// Packing

error::Result<void> add_directory_to_zip(common::zip::Writer& writer, const fs::path& folder, const std::string& prefix,
                                                const common::zip::EntryOptions& options, VisitedFolders& visited) {
  // Marking the folder before reading it is what ends the recursion when a link inside points back
  // to a parent. A repeat counts as success, so the rest of the archive is still packed.
  if (!first_visit(folder, visited)) return {};
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) {
    common::log::error(kPackTarget, "[Creator] 读取目录失败: {}", common::os_error_text(ec));
    return std::unexpected(fs_error("读取目录失败: " + common::os_error_text(ec)));
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      common::log::error(kPackTarget, "[Creator] 读取目录条目失败: {}", common::os_error_text(ec));
      return std::unexpected(fs_error("读取目录条目失败: " + common::os_error_text(ec)));
    }
    const fs::path entry = it->path();
    std::string name = display_text(entry.filename());
    // Entry names use "/" and grow with the depth: prefix "content" and file "a.cube" give
    // "content/a.cube". An empty prefix must not leave a leading slash.
    std::string entry_name = prefix.empty() ? name : prefix + "/" + name;
    std::error_code st;
    // Both type tests follow symbolic links, so linked files and folders are packed as their
    // targets. Whatever is neither, such as a socket or a dangling link, is passed over without an
    // error. A folder gets no entry of its own, so an empty one leaves no trace in the archive.
    if (fs::is_regular_file(entry, st)) {
      if (auto r = writer.add_file(entry_name, entry, options); !r) {
        // Reached only after add_file failed. Opening the file again tells the causes apart: if it
        // cannot be opened, that error is returned; otherwise the writer's own message is.
        auto fd = TAVRIN_TRY_MAP(common::open_regular_file(entry),
                                 [&](auto&& e) { return fs_error("打开文件失败: " + common::os_error_text(e)); });
        ::close(fd);
        return std::unexpected(fs_error("写入 ZIP 失败: " + r.error()));
      }
    } else if (fs::is_directory(entry, st)) {
      if (auto r = add_directory_to_zip(writer, entry, entry_name, options, visited); !r) return r;
    }
  }
  return {};
}

// Packs the listed files and folders into one archive. A path that cannot be examined is skipped
// with a warning, but one that exists and cannot be opened or added fails the whole call. An empty
// list is refused, while a list whose paths are all skipped still yields an archive, with a count
// of 0.
error::Result<ZipArchiveResult> create_zip_archive(const std::vector<std::string>& file_paths, const std::string& output_path,
                                                          const std::optional<std::string>& base_dir) {
  common::log::info(kPackTarget, "[Creator] 创建 ZIP 压缩包: {} 个文件 -> {}", file_paths.size(), output_path);
  if (file_paths.empty()) return std::unexpected(Error::invalid_parameters("文件列表不能为空"));
  const fs::path out(output_path);
  std::error_code ec;
  // A bare file name such as "out.zip" has no parent path and belongs in the current folder, so
  // there is nothing to create.
  if (out.has_parent_path() && !fs::exists(out.parent_path(), ec)) {
    fs::create_directories(out.parent_path(), ec);
    if (ec) {
      common::log::error(kPackTarget, "[Creator] 创建输出目录失败: {}", common::os_error_text(ec));
      return std::unexpected(fs_error("创建输出目录失败: " + common::os_error_text(ec)));
    }
  }
  // The archive is written beside the output and renamed over it at the end; a device, FIFO or folder
  // at the output path is refused.
  auto target = common::replaceable_file(out);
  // Holds the reason the output cannot be written, if there is one. Replacing a file by renaming
  // needs write permission on its folder, which is why access() tests the parent, or "." for a
  // bare name, and not the file.
  std::optional<std::string> refused;
  if (!target) refused = common::os_error_text(target.error());
  else if (::access((out.has_parent_path() ? out.parent_path() : fs::path(".")).c_str(), W_OK) != 0) refused = common::os_error_text(errno);
  // Both refusals are turned into a failed writer, so they share the logging and error text of a
  // failed create() below.
  auto writer = refused ? common::Expected<common::zip::Writer, std::string>(std::unexpected(*refused))
                        : common::zip::Writer::create(*target);
  if (!writer) {
    common::log::error(kPackTarget, "[Creator] 创建 ZIP 文件失败: {}", writer.error());
    return std::unexpected(fs_error("创建 ZIP 文件失败: " + writer.error()));
  }
  const auto options = pack_entry_options();
  // One set serves all the listed paths, so a folder reached twice, through two list items or
  // through a link, is packed only under the first name it is met by.
  VisitedFolders visited;
  std::uint64_t count = 0;
  for (const auto& p : file_paths) {
    const fs::path path(p);
    std::error_code st;
    auto status = fs::status(path, st);
    if (st) {
      common::log::warn(kPackTarget, "[Creator] 文件不存在，跳过: {}", p);
      continue;
    }
    std::string name;
    if (base_dir && !base_dir->empty()) {
      const fs::path base(*base_dir);
      auto b = base.begin();
      auto q = path.begin();
      // Compares whole path components, not characters: base "/tmp/work" matches "/tmp/work/a.txt"
      // but not "/tmp/workshop/a.txt". Afterwards q stands at the first component below the base.
      for (; b != base.end() && q != path.end() && *b == *q; ++b, ++q) {
      }
      // The base matched if it was used up. A base written with a trailing slash ends in an empty
      // component, which is accepted as well: "/tmp/work/" and "/tmp/work/content/a.cube" still
      // give "content/a.cube".
      if (b == base.end() || (std::next(b) == base.end() && b->empty())) {
        fs::path rest;
        for (; q != path.end(); ++q) rest /= *q;
        name = display_text(rest);
      }
    }
    // Without a base, with a path outside it or with one equal to it, the entry falls back to the
    // last component. A path that has none, such as "/", becomes "unknown".
    if (name.empty()) {
      fs::path last = path.filename();
      name = last.empty() ? std::string("unknown") : display_text(last);
    }
    std::replace(name.begin(), name.end(), '\\', '/');
    common::log::debug(kPackTarget, "[Creator] 添加文件到 ZIP: {} -> {}", p, name);
    if (fs::is_regular_file(status)) {
      // Opened and closed just to test it, so an unreadable source is reported as an open failure
      // here, before the writer is given the path.
      auto fd = common::open_regular_file(path);
      if (!fd) {
        common::log::error(kPackTarget, "[Creator] 打开源文件失败: {}", common::os_error_text(fd.error()));
        return std::unexpected(fs_error("打开文件失败: " + common::os_error_text(fd.error())));
      }
      ::close(*fd);
      if (auto r = writer->add_file(name, path, options); !r) {
        common::log::error(kPackTarget, "[Creator] 开始写入 ZIP 文件失败: {}", r.error());
        return std::unexpected(fs_error("写入 ZIP 失败: " + r.error()));
      }
      ++count;
    } else if (fs::is_directory(status)) {
      TAVRIN_TRY_VOID(add_directory_to_zip(*writer, path, name, options, visited));
      // A folder counts as one item however many files it holds, so the count is that of the list
      // items added and not of the archive's entries.
      ++count;
    }
  }
  // close() finishes the archive, so this check must stay: a successful add_file alone does not
  // mean the output is complete.
  if (auto r = writer->close(); !r) {
    common::log::error(kPackTarget, "[Creator] 完成 ZIP 写入失败: {}", r.error());
    return std::unexpected(fs_error("完成 ZIP 写入失败: " + r.error()));
  }
  std::error_code sz;
  auto size = fs::file_size(out, sz);
  // The archive is already complete here, so a size that cannot be read becomes 0 instead of
  // failing the call.
  ZipArchiveResult res{output_path, sz ? 0 : static_cast<std::uint64_t>(size), count};
  common::log::info(kPackTarget, "[Creator] ZIP 压缩包创建成功: {} 个文件, {} 字节", res.file_count, res.file_size);
  return res;
}

// Rebuilds a source archive in the product's work folder as slug.zip, with a new manifest.json at
// the root and the source entries below content/. "lut/a.cube" becomes "content/lut/a.cube". The
// source is only read. On success the folder belongs to the caller, who removes it with
// cleanup_prepared_zip or, during an upload, when the upload completes; after a failure it may
// remain until the next run for that product.
error::Result<std::string> prepare_zip_with_manifest(shell::App& app, const std::string& source, std::int64_t product_id,
                                                            const std::string& slug, const std::string& product_type,
                                                            const std::string& content_format) {
  common::log::info(kPackTarget, "[Creator] 准备 ZIP + manifest: source={}, slug={}, content_format={}", source, slug,
                    content_format);
  // The slug names a file inside the product's temporary folder and nothing else.
  if (!is_plain_name(slug)) return std::unexpected(Error::invalid_parameters("产品 slug 不是合法的文件名: \"" + slug + "\""));
  std::error_code ec;
  (void)fs::status(source, ec);  // only its error code is read
  if (ec) return std::unexpected(fs_error("ZIP 文件不存在: " + source));
  auto folder = TAVRIN_TRY(work_dir(app, "tavrin_zip_prepare_", product_id));
  // symlink_status looks at the path itself, so even a dangling link in that place is found.
  // remove_all then deletes the link and not what it points to. Starting empty keeps files of an
  // earlier run out of this one.
  if (fs::exists(fs::symlink_status(folder, ec))) {
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(fs_error("清理临时目录失败: " + common::os_error_text(ec)));
  }
  ec = shell::create_private_dir(folder);
  if (ec) return std::unexpected(fs_error("创建临时目录失败: " + common::os_error_text(ec)));
  const fs::path z = folder / (slug + ".zip");

  // Used for two passes over the source. The first only collects names, because the manifest is
  // the first entry written and has to list them all; the second copies the entries.
  auto open_source = [&]() -> error::Result<common::zip::Reader> {
    auto fd = TAVRIN_TRY_MAP(common::open_regular_file(source),
                             [&](auto&& e) { return fs_error("打开 ZIP 文件失败: " + common::os_error_text(e)); });
    ::close(fd);
    auto zip = TAVRIN_TRY_MAP(common::zip::Reader::open(source),
                              [&](auto&& e) { return fs_error("读取 ZIP 格式失败: " + e); });
    return zip;
  };
  // Archives mark folders by a trailing separator in the name. The backslash is accepted too, for
  // archives that use it in place of the slash.
  auto is_dir_name = [](const std::string& n) { return !n.empty() && (n.back() == '/' || n.back() == '\\'); };
  std::vector<std::string> paths;
  {
    auto zip = TAVRIN_TRY(open_source());
    for (std::uint64_t i = 0; i < zip.size(); ++i) {
      auto e = TAVRIN_TRY_MAP(zip.entry(i), [&](auto&& err) { return fs_error("读取 ZIP 条目失败: " + err); });
      // Only the root manifest is left out, since the new one replaces it. A nested
      // "sub/manifest.json" is ordinary content and is kept and listed.
      if (!is_dir_name(e.name) && e.name != "manifest.json") paths.push_back(e.name);
    }
  }
  auto zip = TAVRIN_TRY(open_source());
  auto writer = TAVRIN_TRY_MAP(common::zip::Writer::create(z), [&](auto&& e) { return fs_error("创建目标 ZIP 失败: " + e); });
  const auto options = pack_entry_options();
  auto dir_options = options;
  // Octal 040000 marks a directory and 0755 lets others list and enter it.
  dir_options.unix_mode = 040755;
  const std::string manifest =
      common::json::dump_pretty(generate_manifest_json(std::to_string(product_id), product_type, content_format, paths));
  // The manifest goes to the work folder first and is taken into the archive from there when it is
  // finished (as the entries' bytes are); the file goes again once the archive is complete.
  const fs::path manifest_file = folder / "manifest.json";
  {
    // O_NOFOLLOW makes the open fail if the name is a symbolic link, so the manifest is never
    // written through one to another place. Mode 0600 keeps the file to its owner.
    int fd = ::open(manifest_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A short write counts as a failure, since a cut-off manifest would not be valid JSON.
    bool ok = fd >= 0 && ::write(fd, manifest.data(), manifest.size()) == static_cast<ssize_t>(manifest.size());
    int saved = errno;
    // A failing close() can mean that data was not stored, so it counts as well, but only when the
    // write succeeded: otherwise the earlier error is the one to report.
    if (fd >= 0 && ::close(fd) != 0 && ok) {
      ok = false;
      saved = errno;
    }
    if (!ok) return std::unexpected(fs_error("写入 manifest 失败: " + common::os_error_text(saved)));
  }
  if (auto r = writer.add_file("manifest.json", manifest_file, options); !r)
    return std::unexpected(fs_error("创建 manifest 条目失败: " + r.error()));
  for (std::uint64_t i = 0; i < zip.size(); ++i) {
    auto e = TAVRIN_TRY_MAP(zip.entry(i), [&](auto&& why) { return fs_error("读取 ZIP 条目失败: " + why); });
    // Must skip the same name as the first pass. Otherwise the old manifest would turn up as
    // "content/manifest.json" without being listed.
    if (e.name == "manifest.json") continue;
    const std::string name = "content/" + e.name;
    if (is_dir_name(e.name)) {
      TAVRIN_TRY_VOID_MAP(writer.add_directory(name, dir_options),
                          [&](auto&& e) { return fs_error("创建目录条目失败: " + e); });
    } else {
      // A trial opening: an entry that cannot be opened is reported here by its own error, before
      // it is handed to the writer.
      if (auto opened = zip.open_entry(i); !opened)
        return std::unexpected(fs_error("读取 ZIP 条目失败: " + opened.error().message));
      // The entry's bytes are read from zip only when the writer is closed, so the reader has to
      // stay alive until then.
      TAVRIN_TRY_VOID_MAP(writer.add_from(name, zip, i, options), [&](auto&& e) { return fs_error("创建文件条目失败: " + e); });
    }
  }
  // The entries' bytes are copied while the archive is finished: a source entry that cannot be read
  // then is a failure to write that entry's content; anything else is one of finishing the archive.
  auto closed = writer.close();
  // Removed whether or not close() succeeded, but never before it, because the writer still reads
  // this file while finishing. A failed removal is ignored.
  fs::remove(manifest_file, ec);
  if (!closed) {
    const std::string& why = closed.error();
    // The kind of failure is known only from how the message begins. If the zip code's wording
    // changes, the call still fails but under the other heading.
    const bool content = why.starts_with("Read error") || why.starts_with("CRC error") || why.starts_with("Zlib error") ||
                         why.starts_with("Compression error") || why.starts_with("Premature end of file");
    return std::unexpected(fs_error((content ? "写入文件内容失败: " : "完成 ZIP 写入失败: ") + why));
  }
  common::log::info(kPackTarget, "[Creator] ZIP + manifest 准备完成: {}", z.string());
  return common::path_text(z.native());
}

// Deletes the whole folder around a prepared archive, not just the file. Since the path comes from
// the caller, the folder has to pass the name and place checks below before anything is removed.
// The archive itself need not exist.
error::Result<void> cleanup_prepared_zip(shell::App& app, const std::string& zip_path) {
  const fs::path q(zip_path);
  // A bare file name has no folder to remove, and for "/a.zip" the folder would be the file system
  // root.
  if (!q.has_parent_path() || q.parent_path() == q.root_path())
    return std::unexpected(Error::invalid_parameters("无法获取父目录"));
  const fs::path parent = q.parent_path();
  auto root = app.paths().private_temp();
  const std::string name = parent.filename().string();
  // The folder must sit directly in the private temp root and its name must begin with the prefix
  // used by prepare_zip_with_manifest; rfind with position 0 is a starts-with test.
  // "tavrin_zip_prepare_42" passes, "tavrin_upload_42" does not.
  if (!root || parent.parent_path() != *root || name.rfind("tavrin_zip_prepare_", 0) != 0 || name.find("..") != std::string::npos)
    return std::unexpected(Error::invalid_parameters("无效的临时目录路径"));
  std::error_code ec;
  // A folder that is already gone counts as cleaned, so the command can be repeated.
  if (!fs::exists(fs::symlink_status(parent, ec))) return {};
  fs::remove_all(parent, ec);
  if (ec) return std::unexpected(fs_error("清理临时目录失败: " + common::os_error_text(ec)));
  common::log::info(kPackTarget, "[Creator] 已清理 ZIP 准备临时目录: {}", parent.string());
  return {};
}

// Appends the path of everything below the folder that is not itself a folder, in whatever order
// the system lists it. It adds to out, so earlier contents stay in front, and after an error the
// paths found so far remain there.
common::Expected<void, std::error_code> collect_files_recursively(const fs::path& folder, std::vector<std::string>& out,
                                                               VisitedFolders& visited) {
  if (!first_visit(folder, visited)) return {};
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const fs::path p = it->path();
    std::error_code st;
    // Links to folders are followed, which is why the visited set is needed here too. Special
    // files and dangling links land in the list, and create_zip_archive sorts them out.
    if (fs::is_directory(p, st)) {
      if (auto r = collect_files_recursively(p, out, visited); !r) return r;
    } else {
      out.push_back(p.native());
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Upload

std::string upload_file_name(std::string_view slug, std::string_view platform, std::string_view architecture) {
  // "universal" stands for no restriction and is left out where possible. For slug "demo",
  // universal and universal give "demo.zip".
  if (platform == "universal" && architecture == "universal") return std::string(slug) + ".zip";
  // Only the architecture can drop out on its own: "macos" with "universal" gives
  // "demo_macos.zip", "universal" with "arm64" gives "demo_universal_arm64.zip".
  std::string suffix = architecture == "universal" ? std::string() : "_" + std::string(architecture);
  return std::string(slug) + "_" + std::string(platform) + suffix + ".zip";
}

namespace {

// What either packing mode hands to the upload. The folder holds the archive and is deleted once
// the upload is confirmed, so nothing that has to last may be put in it.
struct Packed {
  fs::path zip;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
  fs::path folder;
};

using Channel = shell::Channel<ProductUploadProgress>;

// Wraps an archive the creator already has. The caller must have checked that source_zip_path is
// set, as it is dereferenced at once. The count stays 0 in this mode, because entries are not
// counted.
error::Result<Packed> pack_zip_mode(shell::App& app, const ProductUploadRequest& r,
                                                         const std::string& upload_name, const Channel& ch) {
  common::log::info(kPackTarget, "[Creator] 使用 ZIP 直传模式: {}", *r.source_zip_path);
  ch.send(UploadPackaging{"正在处理 ZIP 包..."});
  auto prepared = TAVRIN_TRY(prepare_zip_with_manifest(app, *r.source_zip_path, r.product_id, r.slug, r.product_type, r.content_format));
  fs::path zip(common::path_bytes(prepared));
  if (!zip.has_parent_path()) return std::unexpected(fs_error("无法获取临时目录"));
  Packed p;
  p.folder = zip.parent_path();
  // The prepared file is named after the slug alone, so a pack for one platform is renamed, for
  // example from "demo.zip" to "demo_macos.zip". Source and target share a folder, so the rename
  // stays on one file system.
  if (zip.filename() != upload_name) {
    fs::path renamed = p.folder / upload_name;
    std::error_code ec;
    fs::rename(zip, renamed, ec);
    if (ec) return std::unexpected(fs_error("重命名 ZIP 失败: " + common::os_error_text(ec)));
    zip = renamed;
  }
  std::error_code ec;
  auto size = fs::file_size(zip, ec);
  p.zip = zip;
  p.size = ec ? 0 : size;
  return p;
}

// Builds a pack from loose files: they are copied into content/ in the work folder, the manifest
// is written beside it, and both are archived with the work folder as base. The entries therefore
// come out as "manifest.json" and "content/...", the same layout as in ZIP mode.
error::Result<Packed> pack_files_mode(shell::App& app, const ProductUploadRequest& r,
                                                           const std::string& upload_name, const Channel& ch) {
  ch.send(UploadPackaging{"正在准备文件..."});
  auto folder = TAVRIN_TRY(work_dir(app, "tavrin_upload_", r.product_id));
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder, ec))) {
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(fs_error("清理临时目录失败: " + common::os_error_text(ec)));
  }
  ec = shell::create_private_dir(folder);
  if (ec) return std::unexpected(fs_error("创建临时目录失败: " + common::os_error_text(ec)));
  const fs::path content = folder / "content";
  ec = shell::create_private_dir(content);
  if (ec) return std::unexpected(fs_error("创建 content 目录失败: " + common::os_error_text(ec)));
  std::vector<std::string> packed;
  // Tells the progress channel as well as the caller, so the user interface learns of the missing
  // file even before the command returns.
  auto missing = [&](const std::string& path) -> Error {
    std::string text = "文件不存在: " + path;
    ch.send(UploadFailed{text});
    return fs_error(text);
  };
  // When a mapping is present it decides both which files are packed and where they go; file_paths
  // is then not read.
  if (r.virtual_path_mapping) {
    common::log::info(kPackTarget, "[Creator] 使用虚拟路径映射，共 {} 个条目", r.virtual_path_mapping->size());
    for (const auto& e : *r.virtual_path_mapping) {
      std::error_code st;
      (void)fs::status(e.actual_path, st);  // only its error code is read
      if (st) return std::unexpected(missing(e.actual_path));
      std::string v = e.virtual_path;
      // Has to come before the checks: on Unix "..\a" is a single component and would pass,
      // whereas "../a" is split and refused.
      std::replace(v.begin(), v.end(), '\\', '/');
      const fs::path vp(v);
      // Each virtual path must be non-empty, relative and free of ".." components, so that its
      // copy stays below content/. "lut/a.cube" is accepted; "/a.cube" and "lut/../../a.cube" are
      // refused.
      bool inside = !v.empty() && !vp.is_absolute();
      for (const auto& c : vp)
        if (c == "..") inside = false;
      if (!inside) return std::unexpected(fs_error("虚拟路径不能离开 content 目录: " + e.virtual_path));
      packed.push_back(v);
      const fs::path dest = content / vp;
      if (!fs::exists(dest.parent_path(), st)) {
        fs::create_directories(dest.parent_path(), st);
        if (st) return std::unexpected(fs_error("创建虚拟目录失败: " + common::os_error_text(st)));
      }
      fs::copy_file(e.actual_path, dest, fs::copy_options::overwrite_existing, st);
      if (st)
        return std::unexpected(fs_error("复制文件失败 (" + e.actual_path + " -> " + e.virtual_path + "): " + common::os_error_text(st)));
      common::log::debug(kPackTarget, "[Creator] 复制文件（虚拟路径）: {} -> {}", e.actual_path, v);
    }
  } else {
    for (const auto& p : r.file_paths) {
      std::error_code st;
      (void)fs::status(p, st);  // only its error code is read
      if (st) return std::unexpected(missing(p));
      const fs::path name = fs::path(p).filename();
      if (name.empty()) return std::unexpected(fs_error("无法获取文件名: " + p));
      // Only the file name is kept, so without a mapping the files lie side by side directly in
      // content/.
      packed.push_back(display_text(name));
      // Only a regular file is copied: a FIFO or a device would never end.
      auto fd = TAVRIN_TRY_MAP(common::open_regular_file(p),
                               [&](auto&& e) { return fs_error("复制文件失败: " + common::os_error_text(e)); });
      ::close(fd);
      fs::copy_file(p, content / name, fs::copy_options::overwrite_existing, st);
      if (st) return std::unexpected(fs_error("复制文件失败: " + common::os_error_text(st)));
    }
  }
  const std::string manifest =
      common::json::dump_pretty(generate_manifest_json(std::to_string(r.product_id), r.product_type, r.content_format, packed));
  const fs::path manifest_path = folder / "manifest.json";
  {
    int fd = ::open(manifest_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, manifest.data(), manifest.size()) == static_cast<ssize_t>(manifest.size());
    int saved = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) {
      ok = false;
      saved = errno;
    }
    if (!ok) return std::unexpected(fs_error("写入 manifest.json 失败: " + common::os_error_text(saved)));
  }
  ch.send(UploadPackaging{"正在打包..."});
  // The manifest is put in front of the collected files, which makes it the first entry of the
  // archive.
  std::vector<std::string> entries{manifest_path.native()};
  VisitedFolders visited;
  if (auto c = collect_files_recursively(content, entries, visited); !c)
    return std::unexpected(fs_error("读取 content 目录失败: " + common::os_error_text(c.error())));
  // The archive lies beside content/, not inside it, so it cannot become one of its own entries.
  const fs::path zip = folder / upload_name;
  auto made = TAVRIN_TRY(create_zip_archive(entries, zip.string(), folder.string()));
  // The count includes the manifest: two copied files give 3.
  return Packed{zip, made.file_size, made.file_count, folder};
}

}  // namespace

// Runs the whole upload in a fixed order: pack, request a token, send the archive, confirm, clean
// up. Confirming needs the token's file key and the hash from the storage answer, so it cannot
// move forward. Any failing step ends the call and leaves the work folder in place until the next
// pack for that product.
error::Result<void> upload_product_file(shell::App& app, const ProductUploadRequest& r, const Channel& ch) {
  auto debug_list = [](const std::vector<std::string>& l) {
    std::string s = "[";
    for (std::size_t i = 0; i < l.size(); ++i) s += (i ? ", \"" : "\"") + l[i] + "\"";
    return s + "]";
  };
  common::log::info(kPackTarget,
                    "[Creator] 开始上传产品文件: product_id={}, slug={}, product_type={}, file_type={}, sku_id={}, "
                    "source_zip={}, files={}",
                    r.product_id, r.slug, r.product_type, r.file_type, r.sku_id,
                    r.source_zip_path ? "Some(\"" + *r.source_zip_path + "\")" : std::string("None"), debug_list(r.file_paths));
  const std::string name = upload_file_name(r.slug, r.platform, r.architecture);
  // The slug is tested separately because the suffix can hide a bad one: ".." with "macos" gives
  // ".._macos.zip", a valid file name. Testing the full name catches a separator that comes in
  // through the platform or architecture.
  if (!is_plain_name(name) || !is_plain_name(r.slug))
    return std::unexpected(fs_error("上传文件名不是合法的文件名: " + name));
  // A source archive takes precedence: when it is set, the request's file list and mapping are not
  // used.
  auto packed = TAVRIN_TRY(r.source_zip_path ? pack_zip_mode(app, r, name, ch) : pack_files_mode(app, r, name, ch));
  ch.send(UploadPackaged{common::path_text(packed.zip.native()), packed.size, packed.count});

  ch.send(UploadUploading{"正在获取上传凭证..."});
  auto token = TAVRIN_TRY(request_product_upload_token(app, r.product_id, r.file_type, r.sku_id, name,
                                                       static_cast<std::int64_t>(packed.size)));

  ch.send(UploadUploading{"正在上传文件..."});
  // For failures from here on that should reach the progress channel as well as the caller. The
  // message is sent first, because the error is moved into the return value.
  auto fail = [&](Error e) {
    ch.send(UploadFailed{e.message()});
    return std::unexpected(std::move(e));
  };
  auto fd = common::open_regular_file(packed.zip);
  if (!fd) return fail(fs_error("读取 ZIP 文件失败: " + common::os_error_text(fd.error())));
  // The size is taken from the open descriptor, so it describes the very file that is about to be
  // streamed, even if the path were replaced in the meantime.
  struct stat st {};
  if (::fstat(*fd, &st) != 0) {
    // Saved first, because close() may overwrite errno.
    int e = errno;
    ::close(*fd);
    return fail(fs_error("读取 ZIP 文件失败: " + common::os_error_text(e)));
  }
  const auto total = static_cast<std::uint64_t>(st.st_size);
  // The first number follows fixed marks, 10, 30, 80 and 90, and is not measured from the bytes
  // sent.
  ch.send(UploadProgressed{10, 0, total});
  ch.send(UploadProgressed{30, 0, total});
  upload::PresignedUploadClient client(upload::UploadCredentials{token.upload_url, token.file_key, token.expires_at});
  auto answer = upload::put_file_streaming(client, *fd, total, "application/zip", {});
  ::close(*fd);
  // No answer at all is a network error. An answer outside 200 to 299 is handled below, where its
  // status and body go into the message.
  if (!answer) return fail(Error::network("上传请求失败: " + answer.error()));
  ch.send(UploadProgressed{80, total, total});
  if (answer->status < 200 || answer->status > 299)
    return fail(Error::other("上传失败 (" + common::http::status_text(answer->status) + "): " + answer->body));
  std::string hash;
  for (const auto& [k, v] : answer->headers) {
    // Header names are case-insensitive in HTTP, so "ETag" and "etag" must both match. The first
    // match ends the search.
    std::string lower = k;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower != "etag") continue;
    // A value with anything but tabs and printable ASCII is treated as absent, so the confirmation
    // gets an empty hash instead of stray bytes.
    bool visible = std::all_of(v.begin(), v.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7e); });
    hash = visible ? v : std::string();
    break;
  }
  // Strips the quotes that surround an ETag. For "abc" in quotes, first is 1 and the last other
  // character is at 3, so 3 - 1 + 1 = 3 characters remain. An empty or quotes-only value gives an
  // empty hash, and the confirmation is still sent.
  auto first = hash.find_first_not_of('"');
  hash = first == std::string::npos ? std::string() : hash.substr(first, hash.find_last_not_of('"') - first + 1);
  ch.send(UploadProgressed{90, total, total});
  ch.send(UploadConfirming{"正在确认上传..."});
  TAVRIN_TRY_VOID(request_confirm_product_upload(app, r.product_id, r.file_type, r.sku_id, token.file_key, name,
                                                 static_cast<std::int64_t>(packed.size), hash));
  std::error_code ec;
  // Done only after the confirmation. The error code is ignored on purpose of the flow: the upload
  // has succeeded, and a leftover folder must not turn it into a failure.
  fs::remove_all(packed.folder, ec);
  ch.send(UploadCompleted{"上传完成"});
  common::log::info(kPackTarget, "[Creator] 产品文件上传成功: product_id={}", r.product_id);
  return {};
}

// Ties the functions above to command names. The listed argument names must keep the order of the
// lambda's parameters; App is not listed, as it does not come from the caller. All the commands do
// blocking file work, hence Mode::Blocking.
void register_pack_commands(shell::CommandTable& t) {
  using shell::App;
  using shell::Mode;
  using std::optional;
  using std::string;
  using std::vector;
  t.add("read_zip_contents", shell::without_settings(Mode::Blocking), {shell::path_arg("zip_path")}, [](string zip_path) { return read_zip_contents(zip_path); },
        " 读取 ZIP 包内容（不解压）");
  t.add(
      "validate_zip_for_product_type", shell::without_settings(Mode::Blocking), {shell::path_arg("zip_path"), "product_type"},
      [](string zip_path, string product_type) { return validate_zip_for_product_type(zip_path, product_type); },
      " 校验 ZIP 包内容是否符合产品类型约束");
  // Here changed_path_arg marks the path that the command writes, and path_arg those it only
  // reads. Without a base_dir, entries are named by their last path component alone.
  t.add(
      "create_zip_archive", shell::without_settings(Mode::Blocking), {shell::path_arg("file_paths"), shell::changed_path_arg("output_path"), shell::path_arg("base_dir")},
      [](vector<string> file_paths, string output_path, optional<string> base_dir) {
        return create_zip_archive(file_paths, output_path, base_dir);
      },
      " 创建 ZIP 压缩包");
  t.add(
      "prepare_zip_with_manifest", shell::without_settings(Mode::Blocking), {shell::path_arg("source_zip_path"), "product_id", "slug", "product_type", "content_format"},
      [](App& app, string source_zip_path, std::int64_t product_id, string slug, string product_type, string content_format) {
        return prepare_zip_with_manifest(app, source_zip_path, product_id, slug, product_type, content_format);
      },
      " 复制 ZIP 并追加 manifest");
  // The path counts as changed because its folder is deleted.
  t.add(
      "cleanup_prepared_zip", shell::without_settings(Mode::Blocking), {shell::changed_path_arg("zip_path")},
      [](App& app, string zip_path) { return cleanup_prepared_zip(app, zip_path); }, " 清理准备好的 ZIP 临时目录");
  t.add(
      "upload_product_file", shell::without_settings(Mode::Blocking), {"request", "on_progress"},
      [](App& app, ProductUploadRequest request, Channel on_progress) { return upload_product_file(app, request, on_progress); },
      " 上传产品文件（打包、获取凭证、上传、确认）");
}

}  // namespace tavrin_app_lib::creator
