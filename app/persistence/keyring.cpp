// The secret service keyring over libsecret (see keyring.hpp).
#include "app/persistence/keyring.hpp"

#include <libsecret/secret.h>

#include <algorithm>
#include <initializer_list>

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
  std::string text = keyring_failure_text(error);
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

std::string keyring_failure_text(const GError* error) {
  auto among = [&](std::initializer_list<int> codes) { return std::find(codes.begin(), codes.end(), error->code) != codes.end(); };
  const bool unreachable =
      error && (error->domain == G_SPAWN_ERROR ||
                (error->domain == G_DBUS_ERROR &&
                 among({G_DBUS_ERROR_SERVICE_UNKNOWN, G_DBUS_ERROR_NAME_HAS_NO_OWNER, G_DBUS_ERROR_NO_SERVER,
                        G_DBUS_ERROR_FILE_NOT_FOUND, G_DBUS_ERROR_SPAWN_EXEC_FAILED,
                        G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND})) ||
                (error->domain == G_IO_ERROR && among({G_IO_ERROR_NOT_FOUND, G_IO_ERROR_CONNECTION_REFUSED,
                                                       G_IO_ERROR_NOT_SUPPORTED, G_IO_ERROR_CLOSED})));
  if (unreachable)
    return "The system keyring is not available, so the encryption key cannot be stored or read. Start a Secret "
           "Service keyring for this desktop session (such as GNOME Keyring or KeePassXC) and try again.";
  return error && error->message ? error->message : "secret service error";
}

std::shared_ptr<Keyring> secret_service_keyring() {
  static const std::shared_ptr<Keyring> keyring = std::make_shared<SecretServiceKeyring>();
  return keyring;
}

}  // namespace veldorn::persistence
