// The declared-type catalogue and the table type facts: how a column's declared type text resolves,
// against the database's stored CREATE TYPE and CREATE DOMAIN texts, into a descriptor tree with a
// status, an editor tier and a runtime transport; whether a table is STRICT; the per-column facts of
// its CREATE TABLE text; and which structured type features the running engine allows for a table.
//
// The catalogue is conservative: whatever it cannot prove safe to decode and write back is reported
// read-only with a sentence saying why, never guessed. Work is bounded: 256 descriptor nodes per
// column (shared by the whole tree, charged before a node is built), nodes at depth 0 to 7, array
// rank at most 8, at most 64 members per struct or union.
//
// Nothing here fails outward: unusable input gives a descriptor with a status and a reason, false,
// an empty map or the capability states that say so. Nothing touches a database.
// A TypeCatalog is immutable after it is built; safe to share between threads.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/database/table/metadata.hpp"

namespace veldorn::browsing {

using database::table::DeclaredTypeDescriptorDto;
using database::table::GeneratedColumnKind;
using database::table::TableTypeCapabilitiesDto;

struct StoredTypeDefinition {
  std::string name;
  std::string sql;
};

class TypeCatalog {
 public:
  struct Entry;
  // `active_names`: the type names the engine reports active; absent when it reports none, and
  // then every stored definition counts as active.
  static TypeCatalog from_runtime_catalog(const std::vector<StoredTypeDefinition>& definitions,
                                          const std::optional<std::vector<std::string>>& active_names);
  DeclaredTypeDescriptorDto resolve(std::string_view declared_type, bool strict) const;

  TypeCatalog();
  ~TypeCatalog();
  TypeCatalog(TypeCatalog&&) noexcept;
  TypeCatalog& operator=(TypeCatalog&&) noexcept;

 private:
  std::unordered_map<std::string, Entry> entries_;
  std::optional<std::set<std::string>> active_;
  friend struct Resolver;
};

// True for the engine's own type names beyond SQLite's ("date", "uuid", "varchar", ...), read from
// the text before its first "(", trimmed and lower-cased.
bool is_builtin_vantu_type(std::string_view type);

// Whitespace runs folded to one space, ASCII letters lower-cased.
std::string canonical_name(std::string_view text);

struct DeclaredColumnMetadata {
  std::optional<std::string> declared_type;
  uint32_t array_dimensions = 0;  // the "[]" pairs after the type, which the column pragma leaves out
  std::optional<std::string> generation_expression;  // at most 4096 characters
  bool generation_expression_truncated = false;
  std::optional<GeneratedColumnKind> generation_kind;
};

inline constexpr size_t kGenerationExpressionChars = 4096;

bool is_strict_table_sql(const std::optional<std::string>& sql);
// Keyed by column name; empty unless the text is exactly one CREATE TABLE with column definitions.
std::unordered_map<std::string, DeclaredColumnMetadata> declared_column_metadata(const std::optional<std::string>& sql);

// The release signal the typed transport is pinned to and the release it stands for.
inline constexpr std::string_view kPinnedEngineSignal = "3.47.0";
inline constexpr std::string_view kPinnedEngineRelease = "0.7.0";

TableTypeCapabilitiesDto table_type_capabilities_for_engine(bool strict, std::string_view engine_version);

}  // namespace veldorn::browsing
