// MATCH has no meaning of its own: `x MATCH q` (and `(a, b) MATCH q`) on a table with a full-text
// index becomes fts_match(x, q) (fts_match(a, b, q)), which the index's query patterns recognise;
// NOT MATCH becomes NOT fts_match(...). A MATCH that cannot be rewritten (its left side is not a
// column of a table with a full-text index) fails the statement.
#pragma once

#include <vector>

#include "engine/error.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core {
class Resolver;
}

namespace vantu::core::optimizer {

// Rewrites every MATCH in the WHERE terms; "unable to use function MATCH in the requested context"
// when one is left.
Result<void> rewrite_match_terms(std::vector<plan::WhereTerm>& where, const plan::TableReferences& tables,
                                 Resolver& resolver);

}  // namespace vantu::core::optimizer
