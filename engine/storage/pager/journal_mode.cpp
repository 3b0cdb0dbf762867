// Journal modes and MVCC store opening (see journal_mode.hpp).
#include "engine/storage/pager/journal_mode.hpp"
#include "engine/util/ascii.hpp"

#include <sys/stat.h>

#include "engine/assert.hpp"

namespace vantu::core::storage {

namespace {
}  // namespace

std::optional<JournalMode> journal_mode_from_str(std::string_view text) {
  static const struct { const char* name; JournalMode mode; } names[] = {
      {"delete", JournalMode::Delete}, {"truncate", JournalMode::Truncate}, {"persist", JournalMode::Persist},
      {"memory", JournalMode::Memory}, {"wal", JournalMode::Wal},           {"mvcc", JournalMode::Mvcc},
      {"experimental_mvcc", JournalMode::Mvcc}, {"off", JournalMode::Off}};
  for (const auto& n : names)
    if (eq_ignore_ascii_case(text, n.name)) return n.mode;
  return std::nullopt;
}

const char* journal_mode_name(JournalMode m) {
  switch (m) {
    case JournalMode::Delete: return "delete";
    case JournalMode::Truncate: return "truncate";
    case JournalMode::Persist: return "persist";
    case JournalMode::Memory: return "memory";
    case JournalMode::Wal: return "wal";
    case JournalMode::Mvcc: return "mvcc";
    case JournalMode::Off: return "off";
  }
  return "?";
}

std::string logical_log_path(std::string_view db_path) { return std::string(db_path) + "-log"; }

bool logical_log_exists(std::string_view db_path) {
  std::string path = logical_log_path(db_path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_size > 0;
}

Result<std::shared_ptr<MvStore>> open_mv_store(const std::shared_ptr<IO>& io, std::string_view db_path, OpenFlags flags,
                                               std::shared_ptr<DurableStorage> custom_storage,
                                               std::shared_ptr<const EncryptionContext> encryption,
                                               std::shared_ptr<DatabaseStorage> db_file, bool option,
                                               const MvccOpeners& openers) {
  std::shared_ptr<DurableStorage> storage = std::move(custom_storage);
  if (storage && encryption && !storage->encryption_ctx())
    return make_error(NerthError::InvalidArgument(
        "encrypted MVCC requires the custom DurableStorage to be configured with encryption"));
  if (!storage) {
    std::shared_ptr<File> log = TRY(io->open_file(logical_log_path(db_path), flags, false));
    VANTU_ASSERT(openers.make_durable_storage != nullptr, "no durable storage builder");
    storage = openers.make_durable_storage(std::move(log), std::move(encryption), io,
                                           MvccOpeners::kLogCheckpointThreshold);
  }
  VANTU_ASSERT(openers.new_in != nullptr, "no MVCC store builder");
  return openers.new_in(std::move(storage), std::move(db_file), option);
}

}  // namespace vantu::core::storage
