// The secret service keyring over libsecret (see keyring.hpp).
#include "app/persistence/keyring.hpp"

#include <libsecret/secret.h>

namespace veldorn::persistence {

namespace {

const SecretSchema* schema() {
  static const SecretSchema s = {"dev.veldorn.app.Secret",
                                 SECRET_SCHEMA_DONT_MATCH_NAME,
                                 {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"kind", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "secret service error";
  if (error) g_error_free(error);
  return text;
}

class SecretServiceKeyring final : public Keyring {
 public:
  std::expected<void, std::string> store(const std::string& key, const std::string& kind,
                                         const std::string& value) override {
    // An item of the same key under another kind would survive a store keyed by both attributes.
    if (auto r = remove(key); !r) return r;
    GError* error = nullptr;
    const std::string label = "Vel Dorn secret " + key;
    if (!secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(), nullptr, &error,
                                    "key", key.c_str(), "kind", kind.c_str(), nullptr))
      return std::unexpected(take_error(error));
    return {};
  }

  std::expected<std::optional<std::string>, std::string> lookup(const std::string& key) override {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "key", key.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error));
    if (!value) return std::optional<std::string>();
    std::string out(value);
    secret_password_free(value);
    return std::optional<std::string>(std::move(out));
  }

  std::expected<void, std::string> remove(const std::string& key) override {
    GError* error = nullptr;
    // FALSE without an error: nothing matched.
    secret_password_clear_sync(schema(), nullptr, &error, "key", key.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error));
    return {};
  }
};

}  // namespace

std::shared_ptr<Keyring> secret_service_keyring() {
  static const std::shared_ptr<Keyring> keyring = std::make_shared<SecretServiceKeyring>();
  return keyring;
}

}  // namespace veldorn::persistence
