// Resumable reads of the operator-state table shared by the aggregate and the join operator:
// `IndexProbe` positions the state index by a key and reads the entry it lands on; `KeyLookup`
// finds one key's state row and reads its value and weight.
//
// IndexProbe:  Seek --Found--> Read --> Done(entry)
//              Seek --TryAdvance--> Step (next or prev by the seek's direction) --> Read --> Done
//              Seek --NotFound / no entry--> Done(none)
// KeyLookup:   Probe (exact key) --> SeekTable --> ReadTable --> Done
//
// Each step moves on only after its cursor operation has completed, so a call repeated after
// pending I/O continues the operation under way and never repeats a finished one. A finished
// machine answers every later call with its result; a new read takes a new machine.
// Plain values owned by the operator driving them; one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/error.hpp"
#include "engine/incremental/operator.hpp"
#include "engine/types/compare.hpp"
#include "engine/types/io_result.hpp"
#include "engine/types/record.hpp"
#include "engine/types/value.hpp"

namespace vantu::core::incremental {

// One entry of the state index: its key columns and the table row id it points to.
struct StateIndexEntry {
  std::vector<Value> key;  // operator_id, zset_id, element_id
  int64_t rowid = 0;
};

class IndexProbe {
 public:
  // Positions `index` by `key` under `op` and reads the entry there (none when the seek finds
  // nothing). An entry that is not a record of at least four columns ending in an integer row id
  // is Corrupt.
  Result<IOResult<std::optional<StateIndexEntry>>> step(storage::btree::CursorTrait& index, std::span<const Value> key,
                                                        SeekOp op);

 private:
  enum class Stage : uint8_t { Seek, Step, Read, Done };
  Stage stage_ = Stage::Seek;
  std::optional<ImmutableRecord> key_record_;
  std::optional<StateIndexEntry> result_;
};

// The state row of one key.
struct StateRow {
  int64_t rowid = 0;
  Value value;         // column 3
  int64_t weight = 0;  // column 4; 0 when it is not an integer
};

class KeyLookup {
 public:
  // The row stored under `key` (operator_id, zset_id, element_id), or none.
  Result<IOResult<std::optional<StateRow>>> step(DbspStateCursors& cursors, std::span<const Value> key);

 private:
  enum class Stage : uint8_t { Probe, SeekTable, ReadTable, Done };
  Stage stage_ = Stage::Probe;
  IndexProbe probe_;
  int64_t rowid_ = 0;
  std::optional<StateRow> result_;
};

// The 16 bytes of a hash as a BLOB value.
Value hash_blob(const Hash128& h);

}  // namespace vantu::core::incremental
