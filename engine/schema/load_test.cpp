// Loading catalogs from files SQLite wrote: every table's columns, indexes (with their key
// columns) and foreign keys match what libsqlite3's PRAGMAs report; objects that cannot be loaded
// leave the open working and refuse writes to the tables they guard.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <span>

#include "engine/schema/test_support.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/util/ascii.hpp"

namespace vantu::core::schema {
namespace {

using storage::testing_peer::Db;
using storage::testing_peer::PeerValue;
using storage::testing_peer::TempDir;
using testing::load_image;

std::string text(const PeerValue& v) { return v.type == SQLITE_NULL ? "<null>" : v.bytes; }
std::string squeeze(std::string s) {
  std::erase(s, ' ');
  for (char& c : s) c = char(fold_ascii_byte(uint8_t(c)));
  return s;
}
std::string lower(std::string s) {
  for (char& c : s) c = char(fold_ascii_byte(uint8_t(c)));
  return s;
}
const char* action(parser::ast::RefAct a) {
  switch (a) {
    case parser::ast::RefAct::SetNull: return "SET NULL";
    case parser::ast::RefAct::SetDefault: return "SET DEFAULT";
    case parser::ast::RefAct::Cascade: return "CASCADE";
    case parser::ast::RefAct::Restrict: return "RESTRICT";
    default: return "NO ACTION";
  }
}
std::string coll_name(const std::optional<CollationSeq>& c) {
  if (!c || c->kind() == CollationSeq::Kind::Binary) return "BINARY";
  if (c->kind() == CollationSeq::Kind::NoCase) return "NOCASE";
  if (c->kind() == CollationSeq::Kind::Rtrim) return "RTRIM";
  return c->name();
}

// Compares every table, index, view and foreign key of `s` with what libsqlite3 reports for `path`.
void expect_matches_sqlite(const Schema& s, const std::string& path) {
  Db db(path);
  size_t tables = 0;
  for (const auto& row : db.rows("SELECT type, name FROM sqlite_schema WHERE type IN ('table','view')")) {
    const std::string kind = text(row[0]), name = text(row[1]);
    if (name.starts_with("sqlite_")) continue;
    SCOPED_TRACE(name);
    std::vector<Column> cols;
    if (kind == "table") {
      auto t = s.get_btree_table(name);
      ASSERT_TRUE(t) << "table missing";
      EXPECT_EQ(t->name, name);
      ++tables;
      cols = t->columns;
      // Columns, their declared types, NOT NULL, primary-key positions and generated kinds.
      auto info = db.rows("SELECT name, type, \"notnull\", pk, hidden, dflt_value FROM pragma_table_xinfo('" + name + "')");
      ASSERT_EQ(info.size(), cols.size());
      for (size_t i = 0; i < cols.size(); ++i) {
        SCOPED_TRACE(text(info[i][0]));
        const Column& c = cols[i];
        EXPECT_EQ(c.name.value_or(""), text(info[i][0]));
        std::string ty = c.ty_str;
        if (!c.ty_params.empty()) {
          ty += "(";
          for (size_t p = 0; p < c.ty_params.size(); ++p) ty += (p ? "," : "") + testing::describe(c.ty_params[p]);
          ty += ")";
        }
        EXPECT_EQ(squeeze(ty), squeeze(text(info[i][1])));
        EXPECT_EQ(c.notnull() ? 1 : 0, info[i][2].i);
        int64_t pk = 0;
        for (size_t k = 0; k < t->primary_key_columns.size(); ++k)
          if (eq_ignore_ascii_case(t->primary_key_columns[k].first, *c.name)) pk = int64_t(k + 1);
        EXPECT_EQ(pk, info[i][3].i);
        EXPECT_EQ(c.is_generated() ? 2 : 0, info[i][4].i == 3 ? 0 : info[i][4].i);
        EXPECT_EQ(c.default_.has_value(), info[i][5].type != SQLITE_NULL);
      }
      // Indexes and their key columns.
      std::set<std::string> want_idx, got_idx;
      for (const auto& ir : db.rows("SELECT name, \"unique\", partial FROM pragma_index_list('" + name + "')")) {
        want_idx.insert(lower(text(ir[0])) + (ir[1].i ? " unique" : "") + (ir[2].i ? " partial" : ""));
        auto list = s.get_indices(name);
        auto found = std::find_if(list.begin(), list.end(), [&](const auto& i) { return eq_ignore_ascii_case(i->name, text(ir[0])); });
        ASSERT_NE(found, list.end()) << text(ir[0]);
        auto keys = db.rows("SELECT cid, name, \"desc\", coll FROM pragma_index_xinfo('" + text(ir[0]) + "') WHERE key");
        ASSERT_EQ(keys.size(), (*found)->columns.size()) << text(ir[0]);
        for (size_t k = 0; k < keys.size(); ++k) {
          const IndexColumn& ic = (*found)->columns[k];
          EXPECT_EQ(ic.expr ? -2 : int64_t(ic.pos_in_table), keys[k][0].i) << text(ir[0]);
          if (!ic.expr) {
            EXPECT_TRUE(eq_ignore_ascii_case(ic.name, text(keys[k][1]))) << text(ir[0]);
          }
          EXPECT_EQ(ic.order == SortOrder::Desc ? 1 : 0, keys[k][2].i) << text(ir[0]);
          EXPECT_TRUE(eq_ignore_ascii_case(coll_name(ic.collation), text(keys[k][3]))) << text(ir[0]);
        }
      }
      for (const auto& i : s.get_indices(name))
        got_idx.insert(lower(i->name) + (i->unique ? " unique" : "") + (i->where_clause ? " partial" : ""));
      EXPECT_EQ(got_idx, want_idx);
      // Foreign keys, as sets of (parent, child columns, parent columns, actions).
      std::map<int64_t, std::string> want_fk;
      for (const auto& fr : db.rows("SELECT id, \"table\", \"from\", \"to\", on_update, on_delete FROM pragma_foreign_key_list('" +
                                    name + "') ORDER BY id, seq")) {
        std::string& d = want_fk[fr[0].i];
        if (d.empty()) d = text(fr[1]) + " upd=" + text(fr[4]) + " del=" + text(fr[5]) + ":";
        d += " " + text(fr[2]) + "->" + text(fr[3]);
      }
      std::multiset<std::string> want, got;
      for (const auto& [id, d] : want_fk) want.insert(d);
      for (const auto& f : t->foreign_keys) {
        std::string d = f->parent_table + " upd=" + action(f->on_update) + " del=" + action(f->on_delete) + ":";
        for (size_t k = 0; k < f->child_columns.size(); ++k)
          d += " " + f->child_columns[k] + "->" + (f->parent_columns.empty() ? "<null>" : f->parent_columns[k]);
        got.insert(d);
      }
      EXPECT_EQ(got, want);
    } else {
      auto v = s.get_view(name);
      ASSERT_TRUE(v) << "view missing: " << (s.unusable_objects.contains(lower(name)) ? s.unusable_objects.at(lower(name)) : "");
      auto info = db.rows("SELECT name, type FROM pragma_table_info('" + name + "')");
      ASSERT_EQ(info.size(), v->columns.size());
      for (size_t i = 0; i < info.size(); ++i) {
        EXPECT_EQ(v->columns[i].name.value_or(""), text(info[i][0]));
        EXPECT_EQ(v->columns[i].ty_str, text(info[i][1]));
      }
    }
  }
  EXPECT_GT(tables, 0u);
  auto triggers = db.rows("SELECT name, tbl_name FROM sqlite_schema WHERE type = 'trigger'");
  for (const auto& tr : triggers) EXPECT_TRUE(s.get_trigger(text(tr[0]))) << text(tr[0]);
}

TEST(LoadSchema, ChinookMatchesSqlite) {
  const std::string path = std::string(VANTU_SHARED_DIR) + "/fixtures/chinook.sqlite";
  for (bool hold : {false, true}) {
    auto s = load_image(storage::testing_peer::read_file(path), hold);
    ASSERT_TRUE(s) << s.error().to_string();
    expect_matches_sqlite(*s, path);
    EXPECT_TRUE(s->unusable_objects.empty());
    EXPECT_TRUE(s->write_refused_tables.empty());
    auto album = s->get_btree_table("ALBUM");
    ASSERT_TRUE(album);
    EXPECT_TRUE(album->columns[0].is_rowid_alias());  // INTEGER with a table PRIMARY KEY
  }
}

struct Fixture {
  const char* name;
  const char* sql;
  const char* refused = nullptr;  // the one table loaded with writes refused, if any
};

const Fixture kFixtures[] = {
    {"views stored before their tables",
     "CREATE TABLE base(a INTEGER PRIMARY KEY, b TEXT, c REAL);"
     "CREATE VIEW v1 AS SELECT a, b AS bee, c * 2 FROM base;"
     "CREATE VIEW v0 AS SELECT * FROM v1 JOIN other USING (a);"
     "CREATE TABLE other(a INT, z BLOB);"
     "DROP TABLE base; CREATE TABLE base(a INTEGER PRIMARY KEY, b TEXT, c REAL);"
     "CREATE VIEW vfirst AS SELECT y, x AS ex FROM v2;"
     "CREATE VIEW v2(x, y) AS SELECT b, a FROM base;"
     "CREATE VIEW v3 AS SELECT a, a, base.a FROM base;"},
    {"without rowid and unique sets",
     "CREATE TABLE w(a TEXT, b UNIQUE, c, PRIMARY KEY(a, c), UNIQUE(c COLLATE nocase), UNIQUE(c)) WITHOUT ROWID;"
     "CREATE TABLE w2(k TEXT PRIMARY KEY, v) WITHOUT ROWID;"
     "CREATE TABLE w3(x UNIQUE, y, PRIMARY KEY(x)) WITHOUT ROWID;"
     "CREATE TABLE u(x UNIQUE, y, UNIQUE(x) ON CONFLICT REPLACE, UNIQUE(x COLLATE nocase), UNIQUE(y DESC), UNIQUE(y));"
     "CREATE TABLE r(id INTEGER PRIMARY KEY, s TEXT UNIQUE, n TEXT COLLATE nocase UNIQUE);"},
    {"generated columns",
     "CREATE TABLE g(a INT, b INT, c AS (a + b), d INT GENERATED ALWAYS AS (c * 2) VIRTUAL, e AS (a - 1) STORED);"
     "CREATE TABLE h(a INT, b AS (a * 3), c AS (b + a) VIRTUAL);",
     "g"},
    {"standalone DEFERRABLE", "CREATE TABLE t(a REFERENCES p DEFERRABLE, b REFERENCES p(x) NOT DEFERRABLE);"},
    {"triggers and foreign keys",
     "CREATE TABLE parent(id INTEGER PRIMARY KEY, code TEXT UNIQUE, x, y, UNIQUE(x, y));"
     "CREATE TABLE child(id INTEGER PRIMARY KEY, pid INT REFERENCES parent ON DELETE CASCADE,"
     " pcode TEXT REFERENCES parent(code) ON UPDATE SET NULL DEFERRABLE INITIALLY DEFERRED, px, py,"
     " FOREIGN KEY(px, py) REFERENCES parent(x, y) ON DELETE RESTRICT ON UPDATE SET DEFAULT);"
     "CREATE TABLE log(msg TEXT);"
     "CREATE TRIGGER child_ins AFTER INSERT ON child BEGIN INSERT INTO log VALUES ('ins ' || new.id); END;"
     "CREATE TRIGGER child_upd BEFORE UPDATE OF pid ON child FOR EACH ROW WHEN new.pid > 0 BEGIN SELECT 1; END;"},
    {"mixed-case names and indexes",
     "CREATE TABLE \"My Table\"(\"Key Col\" INTEGER PRIMARY KEY AUTOINCREMENT, MixedCase TEXT, [Brack] NUMERIC(10,2));"
     "CREATE INDEX \"Idx Mixed\" ON \"My Table\"(MixedCase COLLATE NOCASE DESC, Brack);"
     "CREATE UNIQUE INDEX Partial_Idx ON \"My Table\"(Brack) WHERE Brack > 0;"
     "CREATE INDEX ExprIdx ON \"My Table\"(lower(MixedCase), \"Key Col\");"
     "CREATE TABLE CamelTable(Id INT, Name VARCHAR(30) NOT NULL DEFAULT 'x', PRIMARY KEY(Id DESC, Name));"},
};

// Texts SQLite stores that the parser does not read yet (each waits for its parser fix).
// Column forms SQLite stores as the user typed them. A type written `[VARCHAR](10)` is left out: SQLite
// reports it as "VARCHAR](10" (its dequoting stops at the first bracket), where we keep VARCHAR(10).
const Fixture kTypedAsWritten[] = {
    {"REFERENCES followed by NOT NULL", "CREATE TABLE p(id INTEGER PRIMARY KEY); CREATE TABLE t(a INT REFERENCES p(id) NOT NULL);"},
    {"trailing CONSTRAINT names", "CREATE TABLE t(a INT CONSTRAINT x, b, CONSTRAINT c PRIMARY KEY(a), CONSTRAINT trailing);"},
    {"columns named without and generated", "CREATE TABLE t(a, without INT, generated TEXT);"},
    {"bracketed type names", "CREATE TABLE t(a [big int], c [select]);"},
};

void load_fixtures(std::span<const Fixture> fixtures) {
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.name);
    TempDir dir;
    const std::string path = dir.path() + "/f.db";
    {
      Db db(path, false);
      db.exec(f.sql);
    }
    auto s = load_image(storage::testing_peer::read_file(path));
    ASSERT_TRUE(s) << s.error().to_string();
    for (const auto& [name, reason] : s->unusable_objects) EXPECT_EQ(name, f.refused ? f.refused : "") << reason;
    EXPECT_EQ(s->write_refused_tables.size(), f.refused ? 1u : 0u);
    expect_matches_sqlite(*s, path);
  }
}

TEST(LoadSchema, SqliteFixturesMatchSqlite) { load_fixtures(kFixtures); }

TEST(LoadSchema, ColumnFormsAsWrittenMatchSqlite) { load_fixtures(kTypedAsWritten); }

TEST(LoadSchema, SequencesAndAutoincrement) {
  TempDir dir;
  const std::string path = dir.path() + "/s.db";
  {
    Db db(path, false);
    db.exec("CREATE TABLE __vantu_internal_seq_Orders(value INTEGER PRIMARY KEY, is_called INTEGER, start INTEGER,"
            " inc INTEGER, min INTEGER, max INTEGER, cycle INTEGER);"
            "INSERT INTO __vantu_internal_seq_Orders VALUES (7, 1, 5, 2, 1, 100, 1);"
            "CREATE TABLE __vantu_internal_seq_empty(value INTEGER PRIMARY KEY, is_called INTEGER, start INTEGER,"
            " inc INTEGER, min INTEGER, max INTEGER, cycle INTEGER);"
            "CREATE TABLE Items(id INTEGER PRIMARY KEY AUTOINCREMENT, v);");
  }
  auto s = load_image(storage::testing_peer::read_file(path));
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), "Corrupt database: internal sequence backing table for \"empty\" is empty; the "
                                   "descriptor metadata row must always be present");
  {
    Db db(path, false);
    db.exec("INSERT INTO __vantu_internal_seq_empty VALUES (0, 0, 1, 1, 1, 9, 0)");
  }
  s = load_image(storage::testing_peer::read_file(path));
  ASSERT_TRUE(s) << s.error().to_string();
  auto seq = s->get_sequence("ORDERS");
  ASSERT_TRUE(seq);
  EXPECT_EQ(seq->start, 5);
  EXPECT_EQ(seq->increment, 2);
  EXPECT_EQ(seq->max_value, 100);
  EXPECT_TRUE(seq->cycle);
  EXPECT_TRUE(s->get_sequence("__vantu_internal_autoincrement_items"));
}

// A file with many objects of every kind, named in mixed case: each is found by its name in any
// case, as the kind it is.
TEST(LoadSchema, ManyObjectsFoundByNameInAnyCase) {
  TempDir dir;
  const std::string path = dir.path() + "/many.db";
  constexpr int kTables = 400;
  {
    std::string sql = "BEGIN;";
    for (int i = 0; i < kTables; ++i)
      sql += fmt::format("CREATE TABLE Tab{0}(id INTEGER PRIMARY KEY, a TEXT UNIQUE, b INT);"
                         "CREATE INDEX Idx{0} ON Tab{0}(b); CREATE VIEW View{0} AS SELECT a FROM Tab{0};"
                         "CREATE TRIGGER Trg{0} AFTER INSERT ON Tab{0} BEGIN SELECT 1; END;",
                         i);
    Db db(path, false);
    db.exec(sql + "COMMIT;");
  }
  auto s = load_image(storage::testing_peer::read_file(path));
  ASSERT_TRUE(s) << s.error().to_string();
  for (int i = 0; i < kTables; i += 37) {
    const struct {
      std::string name;
      std::optional<SchemaObjectType> kind;
    } cases[] = {{fmt::format("TAB{}", i), SchemaObjectType::Table},
                 {fmt::format("idx{}", i), SchemaObjectType::Index},
                 {fmt::format("SQLITE_AUTOINDEX_tab{}_1", i), SchemaObjectType::Index},
                 {fmt::format("vIeW{}", i), SchemaObjectType::View},
                 {fmt::format("trg{}", i), std::nullopt},
                 {fmt::format("idx{}x", i), std::nullopt}};
    for (const auto& c : cases) EXPECT_EQ(s->get_object_type(c.name), c.kind) << c.name;
    EXPECT_EQ(s->get_indices(fmt::format("tab{}", i)).size(), 2u) << i;
    EXPECT_TRUE(s->get_trigger(fmt::format("TRG{}", i))) << i;
  }
  EXPECT_FALSE(s->is_unique_idx_name("IDX399"));
  EXPECT_TRUE(s->is_unique_idx_name("idx400"));
}

TEST(LoadSchema, UnloadableObjectsLeaveTheOpenWorking) {
  TempDir dir;
  const std::string path = dir.path() + "/bad.db";
  {
    Db db(path, false);
    db.exec("CREATE TABLE t(a INT, b AS (a * 2) STORED); CREATE TABLE u(x); CREATE TABLE ok(y);"
            "CREATE VIEW broken AS SELECT * FROM nowhere;"
            "CREATE VIRTUAL TABLE vt USING fts5(body);"
            "PRAGMA writable_schema = ON;"
            "INSERT INTO sqlite_schema VALUES('trigger', 'bad_trg', 'u', 0, 'CREATE TRIGGER bad_trg garbage');"
            "INSERT INTO sqlite_schema VALUES('view', 'bad_view', 'bad_view', 0, 'CREATE VIEW bad_view AS SELEC 1');"
            "INSERT INTO sqlite_schema VALUES('table', 'ex', 'ex', 0, 'EXPLAIN CREATE TABLE ex(a)');"
            "INSERT INTO sqlite_schema VALUES('table', 'blank', 'blank', 0, ' ;; ');");
  }
  auto s = load_image(storage::testing_peer::read_file(path));
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_TRUE(s->get_btree_table("ok"));
  EXPECT_FALSE(s->write_refusal("ok"));
  // The stored generated column reads as a stored column; writes are refused.
  auto t = s->get_btree_table("t");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->columns.size(), 2u);
  EXPECT_FALSE(t->columns[1].is_generated());
  EXPECT_EQ(s->write_refusal("T").value_or(""), "Parse error: Stored generated columns are not supported");
  EXPECT_TRUE(s->get_btree_table("u"));
  EXPECT_EQ(s->write_refusal("u").value_or(""), "invalid trigger sql: CREATE TRIGGER bad_trg garbage");
  // A view of a table that does not exist loads, as in SQLite; using it reports the table.
  EXPECT_TRUE(s->get_view("broken"));
  EXPECT_FALSE(s->unparseable_views.contains("broken"));
  EXPECT_FALSE(s->unusable_objects.contains("broken"));
  EXPECT_TRUE(s->unparseable_views.contains("bad_view"));
  EXPECT_EQ(s->unusable_objects.at("vt"), "no such module: fts5");
  EXPECT_TRUE(s->get_btree_table("vt_data"));  // its shadow tables are ordinary tables
  // A table row whose text holds no plain statement names nothing usable.
  EXPECT_FALSE(s->get_btree_table("ex"));
  EXPECT_EQ(s->unusable_objects.at("ex"), "an EXPLAIN command");
  EXPECT_FALSE(s->get_btree_table("blank"));
  EXPECT_EQ(s->unusable_objects.at("blank"), "no statement");
}

TEST(LoadSchema, CorruptRows) {
  struct Case {
    const char* insert;
    const char* want;
  } cases[] = {
      {"INSERT INTO sqlite_schema VALUES('view', 'v', 'v', 0, NULL)", "sqlite_schema row for view v has no SQL"},
      {"INSERT INTO sqlite_schema VALUES('index', 'i', 't', 3, 'CREATE TABLE z(a)')",
       "malformed index definition in sqlite_schema: CREATE TABLE z(a)"},
      {"INSERT INTO sqlite_schema VALUES('table', 'z', 'z', 3, 'SELECT 1')",
       "sqlite_schema table row z has unexpected SQL SELECT 1: parsed as Select"},
      {"INSERT INTO sqlite_schema VALUES('index', 'i', 'missing', 3, 'CREATE INDEX i ON missing(a)')",
       "sqlite_schema contains index for missing table 'missing': rootpage=3 sql=CREATE INDEX i ON missing(a)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.insert);
    TempDir dir;
    const std::string path = dir.path() + "/c.db";
    {
      Db db(path, false);
      db.exec(std::string("CREATE TABLE t(a); PRAGMA writable_schema = ON;") + c.insert);
    }
    auto s = load_image(storage::testing_peer::read_file(path));
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), NerthError::Kind::Corrupt);
    EXPECT_EQ(s.error().text(), c.want);
  }
}

}  // namespace
}  // namespace vantu::core::schema
