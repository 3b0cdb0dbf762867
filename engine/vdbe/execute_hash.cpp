// Handlers of the DISTINCT hash set: HashDistinct (continue with a new key, jump on a duplicate),
// HashClear (empty a table that exists) and HashClose (drop it). Tables live in the program
// state's registry from the first HashDistinct that names them until HashClose or a reset.
#include "engine/vdbe/execute_common.hpp"
#include "engine/vdbe/hash_table.hpp"
#include "engine/vdbe/program.hpp"

namespace vantu::core {

using namespace vdbe_detail;

namespace {

std::shared_ptr<HashTable>* find_table(ProgramState& state, uint32_t id) {
  for (auto& [tid, table] : state.hash_tables)
    if (tid == id) return &table;
  return nullptr;
}

}  // namespace

InsnResult op_hash_distinct(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  const HashDistinctData& d = operands<insn::HashDistinct>(insn).data;
  auto* slot = find_table(state, d.hash_table_id);
  if (!slot) {
    std::vector<CollationSeq> collations;
    for (const auto& c : d.collations) collations.push_back(c.value_or(CollationSeq::Binary()));
    state.hash_tables.emplace_back(d.hash_table_id, std::make_shared<HashTable>(std::move(collations)));
    slot = &state.hash_tables.back().second;
  }
  state.distinct_keys.clear();
  for (uint32_t i = 0; i < d.num_keys; ++i) {
    const Register& r = state.reg(d.key_start_reg + i);
    VANTU_ASSERT(!r.is_aggregate(), "register holds unexpected value: aggregate");
    state.distinct_keys.push_back(r.get_value().to_owned());
  }
  std::vector<ValueRef> views;
  views.reserve(state.distinct_keys.size());
  for (const Value& v : state.distinct_keys) views.push_back(v.as_ref());
  bool is_new = TRY((*slot)->insert_distinct(views));
  return is_new ? next(state) : jump(state, d.target_pc);
}

InsnResult op_hash_clear(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  if (auto* t = find_table(state, operands<insn::HashClear>(insn).hash_table_id)) (*t)->clear();
  return next(state);
}

InsnResult op_hash_close(const Program&, ProgramState& state, const Insn& insn, const std::shared_ptr<Pager>&) {
  uint32_t id = operands<insn::HashClose>(insn).hash_table_id;
  std::erase_if(state.hash_tables, [&](const auto& e) { return e.first == id; });
  return next(state);
}

}  // namespace vantu::core
