// IncrementalView population: one generated SELECT per base table, every row read merged into the
// view as an insertion (view.hpp).
#include <fmt/format.h>

#include "engine/incremental/view.hpp"
#include "engine/schema/table.hpp"
#include "engine/vdbe/program.hpp"
#include "parser/render/fmt.hpp"

namespace vantu::core::incremental {

Result<std::vector<std::string>> IncrementalView::generate_populate_queries(
    const std::vector<TableHandle>& tables, const std::map<std::string, std::string>& table_aliases,
    const std::map<std::string, std::string>& qualified_table_names, const TableConditions& table_conditions) {
  if (tables.empty()) return std::unexpected(NerthError::ParseError("No tables to populate from"));
  std::vector<std::string> queries;
  for (const TableHandle& t : tables) {
    const std::string select_list = t->rowid_alias_position() ? "*" : "*, rowid";
    std::string filter;
    auto cond = table_conditions.find(t->name);
    if (cond != table_conditions.end() && !cond->second.empty() &&
        std::all_of(cond->second.begin(), cond->second.end(), [](const auto& c) { return c.has_value(); })) {
      const auto& list = cond->second;
      if (list.size() == 1) {
        filter = fmt::format("{}", unqualify_expression(*list[0], t->name, table_aliases));
      } else {
        for (size_t i = 0; i < list.size(); ++i) {
          filter += fmt::format("{}({})", i ? " OR " : "", unqualify_expression(*list[i], t->name, table_aliases));
        }
      }
    }
    auto q = qualified_table_names.find(t->name);
    const std::string table_ref = q != qualified_table_names.end() ? q->second : t->name;
    std::string sql = "SELECT " + select_list + " FROM " + table_ref;
    if (!filter.empty()) sql += " WHERE " + filter;
    queries.push_back(std::move(sql));
  }
  return queries;
}

Result<IOResult<void>> IncrementalView::process_one_row(int64_t rowid, std::vector<Value> values, size_t table_idx,
                                                        const std::shared_ptr<storage::pager::Pager>& pager) {
  Delta delta;
  delta.push(HashableRow(rowid, std::move(values)), 1);
  std::map<std::string, Delta> changes;
  changes.emplace(referenced_tables_.at(table_idx)->name, std::move(delta));
  return merge_delta(changes, pager);
}

Result<IOResult<void>> IncrementalView::populate_from_table(SqlSession& session,
                                                            const std::shared_ptr<storage::pager::Pager>& pager) {
  if (root_page_ == 0) {
    return std::unexpected(
        NerthError::InternalError("populate_from_table should only be called for materialized views with root_page"));
  }
  for (;;) {
    PopulateState::State state = std::exchange(populate_state_.state, PopulateState::Done{});
    if (std::holds_alternative<PopulateState::Done>(state)) return IOResult<void>::Done();
    if (std::holds_alternative<PopulateState::Start>(state)) {
      std::vector<std::string> queries =
          TRY(generate_populate_queries(referenced_tables_, table_aliases_, qualified_table_names_, table_conditions_));
      populate_state_.state = PopulateState::ProcessingAllTables{std::move(queries), 0};
      continue;
    }
    if (auto* all = std::get_if<PopulateState::ProcessingAllTables>(&state)) {
      if (all->current_idx > all->queries.size()) return IOResult<void>::Done();
      if (all->current_idx == all->queries.size()) {
        // Last, one run over no changes: an aggregate without GROUP BY over tables with no rows
        // still has its one row (COUNT 0, SUM NULL, ...).
        std::map<std::string, Delta> none;
        none.emplace(referenced_tables_.at(0)->name, Delta{});
        auto merged = TRY(merge_delta(none, pager, true));
        if (!merged.is_done()) {
          populate_state_.state = std::move(state);
          return merged;
        }
        return IOResult<void>::Done();
      }
      std::shared_ptr<SqlStatement> stmt = TRY(session.prepare(all->queries[all->current_idx]));
      populate_state_.state =
          PopulateState::ProcessingOneTable{std::move(all->queries), all->current_idx, std::move(stmt), 0, std::nullopt};
      continue;
    }
    auto& one = std::get<PopulateState::ProcessingOneTable>(state);
    if (one.pending_row) {
      auto merged = TRY(process_one_row(one.pending_row->rowid, one.pending_row->values, one.current_idx, pager));
      if (!merged.is_done()) {
        populate_state_.state = std::move(state);
        return merged;
      }
      one.pending_row.reset();
      ++one.rows_processed;
    }
    const StepResult step = TRY(one.stmt->step());
    if (step == StepResult::IO) {
      IOCompletions io = one.stmt->pending_io();
      populate_state_.state = std::move(state);
      return io;
    }
    if (step == StepResult::Interrupt || step == StepResult::Busy) {
      populate_state_.state = std::move(state);
      return std::unexpected(NerthError::Busy());
    }
    if (step == StepResult::Done) {
      populate_state_.state = PopulateState::ProcessingAllTables{std::move(one.queries), one.current_idx + 1};
      continue;
    }
    std::vector<Value> values = one.stmt->row_values();
    // The row id: the alias column's value, or the trailing rowid column the query appended.
    const schema::BTreeTable& table = *referenced_tables_.at(one.current_idx);
    std::optional<int64_t> rowid;
    if (auto k = table.rowid_alias_position()) {
      if (*k < values.size() && values[*k].is_integer()) rowid = values[*k].as_integer();
    } else if (!values.empty() && values.back().is_integer()) {
      rowid = values.back().as_integer();
      values.pop_back();
    }
    if (!rowid) {
      ++one.rows_processed;
      populate_state_.state = std::move(state);
      continue;
    }
    auto merged = TRY(process_one_row(*rowid, values, one.current_idx, pager));
    if (!merged.is_done()) {
      one.pending_row = PopulateState::PendingRow{*rowid, std::move(values)};
      populate_state_.state = std::move(state);
      return merged;
    }
    ++one.rows_processed;
    populate_state_.state = std::move(state);
  }
}

}  // namespace vantu::core::incremental
