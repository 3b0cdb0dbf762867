// The operator-state table over a real pager and B-tree: weighted upserts against a model, pending
// I/O on every read, the file read back after a reopen and checked by libsqlite3, and the errors of
// damaged state rows.
#include "engine/incremental/persistence.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "engine/storage/btree/memory_db.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core::incremental {
namespace {

namespace peer = storage::testing_peer;
using storage::btree::testing::MemoryDb;
using Bytes = std::vector<uint8_t>;

Value blob(std::string_view s) { return Value::from_blob({reinterpret_cast<const uint8_t*>(s.data()), s.size()}); }

// A database made by libsqlite3 holding view v's state table (and `extra` SQL), with its roots.
struct StateFile {
  peer::TempDir dir;
  Bytes image;
  int64_t table_root = 0;
  int64_t index_root = 0;
  std::map<std::string, int64_t> roots;

  explicit StateFile(const std::string& extra = "") {
    const std::string path = dir.path() + "/state.db";
    {
      peer::Db lite(path, false);
      lite.exec("PRAGMA page_size=1024; PRAGMA journal_mode=DELETE");
      lite.exec(dbsp_state_table_sql("v"));
      if (!extra.empty()) lite.exec(extra);
      for (auto& r : lite.rows("SELECT name, rootpage FROM sqlite_schema")) roots[r[0].bytes] = r[1].i;
    }
    table_root = roots.at(dbsp_state_table_name("v"));
    index_root = roots.at("sqlite_autoindex_" + dbsp_state_table_name("v") + "_1");
    image = peer::read_file(path);
  }
};

// Runs `f` (a resumable call) to its end on the database's back end; counts the pending answers.
template <class F>
auto drive(MemoryDb& db, F&& f, int* pending = nullptr) -> decltype(f()) {
  for (;;) {
    auto r = f();
    if (!r || r->is_done()) return r;
    if (pending) ++*pending;
    auto& io = r->io();
    while (!io.completion.finished()) {
      if (!db.io->step()) ADD_FAILURE() << "back end did not step";
    }
  }
}

Bytes flushed_image(MemoryDb& db) {
  auto flushed = db.pager->flush_dirty_pages_blocking();
  EXPECT_TRUE(flushed.has_value()) << flushed.error().to_string();
  return db.file_image().value_or(Bytes());
}

// One keyed write: storage id, zset and element bytes, the value text (empty: NULL), the change.
struct Write {
  int64_t storage;
  std::string zset;
  std::string element;
  std::string value;
  int64_t weight;
};

Result<void> apply(MemoryDb& db, DbspStateCursors& cursors, const Write& w, int* pending = nullptr) {
  std::vector<Value> key{Value::integer(w.storage), blob(w.zset), blob(w.element)};
  std::vector<Value> row = key;
  row.push_back(w.value.empty() ? Value::null() : blob(w.value));
  WriteRow machine;
  auto r = drive(db, [&] { return machine.write_row(cursors, key, row, w.weight); }, pending);
  if (!r) return std::unexpected(r.error());
  EXPECT_STREQ(machine.state_name(), "Done");
  return {};
}

// The state rows as libsqlite3 reads them from `image`: "rowid:op/zset/element=value*weight;",
// after libsqlite3's integrity check (which also holds the index against the table).
std::string sqlite_rows(const std::string& dir, const Bytes& image) {
  const std::string path = dir + "/written.db";
  std::filesystem::remove(path);
  peer::write_file(path, image);
  peer::Db lite(path);
  std::string out = lite.scalar_text("PRAGMA integrity_check") + "|";
  for (auto& r : lite.rows("SELECT rowid, operator_id, zset_id, element_id, coalesce(value, 'NULL'), weight FROM " +
                           dbsp_state_table_name("v") + " ORDER BY rowid"))
    out += std::to_string(r[0].i) + ":" + std::to_string(r[1].i) + "/" + r[2].bytes + "/" + r[3].bytes + "=" +
           r[4].bytes + "*" + std::to_string(r[5].i) + ";";
  return out;
}

TEST(DbspState, NamesAndIndexDescriptor) {
  EXPECT_EQ(dbsp_state_table_name("v"), "__vantu_internal_dbsp_state_v1_v");
  EXPECT_EQ(dbsp_state_table_sql("a\"b"),
            "CREATE TABLE \"__vantu_internal_dbsp_state_v1_a\"\"b\" (operator_id INTEGER NOT NULL, zset_id BLOB NOT "
            "NULL, element_id BLOB NOT NULL, value BLOB, weight INTEGER NOT NULL, PRIMARY KEY (operator_id, zset_id, "
            "element_id))");
  EXPECT_EQ(dbsp_storage_id(3, 2), (3 << 16) | 2);
  schema::Index ix = create_dbsp_state_index(7);
  EXPECT_EQ(ix.name, "dbsp_state_pk");
  EXPECT_EQ(ix.table_name, "dbsp_state");
  EXPECT_EQ(ix.root_page, 7);
  ASSERT_EQ(ix.columns.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ix.columns[i].pos_in_table, i);
    EXPECT_EQ(ix.columns[i].order, SortOrder::Asc);
    EXPECT_FALSE(ix.columns[i].collation.has_value());
  }
  EXPECT_EQ(ix.columns[2].name, "element_id");
  EXPECT_TRUE(ix.unique && ix.has_rowid && !ix.ephemeral && !ix.where_clause && !ix.has_method());
}

// Scripts of writes and the rows they leave, as libsqlite3 reads them.
TEST(DbspState, WriteRowAppliesWeightedChanges) {
  struct Case {
    const char* name;
    std::vector<Write> writes;
    const char* rows;
  } cases[] = {
      {"new key", {{65536, "g", "e", "s1", 1}}, "ok|1:65536/g/e=s1*1;"},
      {"existing key adds and takes the new value", {{1, "g", "e", "s1", 1}, {1, "g", "e", "s2", 2}},
       "ok|1:1/g/e=s2*3;"},
      {"sum reaching 0 removes row and entry", {{1, "g", "e", "s1", 1}, {1, "g", "e", "", -1}}, "ok|"},
      {"sum below 0 removes the row", {{1, "g", "e", "s1", 2}, {1, "g", "e", "", -5}}, "ok|"},
      {"withdrawal of an absent key leaves nothing", {{1, "g", "e", "s1", -1}, {1, "g", "f", "s1", 0}}, "ok|"},
      {"NULL value", {{1, "g", "e", "", 1}}, "ok|1:1/g/e=NULL*1;"},
      {"keys differ in each column",
       {{1, "g", "e", "a", 1}, {2, "g", "e", "b", 1}, {1, "h", "e", "c", 1}, {1, "g", "f", "d", 1}},
       "ok|1:1/g/e=a*1;2:2/g/e=b*1;3:1/h/e=c*1;4:1/g/f=d*1;"},
      {"deleted last row id is handed out again",
       {{1, "g", "a", "x", 1}, {1, "g", "b", "x", 1}, {1, "g", "c", "x", 1}, {1, "g", "c", "", -1},
        {1, "g", "d", "y", 1}},
       "ok|1:1/g/a=x*1;2:1/g/b=x*1;3:1/g/d=y*1;"},
      {"emptied and refilled", {{1, "g", "e", "a", 1}, {1, "g", "e", "", -1}, {1, "g", "e", "b", 1}},
       "ok|1:1/g/e=b*1;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StateFile file;
    MemoryDb db(file.image);
    ASSERT_TRUE(db.pager);
    auto cursors = open_dbsp_state_cursors(db.pager, file.table_root, file.index_root);
    ASSERT_TRUE(cursors);
    for (const Write& w : c.writes) {
      auto r = apply(db, *cursors, w);
      ASSERT_TRUE(r) << r.error().to_string();
    }
    EXPECT_EQ(sqlite_rows(file.dir.path(), flushed_image(db)), c.rows);
  }
}

// Thousands of keys (the trees split and merge) against a model, once with every read held
// pending: both runs leave the same rows; a reopened pager reads them back, libsqlite3 too.
TEST(DbspState, ManyWritesMatchTheModelWithAndWithoutPendingIO) {
  std::vector<Write> writes;
  std::map<std::tuple<int64_t, std::string, std::string>, std::pair<std::string, int64_t>> model;
  uint64_t seed = 12345;
  auto next = [&] {
    seed = seed * 6364136223846793005ull + 1442695040888963407ull;
    return seed >> 33;
  };
  for (int i = 0; i < 3000; ++i) {
    Write w{int64_t(next() % 3) << 16, "zset" + std::to_string(next() % 7), "element-" + std::to_string(next() % 150),
            std::string(size_t(next() % 40), char('a' + next() % 26)), int64_t(next() % 5) - 2};
    writes.push_back(w);
    auto k = std::make_tuple(w.storage, w.zset, w.element);
    auto it = model.find(k);
    if (it == model.end()) {
      if (w.weight >= 1) model[k] = {w.value, w.weight};
    } else if (it->second.second + w.weight < 1) {
      model.erase(it);
    } else {
      it->second = {w.value, it->second.second + w.weight};
    }
  }
  StateFile file;
  std::string seen[2];
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "pending I/O" : "direct");
    MemoryDb db(file.image, 16, hold);
    ASSERT_TRUE(db.pager);
    auto cursors = open_dbsp_state_cursors(db.pager, file.table_root, file.index_root);
    ASSERT_TRUE(cursors);
    int pending = 0;
    for (const Write& w : writes) {
      auto r = apply(db, *cursors, w, &pending);
      ASSERT_TRUE(r) << r.error().to_string();
    }
    if (hold) {
      EXPECT_GT(pending, 100);
    }
    Bytes image = flushed_image(db);
    seen[hold] = sqlite_rows(file.dir.path(), image);

    // Reopened: every model key reads back through the index with its value and weight.
    MemoryDb again(image);
    auto reread = open_dbsp_state_cursors(again.pager, file.table_root, file.index_root);
    ASSERT_TRUE(reread);
    size_t found = 0;
    for (auto& [k, vw] : model) {
      auto key = ImmutableRecord::from_values(
          std::vector<Value>{Value::integer(std::get<0>(k)), blob(std::get<1>(k)), blob(std::get<2>(k))});
      auto s = again.block([&] { return reread->index_cursor->seek(SeekKey::IndexKey(*key), SeekOp::GE(true)); });
      ASSERT_TRUE(s);
      if (*s == SeekResult::TryAdvance) {
        ASSERT_TRUE(again.block([&] { return reread->index_cursor->next(); }));
      }
      ASSERT_NE(*s, SeekResult::NotFound);
      const ImmutableRecord* entry = *again.block([&] { return reread->index_cursor->record(); });
      const int64_t rowid = entry->get_value(3)->as_integer();
      ASSERT_EQ(*again.block([&] { return reread->table_cursor->seek(SeekKey::TableRowId(rowid), SeekOp::GE(true)); }),
                SeekResult::Found);
      const ImmutableRecord* rec = *again.block([&] { return reread->table_cursor->record(); });
      ValueRef value = *rec->get_value(3);
      EXPECT_EQ(vw.first.empty() ? std::string("NULL") : std::string(value.as_blob().begin(), value.as_blob().end()),
                vw.first.empty() ? "NULL" : vw.first);
      EXPECT_EQ(rec->get_value(4)->as_integer(), vw.second);
      ++found;
    }
    EXPECT_EQ(found, model.size());
  }
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_TRUE(seen[0].starts_with("ok|")) << seen[0].substr(0, 200);
  EXPECT_EQ(size_t(std::count(seen[0].begin(), seen[0].end(), ';')), model.size());
}

// Damaged state rows are errors with the texts of the table, never a crash. The second index is a
// copy of the key index whose entries point at rows the state table does not hold.
TEST(DbspState, DamagedRowsAreErrors) {
  const std::string t = "\"" + dbsp_state_table_name("v") + "\"";
  StateFile file("INSERT INTO " + t +
                 " VALUES (1, x'67', x'61', NULL, 'heavy'), (1, x'67', x'62', NULL, 2);"
                 "CREATE TABLE other(operator_id, zset_id, element_id, value, weight, "
                 "PRIMARY KEY (operator_id, zset_id, element_id));"
                 "INSERT INTO other(rowid, operator_id, zset_id, element_id, weight) VALUES (9, 1, x'67', x'63', 1)");
  struct Case {
    const char* element;
    bool foreign_index;
    const char* error;
  } cases[] = {
      {"a", false, "Internal error: Invalid weight value in storage"},
      {"c", true, "Internal error: Index points to non-existent table row"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    MemoryDb db(file.image);
    const int64_t index_root = c.foreign_index ? file.roots.at("sqlite_autoindex_other_1") : file.index_root;
    auto cursors = open_dbsp_state_cursors(db.pager, file.table_root, index_root);
    ASSERT_TRUE(cursors);
    auto r = apply(db, *cursors, {1, "g", c.element, "", 1});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // A row without its weight column.
  StateFile short_row("CREATE TABLE four(a, b, c, d); INSERT INTO four VALUES (1, x'67', x'61', NULL);"
                      "INSERT INTO " + t + " VALUES (1, x'67', x'61', NULL, 1)");
  MemoryDb db(short_row.image);
  auto cursors = open_dbsp_state_cursors(db.pager, short_row.roots.at("four"), short_row.index_root);
  auto r = apply(db, *cursors, {1, "g", "a", "", 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Internal error: No weight value found in storage");
}

TEST(DbspState, ReadRecordGivesTheStoredValue) {
  const std::string t = "\"" + dbsp_state_table_name("v") + "\"";
  StateFile file("INSERT INTO " + t + "(rowid, operator_id, zset_id, element_id, value, weight) VALUES "
                 "(1, 1, x'67', x'61', NULL, 1), (2, 1, x'67', x'62', x'0102', 1), (3, 1, x'67', x'63', 'text', 1)");
  struct Case {
    int64_t rowid;
    const char* result;
  } cases[] = {
      {1, "NULL"}, {2, "blob 2"}, {4, "none"}, {3, "Parse error: Value in aggregator not blob or null"}};
  MemoryDb db(file.image, 64, true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rowid);
    storage::btree::BTreeCursor cursor(db.pager, file.table_root);
    ReadRecord read;
    int pending = 0;
    auto r = drive(db, [&] { return read.read_record(SeekKey::TableRowId(c.rowid), cursor); }, &pending);
    std::string got = !r                  ? r.error().to_string()
                      : !r->value()       ? "none"
                      : r->value()->is_null() ? "NULL"
                                          : "blob " + std::to_string(r->value()->as_blob().size());
    EXPECT_EQ(got, c.result);
    if (r) {
      // A finished read answers again without touching the cursor.
      auto again = read.read_record(SeekKey::TableRowId(99), cursor);
      ASSERT_TRUE(again && again->is_done());
      EXPECT_EQ(again->value().has_value(), r->value().has_value());
    }
  }
}

}  // namespace
}  // namespace vantu::core::incremental
