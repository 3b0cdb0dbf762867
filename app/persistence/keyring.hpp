// Where secret values live: the desktop secret service (the freedesktop.org Secret Service on the
// user's session bus, through libsecret), one item per secret with the attributes "key" and
// "kind", found by "key". The interface lets the secret store be driven by another keyring.
//
// Invariants:
//   1. store() leaves exactly one item for the key: any item with that key, whatever its kind, is
//      replaced.
//   2. remove() of a key without an item succeeds.
// A failure is the secret service's error text. The calls block on the session bus; call them
// from blocking threads. The secret service keyring may be used from any thread.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

struct _GError;

namespace veldorn::persistence {

class Keyring {
 public:
  virtual ~Keyring() = default;
  virtual std::expected<void, std::string> store(const std::string& key, const std::string& kind,
                                                 const std::string& value) = 0;
  virtual std::expected<std::optional<std::string>, std::string> lookup(const std::string& key) = 0;
  virtual std::expected<void, std::string> remove(const std::string& key) = 0;
};

// The desktop secret service of the session bus (shared by every store of the process).
std::shared_ptr<Keyring> secret_service_keyring();

// The sentence for a secret service failure: when no secret service can be reached (no session
// bus, no service on it, or a bus that cannot be started) it says that the keyring is not available
// and what to do; any other failure is the service's own text.
std::string keyring_failure_text(const _GError* error);

}  // namespace veldorn::persistence
