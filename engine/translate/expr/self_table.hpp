// The self-table context: the table whose row the expressions of generated columns, CHECK
// constraints and expression indexes read as their own (column references with table id 0).
// Either a query's table references with the table's id in them, or the registers holding a row
// being written (one per column, or a first register laid out as the table's record).
//
// Scopes nest: with_self_table_context installs one for the length of a call and restores the
// previous one, whether the call succeeded or not. The scope in force belongs to the compiling
// thread (a Resolver and its forks are used by one thread).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "engine/error.hpp"
#include "engine/translate/plan/plan.hpp"

namespace vantu::core {

struct SelfTableContext {
  // Table-references form.
  std::shared_ptr<const plan::TableReferences> tables;
  size_t table_id = 0;
  // Register form.
  std::shared_ptr<const schema::BTreeTable> table;
  std::optional<uint32_t> first_reg;          // laid out by the table's logical-to-physical map
  std::vector<uint32_t> column_regs;          // or one register per column
  std::optional<size_t> rowid_alias_column;   // this column reads `rowid_reg`
  std::optional<uint32_t> rowid_reg;
};

struct SelfTableScope {
  SelfTableContext context;
  std::shared_ptr<const std::vector<Affinity>> column_affinities;  // none for non-B-tree tables
  static SelfTableScope make(SelfTableContext ctx);
};

// Runs `fn` with `ctx` in force (or unchanged when none is given).
Result<uint32_t> with_self_table_context(const std::optional<SelfTableContext>& ctx,
                                         const std::function<Result<uint32_t>()>& fn);
// The scope in force, if any.
const SelfTableScope* current_self_table_scope();

}  // namespace vantu::core
