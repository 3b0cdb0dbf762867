// Catalog indexes: stored CREATE INDEX text, automatic indexes of PRIMARY KEY and UNIQUE
// constraints, validation of partial-index WHERE clauses, and the table of function words schema
// expressions may call.
// Pure conversions; any thread.
#include "engine/schema/index.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "engine/index_method/index_method.hpp"
#include "engine/schema/expr_walk.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/ident.hpp"
#include "parser/parser.hpp"
#include "parser/render/render.hpp"

namespace vantu::core::schema {

namespace ast = parser::ast;

namespace {

struct FuncWord {
  std::string_view name;  // in lower case
  int8_t min_args, max_args;  // -1: any
  bool aggregate, window_only, deterministic, datetime;
};

// Scalar, aggregate and window functions of the engine's dialect that schema expressions may name.
constexpr FuncWord kFunctions[] = {
    {"abs", 1, 1, false, false, true, false}, {"char", 0, -1, false, false, true, false},
    {"coalesce", 2, -1, false, false, true, false}, {"concat", 1, -1, false, false, true, false},
    {"concat_ws", 2, -1, false, false, true, false}, {"format", 1, -1, false, false, true, false},
    {"glob", 2, 2, false, false, true, false}, {"hex", 1, 1, false, false, true, false},
    {"ifnull", 2, 2, false, false, true, false}, {"iif", 3, 3, false, false, true, false},
    {"instr", 2, 2, false, false, true, false}, {"length", 1, 1, false, false, true, false},
    {"like", 2, 3, false, false, true, false}, {"likelihood", 2, 2, false, false, true, false},
    {"likely", 1, 1, false, false, true, false}, {"lower", 1, 1, false, false, true, false},
    {"ltrim", 1, 2, false, false, true, false}, {"nullif", 2, 2, false, false, true, false},
    {"octet_length", 1, 1, false, false, true, false}, {"printf", 1, -1, false, false, true, false},
    {"quote", 1, 1, false, false, true, false}, {"replace", 3, 3, false, false, true, false},
    {"round", 1, 2, false, false, true, false}, {"rtrim", 1, 2, false, false, true, false},
    {"sign", 1, 1, false, false, true, false}, {"soundex", 1, 1, false, false, true, false},
    {"substr", 2, 3, false, false, true, false}, {"substring", 2, 3, false, false, true, false},
    {"trim", 1, 2, false, false, true, false}, {"typeof", 1, 1, false, false, true, false},
    {"unhex", 1, 2, false, false, true, false}, {"unicode", 1, 1, false, false, true, false},
    {"unlikely", 1, 1, false, false, true, false}, {"upper", 1, 1, false, false, true, false},
    {"zeroblob", 1, 1, false, false, true, false}, {"max", 2, -1, false, false, true, false},
    {"min", 2, -1, false, false, true, false}, {"sqlite_version", 0, 0, false, false, true, false},
    {"changes", 0, 0, false, false, false, false}, {"last_insert_rowid", 0, 0, false, false, false, false},
    {"total_changes", 0, 0, false, false, false, false}, {"random", 0, 0, false, false, false, false},
    {"randomblob", 1, 1, false, false, false, false}, {"uuid4_str", 0, -1, false, false, false, false},
    {"uuid4", 0, -1, false, false, false, false}, {"uuid7", 0, -1, false, false, false, false},
    {"uuid_str", 0, -1, false, false, true, false}, {"uuid_blob", 0, -1, false, false, true, false},
    {"boolean_to_int", 1, 1, false, false, true, false}, {"validate_ipaddr", 1, 1, false, false, true, false},
    {"date", 0, -1, false, false, true, true}, {"time", 0, -1, false, false, true, true},
    {"datetime", 0, -1, false, false, true, true}, {"julianday", 0, -1, false, false, true, true},
    {"unixepoch", 0, -1, false, false, true, true}, {"strftime", 0, -1, false, false, true, true},
    {"timediff", 0, -1, false, false, true, true},
    {"acos", 1, 1, false, false, true, false}, {"acosh", 1, 1, false, false, true, false},
    {"asin", 1, 1, false, false, true, false}, {"asinh", 1, 1, false, false, true, false},
    {"atan", 1, 1, false, false, true, false}, {"atan2", 2, 2, false, false, true, false},
    {"atanh", 1, 1, false, false, true, false}, {"ceil", 1, 1, false, false, true, false},
    {"ceiling", 1, 1, false, false, true, false}, {"cos", 1, 1, false, false, true, false},
    {"cosh", 1, 1, false, false, true, false}, {"degrees", 1, 1, false, false, true, false},
    {"exp", 1, 1, false, false, true, false}, {"floor", 1, 1, false, false, true, false},
    {"ln", 1, 1, false, false, true, false}, {"log", 1, 2, false, false, true, false},
    {"log10", 1, 1, false, false, true, false}, {"log2", 1, 1, false, false, true, false},
    {"mod", 2, 2, false, false, true, false}, {"pi", 0, 0, false, false, true, false},
    {"pow", 2, 2, false, false, true, false}, {"power", 2, 2, false, false, true, false},
    {"radians", 1, 1, false, false, true, false}, {"sin", 1, 1, false, false, true, false},
    {"sinh", 1, 1, false, false, true, false}, {"sqrt", 1, 1, false, false, true, false},
    {"tan", 1, 1, false, false, true, false}, {"tanh", 1, 1, false, false, true, false},
    {"trunc", 1, 1, false, false, true, false},
    {"json", 1, 1, false, false, true, false}, {"jsonb", 1, 1, false, false, true, false},
    {"json_array", 0, -1, false, false, true, false}, {"json_array_length", 1, 2, false, false, true, false},
    {"json_extract", 2, -1, false, false, true, false}, {"json_object", 0, -1, false, false, true, false},
    {"json_quote", 1, 1, false, false, true, false}, {"json_type", 1, 2, false, false, true, false},
    {"json_valid", 1, 2, false, false, true, false}, {"json_insert", 1, -1, false, false, true, false},
    {"json_replace", 1, -1, false, false, true, false}, {"json_set", 1, -1, false, false, true, false},
    {"json_remove", 1, -1, false, false, true, false}, {"json_patch", 2, 2, false, false, true, false},
    {"avg", 1, 1, true, false, true, false}, {"count", 0, 1, true, false, true, false},
    {"group_concat", 1, 2, true, false, true, false}, {"string_agg", 2, 2, true, false, true, false},
    {"max", 1, 1, true, false, true, false}, {"min", 1, 1, true, false, true, false},
    {"sum", 1, 1, true, false, true, false}, {"total", 1, 1, true, false, true, false},
    {"row_number", 0, 0, false, true, true, false}, {"rank", 0, 0, false, true, true, false},
    {"dense_rank", 0, 0, false, true, true, false}, {"percent_rank", 0, 0, false, true, true, false},
    {"cume_dist", 0, 0, false, true, true, false}, {"ntile", 1, 1, false, true, true, false},
    {"lag", 1, 3, false, true, true, false}, {"lead", 1, 3, false, true, true, false},
    {"first_value", 1, 1, false, true, true, false}, {"last_value", 1, 1, false, true, true, false},
    {"nth_value", 2, 2, false, true, true, false},
};

constexpr size_t kLongestFunctionWord = [] {
  size_t n = 0;
  for (const auto& f : kFunctions) n = std::max(n, f.name.size());
  return n;
}();
static_assert(std::ranges::all_of(kFunctions, [](const FuncWord& f) {
                return std::ranges::all_of(f.name, [](char c) { return fold_ascii_byte(uint8_t(c)) == uint8_t(c); });
              }),
              "the words are written in lower case");

// FNV-1a over a word's bytes (lower case).
constexpr uint32_t kWordHashSeed = 2166136261u;
constexpr uint32_t word_hash_step(uint32_t h, uint8_t c) { return (h ^ c) * 16777619u; }

// A hash index over the table, built once: each name's slot holds the first word of that name, and
// `next` links the later words of the same name in table order (a lookup keeps the table's
// precedence, as max and min with one argument or several show).
struct FunctionIndex {
  static constexpr size_t kSlots = 512;  // a power of two, over twice the words
  static constexpr uint8_t kNone = 0xFF;
  std::array<uint8_t, kSlots> slots;  // word position, or kNone
  std::array<uint8_t, std::size(kFunctions)> next;
};
static_assert(std::size(kFunctions) < FunctionIndex::kNone && std::size(kFunctions) * 2 < FunctionIndex::kSlots);

const FunctionIndex& function_index() {
  static const FunctionIndex index = [] {
    FunctionIndex x;
    x.slots.fill(FunctionIndex::kNone);
    x.next.fill(FunctionIndex::kNone);
    for (size_t i = 0; i < std::size(kFunctions); ++i) {
      const std::string_view name = kFunctions[i].name;
      uint32_t h = kWordHashSeed;
      for (char c : name) h = word_hash_step(h, static_cast<uint8_t>(c));
      for (size_t s = h & (FunctionIndex::kSlots - 1);; s = (s + 1) & (FunctionIndex::kSlots - 1)) {
        uint8_t& slot = x.slots[s];
        if (slot == FunctionIndex::kNone) {
          slot = static_cast<uint8_t>(i);
          break;
        }
        if (kFunctions[slot].name == name) {
          uint8_t* link = &x.next[slot];
          while (*link != FunctionIndex::kNone) link = &x.next[*link];
          *link = static_cast<uint8_t>(i);
          break;
        }
      }
    }
    return x;
  }();
  return index;
}

bool is_now_word(const ast::Expr& e, bool modifier) {
  if (const auto* l = e.get_if<ast::Expr::Literal>()) {
    if (l->kind == ast::Literal::Kind::CurrentDate || l->kind == ast::Literal::Kind::CurrentTime ||
        l->kind == ast::Literal::Kind::CurrentTimestamp)
      return true;
    if (l->kind != ast::Literal::Kind::String) return false;
    std::string_view t = l->text;
    while (!t.empty() && t.front() == '\'') t.remove_prefix(1);
    while (!t.empty() && t.back() == '\'') t.remove_suffix(1);
    if (eq_ignore_ascii_case(t, "now")) return true;
    return modifier && (eq_ignore_ascii_case(t, "localtime") || eq_ignore_ascii_case(t, "utc"));
  }
  return false;
}

NerthError index_parse_error(std::string text) { return NerthError::ParseError(std::move(text)); }

const ast::Stmt::CreateIndex* as_create_index(const std::optional<ast::Cmd>& cmd) {
  if (!cmd) return nullptr;
  const auto* st = cmd->get_if<ast::Cmd::Stmt>();
  return st ? st->stmt.get_if<ast::Stmt::CreateIndex>() : nullptr;
}

}  // namespace

SchemaFunctionInfo schema_function_info(std::string_view name, size_t arg_count) {
  // The first word of the table with this name whose argument counts admit the call.
  char folded[kLongestFunctionWord];
  if (name.size() > sizeof folded) return {};
  uint32_t h = kWordHashSeed;
  for (size_t i = 0; i < name.size(); ++i) {
    const uint8_t c = fold_ascii_byte(static_cast<uint8_t>(name[i]));
    folded[i] = static_cast<char>(c);
    h = word_hash_step(h, c);
  }
  const std::string_view key(folded, name.size());
  const FunctionIndex& index = function_index();
  for (size_t s = h & (FunctionIndex::kSlots - 1);; s = (s + 1) & (FunctionIndex::kSlots - 1)) {
    uint8_t i = index.slots[s];
    if (i == FunctionIndex::kNone) return {};
    if (kFunctions[i].name != key) continue;
    for (; i != FunctionIndex::kNone; i = index.next[i]) {
      const FuncWord& f = kFunctions[i];
      if (f.min_args >= 0 && arg_count < size_t(f.min_args)) continue;
      if (f.max_args >= 0 && arg_count > size_t(f.max_args)) continue;
      return SchemaFunctionInfo{true, f.aggregate, f.window_only, f.deterministic, f.datetime};
    }
    return {};
  }
}

bool is_unsafe_datetime_modifier(const ast::Expr& arg) { return is_now_word(arg, true); }

bool is_deterministic_schema_function_call(std::string_view name, const std::vector<ast::Expr>& args) {
  const SchemaFunctionInfo info = schema_function_info(name, args.size());
  if (info.aggregate) return false;
  if (info.window_only) return true;
  if (!info.datetime) return info.deterministic;
  if (eq_ignore_ascii_case(name, "timediff")) {
    for (const auto& a : args)
      if (is_now_word(a, false)) return false;
    return true;
  }
  const bool is_strftime = eq_ignore_ascii_case(name, "strftime");
  const size_t time_arg = is_strftime ? 1 : 0;
  if (args.size() <= time_arg) return false;
  if (is_now_word(args[time_arg], false)) return false;
  for (size_t i = time_arg + 1; i < args.size(); ++i)
    if (is_unsafe_datetime_modifier(args[i])) return false;
  return true;
}

Result<Index> Index::from_sql(std::string_view sql, int64_t root_page, const BTreeTable& table) {
  parser::Parser p(sql);
  auto cmd = p.next_cmd();
  if (!cmd) return make_error(NerthError::LexerError(cmd.error()));
  const ast::Stmt::CreateIndex* ci = as_create_index(*cmd);
  if (!ci) return make_error(NerthError::Corrupt(fmt::format("malformed index definition in sqlite_schema: {}", sql)));
  if (ci->using_) {
    if (ci->where_clause) return make_error(index_parse_error("custom index module do not support partial indices"));
    if (ci->unique) return make_error(index_parse_error("custom index module do not support UNIQUE indices"));
    if (!index_method::find_index_method(ci->using_->value))
      return make_error(index_parse_error("unknown module name: '" + ci->using_->value + "'"));
  }
  Index idx;
  idx.name = ci->idx_name.name.value;
  idx.table_name = ci->tbl_name.value;
  idx.root_page = root_page;
  idx.unique = ci->unique;
  idx.has_rowid = table.has_rowid;
  idx.where_clause = ci->where_clause;
  for (const auto& sc : ci->columns) {
    IndexColumn c;
    const ast::Expr* e = &sc.expr;
    std::optional<CollationSeq> collation;
    if (const auto* co = e->get_if<ast::Expr::Collate>()) {
      collation = TRY(schema_collation(co->collation.value));
      e = co->expr.get();
    }
    const std::string* col_name = nullptr;
    if (const auto* id = e->get_if<ast::Expr::Id>()) col_name = &id->name.value;
    else if (const auto* n = e->get_if<ast::Expr::Name>()) col_name = &n->name.value;
    std::optional<std::pair<size_t, const Column*>> found;
    if (col_name) found = table.get_column(*col_name);
    // A string literal holding a column's name keys that column, as CREATE INDEX reads it.
    if (const auto* lit = e->get_if<ast::Literal>(); lit && lit->kind == ast::Literal::Kind::String && lit->text.size() >= 2)
      found = table.get_column(lit->text.substr(1, lit->text.size() - 2));
    if (found) {
      c.name = *found->second->name;
      c.pos_in_table = found->first;
      c.collation = collation ? collation : found->second->declared_collation();
      c.default_ = found->second->default_;
    } else if (col_name && e->is<ast::Expr::Id>()) {
      return make_error(index_parse_error(fmt::format("no such column: {}", *col_name)));
    } else {
      // An expression key: SQLite reports it without a column name.
      c.expr = *e;
      c.collation = collation;
      c.pos_in_table = static_cast<size_t>(-1);
    }
    c.order = sc.order.value_or(SortOrder::Asc);
    idx.columns.push_back(std::move(c));
  }
  if (ci->using_) {
    auto parameters = TRY(index_method::parameters_from_with(ci->with_clause));
    idx.index_method = TRY(index_method::attach_to_index(ci->using_->value, idx, std::move(parameters)));
    idx.method_backing_btree = idx.index_method->definition().backing_btree;
  }
  return idx;
}

Result<Index> Index::automatic_from_primary_key(const BTreeTable& table, std::string name, int64_t root_page,
                                                size_t column_count, std::optional<ResolveType> on_conflict,
                                                const std::vector<std::optional<CollationSeq>>& collations) {
  Index idx;
  idx.name = std::move(name);
  idx.table_name = table.name;
  idx.root_page = root_page;
  idx.unique = true;
  idx.has_rowid = table.has_rowid;
  idx.on_conflict = on_conflict;
  for (size_t i = 0; i < table.primary_key_columns.size(); ++i) {
    const auto& [pk_name, order] = table.primary_key_columns[i];
    auto found = table.get_column(pk_name);
    if (!found) return make_error(index_parse_error(fmt::format("Column {} not found in table {}", pk_name, table.name)));
    IndexColumn c;
    c.name = *found->second->name;
    c.order = order;
    c.pos_in_table = found->first;
    c.collation = i < collations.size() && collations[i] ? collations[i] : found->second->declared_collation();
    c.default_ = found->second->default_;
    idx.columns.push_back(std::move(c));
  }
  if (idx.columns.size() != column_count)
    return make_error(NerthError::InternalError(
        fmt::format("primary key of table {} has {} columns, its index {}", table.name, idx.columns.size(), column_count)));
  return idx;
}

Result<Index> Index::automatic_from_unique(const BTreeTable& table, std::string name, int64_t root_page,
                                           const std::vector<std::pair<size_t, SortOrder>>& columns,
                                           std::optional<ResolveType> on_conflict,
                                           const std::vector<std::optional<CollationSeq>>& collations) {
  Index idx;
  idx.name = std::move(name);
  idx.table_name = table.name;
  idx.root_page = root_page;
  idx.unique = true;
  idx.has_rowid = table.has_rowid;
  idx.on_conflict = on_conflict;
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto [pos, order] = columns[i];
    if (pos >= table.columns.size())
      return make_error(index_parse_error("Unique constraint column not found in table " + table.name));
    const Column& col = table.columns[pos];
    IndexColumn c;
    c.name = col.name.value_or("");
    c.order = order;
    c.pos_in_table = pos;
    c.collation = i < collations.size() && collations[i] ? collations[i] : col.declared_collation();
    c.default_ = col.default_;
    idx.columns.push_back(std::move(c));
  }
  return idx;
}

bool Index::validate_where_expr(const BTreeTable& table) const {
  if (!where_clause) return true;
  bool valid = true;
  const auto is_rowid_word = [](std::string_view n) {
    return eq_ignore_ascii_case(n, "rowid") || eq_ignore_ascii_case(n, "_rowid_") || eq_ignore_ascii_case(n, "oid");
  };
  walk_expr(*where_clause, [&](const ast::Expr& e) {
    if (!valid) return false;
    if (e.is<ast::Expr::Exists>() || e.is<ast::Expr::InSelect>() || e.is<ast::Expr::Subquery>() ||
        e.is<ast::Expr::Raise>() || e.is<ast::Expr::Variable>()) {
      valid = false;
    } else if (const auto* f = e.get_if<ast::Expr::FunctionCall>()) {
      const SchemaFunctionInfo info = schema_function_info(f->name.value, f->args.size());
      if (f->filter_over.over_clause || !info.known || info.aggregate ||
          !is_deterministic_schema_function_call(f->name.value, f->args))
        valid = false;
    } else if (const auto* fs = e.get_if<ast::Expr::FunctionCallStar>()) {
      const SchemaFunctionInfo info = schema_function_info(fs->name.value, 0);
      if (fs->filter_over.over_clause || !info.known || info.aggregate || !info.deterministic) valid = false;
    } else if (const auto* id = e.get_if<ast::Expr::Id>()) {
      valid = is_rowid_word(id->name.value) || table.get_column(id->name.value).has_value();
    } else if (const auto* q = e.get_if<ast::Expr::Qualified>()) {
      valid = eq_ignore_ascii_case(q->table.value, table_name) && table.get_column(q->column.value).has_value();
    } else if (const auto* d = e.get_if<ast::Expr::DoublyQualified>()) {
      valid = eq_ignore_ascii_case(d->table.value, table_name) && table.get_column(d->column.value).has_value();
    }
    return valid;
  });
  return valid;
}

std::optional<size_t> Index::expression_to_index_pos(const ast::Expr& e) const {
  for (size_t i = 0; i < columns.size(); ++i)
    if (columns[i].expr && *columns[i].expr == e) return i;
  return std::nullopt;
}

}  // namespace vantu::core::schema
