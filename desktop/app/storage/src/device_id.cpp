/*
 * Pulls a machine identifier out of command output or a file, and hashes bytes to hex text. The
 * two parsers work on text already in memory and return nothing when no identifier is found; the
 * file reader tries its candidates in order and hands each one's text to the machine-id parser.
 */
#include "tavrin/storage/device_id.hpp"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tavrin_app_lib::secure_storage {

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High nibble first, so the byte 0xa7 becomes "a7" and each byte gives exactly two digits.
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::optional<std::string> parse_ioreg_uuid(std::string_view output) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find("IOPlatformUUID") == std::string_view::npos) continue;
    const auto last = line.rfind('"');
    // With the quote at index 0, last - 1 below would wrap round and search the whole line again.
    if (last == std::string_view::npos || last == 0) continue;
    const auto before = line.rfind('"', last - 1);
    if (before == std::string_view::npos) continue;
    // The text between the line's last two quotes: "IOPlatformUUID" = "AB-12" gives AB-12.
    return std::string(line.substr(before + 1, last - before - 1));
  }
  return std::nullopt;
}

std::optional<std::string> parse_machine_id(std::string_view file_text) {
  // Only the first line counts: an empty one gives nothing, even when text follows it.
  std::string_view line = file_text.substr(0, file_text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

common::Expected<std::string, std::string> read_machine_id(const std::vector<std::filesystem::path>& candidates) {
  // Overwritten by each failed candidate, so the caller sees the last failure, or this text when
  // the list is empty.
  std::string last_error = "no candidate file";
  for (const auto& path : candidates) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      last_error = path.string() + ": " + std::generic_category().message(errno);
      continue;
    }
    std::string text;
    char buffer[256];
    // A machine-id file holds one short line; read no more than a few hundred bytes of it.
    in.read(buffer, sizeof buffer);
    text.assign(buffer, static_cast<std::size_t>(in.gcount()));
    if (auto id = parse_machine_id(text)) return *id;
    last_error = path.string() + ": empty";
  }
  return std::unexpected(last_error);
}

}  // namespace tavrin_app_lib::secure_storage
