// The record-queue instructions: QueuePush appends the record a register holds to the queue named
// by another register, QueuePop takes the queue's front record into a run of registers, one column
// each (or jumps when the queue is empty). As with row sets, the register naming a queue is only its
// key: its contents are never read or written, and NULL written over it (Null) ends the queue.
#include <algorithm>

#include "engine/types/record_read.hpp"
#include "engine/vdbe/execute_common.hpp"
#include "engine/vdbe/execute_data.hpp"
#include "engine/vdbe/program.hpp"

namespace vantu::core {

using namespace vdbe_detail;

namespace {

RecordQueue* find_queue(ProgramState& state, uint32_t reg) {
  auto it = std::find_if(state.queues.begin(), state.queues.end(), [&](const auto& q) { return q.first == reg; });
  return it == state.queues.end() ? nullptr : &it->second;
}

}  // namespace

InsnResult op_queue_push(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::QueuePush>(insn);
  const std::span<const uint8_t> record = TRY(record_bytes(state.reg(o.record_reg), "QueuePush"));
  RecordQueue* q = find_queue(state, o.queue_reg);
  if (!q) q = &state.queues.emplace_back(o.queue_reg, RecordQueue{}).second;
  TRY(q->push(record));
  return next(state);
}

InsnResult op_queue_pop(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::QueuePop>(insn);
  RecordQueue* q = find_queue(state, o.queue_reg);
  if (!q || q->empty()) return jump(state, o.pc_if_empty);
  auto it = ValueIterator::new_(q->front());
  if (!it) return std::unexpected(as_corrupt(std::move(it).error(), "record"));
  // The columns one by one; those past the record's end are NULL.
  std::optional<NerthError> err;
  for (uint32_t i = 0; i < o.count; ++i) {
    Register& dest = state.reg(o.dest_reg + i);
    ValueRef v;
    if (!it->next_raw(v, err)) v = ValueRef::null();
    if (err) return std::unexpected(as_corrupt(std::move(*err), "record"));
    if (v.is_integer()) {
      dest.set_int(v.as_integer());
    } else {
      if (!dest.is_value()) dest.set_value(Value());
      TRY(dest.value_mut().assign_copy(v));
    }
  }
  q->pop();
  return next(state);
}

}  // namespace vantu::core
