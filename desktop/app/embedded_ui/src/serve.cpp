/*
 * Turns a request target into a complete response from a table of brotli-compressed assets. The
 * target is cut and decoded to a name, the name is tried against several keys with the root page
 * as the last resort, and the key that hits decides what follows. A page gets fresh numbers in
 * place of its nonce placeholders, and the same numbers go into its content security policy beside
 * the table's hashes, so body and policy must come from the same call. Other assets go out
 * unaltered, as the stored stream if the client takes brotli.
 */
#include <sys/random.h>

#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/percent.hpp"
#include "tavrin/embedded_ui/serve.hpp"

namespace tavrin_app_lib::embedded_ui {

// getrandom may deliver fewer bytes than asked for, or -1 when a signal interrupts it, so positive
// counts are added up and the rest is requested again until the value is full.
uint64_t random_nonce() {
  uint64_t v = 0;
  unsigned char* p = reinterpret_cast<unsigned char*>(&v);
  size_t got = 0;
  while (got < sizeof v) {
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  return v;
}

// After a bad sequence the scan moves on by one byte, not by the announced length, so a valid
// character right behind a broken lead byte survives. The bytes C0 AF therefore give two
// replacement characters, not one.
std::string sanitize_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  while (i < s.size()) {
    unsigned char c = b[i];
    size_t len = 0;
    uint32_t cp = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    // A stray continuation byte such as 0xAF leaves len at 0. The bounds test must precede the
    // loop, or a sequence cut off by the end of the input would be read past it.
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    if (ok) {
      // Smallest code point that needs a sequence of the indexed length. C0 AF decodes to 0x2F,
      // below 0x80, and is refused as overlong; ED A0 80 gives 0xD800 and is refused as a
      // surrogate.
      static constexpr uint32_t kMin[5] = {0, 0, 0x80, 0x800, 0x10000};
      ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
}

// Repair has to come after decoding, because escapes can produce invalid bytes: "%FF" ends up as
// U+FFFD.
std::string percent_decode(std::string_view s) { return sanitize_utf8(common::percent_decode(s)); }

// "/ai/asr/?x=1" becomes "ai/asr", and "/" becomes "index.html". The query is cut before decoding,
// so an escaped "%3F" stays part of the name.
std::string request_name(std::string_view target) {
  if (auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
  if (target.ends_with('/')) target.remove_suffix(1);
  std::string path = percent_decode(target);
  if (path.empty()) return "index.html";
  if (path.starts_with('/')) path.erase(0, 1);
  return path;
}

namespace {

// Folds ASCII letters of s alone, so the suffix must be passed in lower case.
bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char a = s[s.size() - suffix.size() + i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != suffix[i]) return false;
  }
  return true;
}

// Splits "a x y; b" into {a, [x, y]} and {b, []}, keeping the order and any repeated names. Empty
// parts, as after a final semicolon, are dropped.
std::vector<std::pair<std::string, std::vector<std::string>>> parse_policy(std::string_view policy) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  size_t start = 0;
  while (start <= policy.size()) {
    size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view d = policy.substr(start, end - start);
    while (!d.empty() && (d.front() == ' ' || d.front() == '\t')) d.remove_prefix(1);
    while (!d.empty() && (d.back() == ' ' || d.back() == '\t')) d.remove_suffix(1);
    if (!d.empty()) {
      std::vector<std::string> words;
      size_t p = 0;
      while (p <= d.size()) {
        size_t q = d.find(' ', p);
        if (q == std::string_view::npos) q = d.size();
        if (q > p) words.emplace_back(d.substr(p, q - p));
        p = q + 1;
      }
      // The trimmed part is not empty and starts with a non-space, so there is at least one word
      // here.
      std::string name = std::move(words.front());
      words.erase(words.begin());
      out.emplace_back(std::move(name), std::move(words));
    }
    start = end + 1;
  }
  return out;
}

// Replaces every placeholder with a fresh nonce; returns the nonces in order.
std::vector<uint64_t> replace_nonces(std::string& text, std::string_view placeholder, const NonceSource& nonce) {
  std::vector<uint64_t> made;
  std::string out;
  size_t pos = 0;
  for (;;) {
    // The search runs over the old text and resumes behind the placeholder, so inserted digits are
    // not scanned again. The placeholder must not be empty, or pos would never advance.
    size_t hit = text.find(placeholder, pos);
    if (hit == std::string::npos) break;
    if (made.empty()) out.reserve(text.size() + 16);
    out.append(text, pos, hit - pos);
    uint64_t n = nonce();
    made.push_back(n);
    out.append(std::to_string(n));
    pos = hit + placeholder.size();
  }
  if (!made.empty()) {
    out.append(text, pos, std::string::npos);
    text = std::move(out);
  }
  return made;
}

// Extends the first directive of that name, or creates it at the end of the policy. Sources
// already present stay in front, followed by 'self' if it was lacking, then nonces, then hashes.
void apply(std::vector<std::pair<std::string, std::vector<std::string>>>& policy, std::string_view directive,
           const std::vector<uint64_t>& nonces, const std::vector<std::string_view>& hashes) {
  // With nothing to add, a missing directive must stay missing: browsers would otherwise stop
  // falling back to default-src for it.
  if (nonces.empty() && hashes.empty()) return;
  auto it = policy.begin();
  for (; it != policy.end(); ++it)
    if (it->first == directive) break;
  if (it == policy.end()) {
    policy.emplace_back(std::string(directive), std::vector<std::string>{});
    // emplace_back may have moved the elements, so the iterator is taken anew.
    it = policy.end() - 1;
  }
  auto& src = it->second;
  bool has_self = false;
  for (const auto& s : src) has_self |= (s == "'self'");
  if (!has_self) src.emplace_back("'self'");
  for (uint64_t n : nonces) src.push_back("'nonce-" + std::to_string(n) + "'");
  for (auto h : hashes) src.emplace_back(h);
}

}  // namespace

// Content signatures win over the extension, so a ".woff2" name with a wOF2 signature yields
// "application/font-woff". Names ending in ".svg" skip the signatures. The result points to string
// literals and stays valid after the call.
std::string_view content_type_for(std::string_view name, std::string_view c) {
  if (!ends_with_ci(name, ".svg")) {
    auto starts = [&](std::string_view m) { return c.substr(0, m.size()) == m; };
    if (starts("wOFF") || starts("wOF2")) return "application/font-woff";
    // The length is given explicitly because the signature starts with a zero byte, at which a
    // plain literal would end.
    if (starts(std::string_view("\x00\x01\x00\x00", 4)) || starts("OTTO")) return "application/font-sfnt";
    if (c.size() >= 12 && starts("RIFF") && c.substr(8, 4) == "WEBP") return "image/webp";
    if (starts("ID3") || (c.size() >= 2 && static_cast<unsigned char>(c[0]) == 0xFF &&
                          (static_cast<unsigned char>(c[1]) & 0xE0) == 0xE0))
      return "audio/mpeg";
    if (starts("\x89PNG\r\n\x1a\n")) return "image/png";
    if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
    if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  }
  struct Ext { std::string_view ext, type; };
  static constexpr Ext kTypes[] = {
      {".html", "text/html"},        {".htm", "text/html"},     {".js", "text/javascript"},
      {".mjs", "text/javascript"},   {".css", "text/css"},      {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},     {".ico", "image/vnd.microsoft.icon"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},    {".webp", "image/webp"},
      {".woff2", "font/woff2"},      {".woff", "font/woff"},    {".mp3", "audio/mpeg"}};
  for (const auto& e : kTypes)
    if (ends_with_ci(name, e.ext)) return e.type;
  return "text/html";
}

AssetResponse serve(const AssetTable& table, std::string_view target, std::string_view policy,
                    const NonceSource& nonce, bool brotli_accepted) {
  std::string name = request_name(target);
  // Adds the leading slash that table keys carry, unless the decoded name still has one.
  auto key_of = [&](std::string_view suffix) {
    std::string k = name.starts_with('/') ? name : "/" + name;
    k.append(suffix);
    return k;
  };
  AssetResponse r;
  std::shared_ptr<const std::string> bytes;
  // For "ai/asr" this tries "/ai/asr", "/ai/asr.html", "/ai/asr/index.html" and then
  // "/index.html". A stream that fails to decode counts as a miss, so the 500 below needs the root
  // page to be unavailable too.
  for (std::string candidate : {key_of(""), key_of(".html"), key_of("/index.html"), std::string("/index.html")}) {
    bytes = table.decoded(candidate);
    if (bytes) {
      r.resolved_key = std::move(candidate);
      break;
    }
  }
  if (!bytes) {
    r.status = 500;
    r.content_type = "text/plain";
    r.body = "asset not found: " + name;
    return r;
  }
  // A view into the shared string, which bytes keeps alive until the return.
  std::string_view raw(*bytes);
  if (r.resolved_key.ends_with(".html")) {
    r.content_type = "text/html";
    // The body is a copy, so the nonces written into it do not reach the text that the table
    // caches for later requests.
    r.body = sanitize_utf8(raw);
    auto directives = parse_policy(policy);
    std::vector<std::string_view> script_hashes, style_hashes;
    auto hashes = table.csp_hashes(r.resolved_key);
    for (const auto& h : hashes) (h.kind == HashKind::Script ? script_hashes : style_hashes).push_back(h.source);
    auto script_nonces = replace_nonces(r.body, kScriptNoncePlaceholder, nonce);
    apply(directives, "script-src", script_nonces, script_hashes);
    auto style_nonces = replace_nonces(r.body, kStyleNoncePlaceholder, nonce);
    apply(directives, "style-src", style_nonces, style_hashes);
    for (const auto& [dname, sources] : directives) {
      if (!r.csp.empty()) r.csp.append("; ");
      r.csp.append(dname);
      for (const auto& s : sources) {
        r.csp.push_back(' ');
        r.csp.append(s);
      }
    }
  } else {
    // The type is judged from the decoded bytes even if the compressed stream is sent.
    r.content_type = std::string(content_type_for(r.resolved_key, raw));
    if (auto stream = table.stream(r.resolved_key); brotli_accepted && !stream.empty()) {
      r.body.assign(reinterpret_cast<const char*>(stream.data()), stream.size());
      r.content_encoding = "br";
    } else {
      r.body.assign(raw);
    }
  }
  return r;
}

// An entry for "br" outranks "*" wherever it stands: "br;q=0, *" gives false. An empty header, or
// one with neither entry, gives false as well. If a coding is repeated, its last entry counts.
bool accepts_brotli(std::string_view header) {
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
    return v;
  };
  auto lower_equal = [](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
      if (static_cast<char>(a[i] >= 'A' && a[i] <= 'Z' ? a[i] - 'A' + 'a' : a[i]) != b[i]) return false;
    return true;
  };
  // The weight of a coding: 1 without "q=", 0 for "q=0", "q=0.0", "q=0.00" and "q=0.000".
  auto weighted = [&](std::string_view params) {
    while (!params.empty()) {
      size_t semi = params.find(';');
      std::string_view p = trim(params.substr(0, semi));
      params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
      if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') continue;
      std::string_view q = trim(p.substr(2));
      if (q.empty()) return true;
      if (q[0] != '0') return true;
      // For "0.5" the 5 makes the weight non-zero; "0.000" runs through and is a refusal.
      for (char c : q.substr(1))
        if (c != '.' && c != '0') return true;
      return false;
    }
    return true;
  };
  // Empty means not mentioned, which must stay distinct from false, an explicit refusal.
  std::optional<bool> named, any;
  while (!header.empty()) {
    size_t comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    size_t semi = item.find(';');
    std::string_view coding = trim(item.substr(0, semi));
    std::string_view params = semi == std::string_view::npos ? std::string_view() : item.substr(semi + 1);
    if (lower_equal(coding, "br")) named = weighted(params);
    else if (coding == "*") any = weighted(params);
  }
  return named ? *named : any.value_or(false);
}

}  // namespace tavrin_app_lib::embedded_ui
