// Plans as text: the EXPLAIN QUERY PLAN detail of one table access (SCAN t, SEARCH t USING INDEX
// i (a=? AND b>?), ...), the tree text of a whole plan beginning "QUERY PLAN", and PlanContext,
// the naming context that renders a plan's bound expressions back to SQL.
// Pure functions; the texts are built in memory.
#pragma once

#include <string>
#include <vector>

#include "engine/translate/plan/plan.hpp"
#include "parser/render/token_stream.hpp"

namespace vantu::core::plan {

// The detail text of one table access.
std::string format_eqp_detail(const JoinedTable& table);
// A table as plan texts name it: the table's name as stored, followed by " AS " and the alias when
// the query calls it something else.
std::string displayed_name(const JoinedTable& table);
// " (a=? AND b>?)" for a seek over `index`, or empty.
std::string seek_constraint_annotation(const schema::Index& index, const SeekDef& seek_def);

// The plan texts.
std::string plan_text(const Plan& plan);
std::string select_plan_text(const SelectPlan& plan);
std::string delete_plan_text(const DeletePlan& plan);
std::string update_plan_text(const UpdatePlan& plan);
// One ORDER BY line of a compound plan.
std::string fmt_order_by_item(size_t index, bool descending, std::optional<NullsOrder> nulls);

// Table and column names of bound references, searched in the given table references in order
// ("t" + id and "c" + index when not found).
class PlanContext final : public parser::render::ToSqlContext {
 public:
  explicit PlanContext(std::vector<const TableReferences*> refs) : refs_(std::move(refs)) {}
  std::pair<std::string, std::string> get_table_and_column_names(TableInternalId table, size_t column) const override;

 private:
  std::vector<const TableReferences*> refs_;
};

}  // namespace vantu::core::plan
