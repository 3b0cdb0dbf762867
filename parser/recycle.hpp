// Reuse of a finished syntax tree's storage by the next parse on the same thread.
//
// A prepared statement's tree lives only until its program is built; the next statement parsed on
// the thread then allocates the same lists again. A caller that is done with a tree hands it back
// here and the parser keeps the room of its query's result-column list (emptied) for the next
// query it reads on this thread, instead of a free and a fresh allocation.
//
// Invariants:
//   1. What is kept holds no node: its elements are destroyed when it is handed back.
//   2. At most one list is kept per thread, and only a small one (kMaxKeptColumns).
// The kept storage is the calling thread's own; nothing is shared between threads.
#pragma once

#include <cstddef>

#include "parser/ast/ast.hpp"

namespace vantu::parser {

// The largest result-column list whose room recycle_tree keeps.
inline constexpr size_t kMaxKeptColumns = 16;

// Takes back the room of `cmd`'s query result-column list for the next parse on this thread. The
// tree stays a valid tree (that list is left empty) and is still the caller's to destroy.
void recycle_tree(ast::Cmd& cmd);

}  // namespace vantu::parser
