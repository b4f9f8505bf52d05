#pragma once
// Opening a gRPC channel to the cloud endpoint ("http://host:port" plain, "https://host[:port]" with TLS).
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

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
  // subject (or several, separated by ':'; those SSL_CERT_DIR names where it is set), each read when a
  // chain names it as its issuer; where the folder has no such names and no file is given, the
  // system's bundle is read whole.
  std::string roots_dir = common::system_roots::folders();
  // A file of roots trusted beside the folder, read whole (SSL_CERT_FILE's by default).
  std::optional<std::string> roots_file = common::system_roots::file();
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

// How the reason of a refused server certificate begins ("the server's certificate is not trusted:
// certificate has expired").
inline constexpr std::string_view kCertificateRefused = "the server's certificate is not trusted";

// What a channel's own check of the server found as it connected, which gRPC's state does not tell:
// why the server's certificate was refused, the last time it was (empty while none was).
class ConnectNotes {
public:
  void certificate_refused(std::string why) {
    std::lock_guard lock(m_);
    refusal_ = std::move(why);
  }
  std::string certificate_refusal() const {
    std::lock_guard lock(m_);
    return refusal_;
  }

private:
  mutable std::mutex m_;
  std::string refusal_;
};

// Creates the channel (lazily connecting). Receive limit 4 MiB, no compression offered or used. A
// refusal of the server's certificate is noted in `notes`, when given.
common::Expected<std::shared_ptr<grpc::Channel>, std::string> make_channel(const Endpoint& endpoint,
                                                                           std::shared_ptr<ConnectNotes> notes = nullptr);

// Waits up to `timeout_ms` for the channel to connect; the error text says why it could not: the
// reason the server's certificate was refused, where `notes` (those given to make_channel) hold one. A
// refused connection or a failed handshake ends the wait at once.
common::Expected<void, std::string> wait_connected(const std::shared_ptr<grpc::Channel>& channel, int timeout_ms,
                                                   const ConnectNotes* notes = nullptr);

}  // namespace tavrin_app_lib::grpc_client
