// PRAGMA statements: the integrity checks (integrity_check, quick_check), user_version read and
// set, and the column and index listings of a table (table_info, index_list). Listings are computed
// from the schema snapshot while compiling and stored in the program as constants; the checks and
// the header field are read and written when the program runs. Other known pragmas are refused as
// not supported yet; a name the engine does not know compiles to a program that returns nothing.
#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "engine/schema/schema.hpp"
#include "engine/translate/ddl/ddl.hpp"
#include "engine/util/ascii.hpp"
#include "parser/ast/pragma.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::ddl {

namespace ast = parser::ast;

namespace {

// The pragma's argument as text: a number with its sign, a string without its quotes, or a name.
std::optional<std::string> argument_text(const ast::Stmt::Pragma& pragma) {
  if (!pragma.body) return std::nullopt;
  const ast::Expr& e = std::visit([](const auto& b) -> const ast::Expr& { return b.value; }, pragma.body->node);
  std::string sign;
  const ast::Expr* v = &e;
  if (const auto* u = v->get_if<ast::Expr::Unary>(); u && u->op == ast::UnaryOperator::Negative) {
    sign = "-";
    v = &*u->expr;
  }
  if (const auto* lit = v->get_if<ast::Literal>()) {
    if (lit->kind == ast::Literal::Kind::String && lit->text.size() >= 2) {
      std::string out;
      for (size_t i = 1; i + 1 < lit->text.size(); ++i) {
        out.push_back(lit->text[i]);
        if (lit->text[i] == '\'' && lit->text[i + 1] == '\'') ++i;
      }
      return sign + out;
    }
    return sign + lit->text;
  }
  if (const auto* n = v->get_if<ast::Expr::Name>()) return sign + n->name.value;
  return sign + parser::render::to_sql(*v);
}

std::optional<int64_t> as_integer(const std::string& text) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return v;
}

// One result row of constants.
void emit_constant_row(ProgramBuilder& program, const std::vector<std::optional<std::variant<int64_t, std::string>>>& row) {
  const uint32_t start = program.alloc_registers(uint32_t(row.size()));
  for (size_t i = 0; i < row.size(); ++i) {
    const uint32_t r = start + uint32_t(i);
    if (!row[i])
      program.emit_insn(insn::Null{.dest = r, .dest_end = std::nullopt});
    else if (const auto* n = std::get_if<int64_t>(&*row[i]))
      program.emit_insn(insn::Integer{.value = *n, .dest = r});
    else
      program.emit_insn(insn::String8{.value = std::get<std::string>(*row[i]), .dest = r});
  }
  program.emit_insn(insn::ResultRow{.start_reg = start, .count = uint32_t(row.size())});
}

// The page layer (one row headed by the database line) and, per index without WHERE, the count of
// its entries against the table's rows; "ok" when nothing was reported.
Result<void> translate_integrity_check(const schema::Schema& schema, ProgramBuilder& program, uint32_t db,
                                       uint32_t max_errors, bool quick) {
  program.add_pragma_result_column(quick ? "quick_check" : "integrity_check");
  program.begin_read_on_database(db, schema.schema_version);
  std::vector<int64_t> roots;
  struct Checked {
    const schema::BTreeTable* table;
    std::vector<std::shared_ptr<const schema::Index>> indexes;
  };
  std::vector<Checked> checked;
  for (const auto& [key, t] : schema.tables) {
    const schema::BTreeTable* bt = t->as_btree();
    if (!bt || bt->root_page < 1) continue;
    roots.push_back(bt->root_page);
    Checked c{bt, {}};
    for (const auto& idx : schema.get_indices(bt->name)) {
      if (idx->root_page < 1 || idx->root_page == bt->root_page) continue;
      roots.push_back(idx->root_page);
      c.indexes.push_back(idx);
    }
    checked.push_back(std::move(c));
  }
  for (int64_t r : schema.dropped_root_pages)
    if (std::find(roots.begin(), roots.end(), r) == roots.end()) roots.push_back(r);

  const uint32_t remaining = program.alloc_register(), reported = program.alloc_register();
  const uint32_t msg = program.alloc_registers(2);
  program.emit_insn(insn::Integer{.value = max_errors == 0 ? 0 : int64_t(max_errors) - 1, .dest = remaining});
  program.emit_insn(insn::Integer{.value = 0, .dest = reported});
  auto report = [&] {
    const BranchOffset cont = program.allocate_label();
    program.emit_insn(insn::Integer{.value = 1, .dest = reported});
    program.emit_insn(insn::ResultRow{.start_reg = msg, .count = 1});
    program.emit_insn(insn::IfPos{.reg = remaining, .target_pc = cont, .decrement_by = 1});
    program.emit_insn(insn::Halt{.err_code = 0, .description = "", .on_error = std::nullopt, .description_reg = std::nullopt});
    program.preassign_label_to_next_insn(cont);
  };
  program.emit_insn(insn::IntegrityCk{.db = db, .max_errors = max_errors, .roots = roots, .dropped_roots = {},
                                      .message_register = msg});
  const BranchOffset pages_clean = program.allocate_label();
  program.emit_insn(insn::IsNull{.reg = msg, .target_pc = pages_clean});
  program.emit_insn(insn::String8{.value = "*** in database main ***\n", .dest = msg + 1});
  program.emit_insn(insn::Concat{.lhs = msg + 1, .rhs = msg, .dest = msg});
  report();
  program.preassign_label_to_next_insn(pages_clean);

  for (const Checked& c : checked) {
    std::vector<std::shared_ptr<const schema::Index>> full;
    for (const auto& idx : c.indexes)
      if (!idx->where_clause) full.push_back(idx);
    if (full.empty()) continue;
    const CursorID tc = program.alloc_cursor_id(CursorType::BTreeTable(nullptr));
    program.emit_insn(insn::OpenRead{.cursor_id = tc, .root_page = RegisterOrLiteral::Literal(c.table->root_page), .db = db});
    const uint32_t rows = program.alloc_register();
    program.emit_insn(insn::Count{.cursor_id = tc, .target_reg = rows, .exact = true});
    for (const auto& idx : full) {
      const CursorID ic = program.alloc_cursor_id(CursorType::BTreeIndex(idx));
      program.emit_insn(insn::OpenRead{.cursor_id = ic, .root_page = RegisterOrLiteral::Literal(idx->root_page), .db = db});
      const uint32_t entries = program.alloc_register();
      program.emit_insn(insn::Count{.cursor_id = ic, .target_reg = entries, .exact = true});
      const BranchOffset ok = program.allocate_label();
      program.emit_insn(insn::Eq{.lhs = entries, .rhs = rows, .target_pc = ok, .flags = CmpInsFlags(), .collation = std::nullopt});
      program.emit_insn(insn::String8{.value = "wrong # of entries in index " + idx->name, .dest = msg});
      report();
      program.preassign_label_to_next_insn(ok);
      program.emit_insn(insn::Close{.cursor_id = ic});
    }
    program.emit_insn(insn::Close{.cursor_id = tc});
  }
  const BranchOffset done = program.allocate_label();
  program.emit_insn(insn::If{.reg = reported, .target_pc = done, .jump_if_null = false});
  program.emit_insn(insn::String8{.value = "ok", .dest = msg});
  program.emit_insn(insn::ResultRow{.start_reg = msg, .count = 1});
  program.preassign_label_to_next_insn(done);
  return {};
}

std::string declared_type(const schema::Column& c) {
  std::string out = c.ty_str;
  if (!c.ty_params.empty()) {
    out += "(";
    for (size_t i = 0; i < c.ty_params.size(); ++i) out += (i ? "," : "") + parser::render::to_sql(c.ty_params[i]);
    out += ")";
  }
  return out;
}

void list_table_info(const schema::Schema& schema, ProgramBuilder& program, const std::string& table) {
  for (const char* n : {"cid", "name", "type", "notnull", "dflt_value", "pk"}) program.add_pragma_result_column(n);
  auto t = schema.get_btree_table(table);
  if (!t) return;
  int64_t cid = 0;
  for (const schema::Column& c : t->columns) {
    if (c.hidden()) continue;
    int64_t pk = 0;
    for (size_t i = 0; i < t->primary_key_columns.size(); ++i)
      if (c.name && eq_ignore_ascii_case(t->primary_key_columns[i].first, *c.name)) pk = int64_t(i + 1);
    std::optional<std::variant<int64_t, std::string>> dflt;
    if (c.default_) dflt = parser::render::to_sql(*c.default_);
    emit_constant_row(program, {cid++, c.name.value_or(""), declared_type(c), int64_t(c.notnull()), dflt, pk});
  }
}

void list_indexes(const schema::Schema& schema, ProgramBuilder& program, const std::string& table) {
  for (const char* n : {"seq", "name", "unique", "origin", "partial"}) program.add_pragma_result_column(n);
  auto t = schema.get_btree_table(table);
  if (!t) return;
  auto indexes = schema.get_indices(t->name);
  // Newest first, as SQLite lists them; the snapshot keeps no creation order, so the root page
  // (allocated in creation order in a file written in one go) stands for it.
  std::stable_sort(indexes.begin(), indexes.end(),
                   [](const auto& a, const auto& b) { return a->root_page > b->root_page; });
  int64_t seq = 0;
  for (const auto& ip : indexes) {
    const schema::Index& idx = *ip;
    std::string origin = "c";
    if (idx.name.starts_with("sqlite_autoindex_")) {
      origin = "u";
      for (const auto& set : t->unique_sets)
        if (set.is_primary_key && set.columns.size() == idx.columns.size()) {
          bool same = true;
          for (size_t i = 0; i < set.columns.size(); ++i)
            same = same && eq_ignore_ascii_case(set.columns[i].first, idx.columns[i].name);
          if (same) origin = "pk";
        }
    }
    emit_constant_row(program, {seq++, idx.name, int64_t(idx.unique), origin, int64_t(idx.where_clause.has_value())});
  }
}

Result<void> translate_pragma(ast::Stmt::Pragma&& pragma, Resolver& resolver, std::shared_ptr<Pager>,
                              const CompilerConnection&, ProgramBuilder& program) {
  const std::string word = normalized_name(pragma.name.name.value);
  const size_t db = pragma.name.db_name ? TRY(resolver.resolve_database_id(pragma.name)) : 0;
  const std::optional<std::string> arg = argument_text(pragma);
  return resolver.with_schema(db, [&](const schema::Schema& schema) -> Result<void> {
    if (word == "integrity_check" || word == "quick_check") {
      uint32_t limit = 100;
      if (arg) {
        auto n = as_integer(*arg);
        // 0 or a negative limit reads as the default, never as "no check".
        if (n && *n > 0) limit = uint32_t(std::min<int64_t>(*n, UINT32_MAX));
      }
      return translate_integrity_check(schema, program, uint32_t(db), limit, word == "quick_check");
    }
    if (word == "user_version") {
      if (arg) {
        auto n = as_integer(*arg);
        if (!n) return make_error(NerthError::ParseError("user_version requires an integer value"));
        program.begin_write_on_database(uint32_t(db), schema.schema_version);
        program.set_transaction_mode(TransactionMode::Write);
        program.emit_insn(insn::SetCookie{.db = uint32_t(db), .cookie = Cookie::UserVersion, .value = int64_t(int32_t(*n)), .p5 = 0});
        return {};
      }
      program.add_pragma_result_column("user_version");
      program.begin_read_on_database(uint32_t(db), schema.schema_version);
      program.set_transaction_mode(TransactionMode::Read);
      const uint32_t r = program.alloc_register();
      program.emit_insn(insn::ReadCookie{.db = uint32_t(db), .dest = r, .cookie = Cookie::UserVersion});
      program.emit_insn(insn::ResultRow{.start_reg = r, .count = 1});
      return {};
    }
    if (word == "table_info" && arg) {
      list_table_info(schema, program, *arg);
      return {};
    }
    if (word == "index_list" && arg) {
      list_indexes(schema, program, *arg);
      return {};
    }
    // A pragma the engine knows but this compiler does not build yet is refused rather than
    // answered with nothing; an unknown name compiles to an empty program.
    if (ast::pragma_name_from_str(word)) return make_error(NerthError::ParseError("PRAGMA statements are not supported yet"));
    return {};
  });
}

}  // namespace

void register_pragma_translator(StatementTranslators& t) { t.pragma = translate_pragma; }

}  // namespace vantu::core::ddl
