// The reserved SQL stack of a thread: a stack as large as an SQL thread's, set aside once per thread,
// on which parsing and compiling run without starting a thread per statement.
//
// Invariants:
//   1. The function runs exactly once, on this thread, on a stack of at least SQL_STACK_SIZE bytes.
//   2. Each thread owns at most one reserved stack; it is released when the thread ends.
//   3. A call made while already on the reserved stack runs in place.
// Per thread: no state is shared between threads.
#pragma once

#include <functional>

namespace vantu::core {

// Runs `fn` on this thread's reserved SQL stack, reserving it on first use; false, without running
// `fn`, when no stack could be reserved. An exception leaving `fn` is rethrown here.
bool run_on_reserved_sql_stack(const std::function<void()>& fn);

// The same for a plain function and its argument: runs `fn(arg)`, with no function object between
// the caller and the call.
bool run_on_reserved_sql_stack(void (*fn)(void*), void* arg);

}  // namespace vantu::core
