// The MVCC index cursor against a model: an index on (a, b DESC) whose B-tree libsqlite3 made,
// changed by several transactions through the cursor (new entries, entries written again, deletes,
// also in the middle of a walk), then read by an old snapshot, a fresh reader and a writer that is
// still active. Every scan in both directions, count, and every seek operator by whole keys and by
// prefixes of one and two columns, with the walk that follows, must equal the model's view of that
// transaction, also with every file read held pending. The model orders entries by its own
// comparison, not the store's.
#include "engine/mvcc/index_cursor.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "engine/storage/btree/memory_db.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core::mvcc {
namespace {

namespace peer = storage::testing_peer;
using storage::btree::BTreeCursor;
using storage::btree::BTreeKey;
using storage::btree::testing::MemoryDb;

constexpr MVTableId kIndex = -3;
constexpr int64_t kNull = std::numeric_limits<int64_t>::min();  // stands for NULL in a and b

// One index entry: (a, b, rowid); kNull for a NULL column.
struct Entry {
  int64_t a, b, rowid;
  bool operator==(const Entry&) const = default;
};
using Model = std::vector<Entry>;  // sorted by cmp()

std::string show(const Entry& e) { return fmt::format("({}, {}, {})", e.a, e.b, e.rowid); }

// NULL first, then integers.
int cmp1(int64_t x, int64_t y) {
  if (x == y) return 0;
  if (x == kNull) return -1;
  if (y == kNull) return 1;
  return x < y ? -1 : 1;
}
// The index's order over the first n columns: a ascending, b descending, rowid ascending.
int cmp(const Entry& x, const Entry& y, size_t n = 3) {
  if (int c = cmp1(x.a, y.a); c != 0 || n == 1) return c;
  if (int c = -cmp1(x.b, y.b); c != 0 || n == 2) return c;
  return cmp1(x.rowid, y.rowid);
}
void sort_model(Model& m) {
  std::sort(m.begin(), m.end(), [](const Entry& x, const Entry& y) { return cmp(x, y) < 0; });
}

Value val(int64_t v) { return v == kNull ? Value::null() : Value::integer(v); }
std::string sql(int64_t v) { return v == kNull ? "NULL" : std::to_string(v); }

ImmutableRecord record_of(const Entry& e, size_t n = 3) {
  std::vector<Value> vals{val(e.a), val(e.b), Value::integer(e.rowid)};
  vals.resize(n);
  auto r = ImmutableRecord::from_values(std::span<const Value>(vals));
  EXPECT_TRUE(r.has_value());
  return std::move(*r);
}

std::optional<Entry> entry_of(const ImmutableRecord& r) {
  auto a = r.get_value_opt(0), b = r.get_value_opt(1), id = r.get_value_opt(2);
  if (!a || !b || !id || r.column_count() != 3 || !id->is_integer()) return std::nullopt;
  auto get = [](ValueRef v) { return v.is_null() ? kNull : v.as_integer(); };
  return Entry{get(*a), get(*b), id->as_integer()};
}

std::shared_ptr<const IndexInfo> index_info() {
  auto i = std::make_shared<IndexInfo>();
  i->key_info = {KeyInfo{}, KeyInfo{SortOrder::Desc, CollationSeq::Binary(), std::nullopt}, KeyInfo{}};
  i->num_cols = 3;
  i->has_rowid = true;
  return i;
}

Entry random_entry(std::mt19937_64& rng, int64_t rowid) {
  int64_t a = rng() % 10 == 0 ? kNull : int64_t(rng() % 9);
  int64_t b = rng() % 8 == 0 ? kNull : int64_t(rng() % 7) - 3;
  return Entry{a, b, rowid};
}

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
  Model file_entries;
  std::shared_ptr<MvStore> store = std::make_shared<MvStore>();
  std::shared_ptr<const IndexInfo> info = index_info();
  int pendings = 0;
  int64_t next_rowid = 1;

  Fixture(std::mt19937_64& rng, int n, bool hold_io) : Fixture(random_entries(rng, n), hold_io) {}

  static Model random_entries(std::mt19937_64& rng, int n) {
    Model m;
    for (int i = 0; i < n; i++) m.push_back(random_entry(rng, i + 1));
    return m;
  }

  Fixture(const Model& entries, bool hold_io) {
    std::string path = dir.path() + "/t.db";
    {
      peer::Db p(path, false);
      p.exec("PRAGMA page_size=512; PRAGMA journal_mode=DELETE; CREATE TABLE t(a INT, b INT); CREATE INDEX i ON t(a, b DESC)");
      p.exec("BEGIN");
      for (const Entry& e : entries) {
        p.exec(fmt::format("INSERT INTO t(rowid, a, b) VALUES({}, {}, {})", e.rowid, sql(e.a), sql(e.b)));
        file_entries.push_back(e);
        next_rowid = std::max(next_rowid, e.rowid + 1);
      }
      p.exec("COMMIT");
    }
    sort_model(file_entries);
    db = std::make_unique<MemoryDb>(peer::read_file(path), 12, hold_io);
    EXPECT_NE(db->pager, nullptr);
    for (auto& t : storage::btree::testing::schema_trees(*db, 10, 10))
      if (t.index) root = t.root;
    EXPECT_NE(root, 0);
    EXPECT_TRUE(store->insert_table_id_to_rootpage(kIndex, RootEntry{root, 0, NO_TIMESTAMP}).has_value());
  }

  std::unique_ptr<MvccIndexCursor> cursor(uint64_t tx) {
    auto c = MvccIndexCursor::open(store, tx, root, std::make_unique<BTreeCursor>(db->pager, root, info));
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

// The entry the cursor stands on, or none; its rowid must agree with its record.
std::optional<Entry> current(Fixture& f, MvccIndexCursor& c) {
  if (!c.has_record()) return std::nullopt;
  auto id = f.run([&] { return c.rowid(); });
  auto rec = f.run([&] { return c.record(); });
  if (!id || !*id || !rec || !*rec) {
    ADD_FAILURE() << "a loaded position without rowid or record";
    return std::nullopt;
  }
  auto e = entry_of(**rec);
  if (!e) {
    ADD_FAILURE() << "an unreadable record";
    return std::nullopt;
  }
  EXPECT_EQ(e->rowid, **id);
  return e;
}

// The index of the first model entry a seek by the first n columns of `k` lands on, or -1.
long model_seek(const Model& m, const Entry& k, size_t n, SeekOp op) {
  const long size = long(m.size());
  switch (op.kind) {
    case SeekOp::Kind::GE:
      for (long i = 0; i < size; i++)
        if (cmp(m[i], k, n) >= 0) return i;
      return -1;
    case SeekOp::Kind::GT:
      for (long i = 0; i < size; i++)
        if (cmp(m[i], k, n) > 0) return i;
      return -1;
    case SeekOp::Kind::LE:
      for (long i = size - 1; i >= 0; i--)
        if (cmp(m[i], k, n) <= 0) return i;
      return -1;
    case SeekOp::Kind::LT:
      for (long i = size - 1; i >= 0; i--)
        if (cmp(m[i], k, n) < 0) return i;
      return -1;
  }
  return -1;
}

// Positions `c` on entry `e` with an equality seek by the whole key.
void seek_to(Fixture& f, MvccIndexCursor& c, const Entry& e) {
  auto rec = record_of(e);
  auto r = f.run([&] { return c.seek(SeekKey::IndexKey(rec), SeekOp::GE(true)); });
  ASSERT_TRUE(r);
  ASSERT_EQ(*r, SeekResult::Found) << "seek to " << show(e);
}

// Random writes of one transaction through a cursor, applied to `m` as well. One pass walks the
// index and deletes entries or writes them again as it goes, as an UPDATE or DELETE statement does.
void random_writes(Fixture& f, std::mt19937_64& rng, uint64_t tx, Model& m, int ops) {
  auto c = f.cursor(tx);
  for (int i = 0; i < ops; i++) {
    int kind = int(rng() % 4);
    if (kind == 0 || m.empty()) {
      Entry e = random_entry(rng, f.next_rowid++);
      auto rec = record_of(e);
      ASSERT_TRUE(f.run([&] { return c->insert(BTreeKey::index_key(&rec)); }));
      m.push_back(e);
      sort_model(m);
    } else if (kind == 1 || kind == 2) {
      Entry e = m[rng() % m.size()];
      seek_to(f, *c, e);
      if (kind == 1) {
        auto rec = record_of(e);
        ASSERT_TRUE(f.run([&] { return c->insert(BTreeKey::index_key(&rec)); }));
      } else {
        ASSERT_TRUE(f.run([&] { return c->delete_(); }));
        m.erase(std::find(m.begin(), m.end(), e));
      }
    } else {
      const bool forward = rng() % 2;
      Model want = m;
      if (!forward) std::reverse(want.begin(), want.end());
      Model seen;
      ASSERT_TRUE(f.run([&] { return forward ? c->rewind() : c->last(); }));
      while (c->has_record()) {
        auto e = current(f, *c);
        ASSERT_TRUE(e);
        seen.push_back(*e);
        uint64_t what = rng() % 4;
        if (what == 0) {
          auto rec = record_of(*e);
          ASSERT_TRUE(f.run([&] { return c->insert(BTreeKey::index_key(&rec)); }));
        } else if (what == 1) {
          ASSERT_TRUE(f.run([&] { return c->delete_(); }));
          m.erase(std::find(m.begin(), m.end(), *e));
        }
        ASSERT_TRUE(f.run([&] { return forward ? c->next() : c->prev(); }));
      }
      EXPECT_EQ(seen, want) << "walk while writing";
    }
  }
}

// Every read of transaction `tx` equals `m`.
void check_view(Fixture& f, std::mt19937_64& rng, uint64_t tx, const Model& m, const std::string& who) {
  SCOPED_TRACE(who);
  auto c = f.cursor(tx);
  for (int way = 0; way < 4; way++) {
    const bool forward = way % 2 == 0;
    if (way < 2) ASSERT_TRUE(f.run([&] { return forward ? c->rewind() : c->last(); }));
    else {
      c = f.cursor(tx);
      if (!forward) ASSERT_TRUE(f.run([&] { return c->last(); }));
      else ASSERT_TRUE(f.run([&] { return c->next(); }));
    }
    Model seen;
    while (c->has_record()) {
      auto e = current(f, *c);
      ASSERT_TRUE(e);
      seen.push_back(*e);
      ASSERT_TRUE(f.run([&] { return forward ? c->next() : c->prev(); }));
    }
    if (!forward) std::reverse(seen.begin(), seen.end());
    EXPECT_EQ(seen, m) << "scan " << way;
    EXPECT_EQ(c->position().kind, forward ? MvccIndexCursor::PositionKind::End : MvccIndexCursor::PositionKind::BeforeFirst);
  }
  EXPECT_EQ(*f.run([&] { return c->count(); }), m.size());

  // Seeks with every operator by whole keys and by prefixes, at entries of the view and at keys
  // between them, each followed by a walk onwards and one step back.
  const SeekOp ops[] = {SeekOp::GE(false), SeekOp::GE(true), SeekOp::GT(), SeekOp::LE(false), SeekOp::LE(true), SeekOp::LT()};
  std::vector<Entry> keys{{kNull, kNull, 0}, {100, kNull, 0}, {3, 100, 0}};
  for (int i = 0; i < 8; i++) keys.push_back(random_entry(rng, int64_t(rng() % (f.next_rowid + 2))));
  for (const Entry& e : m)
    if (rng() % 6 == 0) keys.push_back(e);
  for (const Entry& k : keys) {
    for (size_t n = 1; n <= 3; n++) {
      auto rec = record_of(k, n);
      for (SeekOp op : ops) {
        SCOPED_TRACE(fmt::format("seek {} {} by {} columns", op.debug_string(), show(k), n));
        long want = model_seek(m, k, n, op);
        // seek_unpacked half of the time: the same key given as values.
        auto got = rng() % 2 ? f.run([&] { return c->seek(SeekKey::IndexKey(rec), op); }) : f.run([&] {
          std::vector<Value> vals{val(k.a), val(k.b), Value::integer(k.rowid)};
          std::vector<ValueRef> refs;
          for (size_t j = 0; j < n; j++) refs.push_back(vals[j].as_ref());
          return c->seek_unpacked(refs, op);
        });
        ASSERT_TRUE(got);
        const bool found = want >= 0 && (!op.eq_only || cmp(m[want], k, n) == 0);
        EXPECT_EQ(*got, found ? SeekResult::Found : SeekResult::NotFound);
        const bool forward = op.kind == SeekOp::Kind::GE || op.kind == SeekOp::Kind::GT;
        long at = want;
        for (int s = 0; s < 4; s++) {
          auto e = current(f, *c);
          ASSERT_EQ(e.has_value(), at >= 0) << "step " << s;
          if (at < 0) break;
          EXPECT_EQ(*e, m[at]) << "step " << s << ": " << show(*e) << " against " << show(m[at]);
          ASSERT_TRUE(f.run([&] { return forward ? c->next() : c->prev(); }));
          at = forward ? (at + 1 < long(m.size()) ? at + 1 : -1) : at - 1;
        }
        if (c->has_record()) {
          // Turning round: the entry before the current one in the walk's direction.
          Entry here = *current(f, *c);
          long i = std::find(m.begin(), m.end(), here) - m.begin();
          ASSERT_TRUE(f.run([&] { return forward ? c->prev() : c->next(); }));
          long back = forward ? i - 1 : (i + 1 < long(m.size()) ? i + 1 : -1);
          auto e = current(f, *c);
          ASSERT_EQ(e.has_value(), back >= 0);
          if (back >= 0) {
            EXPECT_EQ(*e, m[back]);
          }
        }
      }
    }
  }
}

void run_seed(uint64_t seed, bool hold_io) {
  SCOPED_TRACE(fmt::format("seed {} hold_io {}", seed, hold_io));
  std::mt19937_64 rng(seed);
  Fixture f(rng, int(rng() % 150), hold_io);
  ASSERT_NE(f.db->pager, nullptr);
  Model committed = f.file_entries;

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

  f.store->drop_unused_row_versions(true);
  check_view(f, rng, old_reader, old_view, "snapshot before the second commit");
  check_view(f, rng, fresh, committed, "fresh reader");
  check_view(f, rng, writer, own, "active writer");
  // With the old readers gone, collection may drop every version the B-tree does not need; what
  // hides a B-tree entry must stay.
  f.store->rollback_tx(writer);
  f.store->remove_tx(old_reader);
  f.store->remove_tx(fresh);
  uint64_t late = f.begin();
  f.store->drop_unused_row_versions(true);
  check_view(f, rng, late, committed, "reader after collection");
  if (hold_io) {
    EXPECT_GT(f.pendings, 0);
  }
}

TEST(MvccIndexCursor, MergedViewEqualsModel) {
  for (uint64_t seed = 1; seed <= 16; seed++) run_seed(seed, false);
}

TEST(MvccIndexCursor, MergedViewEqualsModelWithReadsHeldPending) {
  for (uint64_t seed = 201; seed <= 210; seed++) run_seed(seed, true);
}

// The entries transaction `tx` sees, walking forwards.
Model scan(Fixture& f, uint64_t tx) {
  auto c = f.cursor(tx);
  Model out;
  EXPECT_TRUE(f.run([&] { return c->rewind(); }));
  while (c->has_record()) {
    auto e = current(f, *c);
    if (!e) break;
    out.push_back(*e);
    EXPECT_TRUE(f.run([&] { return c->next(); }));
  }
  return out;
}

// Whether the newest version transaction `tx` wrote for entry `e` is marked as standing for a B-tree
// entry.
std::optional<bool> resident_of(Fixture& f, const Entry& e, uint64_t tx) {
  auto map = f.store->index_map(kIndex);
  if (!map) return std::nullopt;
  auto found = map->get(SortableIndexKey{record_of(e), f.info});
  if (!found) return std::nullopt;
  std::shared_lock l(found->value()->lock);
  std::optional<bool> newest;
  for (const RowVersion& v : found->value()->versions)
    if (v.begin.is_tx(tx)) newest = v.btree_resident;
  return newest;
}

Result<IOResult<void>> put(MvccIndexCursor& c, const Entry& e) {
  static thread_local ImmutableRecord rec;
  rec = record_of(e);
  return c.insert(BTreeKey::index_key(&rec));
}

const Model kFile{{1, 0, 1}, {1, 0, 3}, {2, 5, 2}, {4, kNull, 4}};

TEST(MvccIndexCursor, EntryOverBtreeEntryIsMarkedWhereverTheCursorStands) {
  struct Case {
    const char* name;
    // 0 fresh, 1 rewound (on the first entry), 2 sought to the target, 3 sought then deleted, 4 an
    // equality seek by the target's first two columns (found or not), 5 written once, then sought to
    // (the store's entry answers)
    int placement;
    Entry target;
    bool resident;
  } cases[] = {
      {"after a seek to its columns, on another entry under them", 4, {1, 0, 3}, true},
      {"after a seek to its columns, which the B-tree lacks", 4, {3, 3, 9}, false},
      {"after a seek to its columns, a rowid the B-tree lacks", 4, {1, 0, 2}, false},
      {"an entry of the store written again", 5, {3, 3, 9}, false},
      {"an entry over the B-tree's written again", 5, {2, 5, 2}, true},
      {"on the entry from the B-tree", 1, {1, 0, 1}, true},
      {"on another B-tree entry", 1, {2, 5, 2}, true},
      {"before the first entry", 0, {4, kNull, 4}, true},
      {"after a seek to it", 2, {1, 0, 3}, true},
      {"over its own tombstone", 3, {2, 5, 2}, true},
      {"an entry the B-tree lacks", 1, {3, 3, 9}, false},
      {"a rowid between two B-tree entries of equal columns", 1, {1, 0, 2}, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Fixture f(kFile, true);
    uint64_t tx = f.begin();
    auto c = f.cursor(tx);
    if (k.placement == 1) {
      ASSERT_TRUE(f.run([&] { return c->rewind(); }));
    }
    if (k.placement == 5) {
      ASSERT_TRUE(f.run([&] { return put(*c, k.target); }));
      c = f.cursor(tx);
    }
    if (k.placement == 2 || k.placement == 3 || k.placement == 5) seek_to(f, *c, k.target);
    if (k.placement == 4) {
      auto prefix = record_of(k.target, 2);
      ASSERT_TRUE(f.run([&] { return c->seek(SeekKey::IndexKey(prefix), SeekOp::GE(true)); }));
    }
    if (k.placement == 3) {
      ASSERT_TRUE(f.run([&] { return c->delete_(); }));
    }
    ASSERT_TRUE(f.run([&] { return put(*c, k.target); }));
    EXPECT_EQ(resident_of(f, k.target, tx), k.resident);
    Model want = kFile;
    if (std::find(want.begin(), want.end(), k.target) == want.end()) want.push_back(k.target);
    sort_model(want);
    EXPECT_EQ(scan(f, tx), want);
  }
}

TEST(MvccIndexCursor, DeletedBtreeEntryStaysHiddenThroughCollection) {
  const Entry gone{2, 5, 2};
  Model without = kFile;
  without.erase(std::find(without.begin(), without.end(), gone));

  // The entry is first written again over the B-tree's (first pass), or deleted straight from the
  // B-tree (second pass).
  for (bool rewritten : {true, false}) {
    SCOPED_TRACE(rewritten ? "written again first" : "deleted from the B-tree");
    Fixture f(kFile, true);
    if (rewritten) {
      uint64_t w = f.begin();
      auto c = f.cursor(w);
      ASSERT_TRUE(f.run([&] { return put(*c, gone); }));
      c.reset();
      f.commit(w);
    }
    uint64_t before = f.begin();
    uint64_t del = f.begin();
    {
      auto c = f.cursor(del);
      seek_to(f, *c, gone);
      ASSERT_TRUE(f.run([&] { return c->delete_(); }));
      ASSERT_TRUE(f.run([&] { return c->delete_(); }));  // a second delete changes nothing
      // Seeking the deleted entry from where it stood finds the next one.
      auto rec = record_of(gone);
      EXPECT_EQ(*f.run([&] { return c->seek(SeekKey::IndexKey(rec), SeekOp::GE(true)); }), SeekResult::NotFound);
      EXPECT_EQ(current(f, *c), (Entry{4, kNull, 4}));
      EXPECT_EQ(scan(f, del), without);
      EXPECT_EQ(scan(f, before), kFile);
    }
    f.commit(del);
    // A reader between the delete and the entry's return must keep missing it after collection.
    uint64_t between = f.begin();
    uint64_t back = f.begin();
    {
      auto c = f.cursor(back);
      ASSERT_TRUE(f.run([&] { return put(*c, gone); }));
    }
    f.commit(back);
    uint64_t after = f.begin();
    f.store->remove_tx(before);
    f.store->drop_unused_row_versions(true);
    EXPECT_EQ(scan(f, between), without);
    EXPECT_EQ(scan(f, after), kFile);
    f.store->remove_tx(between);
    f.store->drop_unused_row_versions(true);
    EXPECT_EQ(scan(f, after), kFile);
  }
}

TEST(MvccIndexCursor, RowidAndRecordFollowTheEntryAndTheNullFlag) {
  Fixture f(kFile, false);
  uint64_t tx = f.begin();
  auto c = f.cursor(tx);
  ASSERT_TRUE(f.run([&] { return c->last(); }));
  EXPECT_EQ(*f.run([&] { return c->rowid(); }), 4);
  c->set_null_flag(true);
  EXPECT_TRUE(c->has_record());
  EXPECT_EQ(*f.run([&] { return c->rowid(); }), std::nullopt);
  EXPECT_EQ(*f.run([&] { return c->record(); }), nullptr);
  c->set_null_flag(false);
  // A store entry deleted under the cursor has no record any more.
  ASSERT_TRUE(f.run([&] { return put(*c, {9, 9, 9}); }));
  EXPECT_EQ(*f.run([&] { return c->rowid(); }), 9);
  ASSERT_TRUE(f.run([&] { return c->delete_(); }));
  EXPECT_EQ(*f.run([&] { return c->record(); }), nullptr);
  // An entry whose last column is no integer has no rowid.
  std::vector<Value> vals{Value::integer(1), Value::integer(1), Value::from_text("x")};
  auto rec = *ImmutableRecord::from_values(std::span<const Value>(vals));
  ASSERT_TRUE(f.run([&] { return c->insert(BTreeKey::index_key(&rec)); }));
  auto id = c->rowid();
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().kind(), NerthError::Kind::ParseError);
  // A key with fewer columns than the index is refused, and a table key too.
  auto short_rec = record_of({1, 1, 1}, 2);
  auto w = c->insert(BTreeKey::index_key(&short_rec));
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind(), NerthError::Kind::InternalError);
  auto t = c->insert(BTreeKey::table_rowid(1, &short_rec));
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind(), NerthError::Kind::InternalError);
}

TEST(MvccIndexCursor, DamagedBtreeEntryIsCorrupt) {
  // The index's B-tree holds an entry with a single column: reading it is Corrupt, never a stop.
  peer::TempDir dir;
  std::string path = dir.path() + "/t.db";
  {
    peer::Db p(path, false);
    p.exec("PRAGMA page_size=512; PRAGMA journal_mode=DELETE; CREATE TABLE t(a INT); CREATE INDEX i ON t(a)");
    p.exec("INSERT INTO t VALUES(1)");
  }
  MemoryDb db(peer::read_file(path), 12, false);
  ASSERT_NE(db.pager, nullptr);
  int64_t root = 0;
  for (auto& t : storage::btree::testing::schema_trees(db, 10, 10))
    if (t.index) root = t.root;
  auto store = std::make_shared<MvStore>();
  ASSERT_TRUE(store->insert_table_id_to_rootpage(kIndex, RootEntry{root, 0, NO_TIMESTAMP}));
  uint64_t tx = *store->begin_tx();
  // Read as an index of three columns: the file's entries have two.
  auto c = *MvccIndexCursor::open(store, tx, root, std::make_unique<BTreeCursor>(db.pager, root, index_info()));
  auto r = db.block([&] { return c->rewind(); });
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), NerthError::Kind::Corrupt);
}

}  // namespace
}  // namespace vantu::core::mvcc
