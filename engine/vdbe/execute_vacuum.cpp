// Handlers of VACUUM (in place, main database only) and VACUUM INTO. Both hand the rebuild to the
// connection running the program, which copies the schema and rows into a fresh database and, in
// place, moves the compacted image into the source through its write-ahead log.
#include "engine/vdbe/execute_common.hpp"
#include "engine/vdbe/program.hpp"

namespace vantu::core {

using namespace vdbe_detail;

InsnResult op_vacuum(const Program& program, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  auto& hook = program.connection().vacuum;
  if (!hook) return not_yet_available(insn);
  TRY(hook("main", std::nullopt));
  return next(state);
}

InsnResult op_vacuum_into(const Program& program, ProgramState& state, const Insn& insn,
                          const std::shared_ptr<Pager>&) {
  auto& hook = program.connection().vacuum;
  if (!hook) return not_yet_available(insn);
  const auto& v = operands<insn::VacuumInto>(insn);
  TRY(hook(v.schema_name, v.dest_path));
  return next(state);
}

}  // namespace vantu::core
