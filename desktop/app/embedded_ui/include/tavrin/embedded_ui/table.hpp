#pragma once
// The embedded interface table: files keyed by URL path, each a brotli stream, with the
// hash sources the page policy needs. Generated at build time; constant data.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavrin_app_lib::embedded_ui {

enum class HashKind { Script, Style };

struct HashSource {
  HashKind kind;
  std::string_view source;  // "'sha256-<base64>'"
};

struct FileEntry {
  std::string_view key;                 // "/index.html", "/_nuxt/x.js"
  std::span<const unsigned char> data;  // brotli stream
};

struct PageHashes {
  std::string_view key;
  std::span<const HashSource> sources;
};

class AssetTable {
 public:
  // Entries sorted by key (byte order), as the generator writes them.
  AssetTable(std::span<const FileEntry> files, std::span<const HashSource> script_hashes,
             std::span<const PageHashes> pages)
      : files_(files), script_hashes_(script_hashes), pages_(pages) {}

  // The decoded bytes of a file; nothing when the key is absent or its stream does not decode.
  // Decodes afresh on every call.
  std::optional<std::vector<unsigned char>> get(std::string_view key) const;
  // The decoded bytes of a file, decoded on its first use and kept for the life of the process
  // (the streams are constant data); null when the key is absent or its stream does not decode.
  std::shared_ptr<const std::string> decoded(std::string_view key) const;
  // The stored brotli stream of a file; empty when the key is absent.
  std::span<const unsigned char> stream(std::string_view key) const;
  // Script hashes (every page) followed by the page's own list.
  std::vector<HashSource> csp_hashes(std::string_view key) const;

  std::span<const FileEntry> files() const { return files_; }
  std::span<const HashSource> script_hashes() const { return script_hashes_; }

 private:
  std::span<const FileEntry> files_;
  std::span<const HashSource> script_hashes_;
  std::span<const PageHashes> pages_;
};

// Decodes one brotli stream; nothing on a decoding error.
std::optional<std::vector<unsigned char>> brotli_decode(std::span<const unsigned char> stream);

// The placeholders the generator puts into the nonce attribute of page elements.
inline constexpr std::string_view kStyleNoncePlaceholder = "__TAVRIN_STYLE_NONCE__";
inline constexpr std::string_view kScriptNoncePlaceholder = "__TAVRIN_SCRIPT_NONCE__";

// The interface embedded in this build (from the folder given by TAVRIN_UI_DIST).
const AssetTable& embedded_ui();

}  // namespace tavrin_app_lib::embedded_ui
