// Handlers of the hash tables of a run.
//
// DISTINCT: HashDistinct (continue with a new key, jump on a duplicate). A count(DISTINCT x) set
// made with count_at_end may, past its budget, jump for keys it has not told apart;
// HashDistinctCount adds the distinct ones among them to the count accumulator at the group's end.
// Joins: HashBuild stores the build cursor's current row (its rowid, key registers and payload
// registers); HashBuildFinalize ends the build; HashProbe finds the first row whose keys equal the
// probe key registers (jump when none) and HashNext the following ones; HashMarkMatched,
// HashResetMatched, HashScanUnmatched and HashNextUnmatched serve outer joins. A matched row's
// rowid goes to dest_reg and its payload to the payload registers.
// Both: HashClear empties a table that exists, HashClose drops it.
// A handler whose table operation waits for the spill file answers IO and runs again once the I/O
// is done; the operation took nothing from it in the meantime (the rows are read from the
// registers again). Tables live in the program
// state's registry from the first HashBuild or HashDistinct that names them until HashClose or a
// reset.
#include <fmt/format.h>

#include <memory>
#include <typeinfo>

#include "engine/storage/pager/pager.hpp"
#include "engine/vdbe/aggregate.hpp"
#include "engine/vdbe/bloom_filter.hpp"
#include "engine/vdbe/execute_data.hpp"
#include "engine/vdbe/hash_table.hpp"
#include "engine/vdbe/program.hpp"

namespace vantu::core {

using namespace vdbe_detail;

namespace {

std::shared_ptr<HashTable>* find_table(ProgramState& state, uint32_t id) {
  RunExtras* x = state.extras_if_made();
  if (!x) return nullptr;
  for (auto& [tid, table] : x->hash_tables)
    if (tid == id) return &table;
  return nullptr;
}

NerthError table_not_found(uint32_t id) {
  return NerthError::InternalError(fmt::format("Hash table not found with ID: {}", id));
}

Value register_value(ProgramState& state, uint32_t reg) {
  const Register& r = state.reg(reg);
  VANTU_ASSERT(!r.is_aggregate(), "register holds unexpected value: aggregate");
  return r.get_value().to_owned();
}

// Views of a run of key registers, on the stack for the usual few keys. The registers stay as they
// are while the handler runs (and while its table waits for I/O), so nothing is copied. The inline
// slots are left unset until written: a probe made for each row pays only for the keys it has.
class KeyViews {
 public:
  VANTU_HOT KeyViews(ProgramState& state, uint32_t start, uint32_t count) : count_(count) {
    ValueRef* out = views_;
    if (count > kInline) {
      heap_ = std::make_unique<ValueRef[]>(count);
      out = heap_.get();
    }
    for (uint32_t i = 0; i < count; ++i) {
      const Register& r = state.reg(start + i);
      VANTU_ASSERT(!r.is_aggregate(), "register holds unexpected value: aggregate");
      out[i] = r.get_value();
    }
  }
  KeyViews(const KeyViews&) = delete;
  KeyViews& operator=(const KeyViews&) = delete;
  std::span<const ValueRef> span() const { return {heap_ ? heap_.get() : views_, count_}; }

 private:
  static constexpr size_t kInline = 8;
  union {
    ValueRef views_[kInline];
  };
  std::unique_ptr<ValueRef[]> heap_;
  size_t count_;
};

// Writes a stored row: its rowid into dest_reg and its payload values into the payload registers.
void write_entry(ProgramState& state, const HashEntry& e, uint32_t dest_reg, std::optional<uint32_t> payload_dest_reg,
                 uint32_t num_payload) {
  state.reg(dest_reg).set_int(e.rowid);
  if (!payload_dest_reg) return;
  for (size_t i = 0; i < num_payload && i < e.payload_values.size(); ++i) {
    Register& r = state.reg(*payload_dest_reg + static_cast<uint32_t>(i));
    // A value register takes the copy into its own text or blob buffer when large enough: a row
    // matched on every probe allocates once, not per match.
    if (r.is_value()) r.value_mut() = e.payload_values[i];
    else r.set_value(e.payload_values[i]);
  }
}

std::vector<CollationSeq> collations_of(const std::vector<std::optional<CollationSeq>>& cs) {
  std::vector<CollationSeq> out;
  for (const auto& c : cs) out.push_back(c.value_or(CollationSeq::Binary()));
  return out;
}

// A DISTINCT's keys are held packed up to half this many bytes, then go on in pages behind a
// cache of this size: its memory stays within a couple of megabytes however many keys it sees.
constexpr size_t kDistinctBudget = 1536 * 1024;

// The memory budget and spill file of a new table: unlimited (never spilling) when the
// connection keeps temporary files in memory.
void spill_settings(HashTableConfig& config, const Program& program, const std::shared_ptr<Pager>& pager,
                    size_t budget) {
  const uint8_t raw = program.connection().temp_store & 0x7f;
  VANTU_ASSERT(raw < 3, " Invalid TempStore discriminant: {}", raw);
  const auto store = static_cast<TempStore>(raw);
  config.temp_store = store;
  if (store == TempStore::Memory || !pager) return;
  config.mem_budget = budget;
  config.io = pager->io();
}

}  // namespace

InsnResult op_hash_distinct(const Program& program, ProgramState& state, const Insn& insn,
                            const std::shared_ptr<Pager>& pager) {
  const HashDistinctData& d = operands<insn::HashDistinct>(insn).data;
  auto* slot = find_table(state, d.hash_table_id);
  if (!slot) {
    HashTableConfig config;
    config.collations = collations_of(d.collations);
    config.count_at_end = d.count_at_end && d.num_keys == 1;
    spill_settings(config, program, pager, kDistinctBudget);
    auto& tables = state.extras().hash_tables;
    tables.emplace_back(d.hash_table_id, std::make_shared<HashTable>(std::move(config)));
    slot = &tables.back().second;
  }
  const KeyViews keys(state, d.key_start_reg, d.num_keys);
  bool is_new = VDBE_IO((*slot)->insert_distinct(keys.span()));
  return is_new ? next(state) : jump(state, d.target_pc);
}

InsnResult op_hash_distinct_count(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::HashDistinctCount>(insn);
  auto* slot = find_table(state, o.hash_table_id);
  if (!slot) return next(state);
  const int64_t extra = VDBE_IO((*slot)->counted_extra());
  if (extra == 0) return next(state);
  // The group's first key was answered new and stepped: the accumulator is a count's.
  AggContext* acc = state.reg(o.acc_reg).agg_if_any();
  if (!acc || typeid(*acc) != typeid(BuiltinAggContext))
    return std::unexpected(NerthError::InternalError(
        fmt::format("HashDistinctCount: register {} does not hold a count accumulator", o.acc_reg)));
  static_cast<BuiltinAggContext*>(acc)->num.n += extra;
  return next(state);
}

InsnResult op_hash_build(const Program& program, ProgramState& state, const Insn& insn,
                         const std::shared_ptr<Pager>& pager) {
  const HashBuildData& d = operands<insn::HashBuild>(insn).data;
  auto* slot = find_table(state, d.hash_table_id);
  if (!slot) {
    for (const auto& c : d.collations)
      if (c && c->kind() == CollationSeq::Kind::Custom)
        return std::unexpected(NerthError::InternalError("custom collations are not supported by hash tables"));
    HashTableConfig config;
    config.collations = collations_of(d.collations);
    config.track_matched = d.track_matched;
    spill_settings(config, program, pager, static_cast<size_t>(d.mem_budget));
    auto& tables = state.extras().hash_tables;
    tables.emplace_back(d.hash_table_id, std::make_shared<HashTable>(std::move(config)));
    slot = &tables.back().second;
  }
  // The rowid first: the registers are read only once the cursor has answered.
  Cursor& c = cursor_at(state, d.cursor_id);
  if (!c.is_btree()) return std::unexpected(NerthError::InternalError("HashBuild: unsupported cursor type"));
  std::optional<int64_t> rowid;
  if (c.deferred_rowid) rowid = *c.deferred_rowid;
  else if (c.btree->has_record()) rowid = VDBE_IO(c.btree->rowid());
  if (!rowid) return std::unexpected(NerthError::InternalError("HashBuild: cursor has no rowid"));
  std::vector<Value> keys, payload;
  keys.reserve(d.num_keys);
  for (uint32_t i = 0; i < d.num_keys; ++i) keys.push_back(register_value(state, d.key_start_reg + i));
  if (d.payload_start_reg) {
    payload.reserve(d.num_payload);
    for (uint32_t i = 0; i < d.num_payload; ++i) payload.push_back(register_value(state, *d.payload_start_reg + i));
  }
  VDBE_IO((*slot)->insert(*rowid, std::move(keys), std::move(payload)));
  return next(state);
}

InsnResult op_hash_build_finalize(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  if (auto* t = find_table(state, operands<insn::HashBuildFinalize>(insn).hash_table_id)) VDBE_IO((*t)->finalize_build());
  return next(state);
}

InsnResult op_hash_probe(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::HashProbe>(insn);
  auto* slot = find_table(state, o.hash_table_id);
  if (!slot) return jump(state, o.target_pc);
  const KeyViews keys(state, o.key_start_reg, o.num_keys);
  if (o.probe_rowid_reg) {
    const Register& r = state.reg(*o.probe_rowid_reg);
    if (r.get_value().is_integer() && VDBE_IO((*slot)->defer_if_spilled(keys.span(), r.get_value().as_integer())))
      return jump(state, o.deferred_pc);
  }
  const HashEntry* e = VDBE_IO((*slot)->probe(keys.span()));
  if (!e) return jump(state, o.target_pc);
  std::optional<uint32_t> payload;
  if (o.payload_dest_reg) payload = *o.payload_dest_reg;
  write_entry(state, *e, o.dest_reg, payload, o.num_payload);
  return next(state);
}

InsnResult op_hash_next(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::HashNext>(insn);
  auto* slot = find_table(state, o.hash_table_id);
  if (!slot) return std::unexpected(table_not_found(o.hash_table_id));
  const HashEntry* e = (*slot)->next_match();
  if (!e) return jump(state, o.target_pc);
  write_entry(state, *e, o.dest_reg, o.payload_dest_reg, o.num_payload);
  return next(state);
}

InsnResult op_hash_mark_matched(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  if (auto* t = find_table(state, operands<insn::HashMarkMatched>(insn).hash_table_id)) (*t)->mark_current_matched();
  return next(state);
}

InsnResult op_hash_reset_matched(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  if (auto* t = find_table(state, operands<insn::HashResetMatched>(insn).hash_table_id)) (*t)->begin_probe_pass();
  return next(state);
}

InsnResult op_hash_scan_unmatched(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::HashScanUnmatched>(insn);
  auto* slot = find_table(state, o.hash_table_id);
  if (!slot) return jump(state, o.target_pc);
  (*slot)->begin_unmatched();
  const HashEntry* e = VDBE_IO((*slot)->next_unmatched());
  if (!e) return jump(state, o.target_pc);
  write_entry(state, *e, o.dest_reg, o.payload_dest_reg, o.num_payload);
  return next(state);
}

InsnResult op_hash_next_unmatched(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::HashNextUnmatched>(insn);
  auto* slot = find_table(state, o.hash_table_id);
  if (!slot) return std::unexpected(table_not_found(o.hash_table_id));
  const HashEntry* e = VDBE_IO((*slot)->next_unmatched());
  if (!e) return jump(state, o.target_pc);
  write_entry(state, *e, o.dest_reg, o.payload_dest_reg, o.num_payload);
  return next(state);
}

// The grace pass: after a probe loop, the partitions whose probe rows were set aside, one at a
// time (jump when there is none).
InsnResult op_hash_grace_init(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::HashGraceInit>(insn);
  auto* slot = find_table(state, o.hash_table_id);
  if (!slot || !(*slot)->grace_begin()) return jump(state, o.target_pc);
  return next(state);
}

InsnResult op_hash_grace_load_partition(const Program&, ProgramState& state, const Insn& insn,
                                        const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::HashGraceLoadPartition>(insn);
  auto* slot = find_table(state, o.hash_table_id);
  if (!slot) return std::unexpected(table_not_found(o.hash_table_id));
  return VDBE_IO((*slot)->grace_load_current_partition()) ? next(state) : jump(state, o.target_pc);
}

// The next set-aside probe row of the partition: its keys into the key registers, its rowid into
// probe_rowid_dest.
InsnResult op_hash_grace_next_probe(const Program&, ProgramState& state, const Insn& insn,
                                    const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::HashGraceNextProbe>(insn);
  auto* slot = find_table(state, o.hash_table_id);
  if (!slot) return std::unexpected(table_not_found(o.hash_table_id));
  const HashEntry* e = (*slot)->grace_next_probe();
  if (!e) return jump(state, o.target_pc);
  for (size_t i = 0; i < o.num_keys && i < e->key_values.size(); ++i)
    state.reg(uint32_t{o.key_start_reg} + static_cast<uint32_t>(i)).set_value(e->key_values[i]);
  state.reg(o.probe_rowid_dest).set_int(e->rowid);
  return next(state);
}

InsnResult op_hash_grace_advance_partition(const Program&, ProgramState& state, const Insn& insn,
                                           const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::HashGraceAdvancePartition>(insn);
  auto* slot = find_table(state, o.hash_table_id);
  if (!slot) return std::unexpected(table_not_found(o.hash_table_id));
  return (*slot)->grace_advance_partition() ? next(state) : jump(state, o.target_pc);
}

InsnResult op_filter_add(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::FilterAdd>(insn);
  std::shared_ptr<BloomFilter>* f = nullptr;
  auto& filters = state.extras().bloom_filters;
  for (auto& [id, filter] : filters)
    if (id == o.cursor_id) f = &filter;
  if (!f) {
    filters.emplace_back(o.cursor_id, std::make_shared<BloomFilter>());
    f = &filters.back().second;
  }
  std::vector<ValueRef> keys;
  for (uint32_t i = 0; i < o.num_keys; ++i) {
    const Register& r = state.reg(o.key_reg + i);
    VANTU_ASSERT(!r.is_aggregate(), "register holds unexpected value: aggregate");
    keys.push_back(r.get_value());
  }
  if (keys.size() == 1) (*f)->insert_value(keys[0]);
  else (*f)->insert_values(keys);
  return next(state);
}

InsnResult op_filter(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const auto& o = operands<insn::Filter>(insn);
  const BloomFilter* f = nullptr;
  if (const RunExtras* x = state.extras_if_made())
    for (auto& [id, filter] : x->bloom_filters)
      if (id == o.cursor_id) f = filter.get();
  if (!f) return next(state);
  std::vector<ValueRef> keys;
  for (uint32_t i = 0; i < o.num_keys; ++i) {
    const Register& r = state.reg(o.key_reg + i);
    VANTU_ASSERT(!r.is_aggregate(), "register holds unexpected value: aggregate");
    keys.push_back(r.get_value());
  }
  const bool maybe = keys.size() == 1 ? f->contains_value(keys[0]) : f->contains_values(keys);
  return maybe ? next(state) : jump(state, o.target_pc);
}

InsnResult op_hash_clear(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  if (auto* t = find_table(state, operands<insn::HashClear>(insn).hash_table_id)) (*t)->clear();
  return next(state);
}

InsnResult op_hash_close(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  uint32_t id = operands<insn::HashClose>(insn).hash_table_id;
  if (RunExtras* x = state.extras_if_made()) std::erase_if(x->hash_tables, [&](const auto& e) { return e.first == id; });
  return next(state);
}

}  // namespace vantu::core
