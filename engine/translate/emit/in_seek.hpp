// The cursor that yields an IN seek's values (internal to emission): see in_seek.cpp.
#pragma once

#include "engine/translate/emit/emit_ctx.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core::emit {

// The cursor over the IN values, built here for a list; `searched` (the index the values are looked
// up in, absent for the rowid) gives the values' collation.
Result<CursorID> open_in_seek_source_cursor(ProgramBuilder& program, const plan::TableReferences* tables,
                                            Resolver& resolver, const schema::Index* searched,
                                            const plan::InSeekSource& source);

}  // namespace vantu::core::emit
