// The connection's settings as the compiler's PRAGMA sees them: an adapter over one Connection,
// made for one compilation.
#include "engine/connection/settings.hpp"

namespace vantu::core {

void Connection::set_cache_size(int32_t value) {
  cache_size_.store(value, std::memory_order_release);
  counters_->cache_size = value;
}

namespace {

class Adapter final : public ConnectionSettings {
 public:
  explicit Adapter(Connection& conn) : conn_(conn) {}
  void bump_settings_version() override { conn_.bump_config_generation(); }
  bool flag(SettingFlag f) const override { return conn_.setting_flag(f); }
  void set_flag(SettingFlag f, bool on) override { conn_.set_setting_flag(f, on); }
  int64_t busy_timeout_ms() const override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(conn_.busy_timeout()).count();
  }
  void set_busy_timeout_ms(int64_t ms) override { conn_.set_busy_timeout(std::chrono::milliseconds(ms)); }
  int32_t cache_size() const override { return conn_.cache_size(); }
  void set_cache_size(int32_t value) override { conn_.set_cache_size(value); }
  uint32_t requested_page_size() const override { return conn_.page_size(); }
  Result<void> reset_page_size(uint32_t size) override { return conn_.reset_page_size(size); }
  bool autocommit() const override { return conn_.get_auto_commit(); }
  Result<void> set_encryption_cipher(std::string_view name) override { return conn_.pragma_cipher(name); }
  Result<void> set_encryption_hexkey(std::string& hex) override { return conn_.pragma_hexkey(hex); }
  std::string encryption_cipher() const override { return conn_.encryption_cipher_name(); }
  bool has_encryption_key() const override { return conn_.has_encryption_key(); }
  Result<int64_t> mvcc_checkpoint_threshold() const override { return conn_.mvcc_checkpoint_threshold(); }
  Result<void> set_mvcc_checkpoint_threshold(int64_t n) override { return conn_.set_mvcc_checkpoint_threshold(n); }
  Result<int64_t> mvcc_gc_threshold() const override { return conn_.mvcc_gc_threshold(); }
  Result<void> set_mvcc_gc_threshold(int64_t n) override { return conn_.set_mvcc_gc_threshold(n); }
  std::vector<DatabaseListEntry> database_list() const override {
    std::vector<DatabaseListEntry> out;
    for (auto& row : conn_.list_all_databases()) out.push_back(DatabaseListEntry{int64_t(row.index), row.name, row.path});
    return out;
  }

 private:
  Connection& conn_;
};

}  // namespace

std::unique_ptr<ConnectionSettings> compiler_settings(Connection& conn) { return std::make_unique<Adapter>(conn); }

}  // namespace vantu::core
