/*
 * Checks lookup, content types, policy building, table decoding and text repair against a table
 * built from a fixture folder. Most cases call serve and compare the result with values worked out
 * again from the source files, so hashes and nonces are checked without the table's own records.
 * The expected counts and orders depend on the fixture's contents and must change with them.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <filesystem>
#include <fstream>
// GCC 12 reports false uninitialised reads inside std::regex's templates in the sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#pragma GCC diagnostic pop
#include <set>
#include <sstream>

#include "tavrin/embedded_ui/serve.hpp"

// Has the signature that embed_assets.cpp writes for its function name argument. The table there
// is a function-local static, so the reference stays valid across tests.
const tavrin_app_lib::embedded_ui::AssetTable& fixture_ui();

using namespace tavrin_app_lib::embedded_ui;
namespace fs = std::filesystem;

namespace {

// Names both directives that serve extends, so its additions must land behind these sources and
// 'self' must not appear twice.
constexpr std::string_view kPolicy = "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'";

// A file that cannot be opened yields an empty string, which shows up later as a mismatch and not
// as a read error.
std::string read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Must use the same padded base64 variant as the generator. 32 digest bytes give 44 characters and
// a terminator, which fits the buffer.
std::string sha_source(std::string_view s) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(s.data()), s.size());
  char b[64];
  sodium_bin2base64(b, sizeof b, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b + "'";
}

// Returns the sources without the directive's name. An absent directive and one without sources
// both give an empty list.
std::vector<std::string> directive(const std::string& csp, std::string_view name) {
  std::vector<std::string> out;
  std::stringstream ss(csp);
  std::string part;
  while (std::getline(ss, part, ';')) {
    std::stringstream ws(part);
    std::string w;
    ws >> w;
    if (w != name) continue;
    while (ws >> w) out.push_back(w);
  }
  return out;
}

}  // namespace

// The targets cover an exact key, the ".html" and "/index.html" suffixes and the root fallback.
// "/_nuxt/../index.html" reaches the root page by that fallback, since dot segments are not
// resolved.
TEST(AssetLookup, FallbacksEndOnTheRightKey) {
  struct Case { const char* target; const char* key; } cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/ai/asr", "/ai/asr/index.html"},
      {"/ai/asr/", "/ai/asr/index.html"},
      {"/ai%2Fasr", "/ai/asr/index.html"},
      {"/resolve/timeline-item", "/resolve/timeline-item/index.html"},
      {"/drama/projects/7", "/index.html"},
      {"/index", "/index.html"},
      {"/index.html?x=1#frag", "/index.html"},
      {"/_nuxt/missing.js", "/index.html"},
      {"/_nuxt/../index.html", "/index.html"},
      {"/_nuxt/entry.js", "/_nuxt/entry.js"},
  };
  for (const auto& c : cases) {
    auto r = serve(fixture_ui(), c.target, kPolicy);
    EXPECT_EQ(r.status, 200u) << c.target;
    EXPECT_EQ(r.resolved_key, c.key) << c.target;
    // A policy is expected for pages and must be absent for other assets.
    EXPECT_EQ(r.csp.empty(), !std::string_view(c.key).ends_with(".html")) << c.target;
  }
}

// The ".woff2" case shows that the signature decides: going by extension, the answer would be
// "font/woff2".
TEST(AssetLookup, ContentTypes) {
  struct Case { const char* target; const char* type; } cases[] = {
      {"/images/pay.webp", "image/webp"},        {"/_nuxt/icons.svg", "image/svg+xml"},
      {"/_nuxt/icons.woff2", "application/font-woff"}, {"/_nuxt/entry.css", "text/css"},
      {"/_nuxt/entry.js", "text/javascript"},    {"/_nuxt/latest.json", "application/json"},
      {"/ai/asr", "text/html"},
  };
  for (const auto& c : cases) EXPECT_EQ(serve(fixture_ui(), c.target, kPolicy).content_type, c.type) << c.target;
}

TEST(AssetPolicy, HashesOfScriptsAndInlineScriptsAndFreshStyleNonces) {
  ASSERT_GE(sodium_init(), 0);
  // Expected: every .js file in table order, then the page's inline scripts in document order.
  std::vector<std::string> expected_hashes;
  // These names must stay in sorted key order, the order in which the generator records script
  // hashes.
  for (const char* js : {"_nuxt/chunk-a.js", "_nuxt/chunk-b.js", "_nuxt/entry.js"})
    expected_hashes.push_back(sha_source(read(fs::path(FIXTURE_DIR) / js)));
  EXPECT_EQ(expected_hashes[0], expected_hashes[1]);  // identical files appear twice
  const std::string page = read(fs::path(FIXTURE_DIR) / "ai/asr/index.html");
  // Matches scripts without a src attribute whose text is not empty and holds no "<".
  std::regex inline_script(R"(<script(?![^>]*\bsrc=)[^>]*>([^<]+)</script>)");
  // The generator skips comments, so a script inside one has no hash. The result needs a name
  // because the iterators below point into it.
  std::string uncommented = std::regex_replace(page, std::regex("<!--.*?-->"), "");
  for (std::sregex_iterator it(uncommented.begin(), uncommented.end(), inline_script), end; it != end; ++it)
    expected_hashes.push_back(sha_source((*it)[1].str()));
  // Three script files plus three inline scripts of the page.
  ASSERT_EQ(expected_hashes.size(), 6u);

  auto first = serve(fixture_ui(), "/ai/asr", kPolicy);
  auto second = serve(fixture_ui(), "/ai/asr", kPolicy);
  auto script = directive(first.csp, "script-src");
  // The policy's own sources come first, then the hashes. No script nonce is expected for this
  // page.
  std::vector<std::string> want{"'self'", "'unsafe-inline'"};
  want.insert(want.end(), expected_hashes.begin(), expected_hashes.end());
  EXPECT_EQ(script, want);
  EXPECT_EQ(directive(first.csp, "default-src"), std::vector<std::string>{"'self'"});

  for (const auto* r : {&first, &second}) {
    std::vector<std::string> nonces_in_body;
    std::regex nonce_attr(R"re(<style nonce="(\d+)")re");
    for (std::sregex_iterator it(r->body.begin(), r->body.end(), nonce_attr), end; it != end; ++it)
      nonces_in_body.push_back("'nonce-" + (*it)[1].str() + "'");
    // Stops here on a wrong count, as a pattern that matched nothing would leave the later
    // comparisons with little to check.
    ASSERT_EQ(nonces_in_body.size(), 3u);
    std::vector<std::string> style_want{"'self'", "'unsafe-inline'"};
    style_want.insert(style_want.end(), nonces_in_body.begin(), nonces_in_body.end());
    EXPECT_EQ(directive(r->csp, "style-src"), style_want);
    // A set drops duplicates, so a size of 3 proves that each style element got its own number.
    EXPECT_EQ(std::set<std::string>(nonces_in_body.begin(), nonces_in_body.end()).size(), 3u);
    EXPECT_EQ(r->body.find(kStyleNoncePlaceholder), std::string::npos);
  }
  EXPECT_NE(directive(first.csp, "style-src"), directive(second.csp, "style-src"));
  // Apart from the nonces, two loads give the same text.
  std::regex digits(R"re(nonce="\d+")re");
  EXPECT_EQ(std::regex_replace(first.body, digits, ""), std::regex_replace(second.body, digits, ""));
}

// The fixed nonce makes the expected source predictable: 42 becomes 'nonce-42', placed after the
// 'self' that a newly created directive receives. script-src is created too, because the table's
// script hashes apply to each page.
TEST(AssetPolicy, DirectiveCreatedWhenPolicyLacksIt) {
  auto r = serve(fixture_ui(), "/", "default-src 'none'", [] { return uint64_t{42}; });
  auto style = directive(r.csp, "style-src");
  ASSERT_GE(style.size(), 2u);
  EXPECT_EQ(style[0], "'self'");
  EXPECT_EQ(style[1], "'nonce-42'");
  EXPECT_EQ(directive(r.csp, "script-src").at(0), "'self'");
}

TEST(AssetTableData, EveryFileDecodesToItsSource) {
  size_t files = 0;
  for (const auto& f : fixture_ui().files()) {
    auto bytes = fixture_ui().get(f.key);
    ASSERT_TRUE(bytes) << f.key;
    if (f.key.ends_with(".html")) continue;  // pages carry the nonce placeholders
    // The leading slash is removed because joining an absolute path would discard FIXTURE_DIR.
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), read(fs::path(FIXTURE_DIR) / f.key.substr(1))) << f.key;
    ++files;
  }
  // Counts the files compared, pages excluded, so an empty or shortened table cannot pass.
  EXPECT_EQ(files, 8u);
}

// Covers both ways decoding fails: bytes that are no valid stream, and a valid stream that ends
// early.
TEST(AssetTableData, BrokenStreamsCountAsAbsent) {
  // Static because the table's decoded cache is keyed by stream address and expects data that
  // lives as long as the process.
  static const unsigned char garbage[] = {0xde, 0xad, 0xbe, 0xef, 0x00, 0x11};
  auto good = fixture_ui().files()[0].data;  // a valid stream, cut short
  // Entries must be sorted by key, as lookup is a binary search.
  const FileEntry files[] = {{"/a.js", {garbage, sizeof garbage}}, {"/b.js", good.first(good.size() / 2)}};
  AssetTable table(files, {}, {});
  EXPECT_FALSE(table.get("/a.js"));
  EXPECT_FALSE(table.get("/b.js"));
  // The table has no "/index.html", so the fallback misses as well and serve answers 500.
  auto r = serve(table, "/a.js", kPolicy);
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_EQ(r.body, "asset not found: a.js");
}

// Malformed escapes such as "%zz" stay as they are, while well-formed ones that decode to invalid
// UTF-8 give one replacement character per bad byte: the surrogate ED A0 80 gives three, and the
// "x" behind it survives.
TEST(AssetText, PercentDecodingAndUtf8Repair) {
  struct Case { std::string in, out; } cases[] = {
      {"/ai%2Fasr", "/ai/asr"},       {"%E4%B8%AD", "\xE4\xB8\xAD"}, {"%FF", "\xEF\xBF\xBD"},
      {"%C0%AF", "\xEF\xBF\xBD\xEF\xBF\xBD"}, {"%zz%4", "%zz%4"},  {"%ED%A0%80x", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBDx"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}
