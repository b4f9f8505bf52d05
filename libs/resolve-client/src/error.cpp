/*
 * Turns an error's kind and text into strings for two uses: display() gives a readable sentence,
 * debug() a compact form built on kind_name(). Four kinds (NotSupportedData, BridgeNotInstalled,
 * InvalidResponse, Unknown) print without their text in both forms, so a detail stored with them
 * doesn't show up here.
 */
#include "resolve_client/error.hpp"

#include "common/json.hpp"

#include <cstdio>

namespace resolve_client::error {

// debug() uses these names as its prefix, so changing one changes the debug output. With no
// default label, compilers can warn when a new kind is left out.
const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Io: return "Io";
    case Kind::Database: return "Database";
    case Kind::MediaMetadata: return "MediaMetadata";
    case Kind::NotFound: return "NotFound";
    case Kind::InvalidParameters: return "InvalidParameters";
    case Kind::NotSupportedData: return "NotSupportedData";
    case Kind::BridgeConnection: return "BridgeConnection";
    case Kind::RpcCall: return "RpcCall";
    case Kind::BridgeNotInstalled: return "BridgeNotInstalled";
    case Kind::InvalidResponse: return "InvalidResponse";
    case Kind::Unknown: return "Unknown";
    case Kind::Other: return "Other";
  }
  // Reached only for a value that matches no enumerator.
  return "Unknown";
}

std::string Error::display() const {
  switch (kind_) {
    case Kind::Io: return "IO error: " + text_;
    case Kind::Database: return "Database error: " + text_;
    case Kind::MediaMetadata: return "Media metadata error: " + text_;
    case Kind::NotFound: return "Not found: " + text_;
    case Kind::InvalidParameters: return "Invalid parameters: " + text_;
    case Kind::NotSupportedData: return "Not supported data";
    case Kind::BridgeConnection: return "Bridge connection failed: " + text_;
    case Kind::RpcCall: return "RPC call failed: " + text_;
    case Kind::BridgeNotInstalled: return "Bridge plugin not installed";
    case Kind::InvalidResponse: return "Invalid RPC response";
    case Kind::Unknown: return "Unknown error";
    // Other has no prefix: its text is the whole message.
    case Kind::Other: return text_;
  }
  return "Unknown error";
}

namespace {
// The debug form of a text: quoted, with JSON escapes.
std::string quoted(const std::string& s) {
  std::string out;
  common::json::write_string(out, s);
  return out;
}
}  // namespace

std::string Error::debug() const {
  std::string name = kind_name(kind_);
  switch (kind_) {
    case Kind::NotSupportedData:
    case Kind::BridgeNotInstalled:
    case Kind::InvalidResponse:
    case Kind::Unknown:
      return name;
    // These two print their text raw, as in Io(disk full), while the default branch quotes and
    // escapes it, as in NotFound("clip").
    case Kind::Io:
    case Kind::Database:
      return name + "(" + text_ + ")";
    default:
      return name + "(" + quoted(text_) + ")";
  }
}

}  // namespace resolve_client::error
