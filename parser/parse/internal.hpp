// Helpers private to the parser's implementation files: error propagation, token classes and the
// depth guards. Not part of the parser's interface.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "parser/ast/name.hpp"
#include "parser/parser.hpp"

// Evaluates a ParseResult; on error returns it from the enclosing function, else yields the value.
// Never use it after another element of a braced initializer or of an argument list: the return
// leaves that element's object constructed and never destroyed (the compilers do not unwind a
// partly built aggregate when a statement expression returns), so what it owns leaks. Read the
// value into a local first.
#define PTRY(expr)                                                     \
  ({                                                                   \
    auto&& vantu_ptry_r_ = (expr);                                     \
    if (!vantu_ptry_r_.has_value()) [[unlikely]]                       \
      return ::std::unexpected(::std::move(vantu_ptry_r_).error());    \
    *::std::move(vantu_ptry_r_);                                       \
  })

// Like PTRY, for the functions on the grammar's recursive paths (queries inside expressions and
// FROM clauses): the callee builds its result on the heap and the value is moved into `dest`, so
// no large value takes room in the caller's frame and each level of nesting costs little stack.
#define PTRY_INTO(dest, expr)                                                         \
  do {                                                                                \
    auto vantu_ptry_h_ = ::vantu::parser::detail::heap_result([&] { return (expr); }); \
    if (!vantu_ptry_h_->has_value()) [[unlikely]]                                     \
      return ::std::unexpected(::std::move(*vantu_ptry_h_).error());                  \
    (dest) = ::std::move(**vantu_ptry_h_);                                            \
  } while (0)

// An internal invariant of the parser; breaking it is a bug, never a property of the input.
#define VANTU_PARSER_CHECK(cond)                                                                 \
  do {                                                                                           \
    if (!(cond)) [[unlikely]] {                                                                  \
      ::std::fprintf(stderr, "parser invariant broken at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      ::std::abort();                                                                            \
    }                                                                                            \
  } while (0)

namespace vantu::parser::detail {

using enum TokenType;

class TokenSet {
 public:
  constexpr TokenSet(std::initializer_list<TokenType> types) {
    for (TokenType t : types) bits_[static_cast<size_t>(t)] = true;
  }
  constexpr TokenSet with(std::initializer_list<TokenType> types) const {
    TokenSet s = *this;
    for (TokenType t : types) s.bits_[static_cast<size_t>(t)] = true;
    return s;
  }
  constexpr TokenSet without(std::initializer_list<TokenType> types) const {
    TokenSet s = *this;
    for (TokenType t : types) s.bits_[static_cast<size_t>(t)] = false;
    return s;
  }
  constexpr bool has(TokenType t) const {
    auto i = static_cast<size_t>(t);
    return i < bits_.size() && bits_[i];
  }

 private:
  std::array<bool, 256> bits_{};
};

// Keyword types that fall back to identifiers in the contextual lookahead (85 types).
inline constexpr TokenSet kFallback = {
    TK_EXPLAIN, TK_QUERY, TK_PLAN, TK_BEGIN, TK_DEFERRED, TK_IMMEDIATE, TK_EXCLUSIVE, TK_END, TK_ROLLBACK,
    TK_SAVEPOINT, TK_RELEASE, TK_IF, TK_TEMP, TK_WITHOUT, TK_ABORT, TK_ACTION, TK_AFTER, TK_ANALYZE, TK_ASC,
    TK_ATTACH, TK_BEFORE, TK_BY, TK_CASCADE, TK_CAST, TK_CONFLICT, TK_DATABASE, TK_DESC, TK_DETACH, TK_EACH,
    TK_FAIL, TK_MATCH, TK_LIKE_KW, TK_COLUMNKW, TK_DO, TK_FOR, TK_IGNORE, TK_INITIALLY, TK_INSTEAD, TK_NO,
    TK_KEY, TK_OF, TK_OFFSET, TK_PRAGMA, TK_RAISE, TK_RECURSIVE, TK_REPLACE, TK_RESTRICT, TK_ROW, TK_ROWS,
    TK_TRIGGER, TK_VACUUM, TK_VIEW, TK_VIRTUAL, TK_WITH, TK_NULLS, TK_FIRST, TK_LAST, TK_CURRENT, TK_FOLLOWING,
    TK_PARTITION, TK_PRECEDING, TK_RANGE, TK_UNBOUNDED, TK_EXCLUDE, TK_GROUPS, TK_OTHERS, TK_TIES, TK_GENERATED,
    TK_ALWAYS, TK_MATERIALIZED, TK_REINDEX, TK_RENAME, TK_CTIME_KW, TK_STRING, TK_JOIN_KW, TK_UNION, TK_EXCEPT,
    TK_INTERSECT, TK_WINDOW, TK_OVER, TK_FILTER, TK_WITHIN, TK_CONCURRENT, TK_OPTIMIZE, TK_TYPE};

inline TokenType fallback(TokenType t) { return kFallback.has(t) ? TK_ID : t; }

// The 73 keyword types accepted as names.
inline constexpr TokenSet kNameKeywords =
    kFallback.without({TK_STRING, TK_JOIN_KW, TK_WITHOUT, TK_COLUMNKW, TK_GENERATED, TK_UNION, TK_EXCEPT,
                       TK_INTERSECT, TK_WINDOW, TK_OVER, TK_FILTER, TK_WITHIN});

// Tokens parse_nm accepts (79 types). WITHOUT and GENERATED arrive as keywords only where the
// lookahead guessed a table option or a generated column; where a name is wanted they are names,
// as in "CREATE TABLE t(a, without INT)" or "generated ALWAYS AS (1)" (column generated, type ALWAYS).
inline constexpr TokenSet kNm = kNameKeywords.with({TK_ID, TK_STRING, TK_INDEXED, TK_JOIN_KW, TK_WITHOUT, TK_GENERATED});
// A name start: what parse_nm accepts, or '['.
inline constexpr TokenSet kNmStart = kNm.with({TK_LBRACKET});
// Identifier words: TK_ID or a name keyword.
inline constexpr TokenSet kIdWord = kNameKeywords.with({TK_ID});
// Operand name tokens (76 types).
inline constexpr TokenSet kOperandName = kNm.without({TK_CAST, TK_RAISE, TK_CTIME_KW});
// Tokens that can start an expression in an expression list (92 types).
inline constexpr TokenSet kExprStart =
    kNm.with({TK_NOT, TK_EXISTS, TK_LP, TK_PLUS, TK_MINUS, TK_BITNOT, TK_NULL, TK_BLOB, TK_FLOAT, TK_INTEGER,
              TK_VARIABLE, TK_CASE, TK_LBRACKET});

// The result of `f()`, built in place on the heap.
template <class F>
auto heap_result(F&& f) {
  using R = decltype(f());
  return std::unique_ptr<R>(new R(f()));
}

inline bool nm_start(const Token* t) { return t && kNmStart.has(t->token_type); }
inline bool is(const Token* t, TokenType type) { return t && t->token_type == type; }

inline bool eq_ci(std::string_view a, std::string_view b) { return ast::eq_ignore_ascii_case(a, b); }

// Lowers the depth counter it watches when it goes out of scope.
struct DepthGuard {
  uint32_t& depth;
  ~DepthGuard() { --depth; }
};

template <size_t N>
constexpr std::span<const TokenType> list(const TokenType (&a)[N]) {
  return std::span<const TokenType>(a, N);
}

// "db.name", or "name" without a schema, as error messages show a qualified name.
inline std::string display(const ast::QualifiedName& q) {
  std::string s;
  if (q.db_name) s = q.db_name->as_ident() + ".";
  s += q.name.as_ident();
  return s;
}

}  // namespace vantu::parser::detail

namespace vantu::parser {

// Readers the parser's implementation files share beside the ones parser.hpp declares (that
// header is read by most of the engine, so it keeps its declarations).
struct ParserAccess {
  // parse_nm, read into `out` (its quote and value replaced): a bare name's bytes are copied
  // straight into the string `out` already holds; every other form, and every error, is parse_nm's.
  static ParseResult<void> nm_into(Parser& p, ast::Name& out);
  // A result column `name.*` appended to `cols`: true when the lookahead starts one; false, with
  // the parser put back where it was, when it does not. Out of line: the column reader stays short.
  [[gnu::noinline]] static ParseResult<bool> table_star_into(Parser& p, std::vector<ast::ResultColumn>& cols);
};

}  // namespace vantu::parser
