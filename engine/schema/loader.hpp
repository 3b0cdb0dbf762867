// The resumable loader of a database's catalog: scans sqlite_schema (root page 1) with a B-tree
// cursor, applies each row, reads the sequences' backing tables, then builds indexes and views.
//
//   Init -> ReadingHeader -> Rewinding -> FetchingRecord -> (Advancing -> FetchingRecord)* ->
//   PopulatingSequencesRewind -> (PopulatingSequencesFetch -> PopulatingSequencesRewind)* -> Done
// A cursor step that waits for I/O returns pending with the phase unchanged; the next call repeats
// the step. On an error the cursors and accumulators are dropped and the phase stays.
// The state and the snapshot being loaded belong to the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/schema/schema.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/types/io_result.hpp"

namespace vantu::core::schema {

enum class MakeFromBtreePhase : uint8_t {
  Init,
  ReadingHeader,
  Rewinding,
  FetchingRecord,
  Advancing,
  PopulatingSequencesRewind,
  PopulatingSequencesFetch,
  Done,
};

struct MakeFromBtreeState {
  std::unique_ptr<storage::btree::BTreeCursor> cursor;
  std::unique_ptr<storage::btree::BTreeCursor> sequence_cursor;
  std::vector<SequenceBackingTableSource> pending_sequences;
  std::optional<MakeFromBtreeAccumulators> accumulators;
  // The modules virtual tables are built with (see MakeFromBtreeAccumulators).
  const vtab::ModuleRegistry* vtab_modules = nullptr;
  bool read_tx_active = false;
  MakeFromBtreePhase phase = MakeFromBtreePhase::Init;
};

// Reads every row of one table B-tree without waiting: each call goes on until the next read is
// pending (call again once its completion finished; a failed read is the next call's error), an
// error, or the end, handing each record to `row` in storage order. Used inside the caller's read
// transaction; an error ends the scan (start a new one to read again).
class TableRowScan {
 public:
  TableRowScan(std::shared_ptr<storage::pager::Pager> pager, int64_t root_page)
      : pager_(std::move(pager)), root_page_(root_page) {}
  Result<IOResult<void>> step(const std::function<Result<void>(const ImmutableRecord&)>& row);

 private:
  enum class Phase : uint8_t { Rewind, Record, Next, Done };
  std::shared_ptr<storage::pager::Pager> pager_;
  int64_t root_page_;
  std::unique_ptr<storage::btree::BTreeCursor> cursor_;
  std::optional<Completion> waiting_;
  Phase phase_ = Phase::Rewind;
};

// One step of loading `schema` from the database behind `pager`; call again after pending I/O
// completes until it returns done or an error.
Result<IOResult<void>> make_from_btree(Schema& schema, MakeFromBtreeState& state,
                                       const std::shared_ptr<storage::pager::Pager>& pager);

}  // namespace vantu::core::schema
