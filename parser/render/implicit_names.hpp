// Test helper: rewrites every implicit result-column name of a tree to the rendering of its
// expression. The parser records the source text of an unaliased result column as its implicit
// name; rendering does not write that name, so a reparsed rendering holds the rendered text there.
// Normalising both trees this way lets round-trip tests compare whole trees with ==.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "parser/ast/ast.hpp"
#include "parser/render/render.hpp"

namespace vantu::parser::render::testing {

namespace walk_detail {

struct AnyField {
  template <class T>
  operator T() const;  // never defined: only used to count aggregate fields
};

template <class T, class... A>
concept BraceInit = requires { T{std::declval<A>()...}; };

template <class T>
constexpr size_t field_count() {
  if constexpr (BraceInit<T, AnyField, AnyField, AnyField, AnyField, AnyField, AnyField, AnyField, AnyField,
                          AnyField, AnyField, AnyField>)
    return 11;
  else if constexpr (BraceInit<T, AnyField, AnyField, AnyField, AnyField, AnyField, AnyField, AnyField, AnyField,
                               AnyField, AnyField>)
    return 10;
  else if constexpr (BraceInit<T, AnyField, AnyField, AnyField, AnyField, AnyField, AnyField, AnyField, AnyField, AnyField>)
    return 9;
  else if constexpr (BraceInit<T, AnyField, AnyField, AnyField, AnyField, AnyField, AnyField, AnyField, AnyField>)
    return 8;
  else if constexpr (BraceInit<T, AnyField, AnyField, AnyField, AnyField, AnyField, AnyField, AnyField>)
    return 7;
  else if constexpr (BraceInit<T, AnyField, AnyField, AnyField, AnyField, AnyField, AnyField>)
    return 6;
  else if constexpr (BraceInit<T, AnyField, AnyField, AnyField, AnyField, AnyField>)
    return 5;
  else if constexpr (BraceInit<T, AnyField, AnyField, AnyField, AnyField>)
    return 4;
  else if constexpr (BraceInit<T, AnyField, AnyField, AnyField>)
    return 3;
  else if constexpr (BraceInit<T, AnyField, AnyField>)
    return 2;
  else if constexpr (BraceInit<T, AnyField>)
    return 1;
  else
    return 0;
}

// The member count of a tree type with constructors of its own, which brace counting cannot see;
// 0 for the others.
template <class T>
constexpr size_t kOwnFields = 0;
template <>
inline constexpr size_t kOwnFields<ast::Cmd::Stmt> = 1;
template <>
inline constexpr size_t kOwnFields<ast::AlterTable> = 2;
template <>
inline constexpr size_t kOwnFields<ast::Select> = 4;
template <>
inline constexpr size_t kOwnFields<ast::OneSelect::Select> = 6;

template <class T>
constexpr size_t member_count() {
  if constexpr (kOwnFields<T> != 0) return kOwnFields<T>;
  else return field_count<T>();
}

template <class T>
struct IsVariant : std::false_type {};
template <class... A>
struct IsVariant<std::variant<A...>> : std::true_type {};

}  // namespace walk_detail

template <class T>
void normalize_implicit_names(T& node);

template <class T>
void normalize_fields(T& t) {
  constexpr size_t n = walk_detail::member_count<T>();
  auto f = [](auto&... fields) { (normalize_implicit_names(fields), ...); };
  if constexpr (n == 1) { auto& [a] = t; f(a); }
  else if constexpr (n == 2) { auto& [a, b] = t; f(a, b); }
  else if constexpr (n == 3) { auto& [a, b, c] = t; f(a, b, c); }
  else if constexpr (n == 4) { auto& [a, b, c, d] = t; f(a, b, c, d); }
  else if constexpr (n == 5) { auto& [a, b, c, d, e] = t; f(a, b, c, d, e); }
  else if constexpr (n == 6) { auto& [a, b, c, d, e, g] = t; f(a, b, c, d, e, g); }
  else if constexpr (n == 7) { auto& [a, b, c, d, e, g, h] = t; f(a, b, c, d, e, g, h); }
  else if constexpr (n == 8) { auto& [a, b, c, d, e, g, h, i] = t; f(a, b, c, d, e, g, h, i); }
  else if constexpr (n == 9) { auto& [a, b, c, d, e, g, h, i, j] = t; f(a, b, c, d, e, g, h, i, j); }
  else if constexpr (n == 10) { auto& [a, b, c, d, e, g, h, i, j, k] = t; f(a, b, c, d, e, g, h, i, j, k); }
  else if constexpr (n == 11) { auto& [a, b, c, d, e, g, h, i, j, k, l] = t; f(a, b, c, d, e, g, h, i, j, k, l); }
}

template <class T>
void normalize_implicit_names(T& node) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_same_v<U, ast::ResultColumn::Expr>) {
    normalize_implicit_names(node.expr);
    if (node.alias && node.alias->kind == ast::As::Kind::ImplicitColumnName)
      node.alias->name = ast::Name::bare(to_sql(node.expr));
  } else if constexpr (std::is_arithmetic_v<U> || std::is_enum_v<U> || std::is_same_v<U, std::string> ||
                       std::is_same_v<U, ast::Name> || std::is_same_v<U, ast::QualifiedName> ||
                       std::is_same_v<U, ast::As> || std::is_same_v<U, ast::Literal> ||
                       std::is_same_v<U, ast::Variable> || std::is_same_v<U, ast::SubqueryType> ||
                       std::is_same_v<U, ast::JoinType> || std::is_same_v<U, ast::TableInternalId> ||
                       std::is_same_v<U, ast::FieldAccessResolution>) {
    // Leaves: no result columns below.
  } else if constexpr (walk_detail::IsVariant<U>::value) {
    std::visit([](auto& alt) { normalize_implicit_names(alt); }, node);
  } else if constexpr (requires { node.node; }) {
    normalize_implicit_names(node.node);
  } else if constexpr (requires { *node; node.has_value(); }) {
    if (node) normalize_implicit_names(*node);
  } else if constexpr (requires { node.get(); *node; }) {
    if (node.get()) normalize_implicit_names(*node);
  } else if constexpr (requires { node.begin(); node.end(); }) {
    for (auto& item : node) normalize_implicit_names(item);
  } else if constexpr (requires { node.first; node.second; }) {
    normalize_implicit_names(node.first);
    normalize_implicit_names(node.second);
  } else {
    static_assert(std::is_aggregate_v<U> || walk_detail::kOwnFields<U> != 0, "unhandled syntax-tree member type");
    normalize_fields(node);
  }
}

}  // namespace vantu::parser::render::testing
