// The database and connection side of MVCC journal mode: building a database's multi-version store
// (at open, and when a connection switches the journal mode to MVCC) and the switch itself.
//
//   switch to MVCC (PRAGMA journal_mode = 'mvcc'), on a connection outside any transaction:
//     1. one pager write transaction creates the metadata table (rowid 1 = the checkpointed
//        timestamp, 0) when the file has none, and sets header bytes 18 and 19 to 255;
//     2. the write-ahead log is checkpointed into the file (TRUNCATE); a reader that keeps it from
//        finishing makes the switch fail with Busy, leaving the database in WAL mode with the
//        header change still in the log, which the next attempt finishes;
//     3. the store is bootstrapped over the file and published in the Database: every connection
//        runs its next transaction through it.
//     The same write transaction gives every AUTOINCREMENT table the backing table of its hidden
//     sequence, which hands out its keys under MVCC, continuing from its sqlite_sequence counter.
//   The switch back is not possible: the mode in force ("mvcc") is answered, as for any mode a
//   database cannot change to.
// Thread-safety: switches are serialised by the Database's journal-mode mutex; the bootstrap runs
// before the store is published, so no transaction of the store exists while it runs.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/connection/database.hpp"
#include "engine/types/io_result.hpp"

namespace vantu::core::mvcc {
class BootstrapStateMachine;
}

namespace vantu::core {

class Statement;
class MvccSequenceRecovery;
class ReparseSchemaState;

// Builds the store of `db` over the file as `schema` describes it: every table and index B-tree
// mapped, the checkpointed timestamp read from the metadata table, the logical log beside the file
// opened (locked) and its frames newer than the file replayed. `replayed`: the log held such frames
// (the schema may then differ from the file's and is read again through the store).
Result<std::shared_ptr<mvcc::MvStore>> bootstrap_mv_store(Database& db, const Schema& schema,
                                                          const std::shared_ptr<Pager>& pager, bool& replayed);

// The same build without waiting, for the open: step() until it is done (after pending I/O, once
// its completion finished); `store` and `replayed` are then final. The pager must outlive it.
class MvStoreBootstrap {
 public:
  MvStoreBootstrap(Database& db, const Schema& schema, const std::shared_ptr<Pager>& pager);
  ~MvStoreBootstrap();
  MvStoreBootstrap(const MvStoreBootstrap&) = delete;
  MvStoreBootstrap& operator=(const MvStoreBootstrap&) = delete;
  Result<IOResult<void>> step();
  // The bootstrap's last states, once `store` is the database's and its schema published: on a
  // connection of its own over the same pager, the schema read again through the store when the
  // log changed it (published for every connection), then the sequences recovered
  // (MvccSequenceRecovery). Call again after pending I/O, once its completion finished; at the end
  // the connection is closed and the store marked as recovered.
  Result<IOResult<void>> recover_sequences(const std::shared_ptr<Database>& db);

  std::shared_ptr<mvcc::MvStore> store;
  bool replayed = false;

 private:
  std::shared_ptr<Pager> pager_;
  std::unique_ptr<mvcc::BootstrapStateMachine> machine_;
  std::shared_ptr<Connection> conn_;
  std::unique_ptr<ReparseSchemaState> reparse_;
  std::unique_ptr<MvccSequenceRecovery> sequences_;
};

// The bootstrap's last states, once per store, on a connection that reads through the store:
//   CreateMetadata      a file without the metadata table (a writable one) gets it again, with its
//                       row "persistent_tx_ts_max" at 0, through the store: the next checkpoint
//                       makes its B-tree and records its timestamp there;
//   LoadSequences       every sequence's high-water mark is read from its backing table into the
//                       store (the next value its current state row hands out);
//   SyncAutoincrement   every AUTOINCREMENT hidden sequence is brought up to its table's counter
//                       in sqlite_sequence when that is ahead (skipped on a read-only database),
//                       its mark then the value after the counter;
//   Done.
// step() runs the statements of each state without waiting: pending I/O keeps the statement in
// progress, and the caller calls again once the completion finished.
class MvccSequenceRecovery {
 public:
  enum class State : uint8_t { CreateMetadata, LoadSequences, SyncAutoincrement, Done };
  MvccSequenceRecovery();
  ~MvccSequenceRecovery();
  MvccSequenceRecovery(const MvccSequenceRecovery&) = delete;
  MvccSequenceRecovery& operator=(const MvccSequenceRecovery&) = delete;
  Result<IOResult<void>> step(Connection& conn);
  State state() const { return state_; }

 private:
  // Runs `sql` (prepared at the first call) until done; its rows are in rows_.
  Result<IOResult<bool>> run_sql(Connection& conn, const std::string& sql);

  State state_ = State::CreateMetadata;
  std::shared_ptr<const Schema> schema_;
  std::vector<std::pair<std::string, std::string>> jobs_;  // backing table, sequence
  std::vector<std::pair<std::string, int64_t>> counters_;  // sqlite_sequence: table, counter
  size_t pos_ = 0;
  int phase_ = 0;
  std::unique_ptr<Statement> stmt_;
  std::vector<std::vector<Value>> rows_;
};

// The same states run to their end, waiting for their I/O in place.
Result<void> recover_mvcc_sequences(Connection& conn);

// The root page of the MVCC metadata table in `schema`; 0 when it has none.
int64_t mvcc_meta_root(const Schema& schema);

}  // namespace vantu::core
