// Outbound HTTP against a loopback server made here: what goes on the wire, the body's exact length,
// the schemes refused, the roots https trusts, and the reason phrases.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <thread>

#include "common/http.hpp"
#include "common/result.hpp"
#include "support/recording_http_server.hpp"
#include "test_support/support.hpp"

namespace {

using common::http::BodySource;
using common::http::Request;

// The reader fills each buffer with as many bytes as fit and are left, then returns 0 once the
// supply is used up. With 1000 available and a larger buffer, the first call gives 1000 and the
// next gives 0. Announced and available are separate so that a test can make the source run long
// or short.
BodySource pattern_source(std::uint64_t announced, std::uint64_t available) {
  // The count sits behind a shared pointer because the lambda is const when called, and because
  // copies of it must go on from the same position.
  auto given = std::make_shared<std::uint64_t>(0);
  return BodySource{announced, [given, available](std::span<char> buf) -> common::Expected<std::size_t, std::string> {
                      // The count never passes what is available, so the unsigned subtraction
                      // cannot wrap.
                      std::size_t n = std::min<std::uint64_t>(buf.size(), available - *given);
                      std::fill_n(buf.data(), n, 'x');
                      *given += n;
                      return n;
                    }};
}

TEST(Http, StreamedPutSendsOnlyItsHeadersAndTheAnnouncedLength) {
  http_test::RecordingServer server;
  Request r{.method = "PUT", .url = server.url()};
  r.headers = {{"Content-Type", "video/mp4"}};
  r.upload = pattern_source(100'000, 100'000);
  auto answer = common::http::send(r);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body_bytes, 100'000u);
  std::vector<std::string> names;
  for (const auto& [k, v] : seen[0].headers) names.push_back(k);
  // Sorted so that the comparison tests which headers were sent, not their order. One more header
  // added by the client would fail it.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Content-Length", "Content-Type", "Host"}));
  EXPECT_EQ(seen[0].header("Content-Length"), "100000");
}

TEST(Http, ASourceThatGrowsIsCutAndOneThatShrinksFails) {
  http_test::RecordingServer server;
  Request grows{.method = "PUT", .url = server.url()};
  // Announces 70,000 bytes while 200,000 can be read, so the sender has to stop at the announced
  // length by itself.
  grows.upload = pattern_source(70'000, 200'000);
  auto a = common::http::send(grows);
  ASSERT_TRUE(a) << a.error();
  // A second request on the same server still parses: no surplus bytes were taken as a request.
  Request shrinks{.method = "PUT", .url = server.url()};
  // Here the reader returns 0 after 1,000 bytes, with 69,000 still owed, and the error must name
  // both figures.
  shrinks.upload = pattern_source(70'000, 1'000);
  auto b = common::http::send(shrinks);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error(), "the file ended after 1000 of 70000 bytes");
  auto seen = server.requests();
  ASSERT_GE(seen.size(), 1u);
  EXPECT_EQ(seen[0].body_bytes, 70'000u);
}

TEST(Http, OnlyHttpAndHttpsAreSent) {
  // "HTTP:/x" is refused although its scheme fits, as it has only one slash. Upper case is not the
  // reason, as the check after the loop shows.
  for (std::string url : {"file:///tmp/x", "ftp://127.0.0.1/x", "gopher://h/", "", "HTTP:/x"}) {
    auto r = common::http::send(Request{.url = url});
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error(), "only http and https addresses are supported") << url;
  }
  EXPECT_TRUE(common::http::is_http_url("HTTPS://example.org"));
}

TEST(Http, AnswersAreKeptWithinTheirLimitAndFailuresCarryTheClientsText) {
  http_test::RecordingServer server;
  server.answer(403, std::string(2'000, 'e'));
  Request r{.url = server.url()};
  auto whole = common::http::send(r);
  // An error status is still an answer: send fails only when no complete answer could be had, so
  // the 403 arrives with its body.
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->status, 403);
  EXPECT_EQ(whole->body.size(), 2'000u);
  r.max_body_bytes = 100;
  auto cut = common::http::send(r);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "the answer is larger than 100 bytes");
  std::string streamed;
  // The limit of 100 is still set on this request, yet all 2,000 bytes must arrive: it does not
  // bind a body that is handed to a receiver.
  r.on_body = [&](std::string_view chunk) {
    streamed += chunk;
    return true;
  };
  ASSERT_TRUE(common::http::send(r));
  EXPECT_EQ(streamed.size(), 2'000u);

  // Relies on nothing listening on port 1 of the loopback address. Only the address is looked for
  // in the error.
  auto refused = common::http::send(Request{.url = "http://127.0.0.1:1/k"});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("127.0.0.1"), std::string::npos) << refused.error();
}

TEST(Http, TheHeadIsReportedOnceBeforeTheBodyAndCanStopTheTransfer) {
  http_test::RecordingServer server;
  server.answer(404, std::string(5'000, 'b'), "text/html");
  Request r{.url = server.url()};
  std::vector<std::string> order;
  r.on_head = [&](int status, const common::http::Headers& headers) {
    order.push_back("head " + std::to_string(status));
    for (const auto& [k, v] : headers)
      if (k == "Content-Type") order.push_back("type " + v);
    return true;
  };
  r.on_body = [&](std::string_view) {
    // Successive chunks count as one entry, so the expected list does not depend on how the 5,000
    // bytes are split. A head reported again after the body would still show up.
    if (order.back() != "body") order.push_back("body");
    return true;
  };
  auto answer = common::http::send(r);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(order, (std::vector<std::string>{"head 404", "type text/html", "body"}));

  std::size_t body_calls = 0;
  r.on_head = [](int, const common::http::Headers&) { return false; };
  // Counts the call and still returns true, so the stop can come only from the head's receiver.
  r.on_body = [&](std::string_view) { return ++body_calls, true; };
  auto stopped = common::http::send(r);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), common::http::kStoppedByReceiver);
  EXPECT_EQ(body_calls, 0u);
}

// https trusts the roots of the hashed folder, each looked up when a server's chain names it: a server
// whose authority (made here with the openssl tool) is in the folder is answered, one under another
// authority is refused.
TEST(Http, HttpsTrustsTheRootsOfTheHashedFolder) {
  test_support::TempDir dir("tavrin-http-roots");
  // Runs inside the temporary folder, so file names in the arguments are relative to it. A failed
  // command marks the test as failed, but the assertion returns from this lambda alone and the
  // steps after it still run.
  auto openssl = [&](const std::string& args) {
    auto r = test_support::run_shell("cd " + test_support::shell_quote(dir.path()) + " && openssl " + args + " 2>&1");
    ASSERT_EQ(r.status, 0) << args << ": " << r.out;
  };
  // -nodes leaves the keys unencrypted, so no command stops to ask for a passphrase. The leading
  // space matters, as the text is appended straight after the subcommand.
  const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  for (const char* ca : {"trusted", "other"}) {
    std::filesystem::create_directories(dir / (std::string(ca) + "-roots"));
    openssl("req -x509" + key + " -keyout " + ca + ".key -out " + ca + "-roots/" + ca + ".pem -days 2 -subj '/CN=Tavrin " + ca + "'");
    // OpenSSL looks a root up by a file name made from its subject's hash, and rehash creates
    // those names. It has to run after the certificate is written.
    openssl(std::string("rehash ") + ca + "-roots");
  }
  // The client connects to an IP address, so the certificate must carry it as an IP alternative
  // name.
  test_support::write_file(dir / "server.ext", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  openssl("req" + key + " -keyout server.key -out server.csr -subj /CN=127.0.0.1");
  openssl("x509 -req -in server.csr -CA trusted-roots/trusted.pem -CAkey trusted.key -CAcreateserial -out server.pem "
          "-days 2 -extfile server.ext");
  httplib::SSLServer server((dir / "server.pem").c_str(), (dir / "server.key").c_str());
  ASSERT_TRUE(server.is_valid());
  server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
  // Binding before the thread starts makes the port known before the URL is built.
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  // From here to the join only EXPECT is used: an ASSERT would return with the thread still
  // joinable, and its destructor would end the whole program.
  std::thread serving([&] { server.listen_after_bind(); });

  Request trusted{.url = "https://127.0.0.1:" + std::to_string(port) + "/"};
  trusted.roots_dir = (dir / "trusted-roots").string();
  auto answer = common::http::send(trusted);
  EXPECT_TRUE(answer && answer->body == "ok") << (answer ? answer->body : answer.error());
  // A copy that differs only in its roots folder, so the refusal is down to the authority.
  Request other = trusted;
  other.roots_dir = (dir / "other-roots").string();
  auto refused = common::http::send(other);
  EXPECT_FALSE(refused);
  // Stopping comes first, since it makes the listening call return; join would otherwise wait
  // forever.
  server.stop();
  serving.join();
}

TEST(Http, ReasonPhrases) {
  EXPECT_EQ(common::http::status_text(403), "403 Forbidden");
  EXPECT_EQ(common::http::status_text(200), "200 OK");
  EXPECT_EQ(common::http::status_text(413), "413 Payload Too Large");
  // A code without a known phrase gives the bare number, with no trailing space.
  EXPECT_EQ(common::http::status_text(599), "599");
  EXPECT_EQ(common::http::reason_phrase(0), "");
}

}  // namespace
