// The connection's side of SQL sequences: finding a sequence by a possibly qualified name, the
// current values that currval reports, and the hooks through which the bytecode machine reaches
// both (find_sequence, add_sequence in ConnectionCounters).
//
// Current values belong to the connection: they are never stored in a database and disappear
// with the connection; DROP SEQUENCE forgets the dropped sequence's value.
// Used by one thread at a time, like the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "engine/error.hpp"

namespace vantu::core {

class Connection;
namespace schema {
struct Sequence;
}

// The sequence `name` in database `db`, or, without `db`, by a name that may begin with a
// database qualifier ("aux.s"; the part before the first "."). Names fold ASCII case. An unknown
// qualifier is InvalidArgument "no such database: NAME"; an unknown sequence is ParseError
// "sequence \"NAME\" does not exist" with the name as passed.
Result<std::shared_ptr<const schema::Sequence>> find_sequence(const Connection& conn, std::optional<uint32_t> db,
                                                               std::string_view name);

// Fills the sequence hooks of the connection's counters.
void install_sequence_hooks(const std::shared_ptr<Connection>& conn);

}  // namespace vantu::core
