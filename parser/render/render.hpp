// Rendering of every syntax-tree node as SQL text through a WriteTokenStream under a rendering
// context. Rendering writes the tree as it is: it adds no parentheses, validates nothing and never
// fails except by a write error of the sink. The text form ("display") of a node is its rendering
// under BlankContext from a fresh stream.
//
// Invariant: rendering is a pure function of the node and the context; the same node renders to
// the same text every time, and the text of a parsed tree parses back to an equal tree (up to the
// implicit column names, which are not written).
// Stateless; any number of threads may render shared trees at once.
#pragma once

#include <string>

#include "parser/ast/ast.hpp"
#include "parser/render/token_stream.hpp"

namespace vantu::parser::render {

using S = WriteTokenStream;
using C = ToSqlContext;

// Names.
void to_tokens(const ast::Name& n, S& s, const C& c);
void to_tokens(const ast::QualifiedName& n, S& s, const C& c);
void to_tokens(const ast::As& a, S& s, const C& c);

// Expressions.
void to_tokens(const ast::Expr& e, S& s, const C& c);
void to_tokens(const ast::Literal& l, S& s, const C& c);
void to_tokens(ast::Operator op, S& s, const C& c);
void to_tokens(ast::UnaryOperator op, S& s, const C& c);
void to_tokens(const ast::FunctionTail& t, S& s, const C& c);
void to_tokens(const ast::Over& o, S& s, const C& c);
void to_tokens(const ast::Window& w, S& s, const C& c);
void to_tokens(const ast::FrameClause& f, S& s, const C& c);
void to_tokens(const ast::FrameBound& b, S& s, const C& c);

// Queries.
void to_tokens(const ast::Select& sel, S& s, const C& c);
void to_tokens(const ast::SelectBody& body, S& s, const C& c);
void to_tokens(const ast::OneSelect& one, S& s, const C& c);
void to_tokens(ast::CompoundOperator op, S& s, const C& c);
void to_tokens(const ast::With& w, S& s, const C& c);
void to_tokens(const ast::CommonTableExpr& cte, S& s, const C& c);
void to_tokens(const ast::ResultColumn& rc, S& s, const C& c);
void to_tokens(const ast::FromClause& f, S& s, const C& c);
void to_tokens(const ast::SelectTable& t, S& s, const C& c);
void to_tokens(const ast::JoinedSelectTable& j, S& s, const C& c);
void to_tokens(const ast::JoinOperator& op, S& s, const C& c);
void to_tokens(ast::JoinType jt, S& s, const C& c);
void to_tokens(const ast::JoinConstraint& jc, S& s, const C& c);
void to_tokens(const ast::GroupBy& g, S& s, const C& c);
void to_tokens(const ast::SortedColumn& sc, S& s, const C& c);
void to_tokens(const ast::IndexedColumn& ic, S& s, const C& c);
void to_tokens(const ast::Limit& l, S& s, const C& c);
void to_tokens(const ast::Indexed& i, S& s, const C& c);
void to_tokens(const ast::WindowDef& w, S& s, const C& c);

// Statements and schema definitions.
void to_tokens(const ast::Cmd& cmd, S& s, const C& c);
void to_tokens(const ast::Stmt& st, S& s, const C& c);
void to_tokens(const ast::CreateTableBody& b, S& s, const C& c);
void to_tokens(const ast::ColumnDefinition& d, S& s, const C& c);
void to_tokens(const ast::ColumnConstraint& cc, S& s, const C& c);
void to_tokens(const ast::NamedTableConstraint& t, S& s, const C& c);
void to_tokens(const ast::TableConstraint& tc, S& s, const C& c);
void to_tokens(const ast::ForeignKeyClause& fk, S& s, const C& c);
void to_tokens(const ast::RefArg& a, S& s, const C& c);
void to_tokens(const ast::DeferSubclause& d, S& s, const C& c);
void to_tokens(const ast::TableOptions& o, S& s, const C& c);
void to_tokens(const ast::Type& t, S& s, const C& c);
void to_tokens(const ast::CreateTypeBody& b, S& s, const C& c);
void to_tokens(ast::TriggerTime t, S& s, const C& c);
void to_tokens(const ast::TriggerEvent& e, S& s, const C& c);
void to_tokens(const ast::TriggerCmd& cmd, S& s, const C& c);
void to_tokens(const ast::InsertBody& b, S& s, const C& c);
void to_tokens(const ast::Upsert& u, S& s, const C& c);
void to_tokens(const ast::UpsertDo& d, S& s, const C& c);
void to_tokens(const ast::Set& set, S& s, const C& c);
void to_tokens(const ast::PragmaBody& b, S& s, const C& c);
void to_tokens(const ast::AlterTableBody& b, S& s, const C& c);
// The fields of a STRUCT or UNION type: ( name type, ... ).
void type_fields_to_tokens(const std::vector<ast::TypeField>& fields, S& s, const C& c);

// Renders `node` under `ctx` into `sink` from a fresh stream.
template <class Node>
SinkResult display(const Node& node, TextSink& sink, const ToSqlContext& ctx = BlankContext::instance()) {
  WriteTokenStream stream(sink);
  to_tokens(node, stream, ctx);
  return stream.status();
}

// The text form of `node` under `ctx` (BlankContext by default); cannot fail.
template <class Node>
std::string to_sql(const Node& node, const ToSqlContext& ctx = BlankContext::instance()) {
  std::string out;
  StringSink sink(out);
  (void)display(node, sink, ctx);
  return out;
}

// Pairs a context with a node; its text is the node rendered under that context.
template <class Node>
struct SqlDisplayer {
  const ToSqlContext& context;
  const Node& node;
  SinkResult write(TextSink& sink) const { return display(node, sink, context); }
  std::string to_string() const { return to_sql(node, context); }
};

// The display of a table reference id: t followed by the number (t7).
std::string to_string(ast::TableInternalId id);

}  // namespace vantu::parser::render
