// The closed set of pragma names the engine knows, with their SQL spellings.
//
// Invariants:
//   1. Variants are numbered 0..46 in declaration order; kPragmaNameCount is 47.
//   2. from_str accepts exactly the lower-case spellings (case-sensitive, nothing trimmed).
// The spelling table is constant; everything here is safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vantu::parser::ast {

enum class PragmaName : uint8_t {
  ApplicationId, AutoVacuum, BusyTimeout, CacheSize, CacheSpill, Cipher, DataSyncRetry, DatabaseList,
  Encoding, FreelistCount, ForeignKeys, ForeignKeyList, FullColumnNames, FunctionList,
  IgnoreCheckConstraints, IntegrityCheck, JournalMode, LockingMode, QuickCheck, HexKey,
  LegacyFileFormat, MaxPageCount, ModuleList, PageCount, PageSize, QueryOnly, SchemaVersion,
  ShortColumnNames, IAmADummy, RequireWhere, Synchronous, TempStore, IndexInfo, IndexXinfo, IndexList,
  TableList, TableInfo, TableXinfo, CaptureDataChangesConn, UnstableCaptureDataChangesConn,
  UserVersion, WalCheckpoint, MvccCheckpointThreshold, MvccGcThreshold, ListTypes,
  EmptyResultCallbacks, VdbeTrace,
};

inline constexpr size_t kPragmaNameCount = 47;

// The spelling of a pragma name ("cache_size").
std::string_view pragma_name_str(PragmaName name);

// The pragma whose spelling equals `text` exactly; absent (not found) otherwise.
std::optional<PragmaName> pragma_name_from_str(std::string_view text);

// Iterates over all pragma names in declaration order, then keeps yielding the end.
class PragmaNameIter {
 public:
  std::optional<PragmaName> next() {
    if (count_ >= kPragmaNameCount) {
      count_ = kPragmaNameCount;
      return std::nullopt;
    }
    return static_cast<PragmaName>(count_++);
  }

 private:
  size_t count_ = 0;
};

}  // namespace vantu::parser::ast
