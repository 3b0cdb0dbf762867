// The checkpoint of a store into a database libsqlite3 made: rows and index entries written since
// the last checkpoint (new rows, updates and deletes of rows the B-tree held) reach the B-trees;
// after a TRUNCATE checkpoint a copy of the file marked as a legacy-journal database passes
// libsqlite3's integrity check with exactly the model's rows and the recorded timestamp, and the
// logical log is empty. A checkpoint beside a running transaction is Busy, a failed one leaves the
// log and later commits alone, a passive one leaves a database libsqlite3 reads with its log, and a
// bounded run of commits with checkpoints keeps the log and the store bounded.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "engine/io/fault.hpp"
#include "engine/io/memory.hpp"
#include "engine/mvcc/database/commit_test_util.hpp"
#include "engine/mvcc/database/checkpoint.hpp"
#include "engine/mvcc/database/recovery.hpp"
#include "engine/mvcc/persistent_storage/log_writer.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/database/database.hpp"
#include "engine/storage/pager/buffer_pool.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/storage/pager/rollback.hpp"
#include "engine/storage/testing/io_files.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/storage/wal/wal.hpp"

namespace vantu::core::mvcc {
namespace {

namespace peer = storage::testing_peer;
using Bytes = std::vector<uint8_t>;
using Model = std::map<int64_t, int64_t>;  // rowid -> v
constexpr uint32_t kPage = 1024;
using Kind = storage::wal::CheckpointMode::Kind;

Bytes record_of(std::vector<Value> vals) {
  auto r = ImmutableRecord::from_values(std::span<const Value>(vals));
  EXPECT_TRUE(r.has_value());
  auto p = r->get_payload();
  return Bytes(p.begin(), p.end());
}

// The database libsqlite3 starts from: t(v) with rows 1..5 (v = rowid), its index on v, and the
// empty metadata table; everything in the file, the log empty.
struct Origin {
  Bytes db;
  int64_t t = 0, t_v = 0, meta = 0, u = 0;
};

const Origin& origin() {
  static const Origin o = [] {
    Origin o;
    peer::TempDir dir;
    const std::string path = dir.path() + "/made.db";
    {
      peer::Db lite(path, false);
      lite.exec(fmt::format("PRAGMA page_size={}; PRAGMA journal_mode=WAL", kPage));
      lite.exec("CREATE TABLE t(v INTEGER); CREATE INDEX t_v ON t(v);"
                "CREATE TABLE __vantu_internal_mvcc_meta(k TEXT, v INTEGER NOT NULL); CREATE TABLE u(v INTEGER);"
                "INSERT INTO t(rowid, v) VALUES (1,1),(2,2),(3,3),(4,4),(5,5)");
      lite.exec("PRAGMA wal_checkpoint(TRUNCATE)");
      for (auto& r : lite.rows("SELECT name, rootpage FROM sqlite_schema"))
        (r[0].bytes == "t" ? o.t : r[0].bytes == "t_v" ? o.t_v : r[0].bytes == "u" ? o.u : o.meta) = r[1].i;
    }
    o.db = peer::read_file(path);
    return o;
  }();
  return o;
}

std::shared_ptr<const IndexInfo> index_info() {
  auto i = std::make_shared<IndexInfo>();
  i->key_info = {KeyInfo{}, KeyInfo{}};
  i->has_rowid = true;
  i->num_cols = 2;
  return i;
}

struct Fixture {
  std::shared_ptr<MemoryIO> mem = std::make_shared<MemoryIO>();
  std::shared_ptr<FaultIO> io = std::make_shared<FaultIO>(mem);
  std::shared_ptr<storage::wal::WalFileShared> shared;
  std::shared_ptr<storage::pager::Pager> pager;
  std::unique_ptr<MvStore> store;
  std::shared_ptr<const IndexInfo> info = index_info();
  MVTableId T = -origin().t, I = -origin().t_v, U = -origin().u;

  // `passive`: the store runs passive checkpoints (transactions do not hold checkpoints off).
  explicit Fixture(bool passive = false) : passive_store(passive) {
    peer::put_file(*io, "p.db", origin().db);
    reopen();
  }
  bool passive_store = false;

  // A pager and a store over the files as they stand: the store maps the B-trees, takes the
  // checkpointed timestamp from the metadata row and replays the log.
  // A pager of its own over the database and its write-ahead log, as a connection has.
  std::shared_ptr<storage::pager::Pager> new_pager() {
    auto pool = storage::pager::BufferPool::begin_init(io, 1 << 20);
    EXPECT_TRUE(pool->finalize_with_page_size(kPage).has_value());
    auto file = io->open_file("p.db", OpenFlags::None, false).value();
    auto p = std::make_shared<storage::pager::Pager>(std::make_shared<storage::DatabaseFile>(file), io,
                                                     storage::pager::PageCache(1000), pool,
                                                     std::make_shared<storage::pager::InitLock>(),
                                                     std::make_shared<storage::pager::InitPage1>());
    p->set_page_size(kPage);
    p->set_wal(std::make_shared<storage::wal::WalFile>(io, shared, pool));
    return p;
  }

  void reopen() {
    shared = storage::wal::WalFileShared::open_shared_if_exists(io, "p.db-wal", OpenFlags::Create).value();
    pager = new_pager();
    store = std::make_unique<MvStore>(0, passive_store);
    auto r = bootstrap_store(*store, *pager, io, "p.db",
                             BootstrapOptions{{origin().t, origin().t_v, origin().meta, origin().u},
                                              origin().meta,
                                              false,
                                              false,
                                              [&](MVTableId id) { return id == I ? info : nullptr; },
                                              nullptr});
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
  }

  SharedIndexKey key(int64_t v, int64_t rowid) {
    auto k = std::make_shared<SortableIndexKey>();
    EXPECT_TRUE(k->key.start_serialization(record_of({Value::integer(v), Value::integer(rowid)})).has_value());
    k->metadata = info;
    return k;
  }

  // Sets row `rowid` to `v` (none: deletes it); `old` is its value before. A row only the file's
  // B-tree holds is hidden by the store instead of having a version ended, as the MVCC cursor does.
  Result<void> write(uint64_t tx, int64_t rowid, std::optional<int64_t> v, std::optional<int64_t> old) {
    RowID id{T, rowid};
    const bool in_btree = old && !store->rows.get(id);
    if (old) {
      if (in_btree) {
        if (!v) TRY(store->insert_tombstone(tx, id, Row::new_table_row(id, record_of({Value::integer(*old)}), 1)));
        TRY(store->insert_index_tombstone(tx, I, key(*old, rowid)));
      } else {
        TRY(store->delete_row(tx, id));
        TRY(store->delete_index_entry(tx, I, *key(*old, rowid)));
      }
    }
    if (v) {
      TRY(store->insert(tx, Row::new_table_row(id, record_of({Value::integer(*v)}), 1), in_btree && old));
      TRY(store->insert_index_entry(tx, I, key(*v, rowid)));
    }
    return {};
  }

  Result<void> commit(uint64_t tx, bool auto_checkpoint = false) {
    auto m = store->commit_tx(tx);
    if (auto_checkpoint) m.checkpoint_after(pager, origin().meta);
    for (;;) {
      auto r = m.poll();
      if (!r) {
        store->rollback_tx(tx);
        return make_error(std::move(r).error());
      }
      if (r->is_io()) {
        TRY(io->wait_for_completion(std::move(*r).take_io().completion));
        continue;
      }
      if (r->value()) return {};
    }
  }

  Result<CheckpointResult> checkpoint(Kind kind = Kind::Truncate) {
    return checkpoint_store(*store, *pager, *io, CheckpointOptions{kind, origin().meta});
  }

  Bytes file(const std::string& name) { return peer::get_file(*io, name); }
};

struct SqliteView {
  std::string integrity;
  Model rows;
  Model u_rows;  // the table without an index
  int64_t by_index = -1;
  int64_t meta = -1;
};

// What libsqlite3 reads from the database (and its log, when given), with the header's version
// bytes set to 1 (a legacy-journal database) when there is no log.
SqliteView sqlite_view(Bytes db, const Bytes* wal = nullptr) {
  if (!wal) db[18] = db[19] = 1;
  peer::TempDir dir;
  const std::string path = dir.path() + "/ours.db";
  peer::write_file(path, db);
  if (wal) peer::write_file(path + "-wal", *wal);
  peer::Db lite(path, false);
  SqliteView v;
  for (auto& r : lite.rows("PRAGMA integrity_check")) v.integrity += r[0].bytes;
  for (auto& r : lite.rows("SELECT rowid, v FROM t")) v.rows[r[0].i] = r[1].i;
  for (auto& r : lite.rows("SELECT rowid, v FROM u")) v.u_rows[r[0].i] = r[1].i;
  v.by_index = std::stoll(lite.scalar_text("SELECT count(*) FROM t INDEXED BY t_v WHERE v > -1000000"));
  auto m = lite.rows("SELECT v FROM __vantu_internal_mvcc_meta WHERE k = 'persistent_tx_ts_max'");
  if (!m.empty()) v.meta = m[0][0].i;
  return v;
}

// New rows, an update of a row of the file, deletes from the file and from the store; the model
// they lead to.
Model run_workload(Fixture& f) {
  Model model{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
  struct Step {
    int64_t rowid;
    std::optional<int64_t> v;
  };
  const std::vector<std::vector<Step>> txs = {
      {{10, 100}, {11, 110}},
      {{3, 30}},
      {{5, std::nullopt}, {10, std::nullopt}, {11, 111}},
  };
  for (auto& steps : txs) {
    uint64_t tx = *f.store->begin_tx();
    for (auto& s : steps) {
      std::optional<int64_t> old;
      if (auto it = model.find(s.rowid); it != model.end()) old = it->second;
      EXPECT_TRUE(f.write(tx, s.rowid, s.v, old).has_value());
      if (s.v) {
        model[s.rowid] = *s.v;
      } else {
        model.erase(s.rowid);
      }
    }
    EXPECT_TRUE(f.commit(tx).has_value());
  }
  return model;
}

TEST(MvccCheckpoint, TruncateCheckpointWritesTheModelIntoTheFile) {
  Fixture f;
  Model model = run_workload(f);
  EXPECT_GT(f.file("p.db-log").size(), 0u);
  auto r = f.checkpoint();
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->rows_deleted, 6u);  // rows 5 and 10; the entries of 3, 5, 10 and 11's old value
  EXPECT_EQ(f.file("p.db-log").size(), 0u);
  EXPECT_EQ(f.file("p.db-wal").size(), 0u);
  SqliteView v = sqlite_view(f.file("p.db"));
  EXPECT_EQ(v.integrity, "ok");
  EXPECT_EQ(v.rows, model);
  EXPECT_EQ(v.by_index, int64_t(model.size()));
  EXPECT_EQ(v.meta, int64_t(r->checkpointed_ts));

  // Commits after the checkpoint go to a fresh log; a reopen after a crash takes the timestamp
  // from the file and replays only them.
  uint64_t tx = *f.store->begin_tx();
  ASSERT_TRUE(f.write(tx, 12, 120, std::nullopt).has_value());
  ASSERT_TRUE(f.commit(tx).has_value());
  f.io->crash();
  f.reopen();
  EXPECT_EQ(f.store->durable_txid_max.load(), r->checkpointed_ts);
  EXPECT_EQ(f.store->rows.len(), 1u);
  uint64_t rd = *f.store->begin_tx();
  auto row = f.store->read(rd, RowID{f.T, 12});
  ASSERT_TRUE(row.has_value() && row->has_value());
  auto got = (*row)->payload();
  EXPECT_EQ(Bytes(got.begin(), got.end()), record_of({Value::integer(120)}));
  f.store->rollback_tx(rd);
  // A second checkpoint adds the row to the file.
  ASSERT_TRUE(f.checkpoint().has_value());
  model[12] = 120;
  EXPECT_EQ(sqlite_view(f.file("p.db")).rows, model);
}

// Under a back end that holds every operation until it is stepped, the checkpoint returns pending
// for each of its reads, writes and syncs instead of waiting (the row writes, the pager commit, the
// log checkpoint, the logical log's truncation and sync), and ends with the result and the file the
// blocking run gives.
TEST(MvccCheckpoint, SteppedUnderPendingIoEndsAsTheBlockingRun) {
  using State = CheckpointStateMachine::State;
  Fixture blocking, stepped;
  const Model model = run_workload(blocking);
  ASSERT_EQ(run_workload(stepped), model);
  auto want = blocking.checkpoint();
  ASSERT_TRUE(want.has_value()) << want.error().to_string();

  stepped.io->set_pending(true);
  CheckpointStateMachine m(*stepped.store, *stepped.pager, CheckpointOptions{Kind::Truncate, origin().meta});
  std::set<State> waited_in;
  int waits = 0;
  std::optional<CheckpointResult> got;
  while (!got && waits < 100000) {
    auto r = m.step();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    if (r->is_done()) {
      got = std::move(*r).take();
      break;
    }
    Completion c = std::move(*r).take_io().completion;
    EXPECT_FALSE(c.finished()) << "state " << int(m.state()) << " waited for its operation itself";
    waited_in.insert(m.state());
    ++waits;
    while (!c.finished()) ASSERT_TRUE(stepped.io->step().has_value());
  }
  stepped.io->set_pending(false);
  ASSERT_TRUE(got.has_value());
  for (State s : {State::WriteRow, State::CommitPagerTxn, State::CheckpointWal, State::TruncateLogicalLog,
                  State::FsyncLogicalLog})
    EXPECT_TRUE(waited_in.contains(s)) << "no wait in state " << int(s);
  EXPECT_EQ(m.state(), State::Done);
  EXPECT_EQ(got->checkpointed_ts, want->checkpointed_ts);
  EXPECT_EQ(got->rows_written, want->rows_written);
  EXPECT_EQ(got->rows_deleted, want->rows_deleted);
  EXPECT_EQ(got->wal_max_frame, want->wal_max_frame);
  EXPECT_EQ(got->wal_backfilled, want->wal_backfilled);
  EXPECT_TRUE(stepped.file("p.db") == blocking.file("p.db")) << "the files differ";
  EXPECT_EQ(stepped.file("p.db-log").size(), 0u);
  EXPECT_EQ(stepped.file("p.db-wal").size(), 0u);
  SqliteView v = sqlite_view(stepped.file("p.db"));
  EXPECT_EQ(v.integrity, "ok");
  EXPECT_EQ(v.rows, model);
  EXPECT_EQ(stepped.store->rows.len(), blocking.store->rows.len());
  // Finished: stepping again is a misuse the machine answers with an error.
  EXPECT_FALSE(m.step().has_value());
}

// The collection after a checkpoint visits the store's chains 1024 at a time and yields between
// batches (pending with nothing to wait for), so a large store never holds its caller's thread:
// 2,500 rows take three batches and two yields, and every version the file now holds is gone.
TEST(MvccCheckpoint, CollectionYieldsEveryBatchOfChains) {
  using State = CheckpointStateMachine::State;
  Fixture f;
  uint64_t tx = *f.store->begin_tx();
  for (int64_t rowid = 100; rowid < 2600; ++rowid)
    ASSERT_TRUE(f.store->insert(tx, Row::new_table_row(RowID{f.T, rowid}, record_of({Value::integer(rowid)}), 1)).has_value());
  ASSERT_TRUE(f.commit(tx).has_value());
  ASSERT_EQ(f.store->rows.len(), 2500u);
  CheckpointStateMachine m(*f.store, *f.pager, CheckpointOptions{Kind::Truncate, origin().meta});
  int yields = 0;
  for (int steps = 0; steps < 1000; ++steps) {
    auto r = m.step();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    if (r->is_done()) break;
    Completion c = std::move(*r).take_io().completion;
    if (c.finished()) {
      EXPECT_EQ(m.state(), State::Gc) << "only the collection yields";
      ++yields;
    }
    ASSERT_TRUE(f.io->wait_for_completion(c).has_value());
  }
  EXPECT_EQ(m.state(), State::Done);
  EXPECT_EQ(yields, 2);
  EXPECT_EQ(f.store->rows.len(), 0u) << "the file holds every row now";
  EXPECT_EQ(sqlite_view(f.file("p.db")).rows.size(), 2505u);
}

// Runs a checkpoint under a back end that holds every operation until it is stepped: each pending
// answer must name an operation still under way.
Result<CheckpointResult> stepped_checkpoint(Fixture& f, Kind kind = Kind::Truncate) {
  f.io->set_pending(true);
  CheckpointStateMachine m(*f.store, *f.pager, CheckpointOptions{kind, origin().meta});
  for (;;) {
    auto r = m.step();
    if (!r) {
      f.io->set_pending(false);
      return make_error(std::move(r).error());
    }
    if (r->is_done()) {
      f.io->set_pending(false);
      return std::move(*r).take();
    }
    Completion c = std::move(*r).take_io().completion;
    EXPECT_FALSE(c.finished()) << "state " << int(m.state()) << " waited for its operation itself";
    while (!c.finished()) TRY(f.io->step());
  }
}

// Two checkpoints, each stepped under pending I/O, write every row and index entry: a run of
// consecutive new rowids over several leaves (each row after the first goes in where the previous
// one left the cursor), rows of the file updated (one to the value it had, so its index entry is
// already there) and deleted, rows inserted and deleted again between two checkpoints (never in
// the file: their deletes change nothing), and rows of the first checkpoint changed in the second.
TEST(MvccCheckpoint, RowWritersSteppedUnderPendingIoKeepEveryRowAndIndexEntry) {
  Fixture f;
  Model model{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
  auto run = [&](const std::vector<std::pair<int64_t, std::optional<int64_t>>>& steps) {
    uint64_t tx = *f.store->begin_tx();
    for (const auto& [rowid, v] : steps) {
      std::optional<int64_t> old;
      if (auto it = model.find(rowid); it != model.end()) old = it->second;
      ASSERT_TRUE(f.write(tx, rowid, v, old).has_value());
      if (v) model[rowid] = *v;
      else model.erase(rowid);
    }
    ASSERT_TRUE(f.commit(tx).has_value());
  };
  auto check = [&](const char* round) {
    SCOPED_TRACE(round);
    auto r = stepped_checkpoint(f);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    SqliteView v = sqlite_view(f.file("p.db"));
    EXPECT_EQ(v.integrity, "ok");
    EXPECT_EQ(v.rows, model);
    EXPECT_EQ(v.by_index, int64_t(model.size()));
    EXPECT_EQ(v.meta, int64_t(r->checkpointed_ts));
  };
  std::vector<std::pair<int64_t, std::optional<int64_t>>> first;
  for (int64_t id = 100; id < 500; ++id) first.emplace_back(id, id * 3);
  first.emplace_back(1, 1);
  first.emplace_back(2, 20);
  first.emplace_back(4, std::nullopt);
  run(first);
  std::vector<std::pair<int64_t, std::optional<int64_t>>> gone;
  for (int64_t id = 150; id < 160; ++id) gone.emplace_back(id, std::nullopt);
  gone.emplace_back(600, 6);
  run(gone);
  run({{600, std::nullopt}, {250, 7}});
  check("first checkpoint");

  std::vector<std::pair<int64_t, std::optional<int64_t>>> second;
  for (int64_t id = 200; id < 300; ++id) second.emplace_back(id, std::nullopt);
  for (int64_t id = 300; id < 350; ++id) second.emplace_back(id, -id);
  for (int64_t id = 700; id < 720; ++id) second.emplace_back(id, id);
  second.emplace_back(5, std::nullopt);
  run(second);
  run({{705, std::nullopt}, {800, 8}, {200, 2000}});
  run({{800, std::nullopt}});
  check("second checkpoint");
}

// The bootstrap at open, stepped under a back end that holds every operation: it waits for the
// metadata row's reads and for the log's reads instead of waiting in place, and builds the store
// the blocking bootstrap builds (checkpointed timestamp, replayed rows, clock, log end).
TEST(MvccCheckpoint, BootstrapSteppedUnderPendingIoEndsAsTheBlockingOne) {
  using State = BootstrapStateMachine::BootstrapState;
  Fixture blocking, stepped;
  for (Fixture* f : {&blocking, &stepped}) {
    run_workload(*f);
    ASSERT_TRUE(f->checkpoint().has_value());
    uint64_t tx = *f->store->begin_tx();
    ASSERT_TRUE(f->write(tx, 20, 200, std::nullopt).has_value());
    ASSERT_TRUE(f->write(tx, 3, std::nullopt, 30).has_value());
    ASSERT_TRUE(f->commit(tx).has_value());
  }
  const uint64_t durable = blocking.store->durable_txid_max.load();
  ASSERT_GT(durable, 0u);
  blocking.reopen();

  stepped.shared = storage::wal::WalFileShared::open_shared_if_exists(stepped.io, "p.db-wal", OpenFlags::Create).value();
  stepped.pager = stepped.new_pager();
  stepped.store = std::make_unique<MvStore>();
  stepped.io->set_pending(true);
  BootstrapStateMachine m(*stepped.store, *stepped.pager, stepped.io, "p.db",
                          BootstrapOptions{{origin().t, origin().t_v, origin().meta, origin().u},
                                           origin().meta,
                                           false,
                                           false,
                                           [&](MVTableId id) { return id == stepped.I ? stepped.info : nullptr; },
                                           nullptr});
  std::set<State> waited_in;
  std::optional<RecoveryResult> got;
  for (int waits = 0; !got && waits < 100000; ++waits) {
    auto r = m.bootstrap_nonblock();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    if (r->is_done()) {
      got = std::move(*r).take();
      break;
    }
    Completion c = std::move(*r).take_io().completion;
    EXPECT_FALSE(c.finished()) << "state " << int(m.state()) << " waited for its operation itself";
    waited_in.insert(m.state());
    while (!c.finished()) ASSERT_TRUE(stepped.io->step().has_value());
  }
  stepped.io->set_pending(false);
  ASSERT_TRUE(got.has_value());
  EXPECT_TRUE(waited_in.contains(State::ReadMetadata));
  EXPECT_TRUE(waited_in.contains(State::RecoverLogicalLog));
  EXPECT_EQ(m.state(), State::Done);
  EXPECT_EQ(got->frames_applied, 1u);
  EXPECT_EQ(stepped.store->durable_txid_max.load(), durable);
  EXPECT_EQ(stepped.store->last_committed_tx_ts.load(), blocking.store->last_committed_tx_ts.load());
  EXPECT_EQ(stepped.store->clock.with_next([](uint64_t n) { return n; }),
            blocking.store->clock.with_next([](uint64_t n) { return n; }));
  EXPECT_EQ(stepped.store->rows.len(), blocking.store->rows.len());
  // The replayed change reads the same from both stores, and the next commit goes where the log ended.
  for (Fixture* f : {&blocking, &stepped}) {
    uint64_t rd = *f->store->begin_tx();
    auto row = f->store->read(rd, RowID{f->T, 20});
    ASSERT_TRUE(row.has_value() && row->has_value());
    auto payload = (*row)->payload();
    EXPECT_EQ(Bytes(payload.begin(), payload.end()), record_of({Value::integer(200)}));
    f->store->rollback_tx(rd);
    uint64_t tx = *f->store->begin_tx();
    ASSERT_TRUE(f->write(tx, 21, 210, std::nullopt).has_value());
    ASSERT_TRUE(f->commit(tx).has_value());
  }
  EXPECT_EQ(stepped.file("p.db-log").size(), blocking.file("p.db-log").size());
  stepped.reopen();
  EXPECT_EQ(stepped.store->rows.len(), blocking.store->rows.len());
  uint64_t rd = *stepped.store->begin_tx();
  auto row = stepped.store->read(rd, RowID{stepped.T, 21});
  EXPECT_TRUE(row.has_value() && row->has_value()) << "the commit after the stepped bootstrap is in the log";
  stepped.store->rollback_tx(rd);
}

TEST(MvccCheckpoint, BusyFailedAndPassive) {
  Fixture f;
  uint64_t tx = *f.store->begin_tx();
  ASSERT_TRUE(f.write(tx, 20, 200, std::nullopt).has_value());
  // A running transaction holds the checkpoint off.
  auto busy = f.checkpoint();
  ASSERT_FALSE(busy.has_value());
  EXPECT_EQ(busy.error().kind(), NerthError::Kind::Busy);
  ASSERT_TRUE(f.commit(tx).has_value());

  // A write of the database's log fails: the checkpoint fails, the logical log keeps its frames and
  // later commits and checkpoints go on.
  const Bytes log_before = f.file("p.db-log");
  f.io->reset_counts();
  f.io->fail_nth(FaultIO::Op::Write, 1, CompletionError::IOError{IOErrorKind::Other, "test"});
  auto failed = f.checkpoint();
  ASSERT_FALSE(failed.has_value());
  f.io->clear_faults();
  EXPECT_EQ(f.file("p.db-log"), log_before);
  tx = *f.store->begin_tx();
  ASSERT_TRUE(f.write(tx, 21, 210, std::nullopt).has_value());
  ASSERT_TRUE(f.commit(tx).has_value());

  auto passive = f.checkpoint(Kind::Passive);
  ASSERT_TRUE(passive.has_value()) << passive.error().to_string();
  EXPECT_EQ(f.file("p.db-log").size(), 0u);
  Bytes wal = f.file("p.db-wal");
  SqliteView v = sqlite_view(f.file("p.db"), &wal);
  EXPECT_EQ(v.integrity, "ok");
  EXPECT_EQ(v.rows, (Model{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}, {20, 200}, {21, 210}}));
}

// The rows a reopened database shows: the file's (with its write-ahead log) under the store's.
Model merged_view(Fixture& f) {
  Bytes wal = f.file("p.db-wal");
  SqliteView v = sqlite_view(f.file("p.db"), &wal);
  EXPECT_EQ(v.integrity, "ok");
  Model m = v.rows;
  auto it = f.store->rows.iter();
  while (auto e = it.next()) {
    const VersionChain& chain = *e->value();
    std::shared_lock l(chain.lock);
    std::optional<int64_t> live;
    for (const RowVersion& rv : chain.versions)
      if (rv.begin.is_timestamp() && rv.end.is_none()) live = (*rv.row.data)[2];
    if (live)
      m[e->key().row_id] = *live;
    else
      m.erase(e->key().row_id);
  }
  return m;
}

// A crash at each write, sync and truncation a checkpoint makes (the failing operation is not
// done, then everything unsynced is lost): the reopened database always shows the model, whether
// the rows came back from the file, its write-ahead log or the logical log.
TEST(MvccCheckpoint, CrashAtEveryCheckpointOperation) {
  uint64_t counts[3];
  {
    Fixture f;
    run_workload(f);
    f.io->reset_counts();
    ASSERT_TRUE(f.checkpoint().has_value());
    counts[0] = f.io->count(FaultIO::Op::Write);
    counts[1] = f.io->count(FaultIO::Op::Sync);
    counts[2] = f.io->count(FaultIO::Op::Truncate);
  }
  const FaultIO::Op ops[] = {FaultIO::Op::Write, FaultIO::Op::Sync, FaultIO::Op::Truncate};
  size_t cases = 0;
  for (int k = 0; k < 3; k++) {
    for (uint64_t n = 1; n <= counts[k]; n++) {
      SCOPED_TRACE(fmt::format("op {} #{}", k, n));
      Fixture f;
      const Model model = run_workload(f);
      f.io->reset_counts();
      f.io->fail_nth(ops[k], n, CompletionError::IOError{IOErrorKind::Other, "crash"});
      (void)f.checkpoint();
      f.io->clear_faults();
      f.io->crash();
      f.reopen();
      EXPECT_EQ(merged_view(f), model);
      cases++;
    }
  }
  EXPECT_GT(cases, 5u);
}

// Steady writes with a checkpoint every few commits: the log and the store stay bounded.
TEST(MvccCheckpoint, BoundedSoak) {
  Fixture f;
  Model model{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
  size_t max_log = 0, max_rows = 0;
  for (int i = 0; i < 200; i++) {
    const int64_t rowid = 100 + i % 7;
    std::optional<int64_t> old;
    if (auto it = model.find(rowid); it != model.end()) old = it->second;
    uint64_t tx = *f.store->begin_tx();
    ASSERT_TRUE(f.write(tx, rowid, i, old).has_value());
    ASSERT_TRUE(f.commit(tx).has_value());
    model[rowid] = i;
    if (i % 20 == 19) {
      ASSERT_TRUE(f.checkpoint(i % 40 == 19 ? Kind::Passive : Kind::Truncate).has_value());
    }
    max_log = std::max(max_log, f.file("p.db-log").size());
    max_rows = std::max(max_rows, f.store->rows.len());
  }
  EXPECT_LT(max_log, 20 * 256u);
  EXPECT_LE(max_rows, 7u);
  ASSERT_TRUE(f.checkpoint().has_value());
  SqliteView v = sqlite_view(f.file("p.db"));
  EXPECT_EQ(v.integrity, "ok");
  EXPECT_EQ(v.rows, model);
}

// VACUUM's test and the reset after it: the log counts as holding changes until a checkpoint
// empties it; the reset then maps exactly the new B-trees and takes the new header.
TEST(MvccCheckpoint, VacuumTestAndReset) {
  Fixture f;
  EXPECT_FALSE(*f.store->has_uncheckpointed_log());
  run_workload(f);
  EXPECT_TRUE(*f.store->has_uncheckpointed_log());
  ASSERT_TRUE(f.checkpoint().has_value());
  EXPECT_FALSE(*f.store->has_uncheckpointed_log());
  struct Case {
    std::vector<int64_t> roots;
    int64_t next_before, next_after;
  } cases[] = {{{}, -2, -2}, {{2, 3, 7}, -2, -8}, {{2, 3, 7}, -20, -20}};
  for (auto& c : cases) {
    f.store->next_table_id = c.next_before;
    auto h = storage::sqlite3_ondisk::DatabaseHeader::new_default();
    h.change_counter.set(77);
    f.store->reset_after_vacuum(h, c.roots);
    EXPECT_EQ(f.store->rows.len(), 0u);
    EXPECT_EQ(f.store->index_rows.len(), 0u);
    EXPECT_EQ(f.store->table_id_to_rootpage.len(), c.roots.size() + 1);
    EXPECT_EQ(f.store->table_root(-1)->root_page, 1);
    for (int64_t p : c.roots) EXPECT_EQ(f.store->table_root(-p)->root_page, p);
    EXPECT_EQ(f.store->next_table_id.load(), c.next_after);
    EXPECT_EQ(f.store->global_header->change_counter.get(), 77u);
  }
}

// Writers on threads move amounts between rows 100..107 of u (the sum never changes) and count their
// commits in row 99, reading each row from the store or, when the store leaves it to the file, from
// the B-tree through a pager of their own; a thread runs passive checkpoints meanwhile (Busy while
// any transaction runs). Every committed transaction read a consistent table, and the file after a
// last checkpoint holds the sum and the count.
// Rows 99 (a commit counter) and 100..107 (whose sum stays START * ROWS) of table U as transaction
// `tx` sees them, from the store or else from the B-tree through `pager`'s read transaction:
// rowid -> (value, from the B-tree). False when a read failed.
constexpr int kRows = 8;
constexpr int64_t kStart = 1000;
bool read_counted_rows(Fixture& f, const std::shared_ptr<storage::pager::Pager>& pager, uint64_t tx,
                       std::map<int64_t, std::pair<int64_t, bool>>& seen) {
  MvStore& s = *f.store;
  bool ok = true;
  for (int64_t r = 99; r < 100 + kRows; r++) {
    auto row = s.read(tx, RowID{f.U, r});
    if (row && *row) {
      ImmutableRecord rec;
      ok = ok && rec.start_serialization((*row)->payload()).has_value();
      auto v = rec.get_value(0);
      ok = ok && v.has_value();
      if (ok) seen[r] = {v->as_integer(), false};
    } else if (s.query_btree_version_is_valid(f.U, r, tx)) {
      storage::btree::BTreeCursor c(pager, origin().u);
      auto found = IOExt::block(*f.io, [&] { return c.seek(SeekKey::TableRowId(r), SeekOp::GE(true)); });
      ok = ok && found.has_value() && *found != SeekResult::NotFound && c.has_record();
      auto id = ok ? IOExt::block(*f.io, [&] { return c.rowid(); }) : Result<std::optional<int64_t>>();
      ok = ok && id.has_value() && *id == r;
      auto rec = ok ? IOExt::block(*f.io, [&] { return c.record(); }) : Result<const ImmutableRecord*>();
      ok = ok && rec.has_value() && *rec;
      if (ok) {
        auto v = (*rec)->get_value(0);
        ok = v.has_value();
        if (ok) seen[r] = {v->as_integer(), true};
      }
    }
  }
  return ok;
}

bool counted_rows_consistent(std::map<int64_t, std::pair<int64_t, bool>>& seen) {
  int64_t sum = 0;
  for (int r = 0; r < kRows; r++) sum += seen.count(100 + r) ? seen[100 + r].first : 0;
  return seen.size() == kRows + 1 && sum == kStart * kRows;
}

// Writers move amounts between rows 100..107 and count their commits in row 99, each checking that
// its snapshot keeps the sum, while a thread runs passive checkpoints; `pinned_readers` threads
// each hold a transaction open across two checkpoints and read the same rows at its end as at its
// begin. Transactions begin on the pager's snapshot, as a connection begins them.
// Rows 99 (0) and 100..107 (kStart each) of u, checkpointed into the file, so that readers find them
// in the B-tree until they are written.
void seed_counted_rows(Fixture& f) {
  uint64_t tx = *f.store->begin_tx();
  ASSERT_TRUE(f.store->insert(tx, Row::new_table_row(RowID{f.U, 99}, record_of({Value::integer(0)}), 1)).has_value());
  for (int r = 0; r < kRows; r++)
    ASSERT_TRUE(
        f.store->insert(tx, Row::new_table_row(RowID{f.U, 100 + r}, record_of({Value::integer(kStart)}), 1)).has_value());
  ASSERT_TRUE(f.commit(tx).has_value());
  ASSERT_TRUE(f.checkpoint().has_value());
}

void run_writers_beside_passive_checkpoints(Fixture& f, int pinned_readers) {
  constexpr int THREADS = 3, TXS = 150;
  seed_counted_rows(f);
  if (::testing::Test::HasFatalFailure()) return;
  std::atomic<int> commits{0}, bad{0}, bad_pinned{0}, checkpoints{0}, pinned_reads{0};
  std::atomic<bool> stop{false}, writers_done{false};
  auto begin = [&](storage::pager::Pager& pager) -> std::optional<uint64_t> {
    if (!IOExt::block(*f.io, [&] { return pager.begin_read_tx(); })) return std::nullopt;
    auto b = f.store->begin_tx(std::nullopt, MvStore::connection_wal_pos(pager));
    if (!b) {
      storage::pager::end_read_tx(pager);
      return std::nullopt;
    }
    return *b;
  };
  auto worker = [&](int seed) {
    std::mt19937_64 rng(seed);
    auto pager = f.new_pager();
    MvStore& s = *f.store;
    for (int n = 0; n < TXS;) {
      auto b = begin(*pager);
      if (!b) {
        std::this_thread::yield();
        continue;
      }
      n++;
      const uint64_t tx = *b;
      std::map<int64_t, std::pair<int64_t, bool>> seen;
      bool ok = read_counted_rows(f, pager, tx, seen);
      storage::pager::end_read_tx(*pager);
      const bool consistent = ok && counted_rows_consistent(seen);
      const int64_t a = 100 + int64_t(rng() % kRows), c = 100 + int64_t(rng() % kRows);
      std::map<int64_t, int64_t> ch{{99, seen[99].first + 1}};
      if (a != c) ch[a] = seen[a].first - 1, ch[c] = seen[c].first + 1;
      for (auto& [r, v] : ch) {
        RowID id{f.U, r};
        auto row = Row::new_table_row(id, record_of({Value::integer(v)}), 1);
        if (seen[r].second) {
          ok = ok && s.insert(tx, std::move(row), true).has_value();
        } else {
          ok = ok && s.delete_row(tx, id).has_value();
          ok = ok && s.insert(tx, std::move(row)).has_value();
        }
      }
      if (!ok) {
        s.rollback_tx(tx);
        continue;
      }
      auto m = s.commit_tx(tx);
      if (!testing::finish_commit(m, *f.io)) {
        s.rollback_tx(tx);
        continue;
      }
      commits++;
      if (!consistent) bad++;
    }
  };
  auto pinned = [&] {
    auto pager = f.new_pager();
    while (!writers_done.load()) {
      auto b = begin(*pager);
      if (!b) {
        std::this_thread::yield();
        continue;
      }
      std::map<int64_t, std::pair<int64_t, bool>> first, last;
      bool ok = read_counted_rows(f, pager, *b, first);
      const int from = checkpoints.load();
      while (checkpoints.load() < from + 2 && !writers_done.load()) std::this_thread::yield();
      ok = ok && read_counted_rows(f, pager, *b, last);
      storage::pager::end_read_tx(*pager);
      // Reads may see a committing transaction's versions before it is through; a reader that
      // did so commits only when that transaction did, so only committed readers are judged.
      auto m = f.store->commit_tx(*b);
      if (!testing::finish_commit(m, *f.io)) {
        f.store->rollback_tx(*b);
        continue;
      }
      std::map<int64_t, int64_t> a, z;
      for (auto& [r, v] : first) a[r] = v.first;
      for (auto& [r, v] : last) z[r] = v.first;
      if (!ok || !counted_rows_consistent(first) || a != z) bad_pinned++;
      pinned_reads++;
    }
  };
  std::thread checkpointer([&] {
    while (!stop.load()) {
      if (f.checkpoint(Kind::Passive)) checkpoints++;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> readers;
  for (int i = 0; i < pinned_readers; i++) readers.emplace_back(pinned);
  std::vector<std::thread> ts;
  for (int i = 0; i < THREADS; i++) ts.emplace_back(worker, i + 1);
  for (auto& t : ts) t.join();
  writers_done = true;
  for (auto& t : readers) t.join();
  stop = true;
  checkpointer.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(bad_pinned.load(), 0);
  EXPECT_GT(commits.load(), 0);
  if (pinned_readers > 0) {
    EXPECT_GT(pinned_reads.load(), 0);
  }
  ASSERT_TRUE(f.checkpoint().has_value());
  SqliteView v = sqlite_view(f.file("p.db"));
  EXPECT_EQ(v.integrity, "ok");
  int64_t sum = 0;
  for (int r = 0; r < kRows; r++) sum += v.u_rows[100 + r];
  EXPECT_EQ(sum, kStart * kRows);
  EXPECT_EQ(v.u_rows[99], commits.load());
}

TEST(MvccCheckpoint, ConcurrentWritersWithPassiveCheckpoints) {
  Fixture f;
  run_writers_beside_passive_checkpoints(f, 0);
}

// The store in passive checkpoint mode: checkpoints run beside open transactions and drop what no
// reader needs any more; incremental collection runs too (a low threshold makes commits start it).
TEST(MvccCheckpoint, ConcurrentWritersWithPassiveCheckpointsAndPinnedReaders) {
  Fixture f(true);
  f.store->gc_version_threshold.store(8);
  run_writers_beside_passive_checkpoints(f, 2);
}

// A connection whose read of the file began before a checkpoint committed cannot begin a
// transaction after it: the checkpoint dropped the versions it wrote from the store, so that
// transaction would read the counter as it was before and overwrite the newer value. Beginning
// again on a fresh read of the file sees the checkpointed value.
TEST(MvccCheckpoint, BeginOnReadOlderThanCheckpointIsBusy) {
  Fixture f;
  seed_counted_rows(f);
  if (HasFatalFailure()) return;
  auto reader = f.new_pager();
  ASSERT_TRUE(IOExt::block(*f.io, [&] { return reader->begin_read_tx(); }).has_value());
  {
    uint64_t tx = *f.store->begin_tx();
    ASSERT_TRUE(f.store->insert(tx, Row::new_table_row(RowID{f.U, 99}, record_of({Value::integer(1)}), 1), true)
                    .has_value());
    ASSERT_TRUE(f.commit(tx).has_value());
  }
  ASSERT_TRUE(f.checkpoint(Kind::Passive).has_value());
  auto stale = f.store->begin_tx(std::nullopt, MvStore::connection_wal_pos(*reader));
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error(), NerthError::Busy());
  storage::pager::end_read_tx(*reader);

  ASSERT_TRUE(IOExt::block(*f.io, [&] { return reader->begin_read_tx(); }).has_value());
  auto tx = f.store->begin_tx(std::nullopt, MvStore::connection_wal_pos(*reader));
  ASSERT_TRUE(tx.has_value());
  std::map<int64_t, std::pair<int64_t, bool>> seen;
  EXPECT_TRUE(read_counted_rows(f, reader, *tx, seen));
  EXPECT_EQ(seen[99], std::make_pair(int64_t(1), true));
  storage::pager::end_read_tx(*reader);
  f.store->rollback_tx(*tx);
}

// With a checkpoint threshold the commit that reaches it checkpoints: the log stays below the
// threshold plus a frame and the file follows the commits; beside a running transaction the
// checkpoint is busy, the commit still succeeds and the log grows until a later commit gets through.
TEST(MvccCheckpoint, CommitCheckpointsAtThreshold) {
  Fixture f;
  f.store->durable->set_checkpoint_threshold(300);
  Model model{{1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}};
  size_t max_log = 0;
  for (int i = 0; i < 40; i++) {
    const int64_t rowid = 20 + i % 5;
    std::optional<int64_t> old;
    if (auto it = model.find(rowid); it != model.end()) old = it->second;
    uint64_t tx = *f.store->begin_tx();
    ASSERT_TRUE(f.write(tx, rowid, i, old).has_value());
    ASSERT_TRUE(f.commit(tx, true).has_value());
    model[rowid] = i;
    max_log = std::max(max_log, f.file("p.db-log").size());
  }
  EXPECT_LT(max_log, 300u + 200u);
  EXPECT_LT(f.file("p.db-log").size(), 300u);
  SqliteView v = sqlite_view(f.file("p.db"));
  EXPECT_EQ(v.integrity, "ok");
  EXPECT_GT(v.meta, 0);

  uint64_t reader = *f.store->begin_tx();
  for (int i = 0; i < 10; i++) {
    uint64_t tx = *f.store->begin_tx();
    ASSERT_TRUE(f.write(tx, 30, i, i ? std::optional<int64_t>(i - 1) : std::nullopt).has_value());
    ASSERT_TRUE(f.commit(tx, true).has_value());
  }
  EXPECT_GT(f.file("p.db-log").size(), 300u);
  f.store->rollback_tx(reader);
  uint64_t tx = *f.store->begin_tx();
  ASSERT_TRUE(f.write(tx, 30, 99, 9).has_value());
  ASSERT_TRUE(f.commit(tx, true).has_value());
  EXPECT_EQ(f.file("p.db-log").size(), 0u);
  EXPECT_EQ(sqlite_view(f.file("p.db")).rows.at(30), 99);
}

// Opening refuses MVCC over a write-ahead log shared by processes, and root pages that name no page.
TEST(MvccCheckpoint, BootstrapRefusals) {
  Fixture f;
  struct Case {
    BootstrapOptions opts;
    NerthError::Kind kind;
  } cases[] = {
      {BootstrapOptions{{origin().t}, 0, false, true, {}, nullptr}, NerthError::Kind::InvalidArgument},
      {BootstrapOptions{{origin().t, 0}, 0, false, false, {}, nullptr}, NerthError::Kind::Corrupt},
  };
  for (auto& c : cases) {
    MvStore s;
    auto r = bootstrap_store(s, *f.pager, f.io, "other.db", c.opts);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), c.kind);
  }
}

}  // namespace
}  // namespace vantu::core::mvcc
