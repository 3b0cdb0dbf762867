// A sequence advance that runs in its own MVCC transaction (execute_sequence.cpp) and the clean-up
// of one a statement leaves behind when it stops.
#pragma once

namespace vantu::core {

struct ConnectionCounters;
class ProgramState;

// Rolls back the sequence advance the statement left in its own transaction, gives the connection
// back the statement's transaction and releases the store's advance lock; nothing when the
// statement runs none.
void end_sequence_advance(ConnectionCounters& conn, ProgramState& state);
// The same for a statement state that goes away (it may be dropped while it waits for I/O).
void drop_sequence_advance(const ProgramState& state);

}  // namespace vantu::core
