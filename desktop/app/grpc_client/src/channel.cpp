#include "common/result.hpp"
#include "tavrin/grpc_client/channel.hpp"

#include <grpcpp/grpcpp.h>

#include "tavrin/proto/descriptors.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#ifndef TAVRIN_DEFAULT_GRPC_SERVER_URL
#define TAVRIN_DEFAULT_GRPC_SERVER_URL "https://api.tavrin.app"
#endif

namespace tavrin_app_lib::grpc_client {

namespace {

std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The system's trust store as one PEM bundle (Debian's ca-certificates).
std::string system_roots() {
  for (const char* p : {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"}) {
    if (auto pem = read_file(p)) return *pem;
  }
  return {};
}

}  // namespace

std::string ParsedUrl::target() const {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;  // IPv6 literal
  return host + ":" + port;
}

common::Expected<ParsedUrl, std::string> parse_endpoint_url(std::string_view url) {
  ParsedUrl out;
  std::string_view rest;
  if (url.starts_with("https://")) {
    out.tls = true;
    rest = url.substr(8);
  } else if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else {
    return std::unexpected("invalid URL, scheme is not http or https: " + std::string(url));
  }
  if (rest.ends_with('/')) rest.remove_suffix(1);
  if (rest.empty()) return std::unexpected(std::string("invalid URL, empty host"));
  if (rest.find_first_of("/?#@ ") != std::string_view::npos) {
    return std::unexpected("invalid URL, unexpected path or user info: " + std::string(url));
  }
  std::string_view host = rest, port;
  if (rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid URL, unclosed IPv6 literal"));
    host = rest.substr(1, close - 1);
    auto after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("invalid URL, bad port"));
      port = after.substr(1);
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string_view::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(std::string("invalid URL, empty host"));
  if (!port.empty()) {
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos || std::stoi(std::string(port)) > 65535) {
      return std::unexpected("invalid URL, bad port: " + std::string(port));
    }
  }
  out.host = std::string(host);
  out.port = port.empty() ? (out.tls ? "443" : "80") : std::string(port);
  return out;
}

common::Expected<Endpoint, std::string> endpoint_from_env() {
  Endpoint e;
  const char* url = std::getenv("GRPC_SERVER_URL");
  e.url = (url && *url) ? url : TAVRIN_DEFAULT_GRPC_SERVER_URL;
  if (const char* ca = std::getenv("TAVRIN_CLOUD_CA_FILE"); ca && *ca) {
    auto pem = read_file(ca);
    if (!pem) return std::unexpected(std::string("cannot read the certificate authority file ") + ca);
    e.extra_ca_pem = std::move(*pem);
  }
  return e;
}

common::Expected<std::shared_ptr<grpc::Channel>, std::string> make_channel(const Endpoint& endpoint) {
  auto url = TAVRIN_TRY(parse_endpoint_url(endpoint.url));
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(static_cast<int>(kMaxReceiveMessageBytes));
  args.SetMaxSendMessageSize(-1);
  args.SetCompressionAlgorithm(GRPC_COMPRESS_NONE);
  // Offer identity only: a server must not compress what it sends us.
  args.SetInt(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET, 1);
  if (endpoint.keepalive) {
    args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 30'000);
    args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10'000);
    args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  }
  if (endpoint.max_reconnect_backoff_ms) {
    int max_ms = *endpoint.max_reconnect_backoff_ms;
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, std::min(max_ms, 1000));
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, max_ms);
    // Not GRPC_ARG_MIN_RECONNECT_BACKOFF_MS: gRPC takes it as the time one connection attempt (the
    // TCP connect and the TLS handshake) may take, and a second would fail a cloud that is merely
    // slow to answer. The attempt keeps gRPC's own bound; the caller's connect time-out is shorter.
  }
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (url.tls) {
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = system_roots();
    if (endpoint.extra_ca_pem) {
      if (!ssl.pem_root_certs.empty() && ssl.pem_root_certs.back() != '\n') ssl.pem_root_certs += '\n';
      ssl.pem_root_certs += *endpoint.extra_ca_pem;
    }
    if (ssl.pem_root_certs.empty()) return std::unexpected(std::string("no trusted root certificates available"));
    creds = grpc::SslCredentials(ssl);
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  // Reflection (decoding diagnoses, status details) may follow on any thread: the descriptors first.
  tavrin::proto::register_descriptors();
  auto channel = grpc::CreateCustomChannel(url.target(), creds, args);
  if (!channel) return std::unexpected(std::string("cannot create the channel"));
  return channel;
}

common::Expected<void, std::string> wait_connected(const std::shared_ptr<grpc::Channel>& channel, int timeout_ms) {
  auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_SHUTDOWN) return std::unexpected(std::string("channel is shut down"));
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) return std::unexpected(std::string("transport error: connection failed"));
    if (!channel->WaitForStateChange(state, deadline)) {
      return std::unexpected(std::string("transport error: connect timed out"));
    }
    state = channel->GetState(true);
  }
  return {};
}

}  // namespace tavrin_app_lib::grpc_client
