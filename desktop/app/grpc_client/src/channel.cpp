#include "common/result.hpp"
#include "tavrin/grpc_client/channel.hpp"

#include <grpcpp/grpcpp.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "common/system_roots.hpp"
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

// The first certificate of a PEM text; "" when it holds none.
std::string first_certificate(std::string_view pem) {
  constexpr std::string_view begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  const auto from = pem.find(begin);
  const auto to = from == std::string_view::npos ? from : pem.find(end, from);
  return to == std::string_view::npos ? std::string() : std::string(pem.substr(from, to + end.size() - from)) + "\n";
}

// The roots a cloud's certificate chain may lead to: the system's, each read from the hashed folder
// only when a chain names it as its issuer (parsing the whole bundle cost the first cloud call of
// every process about 24 ms), and the certificates of TAVRIN_CLOUD_CA_FILE.
class TrustedRoots {
public:
  TrustedRoots() : store_(X509_STORE_new()) {}
  ~TrustedRoots() { X509_STORE_free(store_); }
  TrustedRoots(const TrustedRoots&) = delete;
  TrustedRoots& operator=(const TrustedRoots&) = delete;

  static common::Expected<std::shared_ptr<const TrustedRoots>, std::string> make(const std::string& dir,
                                                                                const std::optional<std::string>& roots_file,
                                                                                const std::optional<std::string>& extra_pem) {
    auto roots = std::make_shared<TrustedRoots>();
    X509_STORE* store = roots->store_;
    if (!store) return std::unexpected(std::string("cannot make the store of trusted root certificates"));
    // As gRPC's own store: any certificate of the store ends a chain, and the store's copy of a
    // certificate the server also sent is the one used.
    X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_TRUSTED_FIRST);
    auto add_pem = [&](std::string_view pem) {
      BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      while (X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) {
        if (X509_STORE_add_cert(store, cert) == 1) roots->any_ = true;
        X509_free(cert);
      }
      BIO_free(bio);
    };
    if (extra_pem && !extra_pem->empty()) {
      add_pem(*extra_pem);
      roots->one_ = first_certificate(*extra_pem);
    }
    if (roots_file) {
      if (std::string why = common::system_roots::unreadable_file(*roots_file); !why.empty()) return std::unexpected(why);
      auto pem = read_file(*roots_file);
      if (!pem) return std::unexpected("the file of trusted roots " + *roots_file + " (SSL_CERT_FILE) cannot be read");
      add_pem(*pem);
      if (roots->one_.empty()) roots->one_ = first_certificate(*pem);
    }
    const auto hashed = common::system_roots::first_hashed(dir);
    std::optional<std::string> sample = hashed ? read_file(*hashed) : std::nullopt;
    X509_LOOKUP* lookup = sample ? X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir()) : nullptr;
    if (lookup && X509_LOOKUP_add_dir(lookup, dir.c_str(), X509_FILETYPE_PEM) == 1) {
      roots->any_ = true;
      if (roots->one_.empty()) roots->one_ = first_certificate(*sample);
    } else if (!roots_file) {
      for (const char* bundle : common::system_roots::kBundles)
        if (auto pem = read_file(bundle)) {
          add_pem(*pem);
          if (roots->one_.empty()) roots->one_ = first_certificate(*pem);
          break;
        }
    }
    ERR_clear_error();
    if (!roots->any_ || roots->one_.empty()) return std::unexpected(std::string("no trusted root certificates available"));
    return roots;
  }

  // One certificate of the roots (PEM), for gRPC's handshake, which does not start without roots of
  // its own (and would read the whole system bundle for them), though it leaves the verification to
  // CloudCertificateVerifier.
  const std::string& one() const { return one_; }

  // "" when the chain (PEM, the server's certificate first, then the certificates it sent with it)
  // leads from a certificate for a TLS server to one of the roots, as OpenSSL verifies a server for a
  // TLS client; else OpenSSL's reason.
  std::string verify(std::string_view chain_pem) const {
    BIO* bio = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
    X509* leaf = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
    STACK_OF(X509)* sent = sk_X509_new_null();
    while (X509* cert = leaf && sent ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr)
      if (!sk_X509_push(sent, cert)) X509_free(cert);
    BIO_free(bio);
    std::string reason;
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    if (!leaf || !sent || !ctx) {
      reason = "the server sent no certificate";
    } else if (X509_STORE_CTX_init(ctx, store_, leaf, sent) != 1) {
      reason = "cannot verify the certificate";
    } else {
      // What libssl sets for a client's verification of its server: the purpose, and the security
      // level of the system's TLS settings.
      X509_STORE_CTX_set_default(ctx, "ssl_server");
      X509_VERIFY_PARAM_set_auth_level(X509_STORE_CTX_get0_param(ctx), security_level());
      if (X509_verify_cert(ctx) != 1) {
        const int error = X509_STORE_CTX_get_error(ctx);
        reason = X509_verify_cert_error_string(error);
        // No trusted root for the chain: how a private authority is trusted.
        if (error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY || error == X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT ||
            error == X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN || error == X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT)
          reason += common::system_roots::private_authority_hint("TAVRIN_CLOUD_CA_FILE");
      }
    }
    X509_STORE_CTX_free(ctx);
    sk_X509_pop_free(sent, X509_free);
    X509_free(leaf);
    ERR_clear_error();
    return reason;
  }

private:
  // The security level a TLS client of this system starts with (Debian's openssl.cnf sets 2).
  static int security_level() {
    static const int level = [] {
      SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
      const int l = ctx ? SSL_CTX_get_security_level(ctx) : 2;
      SSL_CTX_free(ctx);
      return l;
    }();
    return level;
  }

  X509_STORE* store_;
  bool any_ = false;
  std::string one_;
};

// The cloud's certificate checked against TrustedRoots, then its name against the address as gRPC's
// own verifier checks it. gRPC's check of the chain is left out (it would parse the whole system
// bundle first); this one is as strict.
// A refusal is noted (ConnectNotes): gRPC ends the handshake with it but tells its callers only that
// the connection failed.
class CloudCertificateVerifier final : public grpc::experimental::ExternalCertificateVerifier {
public:
  CloudCertificateVerifier(std::shared_ptr<const TrustedRoots> roots, std::shared_ptr<ConnectNotes> notes)
      : roots_(std::move(roots)), notes_(std::move(notes)) {}

  bool Verify(grpc::experimental::TlsCustomVerificationCheckRequest* request, std::function<void(grpc::Status)> callback,
              grpc::Status* sync_status) override {
    const grpc::string_ref chain = request->peer_cert_full_chain();
    if (std::string reason = roots_->verify(std::string_view(chain.data(), chain.size())); !reason.empty()) {
      *sync_status = refused(reason);
      return true;
    }
    const bool done = host_name_.Verify(
        request, [this, callback = std::move(callback)](grpc::Status status) { callback(checked_name(std::move(status))); },
        sync_status);
    if (done) *sync_status = checked_name(std::move(*sync_status));
    return done;
  }
  void Cancel(grpc::experimental::TlsCustomVerificationCheckRequest*) override {}

private:
  grpc::Status refused(const std::string& reason) {
    std::string why = std::string(kCertificateRefused) + ": " + reason;
    if (notes_) notes_->certificate_refused(why);
    return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, std::move(why));
  }
  // The outcome of the check of the server's name.
  grpc::Status checked_name(grpc::Status status) {
    if (status.ok()) return status;
    return refused("it is not for this server's name (" + status.error_message() + ")");
  }

  std::shared_ptr<const TrustedRoots> roots_;
  std::shared_ptr<ConnectNotes> notes_;
  grpc::experimental::HostNameCertificateVerifier host_name_;
};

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

common::Expected<std::shared_ptr<grpc::Channel>, std::string> make_channel(const Endpoint& endpoint,
                                                                           std::shared_ptr<ConnectNotes> notes) {
  auto url = TAVRIN_TRY(parse_endpoint_url(endpoint.url));
  // The descriptors first: reflection (decoding diagnoses, status details) may follow on any thread.
  tavrin::proto::register_descriptors();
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
    auto roots = TAVRIN_TRY(TrustedRoots::make(endpoint.roots_dir, endpoint.roots_file, endpoint.extra_ca_pem));
    grpc::experimental::TlsChannelCredentialsOptions tls;
    // The chain is verified by the verifier, the name by it and by gRPC's check of each call's host.
    tls.set_certificate_provider(std::make_shared<grpc::experimental::StaticDataCertificateProvider>(roots->one()));
    tls.watch_root_certs();
    tls.set_verify_server_certs(false);
    tls.set_certificate_verifier(grpc::experimental::ExternalCertificateVerifier::Create<CloudCertificateVerifier>(std::move(roots),
                                                                                                         std::move(notes)));
    creds = grpc::experimental::TlsCredentials(tls);
    if (!creds) return std::unexpected(std::string("cannot make the TLS credentials"));
  } else {
    creds = grpc::InsecureChannelCredentials();
  }
  auto channel = grpc::CreateCustomChannel(url.target(), creds, args);
  if (!channel) return std::unexpected(std::string("cannot create the channel"));
  return channel;
}

common::Expected<void, std::string> wait_connected(const std::shared_ptr<grpc::Channel>& channel, int timeout_ms,
                                                   const ConnectNotes* notes) {
  auto deadline = std::chrono::system_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto state = channel->GetState(true);
  while (state != GRPC_CHANNEL_READY) {
    if (state == GRPC_CHANNEL_SHUTDOWN) return std::unexpected(std::string("channel is shut down"));
    if (state == GRPC_CHANNEL_TRANSIENT_FAILURE) {
      // The handshake's end, where this side refused the server's certificate: its reason.
      if (std::string refused = notes ? notes->certificate_refusal() : std::string(); !refused.empty())
        return std::unexpected(std::move(refused));
      return std::unexpected(std::string("transport error: connection failed"));
    }
    if (!channel->WaitForStateChange(state, deadline)) {
      return std::unexpected(std::string("transport error: connect timed out"));
    }
    state = channel->GetState(true);
  }
  return {};
}

}  // namespace tavrin_app_lib::grpc_client
