// The plan of one inserted row: the columns that get a value (in table order), their value
// expressions and parameters, and the stored values that must be checked after the INSERT.
// Pure: built from the request and the table metadata; safe from any thread.
#pragma once

#include "app/editing/budgets.hpp"
#include "app/editing/operations.hpp"
#include "app/editing/typed_values.hpp"

namespace veldorn::editing {

struct InsertCheck {
  std::string column;
  Json requested;
  bool final_validation = false;  // the type cannot be checked by a CAST probe
  bool structured = false;        // an array, struct or union: checked by the read-back alone
};

struct InsertPlan {
  std::vector<std::string> columns;  // unquoted
  std::vector<std::string> expressions;
  std::vector<vantu::Value> params;
  std::vector<InsertCheck> checks;
};

// A column left out of an INSERT still gets a value: it is nullable, has a default (its own, its
// type's or its domain's), or is the INTEGER primary key.
bool column_allows_default_insert(const TableColumnDto& column);
BackendResult<InsertPlan> build_insert_plan(const InsertRowRequest& request, const TableMetadataDto& metadata);

}  // namespace veldorn::editing
