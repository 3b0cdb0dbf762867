// Column and rowid reads until the table references of the plan model are available.
#include "engine/translate/expr/affinity.hpp"
#include "engine/translate/expr/columns.hpp"

namespace vantu::core {

Result<uint32_t> translate_column(ProgramBuilder&, const TableReferences*, const Expr::Column&, uint32_t, Resolver&) {
  return make_error(NerthError::ParseError("column reads are not available yet"));
}
Result<uint32_t> translate_rowid(ProgramBuilder&, const TableReferences*, const Expr::RowId&, uint32_t, Resolver&) {
  return make_error(NerthError::ParseError("column reads are not available yet"));
}
Result<void> decode_cached_column(ProgramBuilder&, const TableReferences*, const Expr&, uint32_t, Resolver&) { return {}; }
FoundColumn find_referenced_column(const TableReferences*, size_t, size_t) { return {}; }

}  // namespace vantu::core
