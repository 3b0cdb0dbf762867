// The PRAGMA-facing view of a connection's settings, handed to the compiler for one compilation.
#pragma once

#include <string>
#include <vector>

#include "engine/connection/connection.hpp"
#include "engine/translate/ddl/settings.hpp"

namespace vantu::core {

// An adapter reading and changing `conn`'s settings; valid while `conn` lives. It is made on the
// stack for each compilation.
class CompilerSettings final : public ConnectionSettings {
 public:
  explicit CompilerSettings(Connection& conn) : conn_(conn) {}
  void bump_settings_version() override;
  bool flag(SettingFlag f) const override;
  void set_flag(SettingFlag f, bool on) override;
  int64_t busy_timeout_ms() const override;
  void set_busy_timeout_ms(int64_t ms) override;
  int32_t cache_size() const override;
  void set_cache_size(int32_t value) override;
  uint32_t requested_page_size() const override;
  Result<void> reset_page_size(uint32_t size) override;
  bool autocommit() const override;
  Result<void> set_encryption_cipher(std::string_view name) override;
  Result<void> set_encryption_hexkey(std::string& hex) override;
  std::string encryption_cipher() const override;
  bool has_encryption_key() const override;
  Result<int64_t> mvcc_checkpoint_threshold() const override;
  Result<void> set_mvcc_checkpoint_threshold(int64_t n) override;
  Result<int64_t> mvcc_gc_threshold() const override;
  Result<void> set_mvcc_gc_threshold(int64_t n) override;
  std::vector<DatabaseListEntry> database_list() const override;

 private:
  Connection& conn_;
};

}  // namespace vantu::core
