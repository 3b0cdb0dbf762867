// The secret store (see secret_store.hpp).
#include "app/persistence/secret_store.hpp"

#include <algorithm>

#include "app/persistence/rows.hpp"
#include "app/persistence/secret_journal.hpp"
#include "sdk/assert.hpp"
#include "sdk/wake.hpp"

namespace veldorn::persistence {

namespace {
std::unexpected<PersistenceError> keyring_error(std::string text) {
  return std::unexpected(PersistenceError::secret_service(std::move(text)));
}
}  // namespace

PTask<void> SecretStore::put_secret(std::string key, std::string kind, std::string value) const {
  SecretJournal& journal = conn_.journal();
  bool in_transaction;
  {
    std::lock_guard g(journal.mutex);
    in_transaction = journal.in_transaction;
  }
  SecretJournal::Written undo{keyring_, key, std::nullopt, kind};
  if (in_transaction) {
    // What a rollback puts back: the item as it is now, under the kind its row has now.
    auto previous = co_await vantu::run_blocking([&] { return keyring_->lookup(key); });
    if (!previous) co_return keyring_error(previous.error());
    undo.previous_value = std::move(*previous);
    auto row = co_await query_first(conn_.sql(), "SELECT kind FROM app_secrets WHERE key = ?1",
                                    vantu::into_params(std::tuple(key)));
    if (!row) co_return std::unexpected(std::move(row).error());
    if (*row)
      if (auto k = text_column(**row, 0)) undo.previous_kind = std::move(*k);
  }
  auto stored = co_await vantu::run_blocking([&] { return keyring_->store(key, kind, value); });
  if (!stored) co_return keyring_error(stored.error());
  if (in_transaction) {
    std::lock_guard g(journal.mutex);
    // A removal asked for earlier in the transaction would delete the item just written.
    std::erase_if(journal.removed, [&](const SecretJournal::Removed& r) { return r.key == key; });
    journal.written.push_back(std::move(undo));
  }
  auto n = co_await execute(conn_.sql(),
                            "INSERT INTO app_secrets (key, kind, plaintext_value) VALUES (?1, ?2, ?3) "
                            "ON CONFLICT(key) DO UPDATE SET kind = excluded.kind, "
                            "plaintext_value = excluded.plaintext_value",
                            vantu::into_params(std::tuple(key, kind, std::string())));
  if (!n) co_return std::unexpected(std::move(n).error());
  co_return PResult<void>();
}

PTask<std::optional<std::string>> SecretStore::read(std::string_view sql, vantu::Params params, std::string key) const {
  auto row = co_await query_first(conn_.sql(), sql, std::move(params));
  if (!row) co_return std::unexpected(std::move(row).error());
  if (!*row) co_return std::optional<std::string>();
  auto text = text_column(**row, 0);
  if (!text) co_return std::unexpected(std::move(text).error());
  // A row from before the keyring holds its value itself.
  if (!text->empty()) co_return std::optional<std::string>(std::move(*text));
  auto found = co_await vantu::run_blocking([&] { return keyring_->lookup(key); });
  if (!found) co_return keyring_error(found.error());
  co_return std::move(*found);
}

PTask<std::optional<std::string>> SecretStore::get_secret(std::string key) const {
  return read("SELECT plaintext_value FROM app_secrets WHERE key = ?1", vantu::into_params(std::tuple(key)), key);
}

PTask<std::optional<std::string>> SecretStore::get_secret_of_kind(std::string key, std::string kind) const {
  return read("SELECT plaintext_value FROM app_secrets WHERE key = ?1 AND kind = ?2",
              vantu::into_params(std::tuple(key, std::move(kind))), key);
}

PTask<bool> SecretStore::has_secret_of_kind(std::string key, std::string kind) const {
  auto row = co_await query_first(conn_.sql(), "SELECT EXISTS(SELECT 1 FROM app_secrets WHERE key = ?1 AND kind = ?2)",
                                  vantu::into_params(std::tuple(std::move(key), std::move(kind))));
  if (!row) co_return std::unexpected(std::move(row).error());
  VANTU_ASSERT(row->has_value(), "secret existence query should return one row");
  auto v = integer_column(**row, 0);
  if (!v) co_return std::unexpected(std::move(v).error());
  co_return *v != 0;
}

PTask<void> SecretStore::delete_secret(std::string key) const {
  auto n = co_await execute(conn_.sql(), "DELETE FROM app_secrets WHERE key = ?1", vantu::into_params(std::tuple(key)));
  if (!n) co_return std::unexpected(std::move(n).error());
  SecretJournal& journal = conn_.journal();
  {
    std::lock_guard g(journal.mutex);
    if (journal.in_transaction) {
      // The row comes back if the transaction does not commit: its item must still be there.
      journal.removed.push_back({keyring_, key});
      co_return PResult<void>();
    }
  }
  auto removed = co_await vantu::run_blocking([&] { return keyring_->remove(key); });
  if (!removed) co_return keyring_error(removed.error());
  co_return PResult<void>();
}

}  // namespace veldorn::persistence
