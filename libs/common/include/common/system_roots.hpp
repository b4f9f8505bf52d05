// Where the system keeps the root certificates that TLS clients trust, for the clients of the program
// (the cloud's gRPC channels, outbound HTTP). A client that looks them up in the hashed folder reads
// only the roots a server's chain names; reading the bundle of all of them costs the first TLS
// connection of every process about 24 ms.
#pragma once

#include <optional>
#include <string>

namespace common::system_roots {

// OpenSSL's folder of the roots, each under the hash of its subject ("9d04f354.0"), as Debian's
// update-ca-certificates keeps it.
inline constexpr const char* kFolder = "/etc/ssl/certs";
// All the roots in one file, for a system whose folder holds no hashed names: Debian's, then Fedora's.
inline constexpr const char* kBundles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"};

// The path of the first certificate of `folder` named by the hash of a subject; none when the folder
// holds no such name (or cannot be read), so that a client falls back to a bundle.
std::optional<std::string> first_hashed(const std::string& folder);

}  // namespace common::system_roots
