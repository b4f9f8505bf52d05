#pragma once
// The one error type of the Resolve client library.

#include <optional>
#include <string>
#include <system_error>
#include <utility>

namespace resolve_client::error {

enum class Kind {
  Io,
  Database,
  MediaMetadata,
  NotFound,
  InvalidParameters,
  NotSupportedData,
  BridgeConnection,
  RpcCall,
  BridgeNotInstalled,
  InvalidResponse,
  Unknown,
  Other,
};

class Error {
 public:
  static Error io(std::error_code ec, std::string text = {}) {
    Error e(Kind::Io, text.empty() ? ec.message() : std::move(text));
    e.io_ = ec;
    return e;
  }
  static Error database(std::string t) { return {Kind::Database, std::move(t)}; }
  static Error media_metadata(std::string t) { return {Kind::MediaMetadata, std::move(t)}; }
  static Error not_found(std::string t) { return {Kind::NotFound, std::move(t)}; }
  static Error invalid_parameters(std::string t) { return {Kind::InvalidParameters, std::move(t)}; }
  static Error not_supported_data() { return {Kind::NotSupportedData, {}}; }
  static Error bridge_connection(std::string t) { return {Kind::BridgeConnection, std::move(t)}; }
  static Error rpc_call(std::string t) { return {Kind::RpcCall, std::move(t)}; }
  static Error bridge_not_installed() { return {Kind::BridgeNotInstalled, {}}; }
  static Error invalid_response() { return {Kind::InvalidResponse, {}}; }
  static Error unknown() { return {Kind::Unknown, {}}; }
  static Error other(std::string t) { return {Kind::Other, std::move(t)}; }

  Kind kind() const { return kind_; }
  // The payload text (empty for the variants without one).
  const std::string& message() const { return text_; }
  // The user-facing text, e.g. "RPC call failed: boom".
  std::string display() const;
  // Variant name with its payload, e.g. RpcCall("boom").
  std::string debug() const;
  // The underlying I/O error for `Io`; nothing for the others.
  std::optional<std::error_code> source() const { return io_; }

  friend bool operator==(const Error&, const Error&) = default;

 private:
  Error(Kind k, std::string t) : kind_(k), text_(std::move(t)) {}
  Kind kind_;
  std::string text_;
  std::optional<std::error_code> io_;
};

const char* kind_name(Kind k);

}  // namespace resolve_client::error
