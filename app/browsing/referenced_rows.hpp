// Following a foreign-key cell to the row it references, and listing candidate parent rows while a
// foreign-key cell is edited. The referenced table is read through the bounded projection; a lookup
// reads at most two rows, a search at most 100, and at most four non-BLOB columns take part in a
// text search, whose pattern is bound with LIKE escaping.
// Free functions; each call uses connections of its own.
#pragma once

#include "app/browsing/projection.hpp"
#include "app/database/table/referenced.hpp"

namespace veldorn::browsing {

using database::table::ReferencedRowLookupRequest;
using database::table::ReferencedRowLookupResult;
using database::table::ReferencedRowSearchRequest;
using database::table::ReferencedRowSearchResult;

BackendTask<ReferencedRowLookupResult> lookup_referenced_row(const LocalFileAdapter& adapter,
                                                            ReferencedRowLookupRequest request);
BackendTask<ReferencedRowSearchResult> search_referenced_rows(const LocalFileAdapter& adapter,
                                                             ReferencedRowSearchRequest request);

// Column name to logical JSON, keys in byte order, a later column winning over an earlier one.
wire::Json table_values_to_json(const std::vector<const TableColumnDto*>& columns, const std::vector<TableValueDto>& values);
std::string table_value_to_key(const TableValueDto& value);

}  // namespace veldorn::browsing
