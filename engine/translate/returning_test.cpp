#include "engine/translate/returning.hpp"

#include <gtest/gtest.h>

#include "engine/translate/test_support.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"
#include "parser/render/render.hpp"

namespace vantu::core {
namespace {

namespace ast = parser::ast;

struct Fixture {
  std::shared_ptr<schema::Schema> main = testing::schema_with({"CREATE TABLE t(id INTEGER PRIMARY KEY, a, b TEXT)"});
  plan::TableReferences tables() const {
    plan::TableReferences refs;
    plan::JoinedTable jt;
    jt.table = plan::Table::btree(main->get_btree_table("t"));
    jt.identifier = "t";
    jt.internal_id = ast::TableInternalId{1};
    refs.add_joined_table(std::move(jt));
    return refs;
  }
  Resolver resolver() const { return Resolver(*main, nullptr, nullptr, true, false); }
};

std::vector<ast::ResultColumn> returning_of(const std::string& list) {
  ast::Stmt s = testing::parse_stmt("DELETE FROM t RETURNING " + list);
  return s.get_if<ast::Stmt::Delete>()->returning;
}

TEST(Returning, ResultColumns) {
  Fixture f;
  struct Case { const char* list; std::string expected; } cases[] = {
      {"*", "t1.c0 AS id, t1.c1 AS a, t1.c2 AS b"},
      {"a AS x, b", "t1.c1 AS x, t1.c2 AS b"},  // the parser names a bare column after itself,
      {"a y", "t1.c1 AS y"},
      {"a + 1, *", "t1.c1 + 1 AS a + 1, t1.c0 AS id, t1.c1 AS a, t1.c2 AS b"},
      {"rowid", "t1.rowid AS rowid"},
      {"t.*", "Parse error: RETURNING may not use \"TABLE.*\" wildcards"},
      {"(a, b)", "Parse error: sub-select returns 2 columns - expected 1"},
      {"a, (1, 2, 3)", "Parse error: sub-select returns 3 columns - expected 1"},
      {"zz", "Parse error: no such column: zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    auto list = returning_of(c.list);
    auto refs = f.tables();
    Resolver r = f.resolver();
    auto got = process_returning_clause(list, refs, r);
    if (!got) {
      EXPECT_EQ(got.error().to_string(), c.expected);
      continue;
    }
    std::string text;
    for (const auto& rc : *got) {
      if (!text.empty()) text += ", ";
      text += parser::render::to_sql(rc.expr);
      if (rc.alias) text += " AS " + *rc.alias;
    }
    EXPECT_EQ(text, c.expected);
  }
}

// Compiles RETURNING `list` for a row (rowid 7, a = 5, b = 'x') held in registers, optionally
// through a column map, and runs it.
testing::RunResult run_returning(const char* list, bool mapped) {
  Fixture f;
  auto refs = f.tables();
  Resolver r = f.resolver();
  auto items = returning_of(list);
  auto cols = process_returning_clause(items, refs, r);
  if (!cols) return {{}, cols.error().to_string(), std::nullopt};
  ProgramBuilder b;
  b.prologue();
  const uint32_t rowid = b.alloc_register();
  const uint32_t base = b.alloc_registers(4);
  b.emit_insn(insn::Integer{.value = 7, .dest = rowid});
  b.emit_insn(insn::Null{.dest = base, .dest_end = base + 3});
  std::vector<size_t> map = {3, 2, 0};  // the columns in reverse order from base
  b.emit_insn(insn::Integer{.value = 5, .dest = base + static_cast<uint32_t>(mapped ? map[1] : 1)});
  b.emit_insn(insn::String8{.value = "x", .dest = base + static_cast<uint32_t>(mapped ? map[2] : 2)});
  const bool enabled_before = r.expr_to_reg_cache_enabled;
  const size_t len_before = r.expr_cache_len();
  auto e = emit_returning_results(b, refs, *cols, base, rowid, r, std::nullopt, mapped ? &map : nullptr);
  EXPECT_EQ(r.expr_to_reg_cache_enabled, enabled_before);
  EXPECT_EQ(r.expr_cache_len(), len_before);
  if (!e) return {{}, e.error().to_string(), std::nullopt};
  b.epilogue();
  return testing::run_program(b.build_program(testing::new_connection(), false, ""));
}

TEST(Returning, RowImageIsReadFromRegisters) {
  struct Case { const char* list; std::string row; } cases[] = {
      {"*", "int 7|int 5|text 'x'"},  // the rowid alias shows the rowid
      {"a + 1, b, rowid, id * 2", "int 6|text 'x'|int 7|int 14"},
      {"t.a - id AS x", "int -2"},
      {"a = 5, b IS NULL", "int 1|int 0"},
  };
  for (bool mapped : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.list) + (mapped ? " mapped" : ""));
      auto got = run_returning(c.list, mapped);
      ASSERT_EQ(got.error, "");
      ASSERT_EQ(got.rows.size(), 1u);
      std::string row;
      for (const auto& v : got.rows[0]) row += (row.empty() ? "" : "|") + v;
      EXPECT_EQ(row, c.row);
    }
  }
}

TEST(Returning, BufferedRowsAndScanBack) {
  Fixture f;
  auto refs = f.tables();
  Resolver r = f.resolver();
  auto items = returning_of("a, b");
  auto cols = process_returning_clause(items, refs, r).value();
  ProgramBuilder b;
  const uint32_t rowid = b.alloc_register(), base = b.alloc_registers(3);
  ReturningBuffer buffer{4, 2};
  ASSERT_TRUE(emit_returning_results(b, refs, cols, base, rowid, r, buffer, nullptr));
  std::vector<std::string> ops;
  for (const auto& i : b.insns()) ops.emplace_back(i.name());
  // No ResultRow per row: the row is appended to the buffer.
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "ResultRow"), 0);
  ASSERT_GE(ops.size(), 3u);
  EXPECT_EQ((std::vector<std::string>(ops.end() - 3, ops.end())),
            (std::vector<std::string>{"MakeRecord", "NewRowid", "Insert"}));
  const size_t at = b.insn_count();
  emit_returning_scan_back(b, buffer);
  ops.clear();
  for (size_t i = at; i < b.insn_count(); ++i) ops.emplace_back(b.insns()[i].name());
  EXPECT_EQ(ops, (std::vector<std::string>{"Rewind", "Column", "Column", "ResultRow", "Next"}));
  // Nothing seeded stays in the cache, even when a result expression fails.
  auto bad_items = returning_of("a, nosuchfunction(b)");
  auto bad = process_returning_clause(bad_items, refs, r);
  if (bad) {
    ASSERT_FALSE(emit_returning_results(b, refs, *bad, base, rowid, r, std::nullopt, nullptr));
    EXPECT_EQ(r.expr_cache_len(), 0u);
    EXPECT_FALSE(r.expr_to_reg_cache_enabled);
  }
}

}  // namespace
}  // namespace vantu::core
