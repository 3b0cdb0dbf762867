#include "engine/translate/translate.hpp"

#include <gtest/gtest.h>
#include <fmt/format.h>

#include "engine/translate/test_support.hpp"

namespace vantu::core {
namespace {

namespace ast = parser::ast;
using testing::parse_stmt;

// Translators that succeed without emitting, recording which kinds ran; a SELECT reads tables when
// it has a FROM clause.
struct FakeTranslators {
  StatementTranslators table;
  std::vector<std::string> ran;
  FakeTranslators() {
    for (auto& t : table.by_kind)
      t = [this](ast::Stmt&& stmt, Resolver&, ProgramBuilder&, const CompilerConnection&, std::string_view) {
        ran.emplace_back(statement_kind_name(stmt));
        TranslateOutcome out;
        if (auto* sel = stmt.get_if<ast::Stmt::Select>())
          if (auto* core = sel->body.select.get_if<ast::OneSelect::Select>()) out.reads_tables = core->from.has_value();
        return Result<TranslateOutcome>(out);
      };
    table.pragma = [this](ast::Stmt::Pragma&&, Resolver&, std::shared_ptr<Pager>, const CompilerConnection&,
                          ProgramBuilder&) {
      ran.emplace_back("PRAGMA");
      return Result<void>();
    };
  }
};

struct Settings {
  bool query_only = false;
  bool require_where = false;
  bool custom_types = false;
};

// The error text of translate_inner, or "ok".
std::string dispatch(std::string_view sql, Settings s, FakeTranslators& fakes, ProgramBuilder* out = nullptr) {
  auto schema = testing::schema_with({"CREATE TABLE t(x)"});
  CompilerConnection conn;
  conn.query_only = s.query_only;
  conn.require_where = s.require_where;
  conn.custom_types_enabled = s.custom_types;
  conn.translators = &fakes.table;
  Resolver resolver(*schema, nullptr, nullptr, s.custom_types, false);
  ProgramBuilder local;
  ProgramBuilder& program = out ? *out : local;
  auto r = translate_inner(parse_stmt(sql), resolver, program, conn, sql);
  if (!r) {
    EXPECT_EQ(program.insn_count(), 0u) << sql << ": a refusal emits nothing";
    return r.error().to_string();
  }
  return "ok";
}

constexpr const char* kRO = "Parse error: Cannot execute write statement in query_only mode";
constexpr const char* kCT = "Parse error: Custom types require --experimental-custom-types flag";
constexpr const char* kDW =
    "Parse error: DELETE without a WHERE clause is not allowed when require_where (or i_am_a_dummy) is enabled";
constexpr const char* kUW =
    "Parse error: UPDATE without a WHERE clause is not allowed when require_where (or i_am_a_dummy) is enabled";
constexpr const char* kOB = "Parse error: ORDER BY clause is not supported in DELETE";

TEST(StatementEntry, RefusalsInOrder) {
  Settings ro{.query_only = true};
  Settings rw{.require_where = true};
  Settings none{};
  struct Case { const char* sql; Settings s; const char* expected; } cases[] = {
      {"VACUUM", ro, "Parse error: Cannot execute VACUUM in query_only mode"},
      {"VACUUM", none, "ok"},
      {"INSERT INTO t VALUES (1)", ro, kRO},
      {"UPDATE t SET x = 1 WHERE 1", ro, kRO},
      {"DELETE FROM t WHERE 1", ro, kRO},
      {"CREATE TABLE u(a)", ro, kRO},
      {"CREATE INDEX i ON t(x)", ro, kRO},
      {"CREATE VIEW v AS SELECT 1", ro, kRO},
      {"CREATE TRIGGER tr AFTER INSERT ON t BEGIN SELECT 1; END", ro, kRO},
      {"CREATE VIRTUAL TABLE vt USING m(a)", ro, kRO},
      {"DROP TABLE t", ro, kRO},
      {"DROP INDEX i", ro, kRO},
      {"DROP VIEW v", ro, kRO},
      {"DROP TRIGGER tr", ro, kRO},
      {"ALTER TABLE t ADD COLUMN y", ro, kRO},
      {"ANALYZE", ro, kRO},
      {"OPTIMIZE INDEX", ro, kRO},
      {"CREATE SEQUENCE s", ro, kRO},
      {"DROP SEQUENCE s", ro, kRO},
      // query_only comes before the custom-types refusal.
      {"CREATE TYPE ty BASE integer", ro, kRO},
      {"SELECT * FROM t", ro, "ok"},
      {"BEGIN", ro, "ok"},
      {"COMMIT", ro, "ok"},
      {"ROLLBACK", ro, "ok"},
      {"SAVEPOINT sp", ro, "ok"},
      {"RELEASE sp", ro, "ok"},
      {"ATTACH 'x.db' AS x", ro, "ok"},
      {"DETACH x", ro, "ok"},
      {"REINDEX", ro, "ok"},  // its translator refuses it itself
      {"CREATE TYPE ty BASE integer", none, kCT},
      {"CREATE DOMAIN d AS integer", none, kCT},
      {"DROP TYPE nosuchtype", none, kCT},
      {"DROP DOMAIN d", none, kCT},
      {"CREATE TYPE ty BASE integer", Settings{.custom_types = true}, "ok"},
      // DELETE ORDER BY is refused first, whatever require_where says.
      {"DELETE FROM t ORDER BY x LIMIT 1", rw, kOB},
      {"DELETE FROM t ORDER BY x LIMIT 1", none, kOB},
      {"DELETE FROM t", rw, kDW},
      {"DELETE FROM t WHERE 1", rw, "ok"},
      {"DELETE FROM t", none, "ok"},
      {"UPDATE t SET x = 1", rw, kUW},
      {"UPDATE t SET x = 1 WHERE 0", rw, "ok"},
      {"UPDATE t SET x = 1", none, "ok"},
      {"PRAGMA cache_size", none, "Parse error: PRAGMA statement cannot be evaluated in a nested context"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    FakeTranslators fakes;
    EXPECT_EQ(dispatch(c.sql, c.s, fakes), c.expected);
    // A refused statement never reaches its translator.
    EXPECT_EQ(fakes.ran.size(), std::string(c.expected) == "ok" ? 1u : 0u);
  }
}

TEST(StatementEntry, TransactionMarking) {
  struct Case { const char* sql; TransactionMode mode; bool reads_main; bool writes_main; } cases[] = {
      {"SELECT 1", TransactionMode::None, false, false},
      {"SELECT * FROM t", TransactionMode::Read, true, false},
      {"INSERT INTO t VALUES (1)", TransactionMode::Write, false, true},
      {"CREATE TABLE u(a)", TransactionMode::Write, false, true},
      {"BEGIN", TransactionMode::None, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    FakeTranslators fakes;
    ProgramBuilder program;
    ASSERT_EQ(dispatch(c.sql, {}, fakes, &program), "ok");
    EXPECT_EQ(program.transaction_mode(), c.mode);
    EXPECT_EQ(program.read_databases().contains(0), c.reads_main);
    EXPECT_EQ(program.write_databases().contains(0), c.writes_main);
  }
  // A stronger mode a SELECT translator set stays; a write kind becomes Write whatever it was.
  FakeTranslators fakes;
  auto base = fakes.table.by_kind[StatementTranslators::variant_index<ast::Stmt::Select>()];
  fakes.table.set<ast::Stmt::Select>([&](ast::Stmt&& s, Resolver& r, ProgramBuilder& p, const CompilerConnection& c,
                                         std::string_view in) {
    p.set_transaction_mode(TransactionMode::Concurrent);
    return base(std::move(s), r, p, c, in);
  });
  fakes.table.set<ast::Stmt::Insert>([](ast::Stmt&&, Resolver&, ProgramBuilder& p, const CompilerConnection&,
                                        std::string_view) {
    p.set_transaction_mode(TransactionMode::Concurrent);
    return Result<TranslateOutcome>(TranslateOutcome{});
  });
  ProgramBuilder sel;
  ASSERT_EQ(dispatch("SELECT * FROM t", {}, fakes, &sel), "ok");
  EXPECT_EQ(sel.transaction_mode(), TransactionMode::Concurrent);
  ProgramBuilder ins;
  ASSERT_EQ(dispatch("INSERT INTO t VALUES (1)", {}, fakes, &ins), "ok");
  EXPECT_EQ(ins.transaction_mode(), TransactionMode::Write);
}

TEST(StatementEntry, FailedTranslationMarksNothing) {
  FakeTranslators fakes;
  fakes.table.set<ast::Stmt::Insert>([](ast::Stmt&&, Resolver&, ProgramBuilder&, const CompilerConnection&,
                                        std::string_view) -> Result<TranslateOutcome> {
    return make_error(NerthError::ParseError("no such table: zz"));
  });
  ProgramBuilder program;
  EXPECT_EQ(dispatch("INSERT INTO zz VALUES (1)", {}, fakes, &program), "Parse error: no such table: zz");
  EXPECT_EQ(program.transaction_mode(), TransactionMode::None);
  EXPECT_FALSE(program.write_databases().contains(0));
}

TEST(StatementEntry, StatementsTheSettingsForbidAreRefusedByName) {
  auto schema = testing::schema_with({"CREATE TABLE t(x)"});
  SymbolTable syms;
  CompilerConnection conn;  // the compiler's own translators, index methods not enabled
  struct Case { const char* sql; const char* expected; } cases[] = {
      {"OPTIMIZE INDEX",
       "Parse error: OPTIMIZE INDEX requires experimental index method feature. Enable with --experimental-index-method "
       "flag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = translate(*schema, parse_stmt(c.sql), nullptr, conn, syms, QueryMode::Normal, c.sql);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.expected);
  }
}

TEST(StatementEntry, TranslateBuildsTheProgram) {
  auto schema = testing::schema_with({"CREATE TABLE t(x)"});
  SymbolTable syms;
  FakeTranslators fakes;
  CompilerConnection conn;
  conn.translators = &fakes.table;
  conn.counters = std::make_shared<ConnectionCounters>();
  struct Case { const char* sql; QueryMode mode; bool counts; size_t transactions; } cases[] = {
      {"SELECT 1", QueryMode::Normal, false, 0},
      {"SELECT * FROM t", QueryMode::Explain, false, 1},
      {"INSERT INTO t VALUES (1)", QueryMode::ExplainQueryPlan, true, 1},
      {"DELETE FROM t", QueryMode::Normal, true, 1},
      {"UPDATE t SET x = 1", QueryMode::Normal, true, 1},
      {"CREATE INDEX i ON t(x)", QueryMode::Normal, true, 1},
      {"CREATE TABLE u(a)", QueryMode::Normal, false, 1},
      {"PRAGMA cache_size", QueryMode::Normal, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = translate(*schema, parse_stmt(c.sql), nullptr, conn, syms, c.mode, c.sql);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    const PreparedProgram& p = r->prepared();
    EXPECT_EQ(p.query_mode, c.mode);
    EXPECT_EQ(p.change_cnt_on, c.counts);
    EXPECT_EQ(p.sql, c.sql);
    EXPECT_EQ(r->connection_ptr(), conn.counters);
    ASSERT_FALSE(p.insns.empty());
    EXPECT_EQ(p.insns.front().opcode(), Opcode::Init);
    size_t transactions = 0;
    for (const auto& insn : p.insns) transactions += insn.opcode() == Opcode::Transaction;
    EXPECT_EQ(transactions, c.transactions);
  }
  EXPECT_EQ(fakes.ran.back(), "PRAGMA");  // PRAGMA goes to its own translator through translate
}

// Programs made one after another on a thread, some dropped before the next (so that the next
// plan and program are made in what they left), others kept alive: each has its own result
// columns, and a program kept alive is not disturbed by those made after it.
TEST(StatementEntry, ResultColumnsOfProgramsMadeOneAfterAnother) {
  auto schema = testing::schema_with({"CREATE TABLE t(x)"});
  SymbolTable syms;
  CompilerConnection conn;
  conn.counters = std::make_shared<ConnectionCounters>();
  std::string wide = "SELECT 0";
  std::vector<std::string> wide_names = {"0"};
  for (int i = 1; i < 70; ++i) {
    wide += fmt::format(", {}", i);
    wide_names.push_back(std::to_string(i));
  }
  struct Case {
    std::string sql;
    std::vector<std::string> names;
    bool keep;  // the program stays alive until the end
  } cases[] = {
      {"SELECT 1, 2, 3", {"1", "2", "3"}, false},
      {"SELECT 4 AS a", {"a"}, true},
      {"SELECT x, x + 1 FROM t", {"x", "x + 1"}, false},
      {"SELECT (SELECT x FROM t) AS s, 5", {"s", "5"}, false},
      {"SELECT 1 AS p, 2 UNION ALL SELECT 3, 4", {"p", "2"}, false},
      {"SELECT 7 WHERE 8 IN (SELECT x FROM t)", {"7"}, true},
      {wide, wide_names, false},
      {"SELECT 6 AS b", {"b"}, false},
      {"SELECT * FROM (SELECT 9 AS y, 10 AS z)", {"y", "z"}, true},
  };
  auto names_of = [](const PreparedProgram& p) {
    std::vector<std::string> out;
    for (const auto& c : p.result_columns) out.push_back(c.name);
    return out;
  };
  struct Kept {
    Program program;
    std::vector<std::string> names;
    size_t insns;
  };
  std::vector<Kept> kept;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = translate(*schema, parse_stmt(c.sql), nullptr, conn, syms, QueryMode::Normal, c.sql);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(names_of(r->prepared()), c.names);
    EXPECT_EQ(r->prepared().sql, c.sql);
    if (c.keep) kept.push_back({*r, c.names, r->prepared().insns.size()});
  }
  for (const Kept& k : kept) {
    SCOPED_TRACE(k.program.prepared().sql.view());
    EXPECT_EQ(names_of(k.program.prepared()), k.names);
    EXPECT_EQ(k.program.prepared().insns.size(), k.insns);
    EXPECT_EQ(k.program.prepared().insns.front().opcode(), Opcode::Init);
  }
}

TEST(StatementEntry, SelectGoesToThePlanner) {
  auto schema = testing::schema_with({"CREATE TABLE t(x)"});
  SymbolTable syms;
  CompilerConnection conn;
  conn.counters = std::make_shared<ConnectionCounters>();
  struct Case { const char* sql; const char* error; } cases[] = {
      {"SELECT * FROM nosuch", "Parse error: no such table: nosuch"},
      {"SELECT zz FROM t", "Parse error: no such column: zz"},
      {"SELECT x FROM t LIMIT x", "Parse error: no such column: x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto r = translate(*schema, parse_stmt(c.sql), nullptr, conn, syms, QueryMode::Normal, c.sql);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(StatementEntry, SelectsThatReadTables) {
  struct Case { const char* sql; bool reads; } cases[] = {
      {"SELECT 1", false},
      {"SELECT ?1, 'a' AS x, NULL, y, t.y", false},
      {"SELECT 1 + (SELECT x FROM t)", true},
      {"SELECT -(SELECT x FROM t)", true},
      {"SELECT 1 UNION SELECT 2", false},
      {"VALUES (1), (2)", false},
      {"SELECT * FROM t", true},
      {"SELECT 1 UNION SELECT x FROM t", true},
      {"SELECT (SELECT x FROM t)", true},
      {"SELECT 1 WHERE EXISTS (SELECT 1 FROM t)", true},
      {"SELECT 1 IN t", true},
      {"SELECT 2 IN (SELECT x FROM t)", true},
      {"SELECT 1 ORDER BY (SELECT x FROM t)", true},
      {"SELECT * FROM (SELECT 1)", false},
      {"SELECT * FROM (SELECT x FROM t)", true},
      {"WITH c AS (SELECT x FROM t) SELECT 1", true},
      {"VALUES ((SELECT x FROM t))", true},
      {"SELECT * FROM generate_series(1, 3)", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    ast::Stmt s = parse_stmt(c.sql);
    EXPECT_EQ(select_reads_tables(*s.get_if<ast::Stmt::Select>()), c.reads);
  }
}

TEST(StatementEntry, ChangeCaptureAndSettingsReachTheTranslator) {
  CompilerConnection conn;
  conn.capture_data_changes = CaptureDataChangesInfo{"full", "changes", 2};
  EXPECT_EQ(program_capture_data_changes(conn), conn.capture_data_changes);
  conn.is_mvcc_bootstrap_connection = true;
  EXPECT_EQ(program_capture_data_changes(conn), std::nullopt);

  // The resolver made by translate rejects double-quoted strings only when the connection does not
  // allow them, and carries the custom-types switch; the builder knows about the MVCC store.
  auto schema = testing::schema_with({"CREATE TABLE t(x)"});
  SymbolTable syms;
  struct Case { bool dq; bool custom; bool mvcc; } cases[] = {{true, false, false}, {false, true, true}};
  for (const auto& c : cases) {
    StatementTranslators table;
    bool seen = false;
    table.set<ast::Stmt::Select>([&](ast::Stmt&&, Resolver& r, ProgramBuilder& p, const CompilerConnection&,
                                     std::string_view) {
      seen = true;
      EXPECT_EQ(r.reject_double_quoted_strings, !c.dq);
      EXPECT_EQ(r.custom_types_enabled, c.custom);
      EXPECT_EQ(p.mvcc, c.mvcc);
      return Result<TranslateOutcome>(TranslateOutcome{});
    });
    CompilerConnection cc;
    cc.translators = &table;
    cc.double_quoted_strings = c.dq;
    cc.custom_types_enabled = c.custom;
    cc.has_mv_store = c.mvcc;
    ASSERT_TRUE(translate(*schema, parse_stmt("SELECT 1"), nullptr, cc, syms, QueryMode::Normal, "SELECT 1"));
    EXPECT_TRUE(seen);
  }
}

}  // namespace
}  // namespace vantu::core

namespace vantu::core {
namespace {

// VACUUM compiles to one instruction: refusals in their order, the INTO path taken from the literal.
TEST(StatementEntry, VacuumCompilesToOneInstruction) {
  auto schema = testing::schema_with({"CREATE TABLE t(x)"});
  SymbolTable syms;
  struct Case {
    const char* sql;
    bool vacuum_on, multiprocess;
    std::string expected;  // the instruction's operands, or the error
  } cases[] = {
      {"VACUUM", false, false, "Parse error: VACUUM is an experimental feature. Enable with --experimental-vacuum flag"},
      {"VACUUM aux", true, true, "Parse error: VACUUM is incompatible with experimental multiprocess WAL"},
      {"VACUUM aux", true, false,
       "Parse error: VACUUM is only supported for the main database; schema 'aux' is not supported yet"},
      {"VACUUM MAIN", true, false, "Vacuum 0"},
      {"VACUUM INTO 'backup.db'", false, false, "VacuumInto main backup.db"},
      {"VACUUM aux INTO 'a''b.db'", false, false, "VacuumInto aux a'b.db"},
      {"VACUUM INTO '\"q.db\"'", false, false, "VacuumInto main q.db"},
      {"VACUUM INTO ''", false, false, "Parse error: VACUUM INTO path cannot be empty"},
      {"VACUUM INTO 42", false, false, "Parse error: VACUUM INTO requires a string literal path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    CompilerConnection conn;
    conn.vacuum_enabled = c.vacuum_on;
    conn.multiprocess_wal = c.multiprocess;
    auto r = translate(*schema, parse_stmt(c.sql), nullptr, conn, syms, QueryMode::Normal, c.sql);
    if (!r) {
      EXPECT_EQ(r.error().to_string(), c.expected);
      continue;
    }
    std::string got;
    for (const Insn& insn : r->insns()) {
      if (insn.is<insn::Vacuum>()) got = fmt::format("Vacuum {}", insn.as<insn::Vacuum>().db);
      if (insn.is<insn::VacuumInto>())
        got = fmt::format("VacuumInto {} {}", insn.as<insn::VacuumInto>().schema_name, insn.as<insn::VacuumInto>().dest_path);
      EXPECT_FALSE(insn.is<insn::Transaction>()) << "the handlers run their own transactions";
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
}  // namespace vantu::core
