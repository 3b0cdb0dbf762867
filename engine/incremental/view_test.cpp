// The incremental view: the analysis of its statement (tables, aliases, qualified names, per-table
// conditions), creation from stored text, the commit into the view's B-tree (weights, pending I/O,
// damaged rows), and views kept by commits and filled by population checked against libsqlite3
// running the same SELECT over the same rows.
#include "engine/connection/incremental_session.hpp"
#include "engine/incremental/view.hpp"

#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/incremental/cursor.hpp"
#include "engine/incremental/expr_compiler.hpp"
#include "engine/incremental/persistence.hpp"
#include "engine/schema/schema.hpp"
#include "engine/storage/btree/memory_db.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "parser/parser.hpp"
#include "parser/render/fmt.hpp"

namespace vantu::core::incremental {
namespace {

namespace peer = storage::testing_peer;
using storage::btree::BTreeCursor;
using storage::btree::testing::MemoryDb;

constexpr const char* kTables[] = {
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT)",
    "CREATE TABLE u(tid INTEGER, b TEXT, c REAL)",
    "CREATE TABLE x(k INTEGER)",
};

std::shared_ptr<Connection> schema_db() {
  auto conn = open_private_connection();
  EXPECT_TRUE(conn) << conn.error().to_string();
  for (const char* sql : kTables) EXPECT_EQ(test_sql::exec(*conn, sql), "ok") << sql;
  return *conn;
}

ast::Select parse_select(std::string_view sql) {
  parser::Parser p(sql);
  auto cmd = p.next_cmd();
  EXPECT_TRUE(cmd && *cmd) << sql;
  return *(*cmd)->stmt().get_if<ast::Stmt::Select>();
}

// "t: [cond | -]; u: [...]" (conditions rendered, '-' for an empty entry), then the aliases and the
// qualified names.
std::string analysis_text(const ViewTableMaps& m) {
  std::string out;
  for (const auto& [table, list] : m.conditions) {
    out += table + ": [";
    for (size_t i = 0; i < list.size(); ++i) out += (i ? " | " : "") + (list[i] ? fmt::format("{}", *list[i]) : "-");
    out += "]; ";
  }
  for (const auto& [alias, table] : m.aliases) out += "alias " + alias + "=" + table + "; ";
  for (const auto& [table, q] : m.qualified_names)
    if (q != table) out += "qualified " + table + "=" + q + "; ";
  return out;
}

TEST(IncrementalViewAnalysis, TablesAliasesAndConditions) {
  auto conn = schema_db();
  struct Case {
    const char* select;
    const char* expected;
  } cases[] = {
      {"SELECT * FROM t", "t: [-]; "},
      {"SELECT * FROM t WHERE a > 5 AND b = 'x'", "t: [a > 5 AND b = 'x']; "},
      // A core joining tables needs every row of each (its join stores them all).
      {"SELECT * FROM t JOIN u ON t.id = u.tid + 0 WHERE t.id = u.tid AND t.a > 1 AND u.c < 2", "t: [-]; u: [-]; "},
      {"SELECT * FROM t, u WHERE t.id = u.tid", "t: [-]; u: [-]; "},
      {"SELECT * FROM t WHERE (a > 1)", "t: [-]; "},
      {"SELECT * FROM t WHERE a > 1 OR b < 'q'", "t: [a > 1 OR b < 'q']; "},
      {"SELECT * FROM t, u WHERE t.a > 1 OR u.c < 2", "t: [-]; u: [-]; "},
      {"SELECT * FROM t WHERE b LIKE 'a%'", "t: [-]; "},
      {"SELECT * FROM t WHERE abs(a) IS NULL", "t: [-]; "},
      {"SELECT * FROM t WHERE a & 1 = 1 AND NOT a < 0 AND -a > ~a", "t: [NOT a < 0]; "},
      {"SELECT * FROM t WHERE a IS NOT NULL", "t: [a IS NOT NULL]; "},
      {"SELECT * FROM t, u WHERE a > 1 AND c < 2 AND b = 'z'", "t: [-]; u: [-]; "},
      {"SELECT a FROM t WHERE a > 1 UNION SELECT a FROM t WHERE a < 0", "t: [a > 1 | a < 0]; "},
      // A core without WHERE gives every table known so far an empty entry.
      {"SELECT a FROM t WHERE a > 1 UNION ALL SELECT k FROM x", "t: [a > 1 | -]; x: [-]; "},
      {"SELECT k FROM x UNION ALL SELECT a FROM t WHERE a > 1", "t: [a > 1]; x: [- | -]; "},
      {"SELECT 1 UNION ALL VALUES (2)", ""},
      // A CTE named like a base table hides it; the CTE's body is analysed.
      {"WITH t AS (SELECT k FROM x WHERE k = 2) SELECT * FROM t", "x: [k = 2 | -]; "},
      // CTE names match in any letter case, as SQL's names do.
      {"WITH X AS (SELECT 1) SELECT * FROM x", ""},
      {"SELECT * FROM main.t AS q WHERE q.a > 3", "t: [q.a > 3]; alias q=t; qualified t=main.t; "},
      // So does a self join, under any spelling of the table's name: the condition on one of its
      // names does not hold for the other.
      {"SELECT * FROM t AS p JOIN t AS q ON p.a = q.a WHERE q.a > 1 AND p.b = 'x'", "t: [-]; alias p=t; alias q=t; "},
      {"SELECT * FROM t JOIN T AS q ON t.a = q.a WHERE t.a > 1", "t: [-]; alias q=t; qualified t=T; "},
      {"SELECT * FROM T WHERE a > 1", "t: [a > 1]; qualified t=T; "},
      // FROM subqueries are searched (their tables' changes reach the view); subqueries in
      // expressions are not.
      {"SELECT * FROM (SELECT * FROM u) AS s, x WHERE k IN (SELECT tid FROM u)", "u: [- | -]; x: [-]; "},
      {"SELECT * FROM x WHERE k IN (SELECT tid FROM u)", "x: [-]; "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select);
    ast::Select sel = parse_select(c.select);
    ViewTableMaps maps;
    auto r = IncrementalView::extract_all_tables_inner(sel, *conn->schema(), maps, {});
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(analysis_text(maps), c.expected);
    EXPECT_EQ(maps.tables.size(), maps.conditions.size());
  }
  ViewTableMaps maps;
  auto missing = IncrementalView::extract_all_tables_inner(parse_select("SELECT * FROM t, nosuch"), *conn->schema(),
                                                            maps, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Parse error: Table 'nosuch' not found in schema");
}

TEST(IncrementalViewAnalysis, UnqualifyExpression) {
  const std::map<std::string, std::string> aliases{{"q", "t"}};
  struct Case {
    const char* where;
    const char* table;
    const char* expected;
  } cases[] = {
      {"q.a > 3 AND t.\"b\" = 'x'", "t", "a > 3 AND \"b\" = 'x'"},
      {"main.t.a BETWEEN u.c AND 4", "t", "a BETWEEN u.c AND 4"},
      {"s.t.a IN (t.a, -q.a)", "t", "a IN (a, - a)"},
      {"u.c > 1", "t", "u.c > 1"},
      {"abs(q.a) + length(u.b)", "t", "abs (a) + length (u.b)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    ast::Select sel = parse_select(std::string("SELECT 1 FROM t WHERE ") + c.where);
    const auto& core = *sel.body.select.get_if<ast::OneSelect::Select>();
    EXPECT_EQ(fmt::format("{}", IncrementalView::unqualify_expression(*core.where_clause, c.table, aliases)),
              c.expected);
  }
}

TEST(IncrementalView, FromSql) {
  auto conn = schema_db();
  const schema::Schema& schema = *conn->schema();
  struct Case {
    const char* sql;
    const char* error;  // empty: created
  } cases[] = {
      {"", "Parse error: View is an empty statement"},
      {"CREATE VIEW w AS SELECT * FROM t",
       "Parse error: View is not a CREATE MATERIALIZED VIEW statement: CREATE VIEW w AS SELECT * FROM t"},
      {"EXPLAIN CREATE MATERIALIZED VIEW w AS SELECT * FROM t",
       "Parse error: View is not a CREATE MATERIALIZED VIEW statement: EXPLAIN CREATE MATERIALIZED VIEW w AS SELECT * "
       "FROM t"},
      {"CREATE MATERIALIZED VIEW w AS SELECT * FROM nosuch", "Parse error: Table 'nosuch' not found in schema"},
      {"CREATE MATERIALIZED VIEW w AS SELECT a FROM t; DROP TABLE t", ""},
      {"CREATE MATERIALIZED VIEW w(z) AS SELECT a, b FROM main.t AS q WHERE q.a > 3", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto v = IncrementalView::from_sql(c.sql, schema, 5, 6, 7);
    if (*c.error) {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().to_string(), c.error);
      continue;
    }
    ASSERT_TRUE(v) << v.error().to_string();
    EXPECT_EQ((*v)->name(), "w");
    EXPECT_EQ((*v)->root_page(), 5);
    EXPECT_EQ((*v)->circuit().main_data_root(), 5);
    EXPECT_EQ((*v)->circuit().internal_state_root(), 6);
    EXPECT_EQ((*v)->circuit().internal_state_index_root(), 7);
    EXPECT_TRUE((*v)->circuit().root().has_value());
    EXPECT_EQ((*v)->populate_state().debug_string(), "Start");
    EXPECT_EQ((*v)->tracker()->snapshot(), ComputationTracker{});
    ASSERT_EQ((*v)->referenced_tables().size(), 1u);
    EXPECT_EQ((*v)->referenced_tables()[0]->name, "t");
  }
  auto v = IncrementalView::from_sql(cases[5].sql, schema, 5, 6, 7);
  ASSERT_TRUE(v);
  // The column list after the view's name is not used: the columns come from the SELECT.
  ASSERT_EQ((*v)->column_schema().size(), 2u);
  EXPECT_EQ((*v)->column_schema()[0].name, "a");
  EXPECT_EQ((*v)->qualified_table_names().at("t"), "main.t");
  EXPECT_EQ((*v)->table_aliases().at("q"), "t");
}

TEST(IncrementalView, PopulateQueries) {
  auto conn = schema_db();
  const schema::Schema& schema = *conn->schema();
  struct Case {
    const char* view_select;
    const char* queries;
  } cases[] = {
      {"SELECT a FROM t", "SELECT * FROM t"},
      {"SELECT tid FROM u", "SELECT *, rowid FROM u"},
      {"SELECT a FROM main.t", "SELECT * FROM main.t"},
      {"SELECT a FROM t WHERE t.a > 3", "SELECT * FROM t WHERE a > 3"},
      {"SELECT a FROM t AS q WHERE q.a > 3", "SELECT * FROM t WHERE a > 3"},
      {"SELECT a FROM t WHERE a > 1 UNION ALL SELECT a FROM t WHERE a < 0",
       "SELECT * FROM t WHERE (a > 1) OR (a < 0)"},
      // One core needing every row of t makes the query read all of t.
      {"SELECT a FROM t WHERE a > 1 UNION ALL SELECT a FROM t", "SELECT * FROM t"},
      {"SELECT a FROM t WHERE a > 1 UNION ALL SELECT k FROM x WHERE k = 2",
       "SELECT * FROM t; SELECT *, rowid FROM x WHERE k = 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.view_select);
    ViewTableMaps maps;
    ASSERT_TRUE(IncrementalView::extract_all_tables_inner(parse_select(c.view_select), schema, maps, {}));
    std::vector<TableHandle> tables;
    for (auto& [n, t] : maps.tables) tables.push_back(t);
    auto q = IncrementalView::generate_populate_queries(tables, maps.aliases, maps.qualified_names, maps.conditions);
    ASSERT_TRUE(q) << q.error().to_string();
    std::string all;
    for (size_t i = 0; i < q->size(); ++i) all += (i ? "; " : "") + (*q)[i];
    EXPECT_EQ(all, c.queries);
  }
  auto none = IncrementalView::generate_populate_queries({}, {}, {}, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "Parse error: No tables to populate from");
}


// ---- commit into the view's B-tree ----

// A database made by libsqlite3 holding view v's state table and its data table (the view's
// columns followed by the weight), opened on the in-memory back end; with `hold`, every read waits
// for the back end.
struct ViewDb {
  peer::TempDir dir;
  int64_t data_root = 0, state_root = 0, index_root = 0;
  std::unique_ptr<MemoryDb> db;
  int pending = 0;

  ViewDb(size_t columns, bool hold, const std::string& extra_sql = "") {
    const std::string path = dir.path() + "/v.db";
    {
      peer::Db lite(path, false);
      lite.exec("PRAGMA page_size=1024; PRAGMA journal_mode=DELETE");
      lite.exec(dbsp_state_table_sql("v"));
      std::string cols;
      for (size_t i = 0; i < columns; ++i) cols += fmt::format("c{}, ", i);
      lite.exec("CREATE TABLE vdata(" + cols + "weight)");
      if (!extra_sql.empty()) lite.exec(extra_sql);
      for (auto& r : lite.rows("SELECT name, rootpage FROM sqlite_schema")) {
        if (r[0].bytes == "vdata") data_root = r[1].i;
        else if (r[0].bytes == dbsp_state_table_name("v")) state_root = r[1].i;
        else index_root = r[1].i;
      }
    }
    db = std::make_unique<MemoryDb>(peer::read_file(path), 64, hold);
    EXPECT_TRUE(db->pager);
  }

  template <class F>
  auto drive(F&& f) -> decltype(f()) {
    for (int guard = 0; guard < 1000000; ++guard) {
      auto r = f();
      if (!r || r->is_done()) return r;
      ++pending;
      while (!r->io().completion.finished())
        if (!db->io->step()) ADD_FAILURE() << "back end did not step";
    }
    ADD_FAILURE() << "no end";
    return f();
  }

  // The stored view rows as "rowid:values*weight", in row id order, read through the engine.
  std::string stored() {
    std::string out;
    BTreeCursor c(db->pager, data_root);
    EXPECT_TRUE(drive([&] { return c.rewind(); }));
    while (c.has_record()) {
      auto id = drive([&] { return c.rowid(); });
      auto rec = drive([&] { return c.record(); });
      const auto values = rec->value()->get_values().value();
      out += std::to_string(*id->value()) + ":";
      for (size_t i = 0; i + 1 < values.size(); ++i) out += (i ? "," : "") + values[i].to_owned().debug_string();
      out += "*" + values.back().to_owned().debug_string() + " ";
      EXPECT_TRUE(drive([&] { return c.next(); }));
    }
    return out;
  }

  // The file as it stands, opened by libsqlite3.
  std::unique_ptr<peer::Db> peer_view() {
    EXPECT_TRUE(db->pager->flush_dirty_pages_blocking());
    auto image = db->file_image();
    EXPECT_TRUE(image);
    static int serial = 0;
    const std::string path = dir.path() + fmt::format("/copy{}.db", ++serial);
    peer::write_file(path, *image);
    return std::make_unique<peer::Db>(path);
  }
};

std::string value_text(const Value& v) { return v.debug_string(); }

Delta change(int64_t rowid, int64_t a, const char* b, int64_t weight) {
  Delta d;
  d.push(HashableRow(rowid, {Value::integer(rowid), Value::integer(a), Value::from_text(b)}), weight);
  return d;
}

// Weights add up per row id: rows appear at weight 1, are rewritten with the sum, and go when the
// sum falls below 1; withdrawals of absent rows write nothing; within one commit an old image and
// its replacement under one row id leave the replacement whatever their order. The same contents
// whether or not every read waits for I/O.
TEST(IncrementalViewCommit, WeightsAddUpPerRowId) {
  auto conn = schema_db();
  std::string first_run;
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "every read pending" : "no waits");
    ViewDb vdb(3, hold);
    auto view = IncrementalView::from_sql("CREATE MATERIALIZED VIEW v AS SELECT * FROM t", *conn->schema(),
                                          vdb.data_root, vdb.state_root, vdb.index_root);
    ASSERT_TRUE(view) << view.error().to_string();
    const std::string r7 = "7:" + value_text(Value::integer(7)) + "," + value_text(Value::integer(1)) + "," +
                           value_text(Value::from_text("x")) + "*";
    const std::string r7y = "7:" + value_text(Value::integer(7)) + "," + value_text(Value::integer(2)) + "," +
                            value_text(Value::from_text("y")) + "*";
    const std::string r9 = "9:" + value_text(Value::integer(9)) + "," + value_text(Value::integer(1)) + "," +
                           value_text(Value::from_text("x")) + "*";
    auto w = [](int64_t n) { return value_text(Value::integer(n)) + " "; };
    struct Step {
      std::vector<Delta> changes;  // concatenated into one commit
      std::string expected;
    };
    std::vector<Step> steps = {
        {{change(7, 1, "x", 1)}, r7 + w(1)},
        {{change(7, 1, "x", 1)}, r7 + w(2)},
        {{change(7, 1, "x", -1)}, r7 + w(1)},
        {{change(7, 1, "x", -1)}, ""},
        {{change(5, 1, "x", -1)}, ""},
        {{change(7, 1, "x", 1), change(7, 1, "x", 1), change(9, 1, "x", 1)}, r7 + w(2) + r9 + w(1)},
        // Stored 7 at weight 2: two withdrawals remove it; 9 rises to 2.
        {{change(7, 1, "x", -1), change(7, 1, "x", -1), change(9, 1, "x", 1)}, r9 + w(2)},
        {{change(9, 1, "x", -3)}, ""},
        {{change(7, 1, "x", 1)}, r7 + w(1)},
        {{change(7, 1, "x", -1), change(7, 2, "y", 1)}, r7y + w(1)},
        {{change(7, 1, "x", 1), change(7, 2, "y", -1)}, r7 + w(1)},
        {{change(7, 1, "x", 0), change(9, 1, "x", 0)}, r7 + w(1)},
        {{change(7, 1, "x", 2), change(7, 1, "x", -3)}, ""},
    };
    std::string trace;
    for (size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE(i);
      Delta all;
      for (const auto& d : steps[i].changes) all.extend(d);
      std::map<std::string, Delta> changes{{"t", all}};
      auto r = vdb.drive([&] { return (*view)->merge_delta(changes, vdb.db->pager); });
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_TRUE(std::holds_alternative<CommitState::Init>((*view)->circuit().commit_state().state));
      const std::string got = vdb.stored();
      EXPECT_EQ(got, steps[i].expected);
      trace += got + "\n";
    }
    if (hold) {
      EXPECT_GT(vdb.pending, 0);
      EXPECT_EQ(trace, first_run);
    }
    first_run = trace;
    auto lite = vdb.peer_view();
    EXPECT_EQ(lite->scalar_text("PRAGMA integrity_check"), "ok");
  }
}

// Nothing to apply: no cursor is opened, so no read is issued even when every read would wait.
TEST(IncrementalViewCommit, EmptyChangesReturnAtOnce) {
  auto conn = schema_db();
  ViewDb vdb(3, true);
  auto view = IncrementalView::from_sql("CREATE MATERIALIZED VIEW v AS SELECT * FROM t", *conn->schema(),
                                        vdb.data_root, vdb.state_root, vdb.index_root);
  ASSERT_TRUE(view);
  for (const auto& changes : {std::map<std::string, Delta>{}, std::map<std::string, Delta>{{"t", {}}, {"u", {}}}}) {
    auto r = (*view)->merge_delta(changes, vdb.db->pager);
    ASSERT_TRUE(r && r->is_done());
  }
  EXPECT_TRUE(std::holds_alternative<CommitState::Init>((*view)->circuit().commit_state().state));
}

// A stored row whose weight is not an integer fails the commit at that row, and nothing after it
// is written; the next commit starts afresh with its own changes.
TEST(IncrementalViewCommit, DamagedWeightFailsAndTheNextCommitStartsAfresh) {
  auto conn = schema_db();
  ViewDb vdb(3, false, "INSERT INTO vdata(rowid, c0, c1, c2, weight) VALUES (3, 3, 1, 'x', 'heavy'), (8, 8, 1, 'x', 1)");
  auto view = IncrementalView::from_sql("CREATE MATERIALIZED VIEW v AS SELECT * FROM t", *conn->schema(),
                                        vdb.data_root, vdb.state_root, vdb.index_root);
  ASSERT_TRUE(view);
  Delta first = change(3, 1, "x", 1);
  first.extend(change(4, 1, "x", 1));
  auto r = vdb.drive([&] { return (*view)->merge_delta({{"t", first}}, vdb.db->pager); });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), NerthError::Kind::InternalError);
  EXPECT_NE(r.error().to_string().find("Invalid weight value in storage for key TableRowId(3)"), std::string::npos)
      << r.error().to_string();
  EXPECT_EQ(vdb.stored().find("4:"), std::string::npos);
  auto next = vdb.drive([&] { return (*view)->merge_delta({{"t", change(8, 1, "x", 1)}}, vdb.db->pager); });
  ASSERT_TRUE(next) << next.error().to_string();
  const std::string got = vdb.stored();
  EXPECT_EQ(got.find("4:"), std::string::npos) << got;  // the failed commit's rows are not applied
  EXPECT_NE(got.find("*" + value_text(Value::integer(2))), std::string::npos) << got;
}


// ---- views kept by commits, against libsqlite3 ----

std::string peer_text(const peer::PeerValue& v) {
  switch (v.type) {
    case SQLITE_INTEGER: return "i" + std::to_string(v.i);
    case SQLITE_FLOAT: return fmt::format("r{:.17g}", v.d);
    case SQLITE_TEXT: return "t'" + v.bytes + "'";
    case SQLITE_BLOB: return "b" + std::to_string(v.bytes.size());
    default: return "NULL";
  }
}

Value peer_value(const peer::PeerValue& v) {
  switch (v.type) {
    case SQLITE_INTEGER: return Value::integer(v.i);
    case SQLITE_FLOAT: return Value::from_f64(v.d);
    case SQLITE_TEXT: return Value::from_text(v.bytes);
    case SQLITE_BLOB:
      return Value::from_blob(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(v.bytes.data()), v.bytes.size()));
    default: return Value::null();
  }
}

// Rows as sorted texts; with `weighted`, the last column is a weight and the row counts that often.
std::string multiset(const std::vector<peer::Row>& rows, bool weighted) {
  std::vector<std::string> out;
  for (const auto& r : rows) {
    std::string line;
    const size_t n = weighted ? r.size() - 1 : r.size();
    for (size_t i = 0; i < n; ++i) line += peer_text(r[i]) + "|";
    const int64_t copies = weighted ? (r.back().type == SQLITE_INTEGER ? r.back().i : -999) : 1;
    if (copies < 1) out.push_back("BAD WEIGHT " + line);
    for (int64_t k = 0; k < copies; ++k) out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  std::string all;
  for (const auto& l : out) all += l + "\n";
  return all;
}

std::string value_peer_text(const Value& v) {
  if (v.is_integer()) return "i" + std::to_string(v.as_integer());
  if (v.is_float()) return fmt::format("r{:.17g}", v.as_float_raw());
  if (v.is_text()) return "t'" + std::string(v.as_text()) + "'";
  if (v.is_null()) return "NULL";
  return "b" + std::to_string(v.as_blob().size());
}

// A full scan of the view through a cursor over `tx` (sorted row texts as multiset() gives them);
// every row seen is found again by a seek on its row id.
std::string cursor_multiset(ViewDb& vdb, const std::shared_ptr<IncrementalView>& view,
                            std::shared_ptr<ViewTransactionState> tx) {
  auto btree = std::make_unique<BTreeCursor>(vdb.db->pager, vdb.data_root);
  MaterializedViewCursor cursor(std::move(btree), view, vdb.db->pager, std::move(tx));
  std::vector<std::pair<int64_t, std::string>> seen;
  auto r = vdb.drive([&] { return cursor.rewind(); });
  EXPECT_TRUE(r) << r.error().to_string();
  while (r && cursor.has_row()) {
    std::string line;
    for (size_t i = 0; i < view->column_schema().size(); ++i) line += value_peer_text(cursor.column(i)) + "|";
    EXPECT_TRUE(cursor.column(view->column_schema().size()).is_null());  // the weight is not a column
    seen.emplace_back(*cursor.rowid(), line);
    r = vdb.drive([&] { return cursor.next(); });
    EXPECT_TRUE(r) << r.error().to_string();
  }
  std::vector<std::string> out;
  for (const auto& [rowid, line] : seen) {
    auto found = vdb.drive([&] { return cursor.seek_rowid(rowid); });
    EXPECT_TRUE(found && found->value() == SeekResult::Found) << rowid;
    out.push_back(line);
  }
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1].first, seen[i].first);
  std::sort(out.begin(), out.end());
  std::string all;
  for (const auto& l : out) all += l + "\n";
  return all;
}

struct ViewCase {
  const char* select;
  size_t columns;
};

constexpr ViewCase kViewCases[] = {
    {"SELECT id, a, b FROM t WHERE a > 3", 3},
    {"SELECT a, b FROM t", 2},  // duplicate rows stay duplicates
    {"SELECT a * 2 AS d, b FROM t WHERE b <> 'k'", 2},
    {"SELECT a FROM t UNION ALL SELECT a FROM t WHERE a < 5", 1},
    {"SELECT a FROM t UNION ALL SELECT a FROM t", 1},
    {"SELECT b, COUNT(*), SUM(a), COUNT(a) FROM t GROUP BY b", 4},
    {"SELECT a, MIN(b), MAX(b) FROM t WHERE a IS NOT NULL GROUP BY a", 3},
    {"SELECT DISTINCT b FROM t", 1},
    {"SELECT x.b, y.b FROM t AS x JOIN t AS y ON x.a = y.a", 2},  // duplicate joined rows stay duplicates
    {"SELECT x.id, COUNT(*) FROM t AS x JOIN t AS y ON x.b = y.b WHERE x.a > 2 GROUP BY x.id", 2},
};

// A random script of transactions over t (inserts, deletes, updates, replacements), each
// committed into the view as the row images it removed (-1) and wrote (+1); after every commit the
// view's stored rows, read by libsqlite3, equal the view's SELECT run by libsqlite3 on a twin of t.
TEST(IncrementalViewCommit, ViewsEqualTheirSelectAfterEveryCommit) {
  auto conn = schema_db();
  for (const ViewCase& vc : kViewCases) {
    for (bool hold : {false, true}) {
      SCOPED_TRACE(fmt::format("{} ({})", vc.select, hold ? "every read pending" : "no waits"));
      ViewDb vdb(vc.columns, hold);
      auto created = IncrementalView::from_sql(std::string("CREATE MATERIALIZED VIEW v AS ") + vc.select,
                                               *conn->schema(), vdb.data_root, vdb.state_root, vdb.index_root);
      ASSERT_TRUE(created) << created.error().to_string();
      std::shared_ptr<IncrementalView> shared = std::move(*created);
      auto* view = &shared;
      peer::Db twin(":memory:", false);
      twin.exec(kTables[0]);
      std::mt19937 rng(7);
      auto pick = [&](int n) { return int(rng() % unsigned(n)); };
      const char* as[] = {"NULL", "0", "1", "2", "3", "4", "5", "6", "2.5", "1.0", "'4'"};
      const char* bs[] = {"'k'", "'m'", "'n'", "NULL", "'1'"};
      std::vector<int64_t> ids;
      int64_t next_id = 1;
      auto image = [&](int64_t id) -> std::optional<std::vector<Value>> {
        auto rows = twin.rows(fmt::format("SELECT id, a, b FROM t WHERE id = {}", id));
        if (rows.empty()) return std::nullopt;
        std::vector<Value> out;
        for (const auto& v : rows[0]) out.push_back(peer_value(v));
        return out;
      };
      const std::string data_cols = [&] {
        std::string c;
        for (size_t i = 0; i < vc.columns; ++i) c += fmt::format("c{}, ", i);
        return c + "weight";
      }();
      for (int tx = 0; tx < 25; ++tx) {
        Delta delta;
        const int ops = 1 + pick(5);
        for (int op = 0; op < ops; ++op) {
          const int kind = ids.empty() ? 0 : pick(4);
          int64_t id = kind == 0 ? next_id++ : ids[size_t(pick(int(ids.size())))];
          auto before = image(id);
          if (kind == 0 || kind == 3) {
            twin.exec(fmt::format("INSERT OR REPLACE INTO t VALUES ({}, {}, {})", id, as[pick(11)], bs[pick(5)]));
          } else if (kind == 1) {
            twin.exec(fmt::format("DELETE FROM t WHERE id = {}", id));
          } else {
            twin.exec(fmt::format("UPDATE t SET a = {} WHERE id = {}", as[pick(11)], id));
          }
          auto after = image(id);
          if (before) delta.push(HashableRow(id, *before), -1);
          if (after) delta.push(HashableRow(id, *after), 1);
          if (!before && after) ids.push_back(id);
          if (before && !after) ids.erase(std::find(ids.begin(), ids.end(), id));
        }
        // Before the commit, a cursor shows the view as the transaction leaves it.
        ViewTransactionState tx_state;
        for (const auto& [row, w] : delta.changes) {
          if (w > 0) tx_state.insert("t", row.rowid(), row.values());
          else tx_state.remove("t", row.rowid(), row.values());
        }
        const std::string expected = multiset(twin.rows(vc.select), false);
        ASSERT_EQ(cursor_multiset(vdb, shared, std::make_shared<ViewTransactionState>(tx_state)), expected)
            << "uncommitted, transaction " << tx;
        auto r = vdb.drive([&] { return (*view)->merge_delta(tx_state.changes(), vdb.db->pager); });
        ASSERT_TRUE(r) << "tx " << tx << ": " << r.error().to_string();
        auto lite = vdb.peer_view();
        ASSERT_EQ(multiset(lite->rows("SELECT " + data_cols + " FROM vdata"), true), multiset(twin.rows(vc.select), false))
            << "after transaction " << tx;
      }
      if (hold) { EXPECT_GT(vdb.pending, 0); }
    }
  }
}


// ---- population ----

std::string engine_text(const ValueRef& v) {
  if (v.is_null()) return "NULL";
  if (v.is_integer()) return "i" + std::to_string(v.as_integer());
  if (v.is_float()) return fmt::format("r{:.17g}", v.as_float_raw());
  if (v.is_text()) return "t'" + std::string(v.as_text()) + "'";
  return "b";
}

// Sorted row texts of an engine query; with `weighted`, the last column counts the copies.
std::string engine_multiset(const std::shared_ptr<Connection>& conn, const std::string& sql, bool weighted) {
  auto st = conn->prepare(sql);
  EXPECT_TRUE(st) << sql;
  if (!st) return {};
  std::vector<std::string> out;
  for (;;) {
    auto r = st->step();
    EXPECT_TRUE(r) << sql;
    if (!r || *r == StepResult::Done) break;
    if (*r == StepResult::IO) {
      conn->db()->io()->step();
      continue;
    }
    std::string line;
    const size_t n = weighted ? st->row_size() - 1 : st->row_size();
    for (size_t i = 0; i < n; ++i) line += engine_text(st->row_value(i)) + "|";
    const ValueRef w = st->row_value(st->row_size() - 1);
    const int64_t copies = weighted ? (w.is_integer() ? w.as_integer() : -1) : 1;
    if (copies < 1) out.push_back("BAD WEIGHT " + line);
    for (int64_t k = 0; k < copies; ++k) out.push_back(line);
  }
  std::sort(out.begin(), out.end());
  std::string all;
  for (const auto& l : out) all += l + "\n";
  return all;
}

// A view filled from its base tables inside the creating transaction equals its SELECT; the
// machine passes every table and ends Done, and a later call adds nothing.
TEST(IncrementalViewPopulate, FillsTheViewFromItsTables) {
  const ViewCase cases[] = {
      {"SELECT a, b FROM t WHERE a > 2", 2},
      {"SELECT * FROM main.t AS q WHERE q.a > 3 AND q.b = 'k'", 3},
      {"SELECT tid, c FROM u WHERE c < 5 OR tid > 4", 2},
      {"SELECT * FROM u WHERE tid <> 7", 3},  // the appended rowid is not a value of the row
      {"SELECT a FROM t WHERE a > 1 UNION ALL SELECT tid FROM u WHERE tid = 2", 1},
      {"SELECT b, COUNT(*), SUM(a) FROM t GROUP BY b", 3},
      {"SELECT DISTINCT b FROM t", 1},
      {"SELECT t.a, u.c FROM t JOIN u ON t.id = u.tid WHERE t.a > 2 AND u.c IS NOT NULL", 2},
      {"SELECT k FROM x", 1},  // an empty table
  };
  for (const ViewCase& vc : cases) {
    SCOPED_TRACE(vc.select);
    auto conn = schema_db();
    ASSERT_EQ(test_sql::exec(conn, "INSERT INTO t VALUES (1, 3, 'k'), (2, 5, 'k'), (3, NULL, 'm'), (4, 2, NULL), "
                                   "(5, 9, 'm'), (6, 5, 'k'), (9, 4.0, 'k')"),
              "ok");
    ASSERT_EQ(test_sql::exec(conn, "INSERT INTO u VALUES (2, 'p', 1.5), (7, 'q', 9.0), (2, 'p', NULL), (5, NULL, 4)"),
              "ok");
    std::string cols;
    for (size_t i = 0; i < vc.columns; ++i) cols += fmt::format("c{}, ", i);
    ASSERT_EQ(test_sql::exec(conn, "CREATE TABLE vdata(" + cols + "weight)"), "ok");
    // The state table's layout under a name user SQL may create.
    ASSERT_EQ(test_sql::exec(conn, "CREATE TABLE vstate" + std::string(kDbspStateTableColumns)), "ok");
    int64_t data_root = 0, state_root = 0, index_root = 0;
    for (const std::string& kind : {std::string("vdata"), std::string("vstate")}) {
      auto root = test_sql::rows(conn, "SELECT rootpage FROM sqlite_schema WHERE name = '" + kind + "'");
      (kind == "vdata" ? data_root : state_root) = std::stoll(root);
    }
    index_root = std::stoll(test_sql::rows(
        conn, "SELECT rootpage FROM sqlite_schema WHERE type = 'index' AND tbl_name = 'vstate'"));
    auto view = IncrementalView::from_sql(std::string("CREATE MATERIALIZED VIEW v AS ") + vc.select, *conn->schema(),
                                          data_root, state_root, index_root);
    ASSERT_TRUE(view) << view.error().to_string();
    ASSERT_EQ(test_sql::exec(conn, "BEGIN IMMEDIATE"), "ok");
    for (int call = 0; call < 2; ++call) {
      Result<IOResult<void>> r = IOResult<void>::Done();
      for (int guard = 0; guard < 100000; ++guard) {
        r = (*view)->populate_from_table(*sql_session_for(conn), conn->get_pager());
        if (!r || r->is_done()) break;
        conn->db()->io()->step();
      }
      ASSERT_TRUE(r && r->is_done()) << (r ? "no end" : r.error().to_string());
      EXPECT_EQ((*view)->populate_state().debug_string(), "Done");
    }
    ASSERT_EQ(test_sql::exec(conn, "COMMIT"), "ok");
    EXPECT_EQ(engine_multiset(conn, "SELECT " + cols + "weight FROM vdata", true), engine_multiset(conn, vc.select, false));
    EXPECT_EQ(test_sql::rows(conn, "PRAGMA integrity_check"), "ok;");
  }
}

// A view without a data B-tree cannot be filled.
TEST(IncrementalViewPopulate, NeedsADataTree) {
  auto conn = schema_db();
  auto view = IncrementalView::from_sql("CREATE MATERIALIZED VIEW v AS SELECT a FROM t", *conn->schema(), 0, 0, 0);
  ASSERT_TRUE(view);
  auto r = (*view)->populate_from_table(*sql_session_for(conn), conn->get_pager());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("populate_from_table should only be called for materialized views with root_page"),
            std::string::npos);
}


// ---- the materialized-view cursor ----

std::vector<Value> trow(int64_t id, int64_t a, const char* b) {
  return {Value::integer(id), Value::integer(a), Value::from_text(b)};
}

// "rowid:a" of every row a scan of the cursor shows.
std::string scan(ViewDb& vdb, MaterializedViewCursor& cursor) {
  std::string out;
  auto r = vdb.drive([&] { return cursor.rewind(); });
  EXPECT_TRUE(r) << r.error().to_string();
  while (r && cursor.has_row()) {
    const Value a = cursor.column(1);
    out += fmt::format("{}:{} ", *cursor.rowid(), a.is_integer() ? std::to_string(a.as_integer()) : a.debug_string());
    r = vdb.drive([&] { return cursor.next(); });
    EXPECT_TRUE(r) << r.error().to_string();
  }
  return out;
}

// The stored rows 1 and 3; the transaction withdraws 3, adds 2, rewrites 1 and adds a row the
// filter drops: scans and seeks show the view as the commit will leave it, the change is computed
// only when this view's recorded changes grow, and after the commit the stored rows are that view.
TEST(MaterializedViewCursor, ShowsTheTransactionsOwnChanges) {
  auto conn = schema_db();
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "every read pending" : "no waits");
    ViewDb vdb(3, hold);
    auto created = IncrementalView::from_sql("CREATE MATERIALIZED VIEW v AS SELECT id, a, b FROM t WHERE a > 0",
                                             *conn->schema(), vdb.data_root, vdb.state_root, vdb.index_root);
    ASSERT_TRUE(created);
    std::shared_ptr<IncrementalView> view = std::move(*created);
    Delta initial;
    initial.insert(1, trow(1, 1, "x"));
    initial.insert(3, trow(3, 3, "z"));
    ASSERT_TRUE(vdb.drive([&] { return view->merge_delta({{"t", initial}}, vdb.db->pager); }));

    AllViewsTxState all;
    MaterializedViewCursor cursor(std::make_unique<BTreeCursor>(vdb.db->pager, vdb.data_root), view, vdb.db->pager,
                                  all.get_or_create("v"));
    const ComputationTracker before = view->tracker()->snapshot();
    EXPECT_EQ(scan(vdb, cursor), "1:1 3:3 ");
    all.get_or_create("w")->insert("t", 5, trow(5, 5, "y"));  // another view's change
    EXPECT_EQ(scan(vdb, cursor), "1:1 3:3 ");
    EXPECT_EQ(view->tracker()->snapshot(), before);  // nothing computed

    auto tx = all.get("v");
    tx->remove("t", 3, trow(3, 3, "z"));
    tx->insert("t", 2, trow(2, 2, "y"));
    EXPECT_EQ(scan(vdb, cursor), "1:1 2:2 ");
    EXPECT_NE(view->tracker()->snapshot(), before);
    auto gone = vdb.drive([&] { return cursor.seek_rowid(3); });
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->value(), SeekResult::NotFound);
    EXPECT_FALSE(cursor.has_row());
    EXPECT_TRUE(cursor.column(0).is_null());
    auto added = vdb.drive([&] { return cursor.seek_rowid(2); });
    ASSERT_TRUE(added && added->value() == SeekResult::Found);
    EXPECT_EQ(cursor.column(2).as_text(), "y");
    EXPECT_TRUE(cursor.column(3).is_null());

    tx->remove("t", 1, trow(1, 1, "x"));
    tx->insert("t", 1, trow(1, 7, "x"));
    tx->insert("t", 4, trow(4, -1, "x"));
    EXPECT_EQ(scan(vdb, cursor), "1:7 2:2 ");

    ASSERT_TRUE(vdb.drive([&] { return view->merge_delta(tx->changes(), vdb.db->pager); }));
    all.clear();
    MaterializedViewCursor after(std::make_unique<BTreeCursor>(vdb.db->pager, vdb.data_root), view, vdb.db->pager,
                                 all.get_or_create("v"));
    EXPECT_EQ(scan(vdb, after), "1:7 2:2 ");
  }
}

TEST(MaterializedViewCursor, DamagedStoredRowsFailReads) {
  auto conn = schema_db();
  struct Case {
    const char* weight;
    std::string error;
  } cases[] = {
      {"0", "Invalid data in materialized view: expected a positive weight, found 0"},
      {"-2", "Invalid data in materialized view: expected a positive weight, found -2"},
      {"'heavy'",
       "Invalid data in materialized view: expected integer weight, found " + Value::from_text("heavy").debug_string()},
      {"1.5", "Invalid data in materialized view: expected integer weight, found " + Value::from_f64(1.5).debug_string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.weight);
    ViewDb vdb(3, false, std::string("INSERT INTO vdata(rowid, c0, c1, c2, weight) VALUES (2, 2, 1, 'x', ") + c.weight + ")");
    auto created = IncrementalView::from_sql("CREATE MATERIALIZED VIEW v AS SELECT * FROM t", *conn->schema(),
                                             vdb.data_root, vdb.state_root, vdb.index_root);
    ASSERT_TRUE(created);
    std::shared_ptr<IncrementalView> view = std::move(*created);
    MaterializedViewCursor cursor(std::make_unique<BTreeCursor>(vdb.db->pager, vdb.data_root), view, vdb.db->pager,
                                  std::make_shared<ViewTransactionState>());
    auto r = vdb.drive([&] { return cursor.rewind(); });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), NerthError::Kind::InternalError);
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }
}


// One transaction inserts a left row and deletes its matching right row: no joined row is shown
// before the commit, and none is stored after it.
TEST(IncrementalViewCommit, JoinedRowOfAWithdrawnPartnerNeverAppears) {
  auto conn = schema_db();
  for (bool hold : {false, true}) {
    SCOPED_TRACE(hold ? "every read pending" : "no waits");
    ViewDb vdb(2, hold);
    auto created = IncrementalView::from_sql("CREATE MATERIALIZED VIEW v AS SELECT t.a, u.c FROM t JOIN u ON t.id = u.tid",
                                             *conn->schema(), vdb.data_root, vdb.state_root, vdb.index_root);
    ASSERT_TRUE(created) << created.error().to_string();
    std::shared_ptr<IncrementalView> view = std::move(*created);
    const std::vector<Value> urow{Value::integer(2), Value::from_text("p"), Value::from_f64(1.5)};
    Delta right;
    right.insert(1, urow);
    ASSERT_TRUE(vdb.drive([&] { return view->merge_delta({{"u", right}}, vdb.db->pager); }));
    auto tx = std::make_shared<ViewTransactionState>();
    tx->insert("t", 2, trow(2, 4, "k"));
    tx->remove("u", 1, urow);
    EXPECT_EQ(cursor_multiset(vdb, view, tx), "");
    ASSERT_TRUE(vdb.drive([&] { return view->merge_delta(tx->changes(), vdb.db->pager); }));
    EXPECT_EQ(vdb.stored(), "");
    // The partner comes back: one joined row.
    Delta again;
    again.insert(1, urow);
    ASSERT_TRUE(vdb.drive([&] { return view->merge_delta({{"u", again}}, vdb.db->pager); }));
    EXPECT_EQ(cursor_multiset(vdb, view, std::make_shared<ViewTransactionState>()), "i4|r1.5|\n");
  }
}

}  // namespace
}  // namespace vantu::core::incremental
