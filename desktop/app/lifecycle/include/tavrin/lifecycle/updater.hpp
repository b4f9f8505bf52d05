#pragma once
// The updater: reads the update feed and verifies a package's minisign signature against the
// configured public key. Installing an update is not supported on Linux.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include "common/result.hpp"

namespace tavrin_app_lib::updater {

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// Accepts the key as minisign writes it (the two-line text, or only its base64 line), or the
// base64 of the whole two-line text as the configuration keeps it.
common::Expected<PublicKey, std::string> parse_public_key(std::string_view text);

// Verifies `data` against a minisign signature (the .minisig text, or its base64 as update
// feeds carry it): key id, Ed25519 over the data or its BLAKE2b-512 digest, and the global
// signature over the trusted comment. Returns the trusted comment.
common::Expected<std::string, std::string> verify(const PublicKey& key, std::span<const unsigned char> data,
                                               std::string_view signature);

struct UpdateOffer {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

// Parses a feed document ({"version", "notes", "pub_date", "platforms": {"<os>-<arch>": {"url", "signature"}}})
// and returns the offer for `platform` when it is newer than `current_version`; nothing when it is not.
common::Expected<std::optional<UpdateOffer>, std::string> parse_feed(std::string_view feed, std::string_view platform,
                                                                  std::string_view current_version);

// "linux-x86_64", "linux-aarch64", ...
std::string current_platform();

// The largest update feed and the largest update package read.
inline constexpr std::size_t kMaxFeedBytes = std::size_t{16} << 20;
inline constexpr std::size_t kMaxPackageBytes = std::size_t{512} << 20;

// HTTP(S) GET with libcurl (only http and https); the body of at most `max_bytes`, or the failure's text.
common::Expected<std::string, std::string> http_get(const std::string& url, long timeout_seconds = 30,
                                                   std::size_t max_bytes = kMaxPackageBytes);

// Fetches the configured feed and returns the offer, if any.
common::Expected<std::optional<UpdateOffer>, std::string> check(const std::string& endpoint,
                                                             std::string_view current_version);
// Downloads the offer's package and verifies it with the configured key.

}  // namespace tavrin_app_lib::updater
