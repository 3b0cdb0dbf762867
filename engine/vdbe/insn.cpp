// Copying, moving and destroying instructions, and the opcode names, generated from insn_list.hpp.
// No state; safe from any thread.
#include "engine/vdbe/insn.hpp"

#include <array>

namespace vantu::core {

namespace {

constexpr std::array<std::string_view, kOpcodeSlots> kNames = [] {
  std::array<std::string_view, kOpcodeSlots> names{};
  for (auto& n : names) n = "Unknown";
#define VANTU_INSN_NAME(Name, snake, text, fields) names[static_cast<size_t>(Opcode::Name)] = text;
  VANTU_INSN_LIST(VANTU_INSN_NAME, )
#undef VANTU_INSN_NAME
  return names;
}();

}  // namespace

std::string_view opcode_name(Opcode op) {
  auto i = static_cast<size_t>(op);
  return i < kNames.size() ? kNames[i] : std::string_view("Unknown");
}

void Insn::destroy() noexcept {
  switch (op_) {
#define VANTU_INSN_DESTROY(Name, snake, text, fields) \
  case Opcode::Name: get_mut<insn::Name>().~Name(); break;
    VANTU_INSN_LIST(VANTU_INSN_DESTROY, )
#undef VANTU_INSN_DESTROY
  }
}

void Insn::copy_from(const Insn& o) {
  op_ = o.op_;
  switch (op_) {
#define VANTU_INSN_COPY(Name, snake, text, fields) \
  case Opcode::Name: new (storage_) insn::Name(o.get<insn::Name>()); break;
    VANTU_INSN_LIST(VANTU_INSN_COPY, )
#undef VANTU_INSN_COPY
  }
}

void Insn::move_from(Insn&& o) noexcept {
  op_ = o.op_;
  switch (op_) {
#define VANTU_INSN_MOVE(Name, snake, text, fields) \
  case Opcode::Name: new (storage_) insn::Name(std::move(o.get_mut<insn::Name>())); break;
    VANTU_INSN_LIST(VANTU_INSN_MOVE, )
#undef VANTU_INSN_MOVE
  }
}

Insn::Insn(const Insn& o) { copy_from(o); }
Insn::Insn(Insn&& o) noexcept { move_from(std::move(o)); }
Insn& Insn::operator=(const Insn& o) {
  if (this != &o) {
    Insn copy(o);
    destroy();
    move_from(std::move(copy));
  }
  return *this;
}
Insn& Insn::operator=(Insn&& o) noexcept {
  if (this != &o) {
    destroy();
    move_from(std::move(o));
  }
  return *this;
}

Result<std::shared_ptr<PreparedProgram>> Subprogram::prepared_program() const {
  if (prepared_) return prepared_;
  if (pending_ && pending_->set) {
    if (auto p = pending_->program.lock()) return p;
  }
  return std::unexpected(NerthError::InternalError("recursive foreign-key action subprogram was not resolved"));
}

}  // namespace vantu::core
