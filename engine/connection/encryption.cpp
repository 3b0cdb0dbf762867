// Page encryption of a connection's main database: the connection's side of the encryption
// settings (cipher and key, usually from PRAGMA cipher and PRAGMA hexkey) and how they reach the
// main pager. The settings themselves, their states and the checks of the file live in
// engine/storage/encryption/encryption_settings.hpp.
#include "engine/connection/connection.hpp"

namespace vantu::core {

namespace enc = storage::encryption;

bool Connection::EncryptionHost::encryption_applied() const {
  return conn_.pager_->io_ctx().read()->kind() == storage::IOContext::Kind::Encryption;
}

Result<void> Connection::EncryptionHost::apply_encryption(enc::CipherMode mode, const enc::EncryptionKey& key) {
  // A database whose page 1 is not written yet takes the cipher's reserved bytes in its first page.
  // A refused setting leaves it as it was.
  auto pending = conn_.db_->init_page_1_->load();
  if (pending) {
    // Keeping the page size already chosen for the new file.
    const uint32_t size = storage::pager::DatabaseHeader::view(pending->get().bytes()).page_size.get();
    conn_.db_->init_page_1_->store(Pager::default_page1(uint8_t(enc::info(mode).reserve())));
    if (size != storage::sqlite3_ondisk::PageSize::DEFAULT) {
      auto resized = conn_.pager_->set_initial_page_size(size);
      if (!resized) {
        conn_.db_->init_page_1_->store(std::move(pending));
        return resized;
      }
    }
  }
  auto applied = enc::apply_encryption_to_pager(*conn_.pager_, mode, key);
  if (!applied && pending) conn_.db_->init_page_1_->store(std::move(pending));
  return applied;
}

Result<void> Connection::set_encryption_key(enc::EncryptionKey key) {
  return encryption_.set_encryption_key(encryption_host_, std::move(key));
}

Result<void> Connection::set_encryption_cipher(enc::CipherMode mode) {
  return encryption_.set_encryption_cipher(encryption_host_, mode);
}

Result<void> Connection::set_encryption_context() { return encryption_.set_encryption_context(encryption_host_); }

Result<void> Connection::ensure_can_change_encryption_settings() const {
  return encryption_.ensure_can_change_encryption_settings(encryption_host_);
}

Result<void> Connection::pragma_hexkey(std::string& hex) { return encryption_.pragma_hexkey(encryption_host_, hex); }

Result<void> Connection::pragma_cipher(std::string_view name) { return encryption_.pragma_cipher(encryption_host_, name); }

}  // namespace vantu::core
