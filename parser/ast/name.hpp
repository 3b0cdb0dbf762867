// Identifiers of the syntax tree: Name (an identifier with the quote it was written with),
// QualifiedName (schema.object AS alias) and As (how an alias was written).
//
// Invariants:
//   1. `value` never holds the enclosing quote characters; doubled quotes inside a quoted
//      identifier are stored once.
//   2. `==` on Name compares `value` byte for byte and ignores `quote`, so "Foo" equals Foo and
//      differs from foo. Case-insensitive matching is explicit: eq_ignore_ascii_case.
//   3. as_ident always yields text that reads back as an identifier with the same `value`.
// Plain values: owned by the enclosing node, safe to read from any number of threads.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace vantu::parser::ast {

// True when the two texts have the same length and are equal after folding A-Z to a-z; every
// other byte (non-ASCII included) must match unchanged.
bool eq_ignore_ascii_case(std::string_view a, std::string_view b);

struct Name {
  std::optional<char> quote;  // '"', '\'' or '`'; absent for a bare or bracketed identifier
  std::string value;

  // Builds a name from an identifier as written: strips one level of quoting ("...", '...',
  // `...` with doubled quotes undone, or [...] taken unchanged). A text that begins with a quote
  // character or '[' without being a complete quoted form is kept whole, unquoted.
  static Name from_bytes(std::string_view written);
  static Name from_string(std::string_view written) { return from_bytes(written); }
  // A bare (unquoted) name holding exactly `value`.
  static Name bare(std::string value) { return Name{std::nullopt, std::move(value)}; }

  // The identifier in a form that reads back as the same identifier.
  std::string as_ident() const;
  // `value` as a single-quoted SQL string literal.
  std::string as_literal() const;

  bool eq_ignore_ascii_case(const Name& other) const {
    return ast::eq_ignore_ascii_case(value, other.value);
  }
  bool operator==(const Name& other) const { return value == other.value; }
};

struct QualifiedName {
  std::optional<Name> db_name;
  Name name;
  std::optional<Name> alias;

  static QualifiedName single(Name name) { return QualifiedName{std::nullopt, std::move(name), std::nullopt}; }
  // The alias's value when present, else the name's value; no quoting.
  std::string identifier() const { return alias ? alias->value : name.value; }
  bool operator==(const QualifiedName&) const = default;
};

// How a result column's or FROM item's alias was written.
struct As {
  enum class Kind : uint8_t { As, Elided, ImplicitColumnName };
  Kind kind = Kind::As;
  Name name;

  static As as(Name n) { return As{Kind::As, std::move(n)}; }
  static As elided(Name n) { return As{Kind::Elided, std::move(n)}; }
  static As implicit_column_name(Name n) { return As{Kind::ImplicitColumnName, std::move(n)}; }
  bool operator==(const As&) const = default;
};

}  // namespace vantu::parser::ast
