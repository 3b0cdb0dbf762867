// The index-method registry, the configuration and pattern helpers, and the B-tree cursors that
// methods open on the tables and indexes they keep their data in.
#include "engine/index_method/index_method.hpp"

#include <fmt/format.h>

#include <mutex>
#include <shared_mutex>

#include "engine/schema/schema.hpp"
#include "engine/storage/btree/btree.hpp"
#include "engine/util/ascii.hpp"
#include "engine/util/numeric_text.hpp"
#include "parser/parser.hpp"

namespace vantu::core::index_method {

namespace ast = parser::ast;

namespace {

struct Registry {
  std::shared_mutex lock;
  std::map<std::string, std::shared_ptr<const IndexMethod>, std::less<>> methods;
};

Registry& registry() {
  static Registry r;
  return r;
}

Result<Value> literal_value(const ast::Literal& lit, bool negative) {
  using K = ast::Literal::Kind;
  switch (lit.kind) {
    case K::Numeric: {
      Value v = TRY(parse_numeric_literal(lit.text));
      if (!negative) return v;
      if (v.is_integer())
        return v.as_integer() == INT64_MIN ? Value::from_f64(-double(v.as_integer())) : Value::integer(-v.as_integer());
      return Value::from_f64(-v.as_float());
    }
    case K::String: {
      if (negative) break;
      std::string text;
      const std::string_view body = std::string_view(lit.text).substr(1, lit.text.size() - 2);
      for (size_t i = 0; i < body.size(); ++i) {
        text.push_back(body[i]);
        if (body[i] == '\'' && i + 1 < body.size() && body[i + 1] == '\'') ++i;
      }
      return Value::from_text(text);
    }
    case K::Blob: {
      if (negative) break;
      std::vector<uint8_t> bytes;
      for (size_t i = 0; i + 1 < lit.text.size(); i += 2) {
        auto nibble = [](char c) { return uint8_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10); };
        bytes.push_back(uint8_t(nibble(lit.text[i]) << 4 | nibble(lit.text[i + 1])));
      }
      return Value::from_blob(bytes);
    }
    case K::Null:
      if (negative) break;
      return Value::null();
    case K::True: return Value::integer(negative ? -1 : 1);
    case K::False: return Value::integer(0);
    default: break;
  }
  return make_error(NerthError::ParseError("parameters must be constant literals"));
}

std::shared_ptr<const schema::Schema> schema_of(IndexMethodConnection& conn, size_t db) {
  return conn.schema ? conn.schema(db) : nullptr;
}

}  // namespace

std::string IndexMethodConfiguration::debug_string() const {
  std::string cols;
  for (const auto& c : columns) cols += (cols.empty() ? "" : ", ") + c.name;
  std::string params;
  for (const auto& [k, v] : parameters) params += (params.empty() ? "" : ", ") + k + ": " + v.to_string();
  return fmt::format("IndexMethodConfiguration {{ table_name: {}, index_name: {}, columns: [{}], parameters: {{{}}} }}",
                     table_name, index_name, cols, params);
}

void register_index_method(std::string name, std::shared_ptr<const IndexMethod> method) {
  Registry& r = registry();
  std::unique_lock guard(r.lock);
  r.methods[std::move(name)] = std::move(method);
}

std::shared_ptr<const IndexMethod> find_index_method(std::string_view name) {
  Registry& r = registry();
  std::shared_lock guard(r.lock);
  if (auto it = r.methods.find(name); it != r.methods.end()) return it->second;
  for (const auto& [n, m] : r.methods)
    if (eq_ignore_ascii_case(n, name)) return m;
  return nullptr;
}

Result<std::map<std::string, Value>> parameters_from_with(
    const std::vector<std::pair<ast::Name, ast::Expr>>& with_clause) {
  std::map<std::string, Value> out;
  for (const auto& [name, expr] : with_clause) {
    const ast::Expr* e = &expr;
    bool negative = false;
    while (const auto* u = e->get_if<ast::Expr::Unary>()) {
      if (u->op == ast::UnaryOperator::Negative) negative = !negative;
      else if (u->op != ast::UnaryOperator::Positive) break;
      e = u->expr.get();
    }
    const auto* lit = e->get_if<ast::Literal>();
    if (!lit) return make_error(NerthError::ParseError("parameters must be constant literals"));
    out[name.value] = TRY(literal_value(*lit, negative));
  }
  return out;
}

Result<std::shared_ptr<const IndexMethodAttachment>> attach_to_index(std::string_view method_name,
                                                                     const schema::Index& index,
                                                                     std::map<std::string, Value> parameters) {
  auto method = find_index_method(method_name);
  if (!method) return make_error(NerthError::ParseError(fmt::format("unknown module name: '{}'", method_name)));
  IndexMethodConfiguration config;
  config.table_name = index.table_name;
  config.index_name = index.name;
  config.columns = index.columns;
  config.parameters = std::move(parameters);
  return method->attach(config);
}

Result<std::vector<ast::Select>> parse_patterns(const std::vector<std::string>& texts) {
  std::vector<ast::Select> out;
  for (const std::string& text : texts) {
    parser::Parser p(text);
    auto cmd = p.next_cmd();
    if (!cmd) return make_error(NerthError::ParseError(cmd.error().to_string()));
    if (!*cmd) return make_error(NerthError::ParseError("unable to parse pattern statement: " + text));
    const auto* plain = (*cmd)->get_if<ast::Cmd::Stmt>();
    const auto* select = plain ? plain->stmt.get_if<ast::Select>() : nullptr;
    if (!select) return make_error(NerthError::ParseError("only select patterns are allowed: " + text));
    out.push_back(*select);
  }
  return out;
}

Result<std::unique_ptr<storage::btree::BTreeCursor>> open_table_cursor(IndexMethodConnection& conn, size_t db,
                                                                       std::string_view table_name) {
  auto s = schema_of(conn, db);
  auto table = s ? s->get_btree_table(table_name) : nullptr;
  if (!table) return make_error(NerthError::InternalError(fmt::format("table {} not found", table_name)));
  auto pager = TRY(conn.pager(db));
  return std::make_unique<storage::btree::BTreeCursor>(pager, table->root_page);
}

Result<std::unique_ptr<storage::btree::BTreeCursor>> open_index_cursor(IndexMethodConnection& conn, size_t db,
                                                                       std::string_view table_name,
                                                                       std::string_view index_name,
                                                                       std::vector<KeyInfo> key_info) {
  auto s = schema_of(conn, db);
  auto index = s ? s->get_index(table_name, index_name) : nullptr;
  if (!index || index->root_page <= 0)
    return make_error(
        NerthError::InternalError(fmt::format("index {} for table {} not found", index_name, table_name)));
  auto pager = TRY(conn.pager(db));
  auto info = std::make_shared<IndexInfo>();
  info->num_cols = key_info.size();
  info->key_info = std::move(key_info);
  info->has_rowid = false;
  info->is_unique = index->unique;
  auto cursor = std::make_unique<storage::btree::BTreeCursor>(pager, index->root_page, std::move(info));
  cursor->register_with_pager();
  return cursor;
}

}  // namespace vantu::core::index_method
