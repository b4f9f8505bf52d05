// Where the system keeps the root certificates that TLS clients trust, for the clients of the program
// (the cloud's gRPC channels, outbound HTTP). A client that looks them up in the hashed folder reads
// only the roots a server's chain names; reading the bundle of all of them costs the first TLS
// connection of every process about 24 ms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace common::system_roots {

// OpenSSL's folder of the roots, each under the hash of its subject ("9d04f354.0"), as Debian's
// update-ca-certificates keeps it.
inline constexpr const char* kFolder = "/etc/ssl/certs";
// All the roots in one file, for a system whose folder holds no hashed names: Debian's, then Fedora's.
inline constexpr const char* kBundles[] = {"/etc/ssl/certs/ca-certificates.crt", "/etc/pki/tls/certs/ca-bundle.crt"};

// The folders of roots a TLS client trusts as OpenSSL's own clients do: those SSL_CERT_DIR names where
// it is set (a list separated by ':'), else kFolder.
std::string folders();
// The file of roots SSL_CERT_FILE names where it is set (trusted beside the folders, read whole, as
// OpenSSL's own clients read it); none otherwise.
std::optional<std::string> file();
// The largest file of roots read: the system's bundle of every root is well under 1 MiB, and a client
// reads the file whole.
inline constexpr long long kFileLimit = 64ll << 20;
// Why the file of roots at `path` is not read (not there, not a regular file: a FIFO or a device would
// be read without end, or larger than kFileLimit); empty when it can be.
std::string unreadable_file(const std::string& path);

// The path of the first certificate of `folders` (one folder, or several separated by ':') named by
// the hash of a subject; none when they hold no such name (or cannot be read), so that a client falls
// back to a bundle.
std::optional<std::string> first_hashed(const std::string& folders);

// What a refusal of a server's certificate adds when the verifier found no root for its chain (a
// server under a private certificate authority): how such an authority is trusted. `variable` is the
// client's own setting for it (TAVRIN_CLOUD_CA_FILE for the cloud), or empty.
std::string private_authority_hint(std::string_view variable);

}  // namespace common::system_roots
