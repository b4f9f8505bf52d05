/*
 * Reads a workflow package, which is either a zip archive holding project.json or that JSON text
 * by itself, and tidies node data on its way in and out. The leading bytes choose the form, and
 * both forms end in parse_envelope, which cuts each node's data out as raw text and decodes what
 * remains. For a zip, the open reader and a map from entry name to index stay in the Package, so
 * other entries can still be read later. Failures come back as PackageError values carrying a kind
 * and a message.
 */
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
  // A repeated key keeps its first position and takes its last value: {"a":1,"b":2,"a":3} becomes
  // {"a":3,"b":2}.
  for (auto& m : object) {
    if (auto it = kept.find(m.key); it != kept.end()) {
      out[it->second].value = std::move(m.value);
      continue;
    }
    out.push_back(std::move(m));
    // The view must come from the member inside `out`, since m.key has just been moved from.
    kept.emplace(out.back().key, out.size() - 1);
  }
  object = std::move(out);
}

// Removes the first member with this key by moving the last member into its place, so the order of
// the rest can change. An absent key changes nothing.
void swap_remove(Object& object, std::string_view key) {
  for (std::size_t i = 0; i < object.size(); ++i) {
    if (object[i].key != key) continue;
    // The check avoids moving the last member onto itself.
    if (i + 1 != object.size()) object[i] = std::move(object.back());
    object.pop_back();
    return;
  }
}

// Each removal may move the last member forward, so the order of `keys` can decide the order of
// what remains.
void swap_remove_all(Object& object, std::span<const std::string_view> keys) {
  for (auto k : keys) swap_remove(object, k);
}

// Text that does not parse becomes an empty object, and JSON that is not an object comes back
// unchanged. Repeated keys must be collapsed first, because swap_remove takes out one member per
// key and a second copy would survive.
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

// The parts are inserted as given: keys A and B with extension png give "assets/A/images/B.png".
std::string image_entry_name(std::string_view asset_key, std::string_view image_key, std::string_view ext) {
  return fmt::format("assets/{}/images/{}.{}", asset_key, image_key, ext);
}

// Puts a backslash before each quote and backslash, so the quoted path in a message has a clear
// end: a"b is shown as "a\"b".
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


// ---- walking a compact text (as common::json::compact writes it: valid, without white space)

using common::json::value_end;

// A decoded key with the half-open range [begin, end) of its value, as offsets into the walked
// text.
struct MemberSpan {
  std::string key;
  std::size_t begin = 0, end = 0;  // of the value
};

// The members of the object that begins at text[pos], in order.
std::vector<MemberSpan> members_at(std::string_view text, std::size_t pos) {
  // text[pos] must be the opening brace. There are no bounds checks and no skipping of white
  // space, so the walk relies on valid compact input. In {"a":1,"b":[2]} the values span [5,6) and
  // [11,14).
  std::vector<MemberSpan> out;
  if (text[++pos] == '}') return out;
  for (;;) {
    MemberSpan m;
    if (!common::json::read_string(text, pos, m.key)) break;  // never: the text is compact
    m.begin = ++pos;  // past the colon
    m.end = pos = value_end(text, pos);
    out.push_back(std::move(m));
    // A value in an object is followed by a comma or the closing brace, so anything but a comma
    // ends the walk.
    if (text[pos] != ',') break;
    ++pos;
  }
  return out;
}

// The elements of the array that begins at text[pos]: where each begins.
std::vector<std::size_t> elements_at(std::string_view text, std::size_t pos) {
  // Same preconditions as members_at, with text[pos] at the opening bracket. For [1,{"a":2}] the
  // result is 1 and 3.
  std::vector<std::size_t> out;
  if (text[++pos] == ']') return out;
  for (;;) {
    out.push_back(pos);
    pos = value_end(text, pos);
    if (text[pos] != ',') break;
    ++pos;
  }
  return out;
}

// `code` stays empty except for a failed header read in is_zip_file, which passes the system error
// along.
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
    // Each entry is opened once just to see that it can be, so one unreadable asset fails the
    // package here, before project.json is parsed.
    if (auto opened = reader.open_entry(i); !opened)
      return std::unexpected(fail(PackageFailure::EntryOpen, "读取 zip entry 失败: " + opened.error().message));
    if (entry.is_directory()) continue;
    // When two entries share a name, the later index replaces the earlier one.
    pkg.entries.insert_or_assign(std::move(entry.name), i);
  }
  auto project = pkg.entries.find(kProjectEntry);
  if (project == pkg.entries.end())
    return std::unexpected(fail(PackageFailure::MissingProject, "zip 内缺少 project.json"));
  // The size limit goes to the reader, which reports an oversized entry as its own failure kind;
  // the branches below keep that apart from open and read failures.
  auto text = reader.read(project->second, limits.project_json);
  if (!text) {
    const auto& e = text.error();
    if (e.kind == common::zip::ReadFailure::TooLarge)
      return std::unexpected(fail(PackageFailure::TooLarge, too_large(limits.project_json)));
    if (e.kind == common::zip::ReadFailure::Open)
      return std::unexpected(fail(PackageFailure::EntryOpen, "读取 zip entry 失败: " + e.message));
    return std::unexpected(fail(PackageFailure::EntryRead, e.message));
  }
  auto envelope = TAVRIN_TRY(parse_envelope(std::move(*text), pkg.node_data));
  pkg.envelope = std::move(envelope);
  // The reader moves into the package last, after its final use here. The indexes in `entries`
  // refer to this reader, so the two belong together.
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
    // A read interrupted by a signal has transferred nothing and is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is captured before close, which may overwrite it.
      std::error_code ec(errno, std::generic_category());
      ::close(fd);
      return std::unexpected(fail(PackageFailure::ReadPlain, "无法读取文件 " + quoted_path(path) + ": " + common::os_error_text(ec)));
    }
    if (n == 0) break;
    // Checked before appending, so `out` never exceeds the limit. With a limit of 100, a file of
    // 100 bytes passes and one of 101 fails.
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
  std::vector<std::string> node_data;
  auto envelope = TAVRIN_TRY(parse_envelope(std::string(text), node_data));
  // The overload below returns one text per node, so the index fits both lists. Here the cut-out
  // data is parsed and put back into the nodes in place of the null that was left there.
  for (std::size_t i = 0; i < envelope.nodes.size(); ++i)
    envelope.nodes[i].data = common::json::parse(node_data[i]).value_or(common::json::Value());
  return envelope;
}

common::Expected<ExportEnvelope, PackageError> parse_envelope(std::string&& text, std::vector<std::string>& node_data) {
  auto bad = [](const std::string& e) { return fail(PackageFailure::BadEnvelope, "解析工作流 envelope 失败: " + e); };
  // Checked and made compact first, as the whole document's reading would check it; then the nodes'
  // data is taken out, and only what is left is read as a document.
  std::string compact = TAVRIN_TRY_MAP(common::json::compact(text), bad);
  // Swapping with an empty string gives the input's buffer back before further copies are built.
  // The caller's string is empty from here on.
  std::string().swap(text);
  std::vector<std::pair<std::size_t, std::size_t>> data_spans;  // per node: its data, or empty
  if (compact.front() == '{') {
    for (const auto& top : members_at(compact, 0)) {
      if (top.key != "nodes" || compact[top.begin] != '[') continue;
      data_spans.clear();  // a repeated "nodes" fails as the document is read
      for (std::size_t at : elements_at(compact, top.begin)) {
        // An empty span means the element has no data member. Offset 0 is the document's opening
        // brace, so {0, 0} cannot be a real value.
        std::pair<std::size_t, std::size_t> span{0, 0};
        if (compact[at] == '{')
          for (const auto& m : members_at(compact, at))
            if (m.key == "data") span = {m.begin, m.end};  // a repeated "data" fails alike
        // Elements that are not objects get an entry too, which keeps the spans in step with the
        // array's positions.
        data_spans.push_back(span);
      }
    }
  }
  std::string rest;
  rest.reserve(compact.size());
  std::size_t from = 0;
  // The spans rise with the array's order, so one forward pass copies the text between them.
  // {"nodes":[{"id":"n","data":{"x":1}}]} leaves {"nodes":[{"id":"n","data":null}]}, and {"x":1}
  // is kept aside.
  for (const auto& [b, e] : data_spans) {
    if (b == e) continue;
    rest.append(compact, from, b - from).append("null");
    from = e;
  }
  rest.append(compact, from);
  std::vector<std::string> data;
  data.reserve(data_spans.size());
  // The values are copied out before `compact` is released on the next line, as the spans are
  // offsets into it.
  for (const auto& [b, e] : data_spans) data.push_back(b == e ? std::string("null") : compact.substr(b, e - b));
  std::string().swap(compact);

  auto envelope = TAVRIN_TRY_MAP(common::from_json_string<ExportEnvelope>(rest), bad);
  // The version is compared after decoding, so a file of another version whose shape does not fit
  // reports BadEnvelope instead of Version.
  if (envelope.schema_version != kSchemaVersion)
    return std::unexpected(fail(PackageFailure::Version, fmt::format("不支持的工作流文件版本 {} (当前应用支持 {})",
                                                                     envelope.schema_version, kSchemaVersion)));
  if (data.size() != envelope.nodes.size()) data.resize(envelope.nodes.size(), "null");  // never: one per element
  // The output argument is written on success alone; the error returns above leave it as it was.
  node_data = std::move(data);
  return envelope;
}

// Works on the text's spans without building a document, so values that stay are copied byte for
// byte. Text that is not an object is returned unchanged. `compact` must be valid JSON without
// white space.
std::string imported_node_data_text(std::string_view compact, const std::unordered_map<std::string, std::string>& ids) {
  if (compact.empty() || compact.front() != '{') return std::string(compact);
  struct Member {
    std::string key;
    // Points into `compact`, or is replaced by `replaced` when that is set. A written JSON string
    // has at least its two quotes, so an empty `replaced` can mean untouched.
    std::string_view value;
    std::string replaced;  // the value when set
  };
  // As collapse_repeated_keys, then "parentNode", then swap_remove_all over an object's members.
  std::vector<Member> object;
  {
    auto spans = members_at(compact, 0);
    object.reserve(spans.size());
    std::unordered_map<std::string_view, std::size_t> kept;
    kept.reserve(spans.size());
    for (auto& m : spans) {
      const std::string_view value = compact.substr(m.begin, m.end - m.begin);
      if (auto it = kept.find(m.key); it != kept.end()) {
        object[it->second].value = value;
        continue;
      }
      object.push_back(Member{std::move(m.key), value, {}});
      kept.emplace(object.back().key, object.size() - 1);
    }
  }
  for (auto& m : object) {
    // A parent that is not a string, or whose id is not in `ids`, keeps its original value.
    if (m.key != "parentNode" || m.value.empty() || m.value.front() != '"') continue;
    std::string id;
    std::size_t pos = 0;
    if (!common::json::read_string(m.value, pos, id)) continue;
    if (auto it = ids.find(id); it != ids.end()) common::json::write_string(m.replaced, it->second);
  }
  for (auto key : kExportRemovedKeys) {
    for (std::size_t i = 0; i < object.size(); ++i) {
      if (object[i].key != key) continue;
      if (i + 1 != object.size()) object[i] = std::move(object.back());
      object.pop_back();
      break;
    }
  }
  std::string out;
  out.reserve(compact.size());
  out.push_back('{');
  for (std::size_t i = 0; i < object.size(); ++i) {
    common::json::write_key(out, object[i].key, i == 0);
    out.append(object[i].replaced.empty() ? object[i].value : std::string_view(object[i].replaced));
  }
  out.push_back('}');
  return out;
}

common::Expected<bool, PackageError> is_zip_file(const fs::path& path) {
  auto fd = TAVRIN_TRY_MAP(common::open_regular_file(path),
                           [&](auto&& e) { return fail(PackageFailure::OpenFile, "无法打开文件 " + quoted_path(path) + ": " + common::os_error_text(e)); });
  unsigned char head[4];
  ssize_t n;
  do n = ::read(fd, head, sizeof head);
  while (n < 0 && errno == EINTR);
  // close may change errno, so the read's value is saved for the error below.
  int saved = errno;
  ::close(fd);
  if (n < 0) {
    std::error_code ec(saved, std::generic_category());
    return std::unexpected(fail(PackageFailure::ReadHeader, common::os_error_text(ec), ec));
  }
  // A file shorter than four bytes is not an error; it counts as plain text.
  return n == 4 && head[0] == 0x50 && head[1] == 0x4B && head[2] == 0x03 && head[3] == 0x04;
}

// The file's first bytes decide the form, not its extension. Plain text is held to the same limit
// as project.json inside a zip, and its package carries no reader and no entries.
common::Expected<Package, PackageError> read_package(const fs::path& path, const PackageLimits& limits) {
  auto zip = TAVRIN_TRY(is_zip_file(path));
  if (zip) {
    auto reader = TAVRIN_TRY_MAP(common::zip::Reader::open(path),
                                 [&](auto&& e) { return fail(PackageFailure::InvalidZip, "无效的 zip 文件: " + e); });
    return read_zip_package(std::move(reader), limits);
  }
  auto text = TAVRIN_TRY(read_plain(path, limits.project_json));
  Package pkg;
  pkg.envelope = TAVRIN_TRY(parse_envelope(std::move(text), pkg.node_data));
  return pkg;
}

common::Expected<Package, PackageError> read_package_bytes(std::span<const std::byte> bytes, const PackageLimits& limits) {
  static constexpr unsigned char kMagic[4] = {0x50, 0x4B, 0x03, 0x04};
  // The length test comes first, so memcmp does not read past a short buffer; fewer than four
  // bytes are treated as text.
  if (bytes.size() >= 4 && std::memcmp(bytes.data(), kMagic, 4) == 0) {
    auto reader = TAVRIN_TRY_MAP(common::zip::Reader::open_buffer(bytes),
                                 [&](auto&& e) { return fail(PackageFailure::InvalidZip, "无效的 zip 文件: " + e); });
    return read_zip_package(std::move(reader), limits);
  }
  // Refused before the bytes are copied into a string for parsing.
  if (bytes.size() > limits.project_json) return std::unexpected(fail(PackageFailure::TooLarge, too_large(limits.project_json)));
  Package pkg;
  pkg.envelope = TAVRIN_TRY(parse_envelope(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()), pkg.node_data));
  return pkg;
}

}  // namespace tavrin_app_lib::ai_workflow::import_export
