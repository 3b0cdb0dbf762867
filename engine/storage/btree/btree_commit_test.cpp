// B-tree writes that reach the disk through the write-ahead log: a table and its index, made by
// libsqlite3 in WAL mode with frames it never checkpointed, are changed through cursors in several
// transactions, each committed (or rolled back) through the pager's log. After every commit
// libsqlite3 opens the database and log as we left them and must read exactly the rows of a model,
// pass its integrity check (index against table) and count the same free pages we do. A run with
// every I/O operation held pending must write byte-identical files.
//
// Everything lives in the in-memory back end behind a fault back end; libsqlite3 reads copies in a
// temporary directory. Single-threaded.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <random>
#include <tuple>

#include "engine/io/fault.hpp"
#include "engine/io/memory.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/storage/btree/test_rows.hpp"
#include "engine/storage/database/database.hpp"
#include "engine/storage/pager/commit.hpp"
#include "engine/storage/pager/rollback.hpp"
#include "engine/storage/testing/io_files.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core::storage::btree {
namespace {

namespace peer = testing_peer;
using Bytes = std::vector<uint8_t>;
using testing::filler;
using testing::index_record;
using testing::make_record;
using testing::row_record;
constexpr uint32_t kPage = 1024;
const pager::CommitParams kFull{0, 0, wal::SyncMode::Full, true};

// rowid -> (a, b): the rows of t(a INTEGER, b BLOB); the index t_ab holds (a, b, rowid) for each.
using Model = std::map<int64_t, std::pair<int64_t, Bytes>>;

Bytes payload(const ImmutableRecord& r) { return Bytes(r.get_payload().begin(), r.get_payload().end()); }

std::shared_ptr<const IndexInfo> index_info() {
  auto info = std::make_shared<IndexInfo>();
  info->key_info = {KeyInfo{}, KeyInfo{}, KeyInfo{}};
  info->has_rowid = true;
  info->num_cols = 3;
  return info;
}

// The index's entries in key order, as the model implies them.
std::vector<Bytes> expected_entries(const Model& m) {
  std::map<std::tuple<int64_t, std::string, int64_t>, Bytes> sorted;
  for (auto& [id, ab] : m)
    sorted[{ab.first, std::string(ab.second.begin(), ab.second.end()), id}] = payload(index_record(ab.first, ab.second, id));
  std::vector<Bytes> out;
  for (auto& [k, p] : sorted) out.push_back(std::move(p));
  return out;
}

// The database libsqlite3 starts from: 200 rows (some with overflow chains), left in its log.
// Built once per process; its bytes depend only on the statements.
struct Origin {
  Bytes db, wal;
  Model rows;
  int64_t table_root = 0, index_root = 0;
};

const Origin& origin() {
  static const Origin o = [] {
    Origin o;
    peer::TempDir dir;
    const std::string path = dir.path() + "/made.db";
    {
      peer::Db lite(path, false);
      lite.exec(fmt::format("PRAGMA page_size={}; PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0", kPage));
      sqlite3_db_config(lite.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      lite.exec("CREATE TABLE t(a INTEGER, b BLOB); CREATE INDEX t_ab ON t(a, b)");
      lite.exec("WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 200) "
                "INSERT INTO t(rowid, a, b) SELECT i * 3, i % 50, "
                "CAST(printf('%d%.*c', i * 7919 % 1000, "
                "CASE WHEN i % 40 = 0 THEN 3000 WHEN i % 15 = 0 THEN 400 ELSE i % 90 END, char(33 + i % 90)) AS BLOB) "
                "FROM s");
      for (auto& r : lite.rows("SELECT name, rootpage FROM sqlite_schema"))
        (r[0].bytes == "t" ? o.table_root : o.index_root) = r[1].i;
      for (auto& r : lite.rows("SELECT rowid, a, b FROM t")) o.rows[r[0].i] = {r[1].i, Bytes(r[2].bytes.begin(), r[2].bytes.end())};
    }
    o.db = peer::read_file(path);
    o.wal = peer::read_file(path + "-wal");
    return o;
  }();
  return o;
}

// What libsqlite3 reads from a database and log pair.
struct SqliteView {
  std::string integrity;
  int64_t freelist_count = -1;
  int64_t count_by_index = -1;
  Model rows;
};

SqliteView sqlite_view(const Bytes& db, const Bytes& wal_bytes) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/ours.db";
  peer::write_file(path, db);
  peer::write_file(path + "-wal", wal_bytes);
  peer::Db lite(path, false);
  SqliteView v;
  for (auto& r : lite.rows("PRAGMA integrity_check")) v.integrity += (v.integrity.empty() ? "" : "\n") + r[0].bytes;
  v.freelist_count = std::stoll(lite.scalar_text("PRAGMA freelist_count"));
  v.count_by_index = std::stoll(lite.scalar_text("SELECT count(*) FROM t INDEXED BY t_ab WHERE a >= 0"));
  for (auto& r : lite.rows("SELECT rowid, a, typeof(b), b FROM t")) {
    EXPECT_EQ(r[2].bytes, "blob") << "row " << r[0].i;
    v.rows[r[0].i] = {r[1].i, Bytes(r[3].bytes.begin(), r[3].bytes.end())};
  }
  return v;
}

// The first row where two models differ, for a readable failure.
std::string first_difference(const Model& got, const Model& want) {
  for (auto g = got.begin(), w = want.begin(); g != got.end() || w != want.end(); ++g, ++w) {
    if (g == got.end()) return fmt::format("missing row {}", w->first);
    if (w == want.end()) return fmt::format("extra row {}", g->first);
    if (g->first != w->first) return fmt::format("row {} where {} was expected", g->first, w->first);
    if (g->second != w->second) return fmt::format("row {} differs", g->first);
  }
  return "none";
}

// One connection: a pager with its log over "p.db" and "p.db-wal", through a fault back end.
struct Conn {
  std::shared_ptr<FaultIO> io;
  std::shared_ptr<wal::WalFileShared> shared;
  std::shared_ptr<pager::Pager> pager;

  // A small `cache_pages` makes clean pages leave the cache and come back through the log.
  Conn(std::shared_ptr<FaultIO> fio, std::shared_ptr<wal::WalFileShared> sh, size_t cache_pages = 100000)
      : io(std::move(fio)), shared(std::move(sh)) {
    auto pool = pager::BufferPool::begin_init(io, 1 << 20);
    EXPECT_TRUE(pool->finalize_with_page_size(kPage).has_value());
    auto file = io->open_file("p.db", OpenFlags::None, false).value();
    pager = std::make_shared<pager::Pager>(std::make_shared<DatabaseFile>(file), io, pager::PageCache(cache_pages), pool,
                                           std::make_shared<pager::InitLock>(), std::make_shared<pager::InitPage1>());
    pager->set_page_size(kPage);
    pager->set_wal(std::make_shared<wal::WalFile>(io, shared, pool));
  }

  template <class F>
  auto block(F&& f) {
    return IOExt::block(*io, std::forward<F>(f));
  }

  void begin_write() {
    ASSERT_TRUE(block([&] { return pager->begin_read_tx(); }).has_value());
    ASSERT_TRUE(pager->wal()->begin_write_tx(0).has_value());
  }

  // Commits through the resumable path; the number of times it stopped for I/O.
  size_t commit() {
    size_t stops = 0;
    for (;;) {
      auto r = pager::commit_tx(*pager, kFull);
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      if (!r.has_value() || r->is_done()) return stops;
      ++stops;
      EXPECT_TRUE(io->step().has_value());
    }
  }

  // The table and index as our pager reads them in a fresh read transaction; the index entries must
  // be exactly the ones the rows imply.
  Model read_back() {
    Model out;
    EXPECT_TRUE(block([&] { return pager->begin_read_tx(); }).has_value());
    BTreeCursor table(pager, origin().table_root);
    EXPECT_TRUE(block([&] { return table.rewind(); }).has_value());
    while (table.has_record()) {
      auto id = block([&] { return table.rowid(); });
      auto rec = block([&] { return table.record(); });
      if (!id || !rec || !*id || !*rec) {
        ADD_FAILURE() << "unreadable row after " << out.size() << " rows";
        break;
      }
      auto values = peer::decode_record((*rec)->get_payload());
      if (values.size() != 2) {
        ADD_FAILURE() << "row " << **id << " has " << values.size() << " columns";
        break;
      }
      out[**id] = {values[0].i, Bytes(values[1].bytes.begin(), values[1].bytes.end())};
      if (!block([&] { return table.next(); }).has_value()) break;
    }
    BTreeCursor index(pager, origin().index_root, index_info());
    std::vector<Bytes> entries;
    EXPECT_TRUE(block([&] { return index.rewind(); }).has_value());
    while (index.has_record()) {
      auto rec = block([&] { return index.record(); });
      if (!rec || !*rec) {
        ADD_FAILURE() << "unreadable index entry after " << entries.size();
        break;
      }
      entries.push_back(payload(**rec));
      if (!block([&] { return index.next(); }).has_value()) break;
    }
    EXPECT_TRUE(entries == expected_entries(out)) << "index entries differ from the rows read";
    pager::end_read_tx(*pager);
    return out;
  }

  Bytes get(const std::string& name) { return testing_peer::get_file(*io, name); }
};

// The back end holding libsqlite3's database and log.
struct Files {
  std::shared_ptr<FaultIO> io = std::make_shared<FaultIO>(std::make_shared<MemoryIO>());
  std::shared_ptr<wal::WalFileShared> shared;

  Files() {
    put("p.db", origin().db);
    put("p.db-wal", origin().wal);
    shared = wal::WalFileShared::open_shared_if_exists(io, "p.db-wal", OpenFlags::Create).value();
  }
  void put(const std::string& name, const Bytes& bytes) { testing_peer::put_file(*io, name, bytes); }
};

// Random inserts, overwrites and deletes of rows with their index entries, applied to the tree
// and to `model` together. One in 20 rows has a 1000..4000-byte blob (an overflow chain in both
// trees), one in 10 a 200..500-byte one (overflowing the index only).
class Writer {
 public:
  Writer(Conn& c, uint64_t seed)
      : c_(c), table_(c.pager, origin().table_root), index_(c.pager, origin().index_root, index_info()), rng_(seed) {}

  ::testing::AssertionResult step(Model& model) {
    const int64_t id = int64_t(rng_() % 900) + 1;
    auto it = model.find(id);
    if (it != model.end()) {
      if (auto r = erase_entry(it->second.first, it->second.second, id); !r) return r;
    }
    if (it != model.end() && rng_() % 3 == 0) {
      auto s = c_.block([&] { return table_.seek(SeekKey::TableRowId(id), SeekOp::GE(true)); });
      if (!s || *s != SeekResult::Found) return ::testing::AssertionFailure() << "row " << id << " not found";
      if (auto d = c_.block([&] { return table_.delete_(); }); !d)
        return ::testing::AssertionFailure() << "delete " << id << ": " << d.error().to_string();
      model.erase(it);
      return ::testing::AssertionSuccess();
    }
    const int64_t a = int64_t(rng_() % 50);
    const size_t n = rng_() % 20 == 0 ? 1000 + rng_() % 3000 : rng_() % 10 == 0 ? 200 + rng_() % 300 : rng_() % 100;
    Bytes b = filler(n, uint32_t(rng_()));
    const ImmutableRecord row = row_record(a, b);
    if (auto s = c_.block([&] { return table_.seek(SeekKey::TableRowId(id), SeekOp::GE(true)); }); !s)
      return ::testing::AssertionFailure() << "seek " << id << ": " << s.error().to_string();
    const BTreeKey key = BTreeKey::table_rowid(id, &row);
    if (auto w = c_.block([&] { return table_.insert(key); }); !w)
      return ::testing::AssertionFailure() << "insert " << id << ": " << w.error().to_string();
    const ImmutableRecord entry = index_record(a, b, id);
    if (auto s = c_.block([&] { return index_.seek(SeekKey::IndexKey(entry), SeekOp::GE(true)); }); !s)
      return ::testing::AssertionFailure() << "index seek " << id << ": " << s.error().to_string();
    const BTreeKey ikey = BTreeKey::index_key(&entry);
    if (auto w = c_.block([&] { return index_.insert(ikey); }); !w)
      return ::testing::AssertionFailure() << "index insert " << id << ": " << w.error().to_string();
    model[id] = {a, std::move(b)};
    return ::testing::AssertionSuccess();
  }

 private:
  ::testing::AssertionResult erase_entry(int64_t a, const Bytes& b, int64_t id) {
    ValueRef key[] = {ValueRef::integer(a), ValueRef::blob(b), ValueRef::integer(id)};
    auto s = c_.block([&] { return index_.seek_unpacked(key, SeekOp::GE(true)); });
    if (!s) return ::testing::AssertionFailure() << "index seek " << id << ": " << s.error().to_string();
    if (*s == SeekResult::TryAdvance) {
      // The equal entry sits on an interior page above the leaf the seek stopped at.
      if (auto n = c_.block([&] { return index_.next(); }); !n) return ::testing::AssertionFailure() << n.error().to_string();
    }
    if (*s == SeekResult::NotFound || !index_.has_record())
      return ::testing::AssertionFailure() << "index entry of row " << id << " not found";
    if (auto d = c_.block([&] { return index_.delete_(); }); !d)
      return ::testing::AssertionFailure() << "index delete " << id << ": " << d.error().to_string();
    return ::testing::AssertionSuccess();
  }

  Conn& c_;
  BTreeCursor table_;
  BTreeCursor index_;
  std::mt19937_64 rng_;
};

// Runs `steps` random writes in a new write transaction; the model the transaction leads to.
Model write_tx(Conn& c, const Model& from, uint64_t seed, int steps) {
  Model m = from;
  c.begin_write();
  Writer w(c, seed);
  for (int i = 0; i < steps; ++i) {
    auto r = w.step(m);
    EXPECT_TRUE(r) << "step " << i;
    if (!r) break;
  }
  return m;
}

// A second connection on the same log reads every commit too (its stale cached pages dropped when
// its read transaction starts), and a crash after the last commit loses nothing.
TEST(BTreeCommit, EveryCommitReadsBackInSqliteWithTheIndexIntact) {
  for (size_t cache_pages : {size_t(100000), size_t(24)}) {
    SCOPED_TRACE(fmt::format("cache of {} pages", cache_pages));
    Files f;
    Conn c(f.io, f.shared, cache_pages);
    Conn reader(f.io, f.shared, cache_pages);
    Model model = origin().rows;
    ASSERT_TRUE(c.read_back() == model);
    ASSERT_TRUE(reader.read_back() == model);
    int64_t most_free = 0;
    for (uint64_t tx = 1; tx <= 6; ++tx) {
      SCOPED_TRACE(fmt::format("transaction {}", tx));
      model = write_tx(c, model, tx, 150);
      const uint32_t free_pages = c.pager->freepage_list();
      most_free = std::max(most_free, int64_t(free_pages));
      c.commit();
      EXPECT_TRUE(c.pager->dirty_page_numbers().empty());
      EXPECT_EQ(f.shared->load_snapshot().transaction_count, tx);
      const Bytes db = c.get("p.db");
      EXPECT_TRUE(db == origin().db) << "everything goes to the log";
      auto v = sqlite_view(db, c.get("p.db-wal"));
      EXPECT_EQ(v.integrity, "ok");
      EXPECT_EQ(v.rows.size(), model.size());
      EXPECT_TRUE(v.rows == model) << first_difference(v.rows, model);
      EXPECT_EQ(v.count_by_index, int64_t(model.size()));
      EXPECT_EQ(v.freelist_count, int64_t(free_pages));
      const Model seen = reader.read_back();
      EXPECT_TRUE(seen == model) << "second connection: " << first_difference(seen, model);
    }
    EXPECT_GT(most_free, 0) << "deleted overflow chains and emptied pages reach the free list";
    EXPECT_TRUE(c.read_back() == model);
    f.io->crash();
    auto v = sqlite_view(c.get("p.db"), c.get("p.db-wal"));
    EXPECT_EQ(v.integrity, "ok");
    EXPECT_TRUE(v.rows == model) << "after a crash: " << first_difference(v.rows, model);
  }
}

TEST(BTreeCommit, RolledBackTransactionLeavesNoTrace) {
  for (size_t cache_pages : {size_t(100000), size_t(24)}) {
    SCOPED_TRACE(fmt::format("cache of {} pages", cache_pages));
    Files f;
    Conn c(f.io, f.shared, cache_pages);
    const Model committed = write_tx(c, origin().rows, 11, 150);
    c.commit();
    const Bytes log = c.get("p.db-wal");
    const uint64_t frames = f.shared->load_snapshot().max_frame;

    const Model abandoned = write_tx(c, committed, 12, 150);
    ASSERT_TRUE(abandoned != committed);
    ASSERT_FALSE(c.pager->dirty_page_numbers().empty());
    pager::rollback_tx(*c.pager, true);
    EXPECT_TRUE(c.pager->dirty_page_numbers().empty());
    EXPECT_EQ(f.shared->load_snapshot().max_frame, frames);
    // The small cache spilled frames of the abandoned transaction past the last commit; the
    // committed frames are untouched and nothing reads the spilled ones.
    const Bytes after = c.get("p.db-wal");
    ASSERT_GE(after.size(), log.size());
    EXPECT_TRUE(std::equal(log.begin(), log.end(), after.begin())) << "the committed frames changed";
    if (cache_pages > 1000) {
      EXPECT_TRUE(after == log) << "nothing was spilled, so nothing was written";
    } else {
      EXPECT_GT(after.size(), log.size()) << "the transaction is larger than the cache, so it spilled";
    }
    auto v = sqlite_view(c.get("p.db"), after);
    EXPECT_EQ(v.integrity, "ok");
    EXPECT_TRUE(v.rows == committed) << first_difference(v.rows, committed);
    EXPECT_TRUE(c.read_back() == committed) << first_difference(c.read_back(), committed);

    // A second connection recovering the log from the file reads the same, and the first one's next
    // transaction commits on top of the last commit.
    {
      auto recovered = wal::WalFileShared::open_shared_if_exists(f.io, "p.db-wal", OpenFlags::None).value();
      Conn other(f.io, recovered, cache_pages);
      EXPECT_TRUE(other.read_back() == committed) << first_difference(other.read_back(), committed);
    }
    const Model next = write_tx(c, committed, 13, 150);
    c.commit();
    v = sqlite_view(c.get("p.db"), c.get("p.db-wal"));
    EXPECT_EQ(v.integrity, "ok");
    EXPECT_TRUE(v.rows == next) << first_difference(v.rows, next);
  }
}

// The log keeps libsqlite3's salts (it is never restarted here), so the two runs can be compared
// byte for byte: database file and log.
TEST(BTreeCommit, HeldIoWritesTheSameFiles) {
  struct Run {
    Bytes db, wal;
    Model model;
    size_t commit_stops = 0;
    uint64_t reads = 0;
  };
  auto run = [](bool held) {
    Run out;
    Files f;
    f.io->reset_counts();
    Conn c(f.io, f.shared);
    f.io->set_pending(held);
    out.model = origin().rows;
    for (uint64_t tx = 1; tx <= 4; ++tx) {
      out.model = write_tx(c, out.model, 100 + tx, 120);
      out.commit_stops += c.commit();
    }
    f.io->set_pending(false);
    out.reads = f.io->count(FaultIO::Op::Read);
    out.db = c.get("p.db");
    out.wal = c.get("p.db-wal");
    return out;
  };
  const Run plain = run(false);
  const Run held = run(true);
  EXPECT_GE(held.commit_stops, 2u * 4u) << "every commit waited for its writes and its sync";
  EXPECT_GT(held.reads, 20u) << "the cursors' page reads waited too";
  EXPECT_TRUE(plain.model == held.model);
  EXPECT_TRUE(plain.db == held.db);
  EXPECT_EQ(plain.wal.size(), held.wal.size());
  EXPECT_TRUE(plain.wal == held.wal);
  EXPECT_GT(plain.wal.size(), origin().wal.size());
  auto v = sqlite_view(held.db, held.wal);
  EXPECT_EQ(v.integrity, "ok");
  EXPECT_TRUE(v.rows == held.model) << first_difference(v.rows, held.model);
}

// ---- Savepoints and spilling ----

// One step of a savepoint script: open a named or statement savepoint, make random writes,
// release or roll back (a named savepoint by name, a statement savepoint as the newest).
struct SpStep {
  enum Kind { Open, OpenStatement, Write, Release, ReleaseStatement, RollbackTo, RollbackStatement } kind;
  std::string name;
  int steps = 0;
};

uint32_t db_size(Conn& c) {
  return c.block([&] { return c.pager->with_header([](const pager::DatabaseHeader& h) { return h.database_size.get(); }); })
      .value();
}

// Runs a script in one transaction against the tree and a stack of models; the model the
// transaction ends with.
Model run_script(Conn& c, const Model& from, const std::vector<SpStep>& script, uint64_t seed, bool* went_to_file) {
  Model m = from;
  std::vector<std::pair<std::string, Model>> stack;  // "" for a statement savepoint
  c.begin_write();
  EXPECT_TRUE(c.pager->open_subjournal().has_value());
  Writer w(c, seed);
  auto index_of = [&](const std::string& name) {
    for (size_t i = stack.size(); i-- > 0;)
      if (stack[i].first == name) return i;
    ADD_FAILURE() << "no savepoint " << name;
    return size_t(0);
  };
  for (const SpStep& s : script) {
    switch (s.kind) {
      case SpStep::Open:
        EXPECT_TRUE(c.pager->open_savepoint_with_kind(pager::SavepointKind::make_named(s.name, false), db_size(c), 0).has_value());
        stack.emplace_back(s.name, m);
        break;
      case SpStep::OpenStatement:
        EXPECT_TRUE(c.pager->try_use_subjournal().has_value());
        EXPECT_TRUE(c.pager->open_savepoint_with_kind(pager::SavepointKind::statement(), db_size(c), 0).has_value());
        stack.emplace_back("", m);
        break;
      case SpStep::Write:
        for (int i = 0; i < s.steps; ++i) {
          auto r = w.step(m);
          EXPECT_TRUE(r);
          if (!r) return m;
        }
        if (c.pager->subjournal_on_file()) *went_to_file = true;
        break;
      case SpStep::Release: {
        stack.resize(index_of(s.name));
        auto r = c.pager->release_named_savepoint(s.name);
        EXPECT_TRUE(r.has_value() && *r == pager::ReleaseOutcome::Released);
        break;
      }
      case SpStep::ReleaseStatement:
        EXPECT_TRUE(!stack.empty() && stack.back().first.empty());
        stack.pop_back();
        EXPECT_TRUE(c.pager->release_savepoint().has_value());
        c.pager->stop_use_subjournal();
        break;
      case SpStep::RollbackTo: {
        const size_t i = index_of(s.name);
        m = stack[i].second;
        stack.resize(i + 1);
        auto r = c.pager->rollback_to_named_savepoint(s.name);
        EXPECT_TRUE(r.has_value() && r->has_value()) << (r.has_value() ? "not found" : r.error().to_string());
        break;
      }
      case SpStep::RollbackStatement: {
        EXPECT_TRUE(!stack.empty() && stack.back().first.empty());
        m = stack.back().second;
        stack.pop_back();
        auto r = c.pager->rollback_to_newest_savepoint();
        EXPECT_TRUE(r.has_value() && *r) << (r.has_value() ? "not a statement savepoint" : r.error().to_string());
        c.pager->stop_use_subjournal();
        break;
      }
    }
    EXPECT_EQ(c.pager->savepoint_count(), stack.size());
  }
  return m;
}

// Nested savepoints released and rolled back, statements inside them, all with a cache large
// enough for everything, a 10-page cache that spills, and a sub-journal that moves to a file.
TEST(BTreeSavepoints, ScriptsLeaveExactlyTheExpectedRows) {
  using K = SpStep;
  const std::vector<std::pair<const char*, std::vector<SpStep>>> scripts = {
      {"nested, inner rolled back then released, outer rolled back",
       {{K::Open, "a"}, {K::Write, "", 40}, {K::Open, "b"}, {K::Write, "", 40}, {K::RollbackTo, "b"}, {K::Write, "", 20},
        {K::Release, "b"}, {K::Write, "", 20}, {K::RollbackTo, "a"}, {K::Write, "", 30}}},
      {"a released statement is undone with its enclosing savepoint",
       {{K::Write, "", 10}, {K::Open, "a"}, {K::Write, "", 20}, {K::OpenStatement, ""}, {K::Write, "", 60},
        {K::ReleaseStatement, ""}, {K::RollbackTo, "a"}, {K::Write, "", 10}}},
      {"statements rolled back and released without named savepoints",
       {{K::Write, "", 20}, {K::OpenStatement, ""}, {K::Write, "", 80}, {K::RollbackStatement, ""}, {K::Write, "", 20},
        {K::OpenStatement, ""}, {K::Write, "", 30}, {K::ReleaseStatement, ""}, {K::OpenStatement, ""}, {K::Write, "", 30},
        {K::RollbackStatement, ""}}},
      {"rolling back past several savepoints, then more of them",
       {{K::Open, "a"}, {K::Write, "", 50}, {K::Open, "b"}, {K::Write, "", 50}, {K::Open, "c"}, {K::Write, "", 50},
        {K::RollbackTo, "a"}, {K::Write, "", 20}, {K::Open, "d"}, {K::Write, "", 40}, {K::Release, "d"},
        {K::RollbackTo, "a"}, {K::RollbackTo, "a"}, {K::Write, "", 5}, {K::Release, "a"}}},
      {"the same name twice: the newer one is found first",
       {{K::Open, "x"}, {K::Write, "", 30}, {K::Open, "x"}, {K::Write, "", 30}, {K::RollbackTo, "x"},
        {K::Release, "x"}, {K::Write, "", 10}, {K::RollbackTo, "x"}}},
  };
  struct Setup {
    size_t cache_pages;
    size_t subjournal_limit;
  };
  for (const Setup setup : {Setup{100000, pager::Subjournal::kDefaultMemoryLimit}, Setup{10, pager::Subjournal::kDefaultMemoryLimit},
                            Setup{10, 8 * (kPage + 4)}}) {
    bool went_to_file = false;
    for (size_t k = 0; k < scripts.size(); ++k) {
      SCOPED_TRACE(fmt::format("{}; cache of {} pages, sub-journal in memory up to {} bytes", scripts[k].first,
                               setup.cache_pages, setup.subjournal_limit));
      Files f;
      Conn c(f.io, f.shared, setup.cache_pages);
      c.pager->set_subjournal_memory_limit(setup.subjournal_limit);
      const Model want = run_script(c, origin().rows, scripts[k].second, 500 + k, &went_to_file);
      const uint32_t free_pages = c.pager->freepage_list();
      c.commit();
      EXPECT_EQ(c.pager->savepoint_count(), 0u) << "the commit ends every savepoint";
      auto v = sqlite_view(c.get("p.db"), c.get("p.db-wal"));
      EXPECT_EQ(v.integrity, "ok");
      EXPECT_TRUE(v.rows == want) << first_difference(v.rows, want);
      EXPECT_EQ(v.count_by_index, int64_t(want.size()));
      EXPECT_EQ(v.freelist_count, int64_t(free_pages));
      EXPECT_TRUE(c.read_back() == want);
    }
    EXPECT_EQ(went_to_file, setup.subjournal_limit < 100 * kPage) << "only the small sub-journal moves to a file";
  }
}

TEST(BTreeSavepoints, ReleaseAndRollbackOutcomes) {
  Files f;
  Conn c(f.io, f.shared);
  c.begin_write();
  ASSERT_TRUE(c.pager->open_subjournal().has_value());
  ASSERT_TRUE(c.pager->open_savepoint_with_kind(pager::SavepointKind::make_named("t", true), db_size(c), 7).has_value());
  ASSERT_TRUE(c.pager->open_savepoint_with_kind(pager::SavepointKind::make_named("n", false), db_size(c), 9).has_value());
  EXPECT_EQ(c.pager->release_named_savepoint("missing").value(), pager::ReleaseOutcome::NotFound);
  EXPECT_EQ(c.pager->release_named_savepoint("N").value(), pager::ReleaseOutcome::NotFound) << "names compare exactly";
  EXPECT_FALSE(c.pager->rollback_to_named_savepoint("missing").value().has_value());
  EXPECT_FALSE(c.pager->rollback_to_newest_savepoint().value()) << "the newest savepoint is named";
  EXPECT_EQ(c.pager->rollback_to_named_savepoint("n").value(), std::optional<uint64_t>(9));
  EXPECT_EQ(c.pager->savepoint_count(), 2u) << "a rolled-back savepoint stays open";
  EXPECT_EQ(c.pager->release_named_savepoint("t").value(), pager::ReleaseOutcome::EndsTransaction);
  EXPECT_EQ(c.pager->savepoint_count(), 2u);
  EXPECT_EQ(c.pager->rollback_to_savepoint(0).value(), 7u);
  EXPECT_EQ(c.pager->savepoint_count(), 1u);
  ASSERT_TRUE(c.pager->try_use_subjournal().has_value());
  auto second = c.pager->try_use_subjournal();
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().to_string(), NerthError::Busy().to_string());
  c.pager->stop_use_subjournal();
  pager::rollback_tx(*c.pager, true);
  EXPECT_EQ(c.pager->savepoint_count(), 0u);
}

// A transaction many times larger than the cache commits, and another rolls back, with both
// connections and libsqlite3 reading exactly the committed rows.
TEST(BTreeSpill, TransactionsMuchLargerThanTheCacheCommitAndRollBack) {
  Files f;
  Conn c(f.io, f.shared, 10);
  Conn reader(f.io, f.shared, 10);
  const uint64_t before = f.shared->load_snapshot().max_frame;
  const Model committed = write_tx(c, origin().rows, 21, 900);
  EXPECT_GE(c.pager->dirty_page_numbers().size(), 200u) << "twenty times the cache";
  EXPECT_GT(c.pager->wal()->get_max_frame(), before) << "pages were spilled before the commit";
  EXPECT_EQ(f.shared->load_snapshot().max_frame, before) << "spilled frames are not visible";
  EXPECT_TRUE(reader.read_back() == origin().rows) << "another connection does not see spilled pages";
  c.commit();
  auto v = sqlite_view(c.get("p.db"), c.get("p.db-wal"));
  EXPECT_EQ(v.integrity, "ok");
  EXPECT_TRUE(v.rows == committed) << first_difference(v.rows, committed);
  EXPECT_EQ(v.freelist_count, int64_t(c.pager->freepage_list()));

  const uint64_t frames = f.shared->load_snapshot().max_frame;
  const Model abandoned = write_tx(c, committed, 22, 900);
  ASSERT_TRUE(abandoned != committed);
  EXPECT_GE(c.pager->dirty_page_numbers().size(), 200u);
  pager::rollback_tx(*c.pager, true);
  EXPECT_EQ(f.shared->load_snapshot().max_frame, frames);
  EXPECT_TRUE(c.read_back() == committed) << first_difference(c.read_back(), committed);
  EXPECT_TRUE(reader.read_back() == committed) << first_difference(reader.read_back(), committed);
  v = sqlite_view(c.get("p.db"), c.get("p.db-wal"));
  EXPECT_EQ(v.integrity, "ok");
  EXPECT_TRUE(v.rows == committed) << first_difference(v.rows, committed);

  const Model next = write_tx(c, committed, 23, 300);
  c.commit();
  v = sqlite_view(c.get("p.db"), c.get("p.db-wal"));
  EXPECT_EQ(v.integrity, "ok");
  EXPECT_TRUE(v.rows == next) << first_difference(v.rows, next);
  EXPECT_TRUE(reader.read_back() == next);
}

// Makes pages dirty (unchanged) one by one until a read finds the cache full and spills, and
// holds that spill's write: the page number whose read started the spill (0 on a failure).
uint32_t dirty_until_a_spill_is_held(Files& f, Conn& c) {
  for (uint32_t n = 2; n < 40; ++n) {
    f.io->set_pending(true);
    auto r = c.pager->read_page(n);
    EXPECT_TRUE(r.has_value());
    if (!r.has_value()) return 0;
    if (r->is_io() && c.pager->spill_in_progress()) return n;
    f.io->set_pending(false);
    auto page = c.block([&] { return c.pager->read_page(n); });
    EXPECT_TRUE(page.has_value());
    if (!page.has_value()) return 0;
    if (page->second && !f.io->wait_for_completion(*page->second).has_value()) {
      ADD_FAILURE() << "the read of page " << n << " failed";
      return 0;
    }
    if (!c.pager->add_dirty(page->first).has_value()) {
      ADD_FAILURE() << "page " << n << " could not be made dirty";
      return 0;
    }
  }
  ADD_FAILURE() << "the cache never spilled";
  return 0;
}

// A rollback while a spill's write is still in flight: the write must not land (or tag pages)
// after the log moved back, where it would overwrite the frames the next commit puts there.
TEST(BTreeSpill, SpillWriteInFlightAtRollbackNeverLandsOnLaterCommits) {
  Files f;
  Conn c(f.io, f.shared, 10);
  c.begin_write();
  ASSERT_NE(dirty_until_a_spill_is_held(f, c), 0u);
  pager::rollback_tx(*c.pager, true);
  f.io->set_pending(false);
  EXPECT_FALSE(c.pager->spill_in_progress());

  const Model next = write_tx(c, origin().rows, 31, 10);
  c.commit();
  ASSERT_TRUE(f.io->step().has_value());  // anything still held runs now
  auto v = sqlite_view(c.get("p.db"), c.get("p.db-wal"));
  EXPECT_EQ(v.integrity, "ok");
  EXPECT_TRUE(v.rows == next) << first_difference(v.rows, next);
  Conn other(f.io, f.shared, 10);
  EXPECT_TRUE(other.read_back() == next) << first_difference(other.read_back(), next);
}

// The page numbers of the log's frames after `from`, in order.
std::vector<uint32_t> frame_pages(const Bytes& log, uint64_t from) {
  std::vector<uint32_t> pages;
  for (size_t at = 32 + from * (kPage + 24); at + kPage + 24 <= log.size(); at += kPage + 24)
    pages.push_back(uint32_t(log[at]) << 24 | uint32_t(log[at + 1]) << 16 | uint32_t(log[at + 2]) << 8 | log[at + 3]);
  return pages;
}

// A page changed while its spill's write is still in flight: the write goes on with the image the
// frame's checksum was made from (the change goes into a buffer of the page's own), the page is not
// taken for spilled when the write ends, and the commit publishes its changed image.
TEST(BTreeSpill, PageChangedWhileItsSpillIsWrittenLeavesTheFrameItStartedWith) {
  Files f;
  Conn c(f.io, f.shared, 10);
  c.begin_write();
  const uint32_t stopped = dirty_until_a_spill_is_held(f, c);
  ASSERT_NE(stopped, 0u);
  pager::PageRef changed;
  for (uint32_t n = 2; n < stopped && !changed; ++n) {
    pager::PageRef p = c.pager->page_cache().read()->peek(n);
    if (p && p->wal_tag() == pager::kWalTagWritePending) changed = p;
  }
  ASSERT_TRUE(changed) << "no page of the spill is in the cache";
  const uint32_t n = uint32_t(changed->get_id());
  const Bytes before(changed->get().bytes().begin(), changed->get().bytes().end());
  ASSERT_TRUE(c.pager->add_dirty(changed).has_value());
  changed->get().as_ptr()[kPage - 1] ^= 0xff;

  f.io->set_pending(false);
  ASSERT_TRUE(f.io->step().has_value());  // the spill's write runs now
  auto resumed = c.block([&] { return c.pager->read_page(stopped); });
  ASSERT_TRUE(resumed.has_value());
  if (resumed->second) {
    ASSERT_TRUE(f.io->wait_for_completion(*resumed->second).has_value());
  }
  EXPECT_FALSE(c.pager->spill_in_progress());
  EXPECT_FALSE(changed->is_spilled());
  EXPECT_TRUE(changed->is_dirty());
  EXPECT_EQ(changed->get().bytes()[kPage - 1], uint8_t(before[kPage - 1] ^ 0xff));
  const Bytes log = c.get("p.db-wal");
  const uint64_t committed = f.shared->load_snapshot().max_frame;
  const std::vector<uint32_t> spilled = frame_pages(log, committed);
  const auto at = std::find(spilled.begin(), spilled.end(), n);
  ASSERT_NE(at, spilled.end()) << "page " << n << " has no spilled frame";
  const size_t offset = 32 + (committed + size_t(at - spilled.begin())) * (kPage + 24) + 24;
  EXPECT_TRUE(Bytes(log.begin() + offset, log.begin() + offset + kPage) == before)
      << "the frame of page " << n << " holds the change made during its write";

  ASSERT_TRUE(c.pager->add_dirty(changed).has_value());
  changed->get().as_ptr()[kPage - 1] ^= 0xff;
  c.commit();
  auto v = sqlite_view(c.get("p.db"), c.get("p.db-wal"));
  EXPECT_EQ(v.integrity, "ok");
  EXPECT_TRUE(v.rows == origin().rows) << first_difference(v.rows, origin().rows);
}

// Random writes through a 10-page cache bring the same pages back again and again after their
// spill: each is written over its earlier frame, so the transaction's frames name every page once.
// A crash at any write of that transaction (keeping none, half or all of the writes not yet synced),
// with I/O completing at once or held until the next step, leaves libsqlite3 and our own recovery
// reading the last commit, or the new one once its commit succeeded.
TEST(BTreeSpill, PagesSpilledAgainKeepOneFrameAndACrashAtAnyWriteKeepsTheLastCommit) {
  struct Run {
    Model first, second;
    bool committed = false;
    uint64_t writes = 0;
    Bytes db, wal;
    uint64_t before = 0;
  };
  auto run = [](std::optional<std::pair<uint64_t, int>> crash, bool held) {
    Run out;
    Files f;
    Conn c(f.io, f.shared, 10);
    out.first = write_tx(c, origin().rows, 41, 60);
    c.commit();
    out.before = f.shared->load_snapshot().max_frame;
    f.io->reset_counts();
    f.io->track_unsynced(true);
    f.io->set_pending(held);
    if (crash) {
      const int keep = crash->second;
      f.io->crash_at(FaultIO::Op::Write, crash->first,
                     [keep](uint64_t unsynced) { return keep == 0 ? 0 : keep == 1 ? unsynced / 2 : unsynced; });
    }
    out.second = out.first;
    bool failed = false;
    c.begin_write();
    {
      Writer w(c, 42);
      for (int i = 0; i < 900 && !failed; ++i) failed = !w.step(out.second);
    }
    if (!failed) {
      auto r = pager::commit_tx_blocking(*c.pager, kFull);
      out.committed = r.has_value();
      EXPECT_TRUE(r.has_value() || crash) << r.error().to_string();
    }
    if (!out.committed) pager::rollback_tx(*c.pager, true);
    f.io->set_pending(false);
    out.writes = f.io->count(FaultIO::Op::Write);
    if (crash) {
      EXPECT_EQ(f.io->crash_count(), 1u);
      // Reopened after the crash: our recovery reads what libsqlite3 reads.
      auto recovered = wal::WalFileShared::open_shared_if_exists(f.io, "p.db-wal", OpenFlags::None).value();
      Conn again(f.io, recovered, 10);
      const Model expected = out.committed ? out.second : out.first;
      const Model read = again.read_back();
      EXPECT_TRUE(read == expected) << first_difference(read, expected);
    }
    out.db = c.get("p.db");
    out.wal = c.get("p.db-wal");
    return out;
  };
  const Run plain = run(std::nullopt, false);
  ASSERT_TRUE(plain.committed);
  const std::vector<uint32_t> pages = frame_pages(plain.wal, plain.before);
  ASSERT_GT(pages.size(), 60u) << "the transaction spilled";
  std::vector<uint32_t> distinct = pages;
  std::sort(distinct.begin(), distinct.end());
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  EXPECT_EQ(pages.size(), distinct.size()) << "a page was appended to the log again";
  auto v = sqlite_view(plain.db, plain.wal);
  EXPECT_EQ(v.integrity, "ok");
  EXPECT_TRUE(v.rows == plain.second) << first_difference(v.rows, plain.second);

  ASSERT_GT(plain.writes, 10u);
  // Spread over the transaction, and the commit's last writes (repaired checksums, commit frame).
  std::vector<uint64_t> at;
  for (uint64_t n = 1; n < plain.writes - 2; n += std::max<uint64_t>(1, plain.writes / 12)) at.push_back(n);
  for (uint64_t n = plain.writes - 2; n <= plain.writes; ++n) at.push_back(n);
  const Run held = run(std::nullopt, true);
  ASSERT_TRUE(held.committed);
  const SqliteView held_view = sqlite_view(held.db, held.wal);
  EXPECT_EQ(held_view.integrity, "ok");
  EXPECT_TRUE(held_view.rows == held.second) << first_difference(held_view.rows, held.second);
  for (bool pending : {false, true}) {
    for (uint64_t n : at) {
      for (int keep : {0, 1, 2}) {
        SCOPED_TRACE(fmt::format("crash at write {} of {}, keeping {}/2 of the unsynced writes, held I/O {}", n,
                                 plain.writes, keep, pending));
        const Run r = run(std::make_pair(n, keep), pending);
        EXPECT_FALSE(r.committed) << "the commit's own writes come after the crash";
        const SqliteView after = sqlite_view(r.db, r.wal);
        EXPECT_EQ(after.integrity, "ok");
        EXPECT_TRUE(after.rows == r.first) << first_difference(after.rows, r.first);
      }
    }
  }
}

// Rows `first`, `first` + 1, ... with 1500-byte blobs, inserted in the open write transaction: each
// takes about three pages (an overflow page in the table and in the index, and its share of the
// leaves), so a few hundred make a commit of several batches of frames. The first error stops it
// and is returned.
std::optional<std::string> insert_big_rows(Conn& c, Model& m, int64_t first, int count) {
  BTreeCursor table(c.pager, origin().table_root);
  BTreeCursor index(c.pager, origin().index_root, index_info());
  for (int64_t id = first; id < first + count; ++id) {
    const int64_t a = id % 50;
    Bytes b = filler(1500, uint32_t(id));
    const ImmutableRecord row = row_record(a, b);
    const BTreeKey key = BTreeKey::table_rowid(id, &row);
    if (auto s = c.block([&] { return table.seek(SeekKey::TableRowId(id), SeekOp::GE(true)); }); !s)
      return "seek: " + s.error().to_string();
    if (auto w = c.block([&] { return table.insert(key); }); !w) return "insert: " + w.error().to_string();
    const ImmutableRecord entry = index_record(a, b, id);
    const BTreeKey ikey = BTreeKey::index_key(&entry);
    if (auto s = c.block([&] { return index.seek(SeekKey::IndexKey(entry), SeekOp::GE(true)); }); !s)
      return "index seek: " + s.error().to_string();
    if (auto w = c.block([&] { return index.insert(ikey); }); !w) return "index insert: " + w.error().to_string();
    m[id] = {a, std::move(b)};
  }
  return std::nullopt;
}

// A commit of several hundred pages is written in batches of frames, and only its last frame marks
// the commit: a crash at any write of the transaction (keeping none, half or all of the writes not
// yet synced), with every page still in the cache or many of them spilled to the log before the
// commit, leaves libsqlite3 and our own recovery reading the last commit whole, or the new one once
// its commit succeeded; never the first batches of it alone.
TEST(BTreeCommit, CrashAtAnyWriteOfACommitOfManyBatchesKeepsOneWholeState) {
  struct Case {
    const char* name;
    size_t cache_pages;
    bool spills;
  } cases[] = {{"every page cached", 100000, false}, {"pages spilled before the commit", 300, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    struct Run {
      Model first, second;
      bool committed = false;
      bool spilled = false;  // frames were written before the commit
      uint64_t writes = 0;
      uint64_t before = 0;
      Bytes db, wal;
    };
    auto run = [&](std::optional<std::pair<uint64_t, int>> crash) {
      Run out;
      Files f;
      Conn c(f.io, f.shared, k.cache_pages);
      out.first = origin().rows;
      out.before = f.shared->load_snapshot().max_frame;
      f.io->reset_counts();
      f.io->track_unsynced(true);
      if (crash) {
        const int keep = crash->second;
        f.io->crash_at(FaultIO::Op::Write, crash->first,
                       [keep](uint64_t unsynced) { return keep == 0 ? 0 : keep == 1 ? unsynced / 2 : unsynced; });
      }
      c.begin_write();
      out.second = out.first;
      const std::optional<std::string> failed = insert_big_rows(c, out.second, 10000, 260);
      EXPECT_TRUE(!failed || crash) << *failed;
      out.spilled = c.pager->wal()->get_max_frame() > out.before;
      if (!failed) {
        auto r = pager::commit_tx_blocking(*c.pager, kFull);
        out.committed = r.has_value();
        EXPECT_TRUE(r.has_value() || crash) << r.error().to_string();
      }
      if (!out.committed) pager::rollback_tx(*c.pager, true);
      out.writes = f.io->count(FaultIO::Op::Write);
      if (crash) {
        EXPECT_EQ(f.io->crash_count(), 1u);
        auto recovered = wal::WalFileShared::open_shared_if_exists(f.io, "p.db-wal", OpenFlags::None).value();
        Conn again(f.io, recovered, 100000);
        const Model expected = out.committed ? out.second : out.first;
        const Model read = again.read_back();
        EXPECT_TRUE(read == expected) << "our recovery: " << first_difference(read, expected);
      }
      out.db = c.get("p.db");
      out.wal = c.get("p.db-wal");
      return out;
    };
    const Run plain = run(std::nullopt);
    ASSERT_TRUE(plain.committed);
    ASSERT_EQ(plain.spilled, k.spills);
    const SqliteView v = sqlite_view(plain.db, plain.wal);
    EXPECT_EQ(v.integrity, "ok");
    EXPECT_TRUE(v.rows == plain.second) << first_difference(v.rows, plain.second);
    const std::vector<uint32_t> frames = frame_pages(plain.wal, plain.before);
    ASSERT_GT(frames.size(), 600u) << "the transaction's frames";
    ASSERT_GT(plain.writes, 2u);
    // Every write of the transaction (a batch, a spill, a sync's companions) when there are few,
    // else the first and last few and a stride between.
    std::vector<uint64_t> at;
    for (uint64_t n = 1; n <= plain.writes; ++n)
      if (plain.writes <= 40 || n <= 6 || n + 6 > plain.writes || n % (plain.writes / 12) == 0) at.push_back(n);
    for (uint64_t n : at) {
      for (int keep : {0, 1, 2}) {
        SCOPED_TRACE(fmt::format("crash at write {} of {}, keeping {}/2 of the unsynced writes", n, plain.writes, keep));
        const Run r = run(std::make_pair(n, keep));
        EXPECT_FALSE(r.committed) << "the commit's own writes come after the crash";
        const SqliteView after = sqlite_view(r.db, r.wal);
        EXPECT_EQ(after.integrity, "ok");
        EXPECT_TRUE(after.rows == r.first) << "libsqlite3: " << first_difference(after.rows, r.first);
      }
    }
  }
}

}  // namespace
}  // namespace vantu::core::storage::btree
