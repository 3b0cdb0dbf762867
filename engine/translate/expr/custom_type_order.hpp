// How custom-typed and array values order: the comparator a sort, a grouping or max/min applies
// to them instead of the value order, and the refusal of ORDER BY for a type that is decoded for
// queries but declares no '<'.
// Pure functions of the plan and the schema; single compilation.
#pragma once

#include <optional>

#include "engine/error.hpp"
#include "engine/translate/expr/translator.hpp"
#include "engine/vdbe/sorter/sort_key.hpp"

namespace vantu::core {

// ArrayLt for an array value; for a column of a STRICT table whose custom type declares OPERATOR
// '<' naming a function the engine has an order for (numeric_lt, string_reverse, test_uint_lt,
// array_lt), that order; none otherwise.
std::optional<SortComparatorType> custom_type_comparator(const Expr& e, const TableReferences* tables,
                                                        const Resolver& resolver);

// ORDER BY a column of a STRICT table whose custom type has DECODE but no OPERATOR '<' cannot
// sort its values: ParseError naming the column and the type.
Result<void> check_custom_type_orderable(const Expr& e, const TableReferences* tables, const Resolver& resolver);

}  // namespace vantu::core
