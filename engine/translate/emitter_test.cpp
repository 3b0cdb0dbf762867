#include "engine/translate/emitter.hpp"

#include <gtest/gtest.h>

#include "engine/translate/test_support.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"

namespace vantu::core {
namespace {

namespace ast = parser::ast;

TEST(RowEmitters, RecordsHoldStoredColumnsOnly) {
  struct Case { const char* sql; std::string affinities; } cases[] = {
      {"CREATE TABLE t(a INTEGER, b TEXT, c BLOB, d REAL, e NUMERIC, f)", "DBAECA"},
      {"CREATE TABLE t(a INT, g AS (a + 1), b TEXT)", "DB"},  // the virtual column has no field
      {"CREATE TABLE t(a ANY, b INTEGER) STRICT", "AD"},
      {"CREATE TABLE t(a ANY, b INTEGER)", "CD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    auto t = schema::BTreeTable::from_sql(c.sql, 2).value();
    ProgramBuilder b;
    ASSERT_TRUE(emit_make_record(b, t.columns, 1, 10, t.is_strict));
    const auto& mr = b.insns().back().as<insn::MakeRecord>();
    EXPECT_EQ(mr.affinity_str, c.affinities);
    EXPECT_EQ(mr.count, c.affinities.size());
  }
  auto t = schema::BTreeTable::from_sql("CREATE TABLE t(a, b)", 2).value();
  ProgramBuilder b;
  auto bad = emit_make_record(b, t.columns, 65535, 10, false);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().to_string(), "Parse error: statement too complex");
  EXPECT_EQ(build_rowid_column().affinity(), Affinity::Integer);
  EXPECT_EQ(*build_rowid_column().name, "build_rowid");
}

// Runs the CHECK constraints of `create` for a row of integer values (NULL for none) and rowid,
// with or without the table references of an UPDATE-like statement. Result: "ok", "ignored" or the
// error.
std::string check_row(const char* create, std::vector<std::optional<int64_t>> values, int64_t rowid,
                      bool with_tables, std::optional<ast::ResolveType> on_conflict = std::nullopt) {
  auto table = std::make_shared<const schema::BTreeTable>(schema::BTreeTable::from_sql(create, 2).value());
  auto s = testing::schema_with({});
  Resolver resolver(*s, nullptr, nullptr, true, false);
  plan::TableReferences refs;
  plan::JoinedTable jt;
  jt.table = plan::Table::btree(table);
  jt.identifier = "x";  // UPDATE t AS x: the CHECK still names t
  jt.internal_id = ast::TableInternalId{1};
  refs.add_joined_table(std::move(jt));
  ProgramBuilder b;
  b.prologue();
  const uint32_t rowid_reg = b.alloc_register();
  b.emit_insn(insn::Integer{.value = rowid, .dest = rowid_reg});
  std::vector<std::pair<std::string, uint32_t>> cols;
  for (size_t i = 0; i < table->columns.size(); ++i) {
    const uint32_t reg = b.alloc_register();
    if (i < values.size() && values[i]) b.emit_insn(insn::Integer{.value = *values[i], .dest = reg});
    else b.emit_insn(insn::Null{.dest = reg, .dest_end = std::nullopt});
    cols.emplace_back(*table->columns[i].name, table->columns[i].is_rowid_alias() ? rowid_reg : reg);
  }
  const BranchOffset ignored = b.allocate_label();
  const uint32_t out = b.alloc_register();
  auto r = emit_check_constraints(b, table->check_constraints, resolver, table->name, rowid_reg, cols, false,
                                  on_conflict, ignored, with_tables ? &refs : nullptr);
  EXPECT_EQ(resolver.expr_cache_len(), 0u);
  EXPECT_FALSE(resolver.expr_to_reg_cache_enabled);
  if (!r) return r.error().to_string();
  const BranchOffset done = b.allocate_label();
  b.emit_insn(insn::String8{.value = "ok", .dest = out});
  b.emit_insn(insn::Goto{.target_pc = done});
  b.preassign_label_to_next_insn(ignored);
  b.emit_insn(insn::String8{.value = "ignored", .dest = out});
  b.preassign_label_to_next_insn(done);
  b.emit_insn(insn::ResultRow{.start_reg = out, .count = 1});
  b.epilogue();
  auto run = testing::run_program(b.build_program(testing::new_connection(), false, ""));
  if (!run.error.empty()) return run.error;
  return run.rows.at(0).at(0) == "text 'ok'" ? "ok" : "ignored";
}

TEST(RowEmitters, CheckConstraints) {
  const char* t = "CREATE TABLE t(id INTEGER PRIMARY KEY, a, b, CONSTRAINT pos CHECK (B > 0), CHECK (a > 0), "
                  "CHECK (t.rowid < 10 AND _rowid_ = T.oid))";
  struct Case { std::vector<std::optional<int64_t>> values; int64_t rowid; std::string expected; } cases[] = {
      {{std::nullopt, 1, 1}, 1, "ok"},
      {{std::nullopt, std::nullopt, std::nullopt}, 1, "ok"},  // NULL passes
      {{std::nullopt, 1, 0}, 1, "Runtime error: CHECK constraint failed: pos (19)"},
      {{std::nullopt, 0, 1}, 1, "Runtime error: CHECK constraint failed: a > 0 (19)"},
      {{std::nullopt, 1, 1}, 12, "Runtime error: CHECK constraint failed: t.rowid < 10 AND _rowid_ = T.oid (19)"},
  };
  for (bool with_tables : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{} rowid {} tables {}", c.expected, c.rowid, with_tables));
      std::string got = check_row(t, c.values, c.rowid, with_tables);
      if (c.expected.starts_with("Runtime error: "))
        EXPECT_NE(got.find(c.expected.substr(15)), std::string::npos) << got;
      else
        EXPECT_EQ(got, c.expected);
    }
  }
  EXPECT_EQ(check_row(t, {std::nullopt, 0, 1}, 1, false, ast::ResolveType::Ignore), "ignored");
}

TEST(RowEmitters, RowImageWithVirtualColumns) {
  // c needs b, b needs a: asking for c alone reads a, gives b a register of its own, computes both.
  auto table = std::make_shared<const schema::BTreeTable>(
      schema::BTreeTable::from_sql("CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b AS (a * 2), d AS (a + 100), "
                                   "c AS (b + d + 1), z TEXT)", 2).value());
  auto s = testing::schema_with({});
  Resolver resolver(*s, nullptr, nullptr, true, false);
  ProgramBuilder b;
  const uint32_t rowid = b.alloc_register();
  auto row = emit_columns_and_dependencies(b, table, 0, rowid, {4, 0}, resolver);
  ASSERT_TRUE(row.has_value()) << row.error().to_string();
  EXPECT_EQ(row->to_column_reg(0), rowid);                  // the rowid alias reads the rowid register
  EXPECT_NE(row->to_column_reg(2), row->to_column_reg(3));  // intermediate virtual columns do not share
  EXPECT_NE(row->to_column_reg(2), 0u);
  EXPECT_EQ(row->column_regs[5], 0u);  // z is neither requested nor needed
  size_t reads = 0;
  for (const auto& i : b.insns()) reads += i.opcode() == Opcode::Column;
  EXPECT_EQ(reads, 1u);  // only a is read from the record
}

TEST(RowEmitters, VirtualColumnsComputedFromRegisters) {
  auto table = std::make_shared<const schema::BTreeTable>(
      schema::BTreeTable::from_sql("CREATE TABLE t(id INTEGER PRIMARY KEY, a INT, b AS (a * 2), d TEXT AS (a + 100), "
                                   "c AS (b + d + id), e BLOB AS (a - 1), f INTEGER AS ('7'))", 2).value());
  auto s = testing::schema_with({});
  Resolver resolver(*s, nullptr, nullptr, true, false);
  ProgramBuilder b;
  b.prologue();
  DmlColumnContext row;
  row.rowid_reg = b.alloc_register();
  row.rowid_alias_column = 0;
  const uint32_t first = b.alloc_registers(7);
  for (uint32_t i = 0; i < 7; ++i) row.column_regs.push_back(first + i);
  b.emit_insn(insn::Integer{.value = 1000, .dest = row.rowid_reg});
  b.emit_insn(insn::Integer{.value = 5, .dest = first + 1});
  ASSERT_TRUE(compute_virtual_columns(b, table->columns_topo_sort().value(), row, resolver, table));
  size_t affinity_insns = 0;
  for (const auto& i : b.insns()) affinity_insns += i.opcode() == Opcode::Affinity;
  EXPECT_EQ(affinity_insns, 2u);  // d and f; b and c (no type) and e (BLOB) get none
  b.emit_insn(insn::ResultRow{.start_reg = first + 2, .count = 5});
  b.epilogue();
  auto run = testing::run_program(b.build_program(testing::new_connection(), false, ""));
  ASSERT_EQ(run.error, "");
  EXPECT_EQ(run.rows.at(0), (std::vector<std::string>{"int 10", "text '105'", "int 1115", "int 4", "int 7"}));
}

}  // namespace
}  // namespace vantu::core
