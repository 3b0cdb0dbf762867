// Reading cells back after a write: the bounded SELECT expressions of one value and the reader that
// turns a result row into the value a table page shows, and one row read back by its identity.
//
// A projection is planned against a budget (array items per array, nodes, expressions, and whether a
// structured value is decoded in place) and appends its expressions to a select list; reading it
// consumes the same number of columns from a shared cursor.
// Plain functions over one connection; safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/database/table/metadata.hpp"
#include "app/editing/budgets.hpp"
#include "app/editing/row_identity.hpp"
#include "app/editing/sql_names.hpp"
#include "sdk/connection.hpp"

namespace veldorn::editing {

using database::table::DeclaredTypeDescriptorDto;
using database::table::TableMetadataDto;
using database::table::TableRowDto;

struct ProjectionBudget {
  uint64_t array_items = 256;
  uint32_t nodes = 256;
  uint32_t expressions = 1280;
  bool final_validation = true;
};
// The budget of one edited value read back: 256 array items, 256 nodes, 1280 expressions, decoded
// in place.
inline ProjectionBudget edit_projection_budget() { return {256, 256, 1280, true}; }
// A table page's budget: structured cells come back deferred.
inline ProjectionBudget page_projection_budget() { return {32, 256, 768, false}; }

class CellProjection {
 public:
  struct Impl;
  explicit CellProjection(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  BackendResult<TableValueDto> read(const vantu::Row& row, size_t& cursor) const;

 private:
  std::shared_ptr<const Impl> impl_;
};

// A table row read from `row` from column `cursor` on: the row id first when `has_row_id`, then one
// value per projection; `cursor` ends past the last column read.
BackendResult<TableRowDto> read_table_row(const vantu::Row& row, bool has_row_id, const std::vector<CellProjection>& plans,
                                          size_t& cursor);

// Appends the expressions that read `expression` (a value of `type`) to `select`.
CellProjection build_value_projection(const std::string& expression, const DeclaredTypeDescriptorDto& type,
                                      const TableColumnDto* column, ProjectionBudget& budget,
                                      std::vector<std::string>& select);

// The row as a table page shows it (row id and every visible column), read inside the caller's
// transaction; none when no row has that identity. Structured cells are decoded one by one, charged
// to `isolation`.
BackendTask<std::optional<TableRowDto>> load_row_by_identity(const vantu::Connection& conn, const TableRef& table,
                                                             const TableMetadataDto& metadata,
                                                             const RowIdentityValue& identity,
                                                             StructuredIsolationBudget& isolation);

// Reads the value just written to `column` of the row `identity` and refuses it when it is
// unavailable or holds a NULL the request did not ask for. `label` opens every message; `field` is
// the request field of the invalid-input errors.
BackendTask<void> validate_final_mutation_value(const vantu::Connection& conn, const TableRef& table,
                                                const TableMetadataDto& metadata, const std::string& column,
                                                const char* field, const std::string& label,
                                                const RowIdentityValue& identity, const std::optional<Json>& requested,
                                                FinalTypedValidationBudget& budget);

}  // namespace veldorn::editing
