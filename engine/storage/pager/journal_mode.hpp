// Journal modes, the path and presence of a database's MVCC logical log, and opening the MVCC store
// of a database in MVCC mode.
//
// The store and its durable storage are built elsewhere; this file reaches them only through
// `MvccOpeners` (how to build durable storage over the opened log file, and how to build the store),
// so that opening stays here while the store grows on its own.
// Stateless functions; safe from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error.hpp"
#include "engine/io/io.hpp"
#include "engine/storage/database/database.hpp"

namespace vantu::core::storage {

enum class JournalMode : uint8_t { Delete = 0, Truncate = 1, Persist = 2, Memory = 3, Wal = 4, Mvcc = 5, Off = 6 };

// The mode named by exactly one accepted name, in any ASCII letter case; nothing otherwise.
std::optional<JournalMode> journal_mode_from_str(std::string_view text);
const char* journal_mode_name(JournalMode m);

// The database path followed by "-log": databases whose names differ only in their extensions
// (a.db, a.sqlite, a) never share a log.
std::string logical_log_path(std::string_view db_path);
// True when the logical log exists and is not empty.
bool logical_log_exists(std::string_view db_path);

class MvStore;  // the multi-version store

// The durable storage of an MVCC store.
class DurableStorage {
 public:
  virtual ~DurableStorage() = default;
  virtual std::shared_ptr<const EncryptionContext> encryption_ctx() const = 0;
};

struct MvccOpeners {
  static constexpr uint64_t kLogCheckpointThreshold = 4120000;
  // Durable storage over the logical log file, with the encryption context when there is one.
  std::function<std::shared_ptr<DurableStorage>(std::shared_ptr<File> log, std::shared_ptr<const EncryptionContext>,
                                                std::shared_ptr<IO>, uint64_t checkpoint_threshold)>
      make_durable_storage;
  // The store over its durable storage and the database file.
  std::function<Result<std::shared_ptr<MvStore>>(std::shared_ptr<DurableStorage>, std::shared_ptr<DatabaseStorage>,
                                                 bool option)>
      new_in;
};

Result<std::shared_ptr<MvStore>> open_mv_store(const std::shared_ptr<IO>& io, std::string_view db_path, OpenFlags flags,
                                               std::shared_ptr<DurableStorage> custom_storage,
                                               std::shared_ptr<const EncryptionContext> encryption,
                                               std::shared_ptr<DatabaseStorage> db_file, bool option,
                                               const MvccOpeners& openers);

}  // namespace vantu::core::storage
