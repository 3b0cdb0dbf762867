// Durable commits through the logical log and recovery at open: the bytes of the first appends,
// what a commit's record holds, failed writes and syncs that must never come back, a crash after
// every write and sync (with unsynced bytes dropped, kept, or kept in part), torn tails at every
// byte, damage in the middle of the log, and a commit abandoned with its frame in flight.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <thread>
#include <optional>
#include <vector>

#include "engine/io/fault.hpp"
#include "engine/io/memory.hpp"
#include "engine/mvcc/database/commit_test_util.hpp"
#include "engine/io/unix.hpp"
#include "engine/mvcc/database/recovery.hpp"
#include "engine/mvcc/database/store.hpp"
#include "engine/mvcc/persistent_storage/log_writer.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

#include <sys/wait.h>
#include <unistd.h>

namespace vantu::core::mvcc {
namespace {

constexpr MVTableId T = -2;
const CompletionError kIOErr = CompletionError::IOError{IOErrorKind::Other, "test"};

// A one-column record holding a small integer.
std::vector<uint8_t> rec(uint8_t v) { return {2, 1, v}; }

using Model = std::map<int64_t, uint8_t>;
// One transaction: rowid -> new value, or none to delete.
using Change = std::map<int64_t, std::optional<uint8_t>>;

struct Db {
  std::shared_ptr<MemoryIO> mem = std::make_shared<MemoryIO>();
  std::shared_ptr<FaultIO> io = std::make_shared<FaultIO>(mem);
  std::unique_ptr<MvStore> store;
  RecoveryResult recovered;

  Result<void> open(bool read_only = false) {
    store = std::make_unique<MvStore>();
    store->durable = TRY(Storage::open(io, "db", read_only));
    recovered = TRY(recover_logical_log(*store, RecoveryOptions{read_only, {}}));
    return {};
  }

  std::vector<uint8_t> log_bytes() {
    auto f = mem->open_file("db-log", OpenFlags::Create, false);
    EXPECT_TRUE(f.has_value());
    const uint64_t n = *(*f)->size();
    auto buf = std::make_shared<Buffer>(std::vector<uint8_t>(n));
    if (n) {
      auto c = (*f)->pread(0, Completion::new_read(buf, [](ReadOutcome) { return std::optional<CompletionError>(); }));
      EXPECT_TRUE(c.has_value());
    }
    auto s = buf->as_slice();
    return std::vector<uint8_t>(s.begin(), s.end());
  }
  void set_log_bytes(std::span<const uint8_t> b) {
    auto f = *io->open_file("db-log", OpenFlags::Create, false);
    ASSERT_TRUE(io->wait_for_completion(*f->truncate(0, Completion::new_trunc([](CompletionOutcome) {}))).has_value());
    if (!b.empty()) {
      auto buf = std::make_shared<Buffer>(std::vector<uint8_t>(b.begin(), b.end()));
      ASSERT_TRUE(io->wait_for_completion(*f->pwrite(0, buf, Completion::new_write([](CompletionOutcome) {}))).has_value());
    }
    ASSERT_TRUE(io->wait_for_completion(*f->sync(Completion::new_sync([](CompletionOutcome) {}), SyncKind::Fsync)).has_value());
  }

  // Runs one transaction to its commit; the caller sees the commit's error after the rollback.
  Result<void> apply(const Change& ch, bool sync_full = true) {
    uint64_t tx = TRY(store->begin_tx());
    auto body = [&]() -> Result<void> {
      for (auto& [rowid, v] : ch) {
        RowID id{T, rowid};
        TRY(store->delete_row(tx, id));
        if (v) TRY(store->insert(tx, Row::new_table_row(id, rec(*v), 1)));
      }
      auto m = store->commit_tx(tx, sync_full);
      for (int i = 0; i < 1000; i++) {
        auto r = TRY(m.poll());
        if (r.is_io()) {
          TRY(io->wait_for_completion(std::move(r).take_io().completion));
          continue;
        }
        if (r.value()) return {};
      }
      return make_error(NerthError::InternalError("commit did not finish"));
    };
    auto r = body();
    if (!r && store->get_tx(tx)) store->rollback_tx(tx);
    return r;
  }

  Model rows(int64_t max_rowid = 32) {
    Model m;
    uint64_t tx = *store->begin_tx();
    for (int64_t r = 0; r <= max_rowid; r++) {
      auto row = store->read(tx, RowID{T, r});
      EXPECT_TRUE(row.has_value());
      if (row && *row) m[r] = (*row)->payload()[2];
    }
    store->rollback_tx(tx);
    return m;
  }
};

void apply_model(Model& m, const Change& ch) {
  for (auto& [r, v] : ch) {
    if (v)
      m[r] = *v;
    else
      m.erase(r);
  }
}

TEST(MvccDurability, FirstAppendsAndRecovery) {
  Db db;
  ASSERT_TRUE(db.open().has_value());
  EXPECT_EQ(db.log_bytes().size(), 0u);
  ASSERT_TRUE(db.apply({{1, 10}}).has_value());
  EXPECT_EQ(db.io->count(FaultIO::Op::Write), 1u);  // header and frame in one write
  EXPECT_EQ(db.io->count(FaultIO::Op::Sync), 1u);
  auto img = db.log_bytes();
  // Header and frame as the format lays them out, the frame chained on the salt's CRC.
  auto hr = log::read_log_header(img, img.size());
  ASSERT_EQ(hr.status, log::HeaderRead::Status::Valid);
  // The clock starts at 1 over an empty log: the transaction begins at 1 and commits at 2.
  LogRecord r1(2);
  r1.add_row_version(RowVersion{0, PackedTs::timestamp(2), PackedTs(), Row::new_table_row(RowID{T, 1}, rec(10), 1)});
  std::vector<uint8_t> expect;
  auto h = hr.header.encode();
  expect.insert(expect.end(), h.begin(), h.end());
  log::append_frame(expect, log::derive_initial_crc(hr.header.salt), 2, r1.op_count, r1.ops);
  EXPECT_EQ(img, expect);
  EXPECT_EQ(db.store->durable->logical_log_offset(), img.size());

  // NORMAL: no sync; the next frame goes right after the first.
  ASSERT_TRUE(db.apply({{1, 11}, {2, 20}}, false).has_value());
  EXPECT_EQ(db.io->count(FaultIO::Op::Sync), 1u);
  ASSERT_TRUE(db.apply({{1, std::nullopt}}).has_value());
  auto scanned = log::scan_frames(db.log_bytes());
  ASSERT_TRUE(scanned.has_value());
  ASSERT_EQ(scanned->frames.size(), 3u);
  EXPECT_EQ(scanned->frames[1].ops.size(), 3u);  // row 1's old version ended, its new one, row 2
  EXPECT_EQ(scanned->frames[2].ops[0].tag, log::OpTag::DeleteTableRow);
  EXPECT_EQ(scanned->committed_end, db.log_bytes().size());

  Db again;
  again.mem = db.mem;
  again.io = std::make_shared<FaultIO>(db.mem);
  ASSERT_TRUE(again.open().has_value());
  EXPECT_EQ(again.recovered.frames_applied, 3u);
  EXPECT_EQ(again.rows(), (Model{{2, 20}}));
  // New commits continue the chain and stamp above every recovered timestamp.
  ASSERT_TRUE(again.apply({{3, 30}}).has_value());
  EXPECT_GT(log::scan_frames(again.log_bytes())->frames.back().commit_ts, scanned->frames[2].commit_ts);
  ASSERT_EQ(log::scan_frames(again.log_bytes())->frames.size(), 4u);
}

TEST(MvccDurability, RecordHoldsLastStatesSchemaFirst) {
  Db db;
  ASSERT_TRUE(db.open().has_value());
  // Inserted then deleted in one transaction: nothing reaches the log.
  uint64_t tx = *db.store->begin_tx();
  ASSERT_TRUE(db.store->insert(tx, Row::new_table_row(RowID{T, 5}, rec(1), 1)).has_value());
  ASSERT_TRUE(*db.store->delete_row(tx, RowID{T, 5}));
  auto m = db.store->commit_tx(tx);
  while (!*m.step()) {
  }
  EXPECT_EQ(db.io->count(FaultIO::Op::Write), 0u);
  EXPECT_EQ(db.log_bytes().size(), 0u);

  // Written twice: logged once, as its last state; the schema row comes first though written last.
  tx = *db.store->begin_tx();
  ASSERT_TRUE(db.store->insert(tx, Row::new_table_row(RowID{T, 6}, rec(1), 1)).has_value());
  ASSERT_TRUE(*db.store->delete_row(tx, RowID{T, 6}));
  ASSERT_TRUE(db.store->insert(tx, Row::new_table_row(RowID{T, 6}, rec(2), 1)).has_value());
  ASSERT_TRUE(db.store->insert(tx, Row::new_table_row(RowID{-1, 9}, rec(3), 1)).has_value());
  auto m2 = db.store->commit_tx(tx);
  while (!*m2.step()) {
  }
  auto s = log::scan_frames(db.log_bytes());
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->frames.size(), 1u);
  ASSERT_EQ(s->frames[0].ops.size(), 2u);
  EXPECT_EQ(s->frames[0].ops[0].table_id, -1);
  EXPECT_EQ(s->frames[0].ops[1].record, rec(2));
}

// A commit whose write or sync fails is reported failed, and neither a reopen nor a crash brings it
// back; after a failed sync the log takes no more appends until it is opened again.
TEST(MvccDurability, FailedWriteOrSyncNeverReappears) {
  struct Case {
    const char* name;
    std::function<void(FaultIO&)> arm;
    bool log_refuses_after;
  } cases[] = {
      {"write fails", [](FaultIO& io) { io.fail_nth(FaultIO::Op::Write, 1, kIOErr); }, false},
      {"short write", [](FaultIO& io) { io.short_write_nth(1, 9); }, false},
      {"sync fails", [](FaultIO& io) { io.fail_nth(FaultIO::Op::Sync, 1, kIOErr); }, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool crash : {false, true}) {
      Db db;
      ASSERT_TRUE(db.open().has_value());
      ASSERT_TRUE(db.apply({{1, 10}}).has_value());
      const size_t before = db.log_bytes().size();
      db.io->reset_counts();
      c.arm(*db.io);
      EXPECT_FALSE(db.apply({{2, 20}}).has_value());
      EXPECT_EQ(db.log_bytes().size(), before);
      EXPECT_EQ(db.rows(), (Model{{1, 10}}));
      EXPECT_EQ(db.store->durable->failed(), c.log_refuses_after);
      auto next = db.apply({{3, 30}});
      EXPECT_EQ(next.has_value(), !c.log_refuses_after);
      if (crash) db.io->crash();
      Db again;
      again.mem = db.mem;
      again.io = crash ? db.io : std::make_shared<FaultIO>(db.mem);
      ASSERT_TRUE(again.open().has_value());
      Model want{{1, 10}};
      if (!c.log_refuses_after) want[3] = 30;
      EXPECT_EQ(again.rows(), want);
      EXPECT_TRUE(again.apply({{4, 40}}).has_value());
    }
  }
}

const std::vector<Change> kWorkload = {
    {{1, 1}, {2, 2}}, {{1, 3}}, {{2, std::nullopt}, {3, 4}}, {{4, 5}}, {{1, std::nullopt}, {4, 6}}, {{5, 7}, {3, 8}},
};

// A crash right after the k-th write or sync of a workload, for every k: with unsynced bytes lost
// (kept: 0), kept in full (2) or in part (1). Under FULL every commit that answered done is
// recovered; under NORMAL the recovered state is that after some prefix of the commits.
TEST(MvccDurability, CrashAfterEveryWriteAndSync) {
  for (bool full : {true, false}) {
    for (int keep : {0, 1, 2}) {
      for (uint64_t k = 1;; k++) {
        SCOPED_TRACE(fmt::format("full={} keep={} k={}", full, keep, k));
        Db db;
        ASSERT_TRUE(db.open().has_value());
        db.io->reset_counts();
        size_t acked = 0;
        bool crashed = false;
        std::vector<uint8_t> unsynced;
        for (const Change& ch : kWorkload) {
          uint64_t tx = *db.store->begin_tx();
          for (auto& [rowid, v] : ch) {
            ASSERT_TRUE(db.store->delete_row(tx, RowID{T, rowid}).has_value());
            if (v) {
              ASSERT_TRUE(db.store->insert(tx, Row::new_table_row(RowID{T, rowid}, rec(*v), 1)).has_value());
            }
          }
          std::optional<CommitStateMachine> m(db.store->commit_tx(tx, full));
          bool done = false;
          while (!done && !crashed) {
            auto r = m->step();
            ASSERT_TRUE(r.has_value());
            done = *r;
            if (db.io->count(FaultIO::Op::Write) + db.io->count(FaultIO::Op::Sync) >= k) {
              unsynced = db.log_bytes();
              db.io->crash();
              crashed = true;
            }
          }
          if (done) acked++;
          if (crashed) break;
        }
        if (!crashed) break;  // k went past the workload's last write and sync
        Db again;
        again.mem = db.mem;
        again.io = db.io;
        if (keep) {
          const size_t durable = again.log_bytes().size();
          const size_t len = keep == 2 ? unsynced.size() : durable + (unsynced.size() - durable) / 2;
          again.set_log_bytes(std::span<const uint8_t>(unsynced).first(len));
        }
        ASSERT_TRUE(again.open().has_value());
        Model got = again.rows();
        Model m;
        std::vector<Model> states{m};
        for (const Change& ch : kWorkload) apply_model(m, ch), states.push_back(m);
        // The one in flight at the crash may be there or not; nothing after it.
        size_t lo = full ? acked : 0, hi = std::min(acked + 1, kWorkload.size());
        bool match = false;
        for (size_t j = lo; j <= hi; j++) match |= states[j] == got;
        EXPECT_TRUE(match) << "acked=" << acked << " recovered " << got.size() << " rows";
        EXPECT_TRUE(again.apply({{9, 9}}).has_value());
      }
    }
  }
}

// The last frame cut at every byte is a torn tail: the log ends before it, the cut is made, and the
// next append after reopening is found by the following recovery.
TEST(MvccDurability, TornTailAtEveryByteIsCut) {
  Db src;
  ASSERT_TRUE(src.open().has_value());
  ASSERT_TRUE(src.apply({{1, 1}}).has_value());
  ASSERT_TRUE(src.apply({{2, 2}}).has_value());
  const size_t two = src.log_bytes().size();
  ASSERT_TRUE(src.apply({{3, 3}}).has_value());
  const auto full = src.log_bytes();
  for (size_t len = two + 1; len < full.size(); len++) {
    SCOPED_TRACE(len);
    Db db;
    db.set_log_bytes(std::span<const uint8_t>(full).first(len));
    ASSERT_TRUE(db.open().has_value());
    EXPECT_TRUE(db.recovered.tail_cut);
    EXPECT_EQ(db.log_bytes().size(), two);
    EXPECT_EQ(db.rows(), (Model{{1, 1}, {2, 2}}));
    ASSERT_TRUE(db.apply({{4, 4}}).has_value());
    Db again;
    again.mem = db.mem;
    again.io = db.io;
    ASSERT_TRUE(again.open().has_value());
    EXPECT_EQ(again.rows(), (Model{{1, 1}, {2, 2}, {4, 4}}));
  }
}

// A flipped bit in a frame that valid frames follow is damage, not a torn tail: open fails with
// Corrupt and the file is left as it was. In the last frame it is a torn tail.
TEST(MvccDurability, DamageMidLogIsCorrupt) {
  Db src;
  ASSERT_TRUE(src.open().has_value());
  for (uint8_t i = 1; i <= 3; i++) ASSERT_TRUE(src.apply({{i, i}}).has_value());
  const auto img = src.log_bytes();
  auto s = log::scan_frames(img);
  ASSERT_TRUE(s.has_value());
  const size_t f2 = s->frames[1].start, f3 = s->frames[2].start;
  for (size_t at : {f2, f2 + 5, f2 + 30, f3 - 1}) {
    SCOPED_TRACE(at);
    for (bool read_only : {false, true}) {
      auto bad = img;
      bad[at] ^= 0x10;
      Db db;
      db.set_log_bytes(bad);
      auto r = db.open(read_only);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), NerthError::Kind::Corrupt);
      EXPECT_EQ(db.log_bytes(), bad);
    }
  }
  // A read-only open of a database that never had a log sees an empty one.
  Db fresh;
  ASSERT_TRUE(fresh.open(true).has_value());
  EXPECT_EQ(fresh.rows(), Model{});
  auto tail = img;
  tail[f3 + 30] ^= 0x10;
  Db db;
  db.set_log_bytes(tail);
  ASSERT_TRUE(db.open().has_value());
  EXPECT_EQ(db.rows(), (Model{{1, 1}, {2, 2}}));
  // A damaged header in front of frames is Corrupt too; a short cut first write is an empty log.
  auto hdr = img;
  hdr[9] ^= 1;
  Db dh;
  dh.set_log_bytes(hdr);
  EXPECT_EQ(dh.open().error().kind(), NerthError::Kind::Corrupt);
  Db short_first;
  short_first.set_log_bytes(std::span<const uint8_t>(img).first(40));
  ASSERT_TRUE(short_first.open().has_value());
  EXPECT_EQ(short_first.log_bytes().size(), 0u);
}

// A commit dropped after its frame was written (or while the write is still held) takes the
// frame back off the log, so neither a reopen nor a crash brings the rolled-back rows back.
TEST(MvccDurability, AbandonedCommitIsCut) {
  for (bool landed : {true, false}) {
    SCOPED_TRACE(landed);
    Db db;
    ASSERT_TRUE(db.open().has_value());
    ASSERT_TRUE(db.apply({{1, 1}}).has_value());
    const size_t before = db.log_bytes().size();
    uint64_t tx = *db.store->begin_tx();
    ASSERT_TRUE(db.store->insert(tx, Row::new_table_row(RowID{T, 2}, rec(2), 1)).has_value());
    db.io->set_pending(true);
    {
      auto m = db.store->commit_tx(tx);
      while (m.state() != CommitStateMachine::State::FinishLogicalLogWrite) ASSERT_FALSE(*m.step());
      if (landed) {
        ASSERT_TRUE(db.io->step().has_value());
        EXPECT_GT(db.log_bytes().size(), before);
      }
    }
    db.io->set_pending(false);
    db.store->rollback_tx(tx);
    EXPECT_EQ(db.log_bytes().size(), before);
    Db again;
    again.mem = db.mem;
    again.io = std::make_shared<FaultIO>(db.mem);
    ASSERT_TRUE(again.open().has_value());
    EXPECT_EQ(again.rows(), (Model{{1, 1}}));
  }
}

// Threads commit through the log at once: transfers between rows 1..8 (the sum never changes) and
// an increment of row 0 in every committed transaction. Every committed transaction read a
// consistent table, and a reopen replays exactly the state the threads left.
TEST(MvccDurability, ConcurrentCommitsRecoverExactly) {
  constexpr int THREADS = 4, TXS = 300, ROWS = 8;
  constexpr uint8_t START = 100;
  Db db;
  ASSERT_TRUE(db.open().has_value());
  Change init{{0, 0}};
  for (int r = 1; r <= ROWS; r++) init[r] = START;
  ASSERT_TRUE(db.apply(init).has_value());
  std::atomic<int> commits{0}, bad{0};
  auto worker = [&](int seed) {
    std::mt19937_64 rng(seed);
    MvStore& s = *db.store;
    for (int n = 0; n < TXS; n++) {
      auto b = s.begin_tx();
      if (!b) continue;
      const uint64_t tx = *b;
      Model seen;
      int sum = 0;
      for (int64_t r = 0; r <= ROWS; r++) {
        auto row = s.read(tx, RowID{T, r});
        if (row && *row) seen[r] = (*row)->payload()[2];
        if (r) sum += seen[r];
      }
      const bool consistent = seen.size() == ROWS + 1 && sum == START * ROWS;
      const int64_t a = 1 + int64_t(rng() % ROWS), c = 1 + int64_t(rng() % ROWS);
      Change ch{{0, uint8_t(seen[0] + 1)}};
      if (a != c && seen[a] > 0 && seen[c] < 255) ch[a] = uint8_t(seen[a] - 1), ch[c] = uint8_t(seen[c] + 1);
      bool ok = true;
      for (auto& [r, v] : ch) {
        ok = ok && s.delete_row(tx, RowID{T, r}).has_value();
        ok = ok && s.insert(tx, Row::new_table_row(RowID{T, r}, rec(*v), 1)).has_value();
      }
      if (!ok) {
        s.rollback_tx(tx);
        continue;
      }
      auto m = s.commit_tx(tx, n % 2 == 0);
      if (!testing::finish_commit(m, *db.io)) {
        s.rollback_tx(tx);
        continue;
      }
      commits++;
      if (!consistent) bad++;
    }
  };
  std::vector<std::thread> ts;
  for (int i = 0; i < THREADS; i++) ts.emplace_back(worker, i + 1);
  for (auto& t : ts) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_GT(commits.load(), 0);
  const Model end = db.rows(ROWS);
  EXPECT_EQ(end.at(0), uint8_t(commits.load()));
  Db again;
  again.mem = db.mem;
  again.io = std::make_shared<FaultIO>(db.mem);
  ASSERT_TRUE(again.open().has_value());
  EXPECT_EQ(again.rows(ROWS), end);
  EXPECT_EQ(again.recovered.frames_applied, uint64_t(commits.load()) + 1);
}

// The log is the database path plus "-log", so a.db and a.sqlite never share one, and it is locked:
// another process opening the same database's log is refused.
TEST(MvccDurability, LogPathAndLock) {
  storage::testing_peer::TempDir dir;
  auto io = std::make_shared<UnixIO>();
  const std::string a = dir.path() + "/a.db", b = dir.path() + "/a.sqlite";
  auto sa = Storage::open(io, a);
  ASSERT_TRUE(sa.has_value()) << sa.error().to_string();
  auto sb = Storage::open(io, b);
  ASSERT_TRUE(sb.has_value());
  EXPECT_EQ(::access((a + "-log").c_str(), F_OK), 0);
  EXPECT_EQ(::access((b + "-log").c_str(), F_OK), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    auto again = Storage::open(std::make_shared<UnixIO>(), a);
    _exit(!again.has_value() && again.error().kind() == NerthError::Kind::LockingError ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// Every single flipped bit of a three-frame log: in the last frame it is a torn tail (the first two
// commits come back); anywhere before it, header included, open fails with Corrupt.
TEST(MvccDurability, EveryBitFlip) {
  Db src;
  ASSERT_TRUE(src.open().has_value());
  for (uint8_t i = 1; i <= 3; i++) ASSERT_TRUE(src.apply({{i, i}, {i + 10, std::nullopt}}).has_value());
  const auto img = src.log_bytes();
  const size_t last = log::scan_frames(img)->frames[2].start;
  for (size_t at = 0; at < img.size(); at++) {
    for (uint8_t bit : {uint8_t(1), uint8_t(0x80)}) {
      SCOPED_TRACE(fmt::format("byte {} bit {}", at, bit));
      auto bad = img;
      bad[at] ^= bit;
      Db db;
      db.set_log_bytes(bad);
      auto r = db.open();
      if (at >= last) {
        ASSERT_TRUE(r.has_value()) << r.error().to_string();
        EXPECT_EQ(db.rows(), (Model{{1, 1}, {2, 2}}));
      } else {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), NerthError::Kind::Corrupt);
      }
    }
  }
}

// Starting a new log generation and emptying the log after a checkpoint: a fresh header (new salt)
// alone in the file, frames of the old generation never chaining on; an empty log after a
// checkpoint unless it holds a frame newer than the checkpoint, which is never cut.
TEST(MvccDurability, ResetAndTruncate) {
  Db db;
  ASSERT_TRUE(db.open().has_value());
  ASSERT_TRUE(db.apply({{1, 1}}).has_value());
  const uint64_t salt = log::read_log_header(db.log_bytes(), db.log_bytes().size()).header.salt;
  Storage& st = *db.store->durable;
  ASSERT_TRUE(db.io->wait_for_completion(*st.reset_to_fresh_header()).has_value());
  auto img = db.log_bytes();
  ASSERT_EQ(img.size(), log::LOG_HEADER_SIZE);
  auto h = log::read_log_header(img, img.size());
  ASSERT_EQ(h.status, log::HeaderRead::Status::Valid);
  EXPECT_NE(h.header.salt, salt);
  EXPECT_EQ(st.logical_log_offset(), 0u);
  ASSERT_TRUE(db.apply({{2, 2}}).has_value());
  auto s = log::scan_frames(db.log_bytes());
  ASSERT_TRUE(s.has_value());
  ASSERT_EQ(s->frames.size(), 1u);
  const uint64_t ts = s->frames[0].commit_ts;
  // A checkpoint older than the newest frame leaves the log whole.
  ASSERT_TRUE(db.io->wait_for_completion(*st.truncate(ts - 1)).has_value());
  EXPECT_EQ(db.log_bytes().size(), s->committed_end);
  ASSERT_TRUE(db.io->wait_for_completion(*st.truncate(ts)).has_value());
  EXPECT_EQ(db.log_bytes().size(), 0u);
  ASSERT_TRUE(db.apply({{3, 3}}).has_value());
  Db again;
  again.mem = db.mem;
  again.io = std::make_shared<FaultIO>(db.mem);
  ASSERT_TRUE(again.open().has_value());
  EXPECT_EQ(again.rows(), (Model{{3, 3}}));
}

}  // namespace
}  // namespace vantu::core::mvcc
