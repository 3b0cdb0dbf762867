// Program run state: construction, reset, parameters and metrics.
#include "engine/vdbe/program_state.hpp"
#include "engine/util/spare_blocks.hpp"
#include "engine/vdbe/sequence_advance.hpp"

#include <algorithm>
#include <memory>
#include <new>

namespace vantu::core {

namespace vdbe_detail {
// The schema mark of a program that moves data alone (execute_txn.cpp): kept from run to run.
const std::shared_ptr<const void>& data_only_schema_mark();
}

namespace {

// The register files and cursor slot lists of destroyed states, emptied with their room kept for
// the next state made on the same thread: a statement prepared and run once makes and drops one of
// each.
using SpareRegisterFile = SpareList<Register, 256>;
using SpareCursorSlots = SpareList<std::shared_ptr<Cursor>, 64>;

}  // namespace

std::string_view active_op_kind_name(ActiveOpKind k) {
  static constexpr std::string_view kNames[] = {
      "None",   "ClearBtree", "Delete",      "Destroy",    "IdxDelete", "IntegrityCheck", "OpenEphemeral",
      "Program", "NewRowid",  "IdxInsert",   "Insert",     "NoConflict", "Column",        "RowId",
      "Transaction", "Attach", "JournalMode", "ParseSchema", "HashBuild", "HashProbe",     "InitCdcVersion",
      "Checkpoint"};
  auto i = static_cast<size_t>(k);
  return i < std::size(kNames) ? kNames[i] : std::string_view("?");
}

void StatementMetrics::merge(const StatementMetrics& o) {
  rows_read = sat_add(rows_read, o.rows_read);
  rows_written = sat_add(rows_written, o.rows_written);
  sort_operations = sat_add(sort_operations, o.sort_operations);
  search_count = (o.search_count > 0 && search_count > INT64_MAX - o.search_count) ? INT64_MAX
                                                                                    : search_count + o.search_count;
  spill_bytes = sat_add(spill_bytes, o.spill_bytes);
  spill_chunks = sat_add(spill_chunks, o.spill_chunks);
  max_chunks_per_partition = std::max(max_chunks_per_partition, o.max_chunks_per_partition);
  max_partition_bytes = std::max(max_partition_bytes, o.max_partition_bytes);
  load_bytes = sat_add(load_bytes, o.load_bytes);
  probes = sat_add(probes, o.probes);
  probe_spill_bytes = sat_add(probe_spill_bytes, o.probe_spill_bytes);
  probe_spill_chunks = sat_add(probe_spill_chunks, o.probe_spill_chunks);
  grace_partitions = sat_add(grace_partitions, o.grace_partitions);
  grace_buffered = sat_add(grace_buffered, o.grace_buffered);
  grace_streamed = sat_add(grace_streamed, o.grace_streamed);
  grace_matches = sat_add(grace_matches, o.grace_matches);
}

ProgramState::ProgramState(size_t registers, size_t cursors, Register* register_room)
    : register_count_(registers), registers_in_room_(register_room != nullptr), cursors_(SpareCursorSlots::take()) {
  if (register_room) {
    std::uninitialized_value_construct_n(register_room, registers);
    registers_ = std::launder(register_room);
  } else {
    heap_registers_ = SpareRegisterFile::take();
    heap_registers_.resize(registers);
    registers_ = heap_registers_.data();
  }
  cursors_.resize(cursors);
}

void* ProgramState::operator new(size_t size) {
  if (size != sizeof(ProgramState)) return ::operator new(size);
  return SpareBlocks<ProgramState, sizeof(ProgramState)>::allocate();
}

void ProgramState::operator delete(void* block, size_t size) noexcept {
  if (size != sizeof(ProgramState)) return ::operator delete(block, size);
  SpareBlocks<ProgramState, sizeof(ProgramState)>::deallocate(block);
}

ProgramState::~ProgramState() {
  drop_sequence_advance(*this);
  // The cursors go before the registers, as the members' own order would have them go.
  SpareCursorSlots::keep(cursors_);
  if (registers_in_room_)
    std::destroy_n(registers_, register_count_);
  else
    SpareRegisterFile::keep(heap_registers_);
}

std::vector<ValueRef> ProgramState::registers_to_ref_values(size_t start, size_t count) const {
  std::vector<ValueRef> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const Register& r = reg(start + i);
    if (r.is_aggregate()) VANTU_PANIC("register holds unexpected value: {}", r.debug_string());
    out.push_back(r.get_value());
  }
  return out;
}

namespace {

// A binding past the bound parameters: the list grows to `index`. Out of line: a statement reset
// between runs binds into room its earlier runs left (see ProgramState::bind_at).
[[gnu::noinline]] void bind_past_end(std::vector<Value>& parameters, size_t index, Value&& v) {
  // The next parameter after the bound ones (bindings in order on a fresh statement) joins the
  // list at once.
  if (index == parameters.size() + 1) {
    parameters.push_back(std::move(v));
    return;
  }
  // Grown one NULL at a time.
  while (parameters.size() < index) parameters.emplace_back();
  parameters[index - 1] = std::move(v);
}

}  // namespace

void ProgramState::bind_at(size_t index, Value&& v) {
  VANTU_ASSERT(index >= 1, "parameter indexes start at 1");
  // Room the statement's earlier runs left (a reset keeps the list at its size): the value is
  // moved in where the NULL stands, with no frame of the growing path around it.
  if (index <= parameters_.size()) [[likely]] {
    parameters_[index - 1] = std::move(v);
    return;
  }
  bind_past_end(parameters_, index, std::move(v));
}

Result<void> ProgramState::bind_copy(size_t index, ValueRef v) {
  VANTU_ASSERT(index >= 1, "parameter indexes start at 1");
  while (parameters_.size() < index) parameters_.emplace_back();
  return parameters_[index - 1].assign_copy(v);
}

void ProgramState::keep_undo_records() {
  for (UndoEntry& e : undo) {
    if (spare_undo_records.size() >= kMaxSpareRecords) break;
    if (e.record && e.record->capacity() > 0 && e.record->capacity() <= kKeptRunBufferBytes)
      spare_undo_records.push_back(std::move(*e.record));
  }
  undo.clear();
}

void ProgramState::clear_bindings() {
  for (Value& p : parameters_) p.assign_null_keeping_buffer(kKeptRunBufferBytes);
}

const Value& ProgramState::parameter(size_t index) const {
  static const Value kNull = Value::null();
  if (index == 0 || index > parameters_.size()) return kNull;
  return parameters_[index - 1];
}

ImmutableRecord ProgramState::take_spare_record() {
  ImmutableRecord r = take_spare_record_to_overwrite();
  r.invalidate();
  return r;
}

namespace {

// The parts of a run state that most runs never fill (hash tables, row sets, sub-program runs, a
// suspended instruction, an undo log, ...), dropped out of line: a short statement's reset only
// tells that they are empty.
[[gnu::noinline]] void clear_run_extras(ProgramState& s) {
  RunExtras* const x = s.extras_if_made();
  if (x) {
    x->hash_tables.clear();
    x->bloom_filters.clear();
  }
  s.spare_accumulators.clear();
  s.rowsets.clear();
  s.queues.clear();
  s.view_changes.clear();
  s.current_collation.reset();
  s.active_op.clear();
  if (x) {
    x->subprograms.clear();
    x->mvcc_savepoints.clear();
  }
  s.undo.clear();
  if (x) x->capture_to_install.reset();
}

bool has_run_extras(const ProgramState& s) {
  // The extras' Once marks are cleared by reset itself (a program with a Once fills them on every
  // run); the rest of the block only when something in it was filled.
  const RunExtras* const x = s.extras_if_made();
  return (x && (!x->hash_tables.empty() || !x->bloom_filters.empty() || !x->subprograms.empty() ||
                !x->mvcc_savepoints.empty() || x->capture_to_install)) ||
         !s.spare_accumulators.empty() || !s.rowsets.empty() || !s.queues.empty() || !s.view_changes.empty() || s.current_collation ||
         !s.active_op.is_empty() || !s.undo.empty();
}

}  // namespace

void ProgramState::reset() {
  // Most registers of a short program are NULL already (or never written): only the others are
  // cleared (a NULL keeps no subtype either). A text or blob leaves its buffer with the NULL and a
  // record's buffer joins the spare ones, so that the next run writes the same columns and rows
  // without allocating; a large one is given back. A spare record keeps its bytes: the next run's
  // record of the same size is written over them without growing (and zero-filling) the payload.
  // The registers are walked from the last, so that the spare records are taken (from the back)
  // in register order: a program that builds its records in that order gets each one the buffer
  // of the same record of the previous run, mostly of the same size already.
  // The file's base is read once: the releases below call out of line, which would otherwise make
  // every step load it again from the state.
  Register* const first = registers_;
  for (Register* p = first + register_count_; p != first;) {
    Register& r = *--p;
    if (r.is_null() && r.value().subtype() == TextSubtype::Text) continue;
    if (r.is_record() && spare_records_.size() < kMaxSpareRecords && r.record().capacity() <= kKeptRunBufferBytes)
      spare_records_.push_back(std::move(r.record_mut()));
    r.set_null_keeping_buffer(kKeptRunBufferBytes);
  }
  for (auto& c : cursors_)
    if (c) c.reset();
  if (has_run_extras(*this)) clear_run_extras(*this);
  // Kept at the program's size with every bit cleared: op_once sizes it only when it differs, and
  // refilling it from empty takes a slow insert of bits every run. Cleared here, not with the
  // extras above: a program with a Once fills it on every run.
  if (RunExtras* const x = extras_if_made(); x && !x->once_seen.empty())
    std::fill(x->once_seen.begin(), x->once_seen.end(), false);
  now_unix_ms.reset();
  pc = 0;
  last_compare = 0;
  fk_immediate_violations = 0;
  deferred_fk_at_start = 0;
  n_change = 0;
  result_row_start = 0;
  result_row_count = 0;
  counted_active = false;
  wrote = false;
  undo_active = false;
  undo_complete = true;
  undo_other_complete = true;
  undo_paged_gap = false;
  if (schema_mark && schema_mark != vdbe_detail::data_only_schema_mark()) schema_mark.reset();
  metrics = StatementMetrics{};
  runs_again = true;
}

}  // namespace vantu::core
