// The record copy of INSERT INTO t SELECT * FROM s between tables of the same shape.
#pragma once

#include <optional>

#include "engine/translate/dml/dml.hpp"

namespace vantu::core::dml {

struct Target;

// Emits the copy when the statement allows it, and returns the label the row-by-row code that
// follows must bind at its end (the copy jumps there when done); none, with nothing emitted, when
// it does not apply.
Result<std::optional<BranchOffset>> emit_record_transfer(ProgramBuilder& program, Resolver& resolver,
                                                         const CompilerConnection& connection,
                                                         const parser::ast::Stmt::Insert& ins, const Target& t);

}  // namespace vantu::core::dml
