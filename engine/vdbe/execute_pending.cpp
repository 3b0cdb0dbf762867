// Handlers of the instructions whose run-time parts (cursors, storage, transactions, schema,
// functions, sorters, hash tables, virtual tables, index methods, VACUUM) are built with
// those parts of the engine. Until then each one fails loudly with an InternalError naming the
// instruction, so that no program silently skips work. Each handler moves to its topic's file when
// it is written.
#include "engine/vdbe/execute.hpp"

namespace vantu::core {

#define VANTU_PENDING_HANDLER(snake) \
  InsnResult op_##snake(const Program&, ProgramState&, const Insn& insn, const std::shared_ptr<Pager>&) { \
    return not_yet_available(insn); \
  }

#undef VANTU_PENDING_HANDLER

}  // namespace vantu::core
