// Test support of the expression translator: a one-row "table" held in registers (each column with
// its affinity and collation recorded in the resolver, as INSERT records them), expressions parsed
// from text with their column names bound to those registers, and a program that computes one
// expression per result column and runs on the bytecode machine. Test binaries only.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/schema/expr_walk.hpp"
#include "engine/schema/schema.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/translate/resolver.hpp"
#include "engine/vdbe/vdbe_test_util.hpp"
#include "parser/parser.hpp"

namespace vantu::core::testing {

// A column of the one-row table: its name, declared type, collation and value (as SQL literal).
struct RowColumn {
  std::string name;
  std::string type;                    // declared type ("" for none)
  std::optional<CollationSeq> collation;
  std::string value;                   // SQL literal stored in the row
};

inline parser::ast::Expr parse_one_expr(std::string_view text) {
  parser::Parser p(text);
  auto e = p.parse_expr();
  if (!e) {
    ADD_FAILURE() << text << ": " << e.error().to_string();
    return parser::ast::Expr::literal(parser::ast::Literal::of(parser::ast::Literal::Kind::Null));
  }
  return std::move(*e);
}

// Replaces identifiers naming a column by Register nodes of that column.
inline void bind_to_registers(parser::ast::Expr& e, const std::vector<RowColumn>& cols, uint32_t first_reg) {
  if (auto* id = e.get_if<parser::ast::Expr::Id>()) {
    for (size_t i = 0; i < cols.size(); ++i)
      if (parser::ast::eq_ignore_ascii_case(id->name.value, cols[i].name)) {
        e = parser::ast::Expr{parser::ast::Expr::Register{first_reg + i}};
        return;
      }
  }
  schema::for_each_child(e, [&](parser::ast::Expr& c) { bind_to_registers(c, cols, first_reg); });
}

struct ExprHarness {
  std::shared_ptr<schema::Schema> schema = std::make_shared<schema::Schema>(schema::Schema::with_options(true).value());
  bool reject_dq = false;
  std::optional<std::pair<std::string, size_t>> trigger_scope;

  std::unique_ptr<Resolver> resolver() {
    auto r = std::make_unique<Resolver>(*schema, nullptr, nullptr, true, reject_dq);
    r->trigger_scope = trigger_scope;
    return r;
  }

  // Loads the row into consecutive registers with its column affinities applied, recording each
  // register's affinity and collation in the resolver; returns the first register.
  static uint32_t load_row(ProgramBuilder& b, Resolver& res, const std::vector<RowColumn>& cols) {
    const uint32_t first = b.alloc_registers(static_cast<uint32_t>(std::max<size_t>(cols.size(), 1)));
    for (size_t i = 0; i < cols.size(); ++i) {
      const uint32_t reg = first + static_cast<uint32_t>(i);
      auto lit = parse_one_expr(cols[i].value);
      auto r = translate_expr_no_constant_opt(b, nullptr, lit, reg, res, NoConstantOptReason::RegisterReuse);
      if (!r) ADD_FAILURE() << cols[i].value << ": " << r.error().to_string();
      Affinity a = affinity_of_type_name(cols[i].type);
      b.emit_insn(insn::Affinity{.start_reg = reg, .count = 1, .affinities = std::string(1, affinity_char(a))});
      res.register_affinities[reg] = a;
      res.register_collations[reg] = cols[i].collation.value_or(CollationSeq::Binary());
    }
    return first;
  }

  // Runs SELECT exprs... over the one-row table; the compile error's text or the row shown as
  // "int 1" etc.
  RunResult run(const std::vector<std::string>& exprs, const std::vector<RowColumn>& cols = {}) {
    ProgramBuilder b;
    b.prologue();
    auto res = resolver();
    const uint32_t first = load_row(b, *res, cols);
    const uint32_t out = b.alloc_registers(static_cast<uint32_t>(exprs.size()));
    for (size_t i = 0; i < exprs.size(); ++i) {
      auto e = parse_one_expr(exprs[i]);
      bind_to_registers(e, cols, first);
      auto r = translate_expr(b, nullptr, e, out + static_cast<uint32_t>(i), *res);
      if (!r) {
        RunResult rr;
        rr.error = r.error().to_string();
        return rr;
      }
    }
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = static_cast<uint32_t>(exprs.size())});
    b.epilogue();
    return run_program(b.build_program(new_connection(), false, ""));
  }

  // Each expression compiled as a condition: 1 when it holds, 0 when it is false or NULL (the
  // NULL target is the false one). An expression the condition translator refuses gives -1.
  RunResult run_conditions(const std::vector<std::string>& exprs, const std::vector<RowColumn>& cols,
                           bool jump_if_true) {
    ProgramBuilder b;
    b.prologue();
    auto res = resolver();
    const uint32_t first = load_row(b, *res, cols);
    const uint32_t out = b.alloc_registers(static_cast<uint32_t>(exprs.size()));
    for (size_t i = 0; i < exprs.size(); ++i) {
      auto e = parse_one_expr(exprs[i]);
      bind_to_registers(e, cols, first);
      const uint32_t dest = out + static_cast<uint32_t>(i);
      BranchOffset t = b.allocate_label(), f = b.allocate_label(), done = b.allocate_label();
      ConditionMetadata meta{.jump_if_condition_is_true = jump_if_true,
                             .jump_target_when_true = t,
                             .jump_target_when_false = f,
                             .jump_target_when_null = f};
      auto r = translate_condition_expr(b, nullptr, e, meta, *res);
      if (!r) {
        b.emit_insn(insn::Integer{.value = -1, .dest = dest});
        b.emit_insn(insn::Goto{.target_pc = done});
      }
      // Falling through means true when jumping on false, false when jumping on true.
      b.emit_insn(insn::Integer{.value = jump_if_true ? 0 : 1, .dest = dest});
      b.emit_insn(insn::Goto{.target_pc = done});
      b.preassign_label_to_next_insn(jump_if_true ? t : f);
      b.emit_insn(insn::Integer{.value = jump_if_true ? 1 : 0, .dest = dest});
      b.emit_insn(insn::Goto{.target_pc = done});
      // The target that cannot be reached still needs an address.
      b.preassign_label_to_next_insn(jump_if_true ? f : t);
      b.emit_insn(insn::Integer{.value = jump_if_true ? 0 : 1, .dest = dest});
      b.preassign_label_to_next_insn(done);
    }
    b.emit_insn(insn::ResultRow{.start_reg = out, .count = static_cast<uint32_t>(exprs.size())});
    b.epilogue();
    return run_program(b.build_program(new_connection(), false, ""));
  }

  // The single value of one expression, or the error text.
  std::string value(const std::string& expr, const std::vector<RowColumn>& cols = {}) {
    RunResult r = run({expr}, cols);
    if (!r.error.empty()) return r.error;
    if (r.rows.size() != 1 || r.rows[0].size() != 1) return "<no row>";
    return r.rows[0][0];
  }
};

}  // namespace vantu::core::testing
