// Translation context and LIMIT/OFFSET counters (see translate_ctx.hpp).
#include "engine/translate/translate_ctx.hpp"

#include "engine/assert.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/util/numeric_text.hpp"

namespace vantu::core {

namespace ast = parser::ast;

TranslateCtx::TranslateCtx(ProgramBuilder& program, Resolver resolver_, size_t table_count, bool carried_flag_)
    : resolver(std::move(resolver_)),
      carried_flag(carried_flag_) {
  allocate_loop_labels(program, table_count);
}

TranslateCtx::TranslateCtx(ProgramBuilder& program, ForkOf fork, size_t table_count, bool carried_flag_)
    : resolver(fork.parent.fork_with_expr_cache()),
      carried_flag(carried_flag_) {
  allocate_loop_labels(program, table_count);
}

void TranslateCtx::allocate_loop_labels(ProgramBuilder& program, size_t table_count) {
  labels_main_loop.reserve(table_count);
  for (size_t i = 0; i < table_count; ++i) {
    LoopLabels l;
    l.next = program.allocate_label();
    l.loop_start = program.allocate_label();
    l.loop_end = program.allocate_label();
    labels_main_loop.push_back(l);
  }
}

namespace {

template <class T>
const std::shared_ptr<T>& entry_at(const std::vector<std::shared_ptr<T>>& list, size_t idx) {
  static const std::shared_ptr<T> none;
  return idx < list.size() ? list[idx] : none;
}

template <class T>
void put_at(std::vector<std::shared_ptr<T>>& list, size_t table_count, size_t idx, std::shared_ptr<T> meta) {
  if (list.empty()) list.resize(table_count);
  list.at(idx) = std::move(meta);
}

}  // namespace

const std::shared_ptr<LeftJoinMetadata>& TranslateCtx::left_join(size_t idx) const {
  return entry_at(meta_left_joins_, idx);
}

const std::shared_ptr<SemiAntiJoinMetadata>& TranslateCtx::semi_anti_join(size_t idx) const {
  return entry_at(meta_semi_anti_joins_, idx);
}

const std::shared_ptr<InSeekMetadata>& TranslateCtx::in_seek(size_t idx) const {
  return entry_at(meta_in_seeks_, idx);
}

void TranslateCtx::set_left_join(size_t idx, std::shared_ptr<LeftJoinMetadata> meta) {
  put_at(meta_left_joins_, labels_main_loop.size(), idx, std::move(meta));
}

void TranslateCtx::set_semi_anti_join(size_t idx, std::shared_ptr<SemiAntiJoinMetadata> meta) {
  put_at(meta_semi_anti_joins_, labels_main_loop.size(), idx, std::move(meta));
}

void TranslateCtx::set_in_seek(size_t idx, std::shared_ptr<InSeekMetadata> meta) {
  put_at(meta_in_seeks_, labels_main_loop.size(), idx, std::move(meta));
}

namespace {

constexpr BranchOffset kNoJump = BranchOffset::Offset(0);

// Loads a LIMIT or OFFSET value into `reg`: a numeric literal directly (Integer, or Real), anything
// else through translate_expr. With `comment` (LIMIT) a value that is not an integer literal is then
// made an integer, the comment going before the Integer or between the Real and its MustBeInt; the
// OFFSET caller adds its own MustBeInt.
Result<void> load_counter(ProgramBuilder& program, TranslateCtx& ctx, const ast::Expr& e, uint32_t reg,
                          const char* comment) {
  if (const auto* lit = e.get_if<ast::Literal>(); lit && lit->kind == ast::Literal::Kind::Numeric) {
    Value v = TRY(parse_numeric_literal(lit->text));
    if (v.is_integer()) {
      if (comment) program.add_comment(comment);
      program.emit_insn(insn::Integer{.value = v.as_integer(), .dest = reg});
      return {};
    }
    VANTU_ASSERT(v.is_float(), "internal error: entered unreachable code: parse_numeric_literal only returns Integer or Float");
    program.emit_insn(insn::Real{.value = v.as_float_raw(), .dest = reg});
    if (comment) {
      program.add_comment(comment);
      program.emit_insn(insn::MustBeInt{.reg = reg, .target_pc = kNoJump});
    }
    return {};
  }
  TRY(translate_expr(program, nullptr, e, reg, ctx.resolver));
  if (comment) program.emit_insn(insn::MustBeInt{.reg = reg, .target_pc = kNoJump});
  return {};
}

}  // namespace

Result<void> init_limit(ProgramBuilder& program, TranslateCtx& ctx, const ast::Expr* limit, const ast::Expr* offset) {
  if (!ctx.limit_ctx && limit == nullptr) return {};
  if (!ctx.limit_ctx) ctx.limit_ctx = LimitCtx{program.alloc_register(), true};
  const uint32_t reg_limit = ctx.limit_ctx->reg_limit;
  // A counter set here from a positive integer literal cannot be zero at the test below.
  bool positive = false;
  if (ctx.limit_ctx->initialize_counter && limit != nullptr) {
    TRY(load_counter(program, ctx, *limit, reg_limit, "LIMIT counter"));
    if (const auto* lit = limit->get_if<ast::Literal>(); lit && lit->kind == ast::Literal::Kind::Numeric) {
      Value v = TRY(parse_numeric_literal(lit->text));
      positive = v.is_integer() && v.as_integer() > 0;
    }
  }

  if (!ctx.reg_offset && offset != nullptr) {
    const uint32_t reg = program.alloc_register();
    ctx.reg_offset = reg;
    TRY(load_counter(program, ctx, *offset, reg, nullptr));
    program.add_comment("OFFSET counter");
    program.emit_insn(insn::MustBeInt{.reg = reg, .target_pc = kNoJump});
    const uint32_t sum = program.alloc_register();
    ctx.reg_limit_offset_sum = sum;
    program.add_comment("OFFSET + LIMIT");
    program.emit_insn(insn::OffsetLimit{.limit_reg = reg_limit, .combined_reg = sum, .offset_reg = reg});
  }

  VANTU_ASSERT(ctx.label_main_loop_end.has_value(), "label_main_loop_end must be set before init_limit");
  if (positive) return {};
  program.emit_insn(insn::IfNot{.reg = reg_limit, .target_pc = *ctx.label_main_loop_end, .jump_if_null = false});
  return {};
}

}  // namespace vantu::core
