// The cloud's certificate as the client checks it: chains made with the openssl tool under two test
// authorities (one with an intermediate authority under it), each presented by the fake cloud on
// loopback; the client trusts them through TAVRIN_CLOUD_CA_FILE's certificates (extra_ca_pem) or through
// a folder of roots named by their hash, as the system's is (roots_dir), whose roots are read only
// when a chain names them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fake_cloud/fake_cloud.hpp"
#include "tavrin/grpc_client/channel.hpp"
#include "tavrin/grpc_client/clients.hpp"
#include "test_support/support.hpp"

namespace trust_test {

namespace {

namespace fs = std::filesystem;
using namespace tavrin_app_lib::grpc_client;
using test_support::shell_quote;

class CloudTrust : public ::testing::Test {
 protected:
  test_support::TempDir dir{"tavrin-trust"};

  void openssl(const std::string& args) {
    auto r = test_support::run_shell("cd " + shell_quote(dir.path()) + " && openssl " + args + " 2>&1");
    ASSERT_EQ(r.status, 0) << args << ": " << r.out;
  }
  void write(const std::string& name, const std::string& text) { test_support::write_file(dir / name, text); }
  std::string read(const std::string& name) { return test_support::read_file(dir / name); }

  // NAME.key and NAME.pem: a self-signed authority, or one under ISSUER.
  void authority(const std::string& name, const std::string& issuer = "") {
    write(name + ".ext", "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n");
    const std::string key = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key";
    if (issuer.empty()) return openssl("req -x509 " + key + " -out " + name + ".pem -days 2 -subj '/CN=Tavrin " + name + "' -addext 'keyUsage=critical,keyCertSign,cRLSign'");
    openssl("req " + key + " -out " + name + ".csr -subj '/CN=Tavrin " + name + "'");
    openssl("x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer + ".key -CAcreateserial -out " + name +
            ".pem -days 2 -extfile " + name + ".ext");
  }
  // NAME.key and NAME.pem: a server's certificate under ISSUER for the names of `san`, for `usage`,
  // valid for `days` (-1: expired yesterday).
  void server(const std::string& name, const std::string& issuer, const std::string& san = "DNS:localhost,IP:127.0.0.1",
              const std::string& usage = "serverAuth", int days = 2) {
    write(name + ".ext", "subjectAltName=" + san + "\nbasicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=" +
                             usage + "\n");
    openssl("req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name + ".key -out " + name +
            ".csr -subj /CN=localhost");
    openssl("x509 -req -in " + name + ".csr -CA " + issuer + ".pem -CAkey " + issuer + ".key -CAcreateserial -out " + name +
            ".pem -days " + std::to_string(days) + " -extfile " + name + ".ext");
  }
  // A folder of the roots NAMES, named by their hash as update-ca-certificates names the system's.
  fs::path hashed_roots(const std::string& folder, const std::vector<std::string>& names) {
    fs::create_directories(dir / folder);
    for (const auto& n : names) fs::copy_file(dir / (n + ".pem"), dir / folder / (n + ".pem"));
    openssl("rehash " + folder);
    return dir / folder;
  }
};

TEST_F(CloudTrust, OnlyAChainToATrustedRootForTheAddressAndForAServerIsAccepted) {
  authority("root");
  authority("intermediate", "root");
  authority("other");
  server("good", "root");
  server("elsewhere", "root", "DNS:elsewhere.example");
  server("client", "root", "DNS:localhost,IP:127.0.0.1", "clientAuth");
  server("expired", "root", "DNS:localhost,IP:127.0.0.1", "serverAuth", -1);
  server("below", "intermediate");
  const fs::path system_roots = hashed_roots("system", {"root"});
  const fs::path other_roots = hashed_roots("other-system", {"other"});
  const fs::path no_roots = dir / "none";  // the system's bundle then: no test authority in it
  fs::create_directories(no_roots);

  struct Case {
    const char* what;
    const char* leaf;
    std::vector<std::string> sent_with_it;
    const char* trusted_file;  // the certificates of TAVRIN_CLOUD_CA_FILE, or none
    fs::path roots;
    bool accepted;
    const char* roots_file = nullptr;  // the file SSL_CERT_FILE names, or none
  };
  const Case cases[] = {
      {"issued by the authority of the file", "good", {}, "root", no_roots, true},
      {"issued by an authority of the hashed folder", "good", {}, nullptr, system_roots, true},
      {"issued by an authority that is neither", "good", {}, "other", other_roots, false},
      {"trusted by no one", "good", {}, nullptr, no_roots, false},
      {"for another name", "elsewhere", {}, "root", system_roots, false},
      {"for a client", "client", {}, "root", system_roots, false},
      {"expired", "expired", {}, "root", system_roots, false},
      {"through the intermediate it sends", "below", {"intermediate"}, nullptr, system_roots, true},
      {"through an intermediate it does not send", "below", {}, nullptr, system_roots, false},
      {"under the intermediate of the file", "below", {}, "intermediate", no_roots, true},
      // The roots as OpenSSL's own clients take them from SSL_CERT_FILE and SSL_CERT_DIR.
      {"issued by an authority of the file of roots", "good", {}, nullptr, no_roots, true, "root"},
      {"issued by neither the file of roots nor the folder", "good", {}, nullptr, other_roots, false, "other"},
      {"issued by an authority of the second of two folders", "good", {}, nullptr, other_roots.string() + ":" + system_roots.string(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string chain = read(std::string(c.leaf) + ".pem");
    for (const auto& s : c.sent_with_it) chain += read(s + ".pem");
    auto cloud = fake_cloud::FakeCloud::start(fake_cloud::TlsFiles{chain, read(std::string(c.leaf) + ".key")});
    ASSERT_TRUE(cloud) << cloud.error();
    ASSERT_TRUE((*cloud)->script("DesktopWalletService/GetWalletInfo", {fake_cloud::Reply::message(R"({"available": "7"})")}));
    Endpoint endpoint;
    endpoint.url = (*cloud)->url();
    if (c.trusted_file) endpoint.extra_ca_pem = read(std::string(c.trusted_file) + ".pem");
    endpoint.roots_dir = c.roots.string();
    if (c.roots_file) endpoint.roots_file = (dir / (std::string(c.roots_file) + ".pem")).string();
    else endpoint.roots_file.reset();
    auto channel = make_channel(endpoint);
    ASSERT_TRUE(channel) << channel.error();
    auto reply = DesktopWalletServiceClient(*channel).get_wallet_info({});
    if (c.accepted) {
      EXPECT_TRUE(reply) << "refused: " << reply.error().message;
      if (reply) {
        EXPECT_EQ(reply->message.available(), 7);
      }
    } else {
      EXPECT_FALSE(reply) << "accepted";
      if (!reply) {
        EXPECT_EQ(reply.error().code, StatusCode::Unavailable);
      }
      EXPECT_TRUE((*cloud)->calls().empty());
    }
  }
}

}  // namespace

}  // namespace trust_test
