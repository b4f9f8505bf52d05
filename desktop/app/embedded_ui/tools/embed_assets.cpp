// Build-time generator of the embedded interface table.
//   tavrin_embed_assets <folder> <output.cpp> <function name>
// Walks the folder, marks the style elements of HTML pages with the style-nonce
// placeholder, records SHA-256 hash sources of script files and of inline scripts,
// compresses every file with brotli (22-bit window) and writes a C++ source that
// defines `const tavrin_app_lib::embedded_ui::AssetTable& <function name>()`.
#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kStylePlaceholder = "__TAVRIN_STYLE_NONCE__";

std::string lower(std::string_view s) {
  std::string o(s);
  for (auto& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

std::string hash_source(std::string_view data) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

// Finds the end of a start tag beginning at `lt` ('<'), honouring quoted attribute values.
size_t tag_end(const std::string& s, size_t lt) {
  char quote = 0;
  for (size_t i = lt + 1; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == quote) quote = 0;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '>') {
      return i;
    }
  }
  return std::string::npos;
}

bool has_attribute(std::string_view tag, std::string_view name) {
  std::string t = lower(tag);
  size_t p = 0;
  while ((p = t.find(name, p)) != std::string::npos) {
    char before = p ? t[p - 1] : ' ';
    size_t after = p + name.size();
    char next = after < t.size() ? t[after] : ' ';
    if ((before == ' ' || before == '\t' || before == '\n') &&
        (next == '=' || next == ' ' || next == '>' || next == '/' || next == '\t' || next == '\n'))
      return true;
    p = after;
  }
  return false;
}

// Marks <style> elements and collects the texts of inline <script> elements.
void process_html(std::string& html, std::vector<std::string>& inline_scripts) {
  std::string out;
  out.reserve(html.size() + 1024);
  size_t pos = 0;
  std::string low = lower(html);
  while (pos < html.size()) {
    size_t lt = html.find('<', pos);
    if (lt == std::string::npos) break;
    if (low.compare(lt, 4, "<!--") == 0) {
      size_t end = low.find("-->", lt + 4);
      end = end == std::string::npos ? html.size() : end + 3;
      out.append(html, pos, end - pos);
      pos = end;
      continue;
    }
    auto is_tag = [&](std::string_view name) {
      if (low.compare(lt + 1, name.size(), name) != 0) return false;
      char c = lt + 1 + name.size() < low.size() ? low[lt + 1 + name.size()] : '>';
      return c == ' ' || c == '>' || c == '\t' || c == '\n' || c == '/';
    };
    size_t gt = tag_end(html, lt);
    if (gt == std::string::npos) break;
    std::string_view tag(html.data() + lt, gt - lt + 1);
    if (is_tag("style")) {
      out.append(html, pos, lt - pos);
      if (has_attribute(tag, "nonce")) {
        out.append(tag);
      } else {
        out.append("<style nonce=\"").append(kStylePlaceholder).append("\"");
        out.append(tag.substr(6));
      }
      pos = gt + 1;
      continue;
    }
    if (is_tag("script")) {
      size_t close = low.find("</script", gt + 1);
      if (close == std::string::npos) close = html.size();
      std::string content = html.substr(gt + 1, close - gt - 1);
      if (!has_attribute(tag, "src") && !content.empty()) inline_scripts.push_back(content);
      out.append(html, pos, close - pos);
      pos = close;
      if (pos < html.size()) {
        out.push_back('<');
        ++pos;
      }
      continue;
    }
    out.append(html, pos, gt + 1 - pos);
    pos = gt + 1;
  }
  if (pos < html.size()) out.append(html, pos, std::string::npos);
  html = std::move(out);
}

std::string compress(const std::string& data) {
  size_t cap = BrotliEncoderMaxCompressedSize(data.size());
  if (cap == 0) cap = data.size() + 1024;
  std::string out(cap, '\0');
  size_t size = cap;
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, data.size(),
                             reinterpret_cast<const uint8_t*>(data.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    std::cerr << "brotli compression failed\n";
    std::exit(1);
  }
  out.resize(size);
  return out;
}

std::string cpp_string(std::string_view s) {
  std::string o = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') o.push_back('\\');
    o.push_back(c);
  }
  return o + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: tavrin_embed_assets <folder> <output.cpp> <function>\n";
    return 2;
  }
  if (sodium_init() < 0) return 1;
  fs::path root = argv[1];
  std::vector<fs::path> paths;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file()) paths.push_back(it->path());
  if (ec) {
    std::cerr << "cannot walk " << root << ": " << ec.message() << "\n";
    return 1;
  }
  struct File { std::string key; std::string compressed; };
  std::vector<File> files;
  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> pages;
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string data = ss.str();
    std::string key = "/" + fs::relative(p, root).generic_string();
    if (key.ends_with(".js")) script_hashes.push_back(hash_source(data));
    if (key.ends_with(".html")) {
      std::vector<std::string> inline_scripts;
      process_html(data, inline_scripts);
      std::vector<std::string> hashes;
      for (const auto& s : inline_scripts) hashes.push_back(hash_source(s));
      pages.emplace_back(key, std::move(hashes));
    }
    files.push_back({key, compress(data)});
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  std::sort(pages.begin(), pages.end());

  std::string tmp = std::string(argv[2]) + ".tmp";
  {
    std::ofstream o(tmp, std::ios::binary);
    o << "// Generated by tavrin_embed_assets. Do not edit.\n#include \"tavrin/embedded_ui/table.hpp\"\n\n";
    o << "namespace {\nusing namespace tavrin_app_lib::embedded_ui;\n";
    for (size_t i = 0; i < files.size(); ++i) {
      o << "const unsigned char f" << i << "[] = {";
      const auto& c = files[i].compressed;
      for (size_t k = 0; k < c.size(); ++k) {
        if (k % 24 == 0) o << "\n";
        o << static_cast<unsigned>(static_cast<unsigned char>(c[k])) << ",";
      }
      o << "};\n";
    }
    o << "const FileEntry files[] = {\n";
    for (size_t i = 0; i < files.size(); ++i)
      o << "  {" << cpp_string(files[i].key) << ", {f" << i << ", sizeof f" << i << "}},\n";
    if (files.empty()) o << "  {\"\", {}},\n";
    o << "};\nconst HashSource script_hashes[] = {\n";
    for (const auto& h : script_hashes) o << "  {HashKind::Script, " << cpp_string(h) << "},\n";
    if (script_hashes.empty()) o << "  {HashKind::Script, \"\"},\n";
    o << "};\n";
    for (size_t i = 0; i < pages.size(); ++i) {
      o << "const HashSource page" << i << "[] = {\n";
      for (const auto& h : pages[i].second) o << "  {HashKind::Script, " << cpp_string(h) << "},\n";
      if (pages[i].second.empty()) o << "  {HashKind::Script, \"\"},\n";
      o << "};\n";
    }
    o << "const PageHashes pages[] = {\n";
    for (size_t i = 0; i < pages.size(); ++i)
      o << "  {" << cpp_string(pages[i].first) << ", {page" << i << ", " << pages[i].second.size() << "}},\n";
    if (pages.empty()) o << "  {\"\", {}},\n";
    o << "};\n}  // namespace\n\n";
    o << "const tavrin_app_lib::embedded_ui::AssetTable& " << argv[3] << "() {\n"
      << "  static const tavrin_app_lib::embedded_ui::AssetTable table(\n"
      << "      std::span<const FileEntry>(files, " << files.size() << "),\n"
      << "      std::span<const HashSource>(script_hashes, " << script_hashes.size() << "),\n"
      << "      std::span<const PageHashes>(pages, " << pages.size() << "));\n"
      << "  return table;\n}\n";
    if (!o) return 1;
  }
  fs::rename(tmp, argv[2], ec);
  if (ec) {
    std::cerr << "cannot write " << argv[2] << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}
