/*
 * Reads an update feed, picks the entry for this platform when its version is newer, and checks
 * minisign signatures over downloaded data. check fetches the feed with http_get and hands the
 * text to parse_feed, which copies the entry's URL and signature into the offer without verifying
 * anything. Verification is a separate step: parse_public_key turns the key text into a PublicKey,
 * and verify takes that key, the data and the signature text. Failures come back as an error
 * string.
 */
#include "common/result.hpp"
#include "tavrin/lifecycle/updater.hpp"

#include <sodium.h>

#include <mutex>
#include <vector>

#include "common/base64.hpp"
#include "common/http.hpp"
#include "common/json.hpp"
#include "tavrin/config/app_config.hpp"

namespace tavrin_app_lib::updater {

namespace {

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\r' || s.front() == '\n' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r' || s.back() == '\n' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

// Surrounding whitespace is trimmed before decoding, so a trailing newline in key or signature
// text does no harm.
std::optional<std::vector<unsigned char>> b64decode(std::string_view text) {
  auto bytes = common::base64::decode(trim(text));
  if (!bytes) return std::nullopt;
  return std::vector<unsigned char>(bytes->begin(), bytes->end());
}

std::vector<std::string> lines(std::string_view text) {
  std::vector<std::string> out;
  size_t p = 0;
  // The `<=` gives one more pass when the text ends in a newline: "a\n" yields "a" and "", and the
  // empty tail is then popped. Without a newline, p becomes size + 1 and the loop ends.
  while (p <= text.size()) {
    size_t n = text.find('\n', p);
    if (n == std::string_view::npos) n = text.size();
    std::string l(text.substr(p, n - p));
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(std::move(l));
    p = n + 1;
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool ensure_sodium() {
  // sodium_init returns 1 when the library was already set up, so just a negative value is a
  // failure. The static runs it once and keeps the result for later calls.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

common::Expected<PublicKey, std::string> parse_public_key(std::string_view text) {
  if (!ensure_sodium()) return std::unexpected("crypto library unavailable");
  std::string body(text);
  // A bare key line starts with "RW", the Base64 form of the leading bytes 'E' and 'd'. A single
  // line with another start is therefore taken as the whole key file encoded once more.
  if (body.find('\n') == std::string::npos && !body.starts_with("RW")) {
    // Base64 of the whole key text.
    auto decoded = b64decode(body);
    if (!decoded) return std::unexpected("public key is not base64");
    body.assign(decoded->begin(), decoded->end());
  }
  auto ls = lines(body);
  std::string key_line;
  // Comment and blank lines are passed over; if several other lines are present, the last one is
  // taken as the key.
  for (const auto& l : ls)
    if (!l.starts_with("untrusted comment:") && !trim(l).empty()) key_line = trim(l);
  auto raw = b64decode(key_line);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key. The size is
  // tested first, which keeps the indexing and the copies below in range.
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd')
    return std::unexpected("not a minisign Ed25519 public key");
  PublicKey k;
  std::copy(raw->begin() + 2, raw->begin() + 10, k.key_id.begin());
  std::copy(raw->begin() + 10, raw->end(), k.key.begin());
  return k;
}

common::Expected<std::string, std::string> verify(const PublicKey& key, std::span<const unsigned char> data,
                                               std::string_view signature) {
  if (!ensure_sodium()) return std::unexpected("crypto library unavailable");
  std::string text(signature);
  if (!trim(text).starts_with("untrusted comment:")) {
    auto decoded = b64decode(text);
    if (!decoded) return std::unexpected("signature is neither minisign text nor base64");
    text.assign(decoded->begin(), decoded->end());
  }
  auto ls = lines(text);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature. The space after "trusted comment:" is required, since the prefix is cut off by its
  // length further down.
  if (ls.size() < 4 || !ls[0].starts_with("untrusted comment:") || !ls[2].starts_with("trusted comment: "))
    return std::unexpected("malformed signature");
  auto sig = b64decode(ls[1]);
  // 2 algorithm bytes, 8 of key id and 64 of signature make 74.
  if (!sig || sig->size() != 74) return std::unexpected("malformed signature");
  bool prehashed;
  // "Ed" signs the data itself, "ED" a BLAKE2b hash of it.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'd') prehashed = false;
  else if ((*sig)[0] == 'E' && (*sig)[1] == 'D') prehashed = true;
  else return std::unexpected("unsupported signature algorithm");
  // Comparing key ids first tells a signature by another key apart from damaged data.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig->begin() + 2))
    return std::unexpected("signature was made with another key");
  const unsigned char* sig_bytes = sig->data() + 10;
  int ok;
  if (prehashed) {
    // The prehashed form signs the unkeyed 64-byte BLAKE2b digest, so the digest size must stay at
    // the maximum or valid signatures would fail.
    unsigned char digest[crypto_generichash_BYTES_MAX];
    crypto_generichash(digest, sizeof digest, data.data(), data.size(), nullptr, 0);
    ok = crypto_sign_verify_detached(sig_bytes, digest, sizeof digest, key.key.data());
  } else {
    ok = crypto_sign_verify_detached(sig_bytes, data.data(), data.size(), key.key.data());
  }
  if (ok != 0) return std::unexpected("signature verification failed");
  std::string trusted = ls[2].substr(std::string_view("trusted comment: ").size());
  auto global = b64decode(ls[3]);
  if (!global || global->size() != crypto_sign_BYTES) return std::unexpected("malformed global signature");
  // The global signature covers the 64 signature bytes followed by the trusted comment without its
  // prefix, which ties that comment to this signature. The comment is returned after both checks
  // have passed.
  std::vector<unsigned char> signed_comment(sig_bytes, sig_bytes + 64);
  signed_comment.insert(signed_comment.end(), trusted.begin(), trusted.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(), key.key.data()) != 0)
    return std::unexpected("trusted comment verification failed");
  return trusted;
}

std::string current_platform() {
#if defined(__x86_64__)
  return "linux-x86_64";
#elif defined(__aarch64__)
  return "linux-aarch64";
#else
  return "linux-unknown";
#endif
}

common::Expected<std::optional<UpdateOffer>, std::string> parse_feed(std::string_view feed, std::string_view platform,
                                                                  std::string_view current_version) {
  using common::json::Value;
  // A feed saved by some editors starts with a byte-order mark: it is not part of the document.
  if (feed.starts_with("\xEF\xBB\xBF")) feed.remove_prefix(3);
  auto doc = common::json::parse(feed);
  const Value* version = doc ? doc->find("version") : nullptr;
  if (!version || !version->is_string()) return std::unexpected("malformed update feed");
  const Value& j = *doc;
  auto text_of = [](const Value& obj, std::string_view key) -> const std::string* {
    const Value* v = obj.find(key);
    return v && v->is_string() ? &v->as_string() : nullptr;
  };
  UpdateOffer o;
  o.version = version->as_string();
  // One leading 'v' is dropped, so "v1.2.3" is compared and reported as "1.2.3".
  if (!o.version.empty() && o.version[0] == 'v') o.version.erase(0, 1);
  auto offered = config::parse_semver(o.version);
  auto current = config::parse_semver(current_version);
  if (!offered || !current) return std::unexpected("malformed version in update feed");
  // An equal or older version is a success with an empty optional. This comes before the platform
  // lookup, so a feed without an entry for this platform is an error just when it offers something
  // newer.
  if (!(*offered > *current)) return std::optional<UpdateOffer>{};
  // Notes and date are optional: a missing or non-text value leaves the field as it was, while url
  // and signature below are required.
  if (const auto* notes = text_of(j, "notes")) o.notes = *notes;
  if (const auto* date = text_of(j, "pub_date")) o.pub_date = *date;
  const Value* platforms = j.find("platforms");
  std::string key(platform);
  const Value* p = platforms && platforms->is_object() ? platforms->find(key) : nullptr;
  if (!p || !p->is_object()) return std::unexpected("the update feed offers nothing for " + key);
  const auto* url = text_of(*p, "url");
  const auto* signature = text_of(*p, "signature");
  if (!url || !signature) return std::unexpected("malformed platform entry in update feed");
  o.url = *url;
  o.signature = *signature;
  return std::optional<UpdateOffer>(std::move(o));
}

common::Expected<std::string, std::string> http_get(const std::string& url, long timeout_seconds, std::size_t max_bytes) {
  common::http::Request request;
  request.url = url;
  request.follow_redirects = true;
  request.timeout = std::chrono::seconds(timeout_seconds);
  request.max_body_bytes = max_bytes;  // refuse absurd bodies
  auto answer = TAVRIN_TRY(common::http::send(request));
  // Success is 200 to 299; another status becomes an error and its body is dropped.
  if (answer.status < 200 || answer.status >= 300) return std::unexpected("HTTP status " + std::to_string(answer.status));
  return std::move(answer.body);
}

common::Expected<std::optional<UpdateOffer>, std::string> check(const std::string& endpoint,
                                                             std::string_view current_version) {
  auto feed = TAVRIN_TRY(http_get(endpoint, 30, kMaxFeedBytes));
  return parse_feed(feed, current_platform(), current_version);
}

}  // namespace tavrin_app_lib::updater
