// Fatal assertions for a host's internal invariants: the embedding interface's own VANTU_ASSERT and
// VANTU_PANIC (message to stderr, then abort). Never for input from files, peers or users.
#pragma once

#include "engine/assert.hpp"
