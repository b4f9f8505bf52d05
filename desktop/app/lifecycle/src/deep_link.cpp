#include <cctype>

#include "common/json.hpp"
#include "common/log.hpp"
#include "tavrin/config/app_config.hpp"
#include "tavrin/lifecycle/run.hpp"
#include "tavrin/lifecycle/window.hpp"
#include "tavrin/shell/app.hpp"
#include "tavrin/shell/paths.hpp"

namespace tavrin_app_lib::run {

namespace fs = std::filesystem;

namespace {
constexpr const char* kTarget = "tavrin_app_lib";

// A URL as logs show it: its query may hold a one-time authorisation code, so it is left out.
std::string loggable(std::string_view url) {
  auto q = url.find_first_of("?#");
  if (q == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, q)) + "?…";
}

[[nodiscard]] std::expected<bool, error::Error> handle(shell::App& app, const std::string& url) {
  auto h = app.state<DeepLinkHandler>();
  if (!h || !h->handle) return false;  // no sign-in handler: nothing is a callback
  return h->handle(app, url);
}
}  // namespace

std::optional<std::string> normalize_url(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return std::nullopt;
  for (size_t i = 1; i < colon; ++i) {
    char c = text[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  for (char c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == ' ') return std::nullopt;
  std::string out(text);
  for (size_t i = 0; i < colon; ++i) out[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(out[i])));
  return out;
}

std::vector<std::string> deep_links_in_args(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  const std::string scheme = std::string(config::kDeepLinkScheme) + ":";
  for (const auto& a : args)
    if (auto u = normalize_url(a); u && u->starts_with(scheme)) out.push_back(*u);
  return out;
}

void handle_cold_start_url(shell::App& app, const std::string& url) {
  auto r = handle(app, url);
  if (!r) common::log::error(kTarget, "[DeepLink] Cold start URL handling failed: {}", r.error().display());
  else if (*r) common::log::info(kTarget, "[DeepLink] Cold start URL handled successfully");
  else common::log::info(kTarget, "[DeepLink] Cold start URL not a callback");
}

void handle_opened_url(shell::App& app, const std::string& url) {
  auto r = handle(app, url);
  if (!r) common::log::error(kTarget, "[DeepLink] URL handling failed: {}", r.error().display());
  else if (*r) common::log::info(kTarget, "[DeepLink] URL handled successfully");
  else common::log::info(kTarget, "[DeepLink] URL not a callback URL");
}

void wire_deep_links(shell::App& app, const std::optional<std::vector<std::string>>& launch_urls) {
  if (launch_urls) {
    common::log::info(kTarget, "[DeepLink] Cold start with {} URL(s)", launch_urls->size());
    for (const auto& u : *launch_urls) {
      auto text = normalize_url(u).value_or(u);
      // The handler may exchange a sign-in code with the cloud: on the blocking pool.
      if (text.starts_with(kDeepLinkPrefix)) app.spawn_blocking([&app, text] { handle_cold_start_url(app, text); });
    }
  }
  app.listen([&app](std::string_view event, const std::string& payload) {
    if (event == kNewUrlEvent) on_open_url(app, payload);
  });
  common::log::info(kTarget, "[DeepLink] Deep link handler registered");
}

void on_open_url(shell::App& app, const std::string& payload_json) {
  auto v = common::json::parse(payload_json);
  if (!v || !v->is_array()) return;
  std::vector<std::string> urls;
  for (const auto& e : v->as_array()) {
    if (!e.is_string()) return;
    auto u = normalize_url(e.as_string());
    if (!u) return;
    urls.push_back(*u);
  }
  common::log::info(kTarget, "[DeepLink] on_open_url triggered with {} URL(s)", urls.size());
  window::unminimize_and_focus(app, config::kMainWindowLabel);
  for (const auto& u : urls) {
    common::log::info(kTarget, "[DeepLink] Received URL: {}", loggable(u));
    if (u.starts_with(kDeepLinkPrefix)) app.spawn_blocking([&app, u] { handle_opened_url(app, u); });
  }
}

[[nodiscard]] std::expected<fs::path, std::string> write_desktop_entry(const fs::path& dir, const fs::path& exe) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ec.message());
  // Exec values quote the program and escape what the desktop entry format reserves.
  std::string quoted = "\"";
  for (char c : exe.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += "\\\\";
    if (c == '%') {
      quoted += "%%";
      continue;
    }
    quoted.push_back(c);
  }
  quoted += "\"";
  std::string name(config::identity().product_name);
  std::string text = "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + quoted +
                     " run %u\nTerminal=false\nNoDisplay=false\nStartupNotify=true\nCategories=AudioVideo;Video;\n"
                     "MimeType=x-scheme-handler/" + std::string(config::kDeepLinkScheme) + ";\n";
  fs::path file = dir / (std::string(config::identity().bundle_identifier) + ".desktop");
  if (auto e = shell::write_file_atomic(file, text, 0644)) return std::unexpected(e.message());
  return file;
}

}  // namespace tavrin_app_lib::run
