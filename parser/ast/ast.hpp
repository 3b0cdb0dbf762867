// The syntax tree of the SQL dialect: commands and statements, expressions, queries (SELECT, FROM,
// windows) and schema definitions (tables, constraints, types, triggers, custom types, domains).
//
// Invariants:
//   1. Every node owns its children exclusively (by value, in std::vector/std::optional, or through
//      Box for recursion); nothing in a tree points back to the parser or to the input text.
//   2. Copying a node copies the whole subtree; `==` is structural equality of whole subtrees, with
//      names compared as Name::operator== does (byte-exact value, quote ignored).
//   3. A sum type is a struct holding a std::variant named `node` whose alternatives are the
//      nested structs named after the variants, in declaration order.
//   4. An absent clause is an absent optional or an empty list, never an implied default.
// Trees are plain values: owned by whoever received the Cmd; any number of threads may read (and
// render) one tree at once; writes need exclusive ownership. Depth is bounded by the parser (100),
// so the recursive copy, comparison and destruction used here are safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "parser/ast/box.hpp"
#include "parser/ast/name.hpp"
#include "parser/ast/resolve.hpp"

#define VANTU_AST_EQ(T) bool operator==(const T&) const = default

namespace vantu::parser::ast {

struct Expr;
struct Select;
struct SortedColumn;
struct Window;
struct FromClause;

// Helpers shared by every sum-type node: alternative tests and access.
#define VANTU_AST_SUM(T)                                                          \
  template <class A>                                                              \
  bool is() const {                                                               \
    return std::holds_alternative<A>(node);                                       \
  }                                                                               \
  template <class A>                                                              \
  const A* get_if() const {                                                       \
    return std::get_if<A>(&node);                                                 \
  }                                                                               \
  template <class A>                                                              \
  A* get_if() {                                                                   \
    return std::get_if<A>(&node);                                                 \
  }                                                                               \
  VANTU_AST_EQ(T)

// ---------------------------------------------------------------------------------------------
// Small enumerations

enum class Distinctness : uint8_t { Distinct, All };
enum class CompoundOperator : uint8_t { Union, UnionAll, Except, Intersect };
enum class Materialized : uint8_t { Any, Yes, No };
enum class FrameMode : uint8_t { Groups, Range, Rows };
enum class FrameExclude : uint8_t { NoOthers, CurrentRow, Group, Ties };
enum class Operator : uint8_t {
  Add, And, ArrowRight, ArrowRightShift, BitwiseAnd, BitwiseOr, BitwiseNot, Concat, Equals, Divide,
  Greater, GreaterEquals, Is, IsNot, LeftShift, Less, LessEquals, Modulus, Multiply, NotEquals, Or,
  RightShift, Subtract, ArrayContains, ArrayOverlap,
};
enum class UnaryOperator : uint8_t { BitwiseNot, Negative, Not, Positive };
enum class LikeOperator : uint8_t { Glob, Like, Match, Regexp };
enum class TransactionType : uint8_t { Deferred, Immediate, Exclusive, Concurrent };
enum class GeneratedColumnType : uint8_t { Stored, Virtual };
enum class RefAct : uint8_t { SetNull, SetDefault, Cascade, Restrict, NoAction };
enum class InitDeferredPred : uint8_t { InitiallyDeferred, InitiallyImmediate };
enum class TriggerTime : uint8_t { Before, After, InsteadOf };

// The SQL compiler's identifier of one table reference of a query; compared by its number.
struct TableInternalId {
  size_t id = 0;
  auto operator<=>(const TableInternalId&) const = default;
};

// Join words as flags; FULL is LEFT|RIGHT, CROSS joins carry INNER|CROSS.
struct JoinType {
  static constexpr uint8_t INNER = 0x01;
  static constexpr uint8_t CROSS = 0x02;
  static constexpr uint8_t NATURAL = 0x04;
  static constexpr uint8_t LEFT = 0x08;
  static constexpr uint8_t RIGHT = 0x10;
  static constexpr uint8_t OUTER = 0x20;
  uint8_t bits = 0;
  bool contains(uint8_t flags) const { return (bits & flags) == flags; }
  VANTU_AST_EQ(JoinType);
};

// ---------------------------------------------------------------------------------------------
// Leaves of expressions

struct Literal {
  enum class Kind : uint8_t {
    Numeric, String, Blob, Keyword, Null, True, False, CurrentDate, CurrentTime, CurrentTimestamp,
  };
  Kind kind = Kind::Null;
  // Numeric: the number as written; String: the literal with its quotes; Blob: the hex digits;
  // Keyword: the word as written; empty for the other kinds.
  std::string text;

  static Literal numeric(std::string t) { return {Kind::Numeric, std::move(t)}; }
  static Literal string(std::string t) { return {Kind::String, std::move(t)}; }
  static Literal blob(std::string t) { return {Kind::Blob, std::move(t)}; }
  static Literal keyword(std::string t) { return {Kind::Keyword, std::move(t)}; }
  static Literal of(Kind k) { return {k, {}}; }
  VANTU_AST_EQ(Literal);
};

// A bind parameter.
struct Variable {
  uint32_t index = 1;                   // never zero
  std::optional<std::string> name;      // the parameter as written (":x"), absent for ? and ?N
  std::optional<std::string> col_type;  // set only by indexed_typed

  // A positional parameter standing for a typed value; an empty type leaves col_type absent.
  static Variable indexed_typed(uint32_t index, std::string_view type);
  VANTU_AST_EQ(Variable);
};

struct SubqueryType {
  struct RowValue {
    size_t result_reg_start = 0;
    size_t num_regs = 0;
    VANTU_AST_EQ(RowValue);
  };
  struct Exists {
    size_t result_reg = 0;
    VANTU_AST_EQ(Exists);
  };
  struct In {
    size_t cursor_id = 0;
    std::shared_ptr<const std::string> affinity_str;
    bool operator==(const In& o) const {
      if (cursor_id != o.cursor_id) return false;
      if (!affinity_str || !o.affinity_str) return affinity_str == o.affinity_str;
      return *affinity_str == *o.affinity_str;
    }
  };
  std::variant<RowValue, Exists, In> node;
  VANTU_AST_SUM(SubqueryType);
};

struct FieldAccessResolution {
  struct StructField {
    size_t field_index = 0;
    VANTU_AST_EQ(StructField);
  };
  struct UnionVariant {
    uint8_t tag_index = 0;
    VANTU_AST_EQ(UnionVariant);
  };
  std::variant<StructField, UnionVariant> node;
  VANTU_AST_SUM(FieldAccessResolution);
};

// A declared type: name as written, optional size arguments, number of [] pairs.
struct TypeSize {
  struct MaxSize {  // one size argument
    Box<Expr> size;
    VANTU_AST_EQ(MaxSize);
  };
  struct TwoSizes {  // two size arguments, in order
    Box<Expr> first;
    Box<Expr> second;
    VANTU_AST_EQ(TwoSizes);
  };
  std::variant<MaxSize, TwoSizes> node;
  VANTU_AST_SUM(TypeSize);
};

struct Type {
  std::string name;
  std::optional<TypeSize> size;
  uint32_t array_dimensions = 0;
  VANTU_AST_EQ(Type);
};

struct Over {
  struct Window {
    Box<ast::Window> window;
    VANTU_AST_EQ(Window);
  };
  struct Name {
    ast::Name name;
    VANTU_AST_EQ(Name);
  };
  std::variant<Window, Name> node;
  VANTU_AST_SUM(Over);
};

struct FunctionTail {
  std::optional<Box<Expr>> filter_clause;
  std::optional<Over> over_clause;
  VANTU_AST_EQ(FunctionTail);
};

// ---------------------------------------------------------------------------------------------
// Expressions. `not` is a C++ keyword, so the NOT flags are spelled `not_`.

struct Expr {
  struct Between {
    Box<Expr> lhs;
    bool not_ = false;
    Box<Expr> start;
    Box<Expr> end;
    VANTU_AST_EQ(Between);
  };
  struct Binary {
    Box<Expr> lhs;
    Operator op;
    Box<Expr> rhs;
    VANTU_AST_EQ(Binary);
  };
  struct Register {
    size_t reg = 0;
    VANTU_AST_EQ(Register);
  };
  struct Case {
    std::optional<Box<Expr>> base;
    std::vector<std::pair<Expr, Expr>> when_then_pairs;
    std::optional<Box<Expr>> else_expr;
    bool operator==(const Case&) const;  // defaulted below, once Expr is complete
  };
  struct Cast {
    Box<Expr> expr;
    std::optional<Type> type_name;
    VANTU_AST_EQ(Cast);
  };
  struct Collate {
    Box<Expr> expr;
    ast::Name collation;
    VANTU_AST_EQ(Collate);
  };
  struct DoublyQualified {
    ast::Name db;
    ast::Name table;
    ast::Name column;
    VANTU_AST_EQ(DoublyQualified);
  };
  struct Exists {
    Box<ast::Select> select;
    VANTU_AST_EQ(Exists);
  };
  struct FieldAccess {
    Box<Expr> base;
    ast::Name field;
    std::optional<FieldAccessResolution> resolved;
    VANTU_AST_EQ(FieldAccess);
  };
  struct FunctionCall {
    ast::Name name;
    std::optional<Distinctness> distinctness;
    std::vector<Expr> args;
    std::vector<SortedColumn> order_by;
    std::vector<SortedColumn> within_group;
    FunctionTail filter_over;
    VANTU_AST_EQ(FunctionCall);
  };
  struct FunctionCallStar {
    ast::Name name;
    FunctionTail filter_over;
    VANTU_AST_EQ(FunctionCallStar);
  };
  struct Id {
    ast::Name name;
    VANTU_AST_EQ(Id);
  };
  struct Column {
    std::optional<size_t> database;
    TableInternalId table;
    size_t column = 0;
    bool is_rowid_alias = false;
    VANTU_AST_EQ(Column);
  };
  struct RowId {
    std::optional<size_t> database;
    TableInternalId table;
    VANTU_AST_EQ(RowId);
  };
  struct InList {
    Box<Expr> lhs;
    bool not_ = false;
    std::vector<Expr> rhs;
    VANTU_AST_EQ(InList);
  };
  struct InSelect {
    Box<Expr> lhs;
    bool not_ = false;
    Box<ast::Select> rhs;
    VANTU_AST_EQ(InSelect);
  };
  struct InTable {
    Box<Expr> lhs;
    bool not_ = false;
    QualifiedName rhs;
    std::vector<Expr> args;
    VANTU_AST_EQ(InTable);
  };
  struct IsNull {
    Box<Expr> expr;
    VANTU_AST_EQ(IsNull);
  };
  struct Like {
    Box<Expr> lhs;
    bool not_ = false;
    LikeOperator op;
    Box<Expr> rhs;
    std::optional<Box<Expr>> escape;
    VANTU_AST_EQ(Like);
  };
  using Literal = ast::Literal;
  struct Name {
    ast::Name name;
    VANTU_AST_EQ(Name);
  };
  struct NotNull {
    Box<Expr> expr;
    VANTU_AST_EQ(NotNull);
  };
  struct Parenthesized {
    std::vector<Expr> exprs;
    VANTU_AST_EQ(Parenthesized);
  };
  struct Qualified {
    ast::Name table;
    ast::Name column;
    VANTU_AST_EQ(Qualified);
  };
  struct Raise {
    ResolveType resolve;
    std::optional<Box<Expr>> message;
    VANTU_AST_EQ(Raise);
  };
  struct Subquery {
    Box<ast::Select> select;
    VANTU_AST_EQ(Subquery);
  };
  struct Unary {
    UnaryOperator op;
    Box<Expr> expr;
    VANTU_AST_EQ(Unary);
  };
  using Variable = ast::Variable;
  struct SubqueryResult {
    TableInternalId subquery_id;
    std::optional<Box<Expr>> lhs;
    bool not_in = false;
    SubqueryType query_type;
    VANTU_AST_EQ(SubqueryResult);
  };
  struct Default {
    VANTU_AST_EQ(Default);
  };
  struct Array {
    std::vector<Expr> elements;
    VANTU_AST_EQ(Array);
  };
  struct Subscript {
    Box<Expr> base;
    Box<Expr> index;
    VANTU_AST_EQ(Subscript);
  };

  std::variant<Between, Binary, Register, Case, Cast, Collate, DoublyQualified, Exists, FieldAccess,
               FunctionCall, FunctionCallStar, Id, Column, RowId, InList, InSelect, InTable, IsNull,
               Like, Literal, Name, NotNull, Parenthesized, Qualified, Raise, Subquery, Unary,
               Variable, SubqueryResult, Default, Array, Subscript>
      node;
  VANTU_AST_SUM(Expr);

  // Shorthands for the leaves the parser and the tests build most.
  // Defined below, once every node type is complete (clang needs them complete to destroy).
  static Expr id(std::string_view written);
  static Expr literal(ast::Literal l);
  static Expr binary(Expr lhs, Operator op, Expr rhs);
};

// ---------------------------------------------------------------------------------------------
// Queries: sort keys, windows, FROM, SELECT

struct SortedColumn {
  Expr expr;
  std::optional<SortOrder> order;
  std::optional<NullsOrder> nulls;
  VANTU_AST_EQ(SortedColumn);
};

struct FrameBound {
  struct CurrentRow {
    VANTU_AST_EQ(CurrentRow);
  };
  struct Following {
    Expr expr;
    VANTU_AST_EQ(Following);
  };
  struct Preceding {
    Expr expr;
    VANTU_AST_EQ(Preceding);
  };
  struct UnboundedFollowing {
    VANTU_AST_EQ(UnboundedFollowing);
  };
  struct UnboundedPreceding {
    VANTU_AST_EQ(UnboundedPreceding);
  };
  std::variant<CurrentRow, Following, Preceding, UnboundedFollowing, UnboundedPreceding> node;
  VANTU_AST_SUM(FrameBound);
};

struct FrameClause {
  FrameMode mode = FrameMode::Rows;
  FrameBound start;
  std::optional<FrameBound> end;  // present for the BETWEEN form
  std::optional<FrameExclude> exclude;
  VANTU_AST_EQ(FrameClause);
};

struct Window {
  std::optional<Name> base;
  std::vector<Expr> partition_by;
  std::vector<SortedColumn> order_by;
  std::optional<FrameClause> frame_clause;
  VANTU_AST_EQ(Window);
};

struct WindowDef {
  Name name;
  Window window;
  VANTU_AST_EQ(WindowDef);
};

struct Limit {
  Expr expr;
  std::optional<Expr> offset;
  VANTU_AST_EQ(Limit);
};

// A column of a view's, CTE's or foreign key's column list.
struct IndexedColumn {
  Name col_name;
  std::optional<Name> collation_name;
  std::optional<SortOrder> order;
  VANTU_AST_EQ(IndexedColumn);
};

struct Indexed {
  struct IndexedBy {
    Name name;
    VANTU_AST_EQ(IndexedBy);
  };
  struct NotIndexed {
    VANTU_AST_EQ(NotIndexed);
  };
  std::variant<IndexedBy, NotIndexed> node;
  VANTU_AST_SUM(Indexed);
};

struct JoinConstraint {
  struct On {
    Expr expr;
    VANTU_AST_EQ(On);
  };
  struct Using {
    std::vector<Name> names;
    VANTU_AST_EQ(Using);
  };
  std::variant<On, Using> node;
  VANTU_AST_SUM(JoinConstraint);
};

struct JoinOperator {
  struct Comma {
    VANTU_AST_EQ(Comma);
  };
  struct TypedJoin {
    std::optional<JoinType> join_type;  // absent for a plain JOIN
    VANTU_AST_EQ(TypedJoin);
  };
  std::variant<Comma, TypedJoin> node;
  VANTU_AST_SUM(JoinOperator);
};

// One item of a FROM clause.
struct SelectTable {
  struct Table {
    QualifiedName name;  // its own alias stays absent in FROM
    std::optional<As> alias;
    std::optional<ast::Indexed> indexed;
    VANTU_AST_EQ(Table);
  };
  struct TableCall {
    QualifiedName name;
    std::vector<Expr> args;
    std::optional<As> alias;
    VANTU_AST_EQ(TableCall);
  };
  struct Select {
    Box<ast::Select> select;
    std::optional<As> alias;
    VANTU_AST_EQ(Select);
  };
  struct Sub {
    Box<FromClause> from;
    std::optional<As> alias;
    VANTU_AST_EQ(Sub);
  };
  std::variant<Table, TableCall, Select, Sub> node;
  VANTU_AST_SUM(SelectTable);
};

struct JoinedSelectTable {
  JoinOperator op;
  SelectTable table;
  std::optional<JoinConstraint> constraint;
  VANTU_AST_EQ(JoinedSelectTable);
};

struct FromClause {
  SelectTable select;  // the first item
  std::vector<JoinedSelectTable> joins;
  VANTU_AST_EQ(FromClause);
};

struct GroupBy {
  std::vector<Expr> exprs;
  std::optional<Expr> having;
  VANTU_AST_EQ(GroupBy);
};

struct ResultColumn {
  struct Expr {
    ast::Expr expr;
    std::optional<As> alias;
    VANTU_AST_EQ(Expr);
  };
  struct Star {
    VANTU_AST_EQ(Star);
  };
  struct TableStar {
    Name table;
    VANTU_AST_EQ(TableStar);
  };
  std::variant<Expr, Star, TableStar> node;
  VANTU_AST_SUM(ResultColumn);
};

// One SELECT core or VALUES list.
struct OneSelect {
  struct Select {
    // Provided, so that a core made empty is not zero-filled first: every member is a class that
    // starts empty by itself. Defined below the whole SELECT: a subquery's destruction needs it.
    Select();
    std::optional<Distinctness> distinctness;
    std::vector<ResultColumn> columns;  // never empty after parsing
    std::optional<FromClause> from;
    std::optional<Expr> where_clause;
    std::optional<GroupBy> group_by;
    std::vector<WindowDef> window_clause;
    VANTU_AST_EQ(Select);
  };
  struct Values {
    std::vector<std::vector<Expr>> rows;  // never empty after parsing
    VANTU_AST_EQ(Values);
  };
  std::variant<Select, Values> node;
  VANTU_AST_SUM(OneSelect);

  // Number of result columns; absent when a * or t.* makes it unknowable from the text. VALUES
  // counts its first row. An empty list counts 0.
  std::optional<size_t> column_count() const;
};

struct CompoundSelect {
  CompoundOperator op;
  OneSelect select;
  VANTU_AST_EQ(CompoundSelect);
};

struct SelectBody {
  OneSelect select;  // the first core
  std::vector<CompoundSelect> compounds;
  VANTU_AST_EQ(SelectBody);
};

struct CommonTableExpr;

struct With {
  bool recursive = false;
  std::vector<CommonTableExpr> ctes;  // at least one
  VANTU_AST_EQ(With);
};

struct Select {
  // Provided, so that an empty one is not zero-filled first: every member starts empty by itself.
  // Defined below CommonTableExpr: a WITH clause's destruction needs that type whole.
  Select();
  Select(std::optional<With> w, SelectBody b, std::vector<SortedColumn> o, std::optional<Limit> l);
  std::optional<With> with;
  SelectBody body;
  std::vector<SortedColumn> order_by;
  std::optional<Limit> limit;
  VANTU_AST_EQ(Select);

  // The column count of the first core; compound parts are not looked at.
  std::optional<size_t> column_count() const { return body.select.column_count(); }
};

struct CommonTableExpr {
  Name tbl_name;
  std::vector<IndexedColumn> columns;
  Materialized materialized = Materialized::Any;
  Select select;
  VANTU_AST_EQ(CommonTableExpr);
};

inline OneSelect::Select::Select() {}
inline Select::Select() {}
inline Select::Select(std::optional<With> w, SelectBody b, std::vector<SortedColumn> o,
                      std::optional<Limit> l)
    : with(std::move(w)), body(std::move(b)), order_by(std::move(o)), limit(std::move(l)) {}

// ---------------------------------------------------------------------------------------------
// Pieces of INSERT and UPDATE shared with trigger bodies

// column = expr, or (a, b) = expr.
struct Set {
  std::vector<Name> col_names;
  Expr expr;
  VANTU_AST_EQ(Set);
};

struct UpsertIndex {
  std::vector<SortedColumn> targets;
  std::optional<Expr> where_clause;
  VANTU_AST_EQ(UpsertIndex);
};

struct UpsertDo {
  struct Set {
    std::vector<ast::Set> sets;
    std::optional<Expr> where_clause;
    VANTU_AST_EQ(Set);
  };
  struct Nothing {
    VANTU_AST_EQ(Nothing);
  };
  std::variant<Set, Nothing> node;
  VANTU_AST_SUM(UpsertDo);
};

// One ON CONFLICT clause; the clauses of one INSERT chain through `next` in source order.
struct Upsert {
  std::optional<UpsertIndex> index;
  UpsertDo do_clause;
  std::optional<Box<Upsert>> next;
  VANTU_AST_EQ(Upsert);
};

// ---------------------------------------------------------------------------------------------
// Schema definitions

struct RefArg {
  struct OnDelete {
    RefAct act;
    VANTU_AST_EQ(OnDelete);
  };
  struct OnInsert {
    RefAct act;
    VANTU_AST_EQ(OnInsert);
  };
  struct OnUpdate {
    RefAct act;
    VANTU_AST_EQ(OnUpdate);
  };
  struct Match {
    Name name;
    VANTU_AST_EQ(Match);
  };
  std::variant<OnDelete, OnInsert, OnUpdate, Match> node;
  VANTU_AST_SUM(RefArg);
};

struct ForeignKeyClause {
  Name tbl_name;                       // never qualified
  std::vector<IndexedColumn> columns;  // empty when none were written
  std::vector<RefArg> args;
  VANTU_AST_EQ(ForeignKeyClause);
};

struct DeferSubclause {
  bool deferrable = true;  // false for NOT DEFERRABLE
  std::optional<InitDeferredPred> init_deferred;
  VANTU_AST_EQ(DeferSubclause);
};

struct ColumnConstraint {
  struct PrimaryKey {
    std::optional<SortOrder> order;
    std::optional<ResolveType> conflict_clause;
    bool auto_increment = false;
    VANTU_AST_EQ(PrimaryKey);
  };
  struct NotNull {
    bool nullable = false;  // true for a bare NULL
    std::optional<ResolveType> conflict_clause;
    VANTU_AST_EQ(NotNull);
  };
  struct Unique {
    std::optional<ResolveType> conflict_clause;
    VANTU_AST_EQ(Unique);
  };
  struct Check {
    Expr expr;
    VANTU_AST_EQ(Check);
  };
  struct Default {
    Expr expr;
    VANTU_AST_EQ(Default);
  };
  struct Collate {
    Name collation_name;
    VANTU_AST_EQ(Collate);
  };
  struct ForeignKey {
    ForeignKeyClause clause;
    std::optional<DeferSubclause> defer_clause;
    VANTU_AST_EQ(ForeignKey);
  };
  struct Generated {
    Expr expr;
    std::optional<GeneratedColumnType> typ;
    VANTU_AST_EQ(Generated);
  };
  std::variant<PrimaryKey, NotNull, Unique, Check, Default, Collate, ForeignKey, Generated> node;
  VANTU_AST_SUM(ColumnConstraint);
};

struct NamedColumnConstraint {
  std::optional<Name> name;
  ColumnConstraint constraint;
  VANTU_AST_EQ(NamedColumnConstraint);
};

struct ColumnDefinition {
  Name col_name;
  std::optional<Type> col_type;
  std::vector<NamedColumnConstraint> constraints;
  VANTU_AST_EQ(ColumnDefinition);
};

// The first definition whose name, with ASCII letters lowered, equals `lower_name` byte for byte
// (`lower_name` is already lower case), or null.
ColumnDefinition* find_column_definition(std::vector<ColumnDefinition>& columns, std::string_view lower_name);

struct TableConstraint {
  struct PrimaryKey {
    std::vector<SortedColumn> columns;
    bool auto_increment = false;
    std::optional<ResolveType> conflict_clause;
    VANTU_AST_EQ(PrimaryKey);
  };
  struct Unique {
    std::vector<SortedColumn> columns;
    std::optional<ResolveType> conflict_clause;
    VANTU_AST_EQ(Unique);
  };
  struct Check {
    Expr expr;
    VANTU_AST_EQ(Check);
  };
  struct ForeignKey {
    std::vector<IndexedColumn> columns;
    ForeignKeyClause clause;
    std::optional<DeferSubclause> defer_clause;
    VANTU_AST_EQ(ForeignKey);
  };
  std::variant<PrimaryKey, Unique, Check, ForeignKey> node;
  VANTU_AST_SUM(TableConstraint);
};

struct NamedTableConstraint {
  std::optional<Name> name;
  TableConstraint constraint;
  VANTU_AST_EQ(NamedTableConstraint);
};

// The options after a table's closing parenthesis, as written.
struct TableOptions {
  std::optional<std::string> without_rowid_text;  // the two words, joined by one space
  std::optional<std::string> strict_text;
  VANTU_AST_EQ(TableOptions);
};

struct CreateTableBody {
  struct ColumnsAndConstraints {
    std::vector<ColumnDefinition> columns;  // at least one
    std::vector<NamedTableConstraint> constraints;
    TableOptions options;
    VANTU_AST_EQ(ColumnsAndConstraints);
  };
  struct AsSelect {
    Select select;
    VANTU_AST_EQ(AsSelect);
  };
  std::variant<ColumnsAndConstraints, AsSelect> node;
  VANTU_AST_SUM(CreateTableBody);
};

struct TypeField {
  Name name;
  Type field_type;
  VANTU_AST_EQ(TypeField);
};

struct TypeParam {
  std::string name;
  std::optional<std::string> ty;  // lower case
  VANTU_AST_EQ(TypeParam);
};

struct TypeOperator {
  std::string op;  // the operator symbol, without quotes
  std::optional<std::string> func_name;
  VANTU_AST_EQ(TypeOperator);
};

struct CreateTypeBody {
  struct CustomType {
    std::vector<TypeParam> params;
    std::string base;  // lower case
    std::optional<Expr> encode;
    std::optional<Expr> decode;
    std::vector<TypeOperator> operators;
    std::optional<Expr> default_;
    VANTU_AST_EQ(CustomType);
  };
  struct Struct {
    std::vector<TypeField> fields;
    VANTU_AST_EQ(Struct);
  };
  struct Union {
    std::vector<TypeField> fields;
    VANTU_AST_EQ(Union);
  };
  std::variant<CustomType, Struct, Union> node;
  VANTU_AST_SUM(CreateTypeBody);
};

struct DomainConstraint {
  std::optional<std::string> name;  // as written
  Expr check;
  VANTU_AST_EQ(DomainConstraint);
};

struct CreateVirtualTable {
  bool if_not_exists = false;
  QualifiedName tbl_name;
  Name module_name;
  std::vector<std::string> args;  // each argument's source text, unparsed
  VANTU_AST_EQ(CreateVirtualTable);
};

struct TriggerEvent {
  struct Delete {
    VANTU_AST_EQ(Delete);
  };
  struct Insert {
    VANTU_AST_EQ(Insert);
  };
  struct Update {
    VANTU_AST_EQ(Update);
  };
  struct UpdateOf {
    std::vector<Name> columns;
    VANTU_AST_EQ(UpdateOf);
  };
  std::variant<Delete, Insert, Update, UpdateOf> node;
  VANTU_AST_SUM(TriggerEvent);
};

// One command of a trigger body; table names are bare, never qualified.
struct TriggerCmd {
  struct Update {
    std::optional<ResolveType> or_conflict;
    Name tbl_name;
    std::vector<Set> sets;
    std::optional<FromClause> from;
    std::optional<Expr> where_clause;
    VANTU_AST_EQ(Update);
  };
  struct Insert {
    std::optional<ResolveType> or_conflict;
    Name tbl_name;
    std::vector<Name> col_names;
    ast::Select select;
    std::optional<Upsert> upsert;
    std::vector<ResultColumn> returning;  // always empty after parsing
    VANTU_AST_EQ(Insert);
  };
  struct Delete {
    Name tbl_name;
    std::optional<Expr> where_clause;
    VANTU_AST_EQ(Delete);
  };
  struct Select {
    ast::Select select;
    VANTU_AST_EQ(Select);
  };
  std::variant<Update, Insert, Delete, Select> node;
  VANTU_AST_SUM(TriggerCmd);
};

// ---------------------------------------------------------------------------------------------
// Statements

struct AlterTableBody {
  struct RenameTo {
    Name name;
    VANTU_AST_EQ(RenameTo);
  };
  struct AddColumn {
    ColumnDefinition definition;
    VANTU_AST_EQ(AddColumn);
  };
  struct AlterColumn {
    Name old;
    ColumnDefinition new_;
    VANTU_AST_EQ(AlterColumn);
  };
  struct RenameColumn {
    Name old;
    Name new_;
    VANTU_AST_EQ(RenameColumn);
  };
  struct DropColumn {
    Name name;
    VANTU_AST_EQ(DropColumn);
  };
  std::variant<RenameTo, AddColumn, AlterColumn, RenameColumn, DropColumn> node;
  VANTU_AST_SUM(AlterTableBody);
};

struct AlterTable {
  // Provided, so that an empty ALTER TABLE is not zero-filled first.
  AlterTable() {}
  AlterTable(QualifiedName n, AlterTableBody b) : name(std::move(n)), body(std::move(b)) {}
  QualifiedName name;
  AlterTableBody body;
  VANTU_AST_EQ(AlterTable);
};

struct Update {
  std::optional<With> with;
  std::optional<ResolveType> or_conflict;
  QualifiedName tbl_name;
  std::optional<Indexed> indexed;
  std::vector<Set> sets;
  std::optional<FromClause> from;
  std::optional<Expr> where_clause;
  std::vector<ResultColumn> returning;
  std::vector<SortedColumn> order_by;
  std::optional<Limit> limit;
  VANTU_AST_EQ(Update);
};

struct InsertBody {
  struct Select {
    ast::Select select;
    std::optional<Upsert> upsert;
    VANTU_AST_EQ(Select);
  };
  struct DefaultValues {
    VANTU_AST_EQ(DefaultValues);
  };
  std::variant<Select, DefaultValues> node;
  VANTU_AST_SUM(InsertBody);
};

struct PragmaBody {
  struct Equals {
    Expr value;
    VANTU_AST_EQ(Equals);
  };
  struct Call {
    Expr value;
    VANTU_AST_EQ(Call);
  };
  std::variant<Equals, Call> node;
  VANTU_AST_SUM(PragmaBody);
};

struct Stmt {
  using AlterTable = ast::AlterTable;
  struct Analyze {
    std::optional<QualifiedName> name;
    VANTU_AST_EQ(Analyze);
  };
  struct Attach {
    Expr expr;
    Expr db_name;
    std::optional<Expr> key;
    VANTU_AST_EQ(Attach);
  };
  struct Begin {
    std::optional<TransactionType> typ;
    std::optional<Name> name;
    VANTU_AST_EQ(Begin);
  };
  struct Commit {
    std::optional<Name> name;
    VANTU_AST_EQ(Commit);
  };
  struct CreateIndex {
    bool unique = false;
    bool if_not_exists = false;
    QualifiedName idx_name;
    Name tbl_name;
    std::optional<Name> using_;  // the index method
    std::vector<SortedColumn> columns;
    std::vector<std::pair<Name, Expr>> with_clause;
    std::optional<Expr> where_clause;
    VANTU_AST_EQ(CreateIndex);
  };
  struct CreateTable {
    bool temporary = false;
    bool if_not_exists = false;
    QualifiedName tbl_name;
    CreateTableBody body;
    VANTU_AST_EQ(CreateTable);
  };
  struct CreateTrigger {
    bool temporary = false;
    bool if_not_exists = false;
    QualifiedName trigger_name;
    std::optional<TriggerTime> time;
    TriggerEvent event;
    QualifiedName tbl_name;
    bool for_each_row = false;
    std::optional<Expr> when_clause;
    std::vector<TriggerCmd> commands;
    VANTU_AST_EQ(CreateTrigger);
  };
  struct CreateView {
    bool temporary = false;
    bool if_not_exists = false;
    QualifiedName view_name;
    std::vector<IndexedColumn> columns;
    ast::Select select;
    VANTU_AST_EQ(CreateView);
  };
  struct CreateMaterializedView {
    bool if_not_exists = false;
    QualifiedName view_name;
    std::vector<IndexedColumn> columns;
    ast::Select select;
    VANTU_AST_EQ(CreateMaterializedView);
  };
  using CreateVirtualTable = ast::CreateVirtualTable;
  struct CreateType {
    bool if_not_exists = false;
    std::string type_name;  // as written, quotes included
    CreateTypeBody body;
    VANTU_AST_EQ(CreateType);
  };
  struct CreateDomain {
    bool if_not_exists = false;
    std::string domain_name;  // as written
    std::string base_type;    // as written
    std::optional<Expr> default_;
    bool not_null = false;
    std::vector<DomainConstraint> constraints;
    VANTU_AST_EQ(CreateDomain);
  };
  struct Delete {
    std::optional<With> with;
    QualifiedName tbl_name;
    std::optional<Indexed> indexed;
    std::optional<Expr> where_clause;
    std::vector<ResultColumn> returning;
    std::vector<SortedColumn> order_by;
    std::optional<Limit> limit;
    VANTU_AST_EQ(Delete);
  };
  struct Detach {
    Expr name;
    VANTU_AST_EQ(Detach);
  };
  struct DropIndex {
    bool if_exists = false;
    QualifiedName idx_name;
    VANTU_AST_EQ(DropIndex);
  };
  struct DropTable {
    bool if_exists = false;
    QualifiedName tbl_name;
    VANTU_AST_EQ(DropTable);
  };
  struct DropTrigger {
    bool if_exists = false;
    QualifiedName trigger_name;
    VANTU_AST_EQ(DropTrigger);
  };
  struct DropView {
    bool if_exists = false;
    QualifiedName view_name;
    VANTU_AST_EQ(DropView);
  };
  struct DropType {
    bool if_exists = false;
    std::string type_name;
    VANTU_AST_EQ(DropType);
  };
  struct DropDomain {
    bool if_exists = false;
    std::string domain_name;
    VANTU_AST_EQ(DropDomain);
  };
  struct Insert {
    std::optional<With> with;
    std::optional<ResolveType> or_conflict;  // REPLACE INTO is Replace
    QualifiedName tbl_name;
    std::vector<Name> columns;
    InsertBody body;
    std::vector<ResultColumn> returning;
    VANTU_AST_EQ(Insert);
  };
  struct Pragma {
    QualifiedName name;
    std::optional<PragmaBody> body;
    VANTU_AST_EQ(Pragma);
  };
  struct Reindex {
    std::optional<QualifiedName> name;
    VANTU_AST_EQ(Reindex);
  };
  struct Release {
    Name name;
    VANTU_AST_EQ(Release);
  };
  struct Rollback {
    std::optional<Name> tx_name;
    std::optional<Name> savepoint_name;
    VANTU_AST_EQ(Rollback);
  };
  struct Savepoint {
    Name name;
    VANTU_AST_EQ(Savepoint);
  };
  using Select = ast::Select;
  using Update = ast::Update;
  struct Vacuum {
    std::optional<Name> name;
    std::optional<Expr> into;
    VANTU_AST_EQ(Vacuum);
  };
  struct Optimize {
    std::optional<QualifiedName> idx_name;
    VANTU_AST_EQ(Optimize);
  };
  struct CreateSequence {
    bool if_not_exists = false;
    QualifiedName seq_name;
    std::optional<int64_t> start;
    std::optional<int64_t> increment;
    std::optional<int64_t> min_value;
    std::optional<int64_t> max_value;
    bool cycle = false;
    VANTU_AST_EQ(CreateSequence);
  };
  struct DropSequence {
    bool if_exists = false;
    QualifiedName seq_name;
    VANTU_AST_EQ(DropSequence);
  };

  std::variant<AlterTable, Analyze, Attach, Begin, Commit, CreateIndex, CreateTable, CreateTrigger,
               CreateView, CreateMaterializedView, CreateVirtualTable, CreateType, CreateDomain,
               Delete, Detach, DropIndex, DropTable, DropTrigger, DropView, DropType, DropDomain,
               Insert, Pragma, Reindex, Release, Rollback, Savepoint, Select, Update, Vacuum,
               Optimize, CreateSequence, DropSequence>
      node;
  VANTU_AST_SUM(Stmt);

  // Provided, so that a statement made empty is not zero-filled first (its room is that of the
  // largest kind); the converting one stands for the brace form Stmt{kind}. An empty statement
  // holds a COMMIT, the kind cheapest to build and to drop: a parser reading into it replaces it.
  Stmt() : node(std::in_place_type<Commit>) {}
  template <class A>
    requires(!std::is_same_v<std::remove_cvref_t<A>, Stmt> && std::is_constructible_v<decltype(node), A &&>)
  Stmt(A&& a) : node(std::forward<A>(a)) {}
};

// A parameter as the statement text first writes it: its number and, for a named one (":x"), its
// name; ? and ?N leave the name empty.
struct WrittenParameter {
  uint32_t index = 1;
  std::string name;
  VANTU_AST_EQ(WrittenParameter);
};

// The parameters of a parsed command in the order written, each named one once. They follow from
// the tree's variables, so they take no part in comparing commands. Absent on a command built by
// hand.
struct WrittenParameters {
  std::optional<std::vector<WrittenParameter>> list;
  bool operator==(const WrittenParameters&) const { return true; }
};

// One command as Parser::next_cmd yields it.
struct Cmd {
  struct Explain {
    ast::Stmt stmt;
    VANTU_AST_EQ(Explain);
  };
  struct ExplainQueryPlan {
    ast::Stmt stmt;
    VANTU_AST_EQ(ExplainQueryPlan);
  };
  struct Stmt {
    // Provided, so that the default command (this is its first kind) is not zero-filled first.
    Stmt() {}
    explicit Stmt(ast::Stmt s) : stmt(std::move(s)) {}
    ast::Stmt stmt;
    VANTU_AST_EQ(Stmt);
  };
  // The plain statement comes first: a default command is the one most statements fill in.
  std::variant<Stmt, Explain, ExplainQueryPlan> node;
  WrittenParameters parameters;
  VANTU_AST_SUM(Cmd);

  // Provided, so that a command made empty is not zero-filled first; the converting one stands
  // for the brace form Cmd{kind}.
  Cmd() {}
  template <class A>
    requires(!std::is_same_v<std::remove_cvref_t<A>, Cmd> && std::is_constructible_v<decltype(node), A &&>)
  Cmd(A&& a) : node(std::forward<A>(a)) {}

  // The statement inside, whatever the EXPLAIN prefix.
  const ast::Stmt& stmt() const;
  ast::Stmt& stmt();
};

inline bool Expr::Case::operator==(const Case&) const = default;
inline Expr Expr::id(std::string_view written) { return Expr{Id{ast::Name::from_bytes(written)}}; }
inline Expr Expr::literal(ast::Literal l) { return Expr{std::move(l)}; }
inline Expr Expr::binary(Expr lhs, Operator op, Expr rhs) { return Expr{Binary{std::move(lhs), op, std::move(rhs)}}; }

}  // namespace vantu::parser::ast

#undef VANTU_AST_SUM
#undef VANTU_AST_EQ
