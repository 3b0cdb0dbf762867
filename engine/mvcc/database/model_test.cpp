// The store against a model of snapshot isolation. A deterministic driver interleaves the
// operations and commit steps of several transactions over many seeds; every read and scan must
// equal the model's view (the commits before the reader's snapshot, the commits in progress it
// reads speculatively, its own writes), every reported conflict must have a concurrent writer
// behind it, no commit may overwrite a row another transaction committed after its snapshot, and a
// garbage-collection pass changes no view. A second test runs transactions on threads and checks
// the history: no dirty, non-repeatable or phantom reads and no lost updates.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/mvcc/database/store.hpp"

namespace vantu::core::mvcc {
namespace {

constexpr MVTableId TABLE = -2;
using Writes = std::map<int64_t, std::optional<int64_t>>;
using View = std::map<int64_t, int64_t>;

Row make_row(int64_t rowid, int64_t v) {
  std::vector<uint8_t> b(8);
  std::memcpy(b.data(), &v, 8);
  return Row::new_table_row(RowID{TABLE, rowid}, std::move(b), 1);
}
int64_t value_of(const Row& r) {
  int64_t v;
  std::memcpy(&v, r.payload().data(), 8);
  return v;
}

// The rows the transaction sees, walking the store forwards or backwards.
View scan(MvStore& s, uint64_t tx, bool backward) {
  View out;
  RowID at{TABLE, backward ? INT64_MAX : INT64_MIN};
  for (;;) {
    auto id = s.seek_rowid(at, true, false, backward, tx);
    if (!id) break;
    auto row = s.read(tx, *id);
    EXPECT_TRUE(row.has_value() && row->has_value());
    if (!row || !*row) break;
    out[id->row_id] = value_of(**row);
    if (id->row_id == (backward ? INT64_MIN : INT64_MAX)) break;
    at = RowID{TABLE, backward ? id->row_id - 1 : id->row_id + 1};
  }
  return out;
}

struct ModelTx {
  uint64_t id = 0;
  uint64_t begin = 0;
  Writes writes;
  std::optional<CommitStateMachine> commit;
  bool preparing = false;
  uint64_t prep_ts = 0;
  bool may_lose_dependency = false;  // it may have read a commit in progress that may fail
  bool saw_failed_commit = false;    // a commit it may have read or overwritten failed; having
                                     // read it, it cannot commit, so its reads are not checked
};

struct Committed {
  uint64_t ts;
  Writes writes;
};

class Model {
 public:
  explicit Model(uint64_t seed) : rng_(seed) {}

  void run(int ops) {
    for (int i = 0; i < ops && !::testing::Test::HasFailure(); i++) step();
    finish();
  }

 private:
  void apply(View& v, const Writes& w) {
    for (auto& [r, val] : w) {
      if (val) v[r] = *val;
      else v.erase(r);
    }
  }
  // A commit in progress that has a concurrent writer of one of its rows may yet fail its
  // conflict check: a reader may or may not see its writes, and then depends on it.
  bool may_fail(const ModelTx& w) {
    for (auto& [r, _] : w.writes)
      if (concurrent_writer(w, r)) return true;
    return false;
  }
  View view(const ModelTx& t, bool with_doubtful = true) {
    std::vector<std::pair<uint64_t, const Writes*>> in;
    for (const Committed& c : committed_)
      if (c.ts < t.begin) in.emplace_back(c.ts, &c.writes);
    for (const ModelTx& o : live_)
      if (o.id != t.id && o.preparing && o.prep_ts < t.begin && (with_doubtful || !may_fail(o)))
        in.emplace_back(o.prep_ts, &o.writes);
    std::sort(in.begin(), in.end());
    View v;
    for (auto& [ts, w] : in) apply(v, *w);
    apply(v, t.writes);
    return v;
  }
  // Another transaction wrote r and is running or committed after t's snapshot.
  bool concurrent_writer(const ModelTx& t, int64_t r) {
    for (const ModelTx& o : live_)
      if (o.id != t.id && o.writes.contains(r)) return true;
    for (const Committed& c : committed_)
      if (c.ts > t.begin && c.writes.contains(r)) return true;
    return false;
  }

  uint64_t pick(uint64_t n) { return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng_); }

  void abort(size_t i) {
    ModelTx& t = live_[i];
    if (t.preparing)
      for (ModelTx& o : live_)
        if (o.begin > t.prep_ts) o.may_lose_dependency = o.saw_failed_commit = true;
    store_.rollback_tx(t.id);
    live_.erase(live_.begin() + static_cast<ptrdiff_t>(i));
  }

  // Each row as the view without the commits that may yet fail, or as one of those wrote it;
  // reading such a write makes the reader depend on that commit.
  void check_rows(ModelTx& t, const View& got, const std::vector<int64_t>& rows) {
    if (t.saw_failed_commit) return;
    View without = view(t, false);
    auto at = [](const View& v, int64_t r) { return v.contains(r) ? std::optional<int64_t>(v.at(r)) : std::nullopt; };
    for (int64_t r : rows) {
      auto g = at(got, r);
      if (g == at(without, r)) continue;
      bool ok = false;
      // A delete ends one visible version: the write of a commit that may yet fail can stay.
      if (!t.writes.contains(r) || !t.writes.at(r))
        for (const ModelTx& o : live_)
          if (o.id != t.id && o.preparing && o.prep_ts < t.begin && o.writes.contains(r) && may_fail(o))
            ok = ok || o.writes.at(r) == g;
      EXPECT_TRUE(ok) << "tx " << t.id << " row " << r << " read " << g.value_or(-1);
      t.may_lose_dependency = true;
    }
  }
  void check_rows_presence(ModelTx& t, bool present, int64_t r) {
    if (t.saw_failed_commit) return;
    if (view(t, false).contains(r) == present) return;
    bool ok = false;
    if (!t.writes.contains(r) || !t.writes.at(r))
      for (const ModelTx& o : live_)
        if (o.id != t.id && o.preparing && o.prep_ts < t.begin && o.writes.contains(r) && may_fail(o))
          ok = ok || o.writes.at(r).has_value() == present;
    EXPECT_TRUE(ok) << "tx " << t.id << " deleted row " << r;
  }
  void check_view(ModelTx& t) {
    std::vector<int64_t> all = {1, 2, 3, 4, 5, 6};
    View fwd = scan(store_, t.id, false);
    for (auto& [r, _] : fwd) EXPECT_TRUE(r >= 1 && r <= 6);
    check_rows(t, fwd, all);
    check_rows(t, scan(store_, t.id, true), all);
  }

  void step() {
    uint64_t op = pick(10);
    if (std::getenv("VANTU_MVCC_TRACE")) {
      std::string l;
      for (auto& t : live_) l += fmt::format(" [{} b{} {}{}]", t.id, t.begin, t.commit ? "C" : "", t.preparing ? t.prep_ts : 0);
      fmt::print("op {} live{}\n", op, l);
    }
    if (live_.empty() || (op == 0 && live_.size() < 4)) {
      auto id = store_.begin_tx();
      ASSERT_TRUE(id.has_value());
      ModelTx t;
      t.id = *id;
      t.begin = store_.get_tx(*id)->begin_ts;
      live_.push_back(std::move(t));
      return;
    }
    if (op == 9) {
      store_.drop_unused_row_versions(pick(2) == 0);
      for (ModelTx& t : live_)
        if (!t.commit) check_view(t);
      return;
    }
    size_t i = pick(live_.size());
    ModelTx& t = live_[i];
    if (t.commit || op == 7) return commit_step(i);
    if (op == 8) return abort(i);
    int64_t r = static_cast<int64_t>(pick(6)) + 1;
    View v = view(t);
    switch (op) {
      case 1:
      case 2: {
        auto row = store_.read(t.id, RowID{TABLE, r});
        ASSERT_TRUE(row.has_value());
        View got;
        if (*row) got[r] = value_of(**row);
        check_rows(t, got, {r});
        return;
      }
      case 3: return check_view(t);
      default: {  // 4, 5: write; 6: delete; each a statement that may be rolled back
        store_.begin_statement_savepoint(t.id);
        auto d = store_.delete_row(t.id, RowID{TABLE, r});
        if (!d) {
          ASSERT_EQ(d.error().kind(), NerthError::Kind::WriteWriteConflict);
          EXPECT_TRUE(concurrent_writer(t, r)) << "conflict without a concurrent writer, row " << r;
          return abort(i);
        }
        if (*d != v.contains(r)) t.may_lose_dependency = true;
        if (*d != v.contains(r)) {
          t.may_lose_dependency = true;
          check_rows_presence(t, *d, r);
        }
        std::optional<int64_t> nv;
        if (op != 6) {
          nv = next_value_++;
          ASSERT_TRUE(store_.insert(t.id, make_row(r, *nv)).has_value());
        }
        if (pick(5) == 0) {
          EXPECT_TRUE(store_.rollback_first_savepoint(t.id));
        } else {
          store_.release_savepoint(t.id);
          if (op != 6 || *d) t.writes[r] = nv;
        }
        return;
      }
    }
  }

  void commit_step(size_t i) {
    ModelTx& t = live_[i];
    if (!t.commit) t.commit.emplace(store_.commit_tx(t.id));
    auto r = t.commit->step();
    if (!r) {
      if (r.error().kind() == NerthError::Kind::CommitDependencyAborted) {
        EXPECT_TRUE(t.may_lose_dependency);
      } else {
        ASSERT_EQ(r.error().kind(), NerthError::Kind::WriteWriteConflict);
        // A transaction that wrote over a commit which then failed conflicts with what is left.
        bool legit = t.may_lose_dependency;
        for (auto& [row, _] : t.writes) legit = legit || concurrent_writer(t, row);
        EXPECT_TRUE(legit) << "commit conflict without a concurrent writer";
      }
      return abort(i);
    }
    if (t.commit->state() != CommitStateMachine::State::Initial && !t.preparing) {
      t.preparing = true;
      t.prep_ts = t.commit->end_ts();
    }
    if (!*r) return;
    uint64_t e = t.commit->end_ts();
    for (const Committed& c : committed_) {
      if (c.ts <= t.begin || c.ts >= e) continue;
      for (auto& [row, _] : t.writes) EXPECT_FALSE(c.writes.contains(row)) << "lost update of row " << row;
    }
    if (!t.writes.empty()) committed_.push_back(Committed{e, t.writes});
    live_.erase(live_.begin() + static_cast<ptrdiff_t>(i));
  }

  void finish() {
    for (int guard = 0; guard < 10000 && !live_.empty(); guard++) {
      size_t i = pick(live_.size());
      if (live_[i].commit) commit_step(i);
      else abort(i);
    }
    ASSERT_TRUE(live_.empty());
    EXPECT_EQ(store_.txs.len(), 0u);
    EXPECT_EQ(store_.blocking_checkpoint_lock.word(), 0u);
    auto id = store_.begin_tx();
    ASSERT_TRUE(id.has_value());
    ModelTx t;
    t.id = *id;
    t.begin = store_.get_tx(*id)->begin_ts;
    check_view(t);
    store_.drop_unused_row_versions(true);
    check_view(t);
    store_.rollback_tx(t.id);
  }

  MvStore store_;
  std::mt19937_64 rng_;
  std::vector<ModelTx> live_;
  std::vector<Committed> committed_;
  int64_t next_value_ = 1;
};

// VANTU_MVCC_SEEDS sets the number of seeds, VANTU_MVCC_SEED0 the first; VANTU_MVCC_TRACE prints
// each operation with the live transactions.
TEST(MvccModel, InterleavedTransactionsMatchSnapshotModel) {
  uint64_t seeds = 10000;
  if (const char* e = std::getenv("VANTU_MVCC_SEEDS")) seeds = std::strtoull(e, nullptr, 10);
  for (uint64_t seed = std::getenv("VANTU_MVCC_SEED0") ? std::strtoull(std::getenv("VANTU_MVCC_SEED0"), nullptr, 10) : 0; seed < seeds && !HasFailure(); seed++) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    Model(seed).run(120);
  }
}

// Snapshot isolation is not serializable: two transactions that each read both rows and change a
// different one both commit (write skew), while two that change the same row do not.
TEST(MvccModel, WriteSkewCommitsAndLostUpdateDoesNot) {
  struct Case {
    const char* name;
    int64_t row_a, row_b;  // the row each transaction changes
    bool second_commits;
  } cases[] = {{"write skew over different rows", 1, 2, true}, {"two updates of one row", 1, 1, false}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    MvStore store;
    uint64_t setup = *store.begin_tx();
    ASSERT_TRUE(store.insert(setup, make_row(1, 1)).has_value());
    ASSERT_TRUE(store.insert(setup, make_row(2, 1)).has_value());
    auto c0 = store.commit_tx(setup);
    while (!*c0.step()) {
    }
    uint64_t a = *store.begin_tx(), b = *store.begin_tx();
    // Each sees both rows at 1 and sets its own row to 0, as long as the other stays 1.
    auto write = [&](uint64_t tx, int64_t row) -> Result<bool> {
      EXPECT_EQ(scan(store, tx, false), (View{{1, 1}, {2, 1}}));
      if (!TRY(store.delete_row(tx, RowID{TABLE, row}))) return false;
      TRY(store.insert(tx, make_row(row, 0)));
      return true;
    };
    auto step_all = [&](uint64_t tx) -> Result<bool> {
      auto m = store.commit_tx(tx);
      for (int i = 0; i < 100; i++) {
        auto r = m.step();
        if (!r || *r) return r;
      }
      return false;
    };
    auto wa = write(a, k.row_a);
    ASSERT_TRUE(wa.has_value() && *wa);
    // The second writer of one row is refused when it writes or when it commits.
    auto wb = write(b, k.row_b);
    auto ra = step_all(a);
    ASSERT_TRUE(ra.has_value() && *ra);
    Result<bool> rb = wb;
    if (wb && *wb) rb = step_all(b);
    EXPECT_EQ(rb.has_value(), k.second_commits);
    if (!rb) {
      EXPECT_EQ(rb.error().kind(), NerthError::Kind::WriteWriteConflict);
      store.rollback_tx(b);
    }
    uint64_t r = *store.begin_tx();
    View want{{1, 1}, {2, 1}};
    want[k.row_a] = 0;
    if (k.second_commits) want[k.row_b] = 0;
    EXPECT_EQ(scan(store, r, false), want);
    store.rollback_tx(r);
  }
}

// Threads move amounts between rows 1..ROWS (the sum never changes) and add 1 to row 0 in every
// committed transaction; some write a poison value first and overwrite it or roll back. Every
// committed transaction must have read, twice, the whole table with a constant sum and no poison.
TEST(MvccModel, ConcurrentHistoryIsSnapshotIsolated) {
  constexpr int THREADS = 4, ROWS = 8, TXS = 1500;
  constexpr int64_t START = 100, POISON = -999999;
  MvStore store;
  {
    uint64_t tx = *store.begin_tx();
    ASSERT_TRUE(store.insert(tx, make_row(0, 0)).has_value());
    for (int r = 1; r <= ROWS; r++) ASSERT_TRUE(store.insert(tx, make_row(r, START)).has_value());
    auto c = store.commit_tx(tx);
    while (!*c.step()) {
    }
  }
  std::atomic<int64_t> commits{0};
  std::atomic<bool> stop_gc{false};
  std::atomic<int> bad{0};
  auto worker = [&](int seed) {
    std::mt19937_64 rng(seed);
    for (int n = 0; n < TXS; n++) {
      auto b = store.begin_tx();
      if (!b) continue;
      uint64_t tx = *b;
      // Reads of a commit in progress are speculative: only a transaction that commits must
      // have read a consistent snapshot.
      bool suspicious = false;
      View first = scan(store, tx, false);
      int64_t sum = 0;
      for (auto& [r, v] : first) {
        if (v == POISON) suspicious = true;
        if (r != 0) sum += v;
      }
      if (sum != START * ROWS || first.size() != ROWS + 1) suspicious = true;
      int64_t a = 1 + static_cast<int64_t>(rng() % ROWS), c = 1 + static_cast<int64_t>(rng() % ROWS);
      bool ok = true;
      auto put = [&](int64_t r, int64_t v) {
        auto d = store.delete_row(tx, RowID{TABLE, r});
        if (!d) return false;
        return store.insert(tx, make_row(r, v)).has_value();
      };
      ok = ok && put(a, POISON);
      ok = ok && put(a, first[a] - 1);
      if (c != a) ok = ok && put(c, first[c] + 1);
      else ok = ok && put(c, first[c]);
      ok = ok && put(0, first[0] + 1);
      if (scan(store, tx, true) != [&] {
            View w = first;
            w[a] = first[a] - 1;
            w[c] = (c == a ? first[c] : first[c] + 1);
            w[0] = first[0] + 1;
            return w;
          }() && ok)
        suspicious = true;
      if (!ok || rng() % 8 == 0) {
        store.rollback_tx(tx);
        continue;
      }
      auto m = store.commit_tx(tx);
      for (;;) {
        auto r = m.step();
        if (!r) {
          store.rollback_tx(tx);
          break;
        }
        if (*r) {
          commits++;
          if (suspicious) bad++;
          break;
        }
        std::this_thread::yield();
      }
    }
  };
  std::thread gc([&] {
    while (!stop_gc.load()) store.drop_unused_row_versions(true);
  });
  std::vector<std::thread> ts;
  for (int i = 0; i < THREADS; i++) ts.emplace_back(worker, i + 1);
  for (auto& t : ts) t.join();
  stop_gc = true;
  gc.join();
  EXPECT_EQ(bad.load(), 0);
  uint64_t tx = *store.begin_tx();
  View end = scan(store, tx, false);
  int64_t sum = 0;
  for (auto& [r, v] : end)
    if (r != 0) sum += v;
  EXPECT_EQ(sum, START * ROWS);
  EXPECT_EQ(end[0], commits.load()) << "an increment of row 0 was lost";
  EXPECT_GT(commits.load(), 0);
  store.rollback_tx(tx);
}

}  // namespace
}  // namespace vantu::core::mvcc
