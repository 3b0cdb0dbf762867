// Parser: a recursive-descent parser with one token of lookahead that turns SQL text into syntax
// trees, one command per call of next_cmd.
//
// Invariants:
//   1. `token_` is the last token read by peek (after the contextual-keyword rewrite); `peeked_`
//      is set while it has been read and not yet consumed. Deeper lookahead only re-reads raw
//      tokens from the lexer and puts its offset back.
//   2. Every recursive path is bounded: expressions by depth and height (100 each), STRUCT/UNION
//      field lists by 32 levels, and queries, parenthesised FROM items and CTE bodies by one
//      statement nesting guard (100). Each counter is back at its entry value on every way out.
//   3. The trees returned own all their data; nothing points into the input.
// A parser serves one input on one thread. After an error its position is meaningless and it is
// meant to be discarded.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "parser/ast/ast.hpp"
#include "parser/error.hpp"
#include "parser/lexer.hpp"
#include "parser/token.hpp"

namespace vantu::parser {

template <class T>
using ParseResult = std::expected<T, Error>;

// Limits of expression nesting depth and expression-tree height.
inline constexpr uint32_t EXPR_DEPTH_LIMIT = 100;
// Limit of nested queries, parenthesised FROM clauses and CTE bodies.
inline constexpr uint32_t STMT_NESTING_LIMIT = 100;
// Limit of nested STRUCT/UNION field lists.
inline constexpr uint32_t TYPE_NESTING_LIMIT = 32;
// The largest number a ?NNN parameter may carry.
inline constexpr uint32_t PARAMETER_NUMBER_LIMIT = 250000;

// The flags of one join word (CROSS, FULL, INNER, LEFT, NATURAL, OUTER, RIGHT), or the error
// "unsupported JOIN type: ..." for any other word.
ParseResult<ast::JoinType> join_type_from_bytes(std::string_view word);

class Parser {
 public:
  explicit Parser(std::string_view input);

  // The next command, or nothing once the input holds no further command.
  ParseResult<std::optional<ast::Cmd>> next_cmd();
  // The same, read in place into `out` (whatever it held is replaced; after an error it may hold
  // part of a tree): false, with `out` left as it was, once the input holds no further command.
  ParseResult<bool> next_cmd_into(ast::Cmd& out);

  // Grammar entry points. Each parses its construct at the current position.
  ParseResult<ast::Stmt> parse_stmt();
  ParseResult<ast::Name> parse_nm();
  ParseResult<std::optional<ast::As>> parse_as();
  ParseResult<ast::QualifiedName> parse_fullname(bool allow_alias);
  ParseResult<ast::Name> parse_bracket_quoted_name();

  // Transaction, attach, pragma and maintenance statements.
  ParseResult<std::optional<ast::Name>> parse_transopt();
  ParseResult<ast::Stmt> parse_begin();
  ParseResult<ast::Stmt> parse_rollback();
  ParseResult<ast::Stmt> parse_savepoint();
  ParseResult<ast::Stmt> parse_release();
  ParseResult<ast::Stmt> parse_attach();
  ParseResult<ast::Stmt> parse_detach();
  ParseResult<ast::Stmt> parse_pragma();
  ParseResult<ast::Expr> parse_pragma_value();
  ParseResult<ast::Stmt> parse_vacuum();
  ParseResult<ast::Stmt> parse_analyze();
  ParseResult<ast::Stmt> parse_reindex();
  ParseResult<ast::Name> parse_reindex_nm();
  ParseResult<ast::Stmt> parse_optimize();

  // ALTER TABLE and DROP.
  ParseResult<bool> parse_if_exists();
  ParseResult<ast::Stmt> parse_alter();
  ParseResult<ast::Stmt> parse_drop_stmt();

  // Expressions.
  ParseResult<ast::Expr> parse_expr(uint8_t min_level = 0);
  ParseResult<ast::Expr> parse_expr_inner(uint8_t min_level);
  ParseResult<ast::Expr> parse_expr_operand();
  ParseResult<std::vector<ast::Expr>> parse_expr_list();
  ParseResult<std::vector<ast::Expr>> parse_nexpr_list();
  ParseResult<ast::ResolveType> parse_raise_type();
  ParseResult<ast::Expr> parse_term();
  ParseResult<ast::Expr> parse_signed();
  ParseResult<std::optional<ast::Name>> parse_collate();

  // Queries.
  ParseResult<ast::Select> parse_select();
  ParseResult<std::optional<ast::With>> parse_with();
  ParseResult<ast::CommonTableExpr> parse_common_table_expr();
  ParseResult<ast::Stmt> parse_with_stmt();
  ParseResult<ast::Select> parse_select_without_cte(std::optional<ast::With> with);
  // The body of a query after its WITH clause, read into `sel`.
  ParseResult<void> parse_select_into(ast::Select& sel);
  // One SELECT core or VALUES list, read into `one` (whatever it held is replaced).
  ParseResult<void> parse_one_select_into(ast::OneSelect& one);
  ParseResult<std::optional<ast::Distinctness>> parse_distinct();
  ParseResult<std::vector<ast::ResultColumn>> parse_select_columns();
  // The result columns of a SELECT core, appended to `cols` (empty on entry).
  ParseResult<void> parse_select_columns_into(std::vector<ast::ResultColumn>& cols);
  // One result column, appended to `cols`.
  ParseResult<void> parse_select_column_into(std::vector<ast::ResultColumn>& cols);
  ParseResult<std::optional<ast::Expr>> parse_where();
  ParseResult<std::optional<ast::GroupBy>> parse_group_by();
  ParseResult<std::vector<ast::SortedColumn>> parse_order_by();
  ParseResult<std::vector<ast::SortedColumn>> parse_sort_list();
  ParseResult<ast::SortedColumn> parse_sorted_column();
  ParseResult<std::optional<ast::SortOrder>> parse_sort_order();
  ParseResult<std::optional<ast::Limit>> parse_limit();

  // FROM clause.
  ParseResult<std::optional<ast::FromClause>> parse_from_clause_opt();
  ParseResult<ast::FromClause> parse_from_clause();
  ParseResult<std::vector<ast::JoinedSelectTable>> parse_joined_tables();
  ParseResult<ast::SelectTable> parse_table_reference();
  ParseResult<std::optional<ast::JoinConstraint>> parse_on_using();
  ParseResult<std::optional<ast::Indexed>> parse_indexed();

  // Function-call tails and windows.
  ParseResult<ast::FunctionTail> parse_filter_over();
  ParseResult<std::vector<ast::SortedColumn>> parse_within_group();
  ParseResult<ast::Window> parse_window();
  ParseResult<ast::WindowDef> parse_window_defn();
  ParseResult<std::vector<ast::WindowDef>> parse_window_clause();

  // INSERT, UPDATE, DELETE and their clauses.
  ParseResult<ast::Stmt> parse_insert_without_cte(std::optional<ast::With> with);
  // The same, read into `out` (whatever it held is replaced).
  ParseResult<void> parse_insert_into(ast::Stmt& out, std::optional<ast::With> with);
  ParseResult<ast::Stmt> parse_update();
  ParseResult<ast::Stmt> parse_update_without_cte(std::optional<ast::With> with);
  ParseResult<ast::Stmt> parse_delete();
  ParseResult<ast::Stmt> parse_delete_without_cte(std::optional<ast::With> with);
  ParseResult<std::pair<std::optional<ast::Upsert>, std::vector<ast::ResultColumn>>> parse_upsert();
  ParseResult<std::vector<ast::ResultColumn>> parse_returning();
  ParseResult<std::vector<ast::Set>> parse_set_list();
  ParseResult<ast::Set> parse_set();
  ParseResult<std::optional<ast::ResolveType>> parse_or_conflict();
  ParseResult<std::optional<ast::ResolveType>> parse_on_conflict();
  ParseResult<ast::ResolveType> parse_resolve_type();
  ParseResult<std::vector<ast::Name>> parse_nm_list();
  ParseResult<std::vector<ast::Name>> parse_nm_list_opt();
  ParseResult<std::vector<ast::IndexedColumn>> parse_eid_list(bool check_duplicates);
  ParseResult<ast::IndexedColumn> parse_eid();

  // CREATE TABLE and declared types.
  ParseResult<ast::CreateTableBody> parse_create_table_args(const ast::QualifiedName& tbl_name);
  ParseResult<ast::ColumnDefinition> parse_column_definition(bool in_alter);
  // The same, read into `def` (a fresh definition) in place.
  ParseResult<void> parse_column_definition_into(ast::ColumnDefinition& def, bool in_alter);
  ParseResult<std::vector<ast::NamedColumnConstraint>> parse_named_column_constraints(bool in_alter);
  ParseResult<ast::ForeignKeyClause> parse_foreign_key_clause();
  ParseResult<ast::ForeignKeyClause> parse_foreign_key_clause_after_references();
  ParseResult<ast::RefAct> parse_ref_act();
  ParseResult<std::optional<ast::DeferSubclause>> parse_defer_subclause();
  ParseResult<ast::TableOptions> parse_table_options();
  ParseResult<void> parse_table_option(ast::TableOptions& options);
  ParseResult<bool> parse_auto_increment();
  ParseResult<std::optional<ast::Type>> parse_type();
  // The same, read into `out` in place (emptied when no type is written).
  ParseResult<void> parse_type_into(std::optional<ast::Type>& out);
  ParseResult<std::vector<ast::TypeField>> parse_type_field_list();

  // Other CREATE statements.
  ParseResult<ast::Stmt> parse_create_stmt();
  ParseResult<bool> parse_if_not_exists();
  ParseResult<std::optional<ast::Name>> parse_create_index_using();
  ParseResult<std::vector<std::pair<ast::Name, ast::Expr>>> parse_with_parameters();
  ParseResult<std::string> parse_vtab_arg();
  ParseResult<ast::TriggerCmd> parse_trigger_cmd();
  ParseResult<ast::Stmt> parse_create_domain();
  ParseResult<ast::Stmt> parse_create_sequence();
  ParseResult<int64_t> parse_sequence_i64();

  // Counters, for tests of the limits.
  uint32_t expr_depth() const { return expr_depth_; }
  uint32_t type_nesting_depth() const { return type_nesting_depth_; }
  uint32_t stmt_nesting_depth() const { return stmt_depth_; }

 private:
  friend struct ParserAccess;

  // The lookahead token (nullptr at the end of the input), or a lexer error. A token already
  // peeked, and the end of the input (which every optional clause after the last token asks about
  // again), are answered here; only a fresh token is read out of line.
  [[gnu::always_inline]] ParseResult<const Token*> peek() {
    if (peeked_) [[likely]]
      return &token_;
    if (lexer_.offset() >= lexer_.input().size()) return nullptr;
    return peek_fresh();
  }
  // Reads the next token into the lookahead (peek without one peeked).
  ParseResult<const Token*> peek_fresh();
  // Consumes the lookahead token; only after a successful peek that returned a token.
  Token eat();
  // Reads the next raw, non-whitespace token from the lexer into `out` (no rewrite).
  Lexer::Lexed raw_next(Token& out);
  // Whether the two raw tokens after the lookahead are `.` and `*` (also when they cannot be
  // read, so that the caller's own reading reports the error); the lexer is put back.
  bool followed_by_dot_star();
  // The contextual-keyword rewrite of a freshly read token.
  ParseResult<TokenType> contextual_type(TokenType t);
  // One statement, read into `out` (a query is read in place).
  ParseResult<void> parse_stmt_into(ast::Stmt& out);
  // A statement other than a query, from its first token `tok` (not null).
  ParseResult<ast::Stmt> parse_stmt_other(const Token* tok);

  // Requires the lookahead to be of type `t` and consumes it.
  ParseResult<Token> expect(TokenType t);
  // Requires the lookahead to be one of `types` and consumes it.
  ParseResult<Token> expect_one_of(std::span<const TokenType> types);
  // The error for the peeked token (or the end of input when there is none).
  Error unexpected(const Token* tok, std::span<const TokenType> expected) const;
  Error unexpected_at(const Token& tok, size_t offset, size_t length, std::span<const TokenType> expected) const;

  // Byte offset where the lookahead token starts, or the lexer offset when none is peeked.
  size_t lookahead_start() const { return peeked_ ? token_start_ : lexer_.offset(); }

  // In-place forms of the readers above: the tree is built where it stays, never moved up.
  ParseResult<void> parse_fullname_into(ast::QualifiedName& q, bool allow_alias);
  ParseResult<void> parse_from_clause_into(ast::FromClause& from);
  ParseResult<void> parse_table_reference_into(ast::SelectTable& table);
  [[gnu::noinline]] ParseResult<void> parse_named_table_reference_into(ast::SelectTable& table);
  [[gnu::noinline]] ParseResult<ast::SelectTable> parse_parenthesized_table_reference();
  ParseResult<ast::Stmt> parse_create_table_branch(bool temporary);
  ParseResult<ast::Stmt> parse_create_view(bool temporary);
  ParseResult<ast::Stmt> parse_create_materialized_view();
  ParseResult<ast::Stmt> parse_create_virtual_table();
  ParseResult<ast::Stmt> parse_create_index();
  ParseResult<ast::Stmt> parse_create_trigger(bool temporary);
  ParseResult<ast::Stmt> parse_create_type();
  // One table constraint; nothing when only CONSTRAINT names stand before ')' or ','.
  ParseResult<std::optional<ast::NamedTableConstraint>> parse_table_constraint();
  void apply_pending_defer(std::vector<ast::ColumnDefinition>& columns);
  // Whether the raw token after the peeked one has type `t`; nothing is consumed.
  ParseResult<bool> next_raw_is(TokenType t);
  ParseResult<ast::Expr> parse_default_value();
  ParseResult<ast::Expr> parse_variable(const Token& tok);
  // Steps of the expression parser kept out of line, so that each level of nesting costs little stack.
  [[gnu::noinline]] ParseResult<uint64_t> parse_special_operator(ast::Expr& left, TokenType op, const Token& optok,
                                                                 bool negated, uint64_t lh);
  [[gnu::noinline]] ParseResult<ast::Expr> parse_paren_operand();
  [[gnu::noinline]] ParseResult<ast::Expr> parse_subquery_operand();
  [[gnu::noinline]] ParseResult<ast::Expr> parse_exists_operand();
  [[gnu::noinline]] ParseResult<ast::Expr> parse_cast_operand();
  [[gnu::noinline]] ParseResult<ast::Expr> parse_bracket_operand();
  [[gnu::noinline]] ParseResult<ast::Expr> parse_name_operand();
  ParseResult<ast::Expr> parse_function_call(const Token& name_tok);
  ParseResult<ast::Expr> parse_case();
  ParseResult<ast::Expr> parse_raise();
  ParseResult<ast::FrameBound> parse_frame_bound(bool is_start);
  ParseResult<void> parse_type_word(std::string& name);
  // One expression at `level` behind the expression-depth guard.
  ParseResult<ast::Expr> guarded_expr(uint8_t level) { return parse_expr(level); }
  ParseResult<void> enter_expr();
  ParseResult<void> enter_nesting();
  ParseResult<void> check_height(uint64_t height) const;

  Token token_;
  size_t token_start_ = 0;
  bool peeked_ = false;
  Lexer lexer_;
  // The numbers of the named parameters of the command being read; made at the first one, so that
  // a command without one makes (and a parser destroys) no map.
  std::optional<std::unordered_map<std::string_view, uint32_t>> param_names_;
  uint32_t param_count_ = 0;
  std::vector<ast::WrittenParameter> written_params_;  // of the command being read
  uint64_t expr_height_ = 0;
  uint32_t expr_depth_ = 0;
  uint32_t type_nesting_depth_ = 0;
  uint32_t stmt_depth_ = 0;
  // A deferral clause of the last column read that found no foreign key in that column.
  std::optional<ast::DeferSubclause> pending_defer_;
};

}  // namespace vantu::parser
