// MergeOperator: re-keys the changes of both inputs of UNION and UNION ALL.
#include "engine/incremental/merge_operator.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

#include "engine/assert.hpp"
#include "engine/io/siphash.hpp"

namespace vantu::core::incremental {

namespace {

void put_le64(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = uint8_t(v >> (8 * i));
}

// The values with every float that holds an integer exactly replaced by that integer.
std::vector<Value> normalized(const std::vector<Value>& values) {
  std::vector<Value> out;
  out.reserve(values.size());
  for (const Value& v : values) {
    if (v.is_float()) {
      const double f = v.as_float_raw();
      if (f >= -9223372036854775808.0 && f < 9223372036854775808.0 && double(int64_t(f)) == f) {
        out.push_back(Value::integer(int64_t(f)));
        continue;
      }
    }
    out.push_back(v);
  }
  return out;
}

}  // namespace

std::string MergeOperator::fmt() const {
  std::string mode = mode_.is_all() ? ::fmt::format("All {{ left_table: \"{}\", right_table: \"{}\" }}",
                                                     std::get<UnionMode::All>(mode_.mode).left_table,
                                                     std::get<UnionMode::All>(mode_.mode).right_table)
                                    : std::string("Distinct");
  return ::fmt::format("MergeOperator {{ operator_id: {}, union_mode: {}, seen_rows: {} }}", operator_id_, mode,
                       seen_rows_.size());
}

uint64_t MergeOperator::key_of(const HashableRow& row, int side) const {
  if (const auto* all = std::get_if<UnionMode::All>(&mode_.mode)) {
    const std::string& name = side == 0 ? all->left_table : all->right_table;
    std::string named = name;
    named += char(0xFF);
    const uint64_t name_hash =
        siphash13(0, 0, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(named.data()), named.size()));
    std::array<uint8_t, 17> buf{};
    put_le64(buf.data(), name_hash);
    put_le64(buf.data() + 8, uint64_t(row.rowid()));
    buf[16] = uint8_t(side);
    return siphash13(0, 0, buf);
  }
  HashableRow keyed(0, normalized(row.values()));
  uint64_t key = 0;
  for (int i = 8; i < 16; ++i) key = key << 8 | keyed.cached_hash().bytes()[size_t(i)];
  return key;
}

int64_t MergeOperator::rowid_for(const HashableRow& row, int side) {
  Identity id{0, 0, Hash128()};
  if (mode_.is_all()) {
    id.side = side;
    id.rowid = row.rowid();
  } else {
    id.side = 2;
    id.hash = HashableRow(0, normalized(row.values())).cached_hash();
  }
  if (auto it = seen_rows_.find(id); it != seen_rows_.end()) return it->second;
  int64_t rowid = int64_t(key_of(row, side) & uint64_t(INT64_MAX));
  if (rowid == 0) rowid = 1;
  // Another identity holds this rowid (a 64-bit collision): take the next free one.
  while (taken_.contains(rowid)) rowid = rowid == INT64_MAX ? 1 : rowid + 1;
  seen_rows_.emplace(id, rowid);
  taken_.emplace(rowid, id);
  return rowid;
}

Delta MergeOperator::rekey(Delta input, int side) {
  Delta out;
  out.changes.reserve(input.changes.size());
  for (auto& [row, weight] : input.changes) {
    const int64_t rowid = rowid_for(row, side);
    out.changes.emplace_back(HashableRow(rowid, row.values()), weight);
  }
  return out;
}

Result<IOResult<Delta>> MergeOperator::eval(EvalState& state, DbspStateCursors&) {
  if (state.is<EvalState::Done>()) return IOResult<Delta>::Done(Delta{});
  VANTU_ASSERT(state.is<EvalState::Init>(), "internal error: entered unreachable code: MergeOperator only handles Init state");
  DeltaPair pair = std::move(state.as<EvalState::Init>().deltas);
  state.set_done();
  Delta out = rekey(std::move(pair.left), 0);
  out.extend(rekey(std::move(pair.right), 1));
  return IOResult<Delta>::Done(std::move(out));
}

Result<IOResult<Delta>> MergeOperator::commit(DeltaPair deltas, DbspStateCursors&) {
  Delta out = rekey(std::move(deltas.left), 0);
  out.extend(rekey(std::move(deltas.right), 1));
  return IOResult<Delta>::Done(std::move(out));
}

}  // namespace vantu::core::incremental
