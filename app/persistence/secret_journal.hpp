// The keyring work of one app.db connection's open transaction. A secret row and its keyring item
// cannot change in one atomic step, so the item follows the transaction's outcome:
//   - an item written inside the transaction is undone after ROLLBACK (the previous value is put
//     back, or the item removed when there was none);
//   - an item whose row was deleted is removed only after COMMIT succeeded, so a failed COMMIT
//     never loses the only copy of a key.
// Outside an explicit transaction the store acts at once and records nothing.
// Shared by the copies of one AppDbConnection; guarded by its mutex (never held across a wait).
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/persistence/keyring.hpp"

namespace veldorn::persistence {

struct SecretJournal {
  struct Written {
    std::shared_ptr<Keyring> keyring;
    std::string key;
    std::optional<std::string> previous_value;  // the item before the write, if there was one
    std::string previous_kind;
  };
  struct Removed {
    std::shared_ptr<Keyring> keyring;
    std::string key;
  };

  std::mutex mutex;
  bool in_transaction = false;
  std::vector<Written> written;
  std::vector<Removed> removed;
};

}  // namespace veldorn::persistence
