// The MVCC table cursor against a model: a table whose B-tree libsqlite3 made, changed by several
// transactions through the cursor (inserts, updates and deletes, also in the middle of a walk), then
// read by an old snapshot, a fresh reader and a writer that is still active. Every scan in both
// directions, count, exists, and every seek operator with the walk that follows it must equal the
// model's view of that transaction, also with every file read held pending.
#include "engine/mvcc/cursor.hpp"

#include <gtest/gtest.h>

#include <map>
#include <random>

#include "engine/storage/btree/memory_db.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core::mvcc {
namespace {

namespace peer = storage::testing_peer;
using storage::btree::BTreeCursor;
using storage::btree::BTreeKey;
using storage::btree::testing::MemoryDb;
using Model = std::map<int64_t, std::vector<uint8_t>>;  // rowid -> record bytes

constexpr MVTableId kTable = -2;
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

std::string hex(const std::vector<uint8_t>& b) {
  std::string s;
  for (uint8_t c : b) s += fmt::format("{:02X}", c);
  return s;
}

std::vector<uint8_t> blob(std::mt19937_64& rng, size_t len = 0) {
  std::vector<uint8_t> b(len ? len : 8 + rng() % 60);
  for (auto& c : b) c = uint8_t(rng());
  return b;
}

// The record the table (id INTEGER PRIMARY KEY, v BLOB) stores for a row: NULL for the rowid alias.
ImmutableRecord row_record(const std::vector<uint8_t>& b) {
  std::vector<Value> vals{Value::null(), Value::from_blob(b)};
  auto r = ImmutableRecord::from_values(std::span<const Value>(vals));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

// Runs a resumable operation to its end, counting how often it answered pending I/O.
template <class F>
auto drive(MemoryDb& db, int& pendings, F&& f) -> Result<typename std::invoke_result_t<F&>::value_type::value_type> {
  for (;;) {
    auto r = f();
    if (!r) return std::unexpected(std::move(r).error());
    if (r->is_done()) {
      if constexpr (std::is_void_v<typename std::invoke_result_t<F&>::value_type::value_type>) return {};
      else return std::move(*r).take();
    }
    pendings++;
    auto c = std::move(*r).take_io().completion;
    auto w = db.io->wait_for_completion(std::move(c));
    if (!w) return std::unexpected(std::move(w).error());
  }
}

struct Fixture {
  peer::TempDir dir;
  std::unique_ptr<MemoryDb> db;
  int64_t root = 0;
  Model file_rows;
  std::shared_ptr<MvStore> store = std::make_shared<MvStore>();
  int pendings = 0;

  // A table of `n` rows with random rowids (extremes included sometimes) in a 512-byte-page file.
  Fixture(std::mt19937_64& rng, int n, bool hold_io) : Fixture(rng, random_rowids(rng, n), hold_io) {}

  static std::vector<int64_t> random_rowids(std::mt19937_64& rng, int n) {
    std::vector<int64_t> ids;
    for (int i = 0; i < n; i++) ids.push_back(rng() % 16 == 0 ? (rng() % 2 ? kMin : kMax) : int64_t(rng() % 260) - 60);
    return ids;
  }

  Fixture(std::mt19937_64& rng, const std::vector<int64_t>& rowids, bool hold_io, size_t blob_len = 0) {
    std::string path = dir.path() + "/t.db";
    {
      peer::Db p(path, false);
      p.exec("PRAGMA page_size=512; PRAGMA journal_mode=DELETE; CREATE TABLE t(id INTEGER PRIMARY KEY, v BLOB)");
      p.exec("BEGIN");
      for (int64_t r : rowids) {
        if (file_rows.contains(r)) continue;
        auto b = blob(rng, blob_len);
        p.exec(fmt::format("INSERT INTO t VALUES({}, X'{}')", r, hex(b)));
        auto rec = row_record(b);
        auto pl = rec.get_payload();
        file_rows[r] = std::vector<uint8_t>(pl.begin(), pl.end());
      }
      p.exec("COMMIT");
    }
    auto image = peer::read_file(path);
    db = std::make_unique<MemoryDb>(image, 12, hold_io);
    EXPECT_NE(db->pager, nullptr);
    auto trees = storage::btree::testing::schema_trees(*db, 10, 10);
    EXPECT_EQ(trees.size(), 1u);
    root = trees.empty() ? 2 : trees[0].root;
    EXPECT_TRUE(store->insert_table_id_to_rootpage(kTable, RootEntry{root, 0, NO_TIMESTAMP}).has_value());
  }

  std::unique_ptr<MvccLazyCursor> cursor(uint64_t tx, int64_t root_page = 0) {
    auto c = MvccLazyCursor::open(store, tx, root_page ? root_page : root, std::make_unique<BTreeCursor>(db->pager, root));
    EXPECT_TRUE(c.has_value());
    return std::move(*c);
  }

  template <class F>
  auto run(F&& f) {
    auto r = drive(*db, pendings, std::forward<F>(f));
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r;
  }

  uint64_t begin() { return *store->begin_tx(); }
  void commit(uint64_t tx) {
    auto m = store->commit_tx(tx);
    for (int i = 0; i < 100; i++) {
      auto d = m.step();
      ASSERT_TRUE(d.has_value()) << d.error().to_string();
      if (*d) return;
    }
    FAIL() << "commit did not finish";
  }
};

// The row the cursor stands on, or none.
std::optional<std::pair<int64_t, std::vector<uint8_t>>> current(Fixture& f, MvccLazyCursor& c) {
  if (!c.has_record()) return std::nullopt;
  auto id = f.run([&] { return c.rowid(); });
  auto rec = f.run([&] { return c.record(); });
  if (!id || !*id || !rec || !*rec) {
    ADD_FAILURE() << "a loaded position without rowid or record";
    return std::nullopt;
  }
  auto pl = (*rec)->get_payload();
  return std::pair{**id, std::vector<uint8_t>(pl.begin(), pl.end())};
}

// Random writes of one transaction through a cursor, applied to `m` as well. One pass walks the
// table and updates or deletes rows as it goes, as an UPDATE or DELETE statement does.
void random_writes(Fixture& f, std::mt19937_64& rng, uint64_t tx, Model& m, int ops) {
  auto c = f.cursor(tx);
  for (int i = 0; i < ops; i++) {
    int kind = int(rng() % 4);
    if (kind == 0 || m.empty()) {
      int64_t r = int64_t(rng() % 300) - 70;
      bool there = *f.run([&] { return c->exists(Value::integer(r)); });
      EXPECT_EQ(there, m.contains(r)) << "exists " << r;
      auto b = blob(rng);
      auto rec = row_record(b);
      ASSERT_TRUE(f.run([&] { return c->insert(BTreeKey::table_rowid(r, &rec)); }));
      auto pl = rec.get_payload();
      m[r] = std::vector<uint8_t>(pl.begin(), pl.end());
    } else if (kind == 1 || kind == 2) {
      auto it = std::next(m.begin(), long(rng() % m.size()));
      int64_t r = it->first;
      ASSERT_TRUE(*f.run([&] { return c->exists(Value::integer(r)); })) << "exists " << r;
      if (kind == 1) {
        auto b = blob(rng);
        auto rec = row_record(b);
        ASSERT_TRUE(f.run([&] { return c->insert(BTreeKey::table_rowid(r, &rec)); }));
        auto pl = rec.get_payload();
        m[r] = std::vector<uint8_t>(pl.begin(), pl.end());
      } else {
        ASSERT_TRUE(f.run([&] { return c->delete_(); }));
        m.erase(r);
      }
    } else {
      const bool forward = rng() % 2;
      std::vector<int64_t> seen, want;
      for (auto& [k, v] : m) want.push_back(k);
      if (!forward) std::reverse(want.begin(), want.end());
      ASSERT_TRUE(f.run([&] { return forward ? c->rewind() : c->last(); }));
      while (c->has_record()) {
        auto row = current(f, *c);
        ASSERT_TRUE(row);
        seen.push_back(row->first);
        uint64_t what = rng() % 4;
        if (what == 0) {
          auto b = blob(rng);
          auto rec = row_record(b);
          ASSERT_TRUE(f.run([&] { return c->insert(BTreeKey::table_rowid(row->first, &rec)); }));
          auto pl = rec.get_payload();
          m[row->first] = std::vector<uint8_t>(pl.begin(), pl.end());
        } else if (what == 1) {
          ASSERT_TRUE(f.run([&] { return c->delete_(); }));
          m.erase(row->first);
        }
        ASSERT_TRUE(f.run([&] { return forward ? c->next() : c->prev(); }));
      }
      EXPECT_EQ(seen, want) << "walk while writing";
    }
  }
}

// The first model key a seek lands on, by operator.
std::optional<int64_t> model_seek(const Model& m, int64_t k, SeekOp op) {
  switch (op.kind) {
    case SeekOp::Kind::GE: {
      auto it = m.lower_bound(k);
      return it == m.end() ? std::nullopt : std::optional(it->first);
    }
    case SeekOp::Kind::GT: {
      auto it = m.upper_bound(k);
      return it == m.end() ? std::nullopt : std::optional(it->first);
    }
    case SeekOp::Kind::LE: {
      auto it = m.upper_bound(k);
      return it == m.begin() ? std::nullopt : std::optional(std::prev(it)->first);
    }
    case SeekOp::Kind::LT: {
      auto it = m.lower_bound(k);
      return it == m.begin() ? std::nullopt : std::optional(std::prev(it)->first);
    }
  }
  return std::nullopt;
}

// Every read of transaction `tx` equals `m`.
void check_view(Fixture& f, std::mt19937_64& rng, uint64_t tx, const Model& m, const std::string& who) {
  SCOPED_TRACE(who);
  auto c = f.cursor(tx);
  // Scans both ways, from both the explicit start and a fresh cursor's first step.
  for (int way = 0; way < 4; way++) {
    const bool forward = way % 2 == 0;
    if (way < 2) ASSERT_TRUE(f.run([&] { return forward ? c->rewind() : c->last(); }));
    else {
      c = f.cursor(tx);
      if (!forward) ASSERT_TRUE(f.run([&] { return c->last(); }));
      else ASSERT_TRUE(f.run([&] { return c->next(); }));
    }
    Model seen;
    std::vector<int64_t> order;
    while (c->has_record()) {
      auto row = current(f, *c);
      ASSERT_TRUE(row);
      order.push_back(row->first);
      seen[row->first] = row->second;
      ASSERT_TRUE(f.run([&] { return forward ? c->next() : c->prev(); }));
    }
    EXPECT_EQ(seen, m) << "scan " << way;
    std::vector<int64_t> want;
    for (auto& [k, v] : m) want.push_back(k);
    if (!forward) std::reverse(want.begin(), want.end());
    EXPECT_EQ(order, want) << "order " << way;
    EXPECT_EQ(c->position().kind, forward ? MvccLazyCursor::PositionKind::End : MvccLazyCursor::PositionKind::BeforeFirst);
  }
  EXPECT_EQ(*f.run([&] { return c->count(); }), m.size());
  EXPECT_FALSE(c->has_record());

  // Seeks with every operator, at keys in the table, between them and at the extremes, each
  // followed by a walk onwards and one step back.
  const SeekOp ops[] = {SeekOp::GE(false), SeekOp::GE(true), SeekOp::GT(), SeekOp::LE(false), SeekOp::LE(true), SeekOp::LT()};
  std::vector<int64_t> keys{kMin, kMax, -61, 0, 250};
  for (int i = 0; i < 12; i++) keys.push_back(int64_t(rng() % 320) - 80);
  for (auto& [k, v] : m)
    if (rng() % 8 == 0) keys.push_back(k);
  for (int64_t k : keys) {
    EXPECT_EQ(*f.run([&] { return c->exists(Value::integer(k)); }), m.contains(k)) << "exists " << k;
    for (SeekOp op : ops) {
      SCOPED_TRACE(fmt::format("seek {} {}", op.debug_string(), k));
      auto want = model_seek(m, k, op);
      auto got = f.run([&] { return c->seek(SeekKey::TableRowId(k), op); });
      ASSERT_TRUE(got);
      const bool found = want && (!op.eq_only || *want == k);
      EXPECT_EQ(*got, found ? SeekResult::Found : SeekResult::NotFound);
      const bool forward = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::GT;
      auto at = want;
      for (int s = 0; s < 4; s++) {
        auto row = current(f, *c);
        ASSERT_EQ(row.has_value(), at.has_value()) << "step " << s;
        if (!at) break;
        EXPECT_EQ(row->first, *at);
        EXPECT_EQ(row->second, m.at(*at));
        ASSERT_TRUE(f.run([&] { return forward ? c->next() : c->prev(); }));
        at = model_seek(m, *at, forward ? SeekOp::GT() : SeekOp::LT());
      }
      if (c->has_record()) {
        // Turning round: the row before the current one in the walk's direction.
        int64_t here = current(f, *c)->first;
        ASSERT_TRUE(f.run([&] { return forward ? c->prev() : c->next(); }));
        auto back = model_seek(m, here, forward ? SeekOp::LT() : SeekOp::GT());
        auto row = current(f, *c);
        ASSERT_EQ(row.has_value(), back.has_value());
        if (back) {
          EXPECT_EQ(row->first, *back);
        }
      }
    }
  }
  ASSERT_TRUE(f.run([&] { return c->seek_to_last(); }));
  auto last = current(f, *c);
  EXPECT_EQ(last.has_value(), !m.empty());
  if (last) {
    EXPECT_EQ(last->first, m.rbegin()->first);
  }
}

void run_seed(uint64_t seed, bool hold_io) {
  SCOPED_TRACE(fmt::format("seed {} hold_io {}", seed, hold_io));
  std::mt19937_64 rng(seed);
  Fixture f(rng, int(rng() % 140), hold_io);
  ASSERT_NE(f.db->pager, nullptr);
  Model committed = f.file_rows;

  uint64_t t1 = f.begin();
  random_writes(f, rng, t1, committed, 12);
  f.commit(t1);

  uint64_t old_reader = f.begin();
  const Model old_view = committed;

  uint64_t t2 = f.begin();
  random_writes(f, rng, t2, committed, 12);
  f.commit(t2);

  uint64_t rolled = f.begin();
  Model scratch = committed;
  random_writes(f, rng, rolled, scratch, 6);
  f.store->rollback_tx(rolled);

  uint64_t fresh = f.begin();
  uint64_t writer = f.begin();
  Model own = committed;
  random_writes(f, rng, writer, own, 10);

  check_view(f, rng, old_reader, old_view, "snapshot before the second commit");
  check_view(f, rng, fresh, committed, "fresh reader");
  check_view(f, rng, writer, own, "active writer");
  if (hold_io) {
    EXPECT_GT(f.pendings, 0);
  }
}

TEST(MvccCursor, MergedViewEqualsModel) {
  for (uint64_t seed = 1; seed <= 24; seed++) run_seed(seed, false);
}

TEST(MvccCursor, MergedViewEqualsModelWithReadsHeldPending) {
  for (uint64_t seed = 101; seed <= 116; seed++) run_seed(seed, true);
}

// The rowids transaction `tx` sees, walking forwards.
std::vector<int64_t> scan_ids(Fixture& f, uint64_t tx, int64_t root_page = 0) {
  auto c = f.cursor(tx, root_page);
  std::vector<int64_t> ids;
  EXPECT_TRUE(f.run([&] { return c->rewind(); }));
  while (c->has_record()) {
    ids.push_back(**f.run([&] { return c->rowid(); }));
    EXPECT_TRUE(f.run([&] { return c->next(); }));
  }
  return ids;
}

// Whether the newest version transaction `tx` wrote for `rowid` is marked as standing for a B-tree
// row.
std::optional<bool> resident_of(Fixture& f, int64_t rowid, uint64_t tx) {
  auto e = f.store->rows.get(RowID{kTable, rowid});
  if (!e) return std::nullopt;
  std::shared_lock l(e->value()->lock);
  std::optional<bool> newest;
  for (const RowVersion& v : e->value()->versions)
    if (v.begin.is_tx(tx)) newest = v.btree_resident;
  return newest;
}

Result<IOResult<void>> put(MvccLazyCursor& c, int64_t rowid, uint8_t byte) {
  static thread_local ImmutableRecord rec;
  rec = row_record({byte});
  return c.insert(BTreeKey::table_rowid(rowid, &rec));
}

TEST(MvccCursor, VersionOverBtreeRowIsMarkedWhereverTheCursorStands) {
  // How the cursor is placed before it writes rowid `target`; the B-tree holds 1, 2 and 3.
  struct Case {
    const char* name;
    // 0 fresh, 1 rewound (on 1), 2 exists(target), 3 exists then deleted, 4 an equality seek to
    // the target, 5 a seek LE the target, 6 written once, then a seek GE the target (which the
    // store's row answers)
    int placement;
    int64_t target;
    bool resident;
  } cases[] = {
      {"on the row from the B-tree", 1, 1, true},  {"on another B-tree row", 1, 3, true},
      {"before the first row", 0, 2, true},        {"after exists", 2, 2, true},
      {"over its own tombstone", 3, 2, true},      {"a rowid the B-tree lacks", 1, 10, false},
      {"after an equality seek to it", 4, 2, true}, {"after an equality seek it misses", 4, 10, false},
      {"after a seek LE it", 5, 3, true},          {"after a seek LE it, on a B-tree row below", 5, 10, false},
      {"written again after a seek", 6, 2, true},  {"a row of the store written again after a seek", 6, 10, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::mt19937_64 rng(7);
    Fixture f(rng, {1, 2, 3}, false);
    uint64_t tx = f.begin();
    auto c = f.cursor(tx);
    if (k.placement == 1) {
      ASSERT_TRUE(f.run([&] { return c->rewind(); }));
    }
    if (k.placement == 2 || k.placement == 3) {
      ASSERT_TRUE(*f.run([&] { return c->exists(Value::integer(k.target)); }));
    }
    if (k.placement == 3) {
      ASSERT_TRUE(f.run([&] { return c->delete_(); }));
    }
    if (k.placement == 6) {
      ASSERT_TRUE(f.run([&] { return put(*c, k.target, 0x11); }));
      c = f.cursor(tx);
    }
    if (k.placement >= 4) {
      const SeekOp op = k.placement == 4 ? SeekOp::GE(true) : k.placement == 5 ? SeekOp::LE(false) : SeekOp::GE(false);
      ASSERT_TRUE(f.run([&] { return c->seek(SeekKey::TableRowId(k.target), op); }));
    }
    ASSERT_TRUE(f.run([&] { return put(*c, k.target, 0xAB); }));
    EXPECT_EQ(resident_of(f, k.target, tx), k.resident);
    // The row is shown once, with the new bytes.
    auto ids = scan_ids(f, tx);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), k.target), 1);
    auto c2 = f.cursor(tx);
    ASSERT_TRUE(*f.run([&] { return c2->exists(Value::integer(k.target)); }));
    auto rec = f.run([&] { return c2->record(); });
    ASSERT_TRUE(rec && *rec);
    EXPECT_EQ((*rec)->get_payload().back(), 0xAB);
  }
}

TEST(MvccCursor, DeletesHideBtreeRowsByTransactionAndTime) {
  std::mt19937_64 rng(3);
  Fixture f(rng, {1, 2, 3, 4}, true);
  uint64_t before = f.begin();
  uint64_t t = f.begin();
  auto c = f.cursor(t);
  // A B-tree row deleted twice through the same position, and a store row deleted.
  ASSERT_TRUE(*f.run([&] { return c->exists(Value::integer(2)); }));
  ASSERT_TRUE(f.run([&] { return c->delete_(); }));
  ASSERT_TRUE(f.run([&] { return c->delete_(); }));
  ASSERT_TRUE(f.run([&] { return put(*c, 9, 1); }));
  ASSERT_TRUE(*f.run([&] { return c->exists(Value::integer(9)); }));
  ASSERT_TRUE(f.run([&] { return c->delete_(); }));
  EXPECT_FALSE(*f.run([&] { return c->exists(Value::integer(2)); }));
  EXPECT_EQ(scan_ids(f, t), (std::vector<int64_t>{1, 3, 4}));
  EXPECT_EQ(scan_ids(f, before), (std::vector<int64_t>{1, 2, 3, 4}));
  c.reset();
  f.commit(t);
  uint64_t after = f.begin();
  EXPECT_EQ(scan_ids(f, before), (std::vector<int64_t>{1, 2, 3, 4}));
  EXPECT_EQ(scan_ids(f, after), (std::vector<int64_t>{1, 3, 4}));
  // Collection keeps what hides the B-tree row while the file still holds it.
  f.store->remove_tx(before);
  f.store->drop_unused_row_versions(true);
  EXPECT_EQ(scan_ids(f, after), (std::vector<int64_t>{1, 3, 4}));
}

TEST(MvccCursor, DeletingARowThatSpillsOverPagesWaitsForItsReads) {
  // Rows larger than a page: reading one for the tombstone follows its overflow pages, and every read
  // is held pending.
  std::mt19937_64 rng(13);
  Fixture f(rng, {1, 2, 3}, true, 1500);
  uint64_t other = f.begin();
  uint64_t t = f.begin();
  auto c = f.cursor(t);
  ASSERT_TRUE(*f.run([&] { return c->exists(Value::integer(2)); }));
  int before = f.pendings;
  ASSERT_TRUE(f.run([&] { return c->delete_(); }));
  EXPECT_GT(f.pendings, before);
  auto e = f.store->rows.get(RowID{kTable, 2});
  ASSERT_TRUE(e.has_value());
  {
    std::shared_lock l(e->value()->lock);
    ASSERT_EQ(e->value()->versions.size(), 1u);
    const RowVersion& v = e->value()->versions[0];
    EXPECT_TRUE(v.begin.is_none());
    EXPECT_TRUE(v.end.is_tx(t));
    EXPECT_TRUE(v.btree_resident);
    EXPECT_EQ(*v.row.data, f.file_rows.at(2));
  }
  EXPECT_EQ(scan_ids(f, t), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(scan_ids(f, other), (std::vector<int64_t>{1, 2, 3}));
}

TEST(MvccCursor, ConcurrentWritersOfOneRowFirstCommitterWins) {
  std::mt19937_64 rng(5);
  Fixture f(rng, {1, 2}, false);
  // Both change the B-tree row 1: the second commit fails.
  uint64_t a = f.begin(), b = f.begin();
  {
    auto ca = f.cursor(a), cb = f.cursor(b);
    ASSERT_TRUE(f.run([&] { return ca->rewind(); }));
    ASSERT_TRUE(f.run([&] { return put(*ca, 1, 10); }));
    ASSERT_TRUE(*f.run([&] { return cb->exists(Value::integer(1)); }));
    ASSERT_TRUE(f.run([&] { return cb->delete_(); }));
  }
  f.commit(a);
  auto m = f.store->commit_tx(b);
  Result<bool> r = false;
  for (int i = 0; i < 10 && r && !*r; i++) r = m.step();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), NerthError::Kind::WriteWriteConflict);
  f.store->rollback_tx(b);
  // A store row ended by an active transaction cannot be ended by another: the write fails and the
  // cursor is left before the first row.
  uint64_t c1 = f.begin(), c2 = f.begin();
  auto k1 = f.cursor(c1), k2 = f.cursor(c2);
  ASSERT_TRUE(*f.run([&] { return k1->exists(Value::integer(1)); }));
  ASSERT_TRUE(f.run([&] { return put(*k1, 1, 11); }));
  ASSERT_TRUE(*f.run([&] { return k2->exists(Value::integer(1)); }));
  auto w = drive(*f.db, f.pendings, [&] { return put(*k2, 1, 12); });
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), NerthError::Kind::WriteWriteConflict);
  EXPECT_EQ(k2->position().kind, MvccLazyCursor::PositionKind::BeforeFirst);
}

TEST(MvccCursor, RowidAllocationIsOneCursorAtATime) {
  std::mt19937_64 rng(9);
  Fixture f(rng, {5, 50}, false);
  uint64_t t = f.begin();
  auto a = f.cursor(t), b = f.cursor(t);
  auto first = f.run([&] { return a->start_new_rowid(); });
  ASSERT_TRUE(first);
  EXPECT_EQ(first->kind, MvccLazyCursor::NewRowid::Kind::Uninitialized);
  // The other cursor waits while the allocator is taken.
  auto busy = b->start_new_rowid();
  ASSERT_TRUE(busy);
  EXPECT_TRUE(busy->is_io());
  ASSERT_TRUE(f.run([&] { return a->seek_to_last(); }));
  a->initialize_max_rowid(*f.run([&] { return a->rowid(); }));
  auto got = f.run([&] { return a->start_new_rowid(); });
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, MvccLazyCursor::NewRowid::Kind::Rowid);
  EXPECT_EQ(got->rowid, 51);
  EXPECT_EQ(got->prev_max, 50);
  a.reset();  // dropping the cursor gives the allocator back
  auto next = f.run([&] { return b->start_new_rowid(); });
  ASSERT_TRUE(next);
  EXPECT_EQ(next->rowid, 52);
  b->end_new_rowid();
  EXPECT_EQ(f.store->get_rowid_allocator(kTable)->lock.word(), 0u);
}

TEST(MvccCursor, ReadsFollowTheSnapshotOfTheBtreeAndTheNullFlag) {
  std::mt19937_64 rng(11);
  Fixture f(rng, {1, 2}, false);
  uint64_t w = f.begin();
  {
    auto c = f.cursor(w);
    ASSERT_TRUE(f.run([&] { return put(*c, 7, 1); }));
  }
  f.commit(w);
  uint64_t r = f.begin();
  auto c = f.cursor(r);
  ASSERT_TRUE(f.run([&] { return c->rewind(); }));
  c->set_null_flag(true);
  EXPECT_TRUE(c->has_record());
  EXPECT_EQ(*f.run([&] { return c->rowid(); }), std::nullopt);
  EXPECT_EQ(*f.run([&] { return c->record(); }), nullptr);
  ASSERT_TRUE(f.run([&] { return c->rewind(); }));
  EXPECT_EQ(*f.run([&] { return c->rowid(); }), 1);
  // Off the end, next() changes nothing and prev() lands before the first row; last() turns round.
  for (int i = 0; i < 4; i++) ASSERT_TRUE(f.run([&] { return c->next(); }));
  EXPECT_EQ(c->position().kind, MvccLazyCursor::PositionKind::End);
  ASSERT_TRUE(f.run([&] { return c->prev(); }));
  EXPECT_EQ(c->position().kind, MvccLazyCursor::PositionKind::BeforeFirst);
  ASSERT_TRUE(f.run([&] { return c->last(); }));
  EXPECT_EQ(*f.run([&] { return c->rowid(); }), 7);
  // A B-tree allocated after the reader's snapshot, or already retired, is not read.
  for (auto [alloc, retired, want] : {std::tuple{uint64_t(0), NO_TIMESTAMP, std::vector<int64_t>{1, 2, 7}},
                                      std::tuple{uint64_t(1000), NO_TIMESTAMP, std::vector<int64_t>{7}},
                                      std::tuple{uint64_t(0), uint64_t(1), std::vector<int64_t>{7}}}) {
    f.store->table_id_to_rootpage.remove(kTable);
    ASSERT_TRUE(f.store->insert_table_id_to_rootpage(kTable, RootEntry{f.root, alloc, retired}));
    auto k = f.cursor(r, kTable);
    EXPECT_EQ(scan_ids(f, r, kTable), want) << alloc << " " << retired;
    EXPECT_EQ(*f.run([&] { return k->count(); }), want.size());
  }
}

}  // namespace
}  // namespace vantu::core::mvcc
