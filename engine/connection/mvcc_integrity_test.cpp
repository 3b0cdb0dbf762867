// integrity_check on an MVCC database compares every table's rows with its indexes' entries through
// the store, for tables and indexes made since the last checkpoint (known by MVCC ids) as for those
// the file holds: index entries damaged straight through the store are reported, before and after
// a reopen replays them from the logical log.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/io/unix.hpp"
#include "engine/mvcc/database/store.hpp"
#include "engine/mvcc/persistent_storage/log_writer.hpp"
#include "engine/schema/schema.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/types/compare.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
using test_sql::exec;
// WITHOUT ROWID tables, which these checks cover, are an opt-in feature of the engine.
std::shared_ptr<Connection> open_conn(const std::string& path) {
  return test_sql::connect(test_sql::open_db(path, DatabaseOpts{.without_rowid = true}));
}
using test_sql::rows;

// Commits, straight through the store and without any table row asking for it, the addition of
// the entry `values` (the indexed values, then the rowid) to the index `name`, or its removal.
void damage_index(const std::shared_ptr<Connection>& conn, const std::string& name, std::vector<Value> values, bool add) {
  auto store = conn->db()->mv_store();
  ASSERT_TRUE(store);
  std::shared_ptr<const schema::Index> index;
  for (const auto& [table, list] : conn->schema()->indexes)
    for (const auto& i : list)
      if (i->name == name) index = i;
  ASSERT_TRUE(index) << name;
  // The id the store knows the index by: the one its root page maps to (an index made under MVCC
  // keeps its id once a checkpoint gave it a B-tree).
  const mvcc::MVTableId id =
      store->try_get_table_id_from_root_page_at(index->root_page, UINT64_MAX).value_or(-index->root_page);
  auto rec = ImmutableRecord::from_values(std::span<const Value>(values));
  ASSERT_TRUE(rec);
  auto key = std::make_shared<const mvcc::SortableIndexKey>(
      mvcc::SortableIndexKey{std::move(*rec), std::make_shared<const IndexInfo>(IndexInfo::new_from_index(*index))});
  const uint64_t tx = store->begin_tx().value();
  if (add) {
    ASSERT_TRUE(store->insert_index_entry(tx, id, key).has_value());
  } else {
    auto gone = store->delete_index_entry(tx, id, *key);
    ASSERT_TRUE(gone.has_value()) << gone.error().to_string();
    // An entry only the index's B-tree holds is hidden.
    if (!*gone) { ASSERT_TRUE(store->insert_index_tombstone(tx, id, key).has_value()); }
  }
  auto m = store->commit_tx(tx);
  for (;;) {
    auto r = m.poll();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    if (r->is_io()) {
      ASSERT_TRUE(store->durable->io()->wait_for_completion(std::move(*r).take_io().completion).has_value());
      continue;
    }
    if (r->value()) break;
  }
}

TEST(MvccIntegrityCheck, ComparesRowsWithIndexesMadeBeforeAndAfterACheckpoint) {
  struct Case {
    const char* name;
    const char* index;
    std::vector<Value> entry;
    bool add;
    const char* want;
  } cases[] = {
      {"stray entry, index made after the checkpoint", "t_c", {Value::integer(77), Value::integer(9)}, true,
       "wrong # of entries in index t_c;"},
      {"missing entry, index made after the checkpoint", "t_c", {Value::integer(200), Value::integer(2)}, false,
       "row 2 missing from index t_c;wrong # of entries in index t_c;"},
      {"missing entry, index made before the checkpoint", "t_b", {Value::integer(20), Value::integer(2)}, false,
       "row 2 missing from index t_b;wrong # of entries in index t_b;"},
      {"missing entry of a row written after the checkpoint", "t_b", {Value::integer(40), Value::integer(4)}, false,
       "row 4 missing from index t_b;wrong # of entries in index t_b;"},
      {"duplicate in a unique index of a table made after the checkpoint", "sqlite_autoindex_u_1",
       {Value::from_text("p"), Value::integer(5)}, true,
       "non-unique entry in index sqlite_autoindex_u_1;wrong # of entries in index sqlite_autoindex_u_1;"},
      {"stray entry in an index of a table made after the checkpoint", "u_y", {Value::integer(1), Value::integer(5)}, true,
       "wrong # of entries in index u_y;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer::TempDir dir;
    const std::string path = dir.path() + "/i.db";
    {
      auto conn = open_conn(path);
      ASSERT_EQ(rows(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
      ASSERT_EQ(exec(conn, "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c); CREATE INDEX t_b ON t(b);"
                           "INSERT INTO t VALUES (1, 10, 100), (2, 20, 200), (3, 30, 300)"),
                "ok");
      ASSERT_EQ(rows(conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0,0,0;");
      ASSERT_EQ(exec(conn, "CREATE INDEX t_c ON t(c); INSERT INTO t VALUES (4, 40, 400);"
                           "CREATE TABLE u(x UNIQUE, y); CREATE INDEX u_y ON u(y); INSERT INTO u VALUES ('p', 1), ('q', 2);"
                           "CREATE INDEX t_expr ON t(b + c) WHERE a > 1;"
                           "CREATE TABLE w(k TEXT PRIMARY KEY, v) WITHOUT ROWID; INSERT INTO w VALUES ('b', 1), ('a', 2)"),
                "ok");
      ASSERT_EQ(rows(conn, "PRAGMA integrity_check"), "ok;");
      damage_index(conn, c.index, c.entry, c.add);
      EXPECT_EQ(rows(conn, "PRAGMA integrity_check"), c.want);
    }
    auto again = open_conn(path);
    EXPECT_EQ(rows(again, "PRAGMA integrity_check"), c.want) << "after the log is replayed";
  }
}

// WITHOUT ROWID tables under MVCC, made before the switch (rows in the file) and after it (rows in
// the store), with rows in both: a scan and integrity_check read them, before and after a
// checkpoint and a reopen.
TEST(MvccIntegrityCheck, WithoutRowidTablesScanAndCheckThroughTheStore) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/w.db";
  const std::string want_old = "a,2;b,1;c,5;", want_new = "x,1;y,2;";
  {
    auto conn = open_conn(path);
    ASSERT_EQ(exec(conn, "CREATE TABLE old(k TEXT PRIMARY KEY, v) WITHOUT ROWID; INSERT INTO old VALUES ('b', 1), ('a', 2)"), "ok");
    ASSERT_EQ(rows(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
    ASSERT_EQ(exec(conn, "INSERT INTO old VALUES ('c', 5);"
                         "CREATE TABLE new(k TEXT PRIMARY KEY, v) WITHOUT ROWID; INSERT INTO new VALUES ('y', 2), ('x', 1)"),
              "ok");
    EXPECT_NE(exec(conn, "INSERT INTO old VALUES ('a', 7)"), "ok") << "a duplicate key is refused";
    for (int round = 0; round < 2; round++) {
      SCOPED_TRACE(round == 0 ? "before the checkpoint" : "after the checkpoint");
      EXPECT_EQ(rows(conn, "SELECT * FROM old"), want_old);
      EXPECT_EQ(rows(conn, "SELECT * FROM new"), want_new);
      EXPECT_EQ(rows(conn, "PRAGMA integrity_check"), "ok;");
      ASSERT_EQ(rows(conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0,0,0;");
    }
  }
  auto again = open_conn(path);
  EXPECT_EQ(rows(again, "SELECT * FROM old"), want_old);
  EXPECT_EQ(rows(again, "SELECT * FROM new"), want_new);
  EXPECT_EQ(rows(again, "PRAGMA integrity_check"), "ok;");
}

// The row checks (NOT NULL, CHECK) of integrity_check and quick_check reach the rows of a table
// made since the last checkpoint: a row written straight into the store that breaks both is
// reported by each.
TEST(MvccIntegrityCheck, RowChecksReachTablesMadeSinceTheCheckpoint) {
  peer::TempDir dir;
  auto conn = open_conn(dir.path() + "/r.db");
  ASSERT_EQ(rows(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
  ASSERT_EQ(exec(conn, "CREATE TABLE n(x NOT NULL, y CHECK (y > 0)); INSERT INTO n VALUES (1, 1)"), "ok");
  ASSERT_EQ(rows(conn, "PRAGMA quick_check"), "ok;");
  auto table = conn->schema()->get_btree_table("n");
  ASSERT_TRUE(table);
  ASSERT_LT(table->root_page, 0) << "known by its MVCC id";
  auto store = conn->db()->mv_store();
  const std::vector<Value> bad{Value::null(), Value::integer(-1)};
  auto rec = ImmutableRecord::from_values(std::span<const Value>(bad)).value();
  auto payload = rec.get_payload();
  const uint64_t tx = store->begin_tx().value();
  ASSERT_TRUE(store->insert(tx, mvcc::Row::new_table_row(mvcc::RowID{table->root_page, 2},
                                                         std::vector<uint8_t>(payload.begin(), payload.end()), 2))
                  .has_value());
  auto m = store->commit_tx(tx);
  for (;;) {
    auto r = m.poll();
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    if (r->is_io()) {
      ASSERT_TRUE(store->durable->io()->wait_for_completion(std::move(*r).take_io().completion).has_value());
      continue;
    }
    if (r->value()) break;
  }
  EXPECT_EQ(rows(conn, "SELECT count(*) FROM n"), "2;");
  for (const char* pragma : {"PRAGMA integrity_check", "PRAGMA quick_check"})
    EXPECT_EQ(rows(conn, pragma), "NULL value in n.x;CHECK constraint failed in n;") << pragma;
}

}  // namespace
}  // namespace vantu::core
