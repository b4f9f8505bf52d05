#pragma once
// Opening a gRPC channel to the cloud endpoint ("http://host:port" plain, "https://host[:port]" with TLS).
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "common/system_roots.hpp"
#include "tavrin/grpc_client/status.hpp"

namespace grpc {
class Channel;
}

namespace tavrin_app_lib::grpc_client {

struct Endpoint {
  std::string url;
  // PEM certificates trusted in addition to the system's roots (https only).
  std::optional<std::string> extra_ca_pem;
  // Keep-alive pings while idle (the streaming channel).
  bool keepalive = false;
  // Longest wait between reconnection attempts of a channel whose connection dropped (gRPC's own
  // default is two minutes); none keeps the default.
  std::optional<int> max_reconnect_backoff_ms;
  // The system's trusted roots (https only): a folder of certificates named by the hash of their
  // subject, each read when a chain names it as its issuer; where the folder has no such names, the
  // system's bundle is read whole.
  std::string roots_dir = common::system_roots::kFolder;
};

// The built-in endpoint, overridden by GRPC_SERVER_URL; TAVRIN_CLOUD_CA_FILE names a PEM file of extra roots.
common::Expected<Endpoint, std::string> endpoint_from_env();

struct ParsedUrl {
  bool tls = false;
  std::string host;
  std::string port;
  std::string target() const;  // "host:port" as gRPC expects it
};

// Accepts "http://" and "https://" URLs with an optional port and no path beyond "/".
common::Expected<ParsedUrl, std::string> parse_endpoint_url(std::string_view url);

// Creates the channel (lazily connecting). Receive limit 4 MiB, no compression offered or used.
common::Expected<std::shared_ptr<grpc::Channel>, std::string> make_channel(const Endpoint& endpoint);

// Waits up to `timeout_ms` for the channel to connect; the error text says why it could not. A refused
// connection or a failed handshake ends the wait at once.
common::Expected<void, std::string> wait_connected(const std::shared_ptr<grpc::Channel>& channel, int timeout_ms);

}  // namespace tavrin_app_lib::grpc_client
