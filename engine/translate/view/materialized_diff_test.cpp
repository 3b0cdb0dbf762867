// The differential check of materialized views: seeded random views (projections, filters,
// GROUP BY with every kept aggregate, DISTINCT, UNION and UNION ALL, two- and three-way and self
// equi-joins, joins whose rows repeat or whose keys differ in affinity, all joins kept from
// recorded changes) and random scripts of writes (INSERT, INSERT OR REPLACE, UPDATE, DELETE, statements
// that fail half-way, transactions and savepoints). After every statement, and after reopening,
// each view must equal its SELECT run from scratch on our engine, and that SELECT run by libsqlite3
// on a twin database fed the same statements; at the end each view's rows, row ids included,
// equal those of the same view built afresh. A failing script is shrunk to the statements that
// still fail and printed, ready to join the fixtures below.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "engine/connection/connection.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/translate/plan/select.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;

std::string ours_rows(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  auto st = conn->prepare(sql);
  if (!st) return "error: " + st.error().to_string();
  std::string out;
  for (;;) {
    auto r = st->step();
    if (!r) return "error: " + r.error().to_string();
    if (*r == StepResult::IO) {
      if (!conn->db()->io()->step()) return "error: io";
      continue;
    }
    if (*r == StepResult::Done) return out;
    for (size_t i = 0; i < st->row_size(); ++i) {
      const ValueRef v = st->row_value(i);
      if (i) out += ",";
      if (v.is_null()) out += "NULL";
      else if (v.is_integer()) out += std::to_string(v.as_integer());
      else if (v.is_float()) out += fmt::format("r:{:.17g}", v.as_float_raw());
      else if (v.is_text()) out += fmt::format("'{}'", v.as_text());
      else out += "blob";
    }
    out += ";";
  }
}

std::string lite_rows(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return std::string("error: ") + sqlite3_errmsg(db);
  std::string out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      if (i) out += ",";
      switch (sqlite3_column_type(st, i)) {
        case SQLITE_NULL: out += "NULL"; break;
        case SQLITE_INTEGER: out += std::to_string(sqlite3_column_int64(st, i)); break;
        case SQLITE_FLOAT: out += fmt::format("r:{:.17g}", sqlite3_column_double(st, i)); break;
        case SQLITE_TEXT: out += fmt::format("'{}'", reinterpret_cast<const char*>(sqlite3_column_text(st, i))); break;
        default: out += "blob";
      }
    }
    out += ";";
  }
  if (rc != SQLITE_DONE) out += std::string("error: ") + sqlite3_errmsg(db);
  sqlite3_finalize(st);
  return out;
}

// The rows of a result text ("a,b;c,d;") in sorted order; an error text as it is.
std::string sorted(const std::string& text) {
  if (text.starts_with("error")) return text;
  std::vector<std::string> rows;
  for (size_t at = 0, end; (end = text.find(';', at)) != std::string::npos; at = end + 1)
    rows.push_back(text.substr(at, end - at));
  std::sort(rows.begin(), rows.end());
  std::string out;
  for (const auto& r : rows) out += r + ";";
  return out;
}

struct ViewDef {
  std::string select;
  size_t columns = 0;
};

struct Scenario {
  std::vector<ViewDef> views;
  std::vector<std::string> script;
};

constexpr const char* kSchema =
    "CREATE TABLE a(id INTEGER PRIMARY KEY, k INTEGER, v);"
    "CREATE TABLE b(id INTEGER PRIMARY KEY, k INTEGER, w);"
    "CREATE TABLE c(id INTEGER PRIMARY KEY, k INTEGER, z REAL);"
    // REPLACE on c deletes the row holding an equal z, whatever its id.
    "CREATE UNIQUE INDEX cz ON c(z);"
    // No key: its equal rows make joined rows equal in every column.
    "CREATE TABLE d(k INTEGER, w)";

// ---- Random views and scripts ----------------------------------------------------------------

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string value() {
    switch (pick(7)) {
      case 0: return "NULL";
      case 1: return fmt::format("{}.5", pick(6));
      case 2: return fmt::format("'{}'", pick(4));
      case 3: return fmt::format("{}.0", pick(4));
      default: return std::to_string(pick(10) - 2);
    }
  }
  std::string key() { return pick(8) == 0 ? "NULL" : std::to_string(pick(4)); }

  std::string condition(const std::string& q) {
    switch (pick(6)) {
      case 0: return fmt::format("{}v < {}", q, pick(6));
      case 1: return fmt::format("{}k = {}", q, pick(4));
      case 2: return fmt::format("{}v IS NOT NULL AND {}k <> {}", q, q, pick(4));
      case 3: return fmt::format("{}v >= '1'", q);
      case 4: return fmt::format("{}k IN (0, 2) OR {}v IS NULL", q, q);
      default: return fmt::format("{}v / 2.0 > 1", q);
    }
  }

  ViewDef view() {
    const std::string where = pick(2) ? " WHERE " + condition("") : "";
    switch (pick(11)) {
      case 9: return join_view();
      case 0: return {"SELECT id, k, v FROM a" + where, 3};
      case 10:
        // Through FROM subqueries and WITH.
        if (pick(2)) return {"SELECT s.k, s.n, s.t FROM (SELECT k, count(*) AS n, total(v) AS t FROM a" + where +
                                 " GROUP BY k) AS s WHERE s.n > 1", 3};
        return {"WITH q AS (SELECT k, v FROM a" + where + ") SELECT DISTINCT k FROM q UNION ALL SELECT k FROM b", 1};
      case 8: return {"SELECT id, k, z * 2 FROM c WHERE z IS NOT NULL UNION ALL SELECT id, k, v FROM a" + where, 3};
      case 1: return {"SELECT k, v * 2, v || 'x' FROM a" + where, 3};
      case 2:
        return {"SELECT k, count(*), count(v), sum(v), total(v), avg(v), min(v), max(v) FROM a" + where + " GROUP BY k",
                8};
      case 3:
        if (pick(2)) return {"SELECT DISTINCT k FROM a" + where, 1};
        return {"SELECT DISTINCT k, v FROM a" + where, 2};
      case 4: return {fmt::format("SELECT k FROM a{} UNION{} SELECT k FROM b", where, pick(2) ? " ALL" : ""), 1};
      case 5: return {"SELECT a.id, b.id, a.v, b.w FROM a JOIN b ON a.k = b.k" + std::string(pick(2) ? " WHERE a.v < 4" : ""), 4};
      case 6:
        if (pick(2)) return {"SELECT a.id, b.id, c.id FROM a JOIN b ON a.k = b.k JOIN c ON b.k = c.k", 3};
        return {"SELECT x.id, y.id FROM a AS x JOIN a AS y ON x.k = y.k", 2};
      default: return {"SELECT b.k, count(*), sum(a.v), max(b.w) FROM a JOIN b ON a.k = b.k GROUP BY b.k", 4};
    }
  }

  // Join views whose rows repeat (no row ids shown), keyed across column affinities, under
  // WHERE, DISTINCT, UNION [ALL] and USING.
  ViewDef join_view() {
    const std::string where = pick(2) ? " WHERE " + condition("a.") : "";
    switch (pick(8)) {
      case 0: return {"SELECT a.k, b.w FROM a JOIN b ON a.k = b.k" + where, 2};
      case 1: return {"SELECT a.v, b.id FROM a JOIN b ON b.w = a.k" + where, 2};  // INTEGER against untyped
      case 2: return {"SELECT a.k, c.k FROM a JOIN c ON a.v = c.z" + where, 2};    // untyped against REAL
      case 3: return {"SELECT DISTINCT a.k, b.w FROM a JOIN b ON a.k = b.k" + where, 2};
      case 4:
        return {fmt::format("SELECT a.v FROM a JOIN b ON a.k = b.k{} UNION{} SELECT w FROM b", where,
                            pick(2) ? " ALL" : ""),
                1};
      case 5: return {"SELECT k, a.v, b.w FROM a JOIN b USING (k)" + where, 3};
      case 6: return {"SELECT a.v, c.z FROM a JOIN b ON a.k = b.k JOIN c ON c.k = b.k" + where, 2};
      default: return {"SELECT x.k, y.v FROM a AS x JOIN a AS y ON x.k = y.k WHERE y.v < 3", 2};
    }
  }

  std::string statement() {
    const char* table = pick(3) == 0 ? "b" : (pick(4) == 0 ? "c" : "a");
    const char* col = std::string(table) == "a" ? "v" : (std::string(table) == "b" ? "w" : "z");
    switch (pick(12)) {
      case 0:
      case 1: return fmt::format("INSERT INTO {} VALUES ({}, {}, {})", table, pick(12), key(), value());
      case 2: return fmt::format("INSERT OR REPLACE INTO {} VALUES ({}, {}, {})", table, pick(12), key(), value());
      case 3: return fmt::format("INSERT INTO {}(k, {}) VALUES ({}, {}), ({}, {})", table, col, key(), value(), key(), value());
      case 4: return fmt::format("UPDATE {} SET {} = {} WHERE id % 3 = {}", table, col, value(), pick(3));
      case 5: return fmt::format("UPDATE {} SET k = {} WHERE k = {}", table, key(), pick(4));
      case 6: return fmt::format("DELETE FROM {} WHERE k = {}", table, pick(4));
      case 7: return fmt::format("DELETE FROM {} WHERE id % 4 = {}", table, pick(4));
      case 8: {
        // Fails half-way on the duplicate key once the first row is in.
        const int id = pick(12);
        return fmt::format("INSERT INTO {} VALUES ({}, {}, {}), ({}, {}, {})", table, id + 20, key(), value(), id + 20, key(),
                           value());
      }
      case 9: return pick(2) ? "BEGIN" : "COMMIT";
      case 10: return pick(3) == 0 ? "ROLLBACK" : "SAVEPOINT sp";
      default: return pick(2) ? "ROLLBACK TO sp" : "RELEASE sp";
    }
  }

  Scenario scenario(size_t n_views, size_t n_statements) {
    Scenario s;
    for (size_t i = 0; i < n_views; ++i) s.views.push_back(view());
    for (size_t i = 0; i < n_statements; ++i) s.script.push_back(statement());
    return s;
  }

 private:
  std::mt19937 rng_;
};

// ---- Running one scenario --------------------------------------------------------------------

class Twin {
 public:
  explicit Twin(const std::string& dir) : ours_path_(dir + "/ours.db"), lite_path_(dir + "/lite.db") {
    // A log left beside a removed file would be read into the new one (as libsqlite3 does).
    for (const std::string& base : {ours_path_, lite_path_})
      for (const char* suffix : {"", "-wal", "-shm", "-log"}) std::filesystem::remove(base + suffix);
    open_ours();
    sqlite3_open(lite_path_.c_str(), &lite_);
  }
  ~Twin() { sqlite3_close(lite_); }

  void open_ours() {
    conn_.reset();
    db_.reset();
    DatabaseOpts opts;
    opts.views = true;
    auto d = Database::open_file(std::make_shared<UnixIO>(), ours_path_, OpenFlags::Create, opts);
    VANTU_ASSERT(d.has_value(), "cannot open the test database");
    db_ = *d;
    conn_ = *db_->connect();
  }

  // Each view's stored rows with their row ids against those of the same view created afresh.
  std::string compare_with_fresh(const std::vector<ViewDef>& views) {
    for (size_t i = 0; i < views.size(); ++i) {
      if (ours(fmt::format("CREATE MATERIALIZED VIEW fresh{} AS {}", i, views[i].select)) != "ok") return "fresh view failed";
      const std::string kept = ours_rows(conn_, fmt::format("SELECT rowid, * FROM mv{} ORDER BY rowid", i));
      const std::string fresh = ours_rows(conn_, fmt::format("SELECT rowid, * FROM fresh{} ORDER BY rowid", i));
      if (kept != fresh) return fmt::format("view mv{} ({}) differs from a fresh build:\n  kept:  {}\n  fresh: {}", i,
                                            views[i].select, kept, fresh);
    }
    return {};
  }

  // "ok" or "error": both engines must agree on whether a statement ran.
  std::string ours(const std::string& sql) { return conn_->execute(sql) ? "ok" : "error"; }
  std::string lite(const std::string& sql) {
    return sqlite3_exec(lite_, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? "ok" : "error";
  }
  bool in_transaction() const { return sqlite3_get_autocommit(lite_) == 0; }
  bool keeps_state(const std::string& view) {
    return ours_rows(conn_, fmt::format("SELECT count(*) FROM sqlite_schema WHERE name = "
                                        "'__vantu_internal_dbsp_state_v1_{}'",
                                        view)) == "1;";
  }

  // The first difference found, or empty.
  std::string compare(const std::vector<ViewDef>& views, const std::string& when) {
    for (size_t i = 0; i < views.size(); ++i) {
      std::string order;
      for (size_t c = 1; c <= views[i].columns; ++c) order += (c > 1 ? ", " : "") + std::to_string(c);
      // Rows equal under ORDER BY (1 and 1.0) may come in either order: the rows are compared as
      // sorted lists of their texts.
      const std::string stored = sorted(ours_rows(conn_, fmt::format("SELECT * FROM mv{} ORDER BY {}", i, order)));
      const std::string fresh =
          sorted(ours_rows(conn_, fmt::format("SELECT * FROM ({}) ORDER BY {}", views[i].select, order)));
      const std::string peer = sorted(lite_rows(lite_, fmt::format("SELECT * FROM ({}) ORDER BY {}", views[i].select, order)));
      if (stored != fresh || fresh != peer)
        return fmt::format("view mv{} ({}) after {}:\n  stored: {}\n  fresh:  {}\n  sqlite: {}", i, views[i].select, when,
                           stored, fresh, peer);
    }
    return {};
  }

 private:
  std::string ours_path_, lite_path_;
  std::shared_ptr<Database> db_;
  std::shared_ptr<Connection> conn_;
  sqlite3* lite_ = nullptr;
};

// Runs the scenario; the first difference, or empty when the views stayed right throughout.
std::string run_scenario(const Scenario& s, const std::string& dir) {
  Twin twin(dir);
  if (twin.ours(kSchema) != "ok" || twin.lite(kSchema) != "ok") return "schema failed";
  for (size_t i = 0; i < s.views.size(); ++i) {
    if (twin.ours(fmt::format("CREATE MATERIALIZED VIEW mv{} AS {}", i, s.views[i].select)) != "ok")
      return "create failed: " + s.views[i].select;
    // Join views are kept from recorded changes, in an operator-state table.
    if (s.views[i].select.find(" JOIN ") != std::string::npos && !twin.keeps_state(fmt::format("mv{}", i)))
      return "join view without operator state: " + s.views[i].select;
  }
  if (auto d = twin.compare(s.views, "creation"); !d.empty()) return d;
  for (size_t i = 0; i < s.script.size(); ++i) {
    const std::string& sql = s.script[i];
    const std::string a = twin.ours(sql), b = twin.lite(sql);
    if (a != b) return fmt::format("statement {} '{}': ours {}, sqlite {}", i, sql, a, b);
    if (auto d = twin.compare(s.views, sql); !d.empty()) return d;
    if (i % 10 == 9 && !twin.in_transaction()) {
      twin.open_ours();
      if (auto d = twin.compare(s.views, "reopen"); !d.empty()) return d;
    }
  }
  twin.ours("COMMIT");
  twin.lite("COMMIT");
  twin.open_ours();
  if (auto d = twin.compare(s.views, "final reopen"); !d.empty()) return d;
  return twin.compare_with_fresh(s.views);
}

// Drops statements (then views) one at a time while the scenario still fails.
Scenario shrink(Scenario s, const std::string& dir) {
  for (bool smaller = true; smaller;) {
    smaller = false;
    for (size_t i = 0; i < s.script.size(); ++i) {
      Scenario t = s;
      t.script.erase(t.script.begin() + long(i));
      if (!run_scenario(t, dir).empty()) {
        s = std::move(t);
        smaller = true;
        --i;
      }
    }
    for (size_t i = 0; s.views.size() > 1 && i < s.views.size(); ++i) {
      Scenario t = s;
      t.views.erase(t.views.begin() + long(i));
      if (!run_scenario(t, dir).empty()) {
        s = std::move(t);
        smaller = true;
        --i;
      }
    }
  }
  return s;
}

std::string describe(const Scenario& s) {
  std::string out = "  views:\n";
  for (const auto& v : s.views) out += fmt::format("    {{\"{}\", {}}},\n", v.select, v.columns);
  out += "  script:\n";
  for (const auto& st : s.script) out += fmt::format("    \"{}\",\n", st);
  return out;
}

// Scenarios that once failed, kept as they were shrunk.
TEST(MaterializedViewsDifferential, Fixtures) {
  const std::vector<Scenario> fixtures = {
      // A UNION ALL of a table with itself keeps both sides; a group emptied and refilled in one
      // transaction; a join row whose right side goes while its left side comes.
      {{{"SELECT k FROM a UNION ALL SELECT k FROM a", 1},
        {"SELECT k, count(*), sum(v) FROM a GROUP BY k", 3},
        {"SELECT a.id, b.id FROM a JOIN b ON a.k = b.k", 2}},
       {"INSERT INTO a VALUES (1, 1, 5)", "INSERT INTO b VALUES (1, 1, 0)", "BEGIN", "DELETE FROM a WHERE k = 1",
        "INSERT INTO a VALUES (2, 1, 7)", "DELETE FROM b WHERE k = 1", "INSERT INTO b VALUES (2, 1, 1)", "COMMIT"}},
      // 1 and 1.0 are one group and one DISTINCT value; integer 1 joins real 1.0.
      {{{"SELECT v, count(*) FROM a GROUP BY v", 2}, {"SELECT DISTINCT v FROM a", 1},
        {"SELECT a.id, b.id FROM a JOIN b ON a.v = b.w", 2}},
       {"INSERT INTO a VALUES (1, 0, 1), (2, 0, 1.0), (3, 0, '1')", "INSERT INTO b VALUES (1, 0, 1.0), (2, 0, 1)"}},
      // Keys compare under the columns' affinity: INTEGER a.k joins untyped '1' and 1.0 but not
      // 'x'; REAL c.z joins untyped 1 and '2.0'; NULL joins nothing. Equal joined rows from
      // different row pairs stay duplicates, and go one by one.
      {{{"SELECT a.id, b.id FROM a JOIN b ON a.k = b.w", 2},
        {"SELECT a.id, c.id FROM a JOIN c ON a.v = c.z", 2},
        {"SELECT a.k, b.k FROM a JOIN b ON a.k = b.k", 2}},
       {"INSERT INTO a VALUES (1, 1, '1'), (2, 1, ' 1'), (3, NULL, 1), (4, 2, '2.0')",
        "INSERT INTO b VALUES (1, 1, '1'), (2, 1, 1.0), (3, 2, '2'), (4, NULL, NULL), (5, 1, 'x')",
        "INSERT INTO c VALUES (1, 0, 1.0), (2, 0, 2)", "UPDATE b SET w = '1.0' WHERE id = 5", "DELETE FROM a WHERE id = 1",
        "BEGIN", "INSERT INTO a VALUES (5, 1, 1)", "DELETE FROM b WHERE id = 1", "UPDATE a SET k = 2 WHERE id = 2",
        "COMMIT", "DELETE FROM b WHERE k = 1"}},
      // Joined rows equal in every column (equal rows of keyless d) stay duplicates, and go one by
      // one; the self join of two equal rows gives four.
      {{{"SELECT a.id, d.w FROM a JOIN d ON a.k = d.k", 2}, {"SELECT d.w, e.w FROM d JOIN d AS e ON d.k = e.k", 2}},
       {"INSERT INTO a VALUES (1, 1, 0), (2, 1, 0)", "INSERT INTO d VALUES (1, 'x'), (1, 'x'), (2, 'y')",
        "DELETE FROM d WHERE rowid = 1", "BEGIN", "INSERT INTO d VALUES (1, 'x')", "UPDATE d SET w = 'x' WHERE k = 2",
        "UPDATE d SET k = 1 WHERE k = 2", "COMMIT", "DELETE FROM d WHERE rowid = 3", "INSERT INTO d SELECT * FROM d"}},
      // Two key pairs, USING with the star, expressions over both sides, four tables.
      {{{"SELECT a.k, b.k FROM a JOIN b ON a.k = b.k AND a.v = b.w", 2},
        {"SELECT * FROM a JOIN b USING (k)", 5},
        {"SELECT a.k + b.k, a.v || b.w FROM a JOIN b ON a.k = b.k WHERE a.v + b.w > 0", 2},
        {"SELECT a.k FROM a JOIN b ON a.k = b.k JOIN a AS a2 ON a2.k = b.k JOIN b AS b2 ON b2.k = a2.k", 1}},
       {"INSERT INTO a VALUES (1, 1, 1), (2, 1, 0)", "INSERT INTO b VALUES (1, 1, 1.0), (2, 1, '0')",
        "UPDATE b SET w = -5 WHERE id = 2", "UPDATE a SET k = 2 WHERE id = 1", "INSERT INTO b VALUES (3, 2, 1)",
        "DELETE FROM b WHERE id = 1"}},
  };
  peer::TempDir dir;
  for (const auto& f : fixtures) EXPECT_EQ(run_scenario(f, dir.path()), "") << describe(f);
}

// Under both planners: the cost-based optimizer and the stand-in that scans in FROM order.
TEST(MaterializedViewsDifferential, RandomScenarios) {
  peer::TempDir dir;
  for (auto choice : {plan::OptimizerChoice::Optimizer, plan::OptimizerChoice::StandIn}) {
    const auto before = plan::optimizer_choice.exchange(choice);
    for (uint32_t seed = 1; seed <= 8; ++seed) {
      Gen gen(seed);
      const Scenario s = gen.scenario(4, 40);
      const std::string failure = run_scenario(s, dir.path());
      if (failure.empty()) continue;
      const Scenario small = shrink(s, dir.path());
      ADD_FAILURE() << "seed " << seed << " planner " << int(choice) << ": " << failure << "\nshrunk:\n"
                    << describe(small) << run_scenario(small, dir.path());
    }
    plan::optimizer_choice = before;
  }
}

}  // namespace
}  // namespace vantu::core
