// The cloud's certificate as the real `tavrin` program meets it: a refused certificate is told with the
// verifier's reason, in the command's answer and in the log, never as a cloud that cannot be reached;
// the roots OpenSSL's environment names are trusted by the cloud's channel and the HTTP client alike.
#include <gtest/gtest.h>
#include <httplib.h>

#include <fake_cloud/fake_cloud.hpp>

#include <sys/stat.h>

#include <thread>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_support/support.hpp"

namespace cloud_trust_process_test {

namespace fs = std::filesystem;
using test_support::shell_quote;

// The fake cloud presents a server certificate that expired yesterday, under a test authority trusted
// through TAVRIN_CLOUD_CA_FILE. A command with a text of its own for a cloud it cannot reach and one
// that names the channel's failure both say why the certificate was refused, in a process of their own
// and through a running instance, and the log says it where it tells of the connection; a cloud that is
// not there is still one that cannot be reached.
TEST(CloudTrust, ARefusedCertificateIsToldWithTheVerifiersReason) {
  const fs::path home = test_support::new_socket_dir("tavrin-cloud-trust");
  fs::create_directories(home / "pki");
  auto pki = fake_cloud::make_test_pki((home / "pki").string(), -1);
  ASSERT_TRUE(pki) << pki.error();
  auto cloud = fake_cloud::FakeCloud::start(pki->server);
  ASSERT_TRUE(cloud) << cloud.error();
  const auto env = [&](const std::string& url) {
    return "env -u DISPLAY -u WAYLAND_DISPLAY " + test_support::isolated_env(home) + " DBUS_SESSION_BUS_ADDRESS=disabled: GRPC_SERVER_URL=" +
           shell_quote(url) + " TAVRIN_CLOUD_CA_FILE=" + shell_quote(pki->ca_file) + " ";
  };
  const auto invoke = [&](const std::string& url, const std::string& call) {
    return test_support::run_shell(env(url) + shell_quote(TAVRIN_BIN) + " invoke " + call + " 2>&1");
  };
  const auto logged = [&] {
    std::string all;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(home / ".local/state/app.tavrin.desktop/logs", ec)) all += test_support::read_file(f.path());
    return all;
  };
  const std::string url = (*cloud)->url();
  const std::string reason = "the server's certificate is not trusted: certificate has expired";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"get_oauth_redirect_uri '{\"provider\":1}'", R"({"kind":"network","message":"无法建立安全连接: )" + reason + "\"}\n"},
      {"tts_list_models", R"({"kind":"network","message":"Failed to create gRPC client: )" + reason + "\"}\n"},
  };
  const auto check = [&](const char* how) {
    SCOPED_TRACE(how);
    for (const auto& [call, answer] : cases) {
      auto r = invoke(url, call);
      EXPECT_EQ(r.status, 1) << call << ": " << r.out;
      EXPECT_EQ(r.out, answer) << call;
    }
    EXPECT_NE(logged().find("[gRPC] Auto-connect failed to '" + url + "': " + reason), std::string::npos) << logged();
  };
  check("in a process of its own");

  fs::remove_all(home / ".local/state/app.tavrin.desktop/logs");
  auto instance = test_support::start_instance(env(url) + "sh -c " + shell_quote("echo $$; exec " + shell_quote(TAVRIN_BIN) + " run --browser") +
                                               " 2>&1");
  ASSERT_TRUE(instance.failure.empty()) << instance.failure;
  check("through a running instance");
  test_support::kill_instance(instance.pid, instance.out);
  EXPECT_TRUE((*cloud)->calls().empty()) << "a call reached the cloud over a refused certificate";

  auto down = invoke("https://127.0.0.1:9", "get_oauth_redirect_uri '{\"provider\":1}'");
  EXPECT_EQ(down.status, 1) << down.out;
  EXPECT_EQ(down.out, R"({"kind":"network","message":"无法连接到服务器"})" "\n");
  std::error_code ec;
  fs::remove_all(home, ec);
}

// A server under a private certificate authority, trusted as OpenSSL's own clients are told to trust it:
// the cloud's gRPC channel and the HTTP client (a chat endpoint's test) take the roots SSL_CERT_FILE
// (a file) or SSL_CERT_DIR (a folder hashed by `openssl rehash`) name beside the system's; where
// neither names the authority, the refusal says how it is trusted.
TEST(CloudTrust, TheRootsOfSslCertFileAndSslCertDirAreTrusted) {
  const fs::path home = test_support::new_socket_dir("tavrin-cert-env");
  const fs::path pki_dir = home / "pki";
  fs::create_directories(pki_dir / "hashed");
  auto pki = fake_cloud::make_test_pki(pki_dir.string());
  ASSERT_TRUE(pki) << pki.error();
  fs::copy_file(pki->ca_file, pki_dir / "hashed" / "ca.pem");
  ASSERT_EQ(test_support::run_shell("openssl rehash " + shell_quote((pki_dir / "hashed").string()) + " 2>&1").status, 0);
  auto cloud = fake_cloud::FakeCloud::start(pki->server);
  ASSERT_TRUE(cloud) << cloud.error();
  httplib::SSLServer endpoint((pki_dir / "server.pem").c_str(), (pki_dir / "server.key").c_str());
  ASSERT_TRUE(endpoint.is_valid());
  endpoint.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"object":"list","data":[{"id":"m"}]})", "application/json");
  });
  const int port = endpoint.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&] { endpoint.listen_after_bind(); });

  const auto invoke = [&](const std::string& trust, const std::string& call) {
    return test_support::run_shell("env -u DISPLAY -u WAYLAND_DISPLAY -u SSL_CERT_FILE -u SSL_CERT_DIR -u TAVRIN_CLOUD_CA_FILE " +
                                   test_support::isolated_env(home) + " DBUS_SESSION_BUS_ADDRESS=disabled: GRPC_SERVER_URL=" +
                                   shell_quote((*cloud)->url()) + " " + trust + " " + shell_quote(TAVRIN_BIN) + " invoke " + call +
                                   " 2>&1");
  };
  const std::string test_endpoint =
      "llm_test_endpoint " + shell_quote(R"({"baseUrl":"https://127.0.0.1:)" + std::to_string(port) + R"(/v1","timeoutMs":20000})");
  const std::string cloud_call = "get_oauth_redirect_uri '{\"provider\":1}'";

  // Trusted by nobody: each refusal names the reason and the way to trust a private authority.
  auto refused = invoke("", cloud_call);
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.out.find("the server's certificate is not trusted: unable to get local issuer certificate; to trust a "
                             "private certificate authority, name its certificate (PEM) in TAVRIN_CLOUD_CA_FILE"),
            std::string::npos)
      << refused.out;
  EXPECT_TRUE((*cloud)->calls().empty());
  auto untested = invoke("", test_endpoint);
  EXPECT_EQ(untested.status, 0) << untested.out;
  EXPECT_NE(untested.out.find("\"reachable\":false"), std::string::npos) << untested.out;
  EXPECT_NE(untested.out.find("unable to get local issuer certificate; to trust a private certificate authority, name a file "
                              "of its certificate (PEM) in SSL_CERT_FILE"),
            std::string::npos)
      << untested.out;

  for (const std::string& trust : {"SSL_CERT_FILE=" + shell_quote(pki->ca_file), "SSL_CERT_DIR=" + shell_quote((pki_dir / "hashed").string()),
                                  "SSL_CERT_DIR=" + shell_quote("/nowhere:" + (pki_dir / "hashed").string())}) {
    SCOPED_TRACE(trust);
    const std::size_t before = (*cloud)->calls().size();
    auto called = invoke(trust, cloud_call);
    EXPECT_EQ(called.out.find("not trusted"), std::string::npos) << called.out;
    EXPECT_GT((*cloud)->calls().size(), before) << called.out;
    auto tested = invoke(trust, test_endpoint);
    EXPECT_EQ(tested.status, 0) << tested.out;
    EXPECT_NE(tested.out.find("\"reachable\":true"), std::string::npos) << tested.out;
  }
  // A FIFO named as the file of roots is not read (it would be read without end): both say why.
  const fs::path fifo = pki_dir / "roots.fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string not_regular = "the file of trusted roots " + fifo.string() + " (SSL_CERT_FILE) is not a regular file";
  auto fifo_cloud = invoke("SSL_CERT_FILE=" + shell_quote(fifo), "tts_list_models");
  EXPECT_EQ(fifo_cloud.status, 1) << fifo_cloud.out;
  EXPECT_NE(fifo_cloud.out.find(not_regular), std::string::npos) << fifo_cloud.out;
  auto fifo_http = invoke("SSL_CERT_FILE=" + shell_quote(fifo), test_endpoint);
  EXPECT_NE(fifo_http.out.find(not_regular), std::string::npos) << fifo_http.out;
  // Nor is one far larger than any file of roots (sparse here), which would be read whole into memory.
  const fs::path huge = pki_dir / "roots-huge.pem";
  { std::ofstream(huge.string()).close(); }
  fs::resize_file(huge, std::uintmax_t{3} << 30);
  const std::string too_large = "the file of trusted roots " + huge.string() + " (SSL_CERT_FILE) is larger than 64 MiB";
  for (const std::string& call : {std::string("tts_list_models"), test_endpoint}) {
    auto r = invoke("SSL_CERT_FILE=" + shell_quote(huge), call);
    EXPECT_NE(r.out.find(too_large), std::string::npos) << call << ": " << r.out;
  }
  // The sign-in's own answer says so too, not that the cloud cannot be reached.
  auto fifo_sign_in = invoke("SSL_CERT_FILE=" + shell_quote(fifo), cloud_call);
  EXPECT_EQ(fifo_sign_in.status, 1) << fifo_sign_in.out;
  EXPECT_NE(fifo_sign_in.out.find("\"TLS 配置失败: " + not_regular), std::string::npos) << fifo_sign_in.out;
  endpoint.stop();
  serving.join();
  std::error_code ec;
  fs::remove_all(home, ec);
}

}  // namespace cloud_trust_process_test
