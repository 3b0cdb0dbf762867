// The connection's settings as PRAGMA reads and changes them while a statement is compiled. The
// connection implements this over its own state; the compiler sees only this interface (the
// connection's module sits above the compiler's).
//
// Settings are atomics of the connection; changing one that compiled programs depend on raises the
// connection's settings version, so statements prepared before are prepared again.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/error.hpp"

namespace vantu::core {

// The connection's on/off settings beyond foreign-key enforcement (which lives with the counters
// its programs share).
enum class SettingFlag : uint8_t {
  FullColumnNames,
  ShortColumnNames,
  IgnoreCheckConstraints,
  DataSyncRetry,
  QueryOnly,
  RequireWhere,
};
inline constexpr size_t kSettingFlagCount = 6;

struct DatabaseListEntry {
  int64_t seq = 0;
  std::string name;
  std::string file;
};

class ConnectionSettings {
 public:
  virtual ~ConnectionSettings() = default;
  // Makes statements prepared under the old settings prepare again before their next step.
  virtual void bump_settings_version() = 0;
  virtual bool flag(SettingFlag f) const = 0;
  virtual void set_flag(SettingFlag f, bool on) = 0;
  // Whole milliseconds; 0 when none is set.
  virtual int64_t busy_timeout_ms() const = 0;
  virtual void set_busy_timeout_ms(int64_t ms) = 0;
  // The cache-size setting as stored (negative: KiB); setting it does not resize the cache.
  virtual int32_t cache_size() const = 0;
  virtual void set_cache_size(int32_t value) = 0;
  // The page size asked for a database not yet written.
  virtual uint32_t requested_page_size() const = 0;
  virtual Result<void> reset_page_size(uint32_t size) = 0;
  virtual bool autocommit() const = 0;
  // Page encryption of the main database: the cipher by name, the key as hexadecimal text (wiped
  // here whatever the outcome). The second of the two applies both; later changes are refused.
  virtual Result<void> set_encryption_cipher(std::string_view name) = 0;
  virtual Result<void> set_encryption_hexkey(std::string& hex) = 0;
  // The cipher's name, empty when none is set.
  virtual std::string encryption_cipher() const = 0;
  virtual bool has_encryption_key() const = 0;
  // The MVCC thresholds: the logical-log size that starts a checkpoint, and the growth of the
  // version count that starts an incremental collection (-1: never); "MVCC not enabled" outside
  // MVCC mode.
  virtual Result<int64_t> mvcc_checkpoint_threshold() const { return make_error(NerthError::InternalError("MVCC not enabled")); }
  virtual Result<void> set_mvcc_checkpoint_threshold(int64_t) { return make_error(NerthError::InternalError("MVCC not enabled")); }
  virtual Result<int64_t> mvcc_gc_threshold() const { return make_error(NerthError::InternalError("MVCC not enabled")); }
  virtual Result<void> set_mvcc_gc_threshold(int64_t) { return make_error(NerthError::InternalError("MVCC not enabled")); }
  // Main, temp (when it exists), then the attached databases.
  virtual std::vector<DatabaseListEntry> database_list() const = 0;
};

}  // namespace vantu::core
