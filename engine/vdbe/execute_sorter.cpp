// Handlers of the sorter instructions: SorterOpen, SorterInsert, SorterSort, SorterNext,
// SorterData, SorterCompare, and ResetSorter (which empties an ephemeral table; a sorter cannot
// be reset). A sorter cursor lives in its slot from SorterOpen until the slot is replaced or the
// program's cursors are released; every instruction that returned pending I/O runs again and the
// sorter resumes where it stopped.
#include <fmt/format.h>

#include "engine/io/memory.hpp"
#include "engine/storage/pager/pager.hpp"
#include "engine/types/record_read.hpp"
#include "engine/vdbe/cursor.hpp"
#include "engine/vdbe/execute_common.hpp"
#include "engine/vdbe/program.hpp"
#include "engine/vdbe/sorter/sorter.hpp"

namespace vantu::core {

using namespace vdbe_detail;
using storage::pager::DatabaseHeader;

namespace {

[[gnu::always_inline]] inline Sorter& sorter_at(ProgramState& state, CursorID id) {
  auto& slot = state.cursor_slot(id);
  VANTU_ASSERT(slot && slot->kind == Cursor::Kind::Sorter && slot->sorter, "Cursor is not a sorter cursor");
  return *slot->sorter;
}

// The memory this thread's sorters take their buffers from and give back to, kept between
// statements (see SortMemory): a sort of a few thousand rows after another no longer faults its
// pages in afresh. Per thread, as the allocator's own caches are; a sorter that outlives its
// thread's use keeps it alive.
const std::shared_ptr<SortMemory>& thread_sort_memory() {
  thread_local const std::shared_ptr<SortMemory> memory = std::make_shared<SortMemory>();
  return memory;
}

void dec_search(ProgramState& state) {
  if (state.metrics.search_count > INT64_MIN) --state.metrics.search_count;
}

}  // namespace

InsnResult op_sorter_open(const Program& program, ProgramState& state, const Insn& insn,
                          const std::shared_ptr<Pager>& pager) {
  const auto& o = operands<insn::SorterOpen>(insn);
  uint64_t page_size = 4096;
  std::shared_ptr<IO> io;
  if (pager) {
    io = pager->io();
    auto ps = pager->with_header([](const DatabaseHeader& h) { return uint64_t(h.page_size.get()); });
    if (ps && ps->is_io()) return InsnFunctionStepResult::IO(std::move(*ps).take_io());
    if (ps && ps->is_done() && ps->value() != 0) page_size = ps->value();
  }
  const ConnectionCounters& conn = program.connection();
  uint64_t budget = Sorter::budget_for_cache_size(conn.cache_size, page_size);

  std::vector<KeyInfo> infos;
  infos.reserve(o.order_collations_nulls.size());
  for (const SorterKey& k : o.order_collations_nulls)
    infos.push_back(KeyInfo{k.order, k.collation.value_or(CollationSeq::Binary()), k.nulls});

  SortComparators comparators(infos.size());
  for (size_t i = 0; i < infos.size(); ++i) {
    if (i < o.comparators.size() && o.comparators[i]) {
      comparators[i] = TRY(make_sort_comparator(*o.comparators[i]));
    } else if (infos[i].collation.kind() == CollationSeq::Kind::Custom) {
      if (!conn.collation_comparator)
        return make_error(NerthError::ParseError("no such collation sequence: " + infos[i].collation.name()));
      comparators[i] = TRY(conn.collation_comparator(infos[i].collation));
    }
  }
  TempStore temp_store;
  switch (conn.temp_store) {
    case 0: temp_store = TempStore::Default; break;
    case 1: temp_store = TempStore::File; break;
    case 2: temp_store = TempStore::Memory; break;
    default: VANTU_PANIC(" Invalid TempStore discriminant: {}", conn.temp_store);
  }
  if (!io) io = std::make_shared<MemoryIO>();
  auto sorter = std::make_shared<Sorter>(std::move(infos), std::move(comparators), budget,
                                         static_cast<size_t>(page_size), std::move(io), temp_store,
                                         thread_sort_memory());
  state.cursor_slot(o.cursor_id) = Cursor::new_sorter(std::move(sorter));
  return next(state);
}

namespace {

// The record of `count` registers from `start` into the sorter, as MakeRecord of them (without
// affinities) would make it, written straight into the sorter's buffer from the registers.
[[gnu::noinline]] InsnResult sorter_insert_registers(ProgramState& state, const insn::SorterInsert& o) {
  (void)state.reg(o.start_reg + o.count - 1);  // bounds check of the whole run
  const auto regs = std::span<const Register>(state.registers()).subspan(o.start_reg, o.count);
  Sorter& sorter = sorter_at(state, o.cursor_id);
  VDBE_IO(sorter.insert_registers(regs));
  return next(state);
}

}  // namespace

InsnResult op_sorter_insert(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::SorterInsert>(insn);
  if (o.count != 0) return sorter_insert_registers(state, o);
  const Register& r = state.reg(o.record_reg);
  VANTU_ASSERT(r.is_record(), "internal error: entered unreachable code: SorterInsert on non-record register");
  Sorter& sorter = sorter_at(state, o.cursor_id);
  VDBE_IO(sorter.insert(r.record().get_payload()));
  return next(state);
}

InsnResult op_sorter_sort(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::SorterSort>(insn);
  Sorter& sorter = sorter_at(state, o.cursor_id);
  if (!sorter.has_rows()) {
    dec_search(state);
    return jump(state, o.pc_if_empty);
  }
  VDBE_IO(sorter.sort());
  state.metrics.sort_operations = StatementMetrics::sat_add(state.metrics.sort_operations, 1);
  dec_search(state);
  return next(state);
}

InsnResult op_sorter_next(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::SorterNext>(insn);
  Sorter& sorter = sorter_at(state, o.cursor_id);
  if (!sorter.next_in_memory()) VDBE_IO(sorter.next());
  if (!sorter.current()) return next(state);
  if (state.metrics.search_count < INT64_MAX) ++state.metrics.search_count;
  return jump(state, o.pc_if_next);
}

InsnResult op_sorter_data(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::SorterData>(insn);
  Sorter& sorter = sorter_at(state, o.cursor_id);
  if (!sorter.current()) return next(state);
  // The record's bytes lie in the sorter's buffer or a run's read buffer: they are copied once,
  // straight into the register. A register already holding a record takes them into its own
  // buffer (no allocation per row); a pseudo cursor reading it notices the new row by its header
  // bytes.
  const std::span<const uint8_t> bytes = *sorter.current();
  auto put = [&](size_t reg) -> Result<void> {
    Register& r = state.reg(reg);
    if (r.is_record()) {
      ImmutableRecord& rec = r.record_mut();
      rec.invalidate();
      return rec.start_serialization(bytes);
    }
    ImmutableRecord rec;
    TRY(rec.start_serialization(bytes));
    r = Register(std::move(rec));
    return {};
  };
  TRY(put(o.dest_reg));
  auto& pseudo = state.cursor_slot(o.pseudo_cursor);
  VANTU_ASSERT(pseudo && pseudo->kind == Cursor::Kind::Pseudo, "Cursor is not a pseudo cursor");
  if (pseudo->pseudo_reg != o.dest_reg) TRY(put(pseudo->pseudo_reg));
  pseudo->null_row = false;
  return next(state);
}

InsnResult op_sorter_compare(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::SorterCompare>(insn);
  const Register& r = state.reg(o.sorted_record_reg);
  if (!r.is_record()) return make_error(NerthError::InternalError("Sorted record must be a record"));
  const ImmutableRecord& mine = r.record();
  size_t n_mine = std::min<size_t>(o.num_regs, mine.column_count());
  std::vector<ValueRef> left = TRY(mine.get_values_range(0, n_mine));
  Sorter& sorter = sorter_at(state, o.cursor_id);
  if (!sorter.current()) return make_error(NerthError::InternalError("Sorter must have a record"));
  const std::span<const uint8_t> cur = *sorter.current();
  size_t n_cur = std::min<size_t>(o.num_regs, record::column_count(cur));
  std::vector<ValueRef> right = TRY(record::values_range(cur, 0, n_cur));
  // A key holding NULL never counts as equal.
  for (ValueRef v : right)
    if (v.is_null()) return jump(state, o.pc_when_nonequal);
  const auto& infos = sorter.key_infos();
  size_t n = std::min({infos.size(), left.size(), right.size()});
  for (size_t i = 0; i < n; ++i)
    if (apply_sort_order(compare_immutable_single(left[i], right[i], infos[i].collation), infos[i].sort_order) != 0)
      return jump(state, o.pc_when_nonequal);
  return next(state);
}

InsnResult op_reset_sorter(const Program& program, ProgramState& state, const Insn& insn,
                           const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::ResetSorter>(insn);
  const CursorDesc& desc = program.cursor_desc(o.cursor_id);
  auto& slot = state.cursor_slot(o.cursor_id);
  VANTU_ASSERT(slot != nullptr, "cursor {} is not open", o.cursor_id);
  switch (desc.kind) {
    case CursorDesc::Kind::BTreeTable: {
      VANTU_ASSERT(slot->is_btree() && slot->btree, "Cursor is not a btree cursor");
      VDBE_IO(slot->btree->clear_btree());
      return next(state);
    }
    case CursorDesc::Kind::Sorter:
      return make_error(NerthError::InternalError("ResetSorter is not supported for sorter cursors"));
    default: break;
  }
  static constexpr const char* kNames[] = {"BTreeTable", "BTreeIndex", "Pseudo", "Sorter",
                                           "VirtualTable", "MaterializedView", "IndexMethod"};
  return make_error(NerthError::InternalError(fmt::format("ResetSorter is not supported for {}",
                                                          kNames[static_cast<size_t>(desc.kind)])));
}

}  // namespace vantu::core
