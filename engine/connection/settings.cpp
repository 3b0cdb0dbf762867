// The connection's settings as the compiler's PRAGMA sees them: an adapter over one Connection,
// made for one compilation.
#include "engine/connection/settings.hpp"

namespace vantu::core {

void Connection::set_cache_size(int32_t value) {
  cache_size_.store(value, std::memory_order_release);
  counters_->cache_size = value;
}

void CompilerSettings::bump_settings_version() { conn_.bump_config_generation(); }
bool CompilerSettings::flag(SettingFlag f) const { return conn_.setting_flag(f); }
void CompilerSettings::set_flag(SettingFlag f, bool on) { conn_.set_setting_flag(f, on); }
int64_t CompilerSettings::busy_timeout_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(conn_.busy_timeout()).count();
}
void CompilerSettings::set_busy_timeout_ms(int64_t ms) { conn_.set_busy_timeout(std::chrono::milliseconds(ms)); }
int32_t CompilerSettings::cache_size() const { return conn_.cache_size(); }
void CompilerSettings::set_cache_size(int32_t value) { conn_.set_cache_size(value); }
uint32_t CompilerSettings::requested_page_size() const { return conn_.page_size(); }
Result<void> CompilerSettings::reset_page_size(uint32_t size) { return conn_.reset_page_size(size); }
bool CompilerSettings::autocommit() const { return conn_.get_auto_commit(); }
Result<void> CompilerSettings::set_encryption_cipher(std::string_view name) { return conn_.pragma_cipher(name); }
Result<void> CompilerSettings::set_encryption_hexkey(std::string& hex) { return conn_.pragma_hexkey(hex); }
std::string CompilerSettings::encryption_cipher() const { return conn_.encryption_cipher_name(); }
bool CompilerSettings::has_encryption_key() const { return conn_.has_encryption_key(); }
Result<int64_t> CompilerSettings::mvcc_checkpoint_threshold() const { return conn_.mvcc_checkpoint_threshold(); }
Result<void> CompilerSettings::set_mvcc_checkpoint_threshold(int64_t n) { return conn_.set_mvcc_checkpoint_threshold(n); }
Result<int64_t> CompilerSettings::mvcc_gc_threshold() const { return conn_.mvcc_gc_threshold(); }
Result<void> CompilerSettings::set_mvcc_gc_threshold(int64_t n) { return conn_.set_mvcc_gc_threshold(n); }
std::vector<DatabaseListEntry> CompilerSettings::database_list() const {
  std::vector<DatabaseListEntry> out;
  for (auto& row : conn_.list_all_databases()) out.push_back(DatabaseListEntry{int64_t(row.index), row.name, row.path});
  return out;
}

}  // namespace vantu::core
