// The Secret Service store through libsecret.
#include <libsecret/secret.h>

#include <string>

#include "tavrin/storage/secret_store.hpp"

namespace tavrin_app_lib::secure_storage {

namespace {

// Items are matched on their attributes only, so an item made by another tool for the same service
// and account is found too.
const SecretSchema kSchema = {
    "app.tavrin.desktop.Secret",
    SECRET_SCHEMA_DONT_MATCH_NAME,
    {
        {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
        {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
    },
    0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};

StoreError take_error(GError* error, const char* fallback) {
  StoreError e{error && error->message ? error->message : fallback};
  if (error) g_error_free(error);
  return e;
}

class LibsecretStore final : public SecretStore {
public:
  std::expected<void, StoreError> open(std::string_view service, std::string_view account) override {
    if (service.empty() || account.empty()) return std::unexpected(StoreError{"service and account must not be empty"});
    return {};
  }

  std::expected<std::optional<std::string>, StoreError> read(std::string_view service,
                                                             std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(&kSchema, nullptr, &error, "service", s.c_str(), "account",
                                                a.c_str(), nullptr);
    if (error) {
      if (secret) secret_password_free(secret);
      return std::unexpected(take_error(error, "Secret Service lookup failed"));
    }
    if (!secret) return std::optional<std::string>{};
    std::string value(secret);
    secret_password_free(secret);
    return std::optional<std::string>{std::move(value)};
  }

  std::expected<void, StoreError> write(std::string_view service, std::string_view account,
                                        std::string_view secret) override {
    const std::string s(service), a(account), v(secret);
    const std::string label = s + ": " + a;
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), v.c_str(),
                                                   nullptr, &error, "service", s.c_str(), "account", a.c_str(),
                                                   nullptr);
    if (!ok || error) return std::unexpected(take_error(error, "Secret Service refused the item"));
    return {};
  }

  std::expected<bool, StoreError> remove(std::string_view service, std::string_view account) override {
    const std::string s(service), a(account);
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clear_sync(&kSchema, nullptr, &error, "service", s.c_str(), "account", a.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error, "Secret Service delete failed"));
    return removed != FALSE;
  }
};

}  // namespace

std::shared_ptr<SecretStore> make_libsecret_store() { return std::make_shared<LibsecretStore>(); }

}  // namespace tavrin_app_lib::secure_storage
