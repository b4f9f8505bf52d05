#include <sys/random.h>

#include <cstring>
#include <utility>
#include <vector>

#include "common/percent.hpp"
#include "tavrin/embedded_ui/serve.hpp"

namespace tavrin_app_lib::embedded_ui {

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
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (b[i + k] & 0x3F);
    }
    if (ok) {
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

std::string percent_decode(std::string_view s) { return sanitize_utf8(common::percent_decode(s)); }

std::string request_name(std::string_view target) {
  if (auto q = target.find_first_of("?#"); q != std::string_view::npos) target = target.substr(0, q);
  if (target.ends_with('/')) target.remove_suffix(1);
  std::string path = percent_decode(target);
  if (path.empty()) return "index.html";
  if (path.starts_with('/')) path.erase(0, 1);
  return path;
}

namespace {

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char a = s[s.size() - suffix.size() + i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != suffix[i]) return false;
  }
  return true;
}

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

void apply(std::vector<std::pair<std::string, std::vector<std::string>>>& policy, std::string_view directive,
           const std::vector<uint64_t>& nonces, const std::vector<std::string_view>& hashes) {
  if (nonces.empty() && hashes.empty()) return;
  auto it = policy.begin();
  for (; it != policy.end(); ++it)
    if (it->first == directive) break;
  if (it == policy.end()) {
    policy.emplace_back(std::string(directive), std::vector<std::string>{});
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

std::string_view content_type_for(std::string_view name, std::string_view c) {
  if (!ends_with_ci(name, ".svg")) {
    auto starts = [&](std::string_view m) { return c.substr(0, m.size()) == m; };
    if (starts("wOFF") || starts("wOF2")) return "application/font-woff";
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
                    const NonceSource& nonce) {
  std::string name = request_name(target);
  auto key_of = [&](std::string_view suffix) {
    std::string k = name.starts_with('/') ? name : "/" + name;
    k.append(suffix);
    return k;
  };
  AssetResponse r;
  std::optional<std::vector<unsigned char>> bytes;
  for (std::string candidate : {key_of(""), key_of(".html"), key_of("/index.html"), std::string("/index.html")}) {
    bytes = table.get(candidate);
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
  std::string_view raw(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  if (r.resolved_key.ends_with(".html")) {
    r.content_type = "text/html";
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
    r.content_type = std::string(content_type_for(r.resolved_key, raw));
    r.body.assign(raw);
  }
  return r;
}

}  // namespace tavrin_app_lib::embedded_ui
