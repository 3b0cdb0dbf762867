// Virtual tables end to end through a connection: generate_series against the values SQLite's
// series extension gives, CREATE VIRTUAL TABLE over a test module (constraints handed to its index
// selection, argument positions, the omit flag), DROP, refusals, and a database whose virtual table
// is read again after reopening.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/ext/vtab.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"

namespace vantu::core {
namespace {

using test_sql::rows;
using test_sql::exec;

namespace peer = storage::testing_peer;

std::shared_ptr<Connection> connect(const std::shared_ptr<Database>& db) {
  auto c = db->connect();
  EXPECT_TRUE(c) << c.error().to_string();
  return *c;
}

// ---- generate_series ----

TEST(GenerateSeries, MatchesSqliteSeries) {
  peer::TempDir dir;
  auto db = Database::open_file(std::make_shared<UnixIO>(), dir.path() + "/s.db");
  ASSERT_TRUE(db);
  auto conn = connect(*db);
  // Expected rows as SQLite's series extension (the sqlite3 shell) gives them.
  struct Case {
    const char* args;
    const char* want;
  } cases[] = {
      {"1, 5", "1;2;3;4;5;"},
      {"1, 10, 3", "1;4;7;10;"},
      {"1, 9, 3", "1;4;7;"},
      // A negative step walks the same values from the last one down.
      {"1, 5, -1", "5;4;3;2;1;"},
      {"1, 10, -3", "10;7;4;1;"},
      {"1, 1, -3", "1;"},
      {"5, 1, -1", ""},
      {"5, 1", ""},
      {"10, 1, -3", ""},
      {"-5, -1", "-5;-4;-3;-2;-1;"},
      // Step 0 counts as 1; NULL arguments give no rows.
      {"0, 3, 0", "0;1;2;3;"},
      {"NULL, 3", ""},
      {"1, NULL", ""},
      {"1, 3, NULL", ""},
      // Texts and reals read as integers.
      {"'2', 4", "2;3;4;"},
      {"'x', 2", "0;1;2;"},
      {"3, 'x'", ""},
      {"1.9, 3", "1;2;3;"},
      {"-3.7, 0", "-3;-2;-1;0;"},
      {"1, '3'", "1;2;3;"},
      // Near the 64-bit limit the series ends there.
      {"9223372036854775806, 9223372036854775807", "9223372036854775806;9223372036854775807;"},
      {"-9223372036854775807, -9223372036854775808, -1", ""},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rows(conn, fmt::format("SELECT value FROM generate_series({})", c.args)), c.want) << c.args;

  struct Query {
    const char* sql;
    const char* want;
  } queries[] = {
      {"SELECT step, start, stop FROM generate_series(1, 10, -3) LIMIT 1", "3,1,10;"},
      {"SELECT step FROM generate_series(0, 3, 0)", "1;1;1;1;"},
      {"SELECT stop FROM generate_series(7) LIMIT 1", "4294967295;"},
      {"SELECT value FROM generate_series(7) LIMIT 2", "7;8;"},
      {"SELECT rowid, value FROM generate_series(10, 20, 5)", "1,10;2,15;3,20;"},
      {"SELECT value || ':' || rowid FROM generate_series(1, 10, -3)", "10:1;7:2;4:3;1:4;"},
      // Constraints on the hidden columns instead of arguments.
      {"SELECT value FROM generate_series WHERE start = 1 AND stop = 5 AND step = 2", "1;3;5;"},
      {"SELECT value FROM generate_series(1, 10) WHERE value > 7", "8;9;10;"},
      {"SELECT value FROM generate_series(1, 20, 5) ORDER BY value DESC", "16;11;6;1;"},
      {"SELECT count(*), sum(value) FROM generate_series(1, 100)", "100,5050;"},
      // Arguments from an outer table: the series runs once per outer row.
      {"SELECT a.value, b.value FROM generate_series(1, 3) a, generate_series(a.value, 3) b",
       "1,1;1,2;1,3;2,2;2,3;3,3;"},
  };
  for (const auto& q : queries) EXPECT_EQ(rows(conn, q.sql), q.want) << q.sql;
}

TEST(GenerateSeries, Refusals) {
  peer::TempDir dir;
  auto db = Database::open_file(std::make_shared<UnixIO>(), dir.path() + "/s.db");
  ASSERT_TRUE(db);
  auto conn = connect(*db);
  EXPECT_NE(rows(conn, "SELECT * FROM generate_series").find("Invalid Argument"), std::string::npos);
  EXPECT_NE(rows(conn, "SELECT * FROM generate_series(1, 2, 3, 4)").find("too many arguments"), std::string::npos);
  EXPECT_EQ(exec(conn, "CREATE VIRTUAL TABLE s USING generate_series"),
            "Parse error: module generate_series is not a virtual table");
  EXPECT_EQ(exec(conn, "CREATE VIRTUAL TABLE s USING nosuch(1)"), "Parse error: no such module: nosuch");
}

// ---- a test module ----

// "probe": a writable table (k INTEGER, v TEXT) whose rows live in the process, by table name, so
// that they survive a reopen. Its mode argument decides how it answers the index selection:
//   omit    equality on k is filter argument 2 and equality on v argument 1, both omitted, and
//           the cursor applies them;
//   lie     the same answer, but the cursor ignores its arguments;
//   noomit  the same positions without omit, and the cursor ignores its arguments.
struct ProbeRow {
  int64_t k;
  std::string v;
};
std::map<std::string, std::map<int64_t, ProbeRow>>& probe_data() {
  static std::map<std::string, std::map<int64_t, ProbeRow>> data;
  return data;
}
// The constraints offered to the last index selection: "col op usable" each.
std::vector<std::string>& probe_offers() {
  static std::vector<std::string> offers;
  return offers;
}

std::vector<std::string>& probe_renames() {
  static std::vector<std::string> renames;
  return renames;
}

class ProbeCursor final : public vtab::TableCursor {
 public:
  ProbeCursor(std::string table, bool applies) : table_(std::move(table)), applies_(applies) {}
  Result<bool> filter(int32_t idx_num, const std::optional<std::string>&, std::span<const Value> args) override {
    rows_.clear();
    std::optional<int64_t> k;
    std::optional<std::string> v;
    size_t next_arg = 0;
    if (idx_num & 2) v = std::string(args[next_arg++].as_text());
    if (idx_num & 1) k = args[next_arg++].as_integer();
    for (const auto& [rowid, row] : probe_data()[table_]) {
      if (applies_ && ((k && row.k != *k) || (v && row.v != *v))) continue;
      rows_.push_back({rowid, row});
    }
    pos_ = 0;
    return !rows_.empty();
  }
  Result<bool> next() override { return ++pos_ < rows_.size(); }
  Result<Value> column(uint32_t i) override {
    const auto& r = rows_.at(pos_).second;
    return i == 0 ? Value::integer(r.k) : Value::from_text(r.v);
  }
  Result<int64_t> rowid() override { return rows_.at(pos_).first; }

 private:
  std::string table_;
  bool applies_;
  std::vector<std::pair<int64_t, ProbeRow>> rows_;
  size_t pos_ = 0;
};

class ProbeTable final : public vtab::TableInstance {
 public:
  ProbeTable(std::string name, std::string mode) : name_(std::move(name)), mode_(std::move(mode)) {}
  Result<std::optional<vtab::IndexInfo>> best_index(std::span<const vtab::ConstraintInfo> cs,
                                                    std::span<const vtab::OrderByInfo>) override {
    probe_offers().clear();
    vtab::IndexInfo info;
    info.constraint_usages.resize(cs.size());
    std::optional<size_t> on_k, on_v;
    for (size_t i = 0; i < cs.size(); ++i) {
      probe_offers().push_back(fmt::format("{} {} {}", cs[i].column, static_cast<int>(cs[i].op), cs[i].usable ? 1 : 0));
      if (cs[i].op != vtab::ConstraintOp::Eq || !cs[i].usable) continue;
      (cs[i].column == 0 ? on_k : on_v) = i;
    }
    const bool omit = mode_ != "noomit";
    uint32_t arg = 0;
    if (on_v) info.constraint_usages[*on_v] = {++arg, omit}, info.idx_num |= 2;
    if (on_k) info.constraint_usages[*on_k] = {++arg, omit}, info.idx_num |= 1;
    info.estimated_cost = arg ? 10 : 1000;
    return std::optional<vtab::IndexInfo>(std::move(info));
  }
  Result<std::unique_ptr<vtab::TableCursor>> open() override {
    return std::unique_ptr<vtab::TableCursor>(new ProbeCursor(name_, mode_ == "omit"));
  }
  bool readonly() const override { return false; }
  Result<std::optional<int64_t>> update(std::span<const Value> args) override {
    auto& rows = probe_data()[name_];
    if (args.size() == 1) {
      rows.erase(args[0].as_integer());
      return std::optional<int64_t>{};
    }
    if (!args[0].is_null()) rows.erase(args[0].as_integer());
    int64_t rowid = args[1].is_integer() ? args[1].as_integer() : (rows.empty() ? 1 : rows.rbegin()->first + 1);
    rows[rowid] = ProbeRow{args[2].is_integer() ? args[2].as_integer() : 0,
                           args[3].is_text() ? std::string(args[3].as_text()) : std::string()};
    return std::optional<int64_t>(rowid);
  }
  // The rows stay filed under the table argument; a rename is only noted.
  Result<void> rename(std::string_view new_name) override {
    if (new_name == "refused") return make_error(NerthError::ExtensionError("Rename failed"));
    probe_renames().push_back(std::string(new_name));
    return {};
  }
  Result<void> destroy() override {
    probe_data().erase(name_);
    return {};
  }

 private:
  std::string name_;
  std::string mode_;
};

class ProbeModule final : public vtab::Module {
 public:
  vtab::ModuleKind kind() const override { return vtab::ModuleKind::VirtualTable; }
  Result<Created> create(std::span<const Value> args) const override {
    std::string mode = args.empty() ? "omit" : std::string(args[0].as_text());
    std::string table = args.size() > 1 ? std::string(args[1].as_text()) : mode;
    return Created{"CREATE TABLE x(k INTEGER, v TEXT)", std::make_shared<ProbeTable>(table, mode)};
  }
};

struct ProbeDb {
  peer::TempDir dir;
  std::string path = dir.path() + "/p.db";
  std::shared_ptr<Database> db;
  std::shared_ptr<Connection> conn;
  void open() {
    conn.reset();
    db.reset();
    auto d = Database::open_file(std::make_shared<UnixIO>(), path);
    ASSERT_TRUE(d) << d.error().to_string();
    db = *d;
    conn = connect(db);
    ASSERT_TRUE(conn->register_vtab_module("probe", std::make_shared<ProbeModule>()));
  }
};

TEST(VirtualTable, ConstraintsArgumentsAndOmit) {
  probe_data().clear();
  ProbeDb p;
  p.open();
  for (const char* mode : {"omit", "lie", "noomit"}) {
    ASSERT_EQ(exec(p.conn, fmt::format("CREATE VIRTUAL TABLE t_{0} USING probe({0}, t_{0})", mode)), "ok");
    auto& data = probe_data()[fmt::format("t_{}", mode)];
    data[1] = {10, "a"};
    data[2] = {20, "b"};
    data[3] = {20, "c"};
  }
  struct Case {
    const char* table;
    const char* where;
    const char* want;
  } cases[] = {
      {"t_omit", "k = 20", "2,20,b;3,20,c;"},
      // Both constraints as arguments, v first: the positions reach the cursor in that order.
      {"t_omit", "k = 20 AND v = 'c'", "3,20,c;"},
      // A table that claims to enforce a constraint is not checked again...
      {"t_lie", "k = 20", "1,10,a;2,20,b;3,20,c;"},
      // ... one that does not claim it is.
      {"t_noomit", "k = 20 AND v = 'c'", "3,20,c;"},
      {"t_noomit", "k > 10", "2,20,b;3,20,c;"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(rows(p.conn, fmt::format("SELECT rowid, k, v FROM {} WHERE {}", c.table, c.where)), c.want)
        << c.table << " " << c.where;

  // What the index selection was offered: column, operator code, usable.
  rows(p.conn, "SELECT * FROM t_omit WHERE k >= 5 AND v != 'x' AND k = v");
  std::sort(probe_offers().begin(), probe_offers().end());
  EXPECT_EQ(probe_offers(), (std::vector<std::string>{"0 2 0", "0 32 1", "1 2 0", "1 68 1"}));
  // A value from an outer table is usable when that table comes first.
  EXPECT_EQ(rows(p.conn, "SELECT t.v FROM generate_series(20, 20) g, t_omit t WHERE t.k = g.value"), "b;c;");
}

TEST(VirtualTable, CreateDropAndStoredText) {
  probe_data().clear();
  ProbeDb p;
  p.open();
  EXPECT_EQ(exec(p.conn, "CREATE TABLE plain(a)"), "ok");
  EXPECT_EQ(exec(p.conn, "CREATE INDEX plain_a ON plain(a)"), "ok");
  EXPECT_EQ(exec(p.conn, "CREATE VIRTUAL TABLE plain USING probe"), "Parse error: Table plain already exists");
  EXPECT_EQ(exec(p.conn, "CREATE VIRTUAL TABLE plain_a USING probe"), "Parse error: index plain_a already exists");
  EXPECT_EQ(exec(p.conn, "CREATE VIRTUAL TABLE IF NOT EXISTS plain USING probe"), "ok");
  EXPECT_EQ(exec(p.conn, "CREATE VIRTUAL TABLE IF NOT EXISTS \"odd*/name\" USING probe(omit, odd)"), "ok");
  // The stored text parses back as the same statement, whatever the name holds.
  EXPECT_EQ(rows(p.conn, "SELECT sql FROM sqlite_schema WHERE name = 'odd*/name'"),
            "CREATE VIRTUAL TABLE IF NOT EXISTS \"odd*/name\" USING probe(omit, odd)\n"
            " /*\"odd* /name\"(k INTEGER, v TEXT)*/;");
  EXPECT_EQ(rows(p.conn, "SELECT rootpage, type FROM sqlite_schema WHERE name = 'odd*/name'"), "0,table;");
  probe_data()["odd"][5] = {1, "x"};
  EXPECT_EQ(rows(p.conn, "SELECT k, v FROM \"odd*/name\""), "1,x;");
  EXPECT_EQ(exec(p.conn, "DROP TABLE \"odd*/name\""), "ok");
  EXPECT_FALSE(probe_data().contains("odd"));
  EXPECT_EQ(rows(p.conn, "SELECT count(*) FROM sqlite_schema WHERE name = 'odd*/name'"), "0;");
  EXPECT_NE(rows(p.conn, "SELECT * FROM \"odd*/name\"").find("no such table"), std::string::npos);
}

TEST(VirtualTable, Insert) {
  probe_data().clear();
  ProbeDb p;
  p.open();
  ASSERT_EQ(exec(p.conn, "CREATE VIRTUAL TABLE w USING probe(omit, w)"), "ok");
  // Every row of a multi-row INSERT is written; a given rowid reaches the module.
  EXPECT_EQ(exec(p.conn, "INSERT INTO w VALUES (1, 'a'), (2, 'b'), (3, 'c')"), "ok");
  EXPECT_EQ(exec(p.conn, "INSERT INTO w(rowid, v, k) VALUES (40, 'd', 4)"), "ok");
  EXPECT_EQ(rows(p.conn, "SELECT rowid, k, v FROM w"), "1,1,a;2,2,b;3,3,c;40,4,d;");
  EXPECT_EQ(rows(p.conn, "SELECT last_insert_rowid()"), "40;");
  EXPECT_EQ(exec(p.conn, "INSERT INTO w VALUES (5, 'e') RETURNING k"),
            "Parse error: RETURNING is not supported on virtual tables");
  EXPECT_EQ(exec(p.conn, "INSERT INTO w(nope) VALUES (1)"), "Parse error: table w has no column named nope");
  EXPECT_EQ(exec(p.conn, "DELETE FROM w WHERE k = 1"), "ok");
  EXPECT_EQ(rows(p.conn, "SELECT rowid, k FROM w"), "2,2;3,3;40,4;");
}

TEST(VirtualTable, Rename) {
  probe_data().clear();
  probe_renames().clear();
  ProbeDb p;
  p.open();
  ASSERT_EQ(exec(p.conn, "CREATE VIRTUAL TABLE old_t USING probe(omit, data)"), "ok");
  ASSERT_EQ(exec(p.conn, "CREATE TABLE other(a)"), "ok");
  probe_data()["data"][1] = {1, "one"};
  EXPECT_EQ(exec(p.conn, "ALTER TABLE old_t RENAME TO other"),
            "Parse error: there is already another table or index with this name: other");
  EXPECT_NE(exec(p.conn, "ALTER TABLE old_t RENAME TO refused").find("Rename failed"), std::string::npos);
  EXPECT_EQ(exec(p.conn, "ALTER TABLE old_t RENAME TO NewName"), "ok");
  EXPECT_EQ(probe_renames(), std::vector<std::string>{"newname"});
  EXPECT_EQ(rows(p.conn, "SELECT name, tbl_name FROM sqlite_schema WHERE name LIKE 'new%'"), "newname,newname;");
  EXPECT_EQ(rows(p.conn, "SELECT k, v FROM newname"), "1,one;");
  EXPECT_NE(rows(p.conn, "SELECT * FROM old_t").find("no such table"), std::string::npos);
  EXPECT_EQ(exec(p.conn, "ALTER TABLE newname ADD COLUMN z"), "Parse error: ALTER TABLE is only supported for BTree tables");
}

TEST(VirtualTable, SurvivesReopen) {
  probe_data().clear();
  ProbeDb p;
  p.open();
  ASSERT_EQ(exec(p.conn, "CREATE VIRTUAL TABLE kept USING probe(omit, kept)"), "ok");
  probe_data()["kept"][1] = {7, "seven"};
  p.open();
  EXPECT_EQ(rows(p.conn, "SELECT k, v FROM kept WHERE k = 7"), "7,seven;");
}

// ---- the catalogue of types ----

TEST(TypeCatalog, ListsTheSchemasTypes) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/t.db";
  auto open = [&](bool custom_types) {
    DatabaseOpts opts;
    opts.custom_types = custom_types;
    auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
    EXPECT_TRUE(db) << db.error().to_string();
    return connect(*db);
  };
  auto conn = open(true);
  // Each built-in type once (an alias such as bool is not a second row), by name.
  EXPECT_EQ(rows(conn, "SELECT count(*), count(DISTINCT name), min(rowid) FROM sqlite_vantu_types"), "13,13,1;");
  EXPECT_EQ(rows(conn, "SELECT name FROM sqlite_vantu_types WHERE name LIKE 'b%'"),
            "bigint(value integer);boolean(value any);bytea(value blob);");
  for (const char* sql : {"CREATE TYPE zzb(value text, p1 integer, p2) BASE text",
                          "CREATE TYPE zza BASE integer", "CREATE DOMAIN pos AS integer CHECK (value > 0)"})
    ASSERT_EQ(exec(conn, sql), "ok") << sql;
  // The rows follow the names' byte order, so a later type can come first; parameters are shown.
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT name, sql FROM sqlite_vantu_types WHERE name LIKE 'zz%' OR name = 'pos'",
       "pos,CREATE DOMAIN pos AS integer CHECK (value > 0);zza,CREATE TYPE zza BASE integer;"
       "zzb(value text, p1 integer, p2),CREATE TYPE zzb(value text, p1 integer, p2) BASE text;"},
      {"SELECT rowid = (SELECT count(*) FROM sqlite_vantu_types) FROM sqlite_vantu_types WHERE name LIKE 'zzb%'", "1;"},
      // The desktop's catalogue query.
      {"SELECT name FROM sqlite_vantu_types WHERE sql IS NOT NULL ORDER BY name DESC LIMIT 2",
       "zzb(value text, p1 integer, p2);zza;"},
      // Joined with itself: each cursor reads its own snapshot.
      {"SELECT count(*) FROM sqlite_vantu_types a JOIN sqlite_vantu_types b ON a.name = b.name", "16;"},
      {"SELECT typeof(name), typeof(sql) FROM sqlite_vantu_types WHERE name = 'zza'", "text,text;"},
  };
  for (const auto& c : cases) EXPECT_EQ(rows(conn, c.sql), c.want) << c.sql;
  // Read afresh by every scan: a type dropped, or made and rolled back, shows at once.
  EXPECT_EQ(exec(conn, "DROP TYPE zza"), "ok");
  EXPECT_EQ(exec(conn, "BEGIN"), "ok");
  EXPECT_EQ(exec(conn, "CREATE TYPE zzc BASE text"), "ok");
  EXPECT_EQ(rows(conn, "SELECT name FROM sqlite_vantu_types WHERE name LIKE 'zz%'"), "zzb(value text, p1 integer, p2);zzc;");
  EXPECT_EQ(exec(conn, "ROLLBACK"), "ok");
  EXPECT_EQ(rows(conn, "SELECT name FROM sqlite_vantu_types WHERE name LIKE 'zz%'"), "zzb(value text, p1 integer, p2);");
  // The table is the engine's: not writable, not droppable, no name for a user table.
  for (const char* sql : {"INSERT INTO sqlite_vantu_types VALUES ('x', 'y')", "DELETE FROM sqlite_vantu_types",
                          "DROP TABLE sqlite_vantu_types", "CREATE TABLE sqlite_vantu_types(a)"})
    EXPECT_NE(exec(conn, sql), "ok") << sql;
  EXPECT_EQ(rows(conn, "SELECT count(*) FROM sqlite_vantu_types"), "15;");
  // Stored types are listed again after reopening; with custom types off there is no such table.
  conn.reset();
  conn = open(true);
  EXPECT_EQ(rows(conn, "SELECT name FROM sqlite_vantu_types WHERE name LIKE 'zz%' OR name = 'pos'"),
            "pos;zzb(value text, p1 integer, p2);");
  conn.reset();
  conn = open(false);
  EXPECT_EQ(rows(conn, "SELECT name FROM sqlite_vantu_types"), "Parse error: no such table: sqlite_vantu_types");
}

}  // namespace
}  // namespace vantu::core
