// Connections: preparing and executing SQL text (first command, command texts, errors, internal
// statements, the retry after a missing table), defaults and settings, transaction state, schema
// snapshots that follow commits, rollbacks, savepoints and other connections, closing inside a
// write transaction, and round trips that libsqlite3 reads back.
//
// Until the compiler translates these statement kinds, a small test compiler builds their programs
// with the program builder: CREATE TABLE, INSERT ... VALUES, SELECT * FROM, SELECT <integer>,
// DELETE FROM <table>, UPDATE <table> SET <first column> = <integer>,
// BEGIN/COMMIT/ROLLBACK and SAVEPOINT/RELEASE/ROLLBACK TO.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>
#include <utility>

#include "engine/connection/connection.hpp"
#include "engine/connection/test_sql.hpp"
#include "engine/io/memory.hpp"
#include "engine/io/unix.hpp"
#include "engine/storage/testing/sqlite_peer.hpp"
#include "engine/util/ascii.hpp"
#include "engine/vdbe/builder.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"
#include "parser/parser.hpp"

namespace vantu::core {
namespace {

namespace peer = storage::testing_peer;
using Rows = std::vector<std::vector<std::string>>;

std::vector<std::string> words(std::string_view sql) {
  std::string s(sql);
  for (char& c : s)
    if (c == '(' || c == ')' || c == ',' || c == ';') c = ' ';
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool is(const std::string& w, std::string_view k) { return eq_ignore_ascii_case(w, k); }

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = char(c + 32);
  return s;
}

// Programs for the test grammar, built against the connection's current snapshot.
Result<Program> test_compile(Connection& conn, const parser::ast::Cmd& cmd, std::string_view sql) {
  std::vector<std::string> w = words(sql);
  const std::shared_ptr<Schema> schema = conn.schema();
  const uint32_t cookie = schema->schema_version;
  ProgramBuilder::Options options;
  if (std::holds_alternative<parser::ast::Cmd::Explain>(cmd.node)) options.query_mode = QueryMode::Explain;
  if (std::holds_alternative<parser::ast::Cmd::ExplainQueryPlan>(cmd.node)) options.query_mode = QueryMode::ExplainQueryPlan;
  if (options.query_mode != QueryMode::Normal) w.erase(w.begin(), w.begin() + (options.query_mode == QueryMode::Explain ? 1 : 3));
  ProgramBuilder b(options);
  b.prologue();
  auto table = [&](const std::string& name) -> Result<std::shared_ptr<const schema::BTreeTable>> {
    auto t = schema->get_btree_table(name);
    if (!t) return make_error(NerthError::ParseError(std::string(kNoSuchTable) + name));
    return t;
  };
  if (w.size() == 2 && is(w[0], "SELECT") && w[1] != "*") {
    const uint32_t r = b.alloc_register();
    b.emit_insn(insn::Integer{.value = std::stoll(w[1]), .dest = r});
    b.emit_insn(insn::ResultRow{.start_reg = r, .count = 1});
    b.add_result_column(w[1]);
  } else if (w.size() == 4 && is(w[0], "SELECT")) {
    auto t = TRY(table(w[3]));
    b.begin_read_on_database(0, cookie);
    const CursorID c = b.alloc_cursor_id(CursorType::BTreeTable(nullptr));
    const uint32_t n = uint32_t(t->columns.size());
    const uint32_t out = b.alloc_registers(n);
    BranchOffset end = b.allocate_label(), loop = b.allocate_label();
    b.emit_insn(insn::OpenRead{.cursor_id = c, .root_page = RegisterOrLiteral::Literal(t->root_page), .db = 0});
    b.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = end});
    b.preassign_label_to_next_insn(loop);
    for (uint32_t i = 0; i < n; ++i) b.emit_insn(insn::Column{.cursor_id = c, .column = i, .dest = out + i});
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = n});
    b.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = loop});
    b.preassign_label_to_next_insn(end);
  } else if (w.size() >= 3 && is(w[0], "CREATE") && is(w[1], "TABLE")) {
    if (schema->get_table(w[2])) return make_error(NerthError::ParseError("table " + w[2] + " already exists"));
    b.begin_write_on_database(0, cookie);
    const CursorID sc = b.alloc_cursor_id(CursorType::BTreeTable(nullptr));
    const uint32_t root = b.alloc_register(), rowid = b.alloc_register(), row = b.alloc_registers(5), rec = b.alloc_register();
    b.emit_insn(insn::CreateBtree{.db = 0, .root = root, .flags = 1});
    b.emit_insn(insn::OpenWrite{.cursor_id = sc, .root_page = RegisterOrLiteral::Literal(1), .db = 0});
    b.emit_insn(insn::NewRowid{.cursor = sc, .rowid_reg = rowid, .prev_largest_reg = 0});
    b.emit_insn(insn::String8{.value = "table", .dest = row});
    b.emit_insn(insn::String8{.value = w[2], .dest = row + 1});
    b.emit_insn(insn::String8{.value = w[2], .dest = row + 2});
    b.emit_insn(insn::Copy{.src_reg = root, .dst_reg = row + 3, .extra_amount = 0});
    std::string text(sql);
    while (!text.empty() && text.back() == ';') text.pop_back();
    b.emit_insn(insn::String8{.value = text, .dest = row + 4});
    TRY(b.emit_make_record(row, 5, rec));
    b.emit_insn(insn::Insert{.cursor = sc, .key_reg = rowid, .record_reg = rec, .flag = InsertFlags(0), .table_name = ""});
    b.emit_insn(insn::SetCookie{.db = 0, .cookie = Cookie::SchemaVersion, .value = int64_t(cookie) + 1, .p5 = 0});
    b.emit_insn(insn::SetCookie{.db = 0, .cookie = Cookie::DatabaseFormat, .value = 4, .p5 = 0});
    b.emit_insn(insn::ParseSchema{.db = 0, .where_clause = "name = '" + w[2] + "'"});
  } else if (w.size() >= 4 && is(w[0], "INSERT") && is(w[3], "VALUES")) {
    auto t = TRY(table(w[2]));
    b.begin_write_on_database(0, cookie);
    const CursorID c = b.alloc_cursor_id(CursorType::BTreeTable(nullptr));
    const uint32_t n = uint32_t(w.size() - 4);
    const uint32_t rowid = b.alloc_register(), vals = b.alloc_registers(n), rec = b.alloc_register();
    b.emit_insn(insn::OpenWrite{.cursor_id = c, .root_page = RegisterOrLiteral::Literal(t->root_page), .db = 0});
    b.emit_insn(insn::NewRowid{.cursor = c, .rowid_reg = rowid, .prev_largest_reg = 0});
    for (uint32_t i = 0; i < n; ++i) b.emit_insn(insn::Integer{.value = std::stoll(w[4 + i]), .dest = vals + i});
    TRY(b.emit_make_record(vals, n, rec));
    b.emit_insn(insn::Insert{.cursor = c, .key_reg = rowid, .record_reg = rec, .flag = InsertFlags(1), .table_name = w[2]});
  } else if (w.size() == 3 && is(w[0], "DELETE") && is(w[1], "FROM")) {
    auto t = TRY(table(w[2]));
    b.begin_write_on_database(0, cookie);
    const CursorID c = b.alloc_cursor_id(CursorType::BTreeTable(nullptr));
    BranchOffset end = b.allocate_label(), loop = b.allocate_label();
    b.emit_insn(insn::OpenWrite{.cursor_id = c, .root_page = RegisterOrLiteral::Literal(t->root_page), .db = 0});
    b.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = end});
    b.preassign_label_to_next_insn(loop);
    b.emit_insn(insn::Delete{.cursor_id = c, .table_name = w[2], .is_part_of_update = false});
    b.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = loop});
    b.preassign_label_to_next_insn(end);
  } else if (w.size() == 6 && is(w[0], "UPDATE") && is(w[2], "SET") && w[4] == "=") {
    // UPDATE t SET <first column> = <n>: every row keeps its rowid and gets n in its first column.
    auto t = TRY(table(w[1]));
    b.begin_write_on_database(0, cookie);
    const CursorID c = b.alloc_cursor_id(CursorType::BTreeTable(nullptr));
    const uint32_t n = uint32_t(t->columns.size());
    const uint32_t rowid = b.alloc_register(), vals = b.alloc_registers(n), rec = b.alloc_register();
    BranchOffset end = b.allocate_label(), loop = b.allocate_label();
    b.emit_insn(insn::OpenWrite{.cursor_id = c, .root_page = RegisterOrLiteral::Literal(t->root_page), .db = 0});
    b.emit_insn(insn::Rewind{.cursor_id = c, .pc_if_empty = end});
    b.preassign_label_to_next_insn(loop);
    b.emit_insn(insn::RowId{.cursor_id = c, .dest = rowid});
    for (uint32_t i = 1; i < n; ++i) b.emit_insn(insn::Column{.cursor_id = c, .column = i, .dest = vals + i});
    b.emit_insn(insn::Integer{.value = std::stoll(w[5]), .dest = vals});
    TRY(b.emit_make_record(vals, n, rec));
    b.emit_insn(insn::Insert{.cursor = c, .key_reg = rowid, .record_reg = rec, .flag = InsertFlags(1), .table_name = w[1]});
    b.emit_insn(insn::Next{.cursor_id = c, .pc_if_next = loop});
    b.preassign_label_to_next_insn(end);
  } else if (w.size() == 1 && (is(w[0], "BEGIN") || is(w[0], "COMMIT") || is(w[0], "ROLLBACK"))) {
    b.emit_insn(insn::AutoCommit{.auto_commit = !is(w[0], "BEGIN"), .rollback = is(w[0], "ROLLBACK")});
  } else if (w.size() == 2 && (is(w[0], "SAVEPOINT") || is(w[0], "RELEASE"))) {
    b.emit_insn(insn::Savepoint{.op = is(w[0], "SAVEPOINT") ? SavepointOp::Begin : SavepointOp::Release, .name = lower(w[1])});
  } else if (w.size() == 3 && is(w[0], "ROLLBACK") && is(w[1], "TO")) {
    b.emit_insn(insn::Savepoint{.op = SavepointOp::RollbackTo, .name = lower(w[2])});
  } else {
    return make_error(NerthError::ParseError("test compiler cannot compile: " + std::string(sql)));
  }
  b.epilogue();
  return b.build_program(conn.counters(), true, std::string(sql));
}

struct UseTestCompiler {
  UseTestCompiler() { Connection::set_compiler(test_compile); }
  ~UseTestCompiler() { Connection::set_compiler(nullptr); }
};

Rows run(Statement& stmt, IO& io) {
  Rows rows;
  for (int guard = 0; guard < 100000; ++guard) {
    auto r = stmt.step();
    if (!r) {
      ADD_FAILURE() << r.error().to_string();
      return rows;
    }
    if (*r == StepResult::Done) return rows;
    if (*r == StepResult::IO) {
      EXPECT_TRUE(io.step());
      continue;
    }
    EXPECT_EQ(*r, StepResult::Row);
    std::vector<std::string> row;
    for (size_t i = 0; i < stmt.row_size(); ++i) row.push_back(testing::show(stmt.row_value(i)));
    rows.push_back(std::move(row));
  }
  return rows;
}

// The rows of a query, or its error text.
std::string query_text(const std::shared_ptr<Connection>& conn, std::string_view sql) {
  return test_sql::collect_rows(conn, sql, [](const ValueRef& v) { return testing::show(v); });
}

std::string exec_text(const std::shared_ptr<Connection>& conn, std::string_view sql) {
  auto r = conn->execute(sql);
  return r ? "ok" : r.error().to_string();
}

std::shared_ptr<Connection> connect(const std::shared_ptr<Database>& db) {
  auto c = db->connect();
  EXPECT_TRUE(c) << c.error().to_string();
  return *c;
}

TEST(Prepare, FirstCommandAndItsText) {
  UseTestCompiler tc;
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "p.db");
  auto conn = connect(db);
  struct Case {
    const char* sql;
    const char* result;  // rows or error
    const char* program_sql;
  } cases[] = {
      {"", "Invalid argument supplied: The supplied SQL string contains no statements", ""},
      {"   \n\t ", "Invalid argument supplied: The supplied SQL string contains no statements", ""},
      {";;", "Invalid argument supplied: The supplied SQL string contains no statements", ""},
      {"SELECT 1; SELECT 2", "int 1;", "SELECT 1;"},
      {"  SELECT 5 ;; SELECT nonsense(", "int 5;", "SELECT 5 ;;"},
      {"SELECT 7", "int 7;", "SELECT 7"},
      {"SELEC 1", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    auto st = conn->prepare(c.sql);
    if (std::string_view(c.program_sql).empty()) {
      ASSERT_FALSE(st);
      if (*c.result) {
        EXPECT_EQ(st.error().to_string(), c.result);
      }
      continue;
    }
    ASSERT_TRUE(st) << st.error().to_string();
    EXPECT_EQ(st->program().prepared().sql, c.program_sql);
    std::string rows;
    for (auto& r : run(*st, *db->io())) rows += r[0] + ";";
    EXPECT_EQ(rows, c.result);
  }
  // query answers none for a text without a command; execute runs every command.
  auto none = conn->query("  ");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(exec_text(conn, ""), "ok");
  EXPECT_EQ(exec_text(conn, "CREATE TABLE a(x); CREATE TABLE a(x); CREATE TABLE b(x)"), "Parse error: table a already exists");
  EXPECT_EQ(query_text(conn, "SELECT * FROM a"), "");
  EXPECT_EQ(query_text(conn, "SELECT * FROM b"), "Parse error: no such table: b");
}

TEST(Prepare, ExplainModesAndTheEnginesCompiler) {
  {
    UseTestCompiler tc;
    auto db = *Database::open_file(std::make_shared<MemoryIO>(), "x.db");
    auto conn = connect(db);
    struct Case {
      const char* sql;
      QueryMode mode;
      size_t columns;
    } cases[] = {{"SELECT 1", QueryMode::Normal, 1}, {"EXPLAIN SELECT 1", QueryMode::Explain, 8},
                 {"EXPLAIN QUERY PLAN SELECT 1", QueryMode::ExplainQueryPlan, 4}};
    for (const Case& c : cases) {
      auto st = conn->prepare(c.sql);
      ASSERT_TRUE(st) << st.error().to_string();
      EXPECT_EQ(st->query_mode(), c.mode) << c.sql;
      EXPECT_EQ(st->num_columns(), c.columns) << c.sql;
    }
  }
  // Without the test compiler, preparation goes through the engine's statement entry.
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "y.db");
  auto conn = connect(db);
  EXPECT_EQ(conn->prepare("VACUUM").error().to_string(),
            "Parse error: VACUUM is an experimental feature. Enable with --experimental-vacuum flag");
}

TEST(Prepare, TriggerBodiesKeepTheirSemicolons) {
  // A command's end is after its own closing semicolons, not at a semicolon inside it.
  std::string seen;
  Connection::set_compiler([&](Connection&, const parser::ast::Cmd&, std::string_view sql) -> Result<Program> {
    seen += std::string(sql) + "|";
    ProgramBuilder b;
    b.prologue();
    b.epilogue();
    return b.build_program(std::make_shared<ConnectionCounters>(), false, std::string(sql));
  });
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "t.db");
  auto conn = connect(db);
  EXPECT_EQ(exec_text(conn, "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; SELECT 2; END; SELECT 3 ; "), "ok");
  EXPECT_EQ(seen, "CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; SELECT 2; END;|SELECT 3 ;|");
  Connection::set_compiler(nullptr);
}

TEST(Prepare, ClosedConnectionAndInternalStatements) {
  UseTestCompiler tc;
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "c.db");
  auto conn = connect(db);
  {
    auto st = conn->prepare_with_origin("SELECT 1", StatementOrigin::Internal);
    ASSERT_TRUE(st);
    EXPECT_EQ(conn->internal_statement_count(), 1);
    EXPECT_FALSE(conn->prepare_with_origin("SELECT * FROM missing", StatementOrigin::Internal));
    EXPECT_EQ(conn->internal_statement_count(), 1);
  }
  EXPECT_EQ(conn->internal_statement_count(), 0);
  conn->close();
  const std::string closed = "Internal error: Connection closed";
  EXPECT_EQ(conn->prepare("SELECT 1").error().to_string(), closed);
  EXPECT_EQ(conn->query("SELECT 1").error().to_string(), closed);
  EXPECT_EQ(exec_text(conn, "SELECT 1"), closed);
  EXPECT_EQ(conn->checkpoint({}).error().to_string(), closed);
  parser::Parser parser("SELECT 1");
  auto cmd = parser.next_cmd();
  ASSERT_TRUE(cmd && *cmd);
  EXPECT_EQ(conn->prepare_stmt((*cmd)->stmt()).error().to_string(), closed);
}

// An index dropped and made again under its name by another connection, with another key order,
// collation, column list or uniqueness: a statement prepared before is prepared again and reads
// the new index by its own keys, as do new statements on both connections; the answers never change.
TEST(Prepare, StatementsFollowAnIndexRedefinedByAnotherConnection) {
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "redefine.db");
  auto a = connect(db);
  auto b = connect(db);
  ASSERT_EQ(exec_text(a, "CREATE TABLE t(k TEXT, n INTEGER); CREATE INDEX t_k ON t(k);"
                         "INSERT INTO t VALUES ('a', 1), ('B', 2), ('b', 3), ('c', 4), ('C', 5), ('d', 6)"),
            "ok");
  const std::string range = "SELECT k, n FROM t WHERE k > 'B' AND k < 'd' ORDER BY k, n";
  const std::string folded = "SELECT k, n FROM t WHERE k = 'b' COLLATE NOCASE ORDER BY n";
  const std::string range_rows = "text 'C',int 5;text 'a',int 1;text 'b',int 3;text 'c',int 4;";
  const std::string folded_rows = "text 'B',int 2;text 'b',int 3;";
  auto kept = b->prepare(range);
  ASSERT_TRUE(kept);
  const Rows kept_rows = {{"text 'C'", "int 5"}, {"text 'a'", "int 1"}, {"text 'b'", "int 3"}, {"text 'c'", "int 4"}};
  EXPECT_EQ(run(*kept, *db->io()), kept_rows);
  for (const char* create : {"CREATE INDEX t_k ON t(k DESC)", "CREATE INDEX t_k ON t(k COLLATE NOCASE)",
                             "CREATE UNIQUE INDEX t_k ON t(k COLLATE NOCASE DESC, n)", "CREATE INDEX t_k ON t(n, k)",
                             "CREATE UNIQUE INDEX t_k ON t(k DESC, n DESC)", "CREATE INDEX t_k ON t(k)"}) {
    ASSERT_EQ(exec_text(a, fmt::format("DROP INDEX t_k; {}", create)), "ok") << create;
    ASSERT_TRUE(kept->reset());
    EXPECT_EQ(run(*kept, *db->io()), kept_rows) << create;
    for (const auto& conn : {a, b}) {
      EXPECT_EQ(query_text(conn, range), range_rows) << create;
      EXPECT_EQ(query_text(conn, folded), folded_rows) << create;
    }
  }
}

// What a statement asks of the connection that prepared it: a finished ANALYZE has the connection
// read the statistics it wrote (the second one changes no schema cookie, so nothing else would); a
// program built under older settings is built again before it runs; the statement keeps its
// connection alive once every other reference is gone.
TEST(Prepare, StatementsLeanOnTheConnectionThatPreparedThem) {
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "owner.db");
  auto conn = connect(db);
  ASSERT_EQ(exec_text(conn, "CREATE TABLE t(a INTEGER, b TEXT); CREATE INDEX t_a ON t(a);"
                            "INSERT INTO t VALUES (1, 'x'), (1, 'y'), (2, 'z'); ANALYZE"),
            "ok");
  auto entries = [&]() -> std::optional<uint64_t> {
    const schema::TableStat* t = conn->schema()->analyze_stats.table_stats("t");
    const schema::IndexStat* i = t ? t->index_stat("t_a") : nullptr;
    return i ? i->total_rows : std::nullopt;
  };
  EXPECT_EQ(entries(), 3u);
  ASSERT_EQ(exec_text(conn, "INSERT INTO t VALUES (3, 'w'), (4, 'v')"), "ok");
  {
    auto st = conn->prepare("ANALYZE");
    ASSERT_TRUE(st);
    EXPECT_EQ(run(*st, *db->io()), Rows{});
  }
  EXPECT_EQ(entries(), 5u);
  // Told by its first word past the leading blanks, in any case.
  ASSERT_EQ(exec_text(conn, "INSERT INTO t VALUES (5, 'u'), (6, 't')"), "ok");
  {
    auto st = conn->prepare(" \t\n analyze t");
    ASSERT_TRUE(st);
    EXPECT_EQ(run(*st, *db->io()), Rows{});
  }
  EXPECT_EQ(entries(), 7u);

  auto st = conn->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(st);
  const uint64_t built_under = st->program().prepared().config_generation;
  conn->bump_config_generation();
  EXPECT_EQ(run(*st, *db->io()), (Rows{{"int 7"}}));
  EXPECT_EQ(st->program().prepared().config_generation, built_under + 1);

  ASSERT_TRUE(st->reset());
  std::weak_ptr<Connection> weak = conn;
  conn.reset();
  EXPECT_FALSE(weak.expired());
  EXPECT_EQ(run(*st, *db->io()), (Rows{{"int 7"}}));
}

TEST(Connection, DefaultsSettingsAndTransactionStateEncoding) {
  auto io = std::make_shared<MemoryIO>();
  auto db = *Database::open_file(io, "d.db");
  auto conn = connect(db);
  EXPECT_TRUE(conn->get_auto_commit());
  EXPECT_EQ(conn->get_tx_state(), TransactionState::none());
  EXPECT_TRUE(conn->has_no_open_transaction_state());
  EXPECT_EQ(conn->get_sync_mode(), storage::wal::SyncMode::Full);
  EXPECT_EQ(conn->wal_auto_actions(), 3);
  EXPECT_EQ(conn->cache_size(), -2000);
  EXPECT_EQ(db->n_connections(), 1u);
  {
    auto second = connect(db);
    EXPECT_EQ(db->n_connections(), 2u);
    EXPECT_EQ(second->schema().get(), conn->schema().get());
  }
  EXPECT_EQ(db->n_connections(), 1u);
  const uint64_t gen = conn->config_generation();
  conn->set_busy_timeout(std::chrono::seconds(5));
  conn->set_busy_timeout(std::chrono::nanoseconds(0));
  EXPECT_EQ(conn->config_generation(), gen + 2);
  // Page size of a database not written yet: invalid sizes are ignored without error.
  for (uint32_t bad : {1000u, 256u, 131072u}) EXPECT_TRUE(conn->reset_page_size(bad));
  EXPECT_EQ(conn->page_size(), 4096u);
  EXPECT_TRUE(conn->reset_page_size(65536));
  EXPECT_EQ(conn->page_size(), 65536u);
  struct Case {
    TransactionState state;
    uint8_t byte;
  } cases[] = {{TransactionState::write(false), 0x00}, {TransactionState::write(true), 0x80}, {TransactionState::read(), 0x01},
               {TransactionState::pending_upgrade(false), 0x02}, {TransactionState::pending_upgrade(true), 0x82},
               {TransactionState::none(), 0x03}};
  for (const Case& c : cases) {
    EXPECT_EQ(c.state.encode(), c.byte);
    EXPECT_EQ(TransactionState::decode(c.byte), c.state);
  }
  conn->set_tx_state(TransactionState::write(true));
  EXPECT_EQ(conn->get_tx_state(), TransactionState::write(true));
  conn->set_tx_state(TransactionState::none());
}

TEST(Connection, CacheSizeFromTheHeader) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/c.db";
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(x)");
  }
  std::vector<uint8_t> bytes = peer::read_file(path);
  bytes[48] = 0, bytes[49] = 0, bytes[50] = 0x01, bytes[51] = 0xF4;  // 500
  peer::write_file(path, bytes);
  auto db = Database::open_file(std::make_shared<UnixIO>(), path);
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = connect(*db);
  EXPECT_EQ(conn->cache_size(), 500);
  // The sorter's memory budget follows the connection's cache size.
  EXPECT_EQ(conn->counters()->cache_size, 500);
  EXPECT_EQ(conn->counters()->temp_store, 0);
  auto cmp = conn->counters()->collation_comparator(CollationSeq::Custom(9));
  ASSERT_FALSE(cmp);
  EXPECT_EQ(cmp.error().to_string(), "Parse error: no such collation sequence: collation_9");
}

// A file libsqlite3 reads back: integrity, and the rows of `table`.
std::string sqlite_reads(const std::string& path, const std::string& table) {
  peer::Db lite(path, true);
  std::string out = lite.scalar_text("PRAGMA integrity_check") + ":";
  for (auto& r : lite.rows("SELECT * FROM " + table))
    for (size_t i = 0; i < r.size(); ++i) out += (i ? "," : "") + std::to_string(r[i].i) + (i + 1 == r.size() ? ";" : "");
  return out;
}

TEST(Connection, RoundTripThatSqliteReads) {
  UseTestCompiler tc;
  peer::TempDir dir;
  const std::string path = dir.path() + "/rt.db";
  {
    auto db = Database::open_file(std::make_shared<UnixIO>(), path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = connect(*db);
    EXPECT_EQ(exec_text(conn, "CREATE TABLE t(a, b); INSERT INTO t VALUES (1, 2); INSERT INTO t VALUES (3, 4)"), "ok");
    EXPECT_EQ(query_text(conn, "SELECT * FROM t"), "int 1,int 2;int 3,int 4;");
    EXPECT_EQ(exec_text(conn, "BEGIN; INSERT INTO t VALUES (5, 6); ROLLBACK"), "ok");
    EXPECT_EQ(exec_text(conn, "BEGIN; INSERT INTO t VALUES (7, 8); COMMIT"), "ok");
    EXPECT_EQ(exec_text(conn, "CREATE TABLE gone(x); INSERT INTO gone VALUES (1); INSERT INTO gone VALUES (2); DELETE FROM gone"), "ok");
    EXPECT_EQ(query_text(conn, "SELECT * FROM gone"), "");
    EXPECT_EQ(exec_text(conn, "CREATE TABLE up(x, y); INSERT INTO up VALUES (1, 2); INSERT INTO up VALUES (3, 4); UPDATE up SET x = 9"), "ok");
    EXPECT_EQ(query_text(conn, "SELECT * FROM up"), "int 9,int 2;int 9,int 4;");
    EXPECT_EQ(conn->schema()->schema_version, 3u);
    EXPECT_EQ((*db)->clone_schema()->get_table("up") != nullptr, true);
    auto ck = conn->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt});
    ASSERT_TRUE(ck) << ck.error().to_string();
  }
  EXPECT_EQ(sqlite_reads(path, "t"), "ok:1,2;3,4;7,8;");
  EXPECT_EQ(sqlite_reads(path, "gone"), "ok:");
  EXPECT_EQ(sqlite_reads(path, "up"), "ok:9,2;9,4;");
  // SQLite's own changes are seen by the next open.
  {
    peer::Db lite(path, false);
    lite.exec("CREATE TABLE s(x); INSERT INTO s VALUES (9)");
  }
  auto db = Database::open_file(std::make_shared<UnixIO>(), path);
  ASSERT_TRUE(db);
  EXPECT_EQ(query_text(connect(*db), "SELECT * FROM s"), "int 9;");
}

TEST(Connection, SecondConnectionSeesDdlAndRollbackDropsIt) {
  UseTestCompiler tc;
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "two.db");
  auto a = connect(db);
  auto b = connect(db);
  auto stale = b->schema();
  EXPECT_EQ(exec_text(a, "CREATE TABLE t(x); INSERT INTO t VALUES (1)"), "ok");
  // Published at commit: b adopts it at its next compile, and its old snapshot is untouched.
  EXPECT_EQ(query_text(b, "SELECT * FROM t"), "int 1;");
  EXPECT_EQ(stale->get_table("t"), nullptr);
  EXPECT_EQ(b->schema()->schema_version, 1u);
  // A rolled-back CREATE leaves nothing behind, in a or in the shared snapshot.
  EXPECT_EQ(exec_text(a, "BEGIN; CREATE TABLE u(y); INSERT INTO u VALUES (2)"), "ok");
  EXPECT_EQ(query_text(a, "SELECT * FROM u"), "int 2;");
  EXPECT_EQ(query_text(b, "SELECT * FROM u"), "Parse error: no such table: u");
  EXPECT_EQ(exec_text(a, "ROLLBACK"), "ok");
  EXPECT_EQ(query_text(a, "SELECT * FROM u"), "Parse error: no such table: u");
  EXPECT_EQ(db->clone_schema()->get_table("u"), nullptr);
  EXPECT_EQ(a->schema()->schema_version, 1u);
}

TEST(Connection, ReprepareAfterAnotherConnectionsDdl) {
  UseTestCompiler tc;
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "re.db");
  auto a = connect(db);
  auto b = connect(db);
  EXPECT_EQ(exec_text(a, "CREATE TABLE t(x); INSERT INTO t VALUES (1)"), "ok");
  auto st = b->prepare("SELECT * FROM t");
  ASSERT_TRUE(st);
  EXPECT_EQ(exec_text(a, "CREATE TABLE u(y); INSERT INTO t VALUES (2)"), "ok");
  // The cookie moved: the statement is prepared again against the new schema and runs.
  EXPECT_EQ(run(*st, *db->io()), (Rows{{"int 1"}, {"int 2"}}));
  EXPECT_EQ(st->program().prepared().config_generation, b->config_generation());
}

TEST(Connection, TransactionKeepsTheSchemaItReads) {
  UseTestCompiler tc;
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "tx.db");
  auto a = connect(db);
  auto b = connect(db);
  EXPECT_EQ(exec_text(a, "CREATE TABLE t(x)"), "ok");
  EXPECT_EQ(exec_text(b, "BEGIN; SELECT * FROM t"), "ok");
  EXPECT_EQ(b->get_tx_state().kind, TransactionState::Kind::Read);
  EXPECT_EQ(exec_text(a, "CREATE TABLE u(y)"), "ok");
  b->refresh_schema_from_shared_for_reprepare();
  b->maybe_update_schema();
  EXPECT_TRUE(b->maybe_reparse_schema());
  EXPECT_EQ(b->schema()->schema_version, 1u);
  EXPECT_EQ(query_text(b, "SELECT * FROM u"), "Parse error: no such table: u");
  EXPECT_EQ(exec_text(b, "COMMIT"), "ok");
  b->refresh_schema_from_shared_for_reprepare();
  EXPECT_EQ(b->schema()->schema_version, 2u);
}

TEST(Connection, FileCookieDecidesOverTheSharedSnapshot) {
  UseTestCompiler tc;
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "fc.db");
  auto a = connect(db);
  auto empty = db->clone_schema();
  EXPECT_EQ(exec_text(a, "CREATE TABLE t(x); INSERT INTO t VALUES (1)"), "ok");
  // The shared snapshot falls behind the file (as when another process changed the schema): a
  // missing table outside a transaction rereads the schema, compiles again and publishes.
  db->replace_schema(empty);
  auto b = connect(db);
  EXPECT_EQ(query_text(b, "SELECT * FROM t"), "int 1;");
  EXPECT_NE(db->clone_schema()->get_table("t"), nullptr);
  EXPECT_EQ(db->clone_schema()->schema_version, 1u);
  // A shared snapshot ahead of the file is replaced by what the file holds.
  auto ahead = std::make_shared<Schema>(*Schema::with_options(false));
  ahead->schema_version = 9;
  db->replace_schema(ahead);
  auto c = connect(db);
  EXPECT_TRUE(c->maybe_reparse_schema());
  EXPECT_EQ(db->clone_schema()->schema_version, 1u);
  EXPECT_NE(db->clone_schema()->get_table("t"), nullptr);
}

TEST(Connection, CloseInsideAWriteTransactionRollsBack) {
  UseTestCompiler tc;
  auto io = std::make_shared<MemoryIO>();
  auto db = *Database::open_file(io, "w.db");
  auto a = connect(db);
  EXPECT_EQ(exec_text(a, "CREATE TABLE t(x); BEGIN; INSERT INTO t VALUES (1)"), "ok");
  EXPECT_EQ(a->get_tx_state().kind, TransactionState::Kind::Write);
  auto kept = a->prepare("SELECT 1");
  ASSERT_TRUE(kept);
  a->close();
  EXPECT_EQ(exec_text(a, "SELECT 1"), "Internal error: Connection closed");
  // A statement prepared before the close is refused when it runs again.
  ASSERT_TRUE(kept->reset());
  EXPECT_EQ(kept->step().error().to_string(), "Internal error: Connection closed");
  // The write lock is free again and nothing of the transaction is visible.
  auto b = connect(db);
  EXPECT_EQ(exec_text(b, "INSERT INTO t VALUES (2)"), "ok");
  EXPECT_EQ(query_text(b, "SELECT * FROM t"), "int 2;");
}

// The same savepoint script in libsqlite3 and here: the rows left in t and each command's error.
TEST(Connection, SavepointsAgreeWithSqlite) {
  UseTestCompiler tc;
  const std::vector<std::vector<std::string>> scripts = {
      {"BEGIN", "INSERT INTO t VALUES (1)", "SAVEPOINT s", "INSERT INTO t VALUES (2)", "ROLLBACK TO s",
       "INSERT INTO t VALUES (3)", "RELEASE s", "COMMIT"},
      {"SAVEPOINT a", "INSERT INTO t VALUES (1)", "RELEASE a", "INSERT INTO t VALUES (2)"},
      {"SAVEPOINT a", "INSERT INTO t VALUES (1)", "SAVEPOINT b", "INSERT INTO t VALUES (2)", "ROLLBACK TO a",
       "INSERT INTO t VALUES (3)", "ROLLBACK TO a", "RELEASE a"},
      {"BEGIN", "SAVEPOINT a", "SAVEPOINT b", "SAVEPOINT a", "INSERT INTO t VALUES (4)", "RELEASE a", "ROLLBACK TO b",
       "RELEASE a", "RELEASE a", "COMMIT"},
      {"RELEASE x", "ROLLBACK TO x", "BEGIN", "SAVEPOINT Abc", "INSERT INTO t VALUES (5)", "RELEASE aBC", "ROLLBACK"},
  };
  for (const auto& script : scripts) {
    std::string sql_text;
    for (auto& s : script) sql_text += s + "; ";
    SCOPED_TRACE(sql_text);
    // libsqlite3
    sqlite3* lite = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
    sqlite3_exec(lite, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
    std::string theirs;
    for (auto& s : script) theirs += sqlite3_exec(lite, s.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK ? "ok;" : "error;";
    sqlite3_stmt* q = nullptr;
    sqlite3_prepare_v2(lite, "SELECT x FROM t ORDER BY rowid", -1, &q, nullptr);
    while (sqlite3_step(q) == SQLITE_ROW) theirs += "int " + std::to_string(sqlite3_column_int64(q, 0)) + ";";
    sqlite3_finalize(q);
    sqlite3_close(lite);
    // ours
    auto db = *Database::open_file(std::make_shared<MemoryIO>(), "sp.db");
    auto conn = connect(db);
    ASSERT_EQ(exec_text(conn, "CREATE TABLE t(x)"), "ok");
    std::string ours;
    for (auto& s : script) ours += exec_text(conn, s) == "ok" ? "ok;" : "error;";
    if (!conn->get_auto_commit()) exec_text(conn, "ROLLBACK");
    auto rows = query_text(conn, "SELECT * FROM t");
    for (char& c : rows)
      if (c == ',') c = ';';
    ours += rows;
    EXPECT_EQ(ours, theirs);
  }
}

TEST(Connection, RollbackToRestoresTheSchemaSnapshot) {
  UseTestCompiler tc;
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "rs.db");
  auto conn = connect(db);
  EXPECT_EQ(exec_text(conn, "CREATE TABLE t(x); BEGIN; SAVEPOINT s; CREATE TABLE u(y); INSERT INTO u VALUES (1)"), "ok");
  EXPECT_EQ(query_text(conn, "SELECT * FROM u"), "int 1;");
  EXPECT_EQ(exec_text(conn, "ROLLBACK TO s"), "ok");
  EXPECT_EQ(query_text(conn, "SELECT * FROM u"), "Parse error: no such table: u");
  EXPECT_EQ(exec_text(conn, "ROLLBACK TO s; CREATE TABLE v(z); COMMIT"), "ok");
  EXPECT_EQ(query_text(conn, "SELECT * FROM v"), "");
  EXPECT_EQ(db->clone_schema()->get_table("u"), nullptr);
  EXPECT_NE(db->clone_schema()->get_table("v"), nullptr);
}

// One outcome per statement: its rows ("a,b;") or "error", whatever the error text.
std::string outcome_ours(const std::shared_ptr<Connection>& conn, const std::string& sql) {
  auto st = conn->prepare(sql);
  if (!st) return "error";
  std::string out;
  for (;;) {
    auto r = st->step();
    if (!r) return "error";
    if (*r == StepResult::IO) {
      if (!conn->db()->io()->step()) return "error";
      continue;
    }
    if (*r == StepResult::Done) return out.empty() ? "ok" : out;
    for (size_t i = 0; i < st->row_size(); ++i) {
      const ValueRef v = st->row_value(i);
      out += (i ? "," : "") + (v.is_null() ? std::string("NULL") : v.is_integer() ? std::to_string(v.as_integer()) : std::string(v.as_text()));
    }
    out += ";";
  }
}

std::string outcome_lite(sqlite3* db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return "error";
  std::string out;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(st); ++i) {
      const unsigned char* t = sqlite3_column_text(st, i);
      out += (i ? "," : "") + (t ? std::string(reinterpret_cast<const char*>(t)) : std::string("NULL"));
    }
    out += ";";
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return "error";
  return out.empty() ? "ok" : out;
}

// A statement that fails inside a transaction takes back its schema changes with its rows, and
// the transaction goes on: the connection compiles against the schema as it was before the
// statement, in WAL and MVCC mode alike. libsqlite3 runs the same scripts on a twin file; each
// statement's outcome, the schema and rows before and after COMMIT and a reopen agree.
TEST(Connection, FailedStatementInATransactionTakesBackItsSchemaChanges) {
  const std::string setup =
      "CREATE TABLE t(x INTEGER PRIMARY KEY, v TEXT); INSERT INTO t VALUES (10, 'j'), (11, 'k'), (12, 'k');"
      "CREATE TABLE p(id INTEGER PRIMARY KEY, w TEXT); CREATE INDEX p_w ON p(w); CREATE TABLE c(pid REFERENCES p(id));"
      "CREATE TRIGGER p_ins AFTER INSERT ON p BEGIN INSERT INTO t VALUES (NEW.id + 100, 'trig'); END;"
      "INSERT INTO p VALUES (1, 'one'); INSERT INTO c VALUES (1);";
  const std::string overflow = "abs(-9223372036854775807 - 1)";
  const std::vector<std::vector<std::string>> scripts = {
      // Fails before its first row: the new table goes, and the name is free again.
      {"BEGIN", "CREATE TABLE u AS SELECT " + overflow, "SELECT * FROM u", "CREATE TABLE u(a)",
       "INSERT INTO u VALUES (1)", "SELECT * FROM u", "COMMIT"},
      // Fails part-way, after rows were written; a table made earlier in the transaction stays.
      {"BEGIN", "CREATE TABLE w(a)", "INSERT INTO w VALUES (5)",
       "CREATE TABLE u AS SELECT x, CASE WHEN x = 12 THEN " + overflow + " END FROM t", "SELECT * FROM u",
       "SELECT * FROM w", "CREATE TABLE u AS SELECT x FROM t", "SELECT * FROM u", "COMMIT"},
      // A unique index over duplicates; a view and a trigger made before it stay.
      {"BEGIN", "CREATE VIEW tv AS SELECT v FROM t", "CREATE TRIGGER t_del AFTER DELETE ON t BEGIN DELETE FROM p; END",
       "CREATE UNIQUE INDEX t_v ON t(v)", "SELECT x FROM t INDEXED BY t_v", "INSERT INTO t VALUES (13, 'k')",
       "CREATE INDEX t_v ON t(v)", "SELECT * FROM tv", "DELETE FROM t WHERE x = 13", "SELECT * FROM p", "COMMIT"},
      // A failing statement that changes no schema keeps the tables made before it.
      {"BEGIN", "CREATE TABLE w(a INTEGER PRIMARY KEY, b CHECK (b > 0))", "INSERT INTO w VALUES (1, 1)",
       "INSERT INTO w VALUES (2, 2), (3, 0)", "SELECT * FROM w", "COMMIT"},
      // A parent table still referenced: the drop fails and the table, its index and trigger stay.
      {"PRAGMA foreign_keys = ON", "BEGIN", "DROP TABLE p", "SELECT * FROM p INDEXED BY p_w",
       "INSERT INTO p VALUES (2, 'two')", "DELETE FROM c", "DROP TABLE p", "SELECT * FROM p", "COMMIT"},
      // A column added under a CHECK the existing rows break.
      {"BEGIN", "ALTER TABLE t ADD COLUMN z INTEGER DEFAULT 0 CHECK (z > 0)", "SELECT z FROM t",
       "INSERT INTO t VALUES (20, 'm')", "ALTER TABLE t ADD COLUMN z INTEGER DEFAULT 1 CHECK (z > 0)",
       "SELECT x, z FROM t ORDER BY x", "COMMIT"},
      // Under savepoints: the failure takes back only its own statement, ROLLBACK TO the rest.
      {"BEGIN", "SAVEPOINT s", "CREATE TABLE w(a)", "CREATE TABLE u AS SELECT " + overflow, "SELECT * FROM w",
       "SELECT * FROM u", "ROLLBACK TO s", "SELECT * FROM w", "CREATE TABLE u AS SELECT 1 AS k", "RELEASE s",
       "COMMIT"},
      // Two failures in a row, then a rollback of the whole transaction.
      {"BEGIN", "CREATE TABLE u AS SELECT " + overflow, "CREATE TABLE u AS SELECT " + overflow,
       "CREATE TABLE w(a)", "ROLLBACK", "SELECT * FROM w"},
  };
  const std::vector<std::string> views = {
      "SELECT type, name, tbl_name FROM sqlite_schema WHERE name NOT LIKE 'sqlite%' AND name NOT LIKE '__vantu%' "
      "ORDER BY name",
      "SELECT x, v FROM t ORDER BY x",
      "SELECT id, w FROM p ORDER BY id",
  };
  for (const bool mvcc : {false, true}) {
    for (const auto& script : scripts) {
      std::string text;
      for (const auto& s : script) text += s + "; ";
      SCOPED_TRACE((mvcc ? "MVCC: " : "WAL: ") + text);
      peer::TempDir dir;
      std::string theirs, theirs_after;
      {
        const std::string path = dir.path() + "/lite.db";
        sqlite3* lite = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &lite), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(lite, ("PRAGMA journal_mode = WAL;" + setup).c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        for (const auto& s : script) theirs += outcome_lite(lite, s) + "|";
        for (const auto& v : views) theirs += outcome_lite(lite, v) + "|";
        sqlite3_close(lite);
        ASSERT_EQ(sqlite3_open(path.c_str(), &lite), SQLITE_OK);
        for (const auto& v : views) theirs_after += outcome_lite(lite, v) + "|";
        sqlite3_close(lite);
      }
      const std::string path = dir.path() + "/ours.db";
      std::string ours, ours_after;
      {
        auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, DatabaseOpts{});
        ASSERT_TRUE(db) << db.error().to_string();
        auto conn = connect(*db);
        ASSERT_EQ(exec_text(conn, setup), "ok");
        if (mvcc) { ASSERT_EQ(outcome_ours(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;"); }
        for (const auto& s : script) ours += outcome_ours(conn, s) + "|";
        for (const auto& v : views) ours += outcome_ours(conn, v) + "|";
        conn->close();
      }
      {
        auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, DatabaseOpts{});
        ASSERT_TRUE(db) << db.error().to_string();
        auto conn = connect(*db);
        EXPECT_EQ(conn->mvcc_enabled(), mvcc);
        for (const auto& v : views) ours_after += outcome_ours(conn, v) + "|";
        EXPECT_EQ(outcome_ours(conn, "PRAGMA integrity_check"), "ok;");
      }
      EXPECT_EQ(ours, theirs);
      EXPECT_EQ(ours_after, theirs_after);
    }
  }
}

// In MVCC mode the automatic indexes of tables made since the last checkpoint (UNIQUE and PRIMARY
// KEY, named by no SQL in their schema rows) are rebuilt from their tables when the logical log is
// replayed at open, after drops in the same log too: the database reopens, the indexes keep their
// key order and enforce their constraints, and a checkpoint writes what the replay rebuilt into the
// file with dropped tables' pages freed.
TEST(Connection, MvccAutoindexTableAndDropSurviveAReopen) {
  struct Case {
    const char* label;
    const char* setup;   // before MVCC mode
    const char* script;  // in MVCC mode
    const char* rows;    // SELECT * FROM w ORDER BY 1
    const char* duplicate;  // an insert that breaks one of w's keys
  } cases[] = {
      {"UNIQUE after a drop of a table with an index", "CREATE TABLE p(a, b); CREATE INDEX p_b ON p(b); INSERT INTO p VALUES (1, 2)",
       "DROP TABLE p; CREATE TABLE w(a UNIQUE); INSERT INTO w VALUES (1)", "1;", "INSERT INTO w VALUES (1)"},
      {"UNIQUE, nothing dropped", "CREATE TABLE p(a)", "CREATE TABLE w(a UNIQUE); INSERT INTO w VALUES (1), (2)", "1;2;",
       "INSERT INTO w VALUES (2)"},
      {"text PRIMARY KEY and a NOCASE UNIQUE pair", "CREATE TABLE p(a)",
       "CREATE TABLE w(k TEXT PRIMARY KEY, a TEXT COLLATE NOCASE, b, UNIQUE(b, a)); "
       "INSERT INTO w VALUES ('k1', 'x', 1), ('k2', 'Y', 1)",
       "k1,x,1;k2,Y,1;", "INSERT INTO w VALUES ('k3', 'y', 1)"},
      {"table with automatic indexes dropped and made again", "CREATE TABLE p(a)",
       "CREATE TABLE w(a UNIQUE, b UNIQUE); INSERT INTO w VALUES (1, 2); DROP TABLE w; "
       "CREATE TABLE w(b TEXT PRIMARY KEY, a UNIQUE); INSERT INTO w VALUES ('z', 3)",
       "z,3;", "INSERT INTO w VALUES ('z', 4)"},
      {"file table with an automatic index dropped", "CREATE TABLE p(a UNIQUE, b); INSERT INTO p VALUES (1, 2)",
       "DROP TABLE p; CREATE TABLE w(a PRIMARY KEY); INSERT INTO w VALUES (5)", "5;", "INSERT INTO w VALUES (5)"},
      {"file table made again under its name with a key", "CREATE TABLE w(a); INSERT INTO w VALUES (9)",
       "DROP TABLE w; CREATE TABLE w(b, a UNIQUE); INSERT INTO w VALUES (1, 2)", "1,2;", "INSERT INTO w VALUES (3, 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    peer::TempDir dir;
    const std::string path = dir.path() + "/m.db";
    auto open = [&] {
      auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, DatabaseOpts{});
      EXPECT_TRUE(db) << db.error().to_string();
      return db ? connect(*db) : nullptr;
    };
    {
      auto conn = open();
      ASSERT_TRUE(conn);
      ASSERT_EQ(exec_text(conn, c.setup), "ok");
      ASSERT_EQ(outcome_ours(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
      ASSERT_EQ(exec_text(conn, c.script), "ok");
      conn->close();
    }
    // Twice from the log alone, then once after a checkpoint wrote it into the file.
    for (const char* step : {"replay", "replay again", "checkpoint"}) {
      SCOPED_TRACE(step);
      auto conn = open();
      ASSERT_TRUE(conn);
      EXPECT_EQ(outcome_ours(conn, "SELECT * FROM w ORDER BY 1"), c.rows);
      EXPECT_EQ(outcome_ours(conn, c.duplicate), "error");
      EXPECT_EQ(outcome_ours(conn, "PRAGMA integrity_check"), "ok;");
      if (std::string_view(step) == "checkpoint") {
        EXPECT_NE(outcome_ours(conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "error");
        EXPECT_EQ(outcome_ours(conn, "PRAGMA integrity_check"), "ok;");
      }
      conn->close();
    }
    auto conn = open();
    ASSERT_TRUE(conn);
    EXPECT_EQ(outcome_ours(conn, "SELECT * FROM w ORDER BY 1"), c.rows);
    EXPECT_EQ(outcome_ours(conn, c.duplicate), "error");
    EXPECT_EQ(outcome_ours(conn, "PRAGMA integrity_check"), "ok;");
  }
}

// In MVCC mode ALTER TABLE rebuilds the altered table from the schema rows the open transaction
// sees, those it wrote to the store included: a table made earlier in the transaction stays, and
// an added column is known at once and after COMMIT.
TEST(Connection, MvccAlterInATransactionReachesTheSchema) {
  peer::TempDir dir;
  auto db = Database::open_file(std::make_shared<UnixIO>(), dir.path() + "/m.db", OpenFlags::Create, DatabaseOpts{});
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = connect(*db);
  ASSERT_EQ(exec_text(conn, "CREATE TABLE t(x); INSERT INTO t VALUES (10)"), "ok");
  ASSERT_EQ(outcome_ours(conn, "PRAGMA journal_mode = 'mvcc'"), "mvcc;");
  EXPECT_EQ(exec_text(conn, "BEGIN; CREATE TABLE q(a); ALTER TABLE q ADD COLUMN z INTEGER DEFAULT 1"), "ok");
  EXPECT_EQ(outcome_ours(conn, "SELECT a, z FROM q"), "ok");
  EXPECT_EQ(exec_text(conn, "ALTER TABLE t ADD COLUMN y INTEGER DEFAULT 2; COMMIT"), "ok");
  EXPECT_EQ(outcome_ours(conn, "SELECT x, y FROM t"), "10,2;");
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

TEST(Connection, EncryptedDatabaseNeedsItsKey) {
  UseTestCompiler tc;
  auto io = std::make_shared<MemoryIO>();
  const EncryptionOpts key{"aegis256", std::string(64, 'a')};
  {
    auto db = Database::open_file(io, "e.db", OpenFlags::Create, {}, key);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = connect(*db);
    EXPECT_EQ(conn->get_pager()->usable_space(), 4096u - 48);
    EXPECT_EQ(exec_text(conn, "CREATE TABLE t(x); INSERT INTO t VALUES (42)"), "ok");
    // The open Database is not handed out without the key.
    EXPECT_EQ(Database::open_file(io, "e.db").error().to_string(),
              "Invalid argument supplied: Database is encrypted but no encryption options provided");
    ASSERT_TRUE(conn->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt}));
  }
  EXPECT_EQ(Database::open_file(io, "e.db").error().to_string(),
            "Invalid argument supplied: Database is encrypted but no encryption options provided");
  auto db = Database::open_file(io, "e.db", OpenFlags::Create, {}, key);
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(query_text(connect(*db), "SELECT * FROM t"), "int 42;");
}

// Auto-vacuum files are written only with the autovacuum option; incremental ones, whose pointer
// map the B-tree layer does not keep, are never written (a write left libsqlite3 finding pages
// without map entries). Whatever is refused, libsqlite3 still finds the file intact.
TEST(Connection, AutoVacuumFilesOpenReadOnlyWithoutTheOption) {
  using storage::pager::AutoVacuumMode;
  peer::TempDir dir;
  struct Case {
    const char* mode;
    bool option;
    bool writable;
    AutoVacuumMode seen;
  } cases[] = {
      {"FULL", false, false, AutoVacuumMode::Full},
      {"FULL", true, true, AutoVacuumMode::Full},
      {"INCREMENTAL", false, false, AutoVacuumMode::Incremental},
      {"INCREMENTAL", true, false, AutoVacuumMode::Incremental},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.option ? " with the option" : ""));
    const std::string path = dir.path() + "/av" + std::to_string(n++) + ".db";
    {
      peer::Db lite(path, false);
      lite.exec(std::string("PRAGMA auto_vacuum=") + c.mode + "; PRAGMA journal_mode=WAL; CREATE TABLE t(x)");
    }
    {
      DatabaseOpts opts;
      opts.autovacuum = c.option;
      auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
      ASSERT_TRUE(db) << db.error().to_string();
      EXPECT_EQ((*db)->is_readonly(), !c.writable);
      auto conn = connect(*db);
      EXPECT_EQ(conn->is_readonly(0), !c.writable);
      EXPECT_EQ(conn->get_pager()->auto_vacuum_mode(), c.seen);
      // Enough rows to split the root and grow the file past a pointer-map group's first pages.
      const std::string fill =
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
          "INSERT INTO t SELECT randomblob(i * 20) FROM n";
      EXPECT_EQ(conn->execute(fill).has_value(), c.writable);
    }
    peer::Db lite(path, true);
    EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(lite.scalar_text("SELECT count(*) FROM t"), c.writable ? "300" : "0");
  }
}

TEST(Connection, HugeSqlTextFailsCleanly) {
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "big.db");
  auto conn = connect(db);
  // The length is refused before a byte is read.
  const char one = ' ';
  const std::string_view huge(&one, size_t{1} << 32);
  EXPECT_EQ(conn->prepare(huge).error().to_string(), "Runtime error: string or blob too big");
  EXPECT_EQ(exec_text(conn, huge), "Runtime error: string or blob too big");
}

TEST(Connection, CheckpointTruncatesTheLog) {
  UseTestCompiler tc;
  peer::TempDir dir;
  const std::string path = dir.path() + "/ck.db";
  auto db = Database::open_file(std::make_shared<UnixIO>(), path);
  ASSERT_TRUE(db);
  auto conn = connect(*db);
  EXPECT_EQ(exec_text(conn, "CREATE TABLE t(x); INSERT INTO t VALUES (1)"), "ok");
  EXPECT_GT(std::filesystem::file_size(path + "-wal"), 0u);
  auto r = conn->checkpoint({storage::wal::CheckpointMode::Kind::Truncate, std::nullopt});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(r->everything_backfilled());
  EXPECT_EQ(std::filesystem::file_size(path + "-wal"), 0u);
  EXPECT_EQ(peer::Db(path, true).scalar_text("SELECT count(*) FROM t"), "1");
}

// A reader that began on a log just reset reads the database file alone (read mark 0), so a
// checkpoint may copy nothing into the file: PASSIVE copies nothing and says so without being busy,
// FULL is busy; both engines answer alike, and the connection's checkpoint call succeeds.
TEST(Connection, PassiveCheckpointBesideAReaderOfTheFileAlone) {
  peer::TempDir dir;
  const std::string ours_path = dir.path() + "/ours.db", lite_path = dir.path() + "/lite.db";
  const char* steps[] = {"CREATE TABLE t(x)", "INSERT INTO t VALUES (1)", "PRAGMA wal_checkpoint(TRUNCATE)"};
  auto db = Database::open_file(std::make_shared<UnixIO>(), ours_path);
  ASSERT_TRUE(db);
  auto writer = connect(*db), reader = connect(*db);
  peer::Db lite_writer(lite_path, false), lite_reader(lite_path, false);
  lite_writer.exec("PRAGMA journal_mode = WAL");
  for (const char* sql : steps) {
    (void)test_sql::rows(writer, sql);
    (void)lite_writer.rows_text(sql);
  }
  ASSERT_EQ(exec_text(reader, "BEGIN"), "ok");
  ASSERT_EQ(test_sql::rows(reader, "SELECT count(*) FROM t"), "1;");
  lite_reader.exec("BEGIN");
  ASSERT_EQ(lite_reader.rows_text("SELECT count(*) FROM t"), "1;");
  ASSERT_EQ(exec_text(writer, "INSERT INTO t VALUES (2)"), "ok");
  lite_writer.exec("INSERT INTO t VALUES (2)");
  auto r = writer->checkpoint({storage::wal::CheckpointMode::Kind::Passive, std::nullopt});
  ASSERT_TRUE(r) << r.error().to_string();
  const uint64_t frames = r->wal_max_frame;
  EXPECT_GT(frames, 0u);
  EXPECT_EQ(r->wal_total_backfilled, 0u);
  EXPECT_EQ(r->wal_checkpoint_backfilled, 0u);

  // Both engines answer alike; the frame counts are each log's own.
  struct Case {
    const char* sql;
    int busy;
  } cases[] = {{"PRAGMA wal_checkpoint(PASSIVE)", 0}, {"PRAGMA wal_checkpoint(FULL)", 1}, {"PRAGMA wal_checkpoint", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(lite_writer.rows_text(c.sql), fmt::format("{},1,0;", c.busy));
    EXPECT_EQ(test_sql::rows(writer, c.sql), fmt::format("{},{},0;", c.busy, frames));
  }
  EXPECT_EQ(test_sql::rows(reader, "SELECT count(*) FROM t"), "1;");
  ASSERT_EQ(exec_text(reader, "COMMIT"), "ok");
  lite_reader.exec("COMMIT");
  EXPECT_EQ(lite_writer.rows_text("PRAGMA wal_checkpoint(PASSIVE)"), "0,1,1;");
  EXPECT_EQ(test_sql::rows(writer, "PRAGMA wal_checkpoint(PASSIVE)"), fmt::format("0,{},{};", frames, frames));
  EXPECT_EQ(test_sql::rows(reader, "SELECT count(*) FROM t"), "2;");
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

// Commits pass the connection's automatic WAL actions: once the log passes its threshold a commit
// checkpoints it, so it never grows without bound.
TEST(Connection, CommitsCheckpointAutomatically) {
  UseTestCompiler tc;
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "auto.db");
  auto conn = connect(db);
  ASSERT_EQ(exec_text(conn, "CREATE TABLE t(x)"), "ok");
  uint64_t backfilled = 0;
  for (int i = 0; i < 1500 && backfilled == 0; ++i) {
    ASSERT_EQ(exec_text(conn, "INSERT INTO t VALUES (1)"), "ok");
    backfilled = db->shared_wal()->load_snapshot().nbackfills;
  }
  EXPECT_GT(backfilled, 0u);
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

// SELECT through the engine's own compiler: rows libsqlite3 wrote read back as libsqlite3 reads
// them, and a table another connection created is seen (schema reread, statement re-prepared).
TEST(Sql, SelectThroughTheEnginesCompiler) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/sel.db";
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(a INTEGER, b TEXT);"
              "INSERT INTO t VALUES (3, 'c'), (1, 'a'), (2, 'b'), (5, 'e')");
  }
  const std::vector<std::string> queries = {"SELECT a, b FROM t ORDER BY a", "SELECT b FROM t WHERE a > 2 ORDER BY b DESC",
                                            "SELECT a * 2 FROM t ORDER BY 1 LIMIT 2"};
  std::vector<std::string> theirs;
  {
    peer::Db lite(path, true);
    for (const std::string& q : queries) {
      std::string out;
      for (auto& r : lite.rows(q)) {
        for (size_t i = 0; i < r.size(); ++i)
          out += (i ? "," : "") + (r[i].type == SQLITE_TEXT ? "text '" + r[i].bytes + "'" : "int " + std::to_string(r[i].i));
        out += ";";
      }
      theirs.push_back(out);
    }
  }
  auto db = Database::open_file(std::make_shared<UnixIO>(), path);
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = connect(*db);
  for (size_t i = 0; i < queries.size(); ++i) EXPECT_EQ(query_text(conn, queries[i]), theirs[i]) << queries[i];

  // Another connection's DDL: made here with the test compiler, read with the engine's.
  auto other = connect(*db);
  auto kept = conn->prepare("SELECT a FROM t WHERE a = 1");
  ASSERT_TRUE(kept) << kept.error().to_string();
  {
    UseTestCompiler tc;
    EXPECT_EQ(exec_text(other, "CREATE TABLE u(x); INSERT INTO u VALUES (7)"), "ok");
  }
  EXPECT_EQ(query_text(conn, "SELECT x FROM u"), "int 7;");
  EXPECT_EQ(run(*kept, *(*db)->io()), (Rows{{"int 1"}}));
}

// With custom types on, a CAST to a name that only a built-in type carries is the affinity CAST of
// that name, as in libsqlite3; a type created in the database still encodes.
TEST(Sql, CastToBuiltinTypeNamesIsTheAffinityCast) {
  auto db = Database::open_file(std::make_shared<MemoryIO>(), "casts.db", OpenFlags::Create,
                                DatabaseOpts{.custom_types = true});
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = connect(*db);
  ASSERT_EQ(exec_text(conn, "CREATE TYPE cents(value integer) BASE integer ENCODE value * 100 DECODE value / 100"), "ok");
  struct Case {
    const char* sql;
    const char* want;
  } cases[] = {
      {"SELECT CAST(1 AS NUMERIC), CAST('3.0' AS NUMERIC), CAST('2.5' AS NUMERIC(10,2))", "int 1,int 3,real 2.5;"},
      {"SELECT CAST('abcd' AS VARCHAR(3)), CAST(12 AS VARCHAR), CAST('12abc' AS BIGINT)", "text 'abcd',text '12',int 12;"},
      {"SELECT CAST(7 AS cents)", "int 700;"},
  };
  for (const Case& c : cases) EXPECT_EQ(query_text(conn, c.sql), c.want) << c.sql;
}

// Parameters are counted from the statement text, also those inside terms that folding drops, and
// constant expressions over parameters give what libsqlite3 gives: the count, the number each name
// has, and the rows after binding the integers 1, 2, ... to the parameters in order.
TEST(Sql, ParametersAgreeWithSqlite) {
  const char* setup = "CREATE TABLE t(id INTEGER PRIMARY KEY, a); INSERT INTO t VALUES (1, 10), (2, 20)";
  const std::vector<std::string> statements = {
      "UPDATE t SET a = ? WHERE id = ? AND (a IS ? OR 1)",
      "SELECT id FROM t WHERE ?2 OR 1 OR ?5",
      "SELECT id FROM t WHERE :x OR 1 OR :y OR :x",
      "SELECT coalesce(?1, ?2 BETWEEN ?1 AND ?3)",
      "SELECT coalesce(?2, ?1 BETWEEN ?2 AND ?3), CASE WHEN ?1 THEN 7 ELSE ?2 BETWEEN ?3 AND ?3 END",
      "SELECT id, iif(?1, ?2 NOT BETWEEN ?1 AND ?3, 9) FROM t ORDER BY id",
      "SELECT id FROM t WHERE 1 OR :a OR ?4 OR @b OR $c OR :a OR ? ORDER BY id",
      "SELECT ?3, :z, (SELECT 1 OR :w OR ?), :z",
  };
  for (const std::string& sql : statements) {
    SCOPED_TRACE(sql);
    sqlite3* lite = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &lite), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(lite, setup, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* q = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(lite, sql.c_str(), -1, &q, nullptr), SQLITE_OK);
    const int count = sqlite3_bind_parameter_count(q);
    for (int i = 1; i <= count; ++i) sqlite3_bind_int64(q, i, i);
    std::string theirs = "count " + std::to_string(count) + ";";
    for (int i = 1; i <= count; ++i)
      if (const char* name = sqlite3_bind_parameter_name(q, i); name && name[0] != '?')
        theirs += std::string(name) + " " + std::to_string(i) + ";";
    while (sqlite3_step(q) == SQLITE_ROW)
      for (int c = 0; c < sqlite3_column_count(q); ++c)
        theirs += sqlite3_column_type(q, c) == SQLITE_NULL ? "NULL;" : "int " + std::to_string(sqlite3_column_int64(q, c)) + ";";
    sqlite3_finalize(q);
    sqlite3_close(lite);

    auto db = *Database::open_file(std::make_shared<MemoryIO>(), "params.db");
    auto conn = connect(db);
    ASSERT_EQ(exec_text(conn, setup), "ok");
    auto st = conn->prepare(sql);
    ASSERT_TRUE(st) << st.error().to_string();
    std::string ours = "count " + std::to_string(st->parameters_count()) + ";";
    for (const char* name : {":a", "@b", "$c", ":x", ":y", ":z", ":w"})
      if (sql.find(name) != std::string::npos)
        ours += std::string(name) + " " + (st->parameter_index(name) ? std::to_string(*st->parameter_index(name)) : "none") + ";";
    for (size_t i = 1; i <= st->parameters_count(); ++i)
      ASSERT_TRUE(st->bind_at(i, Value::integer(static_cast<int64_t>(i))));
    for (const auto& row : run(*st, *db->io()))
      for (const std::string& v : row) ours += v + ";";
    EXPECT_EQ(ours, theirs);
  }
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

// Two processes sharing one file with multiprocess WAL: a commit in one is seen by the other's
// next read transaction, a plain open is kept out meanwhile, and libsqlite3 finds the file sound
// afterwards. Each side waits on the other through pipes, under an alarm.
// A sort under a short LIMIT keeps only OFFSET + LIMIT rows in memory: nothing goes to a
// temporary file while its rows are read back, where the full sort of the same rows (and a LIMIT
// past the rows kept in memory) spills under a 64 KiB cache. The rows agree with libsqlite3's.
TEST(Sql, TopNSortKeepsOnlyTheRowsItReturns) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/big.db";
  {
    peer::Db lite(path, false);
    lite.exec("PRAGMA journal_mode=WAL; CREATE TABLE big(k, v);"
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20000) "
              "INSERT INTO big SELECT (i * 7919) % 5003, printf('%040d', i) FROM n;");
  }
  auto db = Database::open_file(std::make_shared<UnixIO>(), path);
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = connect(*db);
  ASSERT_EQ(exec_text(conn, "PRAGMA cache_size = -64"), "ok");
  peer::TempDir tmp;
  const char* old_tmp = std::getenv("TMPDIR");
  const std::string saved = old_tmp ? old_tmp : "";
  setenv("TMPDIR", tmp.path().c_str(), 1);
  auto temp_bytes = [&] {
    uint64_t bytes = 0;
    for (const auto& e : std::filesystem::recursive_directory_iterator(tmp.path()))
      if (e.is_regular_file()) bytes += e.file_size();
    return bytes;
  };
  struct Case {
    const char* sql;
    bool spills;
  } cases[] = {
      {"SELECT k, v FROM big ORDER BY v DESC", true},
      {"SELECT k, v FROM big ORDER BY v DESC LIMIT -1 OFFSET 10", true},
      {"SELECT k, v FROM big ORDER BY v DESC LIMIT 50 OFFSET 100", false},
      {"SELECT k, v FROM big ORDER BY k, v LIMIT 500 OFFSET 9500", false},
      {"SELECT k, v FROM big ORDER BY k, v LIMIT 500 OFFSET 9501", true},
  };
  peer::Db lite(path, true);
  for (const Case& c : cases) {
    auto st = conn->prepare(c.sql);
    ASSERT_TRUE(st) << st.error().to_string();
    uint64_t most = 0;
    std::string ours;
    for (bool done = false; !done;) {
      auto r = st->step();
      ASSERT_TRUE(r) << r.error().to_string();
      if (*r == StepResult::IO) {
        ASSERT_TRUE((*db)->io()->step());
      } else if (*r == StepResult::Done) {
        done = true;
      } else {
        most = std::max(most, temp_bytes());
        ours += std::to_string(st->row_value(0).as_integer()) + "," + std::string(st->row_value(1).as_text()) + ";";
      }
    }
    std::string theirs;
    for (auto& row : lite.rows(c.sql)) theirs += std::to_string(row[0].i) + "," + row[1].bytes + ";";
    EXPECT_EQ(ours, theirs) << c.sql;
    EXPECT_EQ(most > 0, c.spills) << c.sql << ": " << most << " bytes of temporary files";
  }
  if (old_tmp) setenv("TMPDIR", saved.c_str(), 1);
  else unsetenv("TMPDIR");
}

// Two pipes between a test and the process it forks, each carrying one-character signals:
// ends[0] runs to the child, ends[1] to the parent.
struct SignalPipes {
  int ends[2][2] = {{-1, -1}, {-1, -1}};
  bool open() { return pipe(ends[0]) == 0 && pipe(ends[1]) == 0; }
  void close_all() {
    for (auto& p : ends)
      for (int& fd : p)
        if (fd >= 0) close(std::exchange(fd, -1));
  }
  ~SignalPipes() { close_all(); }
  static bool send(int fd, char c) { return write(fd, &c, 1) == 1; }
  static bool expect(int fd, char c) {
    char got = 0;
    return read(fd, &got, 1) == 1 && got == c;
  }
};

TEST(MultiprocessWal, CommitInOneProcessIsSeenByTheOther) {
  UseTestCompiler tc;
  peer::TempDir dir;
  const std::string path = dir.path() + "/mp.db";
  peer::Db(path, false).exec("PRAGMA journal_mode=WAL; CREATE TABLE t(a)");
  DatabaseOpts opts;
  opts.multiprocess_wal = true;
  SignalPipes pipes;
  ASSERT_TRUE(pipes.open());
  auto& [to_child, to_parent] = pipes.ends;
  const auto send = SignalPipes::send;
  const auto expect = SignalPipes::expect;
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    int code = 0;
    {
      auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
      if (!db) _exit(10);
      auto conn = (*db)->connect();
      if (!conn) _exit(11);
      if (!send(to_parent[1], 'o') || !expect(to_child[0], 'r')) _exit(12);
      if (!(*conn)->execute("INSERT INTO t VALUES (7)")) code = 13;
      if (!send(to_parent[1], 'c') || !expect(to_child[0], 'd')) _exit(14);
    }
    _exit(code);
  }
  ASSERT_GT(pid, 0);
  alarm(30);
  {
    auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
    ASSERT_TRUE(db) << db.error().to_string();
    EXPECT_NE((*db)->wal_coordination(), nullptr);
    auto conn = connect(*db);
    ASSERT_TRUE(expect(to_parent[0], 'o'));
    EXPECT_EQ(query_text(conn, "SELECT * FROM t"), "");
    ASSERT_TRUE(send(to_child[1], 'r'));
    ASSERT_TRUE(expect(to_parent[0], 'c'));
    EXPECT_EQ(query_text(conn, "SELECT * FROM t"), "int 7;");
    ASSERT_TRUE(send(to_child[1], 'd'));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // A plain open in another process while this one shares the log is refused.
    const pid_t plain = fork();
    if (plain == 0) {
      alarm(30);
      auto other = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create);
      _exit(other ? 1 : other.error().is(NerthError::Kind::LockingError) ? 0 : 2);
    }
    ASSERT_EQ(waitpid(plain, &status, 0), plain);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  alarm(0);
  pipes.close_all();
  peer::Db lite(path, true);
  EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(lite.scalar_text("SELECT count(*) FROM t"), "1");
}

// A reader of another process that reads the database file alone (its snapshot was fully copied
// back, read mark 0) keeps a passive checkpoint from copying the frames committed since, but does
// not make it busy: libsqlite3, given the same steps, answers the same (the frame counts are each
// log's own).
TEST(MultiprocessWal, PassiveCheckpointBesideAnotherProcessReadingTheFileAloneIsNotBusy) {
  peer::TempDir dir;
  std::string theirs;
  {
    const std::string lite_path = dir.path() + "/lite.db";
    peer::Db writer(lite_path, false), reader(lite_path, false);
    writer.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(a); INSERT INTO t VALUES (1)");
    EXPECT_EQ(writer.rows_text("PRAGMA wal_checkpoint(TRUNCATE)"), "0,0,0;");
    reader.exec("BEGIN");
    EXPECT_EQ(reader.rows_text("SELECT count(*) FROM t"), "1;");
    writer.exec("INSERT INTO t VALUES (2)");
    theirs = writer.rows_text("PRAGMA wal_checkpoint(PASSIVE)");
    reader.exec("COMMIT");
  }
  const std::string path = dir.path() + "/mp.db";
  peer::Db(path, false).exec("PRAGMA journal_mode=WAL; CREATE TABLE t(a); INSERT INTO t VALUES (1)");
  DatabaseOpts opts;
  opts.multiprocess_wal = true;
  SignalPipes pipes;
  ASSERT_TRUE(pipes.open());
  auto& [to_child, to_parent] = pipes.ends;
  const auto send = SignalPipes::send;
  const auto expect = SignalPipes::expect;
  // The parent copies the log back first; the child then holds a read transaction on the file.
  const pid_t pid = fork();
  if (pid == 0) {
    alarm(30);
    int code = 0;
    {
      // Opened only once the parent's checkpoint is done: opening reads the log, and a reader
      // there would make that checkpoint busy.
      if (!expect(to_child[0], 'r')) _exit(12);
      auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
      if (!db) _exit(10);
      auto conn = (*db)->connect();
      if (!conn) _exit(11);
      if (test_sql::exec(*conn, "BEGIN") != "ok" || test_sql::rows(*conn, "SELECT count(*) FROM t") != "1;") code = 13;
      if (!send(to_parent[1], 'h') || !expect(to_child[0], 'd')) _exit(14);
      if (test_sql::exec(*conn, "COMMIT") != "ok") code = 15;
    }
    _exit(code);
  }
  ASSERT_GT(pid, 0);
  alarm(30);
  std::string ours, after;
  {
    auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create, opts);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = connect(*db);
    EXPECT_EQ(test_sql::rows(conn, "PRAGMA wal_checkpoint(TRUNCATE)"), "0,0,0;");
    ASSERT_TRUE(send(to_child[1], 'r'));
    ASSERT_TRUE(expect(to_parent[0], 'h'));
    ASSERT_EQ(test_sql::exec(conn, "INSERT INTO t VALUES (2)"), "ok");
    ours = test_sql::rows(conn, "PRAGMA wal_checkpoint(PASSIVE)");
    ASSERT_TRUE(send(to_child[1], 'd'));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    // Once the reader is gone every frame is copied.
    after = test_sql::rows(conn, "PRAGMA wal_checkpoint(PASSIVE)");
  }
  alarm(0);
  pipes.close_all();
  EXPECT_EQ(theirs, "0,1,0;");
  const auto frames = ours.substr(2, ours.find(',', 2) - 2);
  EXPECT_NE(frames, "0");
  EXPECT_EQ(ours, fmt::format("0,{},0;", frames));
  EXPECT_EQ(after, fmt::format("0,{},{};", frames, frames));
}

// A transaction larger than the page cache spills pages to the log before its commit. A spilled
// page left alone afterwards is published from that frame, and one changed again is written over
// it, so the log holds about one frame per changed page, also for an index filled in random order.
// Rollbacks to a savepoint over spilled pages, and over frames written over before and after the
// savepoint, still commit exactly the transaction's rows.
TEST(BigTransaction, SpilledPagesAreWrittenToTheLogOnce) {
  struct Case {
    const char* name;
    const char* index;  // made before the rows
    const char* extra;  // run before COMMIT, after the 4,000 rows
    const char* rows;
    const char* upper;  // rows whose text was changed after the spill
    bool one_frame_per_page;
  } cases[] = {
      {"inserts only", "", "", "4000", "0", true},
      {"spilled pages changed again", "", "UPDATE t SET b = 'R' || substr(b, 2) WHERE a % 50 = 1", "4000", "80", true},
      {"index in random order", "CREATE INDEX t_b ON t(b)", "", "4000", "0", true},
      {"rolled back to a savepoint", "", "SAVEPOINT s; INSERT INTO t(b) SELECT b FROM t WHERE a <= 3000; ROLLBACK TO s; RELEASE s",
       "4000", "0", false},
      {"rolled back over frames written over", "CREATE INDEX t_b ON t(b)",
       "UPDATE t SET b = 'R' || substr(b, 2) WHERE a % 50 = 1; SAVEPOINT s; "
       "UPDATE t SET b = 'S' || substr(b, 2) WHERE a % 50 = 2; UPDATE t SET b = 'T' || substr(b, 2) WHERE a % 7 = 3; "
       "ROLLBACK TO s; RELEASE s",
       "4000", "80", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer::TempDir dir;
    const std::string path = dir.path() + "/big.db";
    const uint64_t frame = 4096 + 24;
    {
      auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create);
      ASSERT_TRUE(db) << db.error().to_string();
      auto conn = connect(*db);
      for (const char* sql : {"PRAGMA journal_mode = WAL", "PRAGMA wal_autocheckpoint = 0", "PRAGMA cache_size = 20",
                              "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)", c.index})
        if (*sql) { ASSERT_TRUE(conn->execute(sql)) << sql; }
      const uint64_t before = std::filesystem::file_size(path + "-wal");
      ASSERT_EQ(exec_text(conn, "BEGIN"), "ok");
      // Each row's text starts with a pseudo-random key (the index receives them in random order).
      ASSERT_EQ(exec_text(conn, "INSERT INTO t(b) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                                "i < 4000) SELECT printf('r%07d%0192d', i * 7919 % 4001, i) FROM n"),
                "ok");
      if (*c.extra) { ASSERT_EQ(exec_text(conn, c.extra), "ok"); }
      ASSERT_EQ(exec_text(conn, "COMMIT"), "ok");
      const uint64_t frames = (std::filesystem::file_size(path + "-wal") - before) / frame;
      peer::Db lite(path, true);
      const uint64_t pages = std::stoull(lite.scalar_text("PRAGMA page_count"));
      if (c.one_frame_per_page) {
        EXPECT_LE(double(frames), 1.05 * double(pages) + 2) << frames << " frames for " << pages << " pages";
      }
      EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
      EXPECT_EQ(lite.scalar_text("SELECT count(*) FROM t"), c.rows);
      EXPECT_EQ(lite.scalar_text("SELECT count(*) FROM t WHERE b GLOB 'R*'"), c.upper);
      EXPECT_EQ(query_text(conn, "SELECT count(*), sum(b GLOB 'R*') FROM t"),
                fmt::format("int {},int {};", c.rows, c.upper));
    }
  }
}

// A transaction larger than the page cache spills its pages to the log and reads them back from
// there into a full cache. Rolled back to a savepoint and then whole, the writer reads the rows of
// the savepoint and then the committed rows again, while a second connection, reading throughout,
// sees only the committed rows. A later commit goes over the abandoned frames; libsqlite3 and both
// connections read it whole.
TEST(BigTransaction, RolledBackSpillLeavesTheCommittedRowsForTheWriterAndAReader) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/undo.db";
  auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create);
  ASSERT_TRUE(db) << db.error().to_string();
  auto writer = connect(*db);
  auto reader = connect(*db);
  for (const char* sql : {"PRAGMA journal_mode = WAL", "PRAGMA wal_autocheckpoint = 0", "PRAGMA cache_size = 20",
                          "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)",
                          "INSERT INTO t(b) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE "
                          "i < 3000) SELECT printf('c%0199d', i) FROM n"})
    ASSERT_EQ(exec_text(writer, sql), "ok") << sql;
  ASSERT_EQ(exec_text(reader, "PRAGMA cache_size = 20"), "ok");
  // How many rows start with each letter, and the total length: every leaf is read.
  const char* view = "SELECT count(*), sum(b GLOB 'c*'), sum(b GLOB 'u*'), sum(b GLOB 'v*'), sum(length(b)) FROM t";
  const std::string committed = "int 3000,int 3000,int 0,int 0,int 600000;";
  ASSERT_EQ(query_text(writer, view), committed);
  ASSERT_EQ(exec_text(reader, "BEGIN"), "ok");
  ASSERT_EQ(query_text(reader, view), committed);

  ASSERT_EQ(exec_text(writer, "BEGIN"), "ok");
  ASSERT_EQ(exec_text(writer, "UPDATE t SET b = 'u' || substr(b, 2)"), "ok");
  const std::string updated = "int 3000,int 0,int 3000,int 0,int 600000;";
  EXPECT_EQ(query_text(writer, view), updated);
  ASSERT_EQ(exec_text(writer, "SAVEPOINT s"), "ok");
  ASSERT_EQ(exec_text(writer, "UPDATE t SET b = 'v' || substr(b, 2) || 'longer' WHERE a % 3 = 0"), "ok");
  ASSERT_EQ(exec_text(writer, "INSERT INTO t(b) SELECT b FROM t WHERE a <= 1500"), "ok");
  EXPECT_EQ(query_text(writer, view), "int 4500,int 0,int 3000,int 1500,int 909000;");
  EXPECT_EQ(query_text(reader, view), committed);
  ASSERT_EQ(exec_text(writer, "ROLLBACK TO s"), "ok");
  EXPECT_EQ(query_text(writer, view), updated);
  ASSERT_EQ(exec_text(writer, "ROLLBACK"), "ok");
  EXPECT_EQ(query_text(writer, view), committed);
  EXPECT_EQ(query_text(reader, view), committed);
  ASSERT_EQ(exec_text(reader, "COMMIT"), "ok");

  ASSERT_EQ(exec_text(writer, "UPDATE t SET b = 'v' || substr(b, 2) WHERE a % 4 = 0"), "ok");
  const std::string last = "int 3000,int 2250,int 0,int 750,int 600000;";
  EXPECT_EQ(query_text(writer, view), last);
  EXPECT_EQ(query_text(reader, view), last);
  peer::Db lite(path, true);
  EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(lite.scalar_text("SELECT count(*) || ',' || sum(b GLOB 'v*') || ',' || sum(length(b)) FROM t"),
            "3000,750,600000");
}

// Spilled pages changed again are written over their frames, and every later frame's checksum is
// worked out anew from what each frame held. Databases of different page sizes, one after the other
// on one thread, each get a log that libsqlite3 reads to the end: all rows, all changes.
TEST(BigTransaction, FramesWrittenOverChainTheirChecksumsForEachPageSize) {
  for (int page_size : {1024, 4096, 1024, 8192}) {
    SCOPED_TRACE(page_size);
    peer::TempDir dir;
    const std::string path = dir.path() + "/sizes.db";
    auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = connect(*db);
    const std::string page_pragma = fmt::format("PRAGMA page_size = {}", page_size);
    for (const char* sql : {page_pragma.c_str(), "PRAGMA journal_mode = WAL", "PRAGMA wal_autocheckpoint = 0",
                            "PRAGMA cache_size = 20", "CREATE TABLE t(a INTEGER PRIMARY KEY, b TEXT)"})
      ASSERT_TRUE(conn->execute(sql)) << sql;
    ASSERT_EQ(exec_text(conn, "BEGIN"), "ok");
    // About two hundred pages of rows, whatever their size.
    const int rows = 2000 * page_size / 1024;
    ASSERT_EQ(exec_text(conn, fmt::format("INSERT INTO t(b) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                                          "FROM n WHERE i < {}) SELECT printf('r%0200d', i) FROM n",
                                          rows)),
              "ok");
    ASSERT_EQ(exec_text(conn, "UPDATE t SET b = 'R' || substr(b, 2) WHERE a % 50 = 1"), "ok");
    ASSERT_EQ(exec_text(conn, "COMMIT"), "ok");
    peer::Db lite(path, true);
    EXPECT_EQ(lite.scalar_text("PRAGMA page_size"), std::to_string(page_size));
    EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(lite.scalar_text("SELECT count(*) FROM t"), std::to_string(rows));
    EXPECT_EQ(lite.scalar_text("SELECT count(*) FROM t WHERE b GLOB 'R*'"), std::to_string(rows / 50));
  }
}

// Index keys longer than a page continue on overflow pages; a seek compares them from the bytes on
// the page whenever their leading columns decide, and reads the rest only when those are equal.
// Keys that differ only past the page's share of the payload, in the middle or at the end, and
// leading columns equal over many keys: every lookup answers as libsqlite3's on the same file.
TEST(LongIndexKeys, SeeksAgreeWithLibsqlite3) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/keys.db";
  auto db = Database::open_file(std::make_shared<UnixIO>(), path, OpenFlags::Create);
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = connect(*db);
  for (const char* sql : {"CREATE TABLE k(p TEXT, n INTEGER, b BLOB)", "CREATE INDEX k_pnb ON k(p, n, b)",
                          // 3 prefixes x 40 numbers x 3 blobs of 6,001 bytes equal but for their last byte
                          "INSERT INTO k WITH RECURSIVE i(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM i WHERE x < 359) "
                          "SELECT printf('%.*c', 40, char(97 + x % 3)), x / 3 % 40, "
                          "CAST(printf('%.*c', 6000, 'z') || (x / 120) AS BLOB) FROM i"})
    ASSERT_EQ(exec_text(conn, sql), "ok") << sql;
  peer::Db lite(path, true);
  const std::string a = "printf('%.*c', 40, 'a')", c = "printf('%.*c', 40, 'c')";
  const std::vector<std::string> queries = {
      "SELECT count(*) FROM k WHERE p = " + a + " AND n = 7",
      "SELECT count(*) FROM k WHERE p = " + c + " AND n = 39 AND b = CAST(printf('%.*c', 6000, 'z') || 2 AS BLOB)",
      "SELECT count(*) FROM k WHERE p = " + c + " AND n = 39 AND b = CAST(printf('%.*c', 6000, 'z') || 3 AS BLOB)",
      "SELECT count(*) FROM k WHERE p = " + a + " AND n = 12 AND b > CAST(printf('%.*c', 6000, 'z') || 0 AS BLOB)",
      "SELECT count(*) FROM k WHERE p = " + a + " AND n BETWEEN 5 AND 9",
      "SELECT count(*) FROM k WHERE p > " + a + " AND p < " + c,
      "SELECT group_concat(n, ',') FROM (SELECT n FROM k WHERE p = " + c + " AND n >= 37 ORDER BY p, n, b)",
  };
  for (const std::string& q : queries) {
    const std::string lite_value = lite.scalar_text(q);
    const bool number = !lite_value.empty() && lite_value.find_first_not_of("0123456789") == std::string::npos;
    EXPECT_EQ(query_text(conn, q), number ? "int " + lite_value + ";" : "text '" + lite_value + "';") << q;
  }
  EXPECT_EQ(query_text(conn, "PRAGMA integrity_check"), "text 'ok';");
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

// A prepared statement keeps its B-tree cursors from one run to the next, with the path of its last
// append: whatever changed the tree between two runs (rows deleted from its end or all of them, a
// rollback to a savepoint over new pages, rows grown onto more pages, another connection's commit,
// VACUUM), its next runs, which write rowids from inside the kept leaf's old range on, find and
// write rows where they must. Each case ends with the rows libsqlite3
// has after the same script, in a file it finds sound.
TEST(PreparedStatements, RunsAfterTheirTreeChangedElsewhereAgreeWithLibsqlite3) {
  struct Case {
    const char* name;
    const char* between;
    bool in_transaction;
    bool other_connection;
  } cases[] = {
      {"end deleted", "DELETE FROM t WHERE a > 120", true, false},
      {"all deleted", "DELETE FROM t", true, false},
      {"rolled back to a savepoint", "SAVEPOINT s; INSERT INTO t SELECT a + 300, b FROM t; ROLLBACK TO s; RELEASE s", true,
       false},
      {"rows grown", "UPDATE t SET b = b || zeroblob(1500) WHERE a > 200", true, false},
      {"end deleted between transactions", "DELETE FROM t WHERE a > 120", false, false},
      {"another connection's commit", "DELETE FROM t WHERE a > 120; INSERT INTO t SELECT a + 1000, b FROM t WHERE a <= 40",
       false, true},
      {"vacuum", "DELETE FROM t WHERE a % 3 = 0; VACUUM", false, false},
  };
  const std::string summary_sql =
      "SELECT count(*) || ',' || max(a) || ',' || sum(a) || ',' || sum(length(b)) || ',' || count(DISTINCT b) FROM t";
  auto fill = [](int from, int to) {
    return fmt::format("WITH RECURSIVE n(i) AS (SELECT {} UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                       "INSERT OR REPLACE INTO t SELECT i, printf('%0120d', i) FROM n",
                       from, to);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer::TempDir dir;
    std::string lite_before, lite_after;
    {
      peer::Db lite(dir.path() + "/lite.db", false);
      lite.exec("CREATE TABLE t(a INTEGER PRIMARY KEY, b)");
      lite.exec(fill(1, 300));
      lite_before = lite.scalar_text(summary_sql);
      lite.exec(c.between);
      lite.exec(fill(121, 600));
      lite_after = lite.scalar_text(summary_sql);
    }
    const std::string path = dir.path() + "/ours.db";
    auto io = std::make_shared<UnixIO>();
    DatabaseOpts opts;
    opts.vacuum = true;
    auto db = Database::open_file(io, path, OpenFlags::Create, opts);
    ASSERT_TRUE(db) << db.error().to_string();
    auto conn = connect(*db);
    ASSERT_EQ(exec_text(conn, "CREATE TABLE t(a INTEGER PRIMARY KEY, b)"), "ok");
    auto insert = conn->prepare("INSERT OR REPLACE INTO t(a, b) VALUES (?1, printf('%0120d', ?1))");
    ASSERT_TRUE(insert) << insert.error().to_string();
    auto summary = conn->prepare(summary_sql);
    ASSERT_TRUE(summary) << summary.error().to_string();
    auto insert_rows = [&](int from, int to) {
      for (int i = from; i <= to; ++i) {
        (void)insert->reset();
        ASSERT_TRUE(insert->bind_at(1, Value::integer(i)));
        EXPECT_TRUE(run(*insert, *io).empty());
      }
    };
    auto summarize = [&]() -> std::string {
      (void)summary->reset();
      Rows rows = run(*summary, *io);
      return rows.size() == 1 && rows[0].size() == 1 ? rows[0][0] : "no row";
    };
    if (c.in_transaction) { ASSERT_EQ(exec_text(conn, "BEGIN"), "ok"); }
    insert_rows(1, 300);
    EXPECT_EQ(summarize(), "text '" + lite_before + "'");
    if (c.other_connection) ASSERT_EQ(exec_text(connect(*db), c.between), "ok");
    else ASSERT_EQ(exec_text(conn, c.between), "ok");
    insert_rows(121, 600);
    EXPECT_EQ(summarize(), "text '" + lite_after + "'");
    if (c.in_transaction) { ASSERT_EQ(exec_text(conn, "COMMIT"), "ok"); }
    EXPECT_EQ(query_text(conn, "PRAGMA integrity_check"), "text 'ok';");
    peer::Db check(path);
    EXPECT_EQ(check.scalar_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(check.scalar_text(summary_sql), lite_after);
  }
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

// Runs a prepared INSERT of one value to its end and resets it for its next run: "ok" or the error.
std::string insert_again(const std::shared_ptr<Connection>& conn, Statement& st, int64_t v) {
  std::string outcome = "ok";
  if (auto b = st.bind_at(1, Value::integer(v)); !b) return b.error().to_string();
  for (bool done = false; !done;) {
    auto r = st.step();
    if (!r) {
      outcome = r.error().to_string();
      break;
    }
    switch (*r) {
      case StepResult::IO: EXPECT_TRUE(conn->db()->io()->step()); break;
      case StepResult::Done: done = true; break;
      case StepResult::Busy: outcome = "busy"; done = true; break;
      default: outcome = "unexpected step result"; done = true; break;
    }
  }
  auto z = st.reset();
  return z ? outcome : z.error().to_string();
}

// A connection reuses one prepared INSERT while a second connection of the same database commits or
// checkpoints between its runs (or, for a passive checkpoint, inside its open write transaction).
// Each run must write after the log's real end: both connections see every row, and libsqlite3
// reads the same rows from a file that passes its integrity check.
TEST(WalBetweenStatements, WritesFollowWhatOtherConnectionsDidMeanwhile) {
  struct Case {
    const char* name;
    const char* between;  // run by the other connection between the writer's first two runs
    bool in_transaction;  // the writer's first two runs share an explicit transaction
    const char* rows;     // count(*), sum(v) at the end
  } cases[] = {
      {"another connection commits", "INSERT INTO t(v) VALUES (100)", false, "4,106;"},
      {"passive checkpoint", "PRAGMA wal_checkpoint(PASSIVE)", false, "3,6;"},
      {"truncating checkpoint", "PRAGMA wal_checkpoint(TRUNCATE)", false, "3,6;"},
      {"restarting checkpoint", "PRAGMA wal_checkpoint(RESTART)", false, "3,6;"},
      {"commit, then a truncating checkpoint", "INSERT INTO t(v) VALUES (100); PRAGMA wal_checkpoint(TRUNCATE)", false,
       "4,106;"},
      {"commit, then a passive checkpoint", "INSERT INTO t(v) VALUES (100); PRAGMA wal_checkpoint(PASSIVE)", false,
       "4,106;"},
      {"passive checkpoint inside the writer's transaction", "PRAGMA wal_checkpoint(PASSIVE)", true, "3,6;"},
      // Page 1 changes under the writer: the database grows, and its schema with it.
      {"another connection grows the file", "CREATE TABLE big(x); INSERT INTO big VALUES (zeroblob(20000))", false,
       "3,6;"},
      {"another connection grows the file, then checkpoints",
       "CREATE TABLE big(x); INSERT INTO big VALUES (zeroblob(20000)); PRAGMA wal_checkpoint(TRUNCATE)", false, "3,6;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    peer::TempDir dir;
    const std::string path = dir.path() + "/between.db";
    auto db = Database::open_file(std::make_shared<UnixIO>(), path);
    ASSERT_TRUE(db) << db.error().to_string();
    auto writer = connect(*db), other = connect(*db);
    ASSERT_EQ(exec_text(writer, "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER); INSERT INTO t(v) VALUES (0)"), "ok");
    ASSERT_EQ(exec_text(writer, "DELETE FROM t"), "ok");
    auto ins = writer->prepare("INSERT INTO t(v) VALUES (?)");
    ASSERT_TRUE(ins) << ins.error().to_string();
    if (c.in_transaction) { ASSERT_EQ(exec_text(writer, "BEGIN"), "ok"); }
    EXPECT_EQ(insert_again(writer, *ins, 1), "ok");
    EXPECT_EQ(exec_text(other, c.between), "ok");
    EXPECT_EQ(insert_again(writer, *ins, 2), "ok");
    if (c.in_transaction) { ASSERT_EQ(exec_text(writer, "COMMIT"), "ok"); }
    EXPECT_EQ(insert_again(writer, *ins, 3), "ok");
    EXPECT_EQ(test_sql::rows(writer, "SELECT count(*), sum(v) FROM t"), c.rows);
    EXPECT_EQ(test_sql::rows(other, "SELECT count(*), sum(v) FROM t"), c.rows);
    peer::Db lite(path, true);
    EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(lite.rows_text("SELECT count(*), sum(v) FROM t"), c.rows);
  }
}

// Runs a prepared statement with `params` bound to its end and resets it: its rows ("a,b;") or its
// error.
std::string run_again(const std::shared_ptr<Connection>& conn, Statement& st, std::vector<Value> params) {
  for (size_t i = 0; i < params.size(); ++i)
    if (auto b = st.bind_at(i + 1, std::move(params[i])); !b) return b.error().to_string();
  std::string out;
  for (int guard = 0; guard < 100000; ++guard) {
    auto r = st.step();
    if (!r) {
      out = "error: " + r.error().to_string();
      break;
    }
    if (*r == StepResult::IO) {
      EXPECT_TRUE(conn->db()->io()->step());
      continue;
    }
    if (*r != StepResult::Row) break;
    for (size_t i = 0; i < st.row_size(); ++i) out += (i ? "," : "") + testing::show(st.row_value(i));
    out += ";";
  }
  auto z = st.reset();
  return z ? out : z.error().to_string();
}

// One prepared lookup run again and again while its rows change between runs: rewritten in another
// layout by its own connection or by another one, after a run that failed half-way, after a schema
// change that re-prepares it. Each run reads the rows as they are then: the cursors it opens again
// from the last run keep nothing of what they read before.
TEST(PreparedStatements, ReusedLookupReadsTheRowsAsTheyAreNow) {
  peer::TempDir dir;
  auto db = Database::open_file(std::make_shared<UnixIO>(), dir.path() + "/reuse.db");
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = connect(*db), other = connect(*db);
  ASSERT_EQ(exec_text(conn, "CREATE TABLE t(a INTEGER PRIMARY KEY, b, c); CREATE INDEX tb ON t(b); "
                            "INSERT INTO t VALUES (1, 'one', 1.5), (2, 'two', NULL), (3, 'one', 'x')"),
            "ok");
  auto st = conn->prepare("SELECT a, b, c FROM t WHERE b = ?1 AND abs(?2) >= 0");
  ASSERT_TRUE(st) << st.error().to_string();
  struct Run {
    const char* between;  // run before the statement, by `conn` or by `other`
    bool by_other;
    const char* key;
    int64_t check;  // INT64_MIN makes abs() fail
    const char* rows;
  } runs[] = {
      {"", false, "one", 0, "int 1,text 'one',real 1.5;int 3,text 'one',text 'x';"},
      {"UPDATE t SET c = 'a longer text' WHERE a = 1; UPDATE t SET c = NULL WHERE a = 3", false, "one", 0,
       "int 1,text 'one',text 'a longer text';int 3,text 'one',NULL;"},
      {"", false, "one", INT64_MIN, "error: Runtime error: integer overflow"},
      {"", false, "two", 0, "int 2,text 'two',NULL;"},
      {"UPDATE t SET c = x'0102', b = 'one' WHERE a = 2", true, "one", 0,
       "int 1,text 'one',text 'a longer text';int 2,text 'one',blob 0102;int 3,text 'one',NULL;"},
      {"ALTER TABLE t ADD COLUMN d DEFAULT 7; UPDATE t SET c = 42 WHERE a = 3", true, "one", 0,
       "int 1,text 'one',text 'a longer text';int 2,text 'one',blob 0102;int 3,text 'one',int 42;"},
      {"DELETE FROM t WHERE a = 1", false, "one", 0, "int 2,text 'one',blob 0102;int 3,text 'one',int 42;"},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(::testing::Message() << r.between << " / " << r.key << " " << r.check);
    if (*r.between) {
      ASSERT_EQ(exec_text(r.by_other ? other : conn, r.between), "ok");
    }
    EXPECT_EQ(run_again(conn, *st, {Value::from_text(r.key), Value::integer(r.check)}), r.rows);
  }
}

// One prepared UPDATE (and one DELETE) run again inside a transaction, rows of other lengths on
// each run, until a run fails part-way on a CHECK: the failure puts back exactly the rows that run
// changed, as they stood before it, whatever the runs before it logged.
TEST(PreparedStatements, FailedRunInsideATransactionPutsBackItsOwnRows) {
  auto db = *Database::open_file(std::make_shared<MemoryIO>(), "undo.db");
  auto conn = connect(db);
  ASSERT_EQ(exec_text(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT CHECK (length(v) <= 40)); "
                            "INSERT INTO t VALUES (1, 'aaaaaaaaaaaaaaaaaaaaaaaaaaaaaa'), (2, 'bbbbb'), "
                            "(3, 'cccccccccccccccccccc'), (4, 'dddddddddd'), (5, 'e')"),
            "ok");
  auto up = conn->prepare("UPDATE t SET v = v || ?1 WHERE id >= ?2");
  auto del = conn->prepare("DELETE FROM t WHERE id BETWEEN ?1 AND ?1 + 1 AND abs(?2 - id) >= 0");
  ASSERT_TRUE(up && del);
  ASSERT_EQ(exec_text(conn, "BEGIN"), "ok");
  const std::string x15(15, 'x');
  struct Run {
    bool update;
    Value first, second;
    const char* outcome;  // "" or "error"
  } runs[] = {
      {true, Value::from_text("ab"), Value::integer(1), ""},
      {true, Value::from_text(x15), Value::integer(2), ""},
      // Rows 1 and 2 are written, row 3 breaks the CHECK.
      {true, Value::from_text("yyyy"), Value::integer(1), "error"},
      {true, Value::from_text("z"), Value::integer(4), ""},
      {false, Value::integer(1), Value::integer(0), ""},
      // Row 3 is deleted, row 4 overflows abs().
      {false, Value::integer(3), Value::integer(INT64_MIN + 4), "error"},
  };
  for (const Run& r : runs) {
    // A failure is told by its start alone.
    const std::string out = run_again(conn, r.update ? *up : *del, {r.first, r.second});
    EXPECT_EQ(*r.outcome ? out.substr(0, 5) : out, r.outcome);
  }
  ASSERT_EQ(exec_text(conn, "COMMIT"), "ok");
  EXPECT_EQ(test_sql::rows(conn, "SELECT id, v FROM t"),
            "3,ccccccccccccccccccccab" + x15 + ";4,ddddddddddab" + x15 + "z;5,eab" +
                x15 + "z;");
}

// Rowid lookups in the order of another table's rows (one descent per row, each starting from the
// root the last one kept) while the looked-up table's pages split and merge between runs: by
// another connection's commits, by the same connection inside a transaction, and undone again by
// its rollback. Each run counts the rows the table holds then.
TEST(PreparedStatements, RowidLookupsFollowSplitsMergesAndRollbacks) {
  peer::TempDir dir;
  auto db = Database::open_file(std::make_shared<UnixIO>(), dir.path() + "/lookups.db");
  ASSERT_TRUE(db) << db.error().to_string();
  auto conn = connect(*db), other = connect(*db);
  ASSERT_EQ(exec_text(conn, "CREATE TABLE t(id INTEGER PRIMARY KEY, v, pad); CREATE TABLE k(n); "
                            "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 2000) "
                            "INSERT INTO t SELECT i, i, zeroblob(30) FROM s; "
                            "WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 1000) "
                            "INSERT INTO k SELECT (i * 7919) % 4000 + 1 FROM s"),
            "ok");
  auto st = conn->prepare("SELECT count(t.id), sum(t.v) FROM k CROSS JOIN t ON t.id = k.n");
  ASSERT_TRUE(st) << st.error().to_string();
  // The rows of t, as ids (each row's v is its id).
  std::set<int64_t> rows;
  for (int64_t i = 1; i <= 2000; ++i) rows.insert(i);
  std::set<int64_t> saved;
  const auto all = [](int64_t) { return true; };
  const auto not_thirds = [](int64_t id) { return id % 3 != 0; };
  struct Run {
    const char* between;
    bool by_other;
    enum Change { None, Add, Remove, Save, Restore } change;
    std::function<bool(int64_t)> which;  // the ids in 1..4000 the change touches
  } runs[] = {
      {"", false, Run::None, all},
      {"WITH RECURSIVE s(i) AS (SELECT 2001 UNION ALL SELECT i + 1 FROM s WHERE i < 4000) "
       "INSERT INTO t SELECT i, i, zeroblob(300) FROM s",
       true, Run::Add, [](int64_t id) { return id > 2000; }},
      {"DELETE FROM t WHERE id % 3 <> 0", true, Run::Remove, not_thirds},
      {"BEGIN", false, Run::Save, all},
      {"WITH RECURSIVE s(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM s WHERE i < 4000) "
       "INSERT INTO t SELECT i, i, zeroblob(200) FROM s WHERE i % 3 <> 0",
       false, Run::Add, not_thirds},
      {"DELETE FROM t WHERE id < 3000", false, Run::Remove, [](int64_t id) { return id < 3000; }},
      {"ROLLBACK", false, Run::Restore, all},
      {"DELETE FROM t WHERE id > 1000", true, Run::Remove, [](int64_t id) { return id > 1000; }},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(r.between);
    if (*r.between) {
      ASSERT_EQ(exec_text(r.by_other ? other : conn, r.between), "ok");
    }
    if (r.change == Run::Save) saved = rows;
    if (r.change == Run::Restore) rows = saved;
    for (int64_t id = 1; id <= 4000; ++id) {
      if (!r.which(id)) continue;
      if (r.change == Run::Add) rows.insert(id);
      if (r.change == Run::Remove) rows.erase(id);
    }
    int64_t count = 0, sum = 0;
    for (int64_t i = 1; i <= 1000; ++i) {
      const int64_t n = (i * 7919) % 4000 + 1;
      if (rows.count(n)) ++count, sum += n;
    }
    EXPECT_EQ(run_again(conn, *st, {}), fmt::format("int {},int {};", count, sum));
  }
}

// A prepared reader run again while the log moves on between its runs: commits by its own
// connection and by another one, checkpoints that copy the log or start it again (a new log can
// reach the same length as the old one), a run that failed half-way. Each run reads the database
// as it is then, not as the reader's last snapshot had it.
TEST(WalBetweenStatements, ReusedReaderSeesWhatTheLogHoldsNow) {
  peer::TempDir dir;
  auto db = Database::open_file(std::make_shared<UnixIO>(), dir.path() + "/reader.db");
  ASSERT_TRUE(db) << db.error().to_string();
  auto reader = connect(*db), other = connect(*db);
  ASSERT_EQ(exec_text(reader, "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER); INSERT INTO t(v) VALUES (1)"), "ok");
  auto st = reader->prepare("SELECT count(*), sum(v) FROM t WHERE abs(?1) >= 0");
  ASSERT_TRUE(st) << st.error().to_string();
  struct Run {
    const char* between;  // run before the reader's run, by `other` or by `reader`
    bool by_other;
    int64_t check;  // INT64_MIN makes the run fail
    const char* rows;
  } runs[] = {
      {"", false, 0, "int 1,int 1;"},
      {"INSERT INTO t(v) VALUES (10)", true, 0, "int 2,int 11;"},
      {"PRAGMA wal_checkpoint(PASSIVE)", true, 0, "int 2,int 11;"},
      {"INSERT INTO t(v) VALUES (100)", true, 0, "int 3,int 111;"},
      {"PRAGMA wal_checkpoint(RESTART)", true, 0, "int 3,int 111;"},
      // The log starts again: as long as before after as many commits, with other frames.
      {"INSERT INTO t(v) VALUES (1000)", true, 0, "int 4,int 1111;"},
      {"INSERT INTO t(v) VALUES (10000)", false, 0, "int 5,int 11111;"},
      {"UPDATE t SET v = v + 1", true, INT64_MIN, "error: Runtime error: integer overflow"},
      {"", false, 0, "int 5,int 11116;"},
      {"DELETE FROM t WHERE v > 1000; PRAGMA wal_checkpoint(TRUNCATE)", true, 0, "int 3,int 114;"},
      {"PRAGMA wal_checkpoint(TRUNCATE); INSERT INTO t(v) VALUES (7)", false, 0, "int 4,int 121;"},
      {"DELETE FROM t WHERE v = 7", true, 0, "int 3,int 114;"},
  };
  for (const Run& r : runs) {
    SCOPED_TRACE(::testing::Message() << r.between << (r.by_other ? " (other)" : " (reader)"));
    if (*r.between) {
      ASSERT_EQ(exec_text(r.by_other ? other : reader, r.between), "ok");
    }
    EXPECT_EQ(run_again(reader, *st, {Value::integer(r.check)}), r.rows);
  }
}

// A transaction that read before another connection committed cannot write on its old snapshot:
// its write is refused, and once it ends the same statement writes after the other's commit.
TEST(WalBetweenStatements, WriteOnASnapshotOlderThanTheLogIsRefused) {
  peer::TempDir dir;
  const std::string path = dir.path() + "/stale.db";
  auto db = Database::open_file(std::make_shared<UnixIO>(), path);
  ASSERT_TRUE(db) << db.error().to_string();
  auto writer = connect(*db), other = connect(*db);
  ASSERT_EQ(exec_text(writer, "CREATE TABLE t(id INTEGER PRIMARY KEY, v INTEGER)"), "ok");
  auto ins = writer->prepare("INSERT INTO t(v) VALUES (?)");
  ASSERT_TRUE(ins) << ins.error().to_string();
  EXPECT_EQ(insert_again(writer, *ins, 1), "ok");
  ASSERT_EQ(exec_text(writer, "BEGIN"), "ok");
  EXPECT_EQ(test_sql::rows(writer, "SELECT count(*) FROM t"), "1;");
  EXPECT_EQ(exec_text(other, "INSERT INTO t(v) VALUES (100)"), "ok");
  EXPECT_NE(insert_again(writer, *ins, 2), "ok");
  ASSERT_EQ(exec_text(writer, "ROLLBACK"), "ok");
  EXPECT_EQ(insert_again(writer, *ins, 3), "ok");
  EXPECT_EQ(test_sql::rows(writer, "SELECT count(*), sum(v) FROM t"), "3,104;");
  peer::Db lite(path, true);
  EXPECT_EQ(lite.scalar_text("PRAGMA integrity_check"), "ok");
  EXPECT_EQ(lite.rows_text("SELECT count(*), sum(v) FROM t"), "3,104;");
}

}  // namespace
}  // namespace vantu::core
