// Stand-ins for the structured-value handlers (arrays, structs, unions, STRICT type checks), used
// only while execute_structured.cpp is not part of the build: each fails loudly with an
// InternalError naming the instruction.
#include "engine/vdbe/execute.hpp"

namespace vantu::core {

#define VANTU_PENDING_HANDLER(snake) \
  InsnResult op_##snake(const Program&, ProgramState&, const Insn& insn, const std::shared_ptr<Pager>&) { \
    return not_yet_available(insn); \
  }

VANTU_PENDING_HANDLER(array_concat)
VANTU_PENDING_HANDLER(array_decode)
VANTU_PENDING_HANDLER(array_element)
VANTU_PENDING_HANDLER(array_encode)
VANTU_PENDING_HANDLER(array_length)
VANTU_PENDING_HANDLER(array_set_element)
VANTU_PENDING_HANDLER(array_slice)
VANTU_PENDING_HANDLER(make_array)
VANTU_PENDING_HANDLER(make_array_dynamic)
VANTU_PENDING_HANDLER(reg_copy_offset)
VANTU_PENDING_HANDLER(struct_field)
VANTU_PENDING_HANDLER(type_check)
VANTU_PENDING_HANDLER(union_extract)
VANTU_PENDING_HANDLER(union_pack)
VANTU_PENDING_HANDLER(union_tag)

#undef VANTU_PENDING_HANDLER

}  // namespace vantu::core
