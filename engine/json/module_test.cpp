// json_each and json_tree behind the virtual-table interface: found by name as table-valued
// functions with their hidden argument columns, planned on their arguments, and read through a cursor.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/ext/vtab.hpp"
#include "engine/json/module.hpp"

namespace vantu::core::json {
namespace {

using vtab::ConstraintInfo;
using vtab::ConstraintOp;

TEST(JsonModule, TableValuedFunctionsPlanAndRead) {
  vtab::ModuleRegistry registry;
  register_json_modules(registry);
  for (const char* name : {"json_each", "json_tree"}) {
    auto t = schema::VirtualTable::function(name, registry);
    ASSERT_TRUE(t) << t.error().to_string();
    ASSERT_TRUE((*t)->is_table_valued());
    ASSERT_EQ((*t)->columns.size(), 10u);
    EXPECT_EQ((*t)->first_hidden_column(), 8u);  // json, then root

    // Both arguments usable: filter arguments 1 and 2, enforced by the module.
    const ConstraintInfo both[] = {{9, ConstraintOp::Eq, true, 0}, {0, ConstraintOp::Gt, true, 1},
                                   {8, ConstraintOp::Eq, true, 2}};
    auto plan = (*t)->table->best_index(both, {});
    ASSERT_TRUE(plan && *plan);
    ASSERT_EQ((*plan)->constraint_usages.size(), 3u);
    EXPECT_EQ((*plan)->constraint_usages[2].argv_index, 1u);
    EXPECT_EQ((*plan)->constraint_usages[0].argv_index, 2u);
    EXPECT_TRUE((*plan)->constraint_usages[0].omit);
    EXPECT_FALSE((*plan)->constraint_usages[1].argv_index.has_value());
    // The document argument offered but not yet available (a lateral column): no plan.
    const ConstraintInfo later[] = {{8, ConstraintOp::Eq, false, 0}};
    plan = (*t)->table->best_index(later, {});
    ASSERT_TRUE(plan);
    EXPECT_FALSE(plan->has_value());
  }

  auto tree = schema::VirtualTable::function("json_tree", registry);
  auto cur = (*tree)->table->open();
  ASSERT_TRUE(cur);
  const Value args[] = {Value::from_text(R"({"a":[1,{"b":"x\ny"}],"1x":2})"), Value::from_text("$.a")};
  std::vector<std::string> rows;
  for (auto more = (*cur)->filter(1, std::nullopt, args); more && *more; more = (*cur)->next())
    rows.push_back(fmt::format("{}|{}|{}", (*cur)->column(0)->to_string(), (*cur)->column(3)->to_string(),
                               (*cur)->column(6)->to_string()));
  const std::vector<std::string> want = {"a||$.a", "0|1|$.a[0]", "1||$.a[1]", "b|x\ny|$.a[1].b"};
  EXPECT_EQ(rows, want);
  // A restarted scan reads the other document from the start.
  const Value each_args[] = {Value::from_text(R"({"1x":2})")};
  auto more = (*cur)->filter(1, std::nullopt, std::span<const Value>(each_args, 1));
  ASSERT_TRUE(more && *more);
  EXPECT_EQ((*cur)->column(6)->to_string(), "$");  // json_tree's first row is the root itself
  more = (*cur)->next();
  ASSERT_TRUE(more && *more);
  EXPECT_EQ((*cur)->column(6)->to_string(), "$.\"1x\"");
}

}  // namespace
}  // namespace vantu::core::json
